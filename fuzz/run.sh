#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a while, starting from the committed seed corpus.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS]     (defaults: build-fuzz, 20)
#
# New inputs are kept in BUILD_DIR/corpus/<target> (the committed seeds stay
# as they are); a crash leaves its input in BUILD_DIR/artifacts/<target>/ and
# makes the script exit non-zero.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-fuzz}"
seconds="${2:-20}"
targets=(fuzz_engine fuzz_tokens)

cmake -S "$repo" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANTA_FUZZ=ON -DKORVANTA_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j4

status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target/" \
      "$build/corpus/$target" "$repo/fuzz/corpus/$target" \
      2> "$build/$target.log"; then
    echo "fuzz: $target failed; see $build/$target.log and $build/artifacts/$target/" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
done
exit "$status"
