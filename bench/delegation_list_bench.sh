#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's delegation list
# ("/copyright/delegators/delegationList", one delegator's first page) over an index of 100,000
# delegation rows (1,000 delegators, 10 validators), with wrk (64 connections), beside nginx
# serving a static file of the same size as the answer, in the same run. The program (build/zuln)
# makes its local network on a first start in a temporary working folder on free loopback ports,
# is stopped, gets the rows written into its index file with the sqlite3 tool, and is started
# again.
#
# Usage: bench/delegation_list_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
ROWS=${ROWS:-100000}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare delegation_list_bench "$BUILD/zuln" wrk nginx curl python3 sqlite3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
start() { start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" delegation_list_bench; }
start
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
PID=""
sqlite3 "$TMP/run/.data/.bl" <<SQL
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $ROWS)
INSERT INTO delegation (validatorAddress, account, token, amount, shares, status, deleTime, txhash, blocknum,
                        errmsg, createTimeStamp, type)
SELECT 'zulnvaloper1bench' || (x % 10), 'zuln1delegator' || (x % 1000), 'kqz', x || '.000000', x || '.000000',
       CASE WHEN x % 50 = 0 THEN 2 ELSE 1 END, '2026-12-18 10:00:00', 'TX' || x, x, '', 1766000000 + x, 0
FROM n;
SQL
start
BODY='{"Data":{"delAddr":"zuln1delegator500","page":"1","pageSize":"10"}}'
URL="http://127.0.0.1:$REST/copyright/delegators/delegationList"
curl -sf -X POST -H 'Content-Type: application/json' --data "$BODY" "$URL" >"$TMP/reply.json"
grep -q '"status":"1"' "$TMP/reply.json" && grep -q '"total":"' "$TMP/reply.json" ||
  { echo "delegation_list_bench: unexpected answer $(cat "$TMP/reply.json")" >&2; exit 1; }
ESCAPED=$(printf '%s' "$BODY" | sed 's/\\/\\\\/g; s/"/\\"/g')
cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$ESCAPED"
wrk.headers["Content-Type"] = "application/json"
LUA
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json delegation_list_bench

run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "$@"; }
OURS=$(run -s "$TMP/post.lua" "$URL")
NGINX=$(run "http://127.0.0.1:$NGINX_PORT/")
ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$OURS")
nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$NGINX")
ours_p99=$(awk '$1=="99%" {print $2}' <<<"$OURS")
nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$NGINX")
errors=$(awk '/Non-2xx|Socket errors/' <<<"$OURS")
echo "delegationList over $ROWS rows ($(wc -c <"$TMP/reply.json") bytes): ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
if [ -n "$errors" ]; then echo "ours: $errors"; fi
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
