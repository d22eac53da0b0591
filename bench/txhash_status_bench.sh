#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's "POST /copyright/txhash/{txhash}"
# over an index of 100,000 transaction results, with wrk (64 connections), beside nginx serving
# a static file of the same size as the answer, in the same run. The program (build/zuln) makes its
# local network on a first start in a temporary working folder on free loopback ports, is stopped,
# gets the rows written into its index file with the sqlite3 tool, and is started again.
#
# Usage: bench/txhash_status_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
ROWS=${ROWS:-100000}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare txhash_status_bench "$BUILD/zuln" wrk nginx curl python3 sqlite3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
start() { start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" txhash_status_bench; }
start
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
PID=""
sqlite3 "$TMP/run/.data/.bl" <<SQL
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $ROWS)
INSERT INTO txhash_infor (blocknum, txhash, status, raw_log, createTimeStamp)
SELECT 100 + x / 10, printf('%064X', x), x % 2, CASE WHEN x % 2 = 0 THEN 'insufficient funds' ELSE 'kept' END,
       1700000000 + x
FROM n;
SQL
start
HASH=$(printf '%064X' $((ROWS / 2)))
curl -sf -X POST "http://127.0.0.1:$REST/copyright/txhash/$HASH" >"$TMP/reply.json"
grep -q "$HASH" "$TMP/reply.json" || { echo "txhash_status_bench: unexpected answer $(cat "$TMP/reply.json")" >&2; exit 1; }
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json txhash_status_bench
# nginx answers a static file to GET only; the program's route takes POST.
cat >"$TMP/post.lua" <<'LUA'
wrk.method = "POST"
LUA

OURS=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency -s "$TMP/post.lua" "http://127.0.0.1:$REST/copyright/txhash/$HASH")
NGINX=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "http://127.0.0.1:$NGINX_PORT/")
ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$OURS")
nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$NGINX")
ours_p99=$(awk '$1=="99%" {print $2}' <<<"$OURS")
nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$NGINX")
ours_errors=$(awk '/Non-2xx/ {print $4}' <<<"$OURS")
echo "POST /copyright/txhash/{txhash} over $ROWS rows ($(wc -c <"$TMP/reply.json") bytes): ours ${ours_rps} req/s p99 ${ours_p99}${ours_errors:+ (${ours_errors} non-2xx)}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
