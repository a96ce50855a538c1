#!/usr/bin/env bash
# scripts/run.sh as a user first meets it, up to the point where it would
# build: --help and -h print the usage at the top of the script, an unknown
# option is refused, and a run started while another holds the build folder
# says so and stops before touching anything. The other run is a stand-in:
# this script holds the folder's lock as a running scripts/run.sh does. So
# is cmake: should a run get as far as building, it fails at once instead.
set -uo pipefail
source_dir="${1:?source folder}"
run="$source_dir/scripts/run.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for option in --help -h; do
  out="$("$run" "$option" 2>"$work/err")"
  status=$?
  [[ $status -eq 0 ]] || fail "$option: exit status $status"
  [[ "$out" == "Builds the panel and runs it."* ]] || fail "$option: no usage text: $out"
  grep -q -- '--device /dev/ttyUSB0' <<<"$out" || fail "$option: the usage lacks --device"
  grep -q '^#' <<<"$out" && fail "$option: comment marks left in the usage"
  [[ -s "$work/err" ]] && fail "$option: wrote to standard error: $(cat "$work/err")"
done

"$run" --no-such-option >/dev/null 2>"$work/err"
status=$?
[[ $status -eq 2 ]] || fail "unknown option: exit status $status"
grep -q 'unknown option: --no-such-option' "$work/err" || fail "unknown option: $(cat "$work/err")"

mkdir -p "$work/bin"
printf '#!/bin/sh\necho "stand-in cmake: no build here" >&2\nexit 3\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

build="$work/build"
mkdir -p "$build/run"
exec {held}>>"$build/run/run.lock"
flock -n "$held" || fail "could not take the stand-in's lock"
echo 4242 >"$build/run/run.lock"
PATH="$work/bin:$PATH" BUILD_DIR="$build" "$run" </dev/null >/dev/null 2>"$work/err"
status=$?
[[ $status -eq 1 ]] || fail "second run: exit status $status"
grep -q 'already running' "$work/err" || fail "second run: $(cat "$work/err")"
grep -q '(process 4242)' "$work/err" || fail "second run does not name the first: $(cat "$work/err")"
[[ -e "$build/CMakeCache.txt" || -e "$build/run/config" || -e "$build/run/elk-unit" ]] &&
  fail "second run touched the build folder: $(ls -R "$build")"
[[ "$(cat "$build/run/run.lock")" == 4242 ]] || fail "second run overwrote the first one's process id"
exec {held}>&-

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS: run.sh usage, unknown option and second run"
