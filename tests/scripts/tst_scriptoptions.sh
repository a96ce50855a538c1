#!/usr/bin/env bash
# The set-up, test and package commands as a user first meets them: --help
# and -h print the usage from the script's head and touch nothing (no build,
# no package query, no install), an unknown option is refused with exit
# status 2. Then the test command's two passes, with stand-ins for the build
# and test tools that note how they were called: --quick runs the Release
# pass alone, without it the sanitizer pass follows in a folder of its own.
set -uo pipefail
source_dir="${1:?source folder}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins: every call is noted in $calls; the build and test tools succeed,
# the package tools say all is installed, apt-get and sudo refuse.
calls="$work/calls"
mkdir -p "$work/bin"
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$calls" >"$work/bin/$tool"
done
printf '#!/bin/sh\necho "dpkg-query $*" >>"%s"\nprintf "install ok installed"\n' "$calls" \
  >"$work/bin/dpkg-query"
for tool in apt-get sudo dpkg-buildflags; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$calls" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*
export PATH="$work/bin:$PATH"

# script | the usage's first words
scripts=(
  "setup.sh|Installs what the build, the tests and the run command need"
  "test.sh|Builds in Release with warnings as errors and runs every test headless"
  "package.sh|Makes the Debian package and tries it."
  "busy-test.sh|Runs the test command on a busy machine"
)
for row in "${scripts[@]}"; do
  script="${row%%|*}"
  first="${row#*|}"
  for option in --help -h; do
    rm -f "$calls"
    out="$(BUILD_DIR="$work/build" "$source_dir/scripts/$script" "$option" 2>"$work/err")"
    status=$?
    [[ $status -eq 0 ]] || fail "$script $option: exit status $status"
    [[ "$out" == "$first"* ]] || fail "$script $option: no usage text: ${out:0:200}"
    grep -q '^#' <<<"$out" && fail "$script $option: comment marks left in the usage"
    grep -Eq '^(set -|cd |here=)' <<<"$out" && fail "$script $option: script lines in the usage"
    [[ -s "$work/err" ]] && fail "$script $option: wrote to standard error: $(cat "$work/err")"
    [[ -e "$calls" ]] && fail "$script $option: ran tools: $(tr '\n' ';' <"$calls")"
    [[ -e "$work/build" ]] && fail "$script $option: made the build folder"
  done

  rm -f "$calls"
  BUILD_DIR="$work/build" "$source_dir/scripts/$script" --no-such-option >/dev/null 2>"$work/err"
  status=$?
  [[ $status -eq 2 ]] || fail "$script unknown option: exit status $status"
  grep -q "unknown option: --no-such-option" "$work/err" ||
    fail "$script unknown option: $(cat "$work/err")"
  [[ -e "$calls" ]] && fail "$script unknown option: ran tools: $(tr '\n' ';' <"$calls")"
done

# --quick: the Release pass in BUILD_DIR and nothing with the sanitizers.
rm -f "$calls"
BUILD_DIR="$work/quick" "$source_dir/scripts/test.sh" --quick >"$work/out" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "test.sh --quick: exit status $status: $(cat "$work/out")"
grep -q "^cmake -S \. -B $work/quick -DCMAKE_BUILD_TYPE=Release" "$calls" ||
  fail "test.sh --quick: no Release configure in $work/quick: $(tr '\n' ';' <"$calls")"
grep -q "^ctest --test-dir $work/quick " "$calls" ||
  fail "test.sh --quick: no test run in $work/quick: $(tr '\n' ';' <"$calls")"
grep -q "TUM_SANITIZE" "$calls" && fail "test.sh --quick: ran the sanitizer pass"

# Both passes: the sanitizer build beside the Release folder, never in it.
rm -f "$calls"
BUILD_DIR="$work/full" "$source_dir/scripts/test.sh" >"$work/out" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "test.sh: exit status $status: $(cat "$work/out")"
grep -q "^cmake -S \. -B $work/full -DCMAKE_BUILD_TYPE=Release" "$calls" ||
  fail "test.sh: no Release configure in $work/full: $(tr '\n' ';' <"$calls")"
grep -q "^cmake -S \. -B $work/full-sanitize .*-DTUM_SANITIZE=ON" "$calls" ||
  fail "test.sh: no sanitizer configure in $work/full-sanitize: $(tr '\n' ';' <"$calls")"
grep -q "^ctest --test-dir $work/full-sanitize " "$calls" ||
  fail "test.sh: no sanitizer test run: $(tr '\n' ';' <"$calls")"
grep "^cmake -S \. -B $work/full " "$calls" | grep -q "TUM_SANITIZE" &&
  fail "test.sh: the sanitizer pass configured the Release folder"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS: setup.sh, test.sh and package.sh options; test.sh --quick and both passes"
