#!/usr/bin/env bash
# A file fetch between two IPFS daemons on two hosts (network namespaces joined by a veth pair),
# beside yardsticks on the same link in the same run: `iperf3 -u -b 0 -l 1200` (its received
# rate), iperf3 TCP, and the host's own QUIC transport alone (bench_quic_link: one stream of one
# connection with the node's QUIC settings, no exchange, no blocks, as much as the fetch). Three
# interleaved sets (UDP, QUIC, fetch, TCP) print each set's ratio of the fetch to the UDP
# yardstick and to QUIC, and the medians. Then rows at round trips of 20, 50 and 100 ms (both
# directions delayed by half of it by vde_switch and wirefilter, since the kernel may lack netem):
# each set interleaves iperf3 TCP, QUIC alone and a fetch of a smaller file on the same delayed
# path, with the QUIC window limit of that round trip (the sender's largest congestion window
# per round trip), the goal the fetch is held to (half of TCP's rate, or 0.8 of the window limit
# where that limit is below TCP's rate and that bar is the lower), the longest time the fetch
# and QUIC received nothing
# and the share of its segments TCP had to send again (the loss of the delay line, which TCP's
# CUBIC window rides through and the QUIC sender's Reno window backs off from). QUIC alone
# against the fetch and against the window limit is printed as a diagnostic only: it tells the
# transport's share of a shortfall from the exchange's, and is no goal. Every transfer, QUIC
# alone or fetch, starts on a new connection in slow start, so that neither inherits the
# other's window; each row ends with its medians and its spread (lowest to highest). A set whose
# iperf3 failed says "no yardstick" and is held to no goal. Also prints the load and the CPU
# seconds per MiB of both daemons.
#
# bench/exchange_net.sh [build dir]. Needs root, iproute2, iperf3, curl, python3, vde2.
# EXNET_MIB sets the file's size on the direct link (default 256), EXNET_DELAY_MIB the one on
# the delayed paths (default 64), EXNET_PREFIX the names' prefix (default "xn"), EXNET_RTTS the
# round trips in ms of the delayed rows (default "20 50 100"; empty skips them), EXNET_PAIRS
# the pairs per row (default 3), EXNET_SKIP_DIRECT=1 skips the direct pairs. EXNET_SOAK_S > 0 adds that many seconds of back-to-back fetches
# on the direct link, with the fetcher's resident memory and threads after each (the level after
# the first fetch, the highest after it and the last).
set -euo pipefail

BUILD=${1:-build}
PROG=$(realpath "$BUILD/tests/ipfs_run_program" 2>/dev/null || true)
QPROG=$(realpath "$BUILD/bench/bench_quic_link" 2>/dev/null || true)
MIB=${EXNET_MIB:-256}
DELAY_MIB=${EXNET_DELAY_MIB:-64}
RTTS=${EXNET_RTTS-20 50 100}
PAIRS=${EXNET_PAIRS:-3}
# The QUIC sender's largest congestion window: 1000 packets of 1460 bytes.
QUIC_MAX_CWND=1460000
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
[ -x "$QPROG" ] || { echo "exchange_net: $QPROG is missing (build the bench_quic_link target)" >&2; exit 1; }

TMP=$(mktemp -d)
WIREFILTER=""
cleanup() {
  set +e
  for ns in $A $B; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  unlink_delayed
  for ns in $A $B; do ip netns del "$ns" 2>/dev/null; done
  for l in ${P}a ${P}b; do ip link del "$l" 2>/dev/null; done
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
  unlink_delayed
  ip -n "$A" link del eth0 2>/dev/null || true
  ip -n "$B" link del eth0 2>/dev/null || true
  ip link add ${P}a type veth peer name eth0 netns "$A"
  ip link add ${P}b type veth peer name eth0 netns "$B"
  ip -n "$A" addr add $IPA/24 dev eth0
  ip -n "$B" addr add $IPB/24 dev eth0
  ip -n "$A" link set eth0 up
  ip -n "$B" link set eth0 up
  ip link add ${P}ba type bridge
  ip link add ${P}bb type bridge
  vde_switch --daemon --hub --tap ${P}ta --sock "$TMP/vde$ms" --pidfile "$TMP/vde.pid" </dev/null >"$TMP/vde.log" 2>&1
  # In a process group of its own (the shell leads it), which the clean-up ends.
  setsid sh -c "sleep infinity | wirefilter -v $TMP/vde$ms:tap://${P}tb -d $ms" </dev/null >"$TMP/wf.log" 2>&1 &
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

# Ends the delay line of link_delayed, if there is one, and removes its links.
unlink_delayed() {
  [ -n "$WIREFILTER" ] && kill -- -"$WIREFILTER" 2>/dev/null
  WIREFILTER=""
  [ -f "$TMP/vde.pid" ] && kill "$(cat "$TMP/vde.pid")" 2>/dev/null
  rm -f "$TMP/vde.pid"
  # The taps go with their programs; the next line may reuse their names only once they have.
  for _ in $(seq 50); do
    ip link show ${P}ta >/dev/null 2>&1 || ip link show ${P}tb >/dev/null 2>&1 || break
    sleep 0.1
  done
  for l in ${P}ta ${P}tb ${P}ba ${P}bb ${P}a ${P}b; do ip link del "$l" 2>/dev/null || true; done
  return 0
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
    t = time.monotonic(); c = socket.create_connection(('$IPA', 5299), timeout=5); ts.append(time.monotonic() - t); c.close()
print('%.1f' % (sorted(ts)[2] * 1000))" || echo '?'
  wait || true
}

# The QUIC transport alone: a server in A (started once, on UDP port 4101 of all its addresses,
# so it outlives the links), and one transfer of $1 bytes to B over a new connection; prints MB/s
# and the longest time in ms that no byte came, timed from the first byte to the last as the
# fetch is.
start_quic_server() {
  ip netns exec "$A" "$QPROG" serve /ip4/0.0.0.0/udp/4101/quic >"$TMP/quic.out" 2>"$TMP/quic.err" &
  # Ended by the clean-up with the host's other processes; no word from the shell when it is.
  disown
  for _ in $(seq 100); do
    grep -q '^peer ' "$TMP/quic.out" 2>/dev/null && break
    sleep 0.1
  done
  QID=$(awk '/^peer / { print $2 }' "$TMP/quic.out")
  [ -n "$QID" ] || { echo "exchange_net: the QUIC server did not start" >&2; cat "$TMP/quic.err" >&2; exit 1; }
}
quic_raw() {
  local out
  out=$(ip netns exec "$B" timeout 600 "$QPROG" fetch "/ip4/$IPA/udp/4101/quic" "$QID" "$1" 2>"$TMP/quicc.err") ||
    { echo "exchange_net: QUIC transfer failed: $(cat "$TMP/quicc.err")" >&2; exit 1; }
  read -r mbs gap got <<<"$out"
  [ "$got" = "$1" ] || { echo "exchange_net: QUIC moved $got bytes of $1" >&2; exit 1; }
  echo "$mbs $gap"
}

cpu_seconds() {  # user+system seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# iperf3's rate in MB/s: UDP as received, TCP as received. The TCP run also leaves the share of
# its segments that it sent again in $TMP/tcp_retr (the loss the path showed it, in percent).
# Either prints "none" when iperf3 failed or measured nothing: no yardstick, never a rate of 0
# that every fetch would meet.
iperf_udp() {
  local out
  ip netns exec "$A" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  sleep 0.5
  out=$(ip netns exec "$B" iperf3 -c $IPA -p 5201 -u -b 0 -l 1200 -t 5 -R -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))' 2>/dev/null) || out=""
  wait || true
  positive "$out" && echo "$out" || echo none
}
iperf_tcp() {
  local out
  rm -f "$TMP/tcp_retr"
  ip netns exec "$A" iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
  sleep 0.5
  out=$(ip netns exec "$B" iperf3 -c $IPA -p 5202 -t 5 -R -J 2>/dev/null |
    python3 -c '
import json, sys
j = json.load(sys.stdin)["end"]
sent = j["sum_sent"]
with open(sys.argv[1], "w") as f:
    f.write("%.1f" % (100.0 * sent.get("retransmits", 0) * 1448 / max(sent["bytes"], 1)))
print("%.1f" % (j["sum_received"]["bits_per_second"] / 8e6))' "$TMP/tcp_retr" 2>/dev/null) || out=""
  wait || true
  positive "$out" && echo "$out" || echo none
}
# True when $1 is a number above 0.
positive() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] && python3 -c "import sys; sys.exit(0 if $1 > 0 else 1)"; }

# One fetch of the file $1 ($2 bytes) by B from A through B's API (`cat`), with B's copy removed
# first, so every byte comes over the link; prints MB/s, the CPU seconds per MiB of A and B, and
# the longest time in ms that no byte came.
fetch() {
  local cid=$1 bytes=$2
  api "$B" "repo/gc" -o /dev/null
  local pa pb ca cb out
  pa=$(cat "$TMP/$A.pid")
  pb=$(cat "$TMP/$B.pid")
  ca=$(cpu_seconds "$pa")
  cb=$(cpu_seconds "$pb")
  # The reader times every read of the answer as it streams: rate and the longest gap.
  out=$(api "$B" "cat?arg=$cid" -o - | python3 -c '
import sys, time
f = sys.stdin.buffer.raw
n = 0; t0 = last = None; gap = 0.0
while True:
    b = f.read(1 << 16)
    now = time.monotonic()
    if not b: break
    if t0 is None: t0 = last = now
    gap = max(gap, now - last); last = now; n += len(b)
print(n, (last - t0) if t0 is not None else 0, "%.0f" % (gap * 1000))')
  read -r got secs gapms <<<"$out"
  [ "$got" = "$bytes" ] || { echo "exchange_net: fetched $got bytes of $bytes" >&2; exit 1; }
  python3 -c "
mib = $bytes / 1048576
print('%.1f %.3f %.3f %s' % ($bytes / max($secs, 1e-6) / 1e6, ($(cpu_seconds "$pa") - $ca) / mib, ($(cpu_seconds "$pb") - $cb) / mib, '$gapms'))"
}

median() { [ $# -gt 0 ] || { echo none; return; }; printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# The lowest and the highest of the numbers given, as "low-high".
spread() { [ $# -gt 0 ] || { echo none; return; }; printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd- | sed 's/^\([^-]*\)$/\1-\1/'; }

run_pairs() {  # run_pairs <label>
  local label=$1 ratios=() qratios=() fs=() i udp tcp f q ratio qratio
  for i in $(seq "$PAIRS"); do
    udp=$(iperf_udp)
    q=$(quic_raw "$BYTES")
    reconnect
    f=$(fetch "$CID" "$BYTES")
    tcp=$(iperf_tcp)
    read -r mbs cpua cpub gap <<<"$f"
    read -r qmbs qgap <<<"$q"
    fs+=("$mbs")
    qratio=$(python3 -c "print('%.2f' % ($mbs / $qmbs if $qmbs > 0 else 0))")
    qratios+=("$qratio")
    if [ "$udp" = none ]; then
      ratio="no yardstick"
    else
      ratio=$(python3 -c "print('%.2f' % ($mbs / $udp))")
      ratios+=("$ratio")
    fi
    echo "$label set $i: iperf3 UDP ${udp} MB/s received, QUIC alone ${qmbs} MB/s, fetch ${mbs} MB/s (fetch/UDP $ratio," \
      "fetch/QUIC $qratio), iperf3 TCP ${tcp} MB/s; longest gap fetch ${gap} ms, QUIC ${qgap} ms;" \
      "CPU s/MiB holder $cpua fetcher $cpub; load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  local m
  m=$(median "${ratios[@]}")
  echo "$label median fetch/UDP: $m (goal 0.5 at a load below 4: $( [ "$m" = none ] && echo "none, no yardstick" || python3 -c "print('met' if $m >= 0.5 else 'missed')")), median fetch/QUIC: $(median "${qratios[@]}");" \
    "fetch spread $(spread "${fs[@]}") MB/s"
}

# The delayed rows: iperf3 TCP, QUIC alone and the fetch of the smaller file, interleaved, on one
# path. The goal is half of TCP's rate, or 0.8 of the QUIC window limit where that limit is below
# TCP's rate and the lower bar of the two (either one met is enough): what the transport's own
# window lets through, not what QUIC alone happened to reach.
run_delayed() {  # run_delayed <round trip ms, as measured>
  local rtt=$1 ratios=() qratios=() fs=() qs=() tcps=() i tcp tcpword f q limit goal
  # Bytes per round trip the sender's largest congestion window lets through, in MB/s.
  limit=$(python3 -c "print('%.1f' % ($QUIC_MAX_CWND / ($rtt / 1000) / 1e6 if $rtt > 0 else 0))")
  for i in $(seq "$PAIRS"); do
    tcp=$(iperf_tcp)
    q=$(quic_raw "$DBYTES")
    # A new connection, in slow start as QUIC alone's is, not the window the last fetch left.
    reconnect
    f=$(fetch "$DCID" "$DBYTES")
    read -r mbs cpua cpub gap <<<"$f"
    read -r qmbs qgap <<<"$q"
    fs+=("$mbs")
    qs+=("$qmbs")
    if [ "$tcp" = none ]; then
      ratio="no yardstick"
      goal="none, no yardstick"
      tcpword="iperf3 TCP failed"
    else
      tcpword="iperf3 TCP ${tcp} MB/s (sent $(cat "$TMP/tcp_retr" 2>/dev/null || echo ?)% again)"
      tcps+=("$tcp")
      read -r ratio goal <<<"$(python3 -c "
tcp, cap, f = $tcp, $limit, $mbs
bar, by = (0.8 * cap, '0.8_of_the_QUIC_window_limit') if 0 < cap < tcp and 0.8 * cap < 0.5 * tcp else (0.5 * tcp, 'half_of_TCP')
print('%.2f %.1f_MB/s_(%s),_%s' % (f / tcp, bar, by, 'met' if f >= bar else 'missed'))")"
      ratios+=("$ratio")
      goal=${goal//_/ }
    fi
    read -r qratio qcap <<<"$(python3 -c "print('%.2f %.2f' % ($mbs / $qmbs if $qmbs > 0 else 0, $qmbs / $limit if $limit > 0 else 0))")"
    qratios+=("$qratio")
    echo "rtt ${rtt}ms set $i: ${tcpword}," \
      "fetch ${mbs} MB/s (fetch/TCP $ratio), QUIC window limit ${limit} MB/s, goal ${goal};" \
      "longest gap fetch ${gap} ms (goal under 1000 ms, $( (( ${gap%.*} < 1000 )) && echo met || echo missed));" \
      "diagnostics only: QUIC alone ${qmbs} MB/s, fetch/QUIC alone $qratio, QUIC alone/window limit $qcap," \
      "QUIC alone's longest gap ${qgap} ms; CPU s/MiB holder $cpua fetcher $cpub; load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  echo "rtt ${rtt}ms median fetch/TCP: $(median "${ratios[@]}"); spread fetch $(spread "${fs[@]}") MB/s," \
    "iperf3 TCP $( ((${#tcps[@]})) && echo "$(spread "${tcps[@]}") MB/s" || echo failed); diagnostics only: median fetch/QUIC alone $(median "${qratios[@]}")," \
    "spread QUIC alone $(spread "${qs[@]}") MB/s"
}

# Back-to-back fetches for $1 seconds; the fetcher's resident memory (MiB) and thread count after
# each, and a summary line.
soak() {
  local n=0 pb rss thr first="" top=0 f start=$SECONDS
  pb=$(cat "$TMP/$B.pid")
  while (( SECONDS - start < $1 )); do
    f=$(fetch "$CID" "$BYTES")
    n=$((n + 1))
    rss=$(awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$pb/status")
    thr=$(awk '/^Threads/ { print $2 }' "/proc/$pb/status")
    [ -z "$first" ] && first=$rss
    [ "$n" -gt 1 ] && [ "$rss" -gt "$top" ] && top=$rss
    read -r mbs cpua cpub _ <<<"$f"
    echo "soak fetch $n: $mbs MB/s; CPU s/MiB holder $cpua fetcher $cpub; fetcher RSS ${rss} MiB, threads $thr; load $(cut -d' ' -f1 /proc/loadavg)"
  done
  echo "soak: $n fetches of $MIB MiB in $1 s; fetcher RSS after the first ${first} MiB, highest after it ${top} MiB, last ${rss} MiB" \
    "(goal within 64 MiB of after the first: $( (( top - first <= 64 )) && echo met || echo missed))"
}

add_file() {  # add_file <MiB>: adds that many random MiB on A; prints the CID
  head -c $(($1 << 20)) /dev/urandom >"$TMP/file"
  api "$A" "add?quiet=true&pin=true" -F "file=@$TMP/file" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["Hash"])'
  rm -f "$TMP/file"
}

link_direct
start_daemon "$A"
start_daemon "$B"
start_quic_server
IDA=$(api "$A" id | python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])')
BYTES=$((MIB << 20))
CID=$(add_file "$MIB")
DBYTES=$((DELAY_MIB << 20))
DCID=$(add_file "$DELAY_MIB")
connect() { api "$B" "swarm/connect?arg=/ip4/$IPA/udp/4001/quic/p2p/$IDA" -o /dev/null; }
# Each fetch is measured over a connection of its own, made over the path it is measured on, as a
# user at that distance has and as QUIC alone's transfer is: a connection kept from an earlier
# fetch starts with the window that fetch left. One kept from the direct link would be worse: its
# smallest round trip (about 1 ms) makes the sender's hybrid slow start take the first delayed
# round trips for queueing, so slow start ends at about 47 KB and the window then grows by one
# packet per round trip, which measures the link change rather than the distance.
reconnect() {
  api "$B" "swarm/disconnect?arg=/ip4/$IPA/udp/4001/quic/p2p/$IDA" -o /dev/null || true
  for _ in $(seq 50); do
    [[ "$(api "$B" "swarm/peers" 2>/dev/null || true)" == *"$IDA"* ]] || break
    sleep 0.1
  done
  connect
}
connect
echo "exchange_net: $MIB MiB, $CID, holder $IDA; delayed rows: $DELAY_MIB MiB, $DCID"
[ "${EXNET_SKIP_DIRECT:-0}" = 0 ] && run_pairs "direct"
[ "${EXNET_SOAK_S:-0}" -gt 0 ] && soak "$EXNET_SOAK_S"

if [ -n "$RTTS" ] && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
  for want in $RTTS; do
    link_delayed $((want / 2))
    rtt=$(round_trip)
    [[ $rtt =~ ^[0-9]+(\.[0-9]+)?$ ]] || rtt=$want
    echo "delayed by $((want / 2)) ms each way: round trip ${rtt} ms"
    run_delayed "$rtt"
  done
fi
