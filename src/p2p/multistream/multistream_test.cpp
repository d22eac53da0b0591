// multistream-select over real loopback TCP connections: the wire form written out by hand;
// both sides agree, refuse, list, and hand the stream on untouched; the lazy dialer; bad peers;
// the "ls" decoder.
#include "p2p/multistream/multistream.h"

#include <gtest/gtest.h>


#include "platform/concurrency/executor.h"
#include "platform/encoding/varint.h"
#include "platform/net/errors.h"
#include "platform/net/tcp.h"

namespace p2p::multistream {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::BlockOn;
using platform::concurrency::Chan;
using platform::concurrency::ExecutorPool;
using platform::concurrency::Spawn;
namespace net = platform::net;
using Conn = std::shared_ptr<net::TcpConn>;
using Muxer_ = Muxer<int>;

struct Pair {
  Conn dialer;
  Conn listener;
};

Pair Connect() {
  auto l = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto d = *BlockOn(net::TcpConn::Connect({}, l->LocalEndpoint()));
  auto a = *BlockOn(l->Accept());
  l->Close();
  return {d, a};
}

auto Soon() { return net::Clock::now() + 10s; }

// Runs the listening side in the background; its outcome arrives on the channel.
Chan<std::shared_ptr<Result<Muxer_::Negotiated>>> Listen(Muxer_& mux, Conn c,
                                                         net::Clock::time_point deadline) {
  auto out = Chan<std::shared_ptr<Result<Muxer_::Negotiated>>>::Make(1);
  Spawn(c->Executor(), [](Muxer_& mux, Conn c, net::Clock::time_point deadline,
                          Chan<std::shared_ptr<Result<Muxer_::Negotiated>>> out) -> Task<void> {
    auto op = mux.Negotiate(*c, deadline);
    auto r = co_await std::move(op);
    out.TrySend(std::make_shared<Result<Muxer_::Negotiated>>(std::move(r)));
  }(mux, c, deadline, out));
  return out;
}

// Runs the dialer's selection of `proto` in the background; its outcome arrives on the channel.
Chan<std::shared_ptr<Result<void>>> Select(std::string proto, Conn c, net::Clock::time_point deadline) {
  auto out = Chan<std::shared_ptr<Result<void>>>::Make(1);
  Spawn(c->Executor(), [](std::string proto, Conn c, net::Clock::time_point deadline,
                          Chan<std::shared_ptr<Result<void>>> out) -> Task<void> {
    auto op = SelectProtoOrFail(proto, *c, deadline);
    auto r = co_await std::move(op);
    out.TrySend(std::make_shared<Result<void>>(std::move(r)));
  }(std::move(proto), c, deadline, out));
  return out;
}

std::string ReadText(const Conn& c, size_t n) {
  platform::Bytes b(n);
  auto r = BlockOn(c->ReadFull(b));
  if (!r) return "error: " + r.error().Text();
  return platform::ToString(b);
}

TEST(Multistream, DialerAndListenerAgreeThenTheStreamGoesOn) {
  Muxer_ mux;
  mux.AddHandler("/a/1.0.0", 1);
  mux.AddHandler("/b/1.0.0", 2);
  {
    SCOPED_TRACE("select one");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    ASSERT_TRUE(BlockOn(SelectProtoOrFail(std::string("/b/1.0.0"), *p.dialer, Soon())));
    auto r = got.Recv().value;
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ((*r)->protocol, "/b/1.0.0");
    EXPECT_EQ((*r)->handler, 2);
    // Nothing past the negotiation was taken: the protocol's bytes follow intact.
    ASSERT_TRUE(BlockOn(p.dialer->Write(platform::AsBytes("after"))));
    EXPECT_EQ(ReadText(p.listener, 5), "after");
  }
  {
    SCOPED_TRACE("the first of several the listener knows");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    auto sel = BlockOn(SelectOneOf({"/x/1", "/y/1", "/a/1.0.0", "/b/1.0.0"}, *p.dialer, Soon()));
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(*sel, "/a/1.0.0");
    EXPECT_EQ((*got.Recv().value)->handler, 1);
  }
  {
    SCOPED_TRACE("refused, then listed");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    auto r = BlockOn(SelectOneOf({"/x/1", "/y/1"}, *p.dialer, Soon()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotSupported()));
    // The listener is still negotiating: "ls" on the same stream (without a second header).
    ASSERT_TRUE(BlockOn(WriteLines(*p.dialer, {"ls"})));
    auto m = BlockOn(net::ReadVarintMessage(*p.dialer, kMaxLsLength, Soon()));
    ASSERT_TRUE(m);
    auto ls = ParseLs(*m);
    ASSERT_TRUE(ls);
    EXPECT_EQ(*ls, (std::vector<std::string>{"/a/1.0.0", "/b/1.0.0"}));
    p.dialer->Close();
    auto end = got.Recv().value;
    EXPECT_FALSE(*end);
  }
  {
    SCOPED_TRACE("ls from a fresh dialer; a removed handler is gone");
    mux.RemoveHandler("/a/1.0.0");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    auto ls = BlockOn(Ls(*p.dialer, Soon()));
    ASSERT_TRUE(ls) << ls.error().Text();
    EXPECT_EQ(*ls, (std::vector<std::string>{"/b/1.0.0"}));
    p.dialer->Close();
    EXPECT_FALSE(*got.Recv().value);
  }
}

TEST(Multistream, LazyDialerSendsWithItsFirstWriteAndChecksOnItsFirstRead) {
  Muxer_ mux;
  mux.AddHandler("/echo/1", 1);
  {
    SCOPED_TRACE("accepted");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    LazyClientConn<net::TcpConn> lazy(*p.dialer, "/echo/1", Soon());
    // One write carries header, choice and data, before any answer.
    ASSERT_EQ(*BlockOn(lazy.AsyncWrite(platform::AsBytes("ping"))), 4u);
    ASSERT_TRUE(*got.Recv().value);
    EXPECT_EQ(ReadText(p.listener, 4), "ping");
    ASSERT_TRUE(BlockOn(p.listener->Write(platform::AsBytes("pong"))));
    uint8_t buf[4];
    size_t n = 0;
    while (n < 4) {
      auto r = BlockOn(lazy.AsyncRead(std::span<uint8_t>(buf + n, 4 - n)));
      ASSERT_TRUE(r) << r.error().Text();
      n += *r;
    }
    EXPECT_EQ(platform::AsStringView(platform::ByteView(buf, 4)), "pong");
  }
  {
    SCOPED_TRACE("refused: the first read says so, and every later one");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    LazyClientConn<net::TcpConn> lazy(*p.dialer, "/other/1", Soon());
    uint8_t buf[4];
    for (int i = 0; i < 2; ++i) {
      auto r = BlockOn(lazy.AsyncRead(buf));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotSupported()));
    }
    p.dialer->Close();
    EXPECT_FALSE(*got.Recv().value);
  }
}

// The bytes on the wire, written out by hand (so that this test and the code do not share a
// mistake): each message is a varint length and the text with its "\n"; the header first on
// each side, "na" for a refused proposal, the proposal echoed when taken, and the "ls" answer
// one message holding a message per protocol and its own "\n".
TEST(Multistream, WireForm) {
  Muxer_ mux;
  mux.AddHandler("/a/1.0.0", 1);
  const std::string header = "\x13/multistream/1.0.0\n";
  const auto write = [](const Conn& c, const std::string& bytes) {
    ASSERT_TRUE(BlockOn(c->Write(platform::AsBytes(bytes))));
  };
  {
    SCOPED_TRACE("the listener refuses one proposal and takes the next");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    write(p.dialer, header + "\x05/x/1\n" + "\x09/a/1.0.0\n");
    const std::string want = header + "\x03na\n" + "\x09/a/1.0.0\n";
    EXPECT_EQ(ReadText(p.dialer, want.size()), want);
    auto r = got.Recv().value;
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ((*r)->handler, 1);
  }
  {
    SCOPED_TRACE("the dialer's header and proposal");
    auto p = Connect();
    auto sel = Select("/a/1.0.0", p.dialer, Soon());
    const std::string want = header + "\x09/a/1.0.0\n";
    EXPECT_EQ(ReadText(p.listener, want.size()), want);
    write(p.listener, want);
    auto r = sel.Recv().value;
    ASSERT_TRUE(*r) << r->error().Text();
  }
  {
    SCOPED_TRACE("ls");
    auto p = Connect();
    auto got = Listen(mux, p.listener, Soon());
    write(p.dialer, header + "\x03ls\n");
    const std::string want = header + "\x0b" + "\x09/a/1.0.0\n" + "\n";
    EXPECT_EQ(ReadText(p.dialer, want.size()), want);
    p.dialer->Close();
    EXPECT_FALSE(*got.Recv().value);
  }
}

TEST(Multistream, BadPeersFailClearlyWithinTheDeadline) {
  Muxer_ mux;
  mux.AddHandler("/a/1", 1);
  platform::Bytes longLine;
  platform::encoding::PutUvarint(longLine, kMaxLineLength + 1);
  platform::Bytes noNewline;
  noNewline.push_back(3);
  for (char ch : std::string("abc")) noNewline.push_back(static_cast<uint8_t>(ch));
  platform::Bytes wrongHeader;
  AppendLine(wrongHeader, "/multistream/2.0.0");
  struct Case {
    const char* name;
    platform::Bytes wire;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another version", wrongHeader, ErrIncorrectVersion().Text()},
      {"a line above the limit", longLine, "message too large"},
      {"a line without its newline", noNewline, ErrNoTrailingNewline().Text()},
      {"nothing at all", {}, net::ErrTimeout().Text()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Connect();
    auto got = Listen(mux, p.listener, net::Clock::now() + 200ms);
    if (!c.wire.empty()) {
      ASSERT_TRUE(BlockOn(p.dialer->Write(c.wire)));
    }
    auto r = got.Recv().value;
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Text(), c.want);
    // The listener's own deadline setting is back as it was.
    EXPECT_EQ(p.listener->ReadDeadline(), std::nullopt);
  }
}

TEST(Multistream, LsAnswersAreCheckedAgainstWhatArrived) {
  struct Case {
    const char* name;
    platform::Bytes payload;
    bool ok;
  };
  platform::Bytes two = EncodeLs({"/a", "/bb"});
  platform::Bytes truncated(two.begin(), two.end() - 3);
  platform::Bytes oversized = {0x7f, '/', 'a', '\n', '\n'};
  platform::Bytes overlong(12, 0xff);
  std::vector<Case> cases = {
      {"two protocols", two, true},
      {"none", EncodeLs({}), true},
      {"truncated", truncated, false},
      {"a count past the end", oversized, false},
      {"a varint too long", overlong, false},
      {"empty", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLs(c.payload);
    EXPECT_EQ(r.has_value(), c.ok);
  }
  EXPECT_EQ(*ParseLs(two), (std::vector<std::string>{"/a", "/bb"}));
}

}  // namespace
}  // namespace p2p::multistream
