#!/usr/bin/env bash
# Requests per second and latency (p50, p99) on loopback for a 13-byte answer: our HTTP server
# (bench_http_server --serve) against nginx serving a static file of the same size, both loaded
# by wrk in the same run with the same settings, in interleaved rounds; the median of each figure
# over the rounds is reported. Everything listens on 127.0.0.1 on ports chosen now; both servers
# are children of this script and are stopped when it ends. Each server's CPU time per 1,000
# answers is printed too: on a machine shared with other work the rate follows how much CPU
# the server gets, the cost of an answer does not.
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

# CPU time (user and system, in clock ticks) used so far by the given processes and their
# children processes (nginx's workers).
cpu_ticks() {
  local pids="$*" p
  for p in "$@"; do pids="$pids $(pgrep -P "$p" | tr '\n' ' ' || true)"; done
  for p in $pids; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}
TICKS=$(getconf CLK_TCK)

# One wrk run against a server, with the server's CPU time per 1,000 answers as a fourth column:
# on a machine shared with other work the rate depends on how much CPU the server gets, while
# the cost of an answer does not.
measure() {
  local pid=$1 port=$2 before after line
  before=$(cpu_ticks "$pid")
  line=$(wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port/")
  after=$(cpu_ticks "$pid")
  echo "$line" | awk -v t=$((after - before)) -v hz="$TICKS" -v s="$SECONDS_PER_RUN" \
    '{ printf "%s %.1f\n", $0, ($1 > 0 ? t / hz * 1000 / ($1 * s / 1000) : 0) }'
}

# Interleaved rounds, so that a burst of other load on the machine does not favour whichever
# server happened to run first; the medians are reported.
for _ in $(seq 1 "$ROUNDS"); do
  measure "$OUR_PID" "$OUR_PORT" >>"$TMP/ours.rates"
  measure "$NGINX_PID" "$NGINX_PORT" >>"$TMP/nginx.rates"
done
echo "http_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, median of $ROUNDS interleaved rounds, 13-byte answer"
report_pair http_bench ours "$TMP/ours.rates" nginx "$TMP/nginx.rates"
echo "http_bench: CPU ms per 1,000 answers: ours $(median_of 4 "$TMP/ours.rates"), nginx $(median_of 4 "$TMP/nginx.rates")"
