#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's "/node_info" with wrk
# (64 connections), beside nginx serving a static file of the same size, in the same run. The
# program itself (build/zuln) is started in a temporary working folder on free loopback ports.
#
# Usage: bench/rest_node_info_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare rest_node_info_bench "$BUILD/zuln" wrk nginx curl python3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" rest_node_info_bench
curl -sf "http://127.0.0.1:$REST/node_info" >"$TMP/reply.json"
[ -s "$TMP/reply.json" ] || { echo "rest_node_info_bench: no answer; $(cat "$TMP/out")" >&2; exit 1; }
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json rest_node_info_bench

run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "$1"; }
OURS=$(run "http://127.0.0.1:$REST/node_info")
NGINX=$(run "http://127.0.0.1:$NGINX_PORT/")
ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$OURS")
nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$NGINX")
ours_p99=$(awk '$1=="99%" {print $2}' <<<"$OURS")
nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$NGINX")
echo "/node_info: ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
