// mDNS services on the real multicast group 224.0.0.251:5353: two services find each other
// and hand on both address forms; what is announced for TCP, QUIC-only and address-less hosts;
// forged and malformed packets; receivers; the interval and the loop's end.
//
// Other programs on this machine may speak on the group at the same time, so every check looks
// for the peers and instances of its own hosts only. Where the machine refuses multicast, the
// test runs itself again (as root) in a network namespace of its own whose loopback interface
// carries multicast, and skips only when that cannot be made.
#include "p2p/discovery/mdns/mdns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "multiaddr/protocol.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/log/sink.h"
#include "platform/net/udp.h"
#include "platform/testing/log_capture.h"

namespace p2p::discovery::mdns {
namespace {

using platform::testing::LogCapture;

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using multiaddr::Multiaddr;
using platform::Bytes;
using platform::Result;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}


// Sends a datagram to the group and waits for it to come back: false where multicast is refused.
bool MulticastLoops() {
  auto s = platform::net::UdpSocket::BindMulticast(
      platform::net::UdpEndpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353));
  if (!s) return false;
  // Not a DNS message (too short), so services listening on the group drop it.
  const std::string probe = "zuln" + std::to_string(getpid());
  const Bytes b(probe.begin(), probe.end());
  auto to = platform::net::UdpEndpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
  for (int i = 0; i < 5; ++i) {
    auto sent = (*s)->TrySendTo(b, to);
    if (!sent || !*sent) return false;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    for (;;) {
      uint8_t buf[1500];
      auto r = cc::BlockOn((*s)->ReceiveFrom(buf, until));
      if (!r) break;
      if (std::string(reinterpret_cast<char*>(buf), r->first) == probe) {
        (*s)->Close();
        return true;
      }
    }
  }
  (*s)->Close();
  return false;
}

// How the current test may use multicast: here, in a namespace of its own (the test has then
// run there and its result is known), or not at all.
enum class Where { Here, RanInNamespace, Skip };

Where PrepareMulticast(std::string* why) {
  if (std::getenv("ZULN_MDNS_FORCE_NETNS") == nullptr && MulticastLoops()) return Where::Here;
  if (std::getenv("ZULN_MDNS_IN_NETNS") != nullptr) {
    *why = "multicast refused inside the test's own network namespace";
    return MulticastLoops() ? Where::Here : Where::Skip;
  }
  if (::geteuid() != 0) {
    *why = "multicast refused and not root";
    return Where::Skip;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Exit 97 says the namespace could not be made; anything else is the test's own result.
  const std::string cmd =
      "unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo "
      "|| exit 97; ZULN_MDNS_IN_NETNS=1 exec /proc/" +
      std::to_string(getpid()) + "/exe --gtest_filter=" + filter + "' > /tmp/zuln_mdns_netns_" +
      std::to_string(getpid()) + ".log 2>&1";
  const int rc = std::system(cmd.c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 97) {
    *why = "multicast refused and no network namespace could be made";
    return Where::Skip;
  }
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the run in the test's own network namespace failed; see "
                                                     << "/tmp/zuln_mdns_netns_" << getpid() << ".log";
  return Where::RanInNamespace;
}

#define NEED_MULTICAST()                                  \
  do {                                                    \
    std::string why;                                      \
    switch (PrepareMulticast(&why)) {                     \
      case Where::Here: break;                            \
      case Where::RanInNamespace: return;                 \
      case Where::Skip: GTEST_SKIP() << why;              \
    }                                                     \
  } while (0)

struct TestHost {
  explicit TestHost(bool listen = true) : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext, listen)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~TestHost() { (void)h->Close(); }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
};

// Records every peer handed to it.
struct Recorder final : Notifee {
  cc::Task<void> HandlePeerFound(core::peer::AddrInfo pi) override {
    std::lock_guard<std::mutex> l(mu);
    found.push_back(std::move(pi));
    co_return;
  }
  size_t Count(const core::peer::ID& p) {
    std::lock_guard<std::mutex> l(mu);
    return size_t(std::count_if(found.begin(), found.end(), [&](const core::peer::AddrInfo& a) { return a.ID == p; }));
  }
  std::optional<core::peer::AddrInfo> Of(const core::peer::ID& p) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& a : found) {
      if (a.ID == p) return a;
    }
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<core::peer::AddrInfo> found;
};

uint16_t PortOf(const Multiaddr& a, int code) { return uint16_t(std::stoi(*a.ValueForProtocol(code))); }

TEST(Mdns, TwoServicesFindEachOtherAndHandOnBothForms) {
  NEED_MULTICAST();
  TestHost a, b;
  LogCapture logs;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  Settings quick;
  quick.QueryTimeout = 1s;
  auto sa = NewMdnsService(ctx, a.h, 1s, "", logs.Logger(), quick);
  auto sb = NewMdnsService(ctx, b.h, 1s, ServiceTag, {}, quick);
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sb) << sb.error().Text();
  auto ra = std::make_shared<Recorder>(), ra2 = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  (*sa)->RegisterNotifee(ra);
  (*sa)->RegisterNotifee(ra2);
  (*sa)->RegisterNotifee(ra2);
  (*sb)->RegisterNotifee(rb);
  ASSERT_TRUE(Eventually([&] { return ra->Count(b.n.id) > 0 && rb->Count(a.n.id) > 0 && ra2->Count(b.n.id) >= 2; }));
  // Own announcements are seen and skipped.
  EXPECT_TRUE(Eventually([&] { return logs.Has("got our own mdns entry, skipping"); }));
  EXPECT_EQ(ra->Count(a.n.id), 0u);

  const auto found = *ra->Of(b.n.id);
  const uint16_t port = PortOf(b.n.Addr(), multiaddr::P_TCP);
  ASSERT_EQ(found.Addrs.size(), 2u);
  EXPECT_EQ(found.Addrs[0].String(), "/ip4/127.0.0.1/tcp/" + std::to_string(port));
  EXPECT_EQ(found.Addrs[1].String(), "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic");
  // What was found leads to the peer.
  EXPECT_TRUE(cc::BlockOn(a.h->Connect(cc::Background(), found)));

  // One unregistration removes one of the two entries of a receiver registered twice.
  (*sa)->UnregisterNotifee(ra2);
  (*sa)->UnregisterNotifee(std::make_shared<Recorder>());  // not registered: nothing happens
  const size_t before = ra2->Count(b.n.id), beforeA = ra->Count(b.n.id);
  ASSERT_TRUE(Eventually([&] { return ra->Count(b.n.id) >= beforeA + 4; }));
  // Once per entry now (one entry may have been handed out while unregistering).
  const size_t gainedA = ra->Count(b.n.id) - beforeA, gained = ra2->Count(b.n.id) - before;
  EXPECT_LE(gained, gainedA + 2);
  EXPECT_GE(gained + 1, gainedA);

  cancel();
  EXPECT_TRUE(Eventually([&] { return logs.Has("mdns service halting"); }));
}

// Asks the group for the service from a port of its own (a legacy query, answered directly)
// and returns the SRV port and the A records of `id`'s instance.
struct Announced {
  uint16_t port = 0;
  std::vector<std::string> ips;
  std::vector<std::string> txt;
};
std::optional<Announced> Ask(const core::peer::ID& id) {
  auto s = platform::net::UdpSocket::Bind(platform::net::UdpEndpoint(boost::asio::ip::address_v4::any(), 0));
  if (!s) return std::nullopt;
  Message q;
  q.id = 7;
  q.questions.push_back({ParseName(std::string(ServiceTag) + ".local."), TypePTR});
  auto group = platform::net::UdpEndpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    (void)(*s)->TrySendTo(*Pack(q), group);
    const auto round = std::chrono::steady_clock::now() + 500ms;
    for (;;) {
      uint8_t buf[MaxPacketSize];
      auto r = cc::BlockOn((*s)->ReceiveFrom(buf, round));
      if (!r) break;
      auto m = Unpack(platform::ByteView(buf, r->first));
      if (!m || m->id != 7) continue;
      Announced out;
      bool mine = false;
      for (const auto* list : {&m->answers, &m->additionals}) {
        for (const auto& rr : *list) {
          if (rr.type == TypeSRV && !rr.name.empty() && rr.name[0] == id.String()) {
            mine = true;
            out.port = rr.port;
          }
          if (rr.type == TypeTXT && !rr.name.empty() && rr.name[0] == id.String()) out.txt = rr.txt;
          if (rr.type == TypeA) {
            out.ips.push_back(std::to_string(rr.ip[0]) + "." + std::to_string(rr.ip[1]) + "." + std::to_string(rr.ip[2]) +
                              "." + std::to_string(rr.ip[3]));
          }
        }
      }
      if (mine) {
        (*s)->Close();
        return out;
      }
    }
  }
  (*s)->Close();
  return std::nullopt;
}

// A transport that only pretends to listen on QUIC addresses.
struct QuicListenOnly final : core::transport::Transport {
  struct L final : core::transport::Listener {
    explicit L(multiaddr::Multiaddr m) : a(std::move(m)) {}
    Result<std::shared_ptr<core::transport::CapableConn>> Accept() override { return platform::Err("closed"); }
    cc::Task<Result<std::shared_ptr<core::transport::CapableConn>>> AsyncAccept() override {
      auto op = cc::AsyncRecv(closed);
      co_await std::move(op);
      co_return platform::Err("closed");
    }
    std::string Addr() const override { return a.String(); }
    Result<void> Close() override {
      if (!done.exchange(true)) closed.Close();
      return {};
    }
    multiaddr::Multiaddr Multiaddr() const override { return a; }
    multiaddr::Multiaddr a;
    cc::Chan<cc::Empty> closed = cc::Chan<cc::Empty>::Make(0);
    std::atomic<bool> done{false};
  };
  bool CanDial(const Multiaddr&) const override { return false; }
  Result<std::shared_ptr<core::transport::CapableConn>> Dial(const cc::Context&, const Multiaddr&,
                                                             const core::peer::ID&) override {
    return platform::Err("no");
  }
  cc::Task<Result<std::shared_ptr<core::transport::CapableConn>>> AsyncDial(cc::Context, Multiaddr,
                                                                            core::peer::ID) override {
    co_return platform::Err("no");
  }
  Result<std::shared_ptr<core::transport::Listener>> Listen(const Multiaddr& a) override {
    return std::shared_ptr<core::transport::Listener>(std::make_shared<L>(a));
  }
  std::vector<int> Protocols() const override { return {multiaddr::P_QUIC}; }
  bool Proxy() const override { return false; }
  std::string TypeName() const override { return "quic-listen-only"; }
  std::string String() const override { return "QUIC"; }
};

TEST(Mdns, AnnouncesTheFirstTcpPortElseTheFirstQuicPortElse4001) {
  NEED_MULTICAST();
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  // TCP on two IPs of loopback: both IPs, the first port.
  {
    TestHost h(false);
    ASSERT_TRUE(h.n.sw->Listen({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"), multiaddr::StringCast("/ip4/127.0.0.2/tcp/0")}));
    auto s = NewMdnsService(ctx, h.h, 1s, "");
    ASSERT_TRUE(s) << s.error().Text();
    auto got = Ask(h.n.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, PortOf(h.n.sw->ListenAddresses().at(0), multiaddr::P_TCP));
    EXPECT_NE(std::find(got->ips.begin(), got->ips.end(), "127.0.0.1"), got->ips.end());
    EXPECT_NE(std::find(got->ips.begin(), got->ips.end(), "127.0.0.2"), got->ips.end());
    EXPECT_EQ(got->txt, std::vector<std::string>{h.n.id.String()});
  }
  // QUIC only: the QUIC port, no warning.
  {
    TestHost h(false);
    ASSERT_TRUE(h.n.sw->AddTransport(std::make_shared<QuicListenOnly>()));
    ASSERT_TRUE(h.n.sw->Listen({multiaddr::StringCast("/ip4/127.0.0.1/udp/4711/quic")}));
    LogCapture logs;
    auto s = NewMdnsService(ctx, h.h, 1s, "", logs.Logger());
    ASSERT_TRUE(s) << s.error().Text();
    auto got = Ask(h.n.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, 4711);
    EXPECT_FALSE(logs.Has("failed to find good external addr from peerhost"));
  }
  // No listen address: the network's error as a warning, and 4001.
  {
    TestHost h(false);
    LogCapture logs;
    auto s = NewMdnsService(ctx, h.h, 1s, "", logs.Logger());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(logs.Has("level=warn")) << logs.sink->Text();
    auto got = Ask(h.n.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, 4001);
  }
  cancel();
}

// A response for the service with the given text record and address records.
Bytes Forged(const std::string& instance, const std::vector<std::string>& txt, bool withA) {
  Message m;
  m.response = true;
  const Name svc = ParseName(std::string(ServiceTag) + ".local.");
  Name inst = svc;
  inst.insert(inst.begin(), instance);
  RR ptr{svc, TypePTR, ClassINET, false, 120};
  ptr.target = inst;
  RR srv{inst, TypeSRV, ClassINET, true, 120};
  srv.target = ParseName("forged-" + instance);
  srv.port = 9;
  RR t{inst, TypeTXT, ClassINET, true, 120};
  t.txt = txt;
  RR a{srv.target, withA ? TypeA : TypeAAAA, ClassINET, true, 120};
  a.ip = withA ? Bytes{127, 0, 0, 9} : Bytes(16, 1);
  m.answers = {ptr};
  m.additionals = {srv, t, a};
  return *Pack(m);
}

TEST(Mdns, ForgedAndMalformedPacketsGetALogLineAndNothingElse) {
  NEED_MULTICAST();
  TestHost h;
  LogCapture logs;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto s = NewMdnsService(ctx, h.h, 1s, "", logs.Logger());
  ASSERT_TRUE(s) << s.error().Text();
  auto rec = std::make_shared<Recorder>();
  (*s)->RegisterNotifee(rec);
  auto sender = *platform::net::UdpSocket::Bind(platform::net::UdpEndpoint(boost::asio::ip::address_v4::any(), 0));
  auto group = platform::net::UdpEndpoint(boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
  const std::string tag = std::to_string(getpid());
  struct Case {
    Bytes packet;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Bytes{0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1}, "failed to unpack mdns packet from"},
      {Forged("bad-" + tag, {"not-a-peer-id-" + tag}, true), "Error parsing peer ID from mdns entry: "},
      {Forged("v6-" + tag, {"QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ"}, false),
       "Error parsing multiaddr from mdns entry: "},
  };
  for (const auto& c : cases) {
    // Sent until the service has been in a query when one arrived.
    EXPECT_TRUE(Eventually([&] {
      (void)sender->TrySendTo(c.packet, group);
      std::this_thread::sleep_for(100ms);
      return logs.Has(c.line);
    })) << c.line;
  }
  sender->Close();
  EXPECT_EQ(rec->Count(*core::peer::Decode("QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ")), 0u);
  // The service still answers.
  auto got = Ask(h.n.id);
  EXPECT_TRUE(got);
  // After Close it does not, but its queries go on.
  ASSERT_TRUE((*s)->Close());
  logs.sink->Clear();
  EXPECT_TRUE(Eventually([&] { return logs.Has("starting mdns query"); }));
  cancel();
}

TEST(Mdns, NonPositiveIntervalIsFiveSecondsWithAWarning) {
  TestHost h;
  LogCapture logs;
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  // Whether or not multicast works here, the service starts (a refused send is logged).
  auto s = NewMdnsService(ctx, h.h, -3s, "", logs.Logger());
  if (!s) GTEST_SKIP() << "no multicast socket: " << s.error().Text();
  EXPECT_TRUE(logs.Has("is not positive; using 5s"));
  cancel();
}

}  // namespace
}  // namespace p2p::discovery::mdns
