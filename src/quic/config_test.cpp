#include "quic/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "quic/buffer_pool.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

TEST(Config, DefaultsForServerAndClient) {
  Config s = populateServerConfig(nullptr);
  EXPECT_EQ(s.Versions, protocol::SupportedVersions());
  EXPECT_EQ(s.HandshakeTimeout, 10s);
  EXPECT_EQ(s.IdleTimeout, 30s);
  EXPECT_EQ(s.MaxReceiveStreamFlowControlWindow, 6u << 20);
  EXPECT_EQ(s.MaxReceiveConnectionFlowControlWindow, 15u << 20);
  EXPECT_EQ(s.MaxIncomingStreams, 100);
  EXPECT_EQ(s.MaxIncomingUniStreams, 100);
  EXPECT_EQ(s.ConnectionIDLength, 4);
  EXPECT_FALSE(s.KeepAlive);
  EXPECT_FALSE(s.StatelessResetKey);
  EXPECT_TRUE(s.AcceptToken);

  Config in;
  in.MaxIncomingUniStreams = -1;
  in.TokenStore_ = nullptr;
  in.AcceptToken = [](const Addr&, const std::optional<Token>&) { return true; };
  Config own = populateClientConfig(&in, true);
  EXPECT_EQ(own.ConnectionIDLength, 0);
  EXPECT_EQ(own.MaxIncomingUniStreams, 0);
  EXPECT_FALSE(own.AcceptToken);
  EXPECT_EQ(populateClientConfig(&in, false).ConnectionIDLength, 4);
  EXPECT_EQ(populateServerConfig(&in).ConnectionIDLength, 4);
  EXPECT_EQ(in.MaxIncomingUniStreams, -1);  // the caller's record is untouched
}

TEST(Config, VersionCheck) {
  Config c;
  c.Versions = {protocol::VersionTLS, 0xabcd};
  EXPECT_EQ(validateConfigVersions(populateServerConfig(&c)).error().Text(), "0xabcd is not a valid QUIC version");
  c.Versions = {0x1};
  EXPECT_EQ(validateConfigVersions(populateClientConfig(&c, false)).error().Text(), "whatever is not a valid QUIC version");
  EXPECT_TRUE(validateConfigVersions(populateServerConfig(nullptr)));
}

TEST(Config, DefaultAcceptToken) {
  auto now = std::chrono::system_clock::now();
  Addr a;
  a.ip = {10, 0, 0, 1};
  a.port = 4001;
  Token retry{true, "10.0.0.1", now - 11s, {}};
  Token fresh{true, "10.0.0.1", now - 9s, {}};
  Token newToken{false, "10.0.0.1", now - 23h, {}};
  Token elsewhere{false, "10.0.0.2", now, {}};
  EXPECT_FALSE(defaultAcceptTokenAt(a, std::nullopt, now));
  EXPECT_FALSE(defaultAcceptTokenAt(a, retry, now));
  EXPECT_TRUE(defaultAcceptTokenAt(a, fresh, now));
  a.port = 5555;  // another port of the same address
  EXPECT_TRUE(defaultAcceptTokenAt(a, newToken, now));
  EXPECT_FALSE(defaultAcceptTokenAt(a, elsewhere, now));
}

TEST(PacketBuffer, SplitAndReleaseReturnOnce) {
  packetBuffer* b = getPacketBuffer();
  size_t free = freePacketBuffers();
  EXPECT_EQ(b->refCount, 1);
  EXPECT_EQ(b->Slice.size(), protocol::MaxReceivePacketSize);
  b->Split();
  EXPECT_EQ(b->refCount, 2);
  b->Decrement();
  b->MaybeRelease();
  EXPECT_EQ(freePacketBuffers(), free);
  b->Decrement();
  b->MaybeRelease();
  EXPECT_EQ(freePacketBuffers(), free + 1);
  packetBuffer* c = getPacketBuffer();
  EXPECT_EQ(c, b);  // reused
  c->Split();
  EXPECT_THROW(c->Release(), platform::Panic);
  c->refCount = 0;
  EXPECT_THROW(c->Decrement(), platform::Panic);
  c->refCount = 1;
  c->Release();
}

// Frames that point into a datagram drop their references on the readers' threads while
// the session counts the datagram's other packets. Two threads drop the last two references
// of the same buffers side by side, in the same order, so that they meet on each buffer: every
// buffer goes back to the pool exactly once, never twice (a count read apart from its
// decrement lets both owners see zero) and never not at all.
TEST(PacketBuffer, OwnersOnTwoThreadsGiveItBackOnce) {
  constexpr size_t kBatch = 2000;  // within the pool's 4096 free buffers
  for (int batch = 0; batch < 50; ++batch) {
    std::vector<packetBuffer*> buffers;
    for (size_t i = 0; i < kBatch; ++i) {
      buffers.push_back(getPacketBuffer());
      buffers.back()->Split();
    }
    const size_t free = freePacketBuffers();
    std::atomic<int> ready{0};
    auto owner = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (packetBuffer* b : buffers) b->Drop();
    };
    std::thread a(owner), b(owner);
    a.join();
    b.join();
    ASSERT_EQ(freePacketBuffers(), free + kBatch) << "batch " << batch;
  }
}

}  // namespace
}  // namespace quic
