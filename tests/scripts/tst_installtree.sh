#!/usr/bin/env bash
# What `cmake --install` puts on a user's machine, installed into a staging
# folder (DESTDIR) with the build's own prefix, as scripts/package.sh does:
# the user's documentation without the developers' pages, every picture and
# page the installed pages link to (the developers' pages excepted), a valid
# desktop entry with search keywords in English and Russian, the gateway's
# service naming its manual page, and the gateway's --help naming its
# documentation where it was installed.
set -uo pipefail
source_dir="${1:?source folder}"
build="${2:?build folder}"
prefix="${3:?install prefix}"
datadir="${4:?full data folder}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root="$work/root"
if ! DESTDIR="$root" cmake --install "$build" >"$work/install.out" 2>&1; then
  cat "$work/install.out"
  echo "FAIL: cmake --install"
  exit 1
fi
doc="$root$datadir/doc/tavrel-unit-monitor"

# Pages for the developers, kept in the source tree only.
developer_pages=(fuzzing.md performance.md robustness.md windows.md windows-wine.png)
for page in README.md docs/devices.md docs/modbus.md docs/mqtt.md docs/sim.md docs/terminal.md docs/protocol.md; do
  [[ -f "$doc/$page" ]] || fail "not installed: $page"
done
for page in "${developer_pages[@]}"; do
  [[ -e "$doc/docs/$page" ]] && fail "a developer's page installed: docs/$page"
done
[[ -e "$doc/docs/man" ]] && fail "the manual pages' sources installed with the documentation"

# Every local link of an installed page (a picture, another page) leads to
# an installed file, unless it is one of the developers' pages.
while IFS= read -r page; do
  folder=$(dirname "$page")
  while IFS= read -r target; do
    target="${target%%#*}"
    [[ -z "$target" || "$target" == *://* || "$target" == mailto:* ]] && continue
    name=$(basename "$target")
    skip=0
    for dev in "${developer_pages[@]}"; do [[ "$name" == "$dev" ]] && skip=1; done
    [[ $skip -eq 1 ]] && continue
    [[ -e "$folder/$target" ]] || fail "${page#"$doc"/} links to $target, which is not installed"
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
done < <(find "$doc" -name '*.md')

desktop="$root$datadir/applications/tavrel-unit-monitor.desktop"
if [[ -f "$desktop" ]]; then
  desktop-file-validate "$desktop" >"$work/validate" 2>&1 ||
    fail "desktop entry not valid: $(cat "$work/validate")"
  grep -q '^Keywords=.*;' "$desktop" || fail "desktop entry without Keywords="
  grep -q '^Keywords\[ru\]=.*ЭЛК;' "$desktop" || fail "desktop entry without Russian keywords"
else
  fail "no desktop entry at $desktop"
fi

unit=$(find "$root" -name 'tavrel-unit-gateway@.service' | head -n 1)
if [[ -n "$unit" ]]; then
  grep -q '^Documentation=man:tavrel-unit-gateway(1)$' "$unit" ||
    fail "the service names no manual page: $(grep -n Documentation "$unit")"
  [[ -f "$root$datadir/man/man1/tavrel-unit-gateway.1" ]] ||
    fail "the manual page the service names is not installed"
else
  fail "no gateway service installed"
fi

gateway="$root$prefix/bin/tavrel-unit-gateway"
help=$(env -u DISPLAY "$gateway" --help 2>&1)
named=$(grep -o '/[^ ]*/mqtt\.md' <<<"$help" | head -n 1)
[[ "$named" == "$datadir/doc/tavrel-unit-monitor/docs/mqtt.md" ]] ||
  fail "the gateway's --help names '$named' for its documentation: $(tail -n 3 <<<"$help")"
[[ -n "$named" && -f "$root$named" ]] || fail "the page the gateway's --help names is not installed"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS: install tree: user documentation, desktop entry, service, gateway help"
