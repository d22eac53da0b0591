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

# openssl speed at 16 KiB: bytes per second (its table is in thousands of bytes per second).
speed() {
  openssl speed -seconds 3 -bytes 16384 "$@" 2>/dev/null | awk '/^[a-zA-Z]/ && NF>=2 {v=$NF} END {sub("k","",v); print v*1000}'
}
AES_BPS=$(speed -evp aes-128-ctr)
HMAC_BPS=$(speed -hmac sha256)
CRYPTO_BPS=$(python3 -c "print(min($AES_BPS, $HMAC_BPS))")

OUT=$("$BIN" --benchmark_format=json 2>/dev/null)
PLAIN_BPS=$(echo "$OUT" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(b["BM_YamuxStreamTcp/min_time:3.000/real_time"]["bytes_per_second"])')
SECIO_BPS=$(echo "$OUT" | python3 -c 'import json,sys; b={x["name"]:x for x in json.load(sys.stdin)["benchmarks"]}; print(b["BM_YamuxStreamTcpSecio/min_time:3.000/real_time"]["bytes_per_second"])')

python3 - "$IPERF_BPS" "$AES_BPS" "$HMAC_BPS" "$CRYPTO_BPS" "$PLAIN_BPS" "$SECIO_BPS" <<'PY'
import sys
iperf, aes, hmac, crypto, plain, secio = map(float, sys.argv[1:])
mb = lambda x: f"{x/1e6:,.0f} MB/s"
print(f"iperf3 TCP loopback, one stream:      {mb(iperf)}")
print(f"yamux stream over TCP:                {mb(plain)}  ratio {plain/iperf:.2f} (goal >= 0.30)")
print(f"openssl aes-128-ctr 16 KiB:           {mb(aes)}")
print(f"openssl hmac sha256 16 KiB:           {mb(hmac)}")
print(f"yamux stream over secio over TCP:     {mb(secio)}  ratio {secio/crypto:.2f} of the slower (goal >= 0.50)")
PY
