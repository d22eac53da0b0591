#!/usr/bin/env bash
# The node's own content path, measured on the running daemon through its own ports, each
# figure beside its yardstick on the same bytes in the same minutes, in interleaved rounds
# (ours, then the yardstick):
#  - POST /api/v0/add of the file (synced blocks) beside cp and sync of the same file;
#  - POST /api/v0/cat of it beside cat of the file to /dev/null (warm);
#  - POST /api/v0/get of it beside tar of the file (tar writes into a pipe: GNU tar skips reading
#    files when its archive is /dev/null itself);
#  - the gateway's GET /ipfs/<cid> beside the same cat, and the gateway and the API's cat beside
#    nginx sending the same file with sendfile to the same client (what any server reaches over
#    loopback here: the client's own copy of every byte bounds it);
#  - the gateway serving a 1 MiB file to wrk at 64 connections beside nginx serving the same
#    bytes, with the daemon's CPU time and context switches per request;
#  - the daemon's resident memory when idle, after each large operation, and how long it takes to
#    come back within 64 MiB of idle (at most 60 s).
# The daemon runs offline over a fresh repository in a temporary folder, its API and gateway on
# ports the system picks; nginx too. Everything is a child of this script and stops with it.
# Usage: bench/content_path.sh [build folder] [MiB] [seconds per wrk run]
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-${CONTENT_BENCH_MIB:-1024}}
SECONDS_PER_RUN=${3:-5}
ROUNDS=${CONTENT_BENCH_ROUNDS:-3}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}

for tool in curl wrk nginx jq tar; do
  command -v "$tool" >/dev/null || { echo "content_path: $tool is not installed" >&2; exit 1; }
done
PROGRAM="$BUILD/tests/ipfs_run_program"
[ -x "$PROGRAM" ] || { echo "content_path: $PROGRAM is missing (make bench builds it)" >&2; exit 1; }
PROGRAM=$(realpath "$PROGRAM")

# On the disk the repository lives on, as the yardsticks' files do.
TMP=$(mktemp -d "${CONTENT_BENCH_DIR:-$PWD}/content_path.XXXXXX")
DAEMON_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$DAEMON_PID" ] && kill -INT "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
. "$(dirname "$0")/nginx_static.sh"

load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
# MB/s of <bytes> moved in the seconds between two now()s.
rate() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.1f\n", b / (e - s) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$DAEMON_PID/status"; }
# CPU seconds (user + system) the daemon has used.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$DAEMON_PID/stat"; }
# Context switches of all the daemon's threads.
ctx_switches() {
  cat /proc/"$DAEMON_PID"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}

BYTES=$((MIB * 1024 * 1024))
head -c "$BYTES" /dev/urandom >"$TMP/large.bin"
head -c $((1024 * 1024)) /dev/urandom >"$TMP/mib.bin"
cat "$TMP/large.bin" >/dev/null

# The daemon.
export IPFS_PATH="$TMP/repo"
"$PROGRAM" init --empty-repo >"$TMP/init.out" 2>&1 || { cat "$TMP/init.out" >&2; exit 1; }
jq '.Addresses.API = "/ip4/127.0.0.1/tcp/0" | .Addresses.Gateway = "/ip4/127.0.0.1/tcp/0"
    | .Addresses.Swarm = [] | .Datastore.StorageMax = "100GB"' "$IPFS_PATH/config" >"$TMP/config"
mv "$TMP/config" "$IPFS_PATH/config"
"$PROGRAM" daemon --offline >"$TMP/daemon.out" 2>"$TMP/daemon.err" &
DAEMON_PID=$!
for _ in $(seq 1 600); do
  grep -q "Gateway (.*) server listening on" "$TMP/daemon.out" 2>/dev/null && break
  kill -0 "$DAEMON_PID" 2>/dev/null || { cat "$TMP/daemon.err" >&2; exit 1; }
  sleep 0.1
done
port_of() { grep "$1" "$TMP/daemon.out" | head -1 | sed 's|.*/tcp/\([0-9]*\).*|\1|'; }
API="http://127.0.0.1:$(port_of 'API server listening on')"
GW="http://127.0.0.1:$(port_of 'Gateway (')"
sleep 2
IDLE=$(rss_kib)
echo "content_path: daemon pid $DAEMON_PID, API $API, gateway $GW, ${MIB} MiB file, idle RSS $((IDLE / 1024)) MiB, load $(load)"

# Waits up to 60 s for the daemon's memory to come back within 64 MiB of idle; prints what it
# was right after the operation and how long it took (or "no" when it did not).
settle() {
  local after t0 t
  after=$(rss_kib)
  t0=$(now)
  while :; do
    if [ "$(rss_kib)" -le $((IDLE + 64 * 1024)) ]; then
      t=$(awk -v s="$t0" -v e="$(now)" 'BEGIN { printf "%.1f s", e - s }')
      break
    fi
    if awk -v s="$t0" -v e="$(now)" 'BEGIN { exit !(e - s > 60) }'; then t="no"; break; fi
    sleep 0.5
  done
  echo "$1 RSS $((after / 1024)) MiB after, $(($(rss_kib) / 1024)) MiB later, back within 64 MiB of idle: $t"
}

add_once() {
  curl -sS -X POST -F "file=@$TMP/large.bin" "$API/api/v0/add?pin=false&progress=false" |
    jq -r .Hash
}

: >"$TMP/add.ours"; : >"$TMP/add.cp"; : >"$TMP/mem.txt"
CID=""
for i in $(seq 1 "$ROUNDS"); do
  # Each add writes every block again: the repository is fresh for none of them but the first,
  # so the blocks of the one before are removed first (a store that already has a block skips
  # writing it).
  if [ -n "$CID" ]; then
    curl -sS -X POST "$API/api/v0/repo/gc" >/dev/null
  fi
  s=$(now); c=$(add_once); e=$(now)
  [ -n "$CID" ] && [ "$c" != "$CID" ] && { echo "content_path: adds gave $CID and $c" >&2; exit 1; }
  CID=$c
  rate "$BYTES" "$s" "$e" >>"$TMP/add.ours"
  [ "$i" = 1 ] && settle "add:" >>"$TMP/mem.txt"
  rm -f "$TMP/copy.bin"
  s=$(now); cp "$TMP/large.bin" "$TMP/copy.bin" && sync "$TMP/copy.bin"; e=$(now)
  rate "$BYTES" "$s" "$e" >>"$TMP/add.cp"
  rm -f "$TMP/copy.bin"
done
curl -sS -X POST "$API/api/v0/pin/add?arg=$CID" >/dev/null
a=$(median "$TMP/add.ours"); b=$(median "$TMP/add.cp")
echo "content_path: add $a MB/s ($(paste -sd' ' "$TMP/add.ours")), cp+sync $b MB/s ($(paste -sd' ' "$TMP/add.cp")), ratio $(ratio "$a" "$b"), load $(load)"

# The same bytes come back from every path before anything is timed.
want=$(sha256sum <"$TMP/large.bin" | cut -d' ' -f1)
got=$(curl -sS -X POST "$API/api/v0/cat?arg=$CID" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "content_path: cat answered other bytes" >&2; exit 1; }
got=$(curl -sS "$GW/ipfs/$CID" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "content_path: the gateway answered other bytes" >&2; exit 1; }
got=$(curl -sS -X POST "$API/api/v0/get?arg=$CID" | tar -xOf - | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "content_path: get answered other bytes" >&2; exit 1; }

# <name> <our command> <yardstick command> <yardstick name>: interleaved rounds of both.
pair() {
  local name=$1 ours=$2 theirs=$3 label=$4
  : >"$TMP/$name.ours"; : >"$TMP/$name.theirs"
  for i in $(seq 1 "$ROUNDS"); do
    s=$(now); eval "$ours"; e=$(now)
    rate "$BYTES" "$s" "$e" >>"$TMP/$name.ours"
    [ "$i" = 1 ] && settle "$name:" >>"$TMP/mem.txt"
    s=$(now); eval "$theirs"; e=$(now)
    rate "$BYTES" "$s" "$e" >>"$TMP/$name.theirs"
  done
  a=$(median "$TMP/$name.ours"); b=$(median "$TMP/$name.theirs")
  echo "content_path: $name $a MB/s ($(paste -sd' ' "$TMP/$name.ours")), $label $b MB/s ($(paste -sd' ' "$TMP/$name.theirs")), ratio $(ratio "$a" "$b"), load $(load)"
}

pair cat "curl -sS -X POST '$API/api/v0/cat?arg=$CID' -o /dev/null" \
  "cat '$TMP/large.bin' >/dev/null" "cat"
pair get "curl -sS -X POST '$API/api/v0/get?arg=$CID' -o /dev/null" \
  "tar -C '$TMP' -cf - large.bin | cat >/dev/null" "tar"
pair gateway "curl -sS '$GW/ipfs/$CID' -o /dev/null" \
  "cat '$TMP/large.bin' >/dev/null" "cat"
cat "$TMP/mem.txt" | sed 's/^/content_path: /'

# What any server reaches over loopback to the same client: nginx sending the same file with
# sendfile, beside the gateway and the API's cat.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
LARGE_PORT=$(free_port)
start_nginx_static "$TMP/nginx-large" "$LARGE_PORT" "$TMP/large.bin" application/octet-stream content_path
kill "$NGINX_PID" && wait "$NGINX_PID" 2>/dev/null || true
sed -i 's/access_log off;/access_log off; sendfile on;/' "$TMP/nginx-large/nginx.conf"
nginx -p "$TMP/nginx-large" -c "$TMP/nginx-large/nginx.conf" &
NGINX_PID=$!
wait_port "$LARGE_PORT" content_path
pair gateway-vs-nginx "curl -sS '$GW/ipfs/$CID' -o /dev/null" \
  "curl -sS 'http://127.0.0.1:$LARGE_PORT/' -o /dev/null" "nginx (sendfile)"
pair cat-vs-nginx "curl -sS -X POST '$API/api/v0/cat?arg=$CID' -o /dev/null" \
  "curl -sS 'http://127.0.0.1:$LARGE_PORT/' -o /dev/null" "nginx (sendfile)"
kill "$NGINX_PID" && wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=""

# Many clients of a 1 MiB file: the gateway beside nginx.
MCID=$(curl -sS -X POST -F "file=@$TMP/mib.bin" "$API/api/v0/add?progress=false" | jq -r .Hash)
NGINX_PORT=$(free_port)
start_nginx_static "$TMP/nginx" "$NGINX_PORT" "$TMP/mib.bin" application/octet-stream content_path
[ "$(curl -sS "$GW/ipfs/$MCID" | sha256sum)" = "$(sha256sum <"$TMP/mib.bin")" ] ||
  { echo "content_path: the gateway answered other bytes for the 1 MiB file" >&2; exit 1; }
: >"$TMP/wrk.ours"; : >"$TMP/wrk.nginx"; : >"$TMP/wrk.cost"
for _ in $(seq 1 "$ROUNDS"); do
  c0=$(cpu_s); x0=$(ctx_switches)
  line=$(wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "$GW/ipfs/$MCID")
  c1=$(cpu_s); x1=$(ctx_switches)
  echo "$line" >>"$TMP/wrk.ours"
  awk -v l="$line" -v d="$SECONDS_PER_RUN" -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" \
    -v x=$((x1 - x0)) 'BEGIN { split(l, f, " "); n = f[1] * d; if (n > 0) printf "%.3f %.2f\n", c / n * 1000, x / n }' >>"$TMP/wrk.cost"
  wrk_measure -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/" >>"$TMP/wrk.nginx"
done
echo "content_path: wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, 1 MiB file, median of $ROUNDS interleaved rounds"
report_pair content_path gateway "$TMP/wrk.ours" nginx "$TMP/wrk.nginx"
echo "content_path: gateway CPU ms and context switches per request: $(paste -sd',' "$TMP/wrk.cost")"
settle "wrk:" | sed 's/^/content_path: /'
