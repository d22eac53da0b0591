#!/usr/bin/env bash
# Requests per second and p99 latency of the local API's "/ping" with wrk (64 connections),
# beside nginx serving a file of the same size, three runs each, interleaved, in the same run.
# The program (build/zuln) runs in a temporary working folder on free loopback ports.
#
# Usage: bench/local_api_ping_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare local_api_ping_bench "$BUILD/zuln" wrk nginx curl python3
. "$(dirname "$0")/nginx_static.sh"
REST=$(free_port)
API=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
# The settings file names the API's port and a diagnostics port of its own.
sed -i "s/^api = .*/api = $API\ndebug = $(free_port)/" "$TMP/run/zuln.toml"
start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" local_api_ping_bench
for _ in $(seq 1 300); do
  curl -sf "http://127.0.0.1:$API/ping" >"$TMP/reply.json" 2>/dev/null && break
  sleep 0.1
done
[ -s "$TMP/reply.json" ] || { echo "local_api_ping_bench: no answer; $(cat "$TMP/out")" >&2; exit 1; }
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json local_api_ping_bench

: >"$TMP/ours"
: >"$TMP/nginx.txt"
for _ in 1 2 3; do
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" "http://127.0.0.1:$API/ping" >>"$TMP/ours"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/nginx.txt"
done
report_pair local_api_ping_bench "/ping" "$TMP/ours" "nginx" "$TMP/nginx.txt"
