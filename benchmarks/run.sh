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
# A suite that fails (a check under its table, such as what the engine
# decides) does not stop the others; the run fails at the end.
failed=()
for suite in "${suites[@]}"; do
  [ -x "$suite" ] || continue
  echo "== $(basename "$suite")"
  "$suite" || failed+=("$(basename "$suite")")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
