#include "quic/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "platform/crypto/hash.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using platform::concurrency::Background;
using testing::Endpoints;
using testing::eventually;

// Writes `n` pseudo-random bytes (seeded) and returns their SHA-256.
platform::crypto::Hash32 writeAll(Stream& s, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  platform::crypto::Sha256Hasher h;
  Bytes buf(64 * 1024);
  size_t left = n;
  while (left > 0) {
    size_t k = std::min(left, buf.size());
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<uint8_t>(rng());
    h.Write(ByteView(buf.data(), k));
    auto r = s.Write(ByteView(buf.data(), k));
    EXPECT_FALSE(r.err) << r.err->Text();
    if (r.err) break;
    left -= k;
  }
  EXPECT_TRUE(s.Close().has_value());
  return h.Sum();
}

// Reads to the end; the SHA-256 and length of what came.
std::pair<platform::crypto::Hash32, size_t> readAll(Stream& s) {
  platform::crypto::Sha256Hasher h;
  Bytes buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto r = s.Read(buf);
    h.Write(ByteView(buf.data(), r.n));
    total += r.n;
    if (r.err) {
      EXPECT_EQ(r.err->Text(), ErrEOF().Text());
      break;
    }
  }
  return {h.Sum(), total};
}

TEST(Session, HandshakeOverLoopbackCarriesStreamsBothWays) {
  Endpoints e;
  auto [dialed, accepted] = e.connect();
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  ASSERT_TRUE(accepted);

  // Both sides proved their libp2p identities.
  auto cs = (*dialed)->ConnectionState();
  EXPECT_TRUE(cs.HandshakeComplete);
  EXPECT_EQ(cs.NegotiatedProtocol, "libp2p");
  ASSERT_TRUE(cs.PeerPublicKey);
  ASSERT_TRUE(accepted->ConnectionState().PeerPublicKey);

  constexpr size_t kSize = 16 << 20;
  // Client to server.
  auto cstr = (*dialed)->OpenStreamSync(Background());
  ASSERT_TRUE(cstr.has_value()) << cstr.error().Text();
  platform::crypto::Hash32 sentUp{}, sentDown{};
  std::thread up([&] { sentUp = writeAll(**cstr, kSize, 1); });
  auto sstr = accepted->AcceptStream(Background());
  ASSERT_TRUE(sstr.has_value()) << sstr.error().Text();
  auto [gotUp, nUp] = readAll(**sstr);
  up.join();
  EXPECT_EQ(nUp, kSize);
  EXPECT_EQ(gotUp, sentUp);

  // Server to client, on a stream the server opens.
  auto sstr2 = accepted->OpenStreamSync(Background());
  ASSERT_TRUE(sstr2.has_value()) << sstr2.error().Text();
  std::thread down([&] { sentDown = writeAll(**sstr2, kSize, 2); });
  auto cstr2 = (*dialed)->AcceptStream(Background());
  ASSERT_TRUE(cstr2.has_value()) << cstr2.error().Text();
  auto [gotDown, nDown] = readAll(**cstr2);
  down.join();
  EXPECT_EQ(nDown, kSize);
  EXPECT_EQ(gotDown, sentDown);

  EXPECT_TRUE((*dialed)->Close().has_value());
  // The peer hears the CONNECTION_CLOSE and ends too.
  EXPECT_TRUE(eventually([&] { return accepted->Context().Err().has_value(); }));
}

// The congestion window follows how the sender's rounds end. Held by the pacer or the window
// with data left (a bulk write), every ACK grows it. An application that then writes a little
// at a time leaves the window mostly unused: every round runs out of data, and the window must
// not grow, although the rounds of the bulk write before it were held back.
TEST(Session, CongestionWindowGrowsOnlyWhileTheSenderHasData) {
  using namespace std::chrono_literals;
  Endpoints e;
  auto [dialed, accepted] = e.connect();
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  ASSERT_TRUE(accepted);
  auto* sender = dynamic_cast<quicSession*>(dialed->get());
  ASSERT_TRUE(sender);
  auto out = (*dialed)->OpenStreamSync(Background());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // The stream reaches the server with its first bytes.
  ASSERT_FALSE((*out)->Write(Bytes(1, 0)).err);
  auto in = accepted->AcceptStream(Background());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::atomic<size_t> received{1};
  std::thread reader([&] {
    Bytes buf(64 * 1024);
    Bytes one(1);
    (void)(*in)->Read(one);
    for (;;) {
      auto r = (*in)->Read(buf);
      received += r.n;
      if (r.err) break;
    }
  });
  auto window = [&] { return statsOf(*sender).congestionWindow; };
  // Everything written so far has arrived and been acknowledged.
  size_t written = 1;
  auto settled = [&] {
    return eventually([&] { return received.load() == written && statsOf(*sender).bytesInFlight == 0; });
  };
  ASSERT_TRUE(settled());
  const ByteCount initial = window();

  // A bulk write, below the stream's flow-control window: rounds end at the pacer or the window.
  constexpr size_t kBulk = 96 * 1024;
  ASSERT_FALSE((*out)->Write(Bytes(kBulk, 1)).err);
  written += kBulk;
  ASSERT_TRUE(settled());
  const ByteCount afterBulk = window();
  EXPECT_GE(afterBulk, initial + 20 * 1460) << "a sender held back by its window must grow it";

  // A slow writer: a small message each millisecond, every round running out of data.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE((*out)->Write(Bytes(500, 2)).err);
    written += 500;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(settled());
  const ByteCount afterSlowWriter = window();
  EXPECT_LT(afterSlowWriter, afterBulk + 3 * 1460) << "an application-limited window grew";

  (void)(*out)->Close();
  reader.join();
  EXPECT_TRUE((*dialed)->Close().has_value());
}

// Keeps no tokens; records the keys it is asked for and given.
class RecordingTokenStore final : public TokenStore {
 public:
  void Put(const std::string& key, const ClientToken&) override {
    std::lock_guard l(mu_);
    puts_.push_back(key);
  }
  std::optional<ClientToken> Pop(const std::string& key) override {
    std::lock_guard l(mu_);
    pops_.push_back(key);
    return std::nullopt;
  }
  std::vector<std::string> pops() {
    std::lock_guard l(mu_);
    return pops_;
  }
  std::vector<std::string> puts() {
    std::lock_guard l(mu_);
    return puts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pops_, puts_;
};

TEST(Client, ServerNameFromTheHostKeysStoredTokensAndIsNeverSent) {
  struct Case {
    const char* name;
    std::string host;
    std::string key;  // empty: the server's address text
  };
  const std::vector<Case> cases = {
      {"host with port", "198.51.100.7:4001", "198.51.100.7"},
      {"IPv6 host with port", "[2001:db8::7]:4001", "2001:db8::7"},
      {"host without port", "localhost", "localhost"},
      {"no host", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e;
    const std::string key = c.key.empty() ? addrString(e.serverAddr()) : c.key;
    std::shared_ptr<Session> accepted;
    std::thread acceptor([&] {
      auto s = e.server->Accept(Background());
      if (s) accepted = *s;
    });
    auto store = std::make_shared<RecordingTokenStore>();
    Config conf;
    conf.TokenStore_ = store;
    auto tls = testing::tlsFor(e.clientKey, e.serverKey);
    auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), std::chrono::seconds(20));
    auto dialed = DialContext(ctx, e.clientConn, e.serverAddr(), c.host, &tls, &conf);
    cancel();
    acceptor.join();
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(store->pops(), std::vector<std::string>{key});
    // The server's NEW_TOKEN is filed under the same key.
    EXPECT_TRUE(eventually([&] { return !store->puts().empty(); }));
    EXPECT_EQ(store->puts(), std::vector<std::string>{key});
    // No server name went over the wire.
    EXPECT_TRUE(accepted->ConnectionState().ServerName.empty());
    (void)(*dialed)->Close();
  }
}

TEST(Client, HostTextTheSplitterRefusesFailsTheDial) {
  Endpoints e;
  auto tls = testing::tlsFor(e.clientKey, e.serverKey);
  auto r = DialContext(Background(), e.clientConn, e.serverAddr(), "a:b:c", &tls, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "address a:b:c: too many colons in address");
}

}  // namespace
}  // namespace quic
