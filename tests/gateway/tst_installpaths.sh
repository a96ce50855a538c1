#!/usr/bin/env bash
# `cmake --install` of the built tree: the service template, the example
# config and the config folder they name agree, for a system prefix and for
# a home prefix; a template put where systemd does not look is said so.
# Usage: tst_installpaths.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# case: prefix, where the unit goes, the config folder, a warning expected
check() {
  local name=$1 prefix=$2 unit=$3 config=$4 warn=$5 destdir=$6
  local out
  out=$(DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" 2>&1) || fail "$name: install failed: $out"
  local unitFile="$destdir$unit/tavrel-unit-gateway@.service"
  local example="$destdir$config/unit.conf.example"
  [[ -f "$unitFile" ]] || fail "$name: no unit file at $unitFile"
  [[ -f "$example" ]] || fail "$name: no example config at $example"
  grep -qx "LoadCredential=config:$config/%i.conf" "$unitFile" || fail "$name: the unit reads another config folder"
  grep -q "^ExecStart=$prefix/bin/tavrel-unit-gateway " "$unitFile" || fail "$name: the unit starts another program"
  local named
  named=$(grep -o '[^ ]*/NAME\.conf' "$example" | sort -u)
  [[ "$named" == "$config/NAME.conf" ]] || fail "$name: the example names ${named:-no file}"
  # The site's service: its config read where it is (a reload rereads it),
  # readiness and the watchdog told to systemd, a reload by SIGHUP.
  local siteUnit="$destdir$unit/tavrel-unit-gateway.service"
  local siteExample="$destdir$config/site.conf.example"
  [[ -f "$siteUnit" ]] || fail "$name: no site service at $siteUnit"
  [[ -f "$siteExample" ]] || fail "$name: no site example at $siteExample"
  grep -qx "ExecStart=$prefix/bin/tavrel-unit-gateway --config $config/site.conf" "$siteUnit" ||
    fail "$name: the site service starts another program or config"
  for line in "Type=notify" "WatchdogSec=30" 'ExecReload=/bin/kill -HUP $MAINPID' \
    "Documentation=man:tavrel-unit-gateway(1)" "DynamicUser=yes" "ProtectSystem=strict"; do
    grep -qxF "$line" "$siteUnit" || fail "$name: the site service lacks $line"
  done
  grep -q "$config/site.conf" "$siteExample" || fail "$name: the site example names another folder"
  # Every hardening line of the per-unit template holds for the site too.
  local hardening
  hardening=$(grep -E '^(DynamicUser|SupplementaryGroups|Device|ReadWritePaths|Protect|Private|NoNewPrivileges|CapabilityBoundingSet|Restrict|LockPersonality|SystemCall|UMask|MemoryDeny|ProcSubset|StateDirectoryMode|TasksMax|Restart)' "$unitFile")
  while IFS= read -r line; do
    grep -qxF "$line" "$siteUnit" || fail "$name: the site service lacks the template's $line"
  done <<<"$hardening"
  # CMake wraps its warnings: the words are looked for across lines.
  local flat
  flat=$(tr -s ' \n' '  ' <<<"$out")
  if [[ $warn == yes ]]; then
    grep -q "where systemd does not look" <<<"$flat" || fail "$name: no word of the unit's place"
  else
    ! grep -q "where systemd does not look" <<<"$flat" || fail "$name: a warning for a place systemd reads"
  fi
  echo "PASS: $name"
}

check "prefix /usr" /usr /usr/lib/systemd/system /etc/tavrel-unit-gateway no "$work/sys"
check "prefix /usr/local" /usr/local /usr/local/lib/systemd/system /usr/local/etc/tavrel-unit-gateway no "$work/local"
check "home prefix" "$work/home/.local" "$work/home/.local/lib/systemd/system" \
  "$work/home/.local/etc/tavrel-unit-gateway" yes ""
