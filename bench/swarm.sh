#!/usr/bin/env bash
# A flash crowd: one seeder and N fetchers (default 8), each an IPFS daemon in a network
# namespace of its own on one bridge, each node's link capped both ways by a token bucket
# (`tc ... tbf rate 80mbit burst 256kb latency 50ms` on both ends). The seeder adds a random
# file (64 MiB); every fetcher is bootstrapped to the seeder. First a lone fetch (T1), then
# three rounds in which every fetcher drops its copy (`repo/gc`) and all of them `cat` the file
# through their own API at the same moment. Each round prints its slowest and median fetch
# divided by T1, the bytes the seeder sent and each fetcher received divided by the file (from
# the veth counters), the longest spell in which no link moved 1 MB while a fetch was
# unfinished (sampled every 100 ms), and the load. Every fetch's sha256 is checked.
#
# Beside it, as a yardstick on the same namespaces and links, a BitTorrent swarm of Debian's
# programs: opentracker on the seeder's host, aria2c seeding there and downloading on every
# fetcher (which keep seeding until all are done), the same lone fetch and rounds.
#
# bench/swarm.sh [build dir]. Needs root, iproute2 (tc), curl, python3; the yardstick needs
# aria2, opentracker and mktorrent and is skipped with a word without them.
# SWARM_MIB (64), SWARM_FETCHERS (8), SWARM_MBIT (80), SWARM_ROUNDS (3), SWARM_PREFIX ("sw");
# SWARM_ONLY=bittorrent runs the yardstick alone; SWARM_ONLY=holders runs, instead of the crowd,
# one fetcher (host N) beside N holders of the file, each holder's upload capped at SWARM_HOLDER_MBIT
# (40) and the fetcher's link not capped: a file only host 0 holds, then one all N hold, printing
# the two times, their ratio and the bytes the fetcher received ÷ file. SWARM_LOG="subsystem=level ..." sets those log
# levels on every daemon before the rounds (its log is $TMP/d<host>.out; SWARM_KEEP=1 keeps $TMP).
set -euo pipefail

BUILD=${1:-build}
PROG=$(realpath "$BUILD/tests/ipfs_run_program" 2>/dev/null || true)
MIB=${SWARM_MIB:-64}
N=${SWARM_FETCHERS:-8}
RATE=${SWARM_MBIT:-80}
ROUNDS=${SWARM_ROUNDS:-3}
P=${SWARM_PREFIX:-sw}$$
NET=10.88.0

for tool in ip tc curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "swarm: skipped, $tool is not installed"; exit 0; }
done
[ "$(id -u)" = 0 ] || { echo "swarm: skipped, network namespaces need root"; exit 0; }
[ -x "$PROG" ] || { echo "swarm: $PROG is missing (build the ipfs_run_program target)" >&2; exit 1; }

TMP=$(mktemp -d)
hosts=$(seq 0 "$N")
cleanup() {
  set +e
  for k in $hosts; do
    for pid in $(ip netns pids "$P-$k" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for k in $hosts; do ip netns del "$P-$k" 2>/dev/null; ip link del "${P}v$k" 2>/dev/null; done
  ip link del "${P}br" 2>/dev/null
  [ -n "${SWARM_KEEP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }

ip link add "${P}br" type bridge
ip link set "${P}br" up
for k in $hosts; do
  ns=$P-$k
  ip netns add "$ns"
  ip link add "${P}v$k" type veth peer name eth0 netns "$ns"
  ip -n "$ns" addr add "$NET.$((k + 1))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip link set "${P}v$k" master "${P}br"
  ip link set "${P}v$k" up
  [ "${SWARM_ONLY:-}" = holders ] && continue  # capped once the holders have the file
  tbf="root tbf rate ${RATE}mbit burst 256kb latency 50ms"
  ip netns exec "$ns" tc qdisc add dev eth0 $tbf
  tc qdisc add dev "${P}v$k" $tbf
done

api() {  # api <host> <path and query> [curl args...]
  local k=$1 path=$2
  shift 2
  ip netns exec "$P-$k" curl -sS --max-time 900 -X POST "$@" "http://127.0.0.1:5001/api/v0/$path"
}

# An IPFS daemon on host $1, bootstrapped to $2 (a multiaddr, or empty).
start_daemon() {
  local k=$1 boot=$2 repo=$TMP/repo$1
  IPFS_PATH=$repo "$PROG" init --empty-repo >/dev/null 2>&1
  python3 - "$repo/config" "$boot" <<'PY'
import json, sys
p, boot = sys.argv[1], sys.argv[2]
c = json.load(open(p))
c["Addresses"]["Swarm"] = ["/ip4/0.0.0.0/udp/4001/quic"]
c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/5001"
c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/8080"
c["Bootstrap"] = [boot] if boot else []
c["Discovery"]["MDNS"]["Enabled"] = False
json.dump(c, open(p, "w"), indent=2)
PY
  ip netns exec "$P-$k" env IPFS_PATH="$repo" "$PROG" daemon >"$TMP/d$k.out" 2>"$TMP/d$k.err" &
  for _ in $(seq 600); do
    grep -q '^\[ready\]' "$TMP/d$k.err" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^\[ready\] ok' "$TMP/d$k.err" || { echo "swarm: daemon $k did not start" >&2; cat "$TMP/d$k.err" >&2; exit 1; }
}

# Host 0's daemon, then every other one bootstrapped to it.
start_all() {
  start_daemon 0 ""
  ID0=$(api 0 id | python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])')
  local starters=()
  for k in $(seq 1 "$N"); do
    start_daemon "$k" "/ip4/$NET.1/udp/4001/quic/p2p/$ID0" &
    starters+=($!)
  done
  for pid in "${starters[@]}"; do wait "$pid"; done
}

head -c $((MIB << 20)) /dev/urandom >"$TMP/file"
SUM=$(sha256sum "$TMP/file" | cut -d' ' -f1)

# The rounds' driver: starts the fetch commands at once, samples the counters, checks sums.
# driver.py <label> <rounds> <T1 or 0> <seeder host> <fetcher hosts...>; each fetch command is
# $TMP/fetch <host> <round> (prints nothing; writes $TMP/out<host>), each reset $TMP/reset <host>.
cat >"$TMP/driver.py" <<'PY'
import hashlib, os, subprocess, sys, time
tmp, prefix, label, rounds, t1, seeder = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
fetchers = sys.argv[7:]
size = os.path.getsize(os.path.join(tmp, "file"))
want = open(os.path.join(tmp, "sum")).read().strip()
def counter(k, which):
    with open("/sys/class/net/%sv%s/statistics/%s" % (prefix, k, which)) as f:
        return int(f.read())
def sent(k): return counter(k, "rx_bytes")
def received(k): return counter(k, "tx_bytes")
hosts = [seeder] + fetchers
def run(fs, rnd):
    for k in fs:
        subprocess.run([os.path.join(tmp, "reset"), k], check=True)
    s0 = {k: sent(k) for k in hosts}
    r0 = {k: received(k) for k in hosts}
    start = time.monotonic()
    procs = {k: subprocess.Popen([os.path.join(tmp, "fetch"), k, str(rnd)]) for k in fs}
    ends = {}
    total = sum(sent(k) for k in hosts)
    moved_at, quiet = start, 0.0
    while len(ends) < len(procs):
        time.sleep(0.1)
        now = time.monotonic()
        for k, p in procs.items():
            if k not in ends and p.poll() is not None:
                ends[k] = now - start
                if p.returncode != 0:
                    sys.exit("%s: fetch on host %s failed (%d)" % (label, k, p.returncode))
        t = sum(sent(k) for k in hosts)
        if t - total >= 1000000:
            total, moved_at = t, now
        elif len(ends) < len(procs):
            quiet = max(quiet, now - moved_at)
    for k in fs:
        h = hashlib.sha256()
        with open(os.path.join(tmp, "out" + k), "rb") as f:
            for b in iter(lambda: f.read(1 << 20), b""):
                h.update(b)
        if h.hexdigest() != want:
            sys.exit("%s: host %s fetched other bytes" % (label, k))
    seeder_share = (sent(seeder) - s0[seeder]) / size
    got = [(received(k) - r0[k]) / size for k in fs]
    return sorted(ends.values()), seeder_share, got, quiet
load = lambda: open("/proc/loadavg").read().split()[:3]
if t1 == 0:
    ends, share, got, quiet = run(fetchers[:1], 0)
    print("%s: lone fetch T1 %.2f s (seeder sent %.2f, fetcher received %.2f of the file); load %s"
          % (label, ends[0], share, got[0], " ".join(load())))
    open(os.path.join(tmp, label + ".t1"), "w").write("%f" % ends[0])
    sys.exit(0)
for rnd in range(1, rounds + 1):
    ends, share, got, quiet = run(fetchers, rnd)
    med = ends[len(ends) // 2] if len(ends) % 2 else (ends[len(ends) // 2 - 1] + ends[len(ends) // 2]) / 2
    print("%s round %d: slowest %.2f s = %.2f T1, median %.2f T1; seeder sent %.2f files; fetchers received"
          " %.2f-%.2f files (mean %.2f); longest quiet spell %.1f s; load %s"
          % (label, rnd, ends[-1], ends[-1] / t1, med / t1, share, min(got), max(got), sum(got) / len(got), quiet,
             " ".join(load())))
PY
echo "$SUM" >"$TMP/sum"
fetchers=$(seq 1 "$N" | tr '\n' ' ')

# ---- this program ----
run_zuln() {
start_all
# A subsystem's logger exists once its code has first run: the levels are set again after the
# lone fetch, for the loggers of the exchange's sessions.
set_logs() {
  for setting in ${SWARM_LOG:-}; do
    for k in $hosts; do api "$k" "log/level?arg=${setting%%=*}&arg=${setting#*=}" -o /dev/null || true; done
  done
}
set_logs
CID=$(api 0 "add?quiet=true&pin=true" -F "file=@$TMP/file" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["Hash"])')
# The fetchers meet each other through the DHT; those that have not within a minute are
# connected by hand, and the count is printed.
local ids=() met=0
for k in $(seq 1 "$N"); do ids[$k]=$(api "$k" id | python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])'); done
for _ in $(seq 60); do
  met=0
  for k in $(seq 1 "$N"); do
    peers=$(api "$k" "swarm/peers" | python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("Peers") or []))')
    [ "$peers" -ge "$N" ] && met=$((met + 1))
  done
  [ "$met" = "$N" ] && break
  sleep 1
done
echo "swarm: $MIB MiB, $N fetchers at $RATE Mbit/s; $met of $N fetchers met all the others through the DHT"
if [ "$met" != "$N" ]; then
  for i in $(seq 1 "$N"); do
    for j in $(seq $((i + 1)) "$N"); do api "$i" "swarm/connect?arg=/ip4/$NET.$((j + 1))/udp/4001/quic/p2p/${ids[$j]}" -o /dev/null || true; done
  done
fi
cat >"$TMP/reset" <<EOF
#!/bin/sh
ip netns exec $P-\$1 curl -sS -X POST http://127.0.0.1:5001/api/v0/repo/gc -o /dev/null
EOF
cat >"$TMP/fetch" <<EOF
#!/bin/sh
exec ip netns exec $P-\$1 curl -sS --fail --max-time 900 -X POST "http://127.0.0.1:5001/api/v0/cat?arg=$CID" -o $TMP/out\$1
EOF
chmod +x "$TMP/reset" "$TMP/fetch"
python3 "$TMP/driver.py" "$TMP" "$P" zuln 0 0 0 $fetchers
set_logs
python3 "$TMP/driver.py" "$TMP" "$P" zuln "$ROUNDS" "$(cat "$TMP/zuln.t1")" 0 $fetchers
for k in $hosts; do
  for pid in $(ip netns pids "$P-$k" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
done

}
# ---- many holders ----
run_holders() {
start_all
add() { api 0 "add?quiet=true&pin=true" -F "file=@$1" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["Hash"])'; }
head -c $((MIB << 20)) /dev/urandom >"$TMP/alone"
ALONE=$(add "$TMP/alone")
SHARED=$(add "$TMP/file")
local ids=()
for k in $(seq 0 "$N"); do ids[$k]=$(api "$k" id | python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])'); done
for i in $(seq 0 "$N"); do
  for j in $(seq $((i + 1)) "$N"); do api "$i" "swarm/connect?arg=/ip4/$NET.$((j + 1))/udp/4001/quic/p2p/${ids[$j]}" -o /dev/null || true; done
done
for k in $(seq 1 $((N - 1))); do api "$k" "pin/add?arg=$SHARED" -o /dev/null; done
for k in $(seq 0 $((N - 1))); do
  ip netns exec "$P-$k" tc qdisc add dev eth0 root tbf rate "${SWARM_HOLDER_MBIT:-40}mbit" burst 256kb latency 50ms
done
python3 - "$TMP" "$P" "$N" "$MIB" "$ALONE" "$SHARED" <<'PY'
import hashlib, os, subprocess, sys, time
tmp, prefix, n, mib, alone, shared = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
def received():
    return int(open("/sys/class/net/%sv%d/statistics/tx_bytes" % (prefix, n)).read())
def fetch(cid, source):
    r0, t0 = received(), time.monotonic()
    out = os.path.join(tmp, "got")
    subprocess.run(["ip", "netns", "exec", "%s-%d" % (prefix, n), "curl", "-sS", "--fail", "--max-time", "900", "-X",
                    "POST", "http://127.0.0.1:5001/api/v0/cat?arg=" + cid, "-o", out], check=True)
    t = time.monotonic() - t0
    if hashlib.sha256(open(out, "rb").read()).digest() != hashlib.sha256(open(source, "rb").read()).digest():
        sys.exit("holders: the fetcher got other bytes")
    return t, (received() - r0) / os.path.getsize(source)
one, got1 = fetch(alone, os.path.join(tmp, "alone"))
many, got = fetch(shared, os.path.join(tmp, "file"))
load = " ".join(open("/proc/loadavg").read().split()[:3])
print("holders: %s MiB, one holder %.2f s (received %.2f of the file), %d holders %.2f s = %.2fx faster, received %.2f of "
      "the file; load %s" % (mib, one, got1, n, many, one / many, got, load))
PY
for k in $hosts; do
  for pid in $(ip netns pids "$P-$k" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
done
}
if [ "${SWARM_ONLY:-}" = holders ]; then
  run_holders
  exit 0
fi
[ "${SWARM_ONLY:-}" = bittorrent ] || run_zuln

# ---- the BitTorrent yardstick ----
for tool in aria2c opentracker mktorrent; do
  command -v "$tool" >/dev/null || { echo "swarm: BitTorrent yardstick skipped, $tool is not installed"; exit 0; }
done
mkdir -p "$TMP/seed"
mv "$TMP/file" "$TMP/seed/file"
ln -s "$TMP/seed/file" "$TMP/file"
mktorrent -a "http://$NET.1:6969/announce" -l 18 -o "$TMP/file.torrent" "$TMP/seed/file" >/dev/null
# Debian's opentracker serves only the torrents its list names: the info hash of this one.
# It runs as nobody in a folder of its own.
mkdir -m 755 "$TMP/tracker"
python3 - "$TMP/file.torrent" >"$TMP/tracker/whitelist" <<'PY'
import hashlib, sys
d = open(sys.argv[1], "rb").read()
def end(i):  # the index after the bencoded value at i
    c = d[i:i + 1]
    if c == b"i":
        return d.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while d[i:i + 1] != b"e":
            i = end(i)
        return i + 1
    n = d.index(b":", i)
    return n + 1 + int(d[i:n])
i = d.index(b"4:info") + 6
print(hashlib.sha1(d[i:end(i)]).hexdigest())
PY
chmod 644 "$TMP/tracker/whitelist"
ip netns exec "$P-0" opentracker -i "$NET.1" -p 6969 -P 6969 -d "$TMP/tracker" -w whitelist >"$TMP/tracker.log" 2>&1 &
bt_common="--enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=true --bt-tracker-interval=2
  --file-allocation=none --console-log-level=${SWARM_BT_LOG:-warn} --summary-interval=0 --bt-max-peers=0 --seed-ratio=0.0
  --bt-seed-unverified=true --listen-port=6881 --allow-overwrite=true"
# aria2 gives a tracker up after one refused announce: the tracker listens first.
for _ in $(seq 100); do
  ip netns exec "$P-0" curl -s -m 1 -o /dev/null "http://$NET.1:6969/stats" && break
  sleep 0.1
done
ip netns exec "$P-0" aria2c $bt_common -d "$TMP/seed" "$TMP/file.torrent" >"$TMP/bt0.log" 2>&1 &
sleep 2
ip netns pids "$P-0" | grep -q . || { echo "swarm: the tracker or the seeding client did not start" >&2; cat "$TMP/tracker.log" "$TMP/bt0.log" >&2; exit 1; }
# A fetch ends when aria2 reports the torrent downloaded (it then keeps seeding); the round's
# reset ends every client and removes its copy. A client ends only after its last announce: the
# next one on the host waits for that, as it could not take the listening port before.
cat >"$TMP/reset" <<EOF
#!/bin/sh
for pid in \$(cat $TMP/bt\$1.pids 2>/dev/null); do
  kill \$pid 2>/dev/null
  n=0
  while kill -0 \$pid 2>/dev/null && [ \$n -lt 300 ]; do sleep 0.1; n=\$((n + 1)); done
  kill -9 \$pid 2>/dev/null
done
rm -rf $TMP/bt\$1 $TMP/out\$1 $TMP/bt\$1.pids $TMP/bt\$1.done
EOF
# aria2's hook: its third argument is the downloaded file, $TMP/bt<host>/file.
cat >"$TMP/done.sh" <<'EOF'
#!/bin/sh
touch "$(dirname "$3").done"
EOF
cat >"$TMP/fetch" <<EOF
#!/bin/sh
mkdir -p $TMP/bt\$1
ip netns exec $P-\$1 aria2c $(echo $bt_common) --on-bt-download-complete=$TMP/done.sh -d $TMP/bt\$1 $TMP/file.torrent >$TMP/bt\$1.log 2>&1 &
echo \$! >$TMP/bt\$1.pids
n=0
while [ ! -e $TMP/bt\$1.done ]; do
  sleep 0.05
  n=\$((n + 1))
  [ \$n -lt 4800 ] || { echo "aria2 on host \$1 did not finish within four minutes" >&2; exit 1; }
done
ln -sf $TMP/bt\$1/file $TMP/out\$1
EOF
chmod +x "$TMP/reset" "$TMP/fetch" "$TMP/done.sh"
# The yardstick's failure is reported, not fatal: the program's figures above stand.
python3 "$TMP/driver.py" "$TMP" "$P" bittorrent 0 0 0 $fetchers &&
  python3 "$TMP/driver.py" "$TMP" "$P" bittorrent "$ROUNDS" "$(cat "$TMP/bittorrent.t1")" 0 $fetchers ||
  echo "swarm: the BitTorrent yardstick did not complete"
