#!/usr/bin/env bash
# Makes the Debian package and tries it.
#
#   scripts/package.sh          builds dist/tavrel-unit-monitor_<version>_amd64.deb
#                               (Release, no tests or benchmarks, in build-package/)
#                               and runs lintian on it
#   scripts/package.sh --check  then installs it with apt-get, runs the installed
#                               panel against the installed simulator, removes it
#                               with --purge and checks that none of its files remain
#
# Needs root (or sudo) for apt-get. BUILD_DIR names another build folder.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h | --help)
      sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "package.sh: unknown option: $arg" >&2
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

tools=(dpkg-dev lintian desktop-file-utils)
[[ $check -eq 1 ]] && tools+=(xvfb imagemagick xdotool)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
scripts/setup.sh
if [[ ${#missing[@]} -gt 0 ]]; then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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
sim_pid=""
panel_pid=""
xvfb_pid=""
cleanup() {
  local pid
  for pid in "$panel_pid" "$sim_pid" "$xvfb_pid"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  exec 7>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

log "installing $deb"
export DEBIAN_FRONTEND=noninteractive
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

display_env=(QT_QPA_PLATFORM=offscreen)
if command -v Xvfb >/dev/null; then
  # (7>&-: only this script holds the simulator's input open.)
  Xvfb :87 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 7>&- &
  xvfb_pid=$!
  display_env=(DISPLAY=:87 QT_QPA_PLATFORM=xcb)
  sleep 2
fi
env "${display_env[@]}" XDG_CONFIG_HOME="$work/config" \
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
if [[ -n "$xvfb_pid" ]]; then
  DISPLAY=:87 import -window root "$build/package-check.png" 2>/dev/null &&
    log "screenshot: $build/package-check.png"
fi
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true
panel_pid=""

# A device that cannot be opened: the port settings dialog, Cancel, and the
# program ends as a failure, saying why.
if [[ -n "$xvfb_pid" ]]; then
  DISPLAY=:87 QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
    tavrel-unit-monitor --device /nonexistent >"$work/failed.out" 2>"$work/failed.err" 7>&- &
  panel_pid=$!
  dialog=""
  for _ in $(seq 60); do
    dialog=$(DISPLAY=:87 xdotool search --name "CommPort Properties" 2>/dev/null | head -n 1 || true)
    [[ -n "$dialog" ]] && break
    sleep 0.5
  done
  [[ -n "$dialog" ]] || die "no port settings dialog for a device that cannot be opened"
  DISPLAY=:87 xdotool windowactivate --sync "$dialog" key --window "$dialog" Escape 2>/dev/null ||
    DISPLAY=:87 xdotool key --window "$dialog" Escape
  status=0
  wait "$panel_pid" || status=$?
  panel_pid=""
  [[ $status -eq 1 ]] || die "a device that cannot be opened ended with status $status, not 1"
  grep -q "^tavrel-unit-monitor: .*nonexistent" "$work/failed.err" ||
    die "no reason on standard error: $(cat "$work/failed.err")"
  log "a device that cannot be opened: status 1, \"$(grep '^tavrel-unit-monitor:' "$work/failed.err")\""
fi
exec 7>&-
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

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
if [[ ${#left[@]} -gt 0 ]]; then
  die "left behind after purge: ${left[*]}"
fi
log "check passed: installed, polled the simulator, removed without a trace"
