#!/usr/bin/env bash
# The long soak run: the panel against the unit simulator with its faults
# firing at random, for a bounded time and number of cycles, then a report.
#
#   scripts/soak.sh                        10 minutes, unbounded cycles
#   scripts/soak.sh --seconds 120          two minutes
#   scripts/soak.sh --cycles 100000        stop after 100000 status replies
#   scripts/soak.sh --seed 42              repeat a run's random choices
#   scripts/soak.sh --memory-margin 8192   allowed growth of resident memory, kB
#   scripts/soak.sh --paced                replies at a line's pace (9600 baud, in
#                                          16 ms pieces) instead of at once
#   scripts/soak.sh --paced --usb          at a line's pace, handed over as a USB
#                                          adapter does (all it holds every 8 to 16
#                                          character times: splits between CR and LF)
#   scripts/soak.sh -h | --help            this text
#
# By default the simulator answers at once (--fast); --paced runs it at the
# pace of a real line, where the races the line makes show. Exit status 0
# when the run passed; the report lines start with "soak:". BUILD_DIR chooses
# the build folder (default build); a folder configured before keeps its
# generator.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

seconds=600
cycles=10000000
seed=""
margin=8192
pace=fast
handover=line
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
    --cycles) cycles="${2:?--cycles needs a number}"; shift 2 ;;
    --seed) seed="${2:?--seed needs a number}"; shift 2 ;;
    --memory-margin) margin="${2:?--memory-margin needs a number of kB}"; shift 2 ;;
    --paced) pace=paced; shift ;;
    --usb) handover=usb; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1 (scripts/soak.sh --help lists them)" >&2; exit 2 ;;
  esac
done
for value in "$seconds" "$cycles" "$margin" ${seed:+"$seed"}; do
  [[ "$value" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $value" >&2; exit 2; }
done

build="${BUILD_DIR:-build}"
configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTUM_BUILD_TESTS=ON)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja)
"${configure[@]}" >/dev/null
cmake --build "$build" --config Release --parallel 2 --target tst_soak elk-sim
soak="$build/tests/soak/tst_soak"
[[ -x "$soak" ]] || soak="$build/tests/soak/Release/tst_soak"

export QT_QPA_PLATFORM=offscreen
export TUM_SOAK_PACE="$pace" TUM_SOAK_HANDOVER="$handover" TUM_SOAK_SECONDS="$seconds" TUM_SOAK_CYCLES="$cycles" TUM_SOAK_MEMORY_MARGIN_KB="$margin"
[[ -n "$seed" ]] && export TUM_SOAK_SEED="$seed"
# The test's own watchdog must outlast the run and the final check.
export QTEST_FUNCTION_TIMEOUT=$(( (seconds + 120) * 1000 ))
exec "$soak"
