#!/usr/bin/env bash
# Requests per second and latency (p50, p99) of one JSON-RPC method posted to "/" with wrk (64
# connections by default), beside nginx serving a static file of the same size as the method's
# reply, both on 127.0.0.1 in the same run, interleaved; the median of each figure over the
# rounds is reported.
#
# Usage:
#   bench/rpc_bench.sh [build folder] [seconds]
#       our RPC server (bench_rpc --serve) and its cheap route "health"
#   RPC_URL=http://127.0.0.1:26657 RPC_METHOD=status bench/rpc_bench.sh [build] [seconds]
#   RPC_URL=http://127.0.0.1:26657 RPC_METHOD=abci_query \
#     RPC_PARAMS='{"path":"custom/acc/account","data":"","height":"0","prove":false}' bench/rpc_bench.sh
#       a running node's route; nothing of ours is started.
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${RPC_BENCH_ROUNDS:-3}
METHOD=${RPC_METHOD:-health}
PARAMS=${RPC_PARAMS:-}
URL=${RPC_URL:-}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "rpc_bench: $tool is not installed" >&2; exit 1; }
done
SERVER="$BUILD/bench/bench_rpc"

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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}


if [ -z "$URL" ]; then
  [ -x "$SERVER" ] || { echo "rpc_bench: $SERVER is missing (make bench builds it)" >&2; exit 1; }
  OUR_PORT=$(free_port)
  "$SERVER" --serve "$OUR_PORT" >"$TMP/our.port" &
  OUR_PID=$!
  wait_port "$OUR_PORT" rpc_bench
  URL="http://127.0.0.1:$OUR_PORT"
fi

if [ -n "$PARAMS" ]; then
  BODY="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$METHOD\",\"params\":$PARAMS}"
else
  BODY="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$METHOD\"}"
fi
# The reply, checked once, becomes nginx's file.
curl -sS -X POST -H 'Content-Type: application/json' --data "$BODY" "$URL/" >"$TMP/reply.json"
grep -q '"result"' "$TMP/reply.json" || { echo "rpc_bench: $METHOD answered: $(cat "$TMP/reply.json")" >&2; exit 1; }
SIZE=$(stat -c %s "$TMP/reply.json")

ESCAPED=$(printf '%s' "$BODY" | sed 's/\\/\\\\/g; s/"/\\"/g')
cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$ESCAPED"
wrk.headers["Content-Type"] = "application/json"
LUA

NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/reply.json" application/json rpc_bench

for _ in $(seq 1 "$ROUNDS"); do
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" -s "$TMP/post.lua" "$URL/" >>"$TMP/ours.rates"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/nginx.rates"
done
echo "rpc_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds"
report_pair rpc_bench "$METHOD ($SIZE-byte reply)" "$TMP/ours.rates" "nginx static $SIZE-byte file" "$TMP/nginx.rates"
