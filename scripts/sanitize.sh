#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DTUM_SANITIZE=ON) in its own build directory and runs every test under
# them. Any report stops the test that made it, so the run fails.
#
# Leak checking is on. scripts/lsan.supp silences leaks whose allocation is
# inside Qt's own libraries or fontconfig (caches they keep for the life of the
# process on purpose); a leak allocated by the project's code is still
# reported.
#
#   scripts/sanitize.sh            build in build-sanitize, run all tests
#   BUILD_DIR=dir JOBS=n scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build="${BUILD_DIR:-build-sanitize}"
jobs="${JOBS:-2}"
start=$(date +%s)

# -O1 with line tables only: what the sanitizers' reports need, and about
# half the compile time of -O2 with full debug information (9 s against 18 s
# of CPU for the main window's source).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTUM_WARNINGS_AS_ERRORS=ON -DTUM_SANITIZE=ON -DTUM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)

supp="$PWD/scripts/lsan.supp"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

echo "sanitize: build took $((built - start)) s, tests $(($(date +%s) - built)) s"
