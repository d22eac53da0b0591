// Throughput of the peer layer on loopback: one channel of a multiplexed connection over a
// secret connection between two local ends, the secret connection alone, and beside them the
// raw ChaCha20-Poly1305 sealing rate of libsodium on the same frames in the same run. The
// ratio of the first to the last is the cost of everything above the cipher.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/conn/connection.h"
#include "engine/p2p/conn/secret_connection.h"
#include "platform/concurrency/mutex.h"

namespace {

namespace conn = engine::p2p::conn;
using platform::Bytes;

std::pair<conn::NetConnPtr, conn::NetConnPtr> TcpPair() {
  auto l = conn::TcpListener::Listen("127.0.0.1:0");
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto d = conn::DialTcp((*l)->Addr(), std::chrono::seconds(5));
  return {*d, *acc.get()};
}

std::pair<std::shared_ptr<conn::SecretConnection>, std::shared_ptr<conn::SecretConnection>> SecretPair() {
  auto [a, b] = TcpPair();
  auto ka = engine::crypto::ed25519::GenPrivKey(), kb = engine::crypto::ed25519::GenPrivKey();
  auto fb = std::async(std::launch::async, [&, b = b] { return conn::SecretConnection::Make(b, kb); });
  auto sa = conn::SecretConnection::Make(a, ka);
  return {*sa, *fb.get()};
}

void BM_RawChaCha20Poly1305Seal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::array<uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  std::array<uint8_t, 12> nonce{};
  Bytes frame(conn::totalFrameSize, 0x42), sealed(conn::sealedFrameSize);
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(nonce.data() + 4, &n, 8);
    ++n;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, frame.data(), frame.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * conn::dataMaxSize);
}
BENCHMARK(BM_RawChaCha20Poly1305Seal);

void BM_SecretConnectionStream(benchmark::State& state) {
  auto [a, b] = SecretPair();
  const size_t chunk = static_cast<size_t>(state.range(0));
  Bytes data(chunk, 0x5A);
  std::atomic<bool> done{false};
  std::atomic<int64_t> received{0};
  std::thread reader([&, b = b] {
    Bytes buf(65536);
    while (true) {
      auto r = b->Read(buf.data(), buf.size());
      if (!r) break;
      received.fetch_add(static_cast<int64_t>(*r));
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    if (!a->Write(data)) state.SkipWithError("write failed");
    sent += static_cast<int64_t>(chunk);
  }
  while (received.load() < sent) std::this_thread::yield();
  done = true;
  (void)a->Close();
  (void)b->Close();
  reader.join();
  state.SetBytesProcessed(sent);
}
BENCHMARK(BM_SecretConnectionStream)->Arg(65536)->UseRealTime();

void BM_OneChannelOverSecretConnection(benchmark::State& state) {
  auto [a, b] = SecretPair();
  conn::MConnConfig cfg;
  cfg.SendRate = cfg.RecvRate = int64_t{1} << 40;  // no limit in the way
  cfg.FlushThrottle = std::chrono::milliseconds(1);
  std::vector<conn::ChannelDescriptor> chs = {{0x40, 1, 16, 0, 0}};
  std::atomic<int64_t> received{0};
  conn::MConnection ma(a, chs, [](uint8_t, platform::ByteView) {}, [](const platform::Error&) {}, cfg);
  conn::MConnection mb(
      b, chs, [&](uint8_t, platform::ByteView m) { received.fetch_add(static_cast<int64_t>(m.size())); },
      [](const platform::Error&) {}, cfg);
  (void)ma.Start();
  (void)mb.Start();
  const size_t msgSize = static_cast<size_t>(state.range(0));
  Bytes msg(msgSize, 0x33);
  int64_t sent = 0;
  for (auto _ : state) {
    if (!ma.Send(0x40, msg)) state.SkipWithError("send failed");
    sent += static_cast<int64_t>(msgSize);
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
  (void)ma.Stop();
  (void)mb.Stop();
  ma.Join();
  mb.Join();
}
BENCHMARK(BM_OneChannelOverSecretConnection)->Arg(65536)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
