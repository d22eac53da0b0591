#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's complaint list
# "/copyright/queryComplainList/{account}/{type}" over an index of 100,000 complaint rows (on
# 10,000 resources, filed by 1,000 accounts), with wrk (64 connections), beside nginx serving a
# static file of the same size as the answer, in the same run. Two requests are measured: one
# account's own complaints (type 1, 100 rows, first page) and every complaint (type 0, first
# page), each with its total. The program (build/zuln) makes its local network on a first start
# in a temporary working folder on free loopback ports, is stopped, gets the rows written into
# its index file with the sqlite3 tool, and is started again.
#
# Usage: bench/complain_list_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
ROWS=${ROWS:-100000}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare complain_list_bench "$BUILD/zuln" wrk nginx curl python3 sqlite3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
start() { start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" complain_list_bench; }
start
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
PID=""
RESOURCES=$((ROWS / 10))
sqlite3 "$TMP/run/.data/.bl" <<SQL
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $RESOURCES)
INSERT INTO copyright (datahash, creator, status, title, token, price, chargeRate, files, size, createTimeStamp,
                       origin_datahash, author, resourceType, createTimeInt)
SELECT 'QmBench' || x, 'zuln1creator' || (x % 1000), 1, 'title ' || x, 'kqz', '1.000000', '0.1',
       '{"is_dir":false,"size":10,"name":"f","content":null}', 10, x, 'O' || x, 'author', 1, x
FROM n;
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $ROWS)
INSERT INTO copyright_complain (txhash, complainId, author, productor, legalNumber, legalTime, complainAddress,
                                complainTime, complainInfo, complainHash, complainStatus, accusedAddress,
                                accusedStatus, status, errmsg, createTime, createTimeStamp, copyright_address)
SELECT printf('%064X', x), printf('%032x', x), 'author', 'studio', 'L-' || x, '2020-01-01',
       'zuln1complainant' || (x % 1000), x, 'a complaint', 'QmBench' || (x % $RESOURCES + 1), '0',
       'zuln1creator' || ((x % $RESOURCES + 1) % 1000), '0', 1, '', x, x,
       'zuln1creator' || ((x % $RESOURCES + 1) % 1000)
FROM n;
SQL
start
NGINX_PORT=$(free_port)
report() {
  local path=$1 reply=$TMP/reply.json
  curl -sf -X POST "http://127.0.0.1:$REST$path" >"$reply"
  grep -q '"status":"1"' "$reply" || { echo "complain_list_bench: unexpected answer $(cat "$reply")" >&2; exit 1; }
  start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$reply" application/json complain_list_bench
  # wrk sends POST through a one-line script.
  echo 'wrk.method = "POST"' >"$TMP/post.lua"
  local ours nginx
  ours=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency -s "$TMP/post.lua" "http://127.0.0.1:$REST$path")
  nginx=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "http://127.0.0.1:$NGINX_PORT/")
  kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  local ours_rps nginx_rps ours_p99 nginx_p99
  ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$ours")
  nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$nginx")
  ours_p99=$(awk '$1=="99%" {print $2}' <<<"$ours")
  nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$nginx")
  echo "$path over $ROWS complaint rows ($(wc -c <"$reply") bytes): ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
  awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
}
report "/copyright/queryComplainList/zuln1complainant500/1"
report "/copyright/queryComplainList/zuln1complainant500/0"
