#!/usr/bin/env bash
# Installs what the build, the tests and the run command need from Debian's
# packages, as root or through sudo. Idempotent: prints nothing and installs
# nothing when all is there.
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
# chromium, chromium-driver, python3-selenium: the gateway's web view is
# tested in a real (headless) browser.
packages=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev
  libgl-dev pkgconf libmosquitto-dev libsqlite3-dev mosquitto mosquitto-clients libssl-dev openssl
  qt6-translations-l10n qt6-tools-dev qt6-l10n-tools desktop-file-utils libsystemd-dev
  libmicrohttpd-dev ser2net prometheus fonts-liberation2 chromium chromium-driver
  python3-selenium)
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
