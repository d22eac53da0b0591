#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's "/copyright/query/{datahash}"
# over an index of 100,000 copyright rows, with wrk (64 connections), beside nginx serving a
# static file of the same size as the answer, in the same run. The program (build/zuln) makes its
# local network on a first start in a temporary working folder on free loopback ports, is stopped,
# gets the rows written into its index file with the sqlite3 tool, and is started again.
#
# Usage: bench/copyright_query_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
ROWS=${ROWS:-100000}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare copyright_query_bench "$BUILD/zuln" wrk nginx curl python3 sqlite3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
start() { start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" copyright_query_bench; }
start
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
PID=""
sqlite3 "$TMP/run/.data/.bl" <<SQL
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $ROWS)
INSERT INTO copyright (datahash, creator, status, title, token, price, chargeRate, files, size, createTimeStamp,
                       origin_datahash, author)
SELECT 'QmBench' || x, 'zuln1creator' || (x % 1000), 1, 'title ' || x, 'kqz', '1.000000', '0.1',
       '{"is_dir":false,"size":10,"name":"f","content":null}', 10, x, 'O' || x, 'author'
FROM n;
INSERT INTO bindinfo (id, intro, creator, status, createTimeStamp) VALUES ('pub', 'intro', 'zuln1creator500', 1, 1);
SQL
start
HASH=QmBench$((ROWS / 2))
curl -sf "http://127.0.0.1:$REST/copyright/query/$HASH" >"$TMP/reply.json"
grep -q "$HASH" "$TMP/reply.json" || { echo "copyright_query_bench: unexpected answer $(cat "$TMP/reply.json")" >&2; exit 1; }
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json copyright_query_bench

run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "$1"; }
OURS=$(run "http://127.0.0.1:$REST/copyright/query/$HASH")
NGINX=$(run "http://127.0.0.1:$NGINX_PORT/")
ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$OURS")
nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$NGINX")
ours_p99=$(awk '$1=="99%" {print $2}' <<<"$OURS")
nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$NGINX")
echo "/copyright/query/{datahash} over $ROWS rows ($(wc -c <"$TMP/reply.json") bytes): ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
