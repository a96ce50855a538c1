#!/usr/bin/env bash
# Builds the panel and runs it. With no real unit named, it starts the unit
# simulator on a pseudo-terminal and points the panel's port 13 at it.
#
#   scripts/run.sh                      the panel against the simulated unit
#   scripts/run.sh --device /dev/ttyUSB0  the panel against a real unit
#   scripts/run.sh -- SIM-OPTIONS...    options for the simulator (see docs)
#
# The panel keeps its settings under build/run/config, never in the user's
# own settings store.
set -euo pipefail
cd "$(dirname "$0")/.."

device=""
sim_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --device) device="${2:?--device needs a path}"; shift 2 ;;
    --) shift; sim_args=("$@"); break ;;
    *) echo "unknown option: $1 (see the top of $0)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --run
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target tavrel-unit-monitor elk-sim

run_dir="$(pwd)/$build/run"
mkdir -p "$run_dir/config"
export XDG_CONFIG_HOME="$run_dir/config"
config="$XDG_CONFIG_HOME/Tavrel_Unit_Monitor.conf"

sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [[ -z "$device" ]]; then
  device="$run_dir/elk-unit"
  sim_log="$run_dir/elk-sim.log"
  : > "$sim_log"
  "$build/sim/elk-sim" --link "$device" "${sim_args[@]}" > "$sim_log" 2>&1 < /dev/null &
  sim_pid=$!
  # The simulator's first line, the path of its device, says it is ready.
  for _ in $(seq 1 100); do
    if [[ -s "$sim_log" ]] && [[ -L "$device" ]]; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "the unit simulator did not start:" >&2; cat "$sim_log" >&2; exit 1
    fi
    sleep 0.1
  done
  [[ -L "$device" ]] || { echo "the unit simulator did not become ready" >&2; exit 1; }
  echo "Simulated unit on $(head -n 1 "$sim_log") (linked as $device)"
fi

# Port 13, which the panel opens at every start, stands for the device.
if [[ -f "$config" ]] && grep -q '^\[Ports\]' "$config"; then
  sed -i '/^\[Ports\]/,/^\[/{/^Com13=/d}' "$config"
  sed -i "s|^\[Ports\]|[Ports]\nCom13=$device|" "$config"
else
  printf '\n[Ports]\nCom13=%s\n' "$device" >> "$config"
fi

"$build/app/tavrel-unit-monitor"
