#!/usr/bin/env bash
# What each request costs: the whole program (build/zuln) and nginx (sendfile on, access log off)
# in one network namespace of their own, serving the same bytes to wrk on loopback. Rows:
#   gw1m     the gateway, a 1 MiB object, 64 connections
#   gw1m256  the gateway, a 1 MiB object, 256 connections
#   gw4k     the gateway, a 4 KiB object, 64 connections
#   gw4k256  the gateway, a 4 KiB object, 256 connections
#   config   the local API's /config/get (one SQLite read), 64 connections
#   nodeinfo the chain REST server's /node_info, 64 connections
#   status   the chain RPC server's /status, 64 connections
#   ping     the local API's /ping, 64 connections
# Each row runs ROUNDS interleaved pairs (ours, then nginx serving a file holding our answer) and
# prints the medians of rate, p50 and p99 of both, their ratios, and the CPU time per request of
# each server over its runs, read from /proc (the program's every thread; nginx's master and
# workers), with the load average of those minutes.
# Then the program's resident memory and threads: idle before the rows, right after them, and
# SETTLE seconds later.
#
# Usage: bench/serving.sh [build folder] [seconds per wrk run] [rows...]
#   A short run for iterating: bench/serving.sh build 2 gw4k status  (SERVING_ROUNDS=1 for one pair)
#   SERVING_PERF=<folder>: each row's first run of ours is also recorded by perf (perf record -g)
#   into <folder>/<row>.data, to see where the time goes (SERVING_PERF_ARGS="--call-graph dwarf"
#   for whole stacks in a build without frame pointers).
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-10}
shift $(($# < 2 ? $# : 2))
ROWS=${*:-gw1m gw1m256 gw4k gw4k256 config nodeinfo status ping}
ROUNDS=${SERVING_ROUNDS:-3}
THREADS=${WRK_THREADS:-4}
SETTLE=${SERVING_SETTLE:-60}

# One namespace of our own with only loopback: no other engineer's server shares the ports, and
# what both servers reach is the same stack.
if [ -z "${SERVING_IN_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    exec unshare -n env SERVING_IN_NETNS=1 bash "$0" "$BUILD" "$SECS" $ROWS
  fi
  echo "serving: not root (or no unshare): running in this network namespace" >&2
else
  ip link set lo up
fi

. "$(dirname "$0")/zuln_program.sh"
bench_prepare serving "$BUILD/zuln" wrk nginx curl python3 jq
. "$(dirname "$0")/nginx_static.sh"
HZ=$(getconf CLK_TCK)

REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
API_PORT=$(free_port)
sed -i "s/^api = .*/api = $API_PORT\ndebug = $(free_port)/" "$TMP/run/zuln.toml"
port_in_settings() { awk -v k="$1" '$1 == k { print $3 }' "$TMP/run/zuln.toml"; }
GW="http://127.0.0.1:$(port_in_settings gateway)"
IPFS_API="http://127.0.0.1:$(port_in_settings ipfs_api)"
RPC="http://127.0.0.1:$(port_in_settings rpc)"
API="http://127.0.0.1:$API_PORT"
start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" serving
for _ in $(seq 1 300); do
  curl -sf "$API/ping" >/dev/null 2>&1 && curl -sf "$IPFS_API/api/v0/version" -X POST >/dev/null 2>&1 && break
  sleep 0.1
done

# CPU ticks (user + system) of the given processes and, for nginx, of its workers.
ticks_of() { awk '{ s += $14 + $15 } END { print s + 0 }' "$@" 2>/dev/null; }
our_ticks() { ticks_of "/proc/$PID/stat"; }
nginx_ticks() {
  local kids
  kids=$(cat /proc/"$NGINX_PID"/task/*/children 2>/dev/null || true)
  ticks_of "/proc/$NGINX_PID/stat" $(for k in $kids; do echo "/proc/$k/stat"; done)
}
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$PID/status"; }

# measure <ticks function> <connections> <url>: one wrk run; prints
# "<requests/s> <p50 ms> <p99 ms> <ms of CPU per request>". Non-2xx answers end the benchmark:
# a rate of errors measures nothing.
measure() {
  local tf=$1 conns=$2 url=$3 t0 t1 out
  t0=$($tf)
  out=$(wrk --latency -t"$THREADS" -c"$conns" -d"${SECS}s" "$url")
  t1=$($tf)
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "serving: $url: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
    exit 1
  fi
  local rps p50 p99 n
  read -r rps p50 p99 n < <(wrk_summary <<<"$out")
  awk -v rps="$rps" -v p50="$p50" -v p99="$p99" -v n="$n" -v dt=$((t1 - t0)) -v hz="$HZ" \
    'BEGIN { printf "%s %.3f %.3f %.4f\n", rps, p50, p99, (n > 0 ? dt * 1000 / hz / n : 0) }'
}

# row <name> <connections> <our url> <content type>: fetches our answer, has nginx serve the same
# bytes, runs the interleaved pairs and reports.
row() {
  local name=$1 conns=$2 url=$3 type=$4 ours="$TMP/$1.ours" theirs="$TMP/$1.nginx"
  curl -sf "$url" -o "$TMP/$name.body" || { echo "serving: $url does not answer" >&2; exit 1; }
  local nport
  nport=$(free_port)
  start_nginx_static "$TMP/nginx-$name" "$nport" "$TMP/$name.body" "$type" serving
  cmp -s <(curl -sf "http://127.0.0.1:$nport/") "$TMP/$name.body" ||
    { echo "serving: nginx does not answer the same bytes" >&2; exit 1; }
  : >"$ours"
  : >"$theirs"
  if [ -n "${SERVING_PERF:-}" ]; then
    mkdir -p "$SERVING_PERF"
    perf record -q ${SERVING_PERF_ARGS:--g} -p "$PID" -o "$SERVING_PERF/$name.data" -- sleep "$SECS" 2>/dev/null &
    local perf_pid=$!
    measure our_ticks "$conns" "$url" >/dev/null
    wait "$perf_pid" || true
  fi
  for _ in $(seq 1 "$ROUNDS"); do
    measure our_ticks "$conns" "$url" >>"$ours"
    measure nginx_ticks "$conns" "http://127.0.0.1:$nport/" >>"$theirs"
  done
  kill "$NGINX_PID" && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  local r1 r2 a50 b50 a99 b99 c1 c2
  r1=$(median_of 1 "$ours"); r2=$(median_of 1 "$theirs")
  a50=$(median_of 2 "$ours"); b50=$(median_of 2 "$theirs")
  a99=$(median_of 3 "$ours"); b99=$(median_of 3 "$theirs")
  c1=$(median_of 4 "$ours"); c2=$(median_of 4 "$theirs")
  echo "serving $name: wrk -t$THREADS -c$conns -d${SECS}s, $(wc -c <"$TMP/$name.body") bytes, medians of $ROUNDS pairs"
  echo "serving $name:   ours  $r1 req/s, p50 $a50 ms, p99 $a99 ms, CPU $c1 ms/request (runs: $(awk '{ printf "%s/%s ", $1, $3 }' "$ours"))"
  echo "serving $name:   nginx $r2 req/s, p50 $b50 ms, p99 $b99 ms, CPU $c2 ms/request (runs: $(awk '{ printf "%s/%s ", $1, $3 }' "$theirs"))"
  awk -v a="$r1" -v b="$r2" -v c="$a99" -v d="$b99" -v e="$c1" -v f="$c2" -v who="$name" 'BEGIN {
    printf "serving %s:   ratio rate %.2f, ratio p99 %.2f, ratio CPU per request %.2f\n", who,
      a / b, (d > 0 ? c / d : 0), (f > 0 ? e / f : 0) }'
  echo "serving $name:   load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

add_object() {
  curl -sf -X POST -F "file=@$1" "$IPFS_API/api/v0/add?progress=false" | jq -r .Hash
}
head -c $((1024 * 1024)) /dev/urandom >"$TMP/mib.bin"
head -c 4096 /dev/urandom >"$TMP/4k.bin"
MIB_CID=$(add_object "$TMP/mib.bin")
SMALL_CID=$(add_object "$TMP/4k.bin")
cmp -s <(curl -sf "$GW/ipfs/$MIB_CID") "$TMP/mib.bin" || { echo "serving: the gateway answers other bytes" >&2; exit 1; }

sleep 2
IDLE_RSS=$(rss_mib)
IDLE_THREADS=$(threads)
echo "serving: zuln pid $PID, idle RSS $IDLE_RSS MiB, $IDLE_THREADS threads, load $(cut -d' ' -f1-3 /proc/loadavg)"

for r in $ROWS; do
  case $r in
    gw1m) row gw1m 64 "$GW/ipfs/$MIB_CID" application/octet-stream ;;
    gw1m256) row gw1m256 256 "$GW/ipfs/$MIB_CID" application/octet-stream ;;
    gw4k) row gw4k 64 "$GW/ipfs/$SMALL_CID" application/octet-stream ;;
    gw4k256) row gw4k256 256 "$GW/ipfs/$SMALL_CID" application/octet-stream ;;
    config) row config 64 "$API/config/get" application/json ;;
    nodeinfo) row nodeinfo 64 "http://127.0.0.1:$REST/node_info" application/json ;;
    status) row status 64 "$RPC/status" application/json ;;
    ping) row ping 64 "$API/ping" application/json ;;
    *) echo "serving: no row $r" >&2; exit 1 ;;
  esac
done

echo "serving: after the rows RSS $(rss_mib) MiB, $(threads) threads (idle $IDLE_RSS MiB, $IDLE_THREADS)"
if [ "$SETTLE" -gt 0 ]; then
  sleep "$SETTLE"
  echo "serving: ${SETTLE} s later RSS $(rss_mib) MiB, $(threads) threads (idle $IDLE_RSS MiB, $IDLE_THREADS)"
fi
