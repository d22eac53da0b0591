#include "p2p/transport/tcp/conn.h"

#include <charconv>
#include <optional>

#include "multiaddr/protocol.h"

namespace p2p::transport::tcp {

namespace net = platform::net;
using core::transport::Deadline;
using platform::Result;

Result<net::TcpEndpoint> ToEndpoint(const multiaddr::Multiaddr& a) {
  auto parts = multiaddr::Split(a);
  if (parts.size() != 2 || parts[1].Protocol().Code != multiaddr::P_TCP ||
      (parts[0].Protocol().Code != multiaddr::P_IP4 && parts[0].Protocol().Code != multiaddr::P_IP6)) {
    return platform::Err("not a TCP address: " + a.String());
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parts[0].Value(), ec);
  if (ec) return platform::Err("invalid IP address in " + a.String());
  const std::string port = parts[1].Value();
  uint16_t p = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (err != std::errc() || end != port.data() + port.size()) {
    return platform::Err("invalid TCP port in " + a.String());
  }
  return net::TcpEndpoint(ip, p);
}

multiaddr::Multiaddr FromEndpoint(const net::TcpEndpoint& e) {
  auto ip = e.address();
  // An IPv4 address seen through an IPv6 socket is named as IPv4.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  const std::string text = std::string(ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() +
                           "/tcp/" + std::to_string(e.port());
  return multiaddr::StringCast(text);
}

namespace {

std::optional<net::Clock::time_point> ToSteady(Deadline t) {
  if (t == Deadline{}) return std::nullopt;
  return net::Clock::now() +
         std::chrono::duration_cast<net::Clock::duration>(t - std::chrono::system_clock::now());
}

class TcpRawConn final : public core::transport::RawConn {
 public:
  explicit TcpRawConn(std::shared_ptr<net::TcpConn> c)
      : c_(std::move(c)),
        local_(FromEndpoint(c_->LocalEndpoint())),
        remote_(FromEndpoint(c_->RemoteEndpoint())) {}
  ~TcpRawConn() override { c_->Close(); }

  platform::concurrency::Task<Result<size_t>> AsyncRead(std::span<uint8_t> out) override {
    return c_->Read(out);
  }
  platform::concurrency::Task<Result<size_t>> AsyncWrite(platform::ByteView data) override {
    auto w = c_->Write(data);
    auto r = co_await std::move(w);
    if (!r) co_return std::unexpected(r.error());
    co_return data.size();
  }
  Result<void> Close() override {
    c_->Close();
    return {};
  }
  bool IsClosed() const override { return c_->IsClosed(); }
  Result<void> SetDeadline(Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(Deadline t) override {
    readAt_.store(t);
    c_->SetReadDeadline(ToSteady(t));
    return {};
  }
  Deadline ReadDeadline() const override { return readAt_.load(); }
  Result<void> SetWriteDeadline(Deadline t) override {
    c_->SetWriteDeadline(ToSteady(t));
    return {};
  }
  multiaddr::Multiaddr LocalMultiaddr() const override { return local_; }
  multiaddr::Multiaddr RemoteMultiaddr() const override { return remote_; }
  std::optional<platform::concurrency::AnyExecutor> Executor() const override { return c_->Executor(); }

 private:
  std::shared_ptr<net::TcpConn> c_;
  const multiaddr::Multiaddr local_;
  const multiaddr::Multiaddr remote_;
  std::atomic<Deadline> readAt_{Deadline{}};
};

}  // namespace

core::transport::RawConnPtr NewRawConn(std::shared_ptr<net::TcpConn> c) {
  return std::make_shared<TcpRawConn>(std::move(c));
}

}  // namespace p2p::transport::tcp
