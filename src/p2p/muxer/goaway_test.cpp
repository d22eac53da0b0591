// A yamux session receiving a go-away from a raw peer that writes frames by hand: a normal
// go-away stops only our new streams (the session and the peer's streams go on); a go-away
// with an error code ends the session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/muxer/yamux/frame.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/transport/testing.h"

namespace p2p::muxer::yamux {
namespace {

using namespace std::chrono_literals;

void Send(const core::transport::RawConnPtr& raw, const Header& h, std::string_view payload = {}) {
  platform::Bytes frame(headerSize);
  EncodeHeader(frame.data(), h);
  platform::Append(frame, platform::AsBytes(payload));
  ASSERT_TRUE(raw->Write(frame));
}

template <class F>
bool Eventually(F&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(YamuxGoAway, NormalStopsOurNewStreamsOnlyAndErrorCodesEndTheSession) {
  struct Case {
    const char* name;
    uint32_t code;
    bool ends;
  };
  const Case cases[] = {
      {"normal", goAwayNormal, false},
      {"protocol error", goAwayProtoErr, true},
      {"internal error", goAwayInternalErr, true},
      {"unknown code", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, sessionRaw] = transport::testing::RawPair();
    auto session = *Transport().NewConn(sessionRaw, true);
    // Before the go-away our side opens streams freely.
    ASSERT_TRUE(session->OpenStream());
    Send(raw, Header{protoVersion, typeGoAway, 0, 0, c.code});
    if (c.ends) {
      EXPECT_TRUE(Eventually([&] { return session->IsClosed(); }));
      EXPECT_FALSE(session->AcceptStream());
      EXPECT_FALSE(session->OpenStream());
      continue;
    }
    platform::Result<std::shared_ptr<core::transport::MuxedStream>> refused = platform::Err("unset");
    ASSERT_TRUE(Eventually([&] {
      refused = session->OpenStream();
      return !refused;
    }));
    EXPECT_TRUE(refused.error().Is(ErrRemoteGoAway())) << refused.error().Text();
    EXPECT_FALSE(session->IsClosed());
    // The peer may still open streams and send on them.
    Send(raw, Header{protoVersion, typeData, flagSYN, 1, 2}, "hi");
    auto in = session->AcceptStream();
    ASSERT_TRUE(in) << in.error().Text();
    uint8_t buf[2];
    auto n = (*in)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, buf + *n), "hi");
    EXPECT_FALSE(session->IsClosed());
    ASSERT_TRUE(session->Close());
  }
}

}  // namespace
}  // namespace p2p::muxer::yamux
