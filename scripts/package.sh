#!/usr/bin/env bash
# Makes the Debian package and tries it.
#
#   scripts/package.sh          builds dist/tavrel-unit-monitor_<version>_amd64.deb
#                               (Release, Debian's build flags, no tests or
#                               benchmarks, in build-package/) and runs lintian on it
#   scripts/package.sh --check  then installs it with apt-get, runs the installed
#                               panel against the installed simulator on a virtual
#                               display of its own (Xvfb, no window manager needed),
#                               closes it and judges it by its exit status, removes
#                               the package with --purge and checks that none of its
#                               files remain. The package is removed whatever happens
#                               once it was installed; --check refuses to start
#                               where the package is installed already.
#   scripts/package.sh -h | --help  this text
#
# Needs root (or sudo) for apt-get. BUILD_DIR names another build folder.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "package.sh: unknown option: $arg (scripts/package.sh --help lists them)" >&2
      exit 2
      ;;
  esac
done

log() { printf '[package.sh] %s\n' "$*"; }
die() {
  printf 'package.sh: %s\n' "$*" >&2
  exit 1
}

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

package=tavrel-unit-monitor
version=$(sed -n 's/^project(TavrelUnitMonitor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || die "no project version in CMakeLists.txt"
build=${BUILD_DIR:-build-package}
deb=dist/${package}_${version}_amd64.deb
# The package's maintainer: DEBFULLNAME and DEBEMAIL, as Debian's tools take them.
maintainer=${DEBFULLNAME:-Tavrel Unit Monitor developers}\ \<${DEBEMAIL:-tavrel-unit-monitor@example.org}\>

# What dpkg knows of the package: "installed", "config-files", ... or
# nothing once it is purged.
package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -v '^not-installed$' || true
}
# The check installs the package and purges it: never over an install of the
# machine's own, whose configuration the purge would take with it.
if [[ $check -eq 1 && -n "$(package_state)" ]]; then
  die "$package is on this machine already (dpkg: $(package_state)); --check installs and purges it, and would take this install's configuration with it: run the check where the package is not installed"
fi

if [[ $check -eq 1 ]]; then scripts/setup.sh --package-check; else scripts/setup.sh --package; fi

# ------------------------------------------------------------------ build
# Debian's hardening flags, as a package built by dpkg-buildpackage gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTUM_BUILD_TESTS=OFF -DTUM_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DTUM_SYSTEMD_UNIT_DIR=/lib/systemd/system \
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --parallel "${TUM_JOBS:-$(nproc)}"

# ------------------------------------------------------------------ tree
root=$build/deb-root
rm -rf "$root"
DESTDIR="$PWD/$root" cmake --install "$build" --strip >/dev/null
# As Debian's dh_strip leaves them: without the compiler's notes.
for b in "$root"/usr/bin/*; do
  objcopy --remove-section=.comment --remove-section=.note "$b"
done
doc=$root/usr/share/doc/$package
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
mkdir -p "$doc" "$root/DEBIAN"
install -m 0644 packaging/deb/copyright "$doc/copyright"
sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" \
  -e "s/@DATE@/$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")/" \
  packaging/deb/changelog | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
# Files under /etc are the administrator's once installed.
find "$root/etc" -type f -printf '/etc/%P\n' | sort >"$root/DEBIAN/conffiles"
find "$root" -path "$root/DEBIAN" -prune -o -type d -exec chmod 0755 {} +
find "$root" -path "$root/DEBIAN" -prune -o -type f ! -path "*/bin/*" -exec chmod 0644 {} +

# Dependencies as the binaries need them, from the libraries they link.
mkdir -p "$build/deb-shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$package" "$package" \
  >"$build/deb-shlibs/debian/control"
binaries=()
for b in "$root"/usr/bin/*; do binaries+=("$PWD/$b"); done
depends=$(cd "$build/deb-shlibs" && dpkg-shlibdeps -O "${binaries[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || die "dpkg-shlibdeps found no dependencies"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@INSTALLED_SIZE@/$size/" packaging/deb/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root"/DEBIAN/*

mkdir -p dist
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
log "made $deb ($(du -h "$deb" | cut -f1)), Depends: $depends"

log "lintian:"
lintian_rc=0
lintian --info "$deb" || lintian_rc=$?
[[ $lintian_rc -eq 0 ]] || die "lintian reports errors"

[[ $check -eq 1 ]] || exit 0

# ------------------------------------------------------------------ check
work=$(mktemp -d)
installed=0
sim_pid=""
panel_pid=""
xvfb_pid=""
stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# Whatever ends the script once the package went in (a failed step, a
# signal, set -e), the programs it started stop and the package goes.
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop "$panel_pid"
  exec 7>&- 2>/dev/null || true
  stop "$sim_pid"
  stop "$xvfb_pid"
  if [[ $installed -eq 1 && -n "$(package_state)" ]]; then
    log "removing the package after the failed check (--purge)"
    $SUDO apt-get remove --purge -y -qq "$package" >/dev/null 2>&1 ||
      $SUDO dpkg --purge "$package" >/dev/null 2>&1 ||
      printf 'package.sh: could not remove %s: apt-get remove --purge %s\n' "$package" "$package" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to $2 seconds for process $1 to end and sets `status` to its exit
# status; 1 (and status empty) when it is still running.
wait_for_exit() {
  local pid=$1 tenths=$(($2 * 10))
  status=""
  while kill -0 "$pid" 2>/dev/null && [[ $tenths -gt 0 ]]; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  kill -0 "$pid" 2>/dev/null && return 1
  status=0
  wait "$pid" || status=$?
  return 0
}

log "installing $deb"
export DEBIAN_FRONTEND=noninteractive
installed=1
$SUDO apt-get install -y -qq "./$deb" >/dev/null
dpkg-query -L "$package" | sort >"$work/files"
for f in /usr/bin/tavrel-unit-monitor /usr/bin/elk-sim /usr/bin/tavrel-unit-gateway \
  /lib/systemd/system/tavrel-unit-gateway@.service /etc/tavrel-unit-gateway/unit.conf.example \
  /lib/systemd/system/tavrel-unit-gateway.service /etc/tavrel-unit-gateway/site.conf.example \
  /usr/share/applications/tavrel-unit-monitor.desktop \
  /usr/share/icons/hicolor/128x128/apps/tavrel-unit-monitor.png; do
  [[ -e "$f" ]] || die "not installed: $f"
done
desktop-file-validate /usr/share/applications/tavrel-unit-monitor.desktop ||
  die "the desktop entry is not valid"

log "running the installed panel against the installed simulator"
mkfifo "$work/sim-in"
# The simulator ends when its standard input closes: kept open on fd 7.
elk-sim --link "$work/unit" --trace --records 3 --exit-on-eof <"$work/sim-in" \
  >"$work/sim.out" 2>"$work/sim.trace" &
sim_pid=$!
exec 7>"$work/sim-in"
for _ in $(seq 100); do [[ -e "$work/unit" ]] && break; sleep 0.1; done
[[ -e "$work/unit" ]] || die "the simulator made no device"

# A virtual display of the check's own, without a window manager: Xvfb picks
# a free display number and writes it once it takes connections.
# (7>&-: only this script holds the simulator's input open.)
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" >"$work/xvfb.out" 2>&1 7>&- &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s "$work/display" ]] || die "Xvfb did not start: $(cat "$work/xvfb.out")"
display=:$(head -n 1 "$work/display")
export DISPLAY=$display QT_QPA_PLATFORM=xcb

XDG_CONFIG_HOME="$work/config" \
  tavrel-unit-monitor --device "$work/unit" >"$work/panel.out" 2>&1 7>&- &
panel_pid=$!

# Only a panel that read a status reply with a good checksum ("Статус:
# OnLine") goes on to the record read "d" and keeps the cycle going.
polls() { grep -c ' <- .*\$c ' "$work/sim.trace" || true; }
ok=0
for _ in $(seq 120); do
  if grep -q ' <- .*\$d ' "$work/sim.trace" && [[ $(polls) -ge 20 ]]; then
    ok=1
    break
  fi
  kill -0 "$panel_pid" 2>/dev/null || break
  sleep 0.5
done
if [[ $ok -ne 1 ]]; then
  cat "$work/panel.out" >&2
  die "the installed panel did not poll the simulator"
fi
log "the panel polls: $(polls) status polls, records read"
import -window root "$build/package-check.png" 2>/dev/null &&
  log "screenshot: $build/package-check.png"

# Closed as the operator closes it: its window's close request
# (WM_DELETE_WINDOW), which needs no window manager. The panel shuts down
# and ends with status 0.
scripts/close-window.py "Панель управления ЭЛК" --timeout 10 ||
  die "could not ask the panel's window to close"
wait_for_exit "$panel_pid" 30 || die "the panel did not end within 30 s of its window's close request"
panel_pid=""
if [[ $status -ne 0 ]]; then
  cat "$work/panel.out" >&2
  die "the panel ended with status $status after its window was closed, not 0"
fi
log "the panel closed: status 0"

# A device that cannot be opened: the port settings dialog, closed without
# a device that opens, and the program ends as a failure, saying why.
XDG_CONFIG_HOME="$work/config" \
  tavrel-unit-monitor --device /nonexistent >"$work/failed.out" 2>"$work/failed.err" 7>&- &
panel_pid=$!
scripts/close-window.py "CommPort Properties" --timeout 30 ||
  die "no port settings dialog to close for a device that cannot be opened: $(cat "$work/failed.err")"
wait_for_exit "$panel_pid" 30 || die "the panel did not end within 30 s of closing the port settings dialog"
panel_pid=""
[[ $status -eq 1 ]] || die "a device that cannot be opened ended with status $status, not 1"
grep -q "^tavrel-unit-monitor: .*nonexistent" "$work/failed.err" ||
  die "no reason on standard error: $(cat "$work/failed.err")"
log "a device that cannot be opened: status 1, \"$(grep '^tavrel-unit-monitor:' "$work/failed.err")\""

exec 7>&-
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
stop "$xvfb_pid"
xvfb_pid=""

log "removing the package (--purge)"
$SUDO apt-get remove --purge -y -qq "$package" >/dev/null
left=()
while read -r f; do
  [[ -d "$f" ]] && continue # shared folders such as /usr/bin stay
  [[ -e "$f" || -L "$f" ]] && left+=("$f")
done <"$work/files"
for d in /etc/tavrel-unit-gateway /usr/share/doc/$package; do
  [[ -e "$d" ]] && left+=("$d")
done
[[ -z "$(package_state)" ]] || left+=("dpkg's record of $package ($(package_state))")
installed=0
if [[ ${#left[@]} -gt 0 ]]; then
  die "left behind after purge: ${left[*]}"
fi
log "check passed: installed, polled the simulator, closed with status 0, removed without a trace"
