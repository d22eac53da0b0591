// Multiaddress parsing and encoding, and peer identities from Ed25519 keys, in operations per
// second.
#include <benchmark/benchmark.h>

#include "multiaddr/multiaddr.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"

namespace {

const char* kAddr = "/ip4/192.0.2.1/udp/4001/quic/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

void BM_MultiaddrParseText(benchmark::State& state) {
  for (auto _ : state) {
    auto m = multiaddr::NewMultiaddr(kAddr);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiaddrParseText);

void BM_MultiaddrParseBinary(benchmark::State& state) {
  const platform::Bytes b = multiaddr::StringCast(kAddr).MarshalBinary();
  for (auto _ : state) {
    auto m = multiaddr::NewMultiaddrBytes(platform::ByteView(b));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiaddrParseBinary);

void BM_MultiaddrEncodeText(benchmark::State& state) {
  const auto m = multiaddr::StringCast(kAddr);
  for (auto _ : state) {
    auto s = m.String();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiaddrEncodeText);

void BM_MultiaddrEncodeBinary(benchmark::State& state) {
  const auto m = multiaddr::StringCast(kAddr);
  for (auto _ : state) {
    auto b = m.MarshalBinary();
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiaddrEncodeBinary);

void BM_PeerIDFromEd25519(benchmark::State& state) {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
  const auto pub = kp->second;
  for (auto _ : state) {
    auto id = p2p::core::peer::IDFromPublicKey(*pub);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIDFromEd25519);

void BM_PeerIDFromEd25519Text(benchmark::State& state) {
  auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
  const auto pub = kp->second;
  for (auto _ : state) {
    auto text = p2p::core::peer::IDFromPublicKey(*pub)->String();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIDFromEd25519Text);

}  // namespace

BENCHMARK_MAIN();
