#!/usr/bin/env bash
# A file fetch between two IPFS daemons on two hosts (network namespaces joined by a veth pair),
# beside iperf3 on the same link in the same run: `iperf3 -u -b 0 -l 1200` (its received rate)
# and iperf3 TCP. Three interleaved pairs (yardstick, fetch) print each pair's ratio of the fetch
# to the UDP yardstick and the median; then the same with a 20 ms round trip (both directions
# delayed 10 ms by vde_switch and wirefilter, since the kernel may lack netem). Also prints the
# load and the CPU seconds per MiB of both daemons.
#
# bench/exchange_net.sh [build dir]. Needs root, iproute2, iperf3, curl, python3, vde2.
# EXNET_MIB sets the file's size (default 256), EXNET_PREFIX the names' prefix (default "xn"),
# EXNET_DELAY_MS the one-way delay of the second part (default 10; 0 skips it).
set -euo pipefail

BUILD=${1:-build}
PROG=$(realpath "$BUILD/tests/ipfs_run_program" 2>/dev/null || true)
MIB=${EXNET_MIB:-256}
DELAY=${EXNET_DELAY_MS:-10}
P=${EXNET_PREFIX:-xn}$$
A=$P-a
B=$P-b
IPA=10.77.0.1
IPB=10.77.0.2

# What this machine cannot run is skipped with a word, so that `make bench` goes on.
for tool in ip iperf3 curl python3; do
  command -v "$tool" >/dev/null || { echo "exchange_net: skipped, $tool is not installed"; exit 0; }
done
[ "$(id -u)" = 0 ] || { echo "exchange_net: skipped, network namespaces need root"; exit 0; }
[ -x "$PROG" ] || { echo "exchange_net: $PROG is missing (build the ipfs_run_program target)" >&2; exit 1; }

TMP=$(mktemp -d)
WIREFILTER=""
cleanup() {
  set +e
  for ns in $A $B; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  [ -n "$WIREFILTER" ] && kill -- -"$WIREFILTER" 2>/dev/null
  [ -f "$TMP/vde.pid" ] && kill "$(cat "$TMP/vde.pid")" 2>/dev/null
  for ns in $A $B; do ip netns del "$ns" 2>/dev/null; done
  for l in ${P}a ${P}b ${P}ta ${P}tb ${P}ba ${P}bb; do ip link del "$l" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
for ns in $A $B; do ip -n "$ns" link set lo up; done

# Direct: one veth pair between the two hosts.
link_direct() {
  ip link add ${P}a netns "$A" type veth peer name ${P}b netns "$B"
  ip -n "$A" link set ${P}a name eth0
  ip -n "$B" link set ${P}b name eth0
  ip -n "$A" addr add $IPA/24 dev eth0
  ip -n "$B" addr add $IPB/24 dev eth0
  ip -n "$A" link set eth0 up
  ip -n "$B" link set eth0 up
}

# Delayed: each host's link ends on a bridge of its own in the root namespace; a tap on each
# bridge, and between the taps a vde hub whose wirefilter delays both directions.
link_delayed() {
  local ms=$1
  ip -n "$A" link del eth0 2>/dev/null || true
  ip link add ${P}a type veth peer name eth0 netns "$A"
  ip link add ${P}b type veth peer name eth0 netns "$B"
  ip -n "$A" addr add $IPA/24 dev eth0
  ip -n "$B" addr add $IPB/24 dev eth0
  ip -n "$A" link set eth0 up
  ip -n "$B" link set eth0 up
  ip link add ${P}ba type bridge
  ip link add ${P}bb type bridge
  vde_switch --daemon --hub --tap ${P}ta --sock "$TMP/vde" --pidfile "$TMP/vde.pid" </dev/null >"$TMP/vde.log" 2>&1
  # In a process group of its own (the shell leads it), which the clean-up ends.
  setsid sh -c "sleep infinity | wirefilter -v $TMP/vde:tap://${P}tb -d $ms" </dev/null >"$TMP/wf.log" 2>&1 &
  WIREFILTER=$!
  for _ in $(seq 100); do ip link show ${P}tb >/dev/null 2>&1 && break; sleep 0.1; done
  for l in ${P}a ${P}ta; do ip link set "$l" master ${P}ba; ip link set "$l" up; done
  for l in ${P}b ${P}tb; do ip link set "$l" master ${P}bb; ip link set "$l" up; done
  ip link set ${P}ba up
  ip link set ${P}bb up
  # No ARP through the delay line on a busy machine.
  local maca macb
  maca=$(ip -n "$A" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
  macb=$(ip -n "$B" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
  ip -n "$A" neigh replace $IPB lladdr "$macb" dev eth0 nud permanent
  ip -n "$B" neigh replace $IPA lladdr "$maca" dev eth0 nud permanent
}

# An IPFS daemon in host $1 with its repo in $TMP/$1; its process id in $TMP/$1.pid.
start_daemon() {
  local ns=$1 repo=$TMP/$1
  IPFS_PATH=$repo "$PROG" init --empty-repo >/dev/null 2>&1
  python3 - "$repo/config" <<'PY'
import json, sys
p = sys.argv[1]
c = json.load(open(p))
c["Addresses"]["Swarm"] = ["/ip4/0.0.0.0/udp/4001/quic"]
c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/5001"
c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/8080"
c["Bootstrap"] = []
c["Discovery"]["MDNS"]["Enabled"] = False
json.dump(c, open(p, "w"), indent=2)
PY
  ip netns exec "$ns" env IPFS_PATH="$repo" "$PROG" daemon >"$TMP/$ns.out" 2>"$TMP/$ns.err" &
  echo $! >"$TMP/$ns.pid"
  for _ in $(seq 600); do
    grep -q '^\[ready\]' "$TMP/$ns.err" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^\[ready\] ok' "$TMP/$ns.err" || { echo "exchange_net: daemon in $ns did not start" >&2; cat "$TMP/$ns.err" >&2; exit 1; }
}

api() {  # api <ns> <path and query> [curl args...]
  local ns=$1 path=$2
  shift 2
  ip netns exec "$ns" curl -sS --max-time 600 -X POST "$@" "http://127.0.0.1:5001/api/v0/$path"
}

# The median of five TCP connects from B to A, in ms: a connect takes one round trip.
round_trip() {
  ip netns exec "$A" python3 -c 'import socket,time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5299)); s.listen(16); time.sleep(5)' &
  sleep 0.5
  ip netns exec "$B" python3 -c "import socket,time
ts = []
for _ in range(5):
    t = time.time(); c = socket.create_connection(('$IPA', 5299), timeout=5); ts.append(time.time() - t); c.close()
print('%.1f' % (sorted(ts)[2] * 1000))" || echo '?'
  wait || true
}

cpu_seconds() {  # user+system seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# iperf3's rate in MB/s: UDP as received, TCP as received.
iperf_udp() {
  ip netns exec "$A" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  sleep 0.5
  ip netns exec "$B" iperf3 -c $IPA -p 5201 -u -b 0 -l 1200 -t 5 -R -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))' || echo 0
  wait || true
}
iperf_tcp() {
  ip netns exec "$A" iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
  sleep 0.5
  ip netns exec "$B" iperf3 -c $IPA -p 5202 -t 5 -R -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))' || echo 0
  wait || true
}

# One fetch of the file by B from A through B's API (`cat`), with B's copy removed first, so
# every byte comes over the link; prints MB/s and the CPU seconds per MiB of A and B.
fetch() {
  api "$B" "repo/gc" -o /dev/null
  local pa pb ca cb t0 t1 got
  pa=$(cat "$TMP/$A.pid")
  pb=$(cat "$TMP/$B.pid")
  ca=$(cpu_seconds "$pa")
  cb=$(cpu_seconds "$pb")
  t0=$(date +%s.%N)
  got=$(api "$B" "cat?arg=$CID" -o /dev/null -w '%{size_download}')
  t1=$(date +%s.%N)
  [ "$got" = "$BYTES" ] || { echo "exchange_net: fetched $got bytes of $BYTES" >&2; exit 1; }
  python3 -c "
mib = $BYTES / 1048576
print('%.1f %.3f %.3f' % ($BYTES / ($t1 - $t0) / 1e6, ($(cpu_seconds "$pa") - $ca) / mib, ($(cpu_seconds "$pb") - $cb) / mib))"
}

run_pairs() {  # run_pairs <label>
  local label=$1 ratios=() i udp tcp f
  for i in 1 2 3; do
    udp=$(iperf_udp)
    f=$(fetch)
    tcp=$(iperf_tcp)
    read -r mbs cpua cpub <<<"$f"
    ratio=$(python3 -c "print('%.2f' % ($mbs / $udp if $udp > 0 else 0))")
    ratios+=("$ratio")
    echo "$label pair $i: iperf3 UDP ${udp} MB/s received, fetch ${mbs} MB/s (ratio $ratio), iperf3 TCP ${tcp} MB/s;" \
      "CPU s/MiB holder $cpua fetcher $cpub; load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  echo "$label median ratio: $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 2p)"
}

link_direct
start_daemon "$A"
start_daemon "$B"
IDA=$(api "$A" id | python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])')
head -c $((MIB << 20)) /dev/urandom >"$TMP/file"
BYTES=$((MIB << 20))
CID=$(api "$A" "add?quiet=true&pin=true" -F "file=@$TMP/file" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["Hash"])')
rm -f "$TMP/file"
connect() { api "$B" "swarm/connect?arg=/ip4/$IPA/udp/4001/quic/p2p/$IDA" -o /dev/null; }
connect
echo "exchange_net: $MIB MiB, $CID, holder $IDA"
run_pairs "direct"

if [ "$DELAY" != 0 ] && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
  ip -n "$A" link del eth0
  link_delayed "$DELAY"
  rtt=$(round_trip)
  echo "delayed: round trip ${rtt} ms"
  connect
  run_pairs "delay ${DELAY}ms each way"
fi
