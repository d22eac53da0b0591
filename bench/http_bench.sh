#!/usr/bin/env bash
# Requests per second on loopback for a 13-byte answer: our HTTP server (bench_http_server
# --serve) against nginx serving a static file of the same size, both loaded by wrk in the same
# run with the same settings. Everything listens on 127.0.0.1 on ports chosen now; both servers
# are children of this script and are stopped when it ends.
# Usage: bench/http_bench.sh [build folder] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-5}
THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
ROUNDS=${HTTP_BENCH_ROUNDS:-2}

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

free_port() { "$SERVER" --free-port; }

# Waits until something accepts connections on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "http_bench: nothing listens on port $1" >&2
  exit 1
}

# Our server.
OUR_PORT=$(free_port)
"$SERVER" --serve "$OUR_PORT" >"$TMP/our.port" &
OUR_PID=$!
wait_port "$OUR_PORT"

# nginx with its own configuration, in the foreground as our child.
NGINX_PORT=$(free_port)
mkdir -p "$TMP/www" "$TMP/logs"
printf 'hello, world\n' >"$TMP/www/index.txt"
chmod -R a+rX "$TMP"
cat >"$TMP/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
    location / { try_files /index.txt =404; }
  }
}
CONF
nginx -p "$TMP" -c "$TMP/nginx.conf" &
NGINX_PID=$!
wait_port "$NGINX_PORT"

rps() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}

# Both must answer the same body before they are measured.
check() {
  local body
  body=$(exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3; tr -d '\r' <&3 | sed '1,/^$/d')
  [ "$body" = "hello, world" ] || { echo "http_bench: port $1 answered \"$body\"" >&2; exit 1; }
}
check "$OUR_PORT"
check "$NGINX_PORT"

# Interleaved rounds, best of each, so that a burst of other load on the machine does not
# favour whichever server happened to run first.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
OURS=0
NGINX=0
for _ in $(seq 1 "$ROUNDS"); do
  OURS=$(best "$OURS" "$(rps "$OUR_PORT")")
  NGINX=$(best "$NGINX" "$(rps "$NGINX_PORT")")
done
RATIO=$(awk -v a="$OURS" -v b="$NGINX" 'BEGIN { printf "%.2f", a / b }')
echo "http_bench: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, best of $ROUNDS interleaved rounds, 13-byte answer"
echo "http_bench: ours  $OURS requests/s"
echo "http_bench: nginx $NGINX requests/s"
echo "http_bench: ratio ours/nginx $RATIO"
