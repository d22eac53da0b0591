#!/usr/bin/env bash
# Runs the tests of the engine, platform, framework and network areas (multi-node runs, timing
# and socket tests among them) while stress-ng keeps every core busy, several times in a row.
# Every run must pass: a test that passes only on an idle machine fails here.
#
# Usage: tests/load-test.sh [build-dir] [runs]
#   build-dir  a configured and built tree (default: build)
#   runs       number of loaded runs (default: 3)
# LOAD_TEST_LABELS overrides the ctest label expression.
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-3}
LABELS=${LOAD_TEST_LABELS:-'^(engine|platform|framework|p2p|quic|multiaddr)$'}
JOBS=$(nproc)

if ! command -v stress-ng >/dev/null; then
  echo "load-test: stress-ng is missing (scripts/install-deps installs it)" >&2
  exit 2
fi
if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "load-test: $BUILD is not a built tree (run make build first)" >&2
  exit 2
fi

# One CPU hog per core for as long as the runs last; it is stopped by its own id on exit.
stress-ng --cpu "$JOBS" --quiet &
STRESS=$!
stop_stress() { kill "$STRESS" 2>/dev/null || true; wait "$STRESS" 2>/dev/null || true; }
trap stop_stress EXIT
trap 'stop_stress; exit 130' INT TERM
sleep 2  # let the hogs spin up before the first test starts

failed=0
summary=()
for i in $(seq 1 "$RUNS"); do
  log="$BUILD/load-test-run-$i.log"
  start=$(date +%s)
  if (cd "$BUILD" && ctest -L "$LABELS" -j "$JOBS" --output-on-failure --no-tests=error) >"$log" 2>&1; then
    verdict=passed
  else
    verdict=FAILED
    failed=1
  fi
  secs=$(( $(date +%s) - start ))
  counts=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  line="run $i: $verdict in ${secs}s, ${counts:-no ctest summary}, load average $load"
  echo "$line"
  summary+=("$line")
  if [ "$verdict" = FAILED ]; then
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" || true
  fi
done

echo "load-test: ${#summary[@]} runs with $JOBS stress-ng CPU workers; logs in $BUILD/load-test-run-*.log"
exit "$failed"
