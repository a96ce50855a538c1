#!/usr/bin/env bash
# Installs what the build, the tests and the run command need from Debian's
# packages (with --bench, also what the benchmarks run beside the panel).
# Idempotent: prints nothing and installs nothing when all is there.
set -euo pipefail

# ser2net: the real serial device server the network line is tested against.
packages=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev
  libgl-dev pkgconf libmosquitto-dev libsqlite3-dev mosquitto mosquitto-clients libssl-dev openssl
  qt6-translations-l10n desktop-file-utils ser2net)
# --run: the fonts the panel asks for; --bench: picocom and Xvfb, which the
# side-by-side benchmark runs beside the panel (perf for profiling it).
for option in "$@"; do
  case "$option" in
    --run) packages+=(fonts-liberation2) ;;
    --bench) packages+=(picocom xvfb linux-perf) ;;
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
