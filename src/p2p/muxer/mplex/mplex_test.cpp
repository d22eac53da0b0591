// mplex against a raw peer speaking frames by hand: the wire form of new streams, messages
// from either side and closes; frames that break the protocol end only that session; a reader
// that does not read is given up after the receive time-out without stalling its neighbours
// for ever. Data both ways is in muxer_test.cpp.
#include "p2p/muxer/mplex/mplex.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/transport/testing.h"
#include "platform/encoding/varint.h"

namespace p2p::muxer::mplex {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using transport::testing::Pattern;
using transport::testing::RawPair;

Bytes Frame(uint64_t id, uint8_t flag, const Bytes& data) {
  Bytes f;
  platform::encoding::PutUvarint(f, id << 3 | flag);
  platform::encoding::PutUvarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes ReadExactly(core::transport::RawConn& c, size_t n) {
  Bytes out(n);
  for (size_t got = 0; got < n;) {
    auto r = c.Read(std::span<uint8_t>(out.data() + got, n - got));
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return {};
    }
    got += *r;
  }
  return out;
}

TEST(Mplex, WireForm) {
  auto [raw, mine] = RawPair();
  auto session = *Transport().NewConn(mine, true);
  // The peer opens its stream 3 and sends on it; we answer as the receiver and close.
  Bytes hello = Frame(3, NewStream, Bytes{'3'});
  auto msg = Frame(3, MessageInitiator, Bytes{'h', 'i'});
  hello.insert(hello.end(), msg.begin(), msg.end());
  ASSERT_TRUE(raw->Write(hello));
  auto in = *session->AcceptStream();
  uint8_t buf[4];
  ASSERT_EQ(*in->Read(buf), 2u);
  ASSERT_TRUE(in->Write(platform::AsBytes("yo")));
  ASSERT_TRUE(in->Close());
  Bytes want = Frame(3, MessageReceiver, Bytes{'y', 'o'});
  auto close = Frame(3, CloseReceiver, {});
  want.insert(want.end(), close.begin(), close.end());
  EXPECT_EQ(ReadExactly(*raw, want.size()), want);

  // Our own first stream is 0, named "0"; the peer's answer on it carries the receiver flag.
  auto s = *session->OpenStream();
  ASSERT_TRUE(s->Write(platform::AsBytes("a")));
  Bytes mineWant = Frame(0, NewStream, Bytes{'0'});
  auto a = Frame(0, MessageInitiator, Bytes{'a'});
  mineWant.insert(mineWant.end(), a.begin(), a.end());
  EXPECT_EQ(ReadExactly(*raw, mineWant.size()), mineWant);
  ASSERT_TRUE(raw->Write(Frame(0, MessageReceiver, Bytes{'b'})));
  ASSERT_EQ(*s->Read(buf), 1u);
  EXPECT_EQ(buf[0], 'b');
  // The peer's stream 0 is another stream than ours.
  ASSERT_TRUE(raw->Write(Frame(0, NewStream, Bytes{'0'})));
  auto theirs0 = session->AcceptStream();
  ASSERT_TRUE(theirs0);
}

TEST(Mplex, BrokenFramesEndOnlyThatSession) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes tooLarge;
  platform::encoding::PutUvarint(tooLarge, uint64_t{1} << 3 | MessageInitiator);
  platform::encoding::PutUvarint(tooLarge, MaxMessageSize + 1);
  Bytes badVarint(11, 0xff);
  Bytes dupNew = Frame(1, NewStream, {});
  auto again = Frame(1, NewStream, {});
  dupNew.insert(dupNew.end(), again.begin(), again.end());
  const Case cases[] = {
      {"message past the limit", tooLarge},
      {"flag seven", Frame(1, 7, {})},
      {"varint too long", badVarint},
      {"stream opened twice", dupNew},
  };
  auto [gr, gm] = RawPair();
  auto good = *Transport().NewConn(gm, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, mine] = RawPair();
    auto session = *Transport().NewConn(mine, true);
    ASSERT_TRUE(raw->Write(c.bytes));
    uint8_t buf[64];
    while (raw->Read(buf)) {
    }
    for (int i = 0; i < 500 && !session->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(session->IsClosed());
  }
  ASSERT_TRUE(gr->Write(Frame(5, NewStream, {})));
  EXPECT_TRUE(good->AcceptStream());
  EXPECT_FALSE(good->IsClosed());
}

TEST(Mplex, UnreadStreamIsResetAfterTheReceiveTimeout) {
  auto [raw, mine] = RawPair();
  auto session = *Transport().NewConn(mine, true);
  ASSERT_TRUE(raw->Write(Frame(1, NewStream, {})));
  auto idle = *session->AcceptStream();
  // Fill stream 1 past its buffer and keep it unread; stream 2 waits behind it, then flows
  // once stream 1 has been given up.
  Bytes burst;
  for (size_t sent = 0; sent <= MaxBufferedBytes; sent += MaxMessageSize) {
    auto f = Frame(1, MessageInitiator, Pattern(MaxMessageSize, 1));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  auto open2 = Frame(2, NewStream, {});
  auto msg2 = Frame(2, MessageInitiator, Bytes{'z'});
  burst.insert(burst.end(), open2.begin(), open2.end());
  burst.insert(burst.end(), msg2.begin(), msg2.end());
  std::thread writer([&, raw = raw] { ASSERT_TRUE(raw->Write(burst)); });
  auto second = session->AcceptStream();
  writer.join();
  ASSERT_TRUE(second);
  uint8_t b;
  ASSERT_EQ(*(*second)->Read(std::span<uint8_t>(&b, 1)), 1u);
  EXPECT_EQ(b, 'z');
  // Stream 1 was reset (what it had buffered is dropped) and the peer was told.
  Bytes big(MaxMessageSize);
  auto r = idle->Read(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::mux::ErrReset()));
  EXPECT_EQ(ReadExactly(*raw, 2), Frame(1, ResetReceiver, {}));
}

}  // namespace
}  // namespace p2p::muxer::mplex
