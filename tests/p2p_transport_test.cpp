// Two processes on loopback: this test starts itself again as a child that listens on a port
// chosen at run time with TCP + secio + yamux and reports every inbound upgrade on its standard
// output. The parent dials it with a wrong expected peer (both sides fail, each with its own
// clear error), sends it garbage (the child reports why it refused), and then connects for
// real: streams opened by either side carry data both ways, checked on both sides. A second
// child runs a private network: no key, another key, no common security and no common
// multiplexer each fail on both sides before the right key carries the same streams.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/pnet/protector.h"
#include "p2p/pnet/psk.h"
#include "p2p/transport/testing.h"
#include "platform/net/tcp.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using p2p::transport::testing::NewPeer;
using p2p::transport::testing::Pattern;
using p2p::transport::testing::ReadAll;
namespace conc = platform::concurrency;
namespace net = platform::net;

constexpr const char* kChildEnv = "ZULN_P2P_TRANSPORT_CHILD";
constexpr const char* kChildKeyEnv = "ZULN_P2P_TRANSPORT_SWARM_KEY";
constexpr size_t kParentBytes = 1 << 20;
constexpr size_t kChildBytes = 500 * 1024;

// --- the child ---

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// Echoes one stream the parent opens, then opens one of its own and checks the echo.
void ServeConnection(std::shared_ptr<p2p::core::transport::CapableConn> c) {
  auto s = c->AcceptStream();
  if (!s) return Say("CHILD STREAM BAD accept: " + s.error().Text());
  auto data = ReadAll(**s);
  if (!data) return Say("CHILD STREAM BAD read: " + data.error().Text());
  if (!(*s)->Write(*data) || !(*s)->Close()) return Say("CHILD STREAM BAD echo");
  auto mine = c->OpenStream();
  if (!mine) return Say("CHILD STREAM BAD open: " + mine.error().Text());
  if (!(*mine)->Write(Pattern(kChildBytes, 9)) || !(*mine)->Close()) return Say("CHILD STREAM BAD write");
  auto back = ReadAll(**mine);
  if (!back || *back != Pattern(kChildBytes, 9)) return Say("CHILD STREAM BAD echo mismatch");
  Say("CHILD STREAM OK " + std::to_string(data->size()));
}

TEST(P2pTransportChild, Run) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of P2pTransport tests";
  auto peer = NewPeer();
  // A private network when the parent hands us a swarm.key's text.
  if (const char* key = std::getenv(kChildKeyEnv)) {
    auto protector = p2p::pnet::PSKProtector::FromSwarmKey(platform::AsBytes(std::string(key)));
    if (!protector) return Say("KEY ERR " + protector.error().Text());
    peer.up->Protector = *protector;
  }
  auto raw = *net::TcpListener::Listen(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), 0));
  Say("LISTEN " + p2p::transport::tcp::FromEndpoint(raw->LocalEndpoint()).String() + " " + peer.id.String());
  std::vector<std::thread> served;
  std::vector<std::shared_ptr<p2p::core::transport::CapableConn>> conns;
  // The parent closes our standard input when it is done.
  std::thread stopper([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    raw->Close();
  });
  for (;;) {
    auto c = conc::BlockOn(raw->Accept());
    if (!c) break;
    auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 30s);
    auto up = conc::BlockOn(peer.up->UpgradeInbound(ctx, *peer.tpt, p2p::transport::tcp::NewRawConn(*c)));
    cancel();
    if (!up) {
      Say("UPGRADE ERR " + up.error().Text());
      continue;
    }
    Say("UPGRADE OK " + (*up)->RemotePeer().String());
    conns.push_back(*up);
    served.emplace_back(ServeConnection, *up);
  }
  for (auto& t : served) t.join();
  stopper.join();
}

// With LIBP2P_FORCE_PNET=1 and no protector, every upgrade is refused before a byte is sent.
TEST(P2pTransportChild, ForcedPrivateNetwork) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of P2pTransport tests";
  auto peer = NewPeer();
  auto [mine, theirs] = p2p::transport::testing::RawPair();
  auto r = conc::BlockOn(peer.up->UpgradeOutbound({}, *peer.tpt, mine, peer.id));
  Say(r ? std::string("UPGRADE OK") : "UPGRADE ERR " + r.error().Text());
  Say(mine->IsClosed() ? "CLOSED" : "OPEN");
}

// --- the parent ---

class Child {
 public:
  explicit Child(std::string test = "Run", std::vector<std::string> extraEnv = {}) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=1");
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=P2pTransportChild." + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // The next line the child prints that starts with `prefix` (others are GoogleTest's).
  std::optional<std::string> Line(const std::string& prefix, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // Closes the child's input and waits for its exit status.
  int Finish() {
    close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

// Dials the child for real, carries a stream each way with the data checked (`seed` varies our
// bytes) and lets the child end.
template <class Peer, class Addr, class Id>
void StreamsBothWaysThenTheChildEnds(Child& child, Peer& me, const Addr& addr, const Id& childID, int seed) {
  auto c = me.tpt->Dial({}, addr, childID);
  ASSERT_TRUE(c) << c.error().Text();
  auto ok = child.Line("UPGRADE ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "OK " + me.id.String());
  auto s = *(*c)->OpenStream();
  ASSERT_TRUE(s->Write(Pattern(kParentBytes, seed)));
  ASSERT_TRUE(s->Close());
  auto echoed = ReadAll(*s);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, Pattern(kParentBytes, seed));
  auto theirs = (*c)->AcceptStream();
  ASSERT_TRUE(theirs) << theirs.error().Text();
  auto data = ReadAll(**theirs);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Pattern(kChildBytes, 9));
  ASSERT_TRUE((*theirs)->Write(*data));
  ASSERT_TRUE((*theirs)->Close());
  auto done = child.Line("CHILD STREAM ");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "OK " + std::to_string(kParentBytes));
  (void)(*c)->Close();
  const int status = child.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(P2pTransport, TwoProcessesOverTcpSecioYamux) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  Child child;
  auto listen = child.Line("LISTEN ");
  ASSERT_TRUE(listen) << "the child did not start";
  const auto space = listen->find(' ');
  const auto addr = multiaddr::StringCast(listen->substr(0, space));
  const auto childID = *p2p::core::peer::Decode(listen->substr(space + 1));
  auto me = NewPeer();

  // A wrong expected peer: we refuse the child's key; the child sees us leave mid-handshake.
  auto wrong = me.tpt->Dial({}, addr, NewPeer().id);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(p2p::core::sec::ErrPeerIDMismatch())) << wrong.error().Text();
  auto childSide = child.Line("UPGRADE ");
  ASSERT_TRUE(childSide);
  EXPECT_TRUE(childSide->starts_with("ERR failed to negotiate security protocol: secio")) << *childSide;

  // Garbage instead of a handshake: the child refuses it and says why; we see the close.
  {
    auto ep = *p2p::transport::tcp::ToEndpoint(addr);
    auto raw = p2p::transport::tcp::NewRawConn(*conc::BlockOn(net::TcpConn::Connect({}, ep)));
    std::string junk(300, 'x');
    ASSERT_TRUE(raw->Write(platform::AsBytes(junk)));
    auto refused = child.Line("UPGRADE ");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("ERR failed to negotiate security protocol: ")) << *refused;
    uint8_t buf[256];
    platform::Result<size_t> r;
    while ((r = raw->Read(buf))) {
    }
    EXPECT_FALSE(r);
  }

  // The real thing.
  StreamsBothWaysThenTheChildEnds(child, me, addr, childID, 4);
}

}  // namespace

namespace {

TEST(P2pTransport, ForcedPrivateNetworkWithoutProtector) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  Child child("ForcedPrivateNetwork", {"LIBP2P_FORCE_PNET=1"});
  auto r = child.Line("UPGRADE ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ERR privnet: private network was not configured but is enforced by the environment");
  auto closed = child.Line("CLOSED");
  EXPECT_TRUE(closed);
  const int status = child.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

p2p::pnet::PSK KeyOf(uint8_t seed) {
  p2p::pnet::PSK k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

// The child runs a private network. Each way an upgrade can fail across the two processes
// fails on both sides, each with its own error, and the right key then carries streams.
TEST(P2pTransport, FailuresAcrossProcessesInAPrivateNetwork) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  const auto key = KeyOf(1);
  Child child("Run", {std::string(kChildKeyEnv) + "=" + p2p::pnet::EncodeV1PSK(key)});
  auto listen = child.Line("LISTEN ");
  ASSERT_TRUE(listen) << "the child did not start";
  const auto space = listen->find(' ');
  const auto addr = multiaddr::StringCast(listen->substr(0, space));
  const auto childID = *p2p::core::peer::Decode(listen->substr(space + 1));

  struct Case {
    const char* name;
    std::vector<std::string> security, muxers;
    std::optional<p2p::pnet::PSK> key;
    std::string ours;    // the start of our error
    std::string theirs;  // the start of the child's
  };
  const Case cases[] = {
      {"no swarm key", {"/secio/1.0.0"}, {"/yamux/1.0.0"}, std::nullopt, "failed to negotiate security protocol: ",
       "failed to negotiate security protocol: privnet: "},
      {"another swarm key", {"/secio/1.0.0"}, {"/yamux/1.0.0"}, KeyOf(2),
       "failed to negotiate security protocol: privnet: ", "failed to negotiate security protocol: privnet: "},
      {"no common security", {"/tls/1.0.0"}, {"/yamux/1.0.0"}, key,
       "failed to negotiate security protocol: protocol not supported", "failed to negotiate security protocol: "},
      {"no common multiplexer", {"/secio/1.0.0"}, {"/mplex/6.7.0"}, key,
       "failed to negotiate stream multiplexer: protocol not supported", "failed to negotiate stream multiplexer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto me = NewPeer(c.security, c.muxers);
    if (c.key) me.up->Protector = std::make_shared<p2p::pnet::PSKProtector>(*c.key);
    auto r = me.tpt->Dial({}, addr, childID);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.ours)) << r.error().Text();
    auto theirs = child.Line("UPGRADE ");
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirs->starts_with("ERR " + c.theirs)) << *theirs;
  }

  auto me = NewPeer();
  me.up->Protector = std::make_shared<p2p::pnet::PSKProtector>(key);
  StreamsBothWaysThenTheChildEnds(child, me, addr, childID, 5);
}

}  // namespace
