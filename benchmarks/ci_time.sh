#!/usr/bin/env bash
# How long the CI takes where it is slowest: `.ci/run` from a clean clone of
# HEAD, on two cores, while every other core of the machine is kept busy.
# Prints one row in the suites' table form, with the 40-minute goal, and
# exits 1 when the CI fails or misses the goal. Takes as long as the CI
# (about 40 minutes), so `make bench` leaves it out: `make bench-ci` runs it.
set -euo pipefail
repo="$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)"
goal_min=40
cores="$(nproc)"
if [ "$cores" -lt 3 ]; then
  echo "ci time: needs at least 3 cores (2 for the CI, the rest kept busy)" >&2
  exit 1
fi
allowed="$(taskset -pc $$ | sed 's/.*: //')"
first_two="$(python3 -c 'import os; c=sorted(os.sched_getaffinity(0)); print(",".join(map(str,c[:2])))')"
rest="$(python3 -c 'import os; c=sorted(os.sched_getaffinity(0)); print(" ".join(map(str,c[2:])))')"

work="$(mktemp -d)"
spinners=()
cleanup() {
  for p in "${spinners[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${spinners[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
git clone -q "$repo" "$work/clone"

# One busy loop per other core, at the lowest priority: the cores are busy,
# and nothing on them is kept from running when it needs to.
for c in $rest; do
  taskset -c "$c" nice -n 19 sh -c 'while :; do :; done' &
  spinners+=("$!")
done

start="$(date +%s)"
status=0
(cd "$work/clone" && taskset -c "$first_two" .ci/run) >"$work/ci.log" 2>&1 || status=$?
end="$(date +%s)"
minutes="$(python3 -c "print(f'{($end - $start) / 60:.1f}')")"
verdict="met"
python3 -c "import sys; sys.exit(0 if $minutes <= $goal_min else 1)" || verdict="NOT met"
printf '%-60s %8s min | (cores %s of %s; the other cores busy) | at most %s min: %s\n' \
  ".ci/run from a clean clone, 2 cores" "$minutes" "$first_two" "$allowed" "$goal_min" "$verdict"
if [ "$status" -ne 0 ]; then
  echo "ci time: .ci/run failed (exit $status); its last lines:" >&2
  tail -n 20 "$work/ci.log" >&2
  exit 1
fi
[ "$verdict" = "met" ]
