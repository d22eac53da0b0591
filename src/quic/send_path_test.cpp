// The datagram path under faults a loopback never shows by itself: sends the host refuses, and
// a peer that restarted and forgot its connections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "platform/crypto/hash.h"
#include "quic/session.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Background;
using testing::Endpoints;
using testing::eventually;

// Writes `n` pseudo-random bytes and returns their SHA-256; stops at the first write error.
std::pair<platform::crypto::Hash32, std::optional<Error>> writeAll(Stream& s, size_t n) {
  std::mt19937 rng(7);
  platform::crypto::Sha256Hasher h;
  Bytes buf(64 * 1024);
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, buf.size());
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<uint8_t>(rng());
    h.Write(ByteView(buf.data(), k));
    auto r = s.Write(ByteView(buf.data(), k));
    if (r.err) return {h.Sum(), r.err};
    left -= k;
  }
  (void)s.Close();
  return {h.Sum(), std::nullopt};
}

std::pair<platform::crypto::Hash32, size_t> readAll(Stream& s) {
  platform::crypto::Sha256Hasher h;
  Bytes buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    auto r = s.Read(buf);
    h.Write(ByteView(buf.data(), r.n));
    total += r.n;
    if (r.err) break;
  }
  return {h.Sum(), total};
}

// ---- refused sends ----

// The body runs inside a network namespace of its own whose firewall refuses 1 % of the UDP
// datagrams sent (the send call fails with EPERM), as a host firewall's output rule does: the
// parent test sets it up and runs this binary again there.
constexpr const char* kInRefusingNamespace = "ZULN_QUIC_IN_REFUSING_NETNS";

TEST(RefusedSends, AreLostPacketsAndTheTransferGoesOn) {
  if (std::getenv(kInRefusingNamespace) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (std::system("command -v nft >/dev/null && command -v unshare >/dev/null") != 0)
      GTEST_SKIP() << "needs nft and unshare";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string cmd =
        std::string("unshare --net sh -c 'ip link set lo up && "
                    "nft add table inet refuse && "
                    "nft add chain inet refuse out \"{ type filter hook output priority 0; }\" && "
                    "nft add rule inet refuse out meta l4proto udp numgen random mod 100 \"<\" 1 drop && ") +
        kInRefusingNamespace + "=1 exec \"" + self +
        "\" --gtest_filter=RefusedSends.AreLostPacketsAndTheTransferGoesOn'";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "the transfer inside the namespace failed (its output is above)";
    return;
  }

  // Inside the namespace: 16 MiB over one stream, every packet's send at risk of refusal.
  Endpoints e;
  // Handshake datagrams may be refused too: the handshake resends them.
  auto [dialed, accepted] = e.connect(nullptr, std::chrono::seconds(60));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  ASSERT_TRUE(accepted);

  constexpr size_t kSize = 16 << 20;
  auto up = (*dialed)->OpenStreamSync(Background());
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  std::pair<platform::crypto::Hash32, std::optional<Error>> sent;
  std::thread writer([&] { sent = writeAll(**up, kSize); });
  auto down = accepted->AcceptStream(Background());
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  auto [got, n] = readAll(**down);
  writer.join();
  EXPECT_FALSE(sent.second) << sent.second->Text();
  EXPECT_EQ(n, kSize);
  EXPECT_EQ(got, sent.first);
  // The firewall did refuse some, and neither connection ended over it.
  EXPECT_GT(e.clientConn->RefusedSends(), 0u);
  EXPECT_FALSE((*dialed)->Context().Err().has_value());
  EXPECT_FALSE(accepted->Context().Err().has_value());
  EXPECT_TRUE((*dialed)->Close().has_value());
}

// ---- a restarted peer ----

// A server with a stateless reset key, a client connection to it with a stream, and the
// server's restart: it goes without a word (its sessions are destroyed, nothing is sent) and a
// new one with the same key takes its port.
struct RestartedServer {
  Endpoints e{[] {
    Config c;
    c.StatelessResetKey = std::make_shared<const Bytes>(Bytes(32, 0x5a));
    return c;
  }()};
  Config clientConf;
  std::shared_ptr<Session> dialed;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<packetConn> pconn;
  std::shared_ptr<baseServer> restarted;

  // With `serverSent`, the server has sent the client stream data before it goes.
  explicit RestartedServer(bool serverSent = false) {
    // A long idle time-out and keep-alive, as the hosts use: only a reset ends it soon.
    clientConf.IdleTimeout = std::chrono::seconds(60);
    clientConf.KeepAlive = true;
    auto [d, accepted] = e.connect(&clientConf);
    if (!d) {
      ADD_FAILURE() << d.error().Text();
      return;
    }
    dialed = *d;
    auto s = dialed->OpenStreamSync(Background());
    if (!s || s.value()->Write(Bytes(1000, 1)).err || !accepted) {
      ADD_FAILURE() << "no stream";
      return;
    }
    stream = *s;
    auto in = accepted->AcceptStream(Background());
    if (!in) {
      ADD_FAILURE() << in.error().Text();
      return;
    }
    if (serverSent) {
      EXPECT_FALSE(in.value()->Write(Bytes(1000, 3)).err);
      Bytes buf(1000);
      size_t got = 0;
      while (got < buf.size()) {
        auto r = stream->Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
        got += r.n;
        if (r.err) break;
      }
      EXPECT_EQ(got, buf.size());
    }

    const auto at = e.serverSock->LocalEndpoint();
    testing::closeAndWait(*e.serverConn);
    std::shared_ptr<platform::net::UdpSocket> sock;
    EXPECT_TRUE(eventually([&] {
      auto r = platform::net::UdpSocket::Bind(at);
      if (r) sock = *r;
      return r.has_value();
    }));
    pconn = newUDPPacketConn(sock);
    auto tls = testing::tlsFor(e.serverKey);
    auto r = Listen(pconn, &tls, &e.serverConf);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (r) restarted = *r;
  }
  ~RestartedServer() {
    if (restarted) (void)restarted->Close();
    if (pconn) testing::closeAndWait(*pconn);
  }

  // Waits (up to 20 s) for the old connection to end; how long it took.
  std::optional<Duration> oldConnectionEnds() const {
    const auto from = std::chrono::steady_clock::now();
    auto ended = [&] { return dialed->Context().Err().has_value(); };
    while (!ended() && std::chrono::steady_clock::now() - from < 20s) std::this_thread::sleep_for(5ms);
    if (!ended()) return std::nullopt;
    return std::chrono::steady_clock::now() - from;
  }
  std::optional<Error> oldConnectionError() const {
    auto* qs = dynamic_cast<quicSession*>(dialed.get());
    return qs ? qs->runError() : std::nullopt;
  }
};

TEST(StatelessReset, RestartedServerEndsTheConnectionItForgot) {
  RestartedServer r;
  ASSERT_TRUE(r.stream && r.restarted);
  // The client's next packets meet the reset and end its connection at once.
  (void)r.stream->Write(Bytes(1000, 2));
  auto took = r.oldConnectionEnds();
  ASSERT_TRUE(took) << "the forgotten connection lived on";
  EXPECT_LT(*took, 10s);
  auto err = r.oldConnectionError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "received a stateless reset");
}

// The client was receiving and has nothing to send: the server's silence after its data makes
// the client ask, and the restarted server's reset ends the connection.
TEST(StatelessReset, SilencedSenderIsAskedAndTheResetEndsTheConnection) {
  RestartedServer r(/*serverSent=*/true);
  ASSERT_TRUE(r.stream && r.restarted);
  auto took = r.oldConnectionEnds();
  ASSERT_TRUE(took) << "the forgotten connection lived on";
  EXPECT_LT(*took, 10s);
  auto err = r.oldConnectionError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "received a stateless reset");
}

// The old connection has nothing to send (its stream is quiet, its keep-alive 30 s away): the
// new connection to the same address probes it, and the reset ends it.
TEST(StatelessReset, NewConnectionToTheSameAddressEndsTheForgottenOne) {
  RestartedServer r;
  ASSERT_TRUE(r.stream && r.restarted);
  // A restart takes its time: the old connection has not heard from the peer for a while (one
  // that heard from it within the last second is not asked).
  std::this_thread::sleep_for(1200ms);
  std::thread acceptor([&] { (void)r.restarted->Accept(Background()); });
  auto fresh = r.e.dial(&r.clientConf);
  acceptor.join();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  auto took = r.oldConnectionEnds();
  ASSERT_TRUE(took) << "the forgotten connection lived on beside the new one";
  EXPECT_LT(*took, 10s);
  auto err = r.oldConnectionError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "received a stateless reset");
  // The new one lives on.
  EXPECT_FALSE((*fresh)->Context().Err().has_value());
  EXPECT_TRUE((*fresh)->Close().has_value());
}

}  // namespace
}  // namespace quic
