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
# decides) or misses a goal of its table ("NOT met") does not stop the
# others; the run fails at the end.
failed=()
missed=()
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for suite in "${suites[@]}"; do
  [ -x "$suite" ] || continue
  echo "== $(basename "$suite")"
  "$suite" | tee "$out" || failed+=("$(basename "$suite")")
  if grep -q ': NOT met' "$out"; then missed+=("$(basename "$suite")"); fi
done
if [ ${#missed[@]} -gt 0 ]; then
  echo "goals NOT met in: ${missed[*]}" >&2
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
fi
if [ ${#failed[@]} -gt 0 ] || [ ${#missed[@]} -gt 0 ]; then
  exit 1
fi
