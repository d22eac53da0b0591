#!/usr/bin/env bash
# Requests per second and latency (p50, p99) of the node's `version` and `id` commands over the
# HTTP API at 64 connections (bench_ipfs_cmds --serve: the full command tree over an offline
# node), each beside nginx serving a static file of the same bytes, both loaded by wrk with the
# same settings in interleaved rounds; medians over the rounds. Everything listens on 127.0.0.1
# on ports chosen now; the servers are children of this script and stop when it ends.
# Usage: bench/ipfs_cmds_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${HTTP_BENCH_ROUNDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "ipfs_cmds_bench: $tool is not installed" >&2; exit 1; }
done
SERVER="$BUILD/bench/bench_ipfs_cmds"
[ -x "$SERVER" ] || { echo "ipfs_cmds_bench: $SERVER is missing (make bench builds it)" >&2; exit 1; }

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

OUR_PORT=$("$SERVER" --free-port)
"$SERVER" --serve "$OUR_PORT" >"$TMP/our.port" &
OUR_PID=$!
wait_port "$OUR_PORT" ipfs_cmds_bench

for cmd in version id; do
  curl -sf "http://127.0.0.1:$OUR_PORT/api/v0/$cmd" >"$TMP/$cmd.json"
  [ -s "$TMP/$cmd.json" ] || { echo "ipfs_cmds_bench: $cmd answered nothing" >&2; exit 1; }
  NGINX_PORT=$("$SERVER" --free-port)
  start_nginx_static "$TMP/nginx-$cmd" "$NGINX_PORT" "$TMP/$cmd.json" application/json ipfs_cmds_bench
  cmp -s <(curl -sf "http://127.0.0.1:$NGINX_PORT/") "$TMP/$cmd.json" ||
    { echo "ipfs_cmds_bench: nginx does not answer the same bytes" >&2; exit 1; }
  for _ in $(seq 1 "$ROUNDS"); do
    wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$OUR_PORT/api/v0/$cmd" >>"$TMP/ours-$cmd.rates"
    wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/nginx-$cmd.rates"
  done
  kill "$NGINX_PID" && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  echo "ipfs_cmds_bench $cmd: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds, $(wc -c <"$TMP/$cmd.json")-byte answer"
  report_pair "ipfs_cmds_bench $cmd" ours "$TMP/ours-$cmd.rates" nginx "$TMP/nginx-$cmd.rates"
done
