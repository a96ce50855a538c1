#!/usr/bin/env bash
# Installs what the build, the tests and the run command need from Debian's
# packages, as root or through sudo. Idempotent: prints nothing and installs
# nothing when all is there. Names what it installs before it does; while
# another install holds the package lock it says so and waits for it, at
# most TUM_APT_LOCK_TIMEOUT seconds (default 600).
#
#   scripts/setup.sh            the build and the tests, with the fonts the
#                               panel asks for (its windows are laid out and
#                               tested in them)
#   scripts/setup.sh --run      what scripts/run.sh needs beyond that (nothing
#                               more today)
#   scripts/setup.sh --bench    also picocom and Xvfb, which the side-by-side
#                               benchmark runs beside the panel, and perf
#   scripts/setup.sh --busy     also stress-ng, the busy loops of
#                               scripts/busy-test.sh
#   scripts/setup.sh --package  also what scripts/package.sh makes and checks
#                               the Debian package with (dpkg-dev, lintian)
#   scripts/setup.sh --package-check
#                               also what scripts/package.sh --check runs the
#                               installed panel with (Xvfb, ImageMagick,
#                               python3-xlib)
#   scripts/setup.sh -h | --help  this text
set -euo pipefail

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

# ser2net: the real serial device server the network line is tested against.
# fonts-liberation2: the fonts the panel asks for; with DejaVu alone its
# windows come out wider than the offscreen test screen (800 pixels).
# qt6-tools-dev (CMake's Qt6LinguistTools) and qt6-l10n-tools (lupdate,
# lrelease): the panel's Russian translation, built into the program.
# libmicrohttpd-dev: the gateway's HTTP endpoint; prometheus: its promtool
# checks the metrics text.
# mbpoll and python3-pymodbus: the real Modbus clients of the gateway's server.
# chromium, chromium-driver, python3-selenium: the gateway's web view is
# tested in a real (headless) browser.
packages=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev
  libgl-dev pkgconf libmosquitto-dev libsqlite3-dev mosquitto mosquitto-clients libssl-dev openssl
  qt6-translations-l10n qt6-tools-dev qt6-l10n-tools desktop-file-utils libsystemd-dev
  libmicrohttpd-dev ser2net prometheus fonts-liberation2
  libmodbus-dev mbpoll python3-pymodbus chromium chromium-driver python3-selenium)
for option in "$@"; do
  case "$option" in
    --run) ;;
    --bench) packages+=(picocom xvfb linux-perf) ;;
    --busy) packages+=(stress-ng) ;;
    --package) packages+=(dpkg-dev lintian) ;;
    --package-check) packages+=(dpkg-dev lintian xvfb imagemagick python3-xlib) ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "setup.sh: unknown option: $option (scripts/setup.sh --help lists them)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another install (unattended-upgrades, a second terminal) may hold the
# package lock: wait for it, at most TUM_APT_LOCK_TIMEOUT seconds (600 by
# default), and say so, rather than ending with apt's "Could not get lock".
# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but not for
# the package lists' or the downloads' lock: those are tried again here.
lock_timeout="${TUM_APT_LOCK_TIMEOUT:-600}"
if ! [[ "$lock_timeout" =~ ^[0-9]+$ ]]; then
  echo "setup.sh: TUM_APT_LOCK_TIMEOUT must be a number of seconds, not '$lock_timeout'" >&2
  exit 2
fi
lock_paths='^/var/lib/dpkg/lock(-frontend)?$|^/var/lib/apt/lists/lock$|^/var/cache/apt/archives/lock$'

# Who holds a package lock now ("COMMAND (process PID)"), if lslocks can tell.
lock_holder() {
  lslocks --noheadings --raw --output COMMAND,PID,PATH 2>/dev/null |
    awk -v paths="$lock_paths" '$3 ~ paths { print $1 " (process " $2 ")"; exit }'
}

apt_get() {
  local deadline=$((SECONDS + lock_timeout)) told=0 err holder
  err="$(mktemp)"
  while true; do
    holder="$(lock_holder)"
    if [[ -n "$holder" && $told -eq 0 ]]; then
      echo "Waiting for the package lock, held by $holder (at most ${lock_timeout} s)..."
      told=1
    fi
    if $SUDO apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" 2>"$err"; then
      rm -f "$err"
      return 0
    fi
    if ! grep -q "Could not get lock" "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    if [[ $SECONDS -ge $deadline ]]; then
      cat "$err" >&2
      echo "setup.sh: the package lock was still held after ${lock_timeout} s; run" \
        "scripts/setup.sh again when the other install has ended" >&2
      rm -f "$err"
      return 1
    fi
    if [[ $told -eq 0 ]]; then
      echo "Waiting for the package lock: $(grep -m1 "Could not get lock" "$err" | sed 's/^E: //')" \
        "(at most ${lock_timeout} s)..."
      told=1
    fi
    sleep 2
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
