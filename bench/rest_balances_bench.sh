#!/usr/bin/env bash
# Requests per second and p99 latency of the chain REST server's "/bank/balances/{address}" and
# "/auth/accounts/{address}" (each request is one application query through the engine), with
# wrk at 64 connections, beside nginx serving a static file of the same size as each reply, in
# the same run. The program (build/zuln) runs in a temporary working folder on free loopback
# ports; the address is the genesis account of its local network.
#
# Usage: bench/rest_balances_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "rest_balances_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$BUILD/zuln" ] || { echo "rest_balances_bench: $BUILD/zuln is missing" >&2; exit 1; }
TMP=$(mktemp -d)
PID=""
NGINX_PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/nginx_static.sh"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
REST=$(free_port)
mkdir -p "$TMP/run"
cat >"$TMP/run/zuln.toml" <<TOML
[ports]
api = $(free_port)
gateway = $(free_port)
ipfs_api = $(free_port)
ipfs_swarm = $(free_port)
rpc = $(free_port)
rest = $REST
prometheus = $(free_port)
p2p = $(free_port)
[consensus]
timeout_commit = "1s"
TOML
(cd "$TMP/run" && exec "$BUILD/zuln" >"$TMP/out" 2>&1) &
PID=$!
ADDR=""
for _ in $(seq 1 600); do
  ADDR=$(awk '$1=="address:" {print $2}' "$TMP/run/.data/config/genesis_account.txt" 2>/dev/null || true)
  [ -n "$ADDR" ] && curl -sf "http://127.0.0.1:$REST/bank/balances/$ADDR" >/dev/null 2>&1 && break
  sleep 0.1
done
[ -n "$ADDR" ] || { echo "rest_balances_bench: no answer; $(cat "$TMP/out")" >&2; exit 1; }

run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "$1"; }
NGINX_PORT=$(free_port)
for route in bank/balances auth/accounts; do
  curl -sf "http://127.0.0.1:$REST/$route/$ADDR" >"$TMP/reply.json"
  start_nginx_static "$TMP/nginx-${route%%/*}" "$NGINX_PORT" "$TMP/reply.json" application/json rest_balances_bench
  OURS=$(run "http://127.0.0.1:$REST/$route/$ADDR")
  NGINX=$(run "http://127.0.0.1:$NGINX_PORT/")
  kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$OURS")
  nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$NGINX")
  ours_p99=$(awk '$1=="99%" {print $2}' <<<"$OURS")
  nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$NGINX")
  echo "/$route/{address} ($(wc -c <"$TMP/reply.json") bytes): ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
  awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio of rates: %.2f\n", a / b }'
done
