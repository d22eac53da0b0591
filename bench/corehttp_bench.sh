#!/usr/bin/env bash
# Requests per second and latency (p50, p99) of the node API's "/version" (bench_corehttp
# --serve: the API listener's whole option stack over an offline node) against nginx serving a
# static file of the same bytes, both loaded by wrk with 64 connections in the same run, in
# interleaved rounds; the median of each figure over the rounds is reported. Everything listens
# on 127.0.0.1 on ports chosen now; both servers are children of this script.
# Usage: bench/corehttp_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${HTTP_BENCH_ROUNDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "corehttp_bench: $tool is not installed" >&2; exit 1; }
done
SERVER="$BUILD/bench/bench_corehttp"
HELPER="$BUILD/bench/bench_http_server"
for b in "$SERVER" "$HELPER"; do
  [ -x "$b" ] || { echo "corehttp_bench: $b is missing (make bench builds it)" >&2; exit 1; }
done

TMP=$(mktemp -d)
OUR_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OUR_PID" ] && kill "$OUR_PID" 2>/dev/null && wait "$OUR_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/nginx_static.sh"
free_port() { "$HELPER" --free-port; }

OUR_PORT=$(free_port)
GOLOG_FILE="$TMP/our.log" "$SERVER" --serve "$OUR_PORT" >"$TMP/our.addr" &
OUR_PID=$!
wait_port "$OUR_PORT" corehttp_bench
curl -sf "http://127.0.0.1:$OUR_PORT/version" >"$TMP/version.txt"
[ -s "$TMP/version.txt" ] || { echo "corehttp_bench: /version gave nothing" >&2; exit 1; }

NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/version.txt" text/plain corehttp_bench
cmp -s "$TMP/version.txt" <(curl -sf "http://127.0.0.1:$NGINX_PORT/") ||
  { echo "corehttp_bench: nginx does not answer the same bytes" >&2; exit 1; }

for _ in $(seq 1 "$ROUNDS"); do
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$OUR_PORT/version" >>"$TMP/ours.rates"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/nginx.rates"
done
echo "corehttp_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds, $(wc -c <"$TMP/version.txt")-byte answer"
report_pair corehttp_bench "/version" "$TMP/ours.rates" nginx "$TMP/nginx.rates"
