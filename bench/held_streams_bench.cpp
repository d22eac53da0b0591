// What an open stream that carries nothing costs: two basic hosts of this process over QUIC on
// loopback, the second serving ping; the first opens streams to it, has one ping round on each
// and holds them all open. Reported: heap bytes per held stream (both ends together, from
// mallinfo2 before and after, the streams' rounds done and settled), beside the heap bytes of
// the connection that carries them (the yardstick: what one more peer costs).
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "p2p/host/basic/basic_host.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/protocol/ping/ping.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "quic/libp2pquic/transport.h"

namespace {

namespace cc = platform::concurrency;
namespace network = p2p::core::network;
using p2p::host::basic::BasicHost;

struct QuicHost {
  explicit QuicHost(bool ping) {
    auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
    id = *p2p::core::peer::IDFromPrivateKey(*key);
    ps = std::make_shared<p2p::peerstore::pstoremem::Peerstore>();
    (void)ps->AddPrivKey(id, key);
    (void)ps->AddPubKey(id, key->GetPublic());
    sw = p2p::swarm::Swarm::NewSwarm(cc::Background(), id, ps);
    (void)sw->AddTransport(*quic::libp2pquic::NewTransport(key));
    p2p::host::basic::HostOpts o;
    o.EnablePing = ping;
    host = *BasicHost::NewHost(cc::Background(), sw, o);
  }
  ~QuicHost() { (void)host->Close(); }
  p2p::core::peer::ID id;
  std::shared_ptr<p2p::peerstore::pstoremem::Peerstore> ps;
  std::shared_ptr<p2p::swarm::Swarm> sw;
  std::shared_ptr<BasicHost> host;
};

size_t HeapInUse() {
  // Settled first: frees queued to other threads land.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return mallinfo2().uordblks;
}

bool PingRound(network::NetStream& s) {
  uint8_t out[32] = {7}, in[32];
  if (!cc::BlockOn(s.AsyncWrite(platform::ByteView(out, 32)))) return false;
  size_t got = 0;
  while (got < 32) {
    auto n = cc::BlockOn(s.AsyncRead(std::span<uint8_t>(in + got, 32 - got)));
    if (!n) return false;
    got += *n;
  }
  return true;
}

void BM_HeldStreamCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    QuicHost server(true), client(false);
    if (!server.sw->Listen({multiaddr::StringCast("/ip4/127.0.0.1/udp/0/quic")})) {
      state.SkipWithError("listen");
      return;
    }
    const size_t before = HeapInUse();
    if (!cc::BlockOn(client.host->Connect(cc::Background(), {server.id, server.sw->ListenAddresses()}))) {
      state.SkipWithError("connect");
      return;
    }
    // The first stream pays for what every connection sets up once (identify's, ping's).
    std::vector<network::StreamPtr> held;
    auto open = [&] {
      auto s = cc::BlockOn(client.host->NewStream(cc::Background(), server.id, {p2p::protocol::ping::ID}));
      if (!s || !PingRound(**s)) return false;
      held.push_back(*s);
      return true;
    };
    if (!open()) {
      state.SkipWithError("first stream");
      return;
    }
    const size_t connected = HeapInUse();
    for (int i = 1; i < n; ++i) {
      if (!open()) {
        state.SkipWithError("stream");
        return;
      }
    }
    const size_t holding = HeapInUse();
    state.counters["conn_bytes"] = double(connected) - double(before);
    state.counters["bytes_per_held_stream"] = (double(holding) - double(connected)) / (n - 1);
    held.clear();
  }
}
BENCHMARK(BM_HeldStreamCost)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
