#!/usr/bin/env bash
# Requests per second and latency (p50, p99) on loopback for a 13-byte answer: our HTTP server
# (bench_http_server --serve) against nginx serving a static file of the same size, both loaded
# by wrk in the same run with the same settings, in interleaved rounds; the median of each figure
# over the rounds is reported. Everything listens on 127.0.0.1 on ports chosen now; both servers
# are children of this script and are stopped when it ends.
# Usage: bench/http_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${HTTP_BENCH_ROUNDS:-3}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed" >&2; exit 1; }
done
SERVER="$BUILD/bench/bench_http_server"
[ -x "$SERVER" ] || { echo "http_bench: $SERVER is missing (make bench builds it)" >&2; exit 1; }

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

free_port() { "$SERVER" --free-port; }


# Our server.
OUR_PORT=$(free_port)
"$SERVER" --serve "$OUR_PORT" >"$TMP/our.port" &
OUR_PID=$!
wait_port "$OUR_PORT" http_bench

# nginx with its own configuration, in the foreground as our child.
NGINX_PORT=$(free_port)
printf 'hello, world\n' >"$TMP/index.txt"
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/index.txt" text/plain http_bench

# Both must answer the same body before they are measured.
check() {
  local body
  body=$(exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3; tr -d '\r' <&3 | sed '1,/^$/d')
  [ "$body" = "hello, world" ] || { echo "http_bench: port $1 answered \"$body\"" >&2; exit 1; }
}
check "$OUR_PORT"
check "$NGINX_PORT"

# Interleaved rounds, so that a burst of other load on the machine does not favour whichever
# server happened to run first; the medians are reported.
for _ in $(seq 1 "$ROUNDS"); do
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$OUR_PORT/" >>"$TMP/ours.rates"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/nginx.rates"
done
echo "http_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds, 13-byte answer"
report_pair http_bench ours "$TMP/ours.rates" nginx "$TMP/nginx.rates"
