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

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTUM_WARNINGS_AS_ERRORS=ON -DTUM_SANITIZE=ON -DTUM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"

supp="$PWD/scripts/lsan.supp"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

echo "sanitize: build and tests took $(( $(date +%s) - start )) s"
