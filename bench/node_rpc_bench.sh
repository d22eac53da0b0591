#!/usr/bin/env bash
# Requests per second of the node's "status" and "abci_query" routes with wrk (64 connections)
# beside nginx serving a static file of each reply's size, in the same run: a single-validator
# node (bench_node_rpc --serve) is started and bench/rpc_bench.sh is pointed at it.
#
# Usage: bench/node_rpc_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
NODE="$BUILD/bench/bench_node_rpc"
[ -x "$NODE" ] || { echo "node_rpc_bench: $NODE is missing (make bench builds it)" >&2; exit 1; }
TMP=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$NODE" --serve "$PORT" "$TMP/node" >"$TMP/addr" &
PID=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.05
done
# A stored key for the query to find.
curl -sS -X POST -H 'Content-Type: application/json' \
  --data '{"jsonrpc":"2.0","id":1,"method":"broadcast_tx_commit","params":{"tx":"YmVuY2g9dmFsdWU="}}' \
  "http://127.0.0.1:$PORT/" >/dev/null
RPC_URL="http://127.0.0.1:$PORT" RPC_METHOD=status "$HERE/rpc_bench.sh" "$BUILD" "$SECS"
RPC_URL="http://127.0.0.1:$PORT" RPC_METHOD=abci_query \
  RPC_PARAMS='{"path":"","data":"62656E6368","height":"0","prove":false}' "$HERE/rpc_bench.sh" "$BUILD" "$SECS"
