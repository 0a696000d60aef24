#!/bin/sh
# The Windows build's test of a fresh Wine prefix: a prefix made as the configure makes it, its
# server started as scripts/test-windows starts it (wine-server start), then programs started
# in bursts of many at once: at once, and again after the three seconds in which Wine on its own
# would have begun to shut its server down.  Every program must run to its end: its exit status,
# its output and its standard error exactly as written, with nothing of Wine's in them.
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

failed=0
for round in 1 2 3; do
  i=0
  while [ $i -lt $burst ]; do
    i=$((i + 1))
    (
      printf 'round %s run %s' $round $i |
        "$wine_run" "$child" echo >"$work/out.$round.$i" 2>"$work/err.$round.$i"
      echo $? >"$work/status.$round.$i"
    ) &
  done
  wait
  i=0
  while [ $i -lt $burst ]; do
    i=$((i + 1))
    out=$(cat "$work/out.$round.$i") err=$(cat "$work/err.$round.$i")
    status=$(cat "$work/status.$round.$i")
    if [ "$status" != 0 ] || [ "$out" != "round $round run $i" ] || [ "$err" != eof ]; then
      failed=$((failed + 1))
      echo "round $round, run $i: exit status $status, stdout [$out], stderr [$err]" >&2
    fi
  done
  sleep 4
done
if [ $failed -gt 0 ]; then
  echo "$failed of $((3 * burst)) programs did not run as written" >&2
  exit 1
fi
echo "all $((3 * burst)) programs ran as written"
