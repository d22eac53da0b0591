#include "quic/session.h"

#include <gtest/gtest.h>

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
  std::shared_ptr<Session> accepted;
  std::thread acceptor([&] {
    auto s = e.server->Accept(Background());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    accepted = *s;
  });
  auto dialed = e.dial();
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  acceptor.join();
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

}  // namespace
}  // namespace quic
