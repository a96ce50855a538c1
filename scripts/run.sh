#!/usr/bin/env bash
# Builds the panel and runs it. With no real unit named, it starts the unit
# simulator on a pseudo-terminal, points the panel's port 13 at it and lets
# this terminal give the simulator its commands: type "temp 27" and watch the
# panel follow ("help" lists them; docs/sim.md explains them).
#
#   scripts/run.sh                        the panel against the simulated unit
#   scripts/run.sh --device /dev/ttyUSB0  the panel against a real unit
#   scripts/run.sh -- SIM-OPTIONS...      options for the simulator (docs/sim.md)
#   scripts/run.sh -- --listen rfc2217:0  the simulator behind a device server of its
#                                         own (tcp:0 for raw TCP), no pseudo-terminal
#   scripts/run.sh -h | --help            this text
#
# The panel keeps its settings under build/run/config, never in the user's
# own settings store. The simulator sends at the speed and character size of
# the port settings stored there (9600 baud, 10 bits a character until
# changed); "-- --fast" makes it answer at once. One run at a time per build
# folder: a second run started meanwhile says so and stops. BUILD_DIR chooses
# the build folder (default build); a folder configured before keeps its
# generator.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

device=""
sim_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --device) device="${2:?--device needs a path}"; shift 2 ;;
    --) shift; sim_args=("$@"); break ;;
    *) echo "unknown option: $1 (scripts/run.sh --help lists them)" >&2; exit 2 ;;
  esac
done
if [[ "$device" == *$'\n'* || "$device" == *$'\r'* ]]; then
  echo "--device: a device path may not hold a line break" >&2
  exit 2
fi

build="${BUILD_DIR:-build}"
[[ "$build" == /* ]] || build="$PWD/$build"
run_dir="$build/run"
mkdir -p "$run_dir"

# One run per build folder: the runs would share the panel's settings, the
# simulator's link and its log. The lock goes with this shell.
lock="$run_dir/run.lock"
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  echo "scripts/run.sh is already running with $build (process $(cat "$lock" 2>/dev/null || echo unknown));" \
    "close its panel first, or give this run another BUILD_DIR." >&2
  exit 1
fi
echo $$ >"$lock"
mkdir -p "$run_dir/config"

scripts/setup.sh --run
configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja)
"${configure[@]}" >/dev/null
cmake --build "$build" --config Release --parallel "$(nproc)" --target tavrel-unit-monitor elk-sim

# A program's path in a single- or a multi-configuration build folder.
program() {
  local path="$build/$1"
  [[ -x "$path" ]] || path="$build/$(dirname "$1")/Release/$(basename "$1")"
  printf '%s\n' "$path"
}

export XDG_CONFIG_HOME="$run_dir/config"
config="$XDG_CONFIG_HOME/Tavrel_Unit_Monitor.conf"
touch "$config"

# ---- Port 13 stands for the device -------------------------------------
# The panel opens port 13 at every start; its --device option says which
# device that is for this run, without storing it in the settings.
panel_args=()
point_port_13_at() {
  panel_args=(--device "$1")
}
# -------------------------------------------------------------------------

# The simulator's line speed and character size from the stored port
# settings ("9600,n,8,1": start bit, data bits, parity bit, stop bits).
# Options after "--" come later and so win.
line_args=()
line_note="9600 baud, 10 bits a character"
stored=$(sed -n '/^\[Properties\]/,/^\[/{s/^Settings=//p}' "$config" | tr -d '"' | head -n 1)
IFS=, read -r speed parity data stop _ <<<"$stored" || true
if [[ "${speed:-}" =~ ^[1-9][0-9]{1,6}$ && "${parity:-}" =~ ^[nNeEoOmMsS]$ &&
  "${data:-}" =~ ^[5-8]$ && "${stop:-}" =~ ^[12]$ ]]; then
  parity_bit=1
  [[ "$parity" == [nN] ]] && parity_bit=0
  bits=$((1 + data + parity_bit + stop))
  line_args=(--baud "$speed" --char-bits "$bits")
  line_note="$speed baud, $bits bits a character"
fi
# With --listen the simulator serves the unit on TCP and its first line is
# the address to open: no pseudo-terminal and no link.
listens=0
for arg in "${sim_args[@]}"; do
  case "$arg" in
    --fast) line_note="answering at once (--fast)" ;;
    --baud | --baud=* | --char-bits | --char-bits=*) line_note="line as given after --" ;;
    --listen | --listen=*) listens=1 ;;
  esac
done

sim_pid=""
forward_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ -n "$forward_pid" ]]; then
    wait "$forward_pid" 2>/dev/null || true
  fi
  rm -f "$run_dir/elk-sim.out"
}
trap cleanup EXIT

if [[ -z "$device" ]]; then
  device="$run_dir/elk-unit"
  sim_log="$run_dir/elk-sim.log"
  from_sim="$run_dir/elk-sim.out"
  rm -f "$from_sim"
  mkfifo "$from_sim"
  # The simulator reads its commands from this script's standard input,
  # unless that is a terminal this run is in the background of (started with
  # "&"): reading it would stop the simulator. Its standard output comes back
  # through the pipe, its first line the device path (the ready signal), then
  # the answers to the commands.
  takes_commands=1
  if [[ -t 0 ]]; then
    read -r _ _ _ _ group _ _ foreground _ </proc/$$/stat
    [[ "$group" == "$foreground" ]] || takes_commands=0
  fi
  if ((takes_commands)); then exec {commands}<&0; else exec {commands}</dev/null; fi
  where=(--link "$device")
  ((listens)) && where=()
  "$(program sim/elk-sim)" "${where[@]}" "${line_args[@]}" "${sim_args[@]}" \
    <&"$commands" >"$from_sim" 2>"$sim_log" {lock_fd}>&- {commands}<&- &
  sim_pid=$!
  exec {commands}<&-
  exec {sim_out}<"$from_sim"
  rm -f "$from_sim"
  if ! IFS= read -r -t 30 -u "$sim_out" sim_device ||
    [[ "$sim_device" != /dev/* && "$sim_device" != tcp://* && "$sim_device" != rfc2217://* ]]; then
    echo "the unit simulator did not start:" >&2
    cat "$sim_log" >&2
    exit 1
  fi
  cat <&"$sim_out" {lock_fd}>&- &
  forward_pid=$!
  exec {sim_out}<&-
  if ((listens)); then
    device=$sim_device
    echo "Simulated unit behind a device server at $device, $line_note; its messages go to $sim_log"
  else
    echo "Simulated unit on $sim_device (linked as $device), $line_note; its messages go to $sim_log"
  fi
  if ((takes_commands)); then
    echo "Commands for the simulated unit are read here, one a line, e.g. \"temp 27\" (\"help\" lists them)."
  else
    echo "Started in the background: the simulated unit takes no commands from this terminal."
  fi
fi

point_port_13_at "$device"

"$(program app/tavrel-unit-monitor)" "${panel_args[@]}" {lock_fd}>&-
