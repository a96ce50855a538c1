#!/usr/bin/env bash
# Builds in Release with warnings on and runs every test headless.
# BUILD_DIR chooses the build folder (default build); a folder configured
# before keeps its generator (Ninja for a new one).
set -euo pipefail
cd "$(dirname "$0")/.."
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

# The same tests again with AddressSanitizer and UndefinedBehaviorSanitizer.
scripts/sanitize.sh
