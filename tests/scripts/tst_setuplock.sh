#!/usr/bin/env bash
# The set-up command beside another install that holds the package lock,
# with stand-ins for apt-get, sudo, dpkg-query and lslocks (the real system
# is never asked or touched): it names what it installs before it does,
# every apt-get call waits for dpkg's lock (-o DPkg::Lock::Timeout), a lock
# held at the start or met by a call is told ("Waiting for the package
# lock") and waited for, and one still held at the end of the wait, or
# another failure, ends the set-up with apt's words and exit status 1.
set -uo pipefail
source_dir="${1:?source folder}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins. Every apt-get call is noted in $out, the same file the set-up
# writes its standard output to, so that the order of the two shows.
# apt-get: `update` reports the package lists' lock held by another
# apt-get the first $LOCKED_UPDATES times (all of them with "always"),
# or fails for another reason with FAILING=1; everything else succeeds.
# lslocks: reports dpkg's lock held when HELD_AT_START=1.
# dpkg-query: nothing is installed. sudo: runs what it is given.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "<apt-get $*>" >>"$OUT"
case " $* " in
*" update "*)
  n=$(cat "$COUNT" 2>/dev/null || echo 0)
  echo $((n + 1)) >"$COUNT"
  if [ "$FAILING" = 1 ]; then
    echo "E: The repository 'http://deb.example bookworm Release' does not have a Release file." >&2
    exit 100
  fi
  if [ "$LOCKED_UPDATES" = always ] || [ "$n" -lt "$LOCKED_UPDATES" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100
  fi
  ;;
esac
exit 0
EOF
cat >"$work/bin/lslocks" <<'EOF'
#!/bin/sh
[ "$HELD_AT_START" = 1 ] && echo "apt-get 4243 /var/lib/dpkg/lock-frontend"
echo "cron 17 /run/crond.pid"
exit 0
EOF
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*
export PATH="$work/bin:$PATH"

# row | lslocks: held at start | apt-get update: locked times | other failure
#     | TUM_APT_LOCK_TIMEOUT | exit status | update calls | what the output must hold
rows=(
  "lock free|0|0|0||0|1|"
  "dpkg lock held at start|1|0|0||0|1|Waiting for the package lock, held by apt-get (process 4243) (at most 600 s)"
  "lists lock held twice|0|2|0||0|3|Waiting for the package lock: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get) (at most 600 s)"
  "lock never released|0|always|0|0|1|1|the package lock was still held after 0 s"
  "another failure|0|0|1||1|1|does not have a Release file"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name held locked failing timeout status updates expected <<<"$row"
  out="$work/out-${name// /-}"
  count="$work/count-${name// /-}"
  : >"$out"
  if [[ -n "$timeout" ]]; then export TUM_APT_LOCK_TIMEOUT="$timeout"; else unset TUM_APT_LOCK_TIMEOUT; fi
  OUT="$out" COUNT="$count" HELD_AT_START="$held" LOCKED_UPDATES="$locked" FAILING="$failing" \
    "$source_dir/scripts/setup.sh" >>"$out" 2>"$work/err"
  got=$?
  all="$(cat "$out" "$work/err")"
  [[ $got -eq $status ]] || fail "$name: exit status $got, not $status: $all"
  [[ "$(head -n1 "$out")" == "Installing: cmake ninja-build g++ "* ]] ||
    fail "$name: what is installed is not named first: $(head -n3 "$out")"
  calls="$(grep -c '^<apt-get ' "$out")"
  [[ $calls -gt 0 ]] || fail "$name: apt-get was not called"
  waited="$(grep -c '^<apt-get -o DPkg::Lock::Timeout=[0-9]\+ ' "$out")"
  [[ $waited -eq $calls ]] || fail "$name: $((calls - waited)) apt-get call(s) do not wait for the lock: $all"
  [[ "$(cat "$count" 2>/dev/null)" == "$updates" ]] ||
    fail "$name: apt-get update called $(cat "$count" 2>/dev/null) times, not $updates"
  installs="$(grep -Ec '^<apt-get (.* )?install ' "$out")"
  if [[ $status -eq 0 ]]; then
    [[ $installs -eq 1 ]] || fail "$name: apt-get install called $installs times: $all"
  else
    [[ $installs -eq 0 ]] || fail "$name: installed although the set-up failed: $all"
  fi
  if [[ -n "$expected" ]]; then
    grep -qF -- "$expected" <<<"$all" || fail "$name: no '$expected' in: $all"
  else
    grep -q "Waiting" <<<"$all" && fail "$name: told of a wait with the lock free: $all"
  fi
  # The wait is told once, before the call that waits.
  [[ $(grep -c "Waiting for the package lock" <<<"$all") -le 1 ]] ||
    fail "$name: the wait told more than once: $all"
done

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS: setup.sh names what it installs and waits for a held package lock"
