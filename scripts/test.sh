#!/usr/bin/env bash
# Builds in Release with warnings as errors and runs every test headless,
# then builds the project again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test under them.
#
#   scripts/test.sh             both passes: what .ci/run runs (about 46
#                               minutes on a busy two-core machine)
#   scripts/test.sh --quick     the Release pass only, for local use; CI
#                               keeps both
#   scripts/test.sh -h | --help this text
#
# BUILD_DIR chooses the build folder (default build), the sanitizer pass
# builds beside it in BUILD_DIR-sanitize (default build-sanitize); a folder
# configured before keeps its generator (Ninja for a new one).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; }

quick=0
for option in "$@"; do
  case "$option" in
    --quick) quick=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "test.sh: unknown option: $option (scripts/test.sh --help lists them)" >&2
      exit 2
      ;;
  esac
done

scripts/setup.sh
build="${BUILD_DIR:-build}"
configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTUM_WARNINGS_AS_ERRORS=ON
  -DTUM_BUILD_TESTS=ON)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja)
start=$(date +%s)
"${configure[@]}" >/dev/null
cmake --build "$build" --config Release --parallel "$(nproc)"
built=$(date +%s)
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" -C Release --output-on-failure --parallel "$(nproc)" --timeout 300
echo "test: Release build took $((built - start)) s, its tests $(($(date +%s) - built)) s"

if [[ $quick -eq 1 ]]; then
  echo "test: --quick, no sanitizer pass (scripts/sanitize.sh runs it alone)"
  exit 0
fi
# The same tests again with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a folder of their own: never the Release folder above.
BUILD_DIR="${build%/}-sanitize" scripts/sanitize.sh
