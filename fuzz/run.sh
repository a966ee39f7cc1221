#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a while, starting from the committed seed corpus (and the
# target's dictionary, when it has one).
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS] [TARGET...]
#
# SECONDS is per target (default 30); TARGET picks some of the targets
# (default: all). Only the fuzz targets and the instrumented libraries they
# link are built, not the rest of the project.
#
# New inputs are kept in BUILD_DIR/corpus/<target> (the committed seeds stay
# as they are); a crash leaves its input in BUILD_DIR/artifacts/<target>/ and
# makes the script exit non-zero. So does an input that takes longer than
# FUZZ_INPUT_SECONDS (default 5): texts from strangers must cost time linear
# in their length. The targets that read such texts take inputs up to 1 MiB
# (the page cap) and start from a generated seed of that size.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-fuzz}"
seconds="${2:-30}"
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
if (( ${#targets[@]} == 0 )); then
  targets=(fuzz_engine fuzz_tokens fuzz_riddles fuzz_config fuzz_update
           fuzz_links fuzz_retry_after fuzz_selected fuzz_router
           fuzz_http_head)
fi
jobs="${FUZZ_JOBS:-$(nproc)}"
(( jobs > 4 )) && jobs=4

# The project builds at -O0 without instrumentation, only to be linked; the
# code under test is instrumented at -O1 with line tables (fuzz/CMakeLists.txt).
# Assertions stay on. FUZZ_CONFIGURED=1 takes BUILD_DIR as it is configured
# (with KORVANTA_FUZZ and clang): `make test` builds the targets in its
# sanitizer build, where the project is instrumented as well.
if [[ "${FUZZ_CONFIGURED:-0}" != 1 ]]; then
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANTA_FUZZ=ON -DKORVANTA_BENCHMARKS=OFF -DKORVANTA_DESKTOP=OFF \
  -DKORVANTA_UNITY="${KORVANTA_UNITY:-ON}" >/dev/null
fi
build_start=$SECONDS
cmake --build "$build" --target "${targets[@]}" -j "$jobs"
echo "fuzz: built in $((SECONDS - build_start))s"

input_seconds="${FUZZ_INPUT_SECONDS:-5}"
mib=1048576

# A mebibyte of message and page text: links, tags, short Base58 runs and
# non-ASCII letters, so that every pattern matches tens of thousands of times.
long_seed() {
  local LC_ALL=C  # lengths in bytes
  local piece='<p>gm https://a.example/x?y=1 t.me/somechat 7xKX tg2 <b>été</b></p> '
  local out=""
  while (( ${#out} < 4096 )); do out+="$piece"; done
  local i
  for (( i = 0; i < mib / ${#out}; ++i )); do printf '%s' "$out"; done
}

# libFuzzer's time-out is wall time, so a machine that holds the process
# still for a few seconds (a busy shared host) reads as a slow input. The
# target's code is deterministic: a slow input is slow again when run alone.
# A time-out whose input runs within the bound three times alone is reported
# and passed over; any other failure, or a time-out that comes back, fails.
stalled() {
  local target="$1" log="$build/$1.log" unit
  grep -q '^SUMMARY: libFuzzer: timeout' "$log" || return 1
  unit="$(sed -n 's/.*Test unit written to \(.*timeout-[0-9a-f]*\)$/\1/p' "$log" | tail -n 1)"
  [[ -n "$unit" && -f "$unit" ]] || return 1
  : > "$log.rerun"
  local i
  for i in 1 2 3; do
    "$build/fuzz/$target" -timeout="$input_seconds" -rss_limit_mb=2048 \
      "${size[@]}" "$unit" >> "$log.rerun" 2>&1 || return 1
  done
  echo "fuzz: $target: an input went over ${input_seconds}s once but ran within it three times alone ($unit); the machine held the process, not the input" >&2
  return 0
}

# One target's run; its result is its exit status.
fuzz_one() {
  local target="$1"
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  local dict=()
  if [[ -f "$repo/fuzz/dict/$target.dict" ]]; then
    dict=(-dict="$repo/fuzz/dict/$target.dict")
  fi
  local size=()
  case "$target" in
    fuzz_engine|fuzz_links|fuzz_riddles)
      size=(-max_len="$mib")
      long_seed > "$build/corpus/$target/long-text-seed"
      ;;
  esac
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" \
      -timeout="$input_seconds" "${size[@]}" \
      -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/artifacts/$target/" \
      "$build/corpus/$target" "$repo/fuzz/corpus/$target" \
      2> "$build/$target.log"; then
    if stalled "$target"; then return 0; fi
    echo "fuzz: $target failed; see $build/$target.log and $build/artifacts/$target/" >&2
    tail -n 40 "$build/$target.log" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" |
    sed "s|^|fuzz: $target: |" || true
}

# Each target runs on one core, so as many run at once as there are build
# jobs: the smoke run's time is then the targets' time over the cores.
status=0
running=()
for target in "${targets[@]}"; do
  if (( ${#running[@]} >= jobs )); then
    wait "${running[0]}" || status=1
    running=("${running[@]:1}")
  fi
  fuzz_one "$target" &
  running+=("$!")
done
for pid in "${running[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
