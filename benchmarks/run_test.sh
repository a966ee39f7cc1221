#!/usr/bin/env bash
# run.sh must fail when a suite fails or when a suite's table says a goal is
# "NOT met", and only then; every suite runs either way.
set -euo pipefail
run_sh="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/benchmarks"

suite() {  # name, line of its table, exit status
  printf '#!/bin/sh\necho "%s"\nexit %s\n' "$2" "$3" >"$dir/benchmarks/$1"
  chmod +x "$dir/benchmarks/$1"
}
expect() {  # wanted status, what
  local got=0
  bash "$run_sh" "$dir" >"$dir/out" 2>&1 || got=$?
  if [ "$got" != "$1" ]; then
    echo "FAIL: $2: exit $got, wanted $1" >&2
    cat "$dir/out" >&2
    exit 1
  fi
}

suite bench_a "figure a   1.0 ms | at most 2 ms: met" 0
suite bench_b "figure b   1.0 ms | at most 2 times the baseline: -" 0
expect 0 "every goal met"

suite bench_a "figure a   3.0 ms | at most 2 ms: NOT met" 0
expect 1 "a goal missed"
grep -q "== bench_b" "$dir/out" || { echo "FAIL: later suite not run" >&2; exit 1; }
grep -q "goals NOT met in: bench_a" "$dir/out" || { echo "FAIL: no word of the missed goal" >&2; exit 1; }

suite bench_a "figure a   1.0 ms | at most 2 ms: met" 3
expect 1 "a suite failed"
echo "ok"
