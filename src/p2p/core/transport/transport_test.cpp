// The stream contract in both forms, with a stream over a loopback TCP connection: the
// blocking calls as BlockOn of the awaitable ones, deadlines in the contract's zero-means-none
// form, and the length-prefixed message helper reading through the awaitable form.
#include "p2p/core/transport/transport.h"

#include <gtest/gtest.h>

#include "platform/concurrency/executor.h"
#include "platform/net/errors.h"
#include "platform/net/message.h"
#include "platform/net/tcp.h"

namespace p2p::core::transport {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::BlockOn;
namespace net = platform::net;

class TcpStream final : public MuxedStream {
 public:
  explicit TcpStream(std::shared_ptr<net::TcpConn> c) : c_(std::move(c)) {}
  platform::Result<size_t> Read(std::span<uint8_t> out) override { return BlockOn(AsyncRead(out)); }
  Task<platform::Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    return c_->Read(out);
  }
  platform::Result<size_t> Write(platform::ByteView data) override {
    return BlockOn(AsyncWrite(data));
  }
  Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    auto w = co_await c_->Write(data);
    if (!w) co_return std::unexpected(w.error());
    co_return data.size();
  }
  platform::Result<void> Close() override {
    c_->Close();
    return {};
  }
  platform::Result<void> Reset() override { return Close(); }
  platform::Result<void> SetDeadline(Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  platform::Result<void> SetReadDeadline(Deadline t) override {
    readAt_ = t;
    c_->SetReadDeadline(ToSteady(t));
    return {};
  }
  Deadline ReadDeadline() const override { return readAt_; }
  platform::Result<void> SetWriteDeadline(Deadline t) override {
    c_->SetWriteDeadline(ToSteady(t));
    return {};
  }

 private:
  static std::optional<net::Clock::time_point> ToSteady(Deadline t) {
    if (t == Deadline{}) return std::nullopt;
    return net::Clock::now() + (t - std::chrono::system_clock::now());
  }
  std::shared_ptr<net::TcpConn> c_;
  Deadline readAt_{};
};

TEST(TransportContract, StreamInBothForms) {
  auto listener = *net::TcpListener::Listen(
      net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  TcpStream a(*BlockOn(net::TcpConn::Connect({}, listener->LocalEndpoint())));
  TcpStream b(*BlockOn(listener->Accept()));

  ASSERT_EQ(*a.Write(platform::AsBytes("ping")), 4u);
  uint8_t buf[4];
  size_t got = 0;
  while (got < 4) got += *b.Read(std::span<uint8_t>(buf + got, 4 - got));
  EXPECT_EQ(platform::AsStringView(platform::ByteView(buf, 4)), "ping");

  // The message helper over the awaitable form; the deadline the caller had set is back
  // afterwards.
  const Deadline callers = std::chrono::system_clock::now() + 1h;
  (void)b.SetReadDeadline(callers);
  ASSERT_TRUE(BlockOn(net::WriteVarintMessage(a, platform::AsBytes("framed"))));
  auto m = BlockOn(net::ReadVarintMessage(b, 64, std::chrono::system_clock::now() + 5s));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(platform::ToString(*m), "framed");
  EXPECT_EQ(b.ReadDeadline(), callers);

  (void)b.SetReadDeadline(std::chrono::system_clock::now() + 30ms);
  auto r = b.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrTimeout()));
  (void)a.Close();
  (void)b.SetReadDeadline(Deadline{});
  auto eof = b.Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(net::ErrEOF()));
  listener->Close();
}

}  // namespace
}  // namespace p2p::core::transport
