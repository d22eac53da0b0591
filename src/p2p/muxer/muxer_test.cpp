// What every multiplexer does, over real loopback TCP: streams opened by both sides at once
// carry data both ways (more than a yamux window, more than an mplex message) and half-close
// with the end of data; a closed session fails its streams and the peer's accept.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/muxer/mplex/mplex.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/transport/testing.h"

namespace p2p::muxer {
namespace {

using core::mux::MuxedConnPtr;
using platform::Bytes;
using transport::testing::Pattern;
using transport::testing::RawPair;
using transport::testing::ReadAll;

struct Muxer {
  const char* name;
  std::function<core::mux::MultiplexerPtr()> make;
};

class MuxerTest : public ::testing::TestWithParam<Muxer> {
 protected:
  void SetUp() override {
    auto [a, b] = RawPair();
    auto m = GetParam().make();
    client = *m->NewConn(a, false);
    server = *m->NewConn(b, true);
  }
  MuxedConnPtr client, server;
};

TEST_P(MuxerTest, StreamsBothWays) {
  const size_t kSize = (1 << 20) + 4321;
  // Each side opens a stream, writes and half-closes; the other echoes it back.
  auto run = [&](MuxedConnPtr mine, MuxedConnPtr theirs, uint8_t seed, Bytes* echoed) {
    std::thread acceptor([&] {
      auto s = theirs->AcceptStream();
      ASSERT_TRUE(s) << s.error().Text();
      auto data = ReadAll(**s);
      ASSERT_TRUE(data) << data.error().Text();
      ASSERT_TRUE((*s)->Write(*data));
      ASSERT_TRUE((*s)->Close());
    });
    auto s = mine->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_EQ(*(*s)->Write(Pattern(kSize, seed)), kSize);
    ASSERT_TRUE((*s)->Close());
    auto back = ReadAll(**s);
    acceptor.join();
    ASSERT_TRUE(back) << back.error().Text();
    *echoed = *back;
    // Writing after our close fails; the stream's end stays an end.
    EXPECT_FALSE((*s)->Write(platform::AsBytes("late")));
  };
  Bytes e1, e2;
  std::thread t1([&] { run(client, server, 1, &e1); });
  std::thread t2([&] { run(server, client, 2, &e2); });
  t1.join();
  t2.join();
  EXPECT_EQ(e1, Pattern(kSize, 1));
  EXPECT_EQ(e2, Pattern(kSize, 2));
}

TEST_P(MuxerTest, ResetAndSessionClose) {
  auto s = *client->OpenStream();
  ASSERT_TRUE(s->Write(platform::AsBytes("hi")));
  auto in = *server->AcceptStream();
  uint8_t buf[8];
  ASSERT_EQ(*in->Read(buf), 2u);
  ASSERT_TRUE(s->Reset());
  auto r = in->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::mux::ErrReset())) << r.error().Text();
  EXPECT_FALSE(s->Write(platform::AsBytes("x")));

  auto s2 = *client->OpenStream();
  ASSERT_TRUE(s2->Write(platform::AsBytes("x")));
  auto in2 = *server->AcceptStream();
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(client->IsClosed());
  EXPECT_FALSE(s2->Read(buf));
  EXPECT_FALSE(client->OpenStream());
  EXPECT_FALSE(server->AcceptStream());
  ASSERT_EQ(*in2->Read(buf), 1u);
  EXPECT_FALSE(in2->Read(buf));
}

// Sockets whose reads time out every 100 ms: a session with nothing to say outlives many such
// time-outs and works afterwards (neither multiplexer ends a quiet connection by itself).
TEST_P(MuxerTest, QuietConnectionStaysOpen) {
  platform::net::ConnOptions opts;
  opts.readTimeout = std::chrono::milliseconds(100);
  auto [a, b] = RawPair(opts);
  auto m = GetParam().make();
  auto c = *m->NewConn(a, false);
  auto s = *m->NewConn(b, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(c->IsClosed());
  EXPECT_FALSE(s->IsClosed());
  auto out = c->OpenStream();
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE((*out)->Write(platform::AsBytes("late")));
  auto in = s->AcceptStream();
  ASSERT_TRUE(in) << in.error().Text();
  uint8_t buf[4];
  ASSERT_EQ(*(*in)->Read(buf), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Muxers, MuxerTest,
    ::testing::Values(Muxer{"yamux",
                            [] {
                              // Keep-alive off, so that nothing but the muxer itself keeps a
                              // quiet connection open.
                              yamux::Config c;
                              c.EnableKeepAlive = false;
                              return std::make_shared<yamux::Transport>(c);
                            }},
                      Muxer{"mplex", [] { return std::make_shared<mplex::Transport>(); }}),
    [](const ::testing::TestParamInfo<Muxer>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace p2p::muxer
