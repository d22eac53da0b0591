#!/usr/bin/env bash
# The gateway beside nginx on loopback, serving the same files in the same run:
# - a 100 MiB file fetched whole with curl, in MB/s;
# - a 13-byte file loaded by wrk at 64 connections, in requests/s with p50 and p99.
# Each comparison runs in interleaved rounds (ours, then nginx) and the medians are reported
# with the load average. Both servers are children of this script, on ports chosen now.
# Usage: bench/gateway_bench.sh [build folder] [seconds per wrk run]
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${GATEWAY_BENCH_ROUNDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "gateway_bench: $tool is not installed" >&2; exit 1; }
done
GW="$BUILD/bench/bench_gateway"
[ -x "$GW" ] || { echo "gateway_bench: $GW is missing (make bench builds it)" >&2; exit 1; }

TMP=$(mktemp -d)
OUR_PID=""
NGINX_PID=""
NGINX_LARGE_PID=""
cleanup() {
  [ -n "$OUR_PID" ] && kill "$OUR_PID" 2>/dev/null && wait "$OUR_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -n "$NGINX_LARGE_PID" ] && kill "$NGINX_LARGE_PID" 2>/dev/null && wait "$NGINX_LARGE_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/nginx_static.sh"

head -c $((100 * 1024 * 1024)) /dev/urandom >"$TMP/large.bin"
printf 'hello, world\n' >"$TMP/small.txt"

# Our gateway: it adds both files to a fresh repository, then prints its port and the CIDs.
mkfifo "$TMP/gw.out"
"$GW" --serve 0 "$TMP/repo" "$TMP/large.bin" "$TMP/small.txt" >"$TMP/gw.out" 2>"$TMP/gw.err" &
OUR_PID=$!
read -r OUR_PORT LARGE_CID SMALL_CID <"$TMP/gw.out" || { cat "$TMP/gw.err" >&2; exit 1; }
wait_port "$OUR_PORT" gateway_bench

free_port() { "$GW" --free-port; }
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/small.txt" text/plain gateway_bench
NGINX_LARGE_PID_SAVED=$NGINX_PID
NGINX_LARGE_PORT=$(free_port)
start_nginx_static "$TMP/nginx-large" "$NGINX_LARGE_PORT" "$TMP/large.bin" application/octet-stream gateway_bench
NGINX_LARGE_PID=$NGINX_PID
NGINX_PID=$NGINX_LARGE_PID_SAVED

OUR_LARGE="http://127.0.0.1:$OUR_PORT/ipfs/$LARGE_CID"
OUR_SMALL="http://127.0.0.1:$OUR_PORT/ipfs/$SMALL_CID"
THEIR_LARGE="http://127.0.0.1:$NGINX_LARGE_PORT/"
THEIR_SMALL="http://127.0.0.1:$NGINX_PORT/"

# Both must answer the same bytes before they are measured.
want=$(sha256sum <"$TMP/large.bin")
for u in "$OUR_LARGE" "$THEIR_LARGE"; do
  [ "$(curl -s "$u" | sha256sum)" = "$want" ] || { echo "gateway_bench: $u answered other bytes" >&2; exit 1; }
done
for u in "$OUR_SMALL" "$THEIR_SMALL"; do
  [ "$(curl -s "$u")" = "hello, world" ] || { echo "gateway_bench: $u answered other bytes" >&2; exit 1; }
done

# MB/s of one whole download.
mbps() { curl -s -o /dev/null -w '%{speed_download}\n' "$1" | awk '{ printf "%.1f\n", $1 / 1e6 }'; }
for _ in $(seq 1 "$ROUNDS"); do
  mbps "$OUR_LARGE" >>"$TMP/ours.mbps"
  mbps "$THEIR_LARGE" >>"$TMP/nginx.mbps"
done
ours=$(median_of 1 "$TMP/ours.mbps")
theirs=$(median_of 1 "$TMP/nginx.mbps")
echo "gateway_bench: 100 MiB GET, median of $ROUNDS interleaved rounds: ours $ours MB/s ($(paste -sd' ' "$TMP/ours.mbps")), nginx $theirs MB/s ($(paste -sd' ' "$TMP/nginx.mbps"))"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "gateway_bench: ratio MB/s %.2f\n", a / b }'
echo "gateway_bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"

for _ in $(seq 1 "$ROUNDS"); do
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "$OUR_SMALL" >>"$TMP/ours.rates"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "$THEIR_SMALL" >>"$TMP/nginx.rates"
done
echo "gateway_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds, 13-byte file"
report_pair gateway_bench ours "$TMP/ours.rates" nginx "$TMP/nginx.rates"
