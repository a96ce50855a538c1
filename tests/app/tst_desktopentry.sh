#!/usr/bin/env bash
# The desktop entry passes desktop-file-validate with no error, warning or
# hint (a category the freedesktop menu rules expect beside another, say).
set -euo pipefail
out=$(desktop-file-validate "$1" 2>&1) || {
  echo "$out"
  exit 1
}
if [[ -n "$out" ]]; then
  echo "$out"
  exit 1
fi
