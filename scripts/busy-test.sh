#!/usr/bin/env bash
# Runs the test command on a busy machine: scripts/test.sh beside busy
# loops at the same priority, as many times in a row as asked, and prints
# each run's time and outcome. The tests must pass however busy the machine
# is; this is how that is shown.
#
#   scripts/busy-test.sh                three runs of both passes beside two
#                                       busy loops (stress-ng --cpu 2)
#   scripts/busy-test.sh --runs N       N runs
#   scripts/busy-test.sh --loops N      N busy loops
#   scripts/busy-test.sh --cores LIST   the tests and the loops on these
#                                       processors only (taskset -c LIST), as
#                                       on a machine of that many cores: 0,1
#   scripts/busy-test.sh --quick        the Release pass only, each run
#   scripts/busy-test.sh -h | --help    this text
#
# Exit status 0 when every run passed. BUILD_DIR is handed on to
# scripts/test.sh; a folder built before is only brought up to date.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

runs=3
loops=2
cores=""
quick=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --loops) loops="${2:?--loops needs a number}"; shift 2 ;;
    --cores) cores="${2:?--cores needs a list of processors, such as 0,1}"; shift 2 ;;
    --quick) quick=(--quick); shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "busy-test.sh: unknown option: $1 (scripts/busy-test.sh --help lists them)" >&2; exit 2 ;;
  esac
done
for value in "$runs" "$loops"; do
  [[ "$value" =~ ^[0-9]+$ ]] || { echo "busy-test.sh: not a number: $value" >&2; exit 2; }
done

scripts/setup.sh --busy
pin=()
[[ -n "$cores" ]] && pin=(taskset -c "$cores")

passed=0
failed=0
for ((run = 1; run <= runs; run++)); do
  "${pin[@]}" stress-ng --cpu "$loops" --timeout 3h --quiet &
  loop_pid=$!
  start=$(date +%s)
  status=0
  "${pin[@]}" scripts/test.sh "${quick[@]}" || status=$?
  kill "$loop_pid" 2>/dev/null || true
  wait "$loop_pid" 2>/dev/null || true
  seconds=$(($(date +%s) - start))
  if [[ $status -eq 0 ]]; then
    passed=$((passed + 1))
    echo "busy-test: run $run of $runs passed in $seconds s beside $loops busy loops${cores:+ on processors $cores}"
  else
    failed=$((failed + 1))
    echo "busy-test: run $run of $runs FAILED (status $status) after $seconds s"
  fi
done
echo "busy-test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
