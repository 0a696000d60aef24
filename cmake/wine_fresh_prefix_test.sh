#!/bin/sh
# The Windows build's test of a fresh Wine prefix: a prefix made as the configure makes it, its
# server started as scripts/test-windows starts it (wine-server start), then programs started
# in bursts of many at once: at once, and again after the three seconds in which Wine on its own
# would have begun to shut its server down.  Every program must run to its end: its exit status,
# its output and its standard error exactly as written, with nothing of Wine's in them; a burst
# whose only failures are Wine's own failure to set up a process (below) is run again.
#
#   wine_fresh_prefix_test.sh WINE_RUN WINE_SERVER TEST_CHILD [bare]
#
# "bare" leaves out the server's start, as the build did before it had one, to compare.
set -u
wine_run=$1 wine_server=$2 child=$3 mode=${4:-served}
burst=16
ulimit -u 4096 2>/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/wine_fresh_prefix.XXXXXX") || exit 1
HOOK_CHAIN_WINE_PREFIX=$work/wine-prefix
export HOOK_CHAIN_WINE_PREFIX
finish() {
  "$wine_server" stop
  rm -rf "$work"
}
trap finish EXIT

"$wine_run" winepath -w . </dev/null >/dev/null 2>"$work/create.log" || {
  echo "making the prefix failed:" >&2
  cat "$work/create.log" >&2
  exit 1
}
if [ "$mode" != bare ]; then
  "$wine_server" start || exit 1
fi

# A program that Wine could not even set up an address space for (it found the fixed place of
# the shared user data taken, c0000018: a start failure of Wine's own, seen under memory
# pressure, whether a server is up or not) tells nothing about the server or the prefix.  Its
# burst is inconclusive and is run again, at most $attempts times in all; the account says so.
attempts=3
wine_own_failure='err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data'

# Whether $1, a program's whole standard error, is that one line of Wine's.
is_wine_own_failure() {
  case $1 in
  *"$newline"*) return 1 ;;
  *"$wine_own_failure"*) return 0 ;;
  *) return 1 ;;
  esac
}
newline='
'

# Starts the burst of round $1 and waits for all of it.
run_burst() {
  i=0
  while [ $i -lt $burst ]; do
    i=$((i + 1))
    (
      printf 'round %s run %s' $1 $i |
        "$wine_run" "$child" echo >"$work/out.$1.$i" 2>"$work/err.$1.$i"
      echo $? >"$work/status.$1.$i"
    ) &
  done
  wait
}

# Judges the burst of round $1, naming every program that did not run as written: 0 when all
# did, 1 when any failed, 2 when the only failures were Wine's own start failures.  Sets bad.
judge_burst() {
  bad=0 wine_own=0 i=0
  while [ $i -lt $burst ]; do
    i=$((i + 1))
    out=$(cat "$work/out.$1.$i") err=$(cat "$work/err.$1.$i")
    status=$(cat "$work/status.$1.$i")
    if [ "$status" = 0 ] && [ "$out" = "round $1 run $i" ] && [ "$err" = eof ]; then
      continue
    fi
    if [ "$status" != 0 ] && [ -z "$out" ] && is_wine_own_failure "$err"; then
      wine_own=$((wine_own + 1))
      echo "round $1, run $i: Wine's own start failure, exit status $status, stderr [$err]" >&2
    else
      bad=$((bad + 1))
      echo "round $1, run $i: exit status $status, stdout [$out], stderr [$err]" >&2
    fi
  done
  if [ $bad -gt 0 ]; then return 1; fi
  if [ $wine_own -gt 0 ]; then return 2; fi
  return 0
}

failed=0 inconclusive=0
for round in 1 2 3; do
  attempt=1
  while :; do
    run_burst $round
    judge_burst $round
    verdict=$?
    [ $verdict = 2 ] || break
    if [ $attempt -ge $attempts ]; then
      echo "round $round: inconclusive in all $attempts bursts (Wine's own start failures alone)" >&2
      inconclusive=$((inconclusive + 1))
      break
    fi
    attempt=$((attempt + 1))
    echo "round $round: inconclusive, its burst run again (attempt $attempt of $attempts)" >&2
  done
  failed=$((failed + bad))
  sleep 4
done
if [ $failed -gt 0 ]; then
  echo "$failed of $((3 * burst)) programs did not run as written" >&2
  exit 1
fi
if [ $inconclusive -gt 0 ]; then
  echo "$inconclusive of 3 rounds never ran without Wine's own start failures: nothing shown" >&2
  exit 1
fi
echo "all $((3 * burst)) programs ran as written"
