#!/usr/bin/env bash
# The Russian translation covers the panel's sources exactly: lupdate run
# over them (into a copy of the .ts, the committed file stays as it is)
# finds no text without its translation (a tr() added since) and none that
# the sources no longer have (one changed or removed since).
#
#   tst_translationscomplete.sh LUPDATE SOURCES.lst TS
set -euo pipefail
lupdate=$1 sources=$2 ts=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/check_ru.ts"
if ! out=$("$lupdate" -locations none "@$sources" -ts "$work/check_ru.ts" 2>&1); then
  echo "$out"
  exit 1
fi
# lupdate's warnings (a tr() it cannot place in a context, say) lose texts.
if grep -i "warning\|error" <<<"$out"; then
  exit 1
fi
fail=0
report() {
  local kind=$1 what=$2
  local found
  found=$(python3 - "$work/check_ru.ts" "$kind" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for context in root.iter('context'):
    name = context.findtext('name')
    for message in context.iter('message'):
        translation = message.find('translation')
        kind = translation.get('type') if translation is not None else None
        if kind == sys.argv[2] or (sys.argv[2] == 'empty' and kind is None and not (translation.text or '').strip()):
            print(f"  [{name}] {message.findtext('source')}")
PY
)
  if [[ -n "$found" ]]; then
    echo "$what:"
    echo "$found"
    fail=1
  fi
}
report unfinished "Texts in the sources without a Russian translation (translate them in $ts after 'cmake --build build --target update_translations')"
report vanished "Texts in $ts that the sources no longer have ('cmake --build build --target update_translations' drops them)"
report obsolete "Obsolete texts in $ts"
report empty "Texts marked finished with an empty translation"
exit "$fail"
