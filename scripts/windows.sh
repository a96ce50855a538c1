#!/usr/bin/env bash
# Builds the panel for 64-bit Windows on a Debian machine and tries it under Wine.
#
#   scripts/windows.sh            everything: tools, Qt, the panel, tests under Wine,
#                                 the run against the simulator, the zip and the installer
#   scripts/windows.sh --qt-only  installs the tools and builds Qt, then stops
#
# Qt 6.4.2 for x86_64-w64-mingw32 is built once into a cache folder outside the
# repository (TUM_QT_CACHE, by default ~/.cache/tavrel-unit-monitor/qt-6.4.2-mingw64).
# An interrupted Qt build continues where it stopped on the next run; once Qt is
# installed there (marker file "complete"), later runs reuse it as it is.
#
# Environment:
#   TUM_QT_CACHE   where Qt is built and installed
#   TUM_QT_NICE    niceness of the Qt build (default 19: other work keeps the CPU)
#   TUM_JOBS       parallel jobs (default: the number of cores)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

only_qt=0
for arg in "$@"; do
  case "$arg" in
    --qt-only) only_qt=1 ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "windows.sh: unknown option: $arg" >&2
      exit 2
      ;;
  esac
done

qt_version=6.4.2
triple=x86_64-w64-mingw32
cache=${TUM_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrel-unit-monitor/qt-${qt_version}-mingw64}
qt_prefix=$cache/install
qt_nice=${TUM_QT_NICE:-19}
jobs=${TUM_JOBS:-$(nproc)}

log() { printf '[windows.sh %(%H:%M:%S)T] %s\n' -1 "$*"; }
die() {
  printf 'windows.sh: %s\n' "$*" >&2
  exit 1
}

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# ---------------------------------------------------------------- tools
install_tools() {
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev dpkg-dev xz-utils perl python3 cmake ninja-build
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-charts-dev
    qt6-translations-l10n qt6-tools-dev qt6-l10n-tools wine wine64 xvfb xdotool imagemagick nsis zip unzip)
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Debian serves Qt's base module as a source package; apt needs a deb-src line for it.
ensure_deb_src() {
  if apt-get source --print-uris qt6-base >/dev/null 2>&1; then return 0; fi
  local list=/etc/apt/sources.list.d/tavrel-unit-monitor-src.sources
  log "adding the deb-src line for Debian's sources: $list"
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  $SUDO tee "$list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${suite} ${suite}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq
}

# ---------------------------------------------------------------- Qt sources
fetch_sources() {
  mkdir -p "$cache/src"
  if [[ ! -f "$cache/src/qtbase.ready" ]]; then
    ensure_deb_src
    log "fetching Debian's qt6-base source"
    (
      cd "$cache/src"
      rm -rf qt6-base-*/
      apt-get source -qq qt6-base
    )
    local dir
    dir=$(find "$cache/src" -maxdepth 1 -type d -name "qt6-base-${qt_version}*" | head -n 1)
    [[ -n "$dir" && -x "$dir/configure" ]] || die "apt-get source qt6-base gave no Qt ${qt_version} source tree"
    ln -sfn "$(basename "$dir")" "$cache/src/qtbase"
    touch "$cache/src/qtbase.ready"
  fi

  (cd third_party && sha256sum --quiet -c SHA256SUMS) || die "third_party/: a Qt module tarball does not match SHA256SUMS"
  local module
  for module in qtserialport qtcharts; do
    if [[ ! -f "$cache/src/$module.ready" ]]; then
      log "unpacking $module"
      rm -rf "${cache:?}/src/$module"
      mkdir -p "$cache/src/$module"
      tar -xJf "third_party/$module-everywhere-src-${qt_version}.tar.xz" -C "$cache/src/$module" --strip-components=1
      touch "$cache/src/$module.ready"
    fi
  done
}

# Adds the seconds a Qt build step took to the running total kept in the cache,
# so the figure covers a build interrupted and resumed over several runs.
add_build_time() {
  local seconds=$1 total=0
  [[ -f "$cache/build-seconds" ]] && total=$(<"$cache/build-seconds")
  echo $((total + seconds)) >"$cache/build-seconds"
}

format_seconds() { printf '%dh %02dm %02ds' $(($1 / 3600)) $(($1 % 3600 / 60)) $(($1 % 60)); }

# Runs a Ninja build in a persistent folder; Ninja resumes an interrupted one.
run_ninja() {
  local dir=$1 rc=0
  ninja_start=$(date +%s)
  # Stopped by a signal, the time spent so far still counts.
  trap 'add_build_time $(($(date +%s) - ninja_start)); exit 130' INT TERM HUP
  nice -n "$qt_nice" cmake --build "$dir" --parallel "$jobs" || rc=$?
  trap - INT TERM HUP
  add_build_time $(($(date +%s) - ninja_start))
  return $rc
}

# Qt 6.4's Windows platform plugin asks for QtGui's DirectWrite font database
# whenever the directwrite3 feature is on, but QtGui builds that database only
# with the direct2d feature as well. With direct2d off the plugin cannot link;
# this makes the plugin ask for it only when QtGui has it. The plugin then
# keeps to the font database it uses by default in Qt 6.4 (GDI).
patch_qtbase() {
  local file=$cache/src/qtbase/src/plugins/platforms/windows/qwindowsintegration.cpp
  grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$file" && return 0
  log "patching qtbase: the Windows plugin's DirectWrite font database needs direct2d"
  sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' "$file"
  grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' "$file" || die "could not patch $file"
}

# What qtbase is configured with: only what the panel and its tests use:
# Core, Gui, Widgets, Test, Network (a unit behind a device server is reached
# over TCP; no TLS), the windows and offscreen platforms and the windowsvista
# style. Debian's source has no src/3rdparty/wintab, so no tablet events (the
# panel has no use for them); no OpenGL (Charts draws with QPainter here).
qtbase_options=(
  -release -optimize-size -strip
  -nomake examples -nomake tests -nomake benchmarks
  -opengl no -no-dbus -no-openssl -no-feature-schannel
  -no-feature-sql -no-feature-printsupport -no-feature-concurrent
  -no-feature-xml -no-feature-tabletevent -no-feature-direct2d -no-feature-vulkan
)

# A cache built with other options (an older one without Qt Network) is built
# again: the stamp holds the options the installed Qt was configured with.
check_qt_options() {
  local stamp=$cache/qtbase-options
  [[ -d "$cache/build-qtbase" || -f "$cache/complete" ]] || return 0
  if [[ -f "$stamp" && "$(<"$stamp")" == "${qtbase_options[*]}" ]]; then return 0; fi
  log "the cached Qt was configured with other options: qtbase and its modules are built again"
  rm -rf "${cache:?}/build-qtbase" "${cache:?}/build-qtserialport" "${cache:?}/build-qtcharts" \
    "${cache:?}/install" "${cache:?}/complete" "${cache:?}/build-seconds"
}

build_qtbase() {
  local build=$cache/build-qtbase
  [[ -f "$build/installed" ]] && return 0
  patch_qtbase
  mkdir -p "$build"
  echo "${qtbase_options[*]}" >"$cache/qtbase-options"
  # The toolchain file is kept with the cache: Qt's own toolchain file refers
  # to it by path for every later build against this Qt.
  # (Copied only when it changed: a newer file makes the Qt build configure again.)
  cmp -s "$here/cmake/mingw-w64-x86_64.cmake" "$cache/mingw-w64-x86_64.cmake" ||
    cp "$here/cmake/mingw-w64-x86_64.cmake" "$cache/mingw-w64-x86_64.cmake"
  if [[ ! -f "$build/build.ninja" ]]; then
    log "configuring qtbase for $triple"
    (
      cd "$build"
      nice -n "$qt_nice" "$cache/src/qtbase/configure" \
        -prefix "$qt_prefix" \
        -xplatform win32-g++ \
        -qt-host-path /usr \
        "${qtbase_options[@]}" \
        -- -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$cache/mingw-w64-x86_64.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    )
  fi
  log "building qtbase (nice $qt_nice, $jobs jobs)"
  run_ninja "$build"
  nice -n "$qt_nice" cmake --install "$build" >/dev/null
  touch "$build/installed"
}

build_module() {
  local module=$1 build=$cache/build-$1
  [[ -f "$build/installed" ]] && return 0
  mkdir -p "$build"
  if [[ ! -f "$build/build.ninja" ]]; then
    log "configuring $module"
    nice -n "$qt_nice" "$qt_prefix/bin/qt-cmake" -S "$cache/src/$module" -B "$build" -G Ninja \
      -DCMAKE_INSTALL_PREFIX="$qt_prefix" -DCMAKE_BUILD_TYPE=Release \
      -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF >"$build/configure.log" ||
      die "configuring $module failed: see $build/configure.log"
  fi
  log "building $module"
  run_ninja "$build"
  nice -n "$qt_nice" cmake --install "$build" >/dev/null
  touch "$build/installed"
}

build_qt() {
  check_qt_options
  if [[ -f "$cache/complete" ]]; then
    log "Qt ${qt_version} for $triple is ready in $qt_prefix ($(<"$cache/complete"))"
    return 0
  fi
  local run_start
  run_start=$(date +%s)
  fetch_sources
  build_qtbase
  build_module qtserialport
  build_module qtcharts
  # Qt's own translations are the same files on every platform: Debian's.
  mkdir -p "$qt_prefix/translations"
  cp /usr/share/qt6/translations/qt_*.qm /usr/share/qt6/translations/qtbase_*.qm \
    "$qt_prefix/translations/" 2>/dev/null || true
  local total
  total=$(<"$cache/build-seconds")
  echo "built in $(format_seconds "$total") of build steps" >"$cache/complete"
  log "Qt ${qt_version} built: $(format_seconds "$total") in Qt build steps in all runs," \
    "this run $(format_seconds $(($(date +%s) - run_start)))"
}

# ---------------------------------------------------------------- the panel
wbuild=$here/build-windows
version=$(sed -n 's/^project(TavrelUnitMonitor VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
# The compiler's runtime folders (libgcc_s_seh-1.dll, libstdc++-6.dll,
# libwinpthread-1.dll). Worked out once the tools are installed: on a machine
# without MinGW the glob would match nothing before install_tools has run.
mingw_runtime=()
find_mingw_runtime() {
  local dir
  mingw_runtime=()
  for dir in /usr/lib/gcc/"$triple"/*-posix /usr/"$triple"/lib; do
    [[ -d "$dir" ]] && mingw_runtime+=("$dir")
  done
  [[ -f "${mingw_runtime[0]:-/nonexistent}/libstdc++-6.dll" ]] ||
    die "no MinGW runtime folder with libstdc++-6.dll under /usr/lib/gcc/$triple (is g++-mingw-w64-x86-64-posix installed?)"
}

# Windows paths of the folders the programs take their DLLs from.
wine_path() {
  local folders=("$qt_prefix/bin" "${mingw_runtime[@]}") out="" f
  for f in "${folders[@]}"; do out+="Z:${f//\//\\};"; done
  echo "${out%;}"
}

# Wine takes the Windows locale from the Unix one: Russian, as on the
# operators' Windows (ANSI code page 1251, decimal comma). Only Wine gets it.
wine() { env LC_ALL=ru_RU.UTF-8 wine "$@"; }

# Wine in a prefix of its own inside the build folder: the tests' registry
# values never reach the user's own ~/.wine.
setup_wine() {
  export WINEPREFIX=$wbuild/wine
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPATH
  WINEPATH=$(wine_path)
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    log "making the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  platform_for_tests_off
}

build_panel() {
  log "cross-building the panel and its test suites"
  local generator=()
  [[ -f "$wbuild/CMakeCache.txt" ]] || generator=(-G Ninja)
  "$qt_prefix/bin/qt-cmake" -S "$here" -B "$wbuild" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DTUM_WARNINGS_AS_ERRORS=ON -DTUM_BUILD_TESTS=ON -DTUM_BUILD_BENCH=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
  cmake --build "$wbuild" --parallel "$jobs"
}

# The panel itself runs on Wine's own display: no platform named for it.
platform_for_tests_off() {
  wine reg delete 'HKCU\Environment' /v QT_QPA_PLATFORM /f >/dev/null 2>&1 || true
  wineserver -w
}

run_tests() {
  log "running the test suites under Wine (offscreen platform, ANSI code page 1251)"
  local rc=0
  # Wine does not hand QT_QPA_PLATFORM on from the Unix environment; the
  # prefix's own environment (HKCU\Environment) gives it to the suites.
  wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d offscreen /f >/dev/null
  wineserver -w
  env LC_ALL=ru_RU.UTF-8 ctest --test-dir "$wbuild" --timeout 600 || rc=$?
  if [[ $rc -ne 0 ]]; then
    # Wine passes a console program's output on to no one here: the suites
    # that failed run again with their report written to a file.
    local name report
    while IFS=: read -r _ name; do
      report=$wbuild/Testing/$name.txt
      wine "$wbuild/tests/$name.exe" -o "$report,txt" >/dev/null 2>&1 || true
      echo "---- $name"
      grep -a -v '^PASS' "$report" || true
    done <"$wbuild/Testing/Temporary/LastTestsFailed.log"
    platform_for_tests_off
    die "test suites failed under Wine"
  fi
  log "the registry store, checked with reg query"
  TUM_KEEP_REGISTRY=1 wine "$wbuild/tests/tst_registrystore.exe" >/dev/null
  platform_for_tests_off
  local key='HKEY_CURRENT_USER\Software\Tavrel_Unit_Monitor\Properties' out
  out=$(wine reg query "$key" | tr -d '\r')
  echo "$out"
  local expect
  for expect in "Settings    REG_SZ    19200,e,7,2" "CommPort    REG_SZ    13" \
    "Handshaking    REG_SZ    2" "Echo    REG_SZ    True"; do
    grep -qF "$expect" <<<"$out" || die "reg query: no \"$expect\" under $key"
  done
  wine reg delete 'HKEY_CURRENT_USER\Software\Tavrel_Unit_Monitor' /f >/dev/null
}

# The panel under Wine on a virtual display, its COM13 the simulator's
# pseudo-terminal; or, with the third argument "tcp", the simulator behind a
# device server of its own (elk-sim --listen tcp:0) and the panel started
# with --device tcp://127.0.0.1:PORT. Checks that it polls, reads the records
# and that a setting button's request reaches the unit; a screenshot goes to
# docs/.
run_against_simulator() {
  local exe=$1 shot=${2:-} line=${3:-serial} work sim_pid xvfb_pid panel_pid display=:89
  work=$(mktemp -d)
  log "running $(basename "$exe") under Wine against elk-sim ($line)"
  cmake --build "$here/build" --target elk-sim >/dev/null 2>&1 ||
    { cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
      cmake --build "$here/build" --target elk-sim >/dev/null; }
  mkfifo "$work/sim-in"
  local where=(--link "$work/unit") panel_args=()
  [[ $line == tcp ]] && where=(--listen tcp:0)
  "$here/build/sim/elk-sim" "${where[@]}" --trace --records 3 --exit-on-eof \
    <"$work/sim-in" >"$work/sim.out" 2>"$work/sim.trace" &
  sim_pid=$!
  exec 8>"$work/sim-in"
  local i
  if [[ $line == tcp ]]; then
    # Its first line is the address it listens on.
    for i in $(seq 100); do [[ -s "$work/sim.out" ]] && break; sleep 0.1; done
    panel_args=(--device "$(head -n 1 "$work/sim.out")")
    log "the panel's device: ${panel_args[1]}"
  else
    for i in $(seq 100); do [[ -e "$work/unit" ]] && break; sleep 0.1; done
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$(readlink -f "$work/unit")" "$WINEPREFIX/dosdevices/com13"
  fi
  # (8>&-: only this script holds the simulator's input open.)
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 8>&- &
  xvfb_pid=$!
  sleep 2
  DISPLAY=$display wine "$exe" "${panel_args[@]}" >"$work/panel.out" 2>&1 8>&- &
  panel_pid=$!
  local ok=0 polls=0
  for i in $(seq 240); do
    polls=$(grep -c ' <- .*\$c ' "$work/sim.trace" || true)
    if grep -q ' <- .*\$d ' "$work/sim.trace" && [[ $polls -ge 20 ]]; then
      ok=1
      break
    fi
    sleep 0.5
  done
  local result=0
  if [[ $ok -eq 1 ]]; then
    log "the panel under Wine polls ($polls status polls) and reads the records"
    # The upper threshold's "+" button (Command7): its request "f" must
    # reach the unit.
    local window
    # (By class: Wine's window names are not matched by xdotool's --name.)
    window=$(DISPLAY=$display xdotool search --onlyvisible --class "tavrel-unit-monitor" | head -n 1)
    if [[ -n "$window" ]]; then
      DISPLAY=$display xdotool windowactivate --sync "$window" 2>/dev/null || true
      DISPLAY=$display xdotool mousemove --window "$window" 336 82 click 1
      for i in $(seq 40); do grep -q ' <- .*\$f ' "$work/sim.trace" && break; sleep 0.5; done
      if grep -q ' <- .*\$f ' "$work/sim.trace"; then
        log "the setting button's request reached the simulator"
      else
        echo "windows.sh: the setting button's request did not reach the simulator" >&2
        result=1
      fi
    else
      echo "windows.sh: the panel's window was not found on the display" >&2
      result=1
    fi
    [[ -n "$shot" ]] && DISPLAY=$display import -window root "$shot" && log "screenshot: $shot"
  else
    cat "$work/panel.out" >&2
    echo "windows.sh: the panel under Wine did not poll the simulator" >&2
    result=1
  fi
  kill "$panel_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  exec 8>&-
  wait "$sim_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -f "$WINEPREFIX/dosdevices/com13"
  rm -rf "$work"
  return $result
}

# The DLLs a program or library needs that are not Windows' own, found in
# Qt's bin folder and the compiler's runtime folders, recursively.
dll_closure() {
  local queue=("$@") seen=() file dll dir found
  while [[ ${#queue[@]} -gt 0 ]]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
      [[ " ${seen[*]} " == *" ${dll,,} "* ]] && continue
      found=""
      for dir in "$qt_prefix/bin" "${mingw_runtime[@]}"; do
        [[ -f "$dir/$dll" ]] && found="$dir/$dll" && break
      done
      [[ -n "$found" ]] || continue # a system DLL
      seen+=("${dll,,}")
      echo "$found"
      queue+=("$found")
    done < <("$triple-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
  done
}

make_dist() {
  local stage=$wbuild/dist/tavrel-unit-monitor-$version-windows-x64 exe=$wbuild/app/tavrel-unit-monitor.exe
  log "collecting the program, its DLLs and plugins"
  rm -rf "$stage"
  mkdir -p "$stage/platforms" "$stage/styles" "$stage/translations"
  "$triple-strip" -o "$stage/tavrel-unit-monitor.exe" "$exe"
  cp "$qt_prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
  cp "$qt_prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
  local dll
  while read -r dll; do cp "$dll" "$stage/"; done < <(dll_closure "$exe" \
    "$stage/platforms/qwindows.dll" "$stage/styles/qwindowsvistastyle.dll" | sort -u)
  cp "$qt_prefix"/translations/qtbase_{ru,uk,de,fr}.qm "$stage/translations/" 2>/dev/null || true
  sed "s/@VERSION@/$version/g" "$here/packaging/windows/README.txt" |
    sed 's/$/\r/' >"$stage/README.txt"
  mkdir -p "$here/dist"
  local zipfile=$here/dist/tavrel-unit-monitor-$version-windows-x64.zip
  rm -f "$zipfile"
  (cd "$(dirname "$stage")" && zip -qr9 "$zipfile" "$(basename "$stage")")
  log "made $zipfile ($(du -h "$zipfile" | cut -f1))"

  log "making the installer"
  makensis -V2 -DVERSION="$version" -DSTAGE="$stage" \
    -DOUTFILE="$here/dist/tavrel-unit-monitor-$version-windows-x64-setup.exe" \
    "$here/packaging/windows/installer.nsi"
  log "made dist/tavrel-unit-monitor-$version-windows-x64-setup.exe"

  # The installer, silently, in the Wine prefix: the program, its Start menu
  # entry and its uninstall entry; then the uninstaller takes them away.
  local setup=$here/dist/tavrel-unit-monitor-$version-windows-x64-setup.exe
  local installed="$WINEPREFIX/drive_c/Program Files/Tavrel Unit Monitor"
  local menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavrel Unit Monitor"
  local uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrelUnitMonitor'
  wine "$setup" /S
  wineserver -w
  [[ -f "$installed/tavrel-unit-monitor.exe" && -f "$menu/Tavrel Unit Monitor.lnk" ]] ||
    die "the installer did not install the program and its Start menu entry"
  wine reg query "$uninstallKey" >/dev/null 2>&1 || die "the installer left no uninstall entry"
  wine "C:\\Program Files\\Tavrel Unit Monitor\\uninstall.exe" /S
  sleep 3
  wineserver -w
  [[ ! -e "$installed" && ! -e "$menu" ]] || die "the uninstaller left files behind"
  ! wine reg query "$uninstallKey" >/dev/null 2>&1 || die "the uninstaller left its entry"
  log "the installer installs and uninstalls under Wine"

  # The zip's program on its own: unpacked into an empty folder, Wine's
  # search path cleared, it must start and poll.
  local empty
  empty=$(mktemp -d)
  (cd "$empty" && unzip -q "$zipfile")
  local saved=$WINEPATH
  WINEPATH=""
  run_against_simulator "$empty/tavrel-unit-monitor-$version-windows-x64/tavrel-unit-monitor.exe" ||
    die "the zip's program did not run from an empty folder"
  WINEPATH=$saved
  rm -rf "$empty"
}

# ---------------------------------------------------------------- main
overall_start=$(date +%s)
install_tools
find_mingw_runtime
build_qt
if [[ $only_qt -eq 1 ]]; then
  log "Qt only: done in $(format_seconds $(($(date +%s) - overall_start)))"
  exit 0
fi

build_panel
setup_wine
run_tests
run_against_simulator "$wbuild/app/tavrel-unit-monitor.exe" "$here/docs/windows-wine.png" ||
  die "the run against the simulator under Wine failed"
run_against_simulator "$wbuild/app/tavrel-unit-monitor.exe" "" tcp ||
  die "the run against the simulator behind a device server (tcp://) under Wine failed"
make_dist
log "done in $(format_seconds $(($(date +%s) - overall_start)))"
