#!/usr/bin/env bash
# scripts/check-layers on small trees of its own, over the whole order of the
# layers: a tree where every layer includes every layer below it (and its own)
# passes, and each include from one layer into any layer above it, added on
# its own, fails and is named. Nothing else would notice a checker that lets
# an include through, or one that ranks two layers alike: every library is
# built with the root include folder.
set -euo pipefail
check="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The layers, lowest first, as docs/DEVELOPING.md orders the folders (and
# reader/ its rooms). Written out here, not read from the checker, so that
# the two are held against each other.
layers=(detect runtime service reader/config reader/tg reader/links
  reader/loop reader/cli ui app app/gtk main)

# Every layer's header includes the header of every layer below it; a file
# of each layer includes its own layer's header; a test includes a stand-in;
# tests/, benchmarks/ and fuzz/ include anything.
make_tree() {
  local dir="$1" i j
  mkdir -p "$dir"
  (
    cd "$dir"
    for ((i = 0; i < ${#layers[@]}; i++)); do
      mkdir -p "${layers[i]}"
      {
        printf '#include <vector>\n'
        for ((j = 0; j < i; j++)); do
          printf '#include "%s/layer.h"\n' "${layers[j]}"
        done
      } >"${layers[i]}/layer.h"
      printf '#include "%s/layer.h"\n' "${layers[i]}" >"${layers[i]}/same.cc"
    done
    mkdir -p tests/fakes tests/e2e benchmarks fuzz
    printf '#include "reader/loop/layer.h"\n#include "tests/fakes/td.h"\n' >reader/loop/loop_test.cc
    printf '#include "service/layer.h"\n#include "tests/fakes/td.h"\n' >reader/loop/loop_testing.h
    printf '#include "service/layer.h"\n' >tests/fakes/td.h
    printf '#include "main/layer.h"\n#include "app/gtk/layer.h"\n' >tests/e2e/run_test.cc
    printf '#include "main/layer.h"\n' >benchmarks/loop_bench.cc
    printf '#include "app/layer.h"\n' >fuzz/fuzz_router.cc
    git init -q .
    git add -A
  )
}

tree="$tmp/tree"
make_tree "$tree"
if ! out="$("$check" "$tree" 2>&1)"; then
  echo "FAIL: a tree whose includes all point down was refused:" >&2
  echo "$out" >&2
  exit 1
fi

failures=0
# Adds `file` holding one include of `include`, runs the checker, and
# expects it to fail with the line `want`; takes the file out again.
expect_refused() {
  local file="$1" include="$2" want="$3" out
  printf '#include <string>\n#include "%s"\n' "$include" >"$tree/$file"
  git -C "$tree" add "$file"
  if out="$("$check" "$tree" 2>&1)"; then
    echo "FAIL: $file including $include passed" >&2
    failures=$((failures + 1))
  elif ! grep -qxF "$want" <<<"$out"; then
    echo "FAIL: $file including $include: no line \"$want\" in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
  git -C "$tree" rm -q -f "$file"
}

# Every pair of layers, upwards, all in one tree: a file of the lower layer
# per higher layer, including that one's header. The checker must fail and
# name each of them, and nothing else.
climbs="$tmp/climbs"
make_tree "$climbs"
want=()
for ((i = 0; i < ${#layers[@]}; i++)); do
  for ((j = i + 1; j < ${#layers[@]}; j++)); do
    file="${layers[i]}/climb_to_${layers[j]//\//_}.cc"
    printf '#include <string>\n#include "%s/layer.h"\n' "${layers[j]}" >"$climbs/$file"
    want+=("$file:2: includes ${layers[j]}/layer.h, a layer above it")
  done
done
git -C "$climbs" add -A
if out="$("$check" "$climbs" 2>&1)"; then
  echo "FAIL: a tree with ${#want[@]} climbing includes passed" >&2
  failures=$((failures + 1))
fi
if ! diff <(printf '%s\n' "${want[@]}" | sort) \
  <(grep -F ', a layer above it' <<<"$out" | sort) >"$tmp/diff"; then
  echo "FAIL: the climbing includes named differ from those made (< missing, > not made):" >&2
  cat "$tmp/diff" >&2
  failures=$((failures + 1))
fi

# Only tests include the stand-ins of tests/.
expect_refused reader/loop/loop.cc tests/fakes/td.h \
  "reader/loop/loop.cc:2: production code includes the test stand-in tests/fakes/td.h"
expect_refused app/app.h tests/fakes/td.h \
  "app/app.h:2: production code includes the test stand-in tests/fakes/td.h"

[ "$failures" -eq 0 ] || exit 1
echo "check-layers test: every include down passed, and all ${#want[@]} climbing ones between ${#layers[@]} layers were caught"
