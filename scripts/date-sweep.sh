#!/usr/bin/env bash
# Runs the built test suite under libfaketime at instants that differ in what a date text looks
# like and where a day, week or year boundary falls, in UTC and in the chain's UTC+8 terms.
# Timers keep running on the real monotonic clock; only the wall clock moves.
#
#   scripts/date-sweep.sh [build-dir] [ctest arguments...]
#
# Each instant's log is kept in <build-dir>/date-sweep-<n>.log; the script ends non-zero when
# any instant has a failure. ZONE (default UTC) sets the machine's zone for every run, so a
# second sweep with ZONE=Asia/Shanghai checks that nothing reads the machine's own zone.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${1:-build}")
shift || true
[ -d "$BUILD" ] || { echo "no build folder $BUILD: run make build first" >&2; exit 2; }
command -v faketime >/dev/null || { echo "faketime is missing (Debian package faketime)" >&2; exit 2; }

# Instants in UTC.
INSTANTS=(
  "2026-12-31 16:30:00"  # 2027-01-01 00:30 in UTC+8: a single-digit month and day there, still 2026 in UTC
  "2027-03-05 12:00:00"  # single-digit month and day everywhere
  "2028-02-29 23:59:00"  # a leap day, a minute before March in UTC; already 1 March in UTC+8
  "2027-12-31 16:30:00"  # 2028 already in UTC+8 while its ISO week-year is still 2027 (week 52)
  "2030-06-09 12:00:00"  # a Sunday, a week's last day
)

failed=0
ran=0
n=0
for at in "${INSTANTS[@]}"; do
  n=$((n + 1))
  # ONLY="2 4" runs just those instants (by their place in the list above).
  if [ -n "${ONLY:-}" ] && [[ " $ONLY " != *" $n "* ]]; then continue; fi
  ran=$((ran + 1))
  log="$BUILD/date-sweep-$n.log"
  echo "== $at UTC (log: $log)"
  # One offset from the real clock for every process of the run, so that the programs a test
  # starts agree with it on the time (an absolute "@" start would restart each one's clock at the
  # instant). NO_FAKE_STAT: file times stay the kernel's, as the tests set them.
  offset=$(( $(date -d "$at UTC" +%s) - $(date +%s) ))
  ( cd "$BUILD" && TZ="${ZONE:-UTC}" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 \
      faketime -f "$(printf '%+d' "$offset")s" \
      ctest --output-on-failure -j "${JOBS:-$(nproc)}" --no-tests=error "$@" ) >"$log" 2>&1
  rc=$?
  grep -E '^[0-9]+% tests passed|The following tests FAILED|^\s+[0-9]+ - ' "$log" | head -40
  [ $rc -eq 0 ] || failed=1
done
[ $ran -gt 0 ] || { echo "ONLY=$ONLY names no instant" >&2; exit 2; }
exit $failed
