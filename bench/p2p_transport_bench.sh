#!/usr/bin/env bash
# One yamux stream over TCP loopback beside iperf3 over TCP loopback (goal: at least 0.3 of it),
# and the same stream over secio beside the slower of AES-128-CTR and HMAC-SHA256 from
# `openssl speed` on 16 KiB blocks (goal: at least 0.5 of it). Prints the figures and ratios.
#
#   bench/p2p_transport_bench.sh [build folder]
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/bench_p2p_transport"
[ -x "$BIN" ] || { echo "build bench_p2p_transport first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is missing (scripts/install-deps)" >&2; exit 1; }

# iperf3 on a free loopback port, one stream, 5 seconds.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf3 -s -B 127.0.0.1 -p "$PORT" >/dev/null 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null || true' EXIT
# The server counts every connection as a test, so the client itself waits for it to listen.
IPERF_BPS=""
for _ in $(seq 1 50); do
  J=$(iperf3 -c 127.0.0.1 -p "$PORT" -t 5 -J 2>/dev/null || true)
  IPERF_BPS=$(echo "$J" | python3 -c 'import json,sys
try: print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8)
except Exception: print("")')
  [ -n "$IPERF_BPS" ] && break
  sleep 0.1
done
[ -n "$IPERF_BPS" ] || { echo "iperf3 did not run" >&2; exit 1; }
kill "$SERVER" 2>/dev/null || true

# Stolen time (the host running others on this machine's virtual cores) of the cores this
# script may run on, in seconds: printed beside the yardsticks, as the benchmark prints its own.
stolen() {
  python3 -c 'import os
cpus = os.sched_getaffinity(0); t = 0
for l in open("/proc/stat"):
    f = l.split()
    if f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in cpus: t += int(f[8])
print(t / os.sysconf("SC_CLK_TCK"))'
}

# openssl speed at 16 KiB: bytes per second (its table is in thousands of bytes per second).
speed() {
  openssl speed -seconds 3 -bytes 16384 "$@" 2>/dev/null | awk '/^[a-zA-Z]/ && NF>=2 {v=$NF} END {sub("k","",v); print v*1000}'
}
S0=$(stolen)
AES_BPS=$(speed -evp aes-128-ctr)
HMAC_BPS=$(speed -hmac sha256)
YARD_STEAL=$(python3 -c "print(($(stolen) - $S0) / 6)")
CRYPTO_BPS=$(python3 -c "print(min($AES_BPS, $HMAC_BPS))")

OUT=$("$BIN" --benchmark_format=json 2>/dev/null)
ROWS=$(echo "$OUT" | python3 -c 'import json,sys
b = {x["name"].split("/")[0]: x for x in json.load(sys.stdin)["benchmarks"]}
for n in ("BM_YamuxStreamTcp", "BM_YamuxStreamTcpSecio", "BM_YamuxStreamTcpWindow16M", "BM_YamuxStreamTcpSecioWindow16M"):
    x = b[n]
    print(x["bytes_per_second"], x["host_steal_cores"], x["loop1_ms_per_MiB"], x["loop2_ms_per_MiB"],
          x["loop1_sleeps_per_MiB"], x["loop2_sleeps_per_MiB"], x["app_sleeps_per_MiB"], end=" ")')

python3 - "$IPERF_BPS" "$AES_BPS" "$HMAC_BPS" "$CRYPTO_BPS" "$YARD_STEAL" $ROWS <<'PY'
import sys
iperf, aes, hmac, crypto, yard_steal = map(float, sys.argv[1:6])
rows = [tuple(map(float, sys.argv[6 + 7 * i:13 + 7 * i])) for i in range(4)]
(plain, *pf), (secio, *sf), (plain16, *p16f), (secio16, *s16f) = rows
mb = lambda x: f"{x/1e6:,.0f} MB/s"
# The host's share of the cores while a row ran, the CPU per MiB of its two busiest loops, and
# how often per MiB those loops and the benchmark's own threads went to sleep (each wake-up
# of a sleeping virtual core costs tens of microseconds on some machines).
why = lambda f: (f"[host took {f[0]:.2f} cores; loops {f[1]:.2f} and {f[2]:.2f} ms/MiB, "
                 f"{f[3]:.1f} and {f[4]:.1f} sleeps/MiB; writer and reader {f[5]:.1f} sleeps/MiB]")
print(f"iperf3 TCP loopback, one stream:      {mb(iperf)}")
print(f"yamux stream over TCP:                {mb(plain)}  ratio {plain/iperf:.2f} (goal >= 0.30)  {why(pf)}")
print(f"openssl aes-128-ctr 16 KiB:           {mb(aes)}")
print(f"openssl hmac sha256 16 KiB:           {mb(hmac)}  [host took {yard_steal:.2f} cores during both]")
print(f"yamux stream over secio over TCP:     {mb(secio)}  ratio {secio/crypto:.2f} of the slower (goal >= 0.50)  {why(sf)}")
print(f"the same with a 16 MiB stream window: {mb(plain16)} plain ({plain16/iperf:.2f}) {why(p16f)}")
print(f"                                      {mb(secio16)} secio ({secio16/crypto:.2f}) {why(s16f)}")
PY
