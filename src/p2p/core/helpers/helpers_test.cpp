#include "p2p/core/helpers/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "p2p/core/connmgr/connmgr.h"
#include "p2p/core/host/host.h"
#include "p2p/core/mux/mux.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/core/pnet/pnet.h"
#include "p2p/core/protocol/protocol.h"

namespace p2p::core {
namespace {

using namespace std::chrono_literals;

// A stream over a real TCP connection on 127.0.0.1. Deadlines become receive time-outs, shortened
// to `cap` so that a silent peer does not hold a test for a minute.
class TcpStream final : public network::Stream {
 public:
  TcpStream(int fd, std::chrono::milliseconds cap) : fd_(fd), cap_(cap) {}
  ~TcpStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  platform::Result<size_t> Read(std::span<uint8_t> out) override {
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) return std::unexpected(network::ErrEOF());
    if (errno == EAGAIN || errno == EWOULDBLOCK) return platform::Err("i/o timeout");
    return platform::Err(std::strerror(errno));
  }
  platform::Result<size_t> Write(platform::ByteView data) override {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return platform::Err(std::strerror(errno));
    return size_t(n);
  }
  platform::Result<void> Close() override {
    if (fail_close) return platform::Err("close failed");
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  platform::Result<void> Reset() override {
    ++resets;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
    return {};
  }
  platform::Result<void> SetDeadline(std::chrono::system_clock::time_point t) override {
    deadline = t;
    auto wait = std::min<std::chrono::system_clock::duration>(t - std::chrono::system_clock::now(), cap_);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {};
  }

  int resets = 0;
  bool fail_close = false;
  std::chrono::system_clock::time_point deadline{};

 private:
  int fd_;
  std::chrono::milliseconds cap_;
};

// A connected pair of TCP sockets through a listener on a port chosen by the system.
std::pair<int, int> TcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

TEST(AwaitEOF, Outcomes) {
  {  // The peer closes cleanly: no error, no reset, the deadline is EOFTimeout away.
    auto [c, s] = TcpPair();
    TcpStream ours(c, 5000ms);
    ::shutdown(s, SHUT_WR);
    auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(helpers::FullClose(ours));
    EXPECT_EQ(ours.resets, 0);
    EXPECT_GE(ours.deadline - before, helpers::EOFTimeout - 1s);
    ::close(s);
  }
  {  // The peer sends one more byte.
    auto [c, s] = TcpPair();
    TcpStream ours(c, 5000ms);
    ASSERT_EQ(::send(s, "x", 1, 0), 1);
    auto r = helpers::AwaitEOF(ours);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(helpers::ErrExpectedEOF()));
    EXPECT_EQ(r.error().Text(), "read data when expecting EOF");
    EXPECT_EQ(ours.resets, 1);
    ::close(s);
  }
  {  // A silent peer: the deadline error, and a reset.
    auto [c, s] = TcpPair();
    TcpStream ours(c, 100ms);
    auto r = helpers::AwaitEOF(ours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    EXPECT_EQ(ours.resets, 1);
    ::close(s);
  }
  {  // Closing fails: that error, a reset, nothing read.
    auto [c, s] = TcpPair();
    TcpStream ours(c, 100ms);
    ours.fail_close = true;
    ASSERT_EQ(::send(s, "x", 1, 0), 1);
    auto r = helpers::FullClose(ours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "close failed");
    EXPECT_EQ(ours.resets, 1);
    EXPECT_EQ(ours.deadline, std::chrono::system_clock::time_point{});
    ::close(s);
  }
}

TEST(PrivateNetwork, ErrorsAndSwitch) {
  auto e = pnet::NewError("bad key");
  EXPECT_EQ(e.Text(), "privnet: bad key");
  EXPECT_TRUE(pnet::IsPNetError(e));
  EXPECT_TRUE(pnet::IsPNetError(platform::Error::Wrap(e, "dial")));
  EXPECT_FALSE(pnet::IsPNetError(platform::Error("privnet: look-alike")));
  EXPECT_EQ(pnet::ErrNotInPrivateNetwork().Text(),
            "privnet: private network was not configured but is enforced by the environment");
  EXPECT_TRUE(pnet::IsPNetError(pnet::ErrNotInPrivateNetwork()));

  struct Case {
    const char* value;
    bool force;
  };
  for (const Case& c : {Case{"1", true}, Case{"1 ", false}, Case{"yes", false}, Case{"", false},
                        Case{"01", false}, Case{"true", false}, Case{nullptr, false}}) {
    EXPECT_EQ(pnet::ForcePrivateNetworkFrom(c.value), c.force) << (c.value ? c.value : "(unset)");
  }
}

// The switch is read once per process: a fresh run of this test program with it set.
TEST(PrivateNetwork, SwitchInAFreshProcess) {
  if (std::getenv("LIBP2P_FORCE_PNET") != nullptr) {
    EXPECT_TRUE(pnet::ForcePrivateNetwork());
    return;
  }
  EXPECT_FALSE(pnet::ForcePrivateNetwork());
  std::string cmd = "LIBP2P_FORCE_PNET=1 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=PrivateNetwork.SwitchInAFreshProcess > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(CoreServices, NullConnMgrAndConversions) {
  connmgr::NullConnMgr m;
  peer::ID p = peer::ID::FromRaw("p");
  bool called = false;
  m.TagPeer(p, "t", 5);
  m.UpsertTag(p, "t", [&](int v) {
    called = true;
    return v + 1;
  });
  m.Protect(p, "t");
  EXPECT_FALSE(called);
  EXPECT_FALSE(m.Unprotect(p, "t"));
  auto info = m.GetTagInfo(p);
  EXPECT_EQ(info.Value, 0);
  EXPECT_TRUE(info.Tags.empty() && info.Conns.empty());
  EXPECT_EQ(info.FirstSeen, std::chrono::system_clock::time_point{});
  EXPECT_EQ(&m.Notifee(), &network::GlobalNoopNotifiee());
  EXPECT_TRUE(m.Close());

  EXPECT_TRUE(protocol::ConvertToStrings({}).empty());
  EXPECT_EQ(protocol::ConvertFromStrings({"/a", "/b"}), (std::vector<protocol::ID>{"/a", "/b"}));

  struct FakeHost final : host::Host {
    peer::ID ID() const override { return peer::ID::FromRaw("h"); }
    std::vector<multiaddr::Multiaddr> Addrs() const override { return {multiaddr::StringCast("/ip4/1.2.3.4/udp/1/quic")}; }
    peerstore::Peerstore& Peerstore() override { std::abort(); }
    network::Network& Network() override { std::abort(); }
    host::ProtocolMux& Mux() override { std::abort(); }
    event::Bus& EventBus() override { std::abort(); }
    void SetStreamHandler(const protocol::ID&, network::StreamHandler) override {}
    void SetStreamHandlerMatch(const protocol::ID&, std::function<bool(const std::string&)>,
                               network::StreamHandler) override {}
    void RemoveStreamHandler(const protocol::ID&) override {}
    network::Task<platform::Result<void>> Connect(platform::concurrency::Context, peer::AddrInfo) override {
      co_return platform::Err("no connections");
    }
    platform::Result<void> Close() override { return {}; }
    network::Task<platform::Result<network::StreamPtr>> NewStream(platform::concurrency::Context, peer::ID,
                                                                  std::vector<protocol::ID>) override {
      co_return platform::Err("no streams");
    }
  };
  auto hi = host::InfoFromHost(FakeHost());
  EXPECT_EQ(hi.ID.raw(), "h");
  ASSERT_EQ(hi.Addrs.size(), 1u);

  EXPECT_EQ(peerstore::ErrNotFound().Text(), "item not found");
  EXPECT_EQ(mux::ErrReset().Text(), "stream reset");
  EXPECT_EQ(network::ErrNoConn().Text(), "no usable connection to peer");
  EXPECT_EQ(peerstore::ConnectedAddrTTL.count() + 1, peerstore::PermanentAddrTTL.count());
  EXPECT_EQ(network::MessageSizeMax, 4194304u);
}

}  // namespace
}  // namespace p2p::core
