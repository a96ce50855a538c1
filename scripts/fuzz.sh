#!/usr/bin/env bash
# Builds a libFuzzer target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs it with one worker for a bounded number of
# executions or seconds, and merges the inputs that found new coverage into
# fuzz/corpus (the corpus the replay test tst_fuzzcorpus runs).
#
#   scripts/fuzz.sh                       fast mode, 1 000 000 runs, at most 600 s
#   MODE=widget scripts/fuzz.sh           the real terminal widget (about 3 times slower)
#   RUNS=10000000 SECONDS_MAX=3600 scripts/fuzz.sh
#   BUILD_DIR=dir MAX_LEN=1024 scripts/fuzz.sh   (MAX_LEN: longest generated input)
# MODE=fast runs tum_fuzz_panel_fast (the terminal box a plain string),
# MODE=widget runs tum_fuzz_panel (the real TerminalView, offscreen).
# A crash leaves its input as <build dir>/artifacts/crash-* and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# clang-14 and its runtime libraries (libFuzzer, the sanitizers).
need=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [[ ${#need[@]} -gt 0 ]]; then
  echo "Installing: ${need[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build="${BUILD_DIR:-build-fuzz}"
case "${MODE:-fast}" in
  fast) target=tum_fuzz_panel_fast ;;
  widget) target=tum_fuzz_panel ;;
  *) echo "fuzz: MODE must be fast or widget, not '${MODE}'" >&2; exit 2 ;;
esac
runs="${RUNS:-1000000}"
max_seconds="${SECONDS_MAX:-600}"
corpus="fuzz/corpus"
found="$build/found"
artifacts="$build/artifacts"

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS="$flags" \
  -DTUM_FUZZ=ON -DTUM_BUILD_TESTS=OFF -DTUM_BUILD_BENCH=OFF -DTUM_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" --target "$target" --parallel "${JOBS:-2}"

mkdir -p "$found" "$artifacts"
export QT_QPA_PLATFORM=offscreen
# No leak check per input: Qt fills its caches (fonts, text layouts) as inputs
# reach new paths, so libFuzzer would stop the world for a full leak scan after
# nearly every input and run at a few inputs a second. Leaks are checked once
# at exit by the corpus replay under scripts/sanitize.sh.
#
# Most of an input's time under AddressSanitizer goes to its allocator: saving
# the call stack of every allocation, filling new blocks, recycling a 256 MB
# quarantine. No allocation stacks, no fill and a 16 MB quarantine more than
# double the rate; a finding is still caught and stops the run, and replaying
# its input (the target with the crash file as argument, default
# ASAN_OPTIONS) shows the allocation and free stacks.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:malloc_context_size=0:max_malloc_fill_size=0:quarantine_size_mb=16"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
# New inputs go to $found first; the checked-in corpus is only read here.
"$build/fuzz/$target" -runs="$runs" -max_total_time="$max_seconds" \
  -max_len="${MAX_LEN:-1024}" -print_final_stats=1 -detect_leaks=0 -artifact_prefix="$artifacts/" \
  "$found" "$corpus" 2>&1 | tee "$build/fuzz-$target.log" | grep -E "^#|Done|ERROR|stat::|SUMMARY" | tail -20
status=${PIPESTATUS[0]}
if [[ $status -ne 0 ]]; then
  echo "fuzz: the target failed (exit $status); see $build/fuzz-$target.log and $artifacts/" >&2
  exit "$status"
fi

# Keep the corpus minimal: only the inputs that add coverage to what is there.
"$build/fuzz/$target" -merge=1 -max_len=20000 "$corpus" "$found" 2>&1 \
  | grep -E "MERGE-OUTER: [0-9]+ new files" || true
echo "fuzz: corpus now $(ls "$corpus" | wc -l) files, $(du -sh "$corpus" | cut -f1)"
