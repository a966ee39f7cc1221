#!/usr/bin/env bash
# Runs every benchmark suite of a build directory; each ends with its table
# of figures next to the baselines measured in the same run.
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
suites=("$build"/benchmarks/bench_*)
if [ ${#suites[@]} -eq 0 ]; then
  echo "no benchmark suites in $build/benchmarks (configure with -DKORVANTA_BENCHMARKS=ON)" >&2
  exit 1
fi
for suite in "${suites[@]}"; do
  [ -x "$suite" ] || continue
  echo "== $(basename "$suite")"
  "$suite"
done
