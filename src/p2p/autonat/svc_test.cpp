// The AutoNAT answering service on real loopback hosts: a real dial back through the service's
// own dialing host, the refusal rules (a table over the request shapes), the throttle, the
// asker-side view of each answer, and the reachability detector's verdict from three services.
#include "p2p/autonat/svc.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/autonat/autonat.h"

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"

namespace p2p::autonat {
namespace {

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;
using multiaddr::StringCast;
using namespace std::chrono_literals;

struct TestHost {
  explicit TestHost(bool listen = true) : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext, listen)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~TestHost() { (void)h->Close(); }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
};

ServiceSettings Loopback() {
  ServiceSettings s;
  s.AllowPrivateAddrs = true;
  s.DialTimeout = 5s;
  return s;
}

std::shared_ptr<AutoNATService> Serve(TestHost& on, ServiceSettings s) {
  auto dialer = std::make_shared<TestHost>(false);
  // The service owns its dialer host; the test host record goes with it.
  std::shared_ptr<core::host::Host> dh(dialer, dialer->h.get());
  return AutoNATService::New(cc::Background(), on.h, dh, s);
}

int32_t StatusOf(const pb::Message& m) {
  EXPECT_EQ(m.GetType(), pb::Message_DIAL_RESPONSE);
  return m.GetDialResponse() ? m.GetDialResponse()->GetStatus() : -1;
}

TEST(AutoNATService, DialsBackTheAskerOverItsOwnHost) {
  TestHost asker, answerer;
  auto svc = Serve(answerer, Loopback());
  swarm::testing::Introduce(asker.n, answerer.n);

  auto client = NewAutoNATClient(*asker.h, [&] { return asker.n.sw->ListenAddresses(); }, 2s);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto ok = cc::BlockOn(client->DialBack(ctx, answerer.n.id));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, asker.n.Addr());
  // The dial back came from the service's own host, which let the connection go again.
  EXPECT_NE(svc->Dialer().ID(), answerer.n.id);

  // An address on the asker's IP where nothing listens: tried and failed.
  auto closed = NewAutoNATClient(*asker.h, [] { return std::vector<Multiaddr>{StringCast("/ip4/127.0.0.1/tcp/1")}; }, 2s);
  auto bad = cc::BlockOn(closed->DialBack(ctx, answerer.n.id));
  cancel();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsDialError(bad.error())) << bad.error().Text();
  svc->Close();
}

TEST(AutoNATService, RefusesWhatItMustNotDial) {
  TestHost answerer;
  auto open = Serve(answerer, Loopback());
  ServiceSettings strictSettings = Loopback();
  strictSettings.AllowPrivateAddrs = false;
  TestHost other;
  auto strict = Serve(other, strictSettings);

  const auto asker = core::peer::ID::FromRaw(std::string("\x00\x03" "abc", 5));
  const auto stranger = core::peer::ID::FromRaw(std::string("\x00\x03" "xyz", 5));
  const Multiaddr seen = StringCast("/ip4/127.0.0.1/tcp/40000");
  pb::Message response;
  response.type = pb::Message_DIAL_RESPONSE;
  pb::Message noPeer;
  noPeer.type = pb::Message_DIAL;
  noPeer.dial.emplace();

  struct Case {
    const char* name;
    AutoNATService* svc;
    pb::Message req;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"not a dial", open.get(), response, pb::Message_E_BAD_REQUEST, "expected Dial message"},
      {"no peer record", open.get(), noPeer, pb::Message_E_BAD_REQUEST, "missing peer info"},
      {"another peer's id", open.get(), newDialMessage({stranger, {StringCast("/ip4/127.0.0.1/tcp/1")}}),
       pb::Message_E_BAD_REQUEST, "peer id mismatch"},
      {"a third party's IP only", open.get(), newDialMessage({asker, {StringCast("/ip4/10.1.2.3/tcp/4001")}}),
       pb::Message_E_DIAL_REFUSED, "no dialable addresses"},
      {"no addresses", open.get(), newDialMessage({asker, {}}), pb::Message_E_DIAL_REFUSED, "no dialable addresses"},
      {"private address without the test switch", strict.get(),
       newDialMessage({asker, {StringCast("/ip4/127.0.0.1/tcp/40000")}}), pb::Message_E_DIAL_REFUSED,
       "no dialable addresses"},
  };
  for (const auto& c : cases) {
    pb::Message res = cc::BlockOn(c.svc->Answer(asker, seen, c.req));
    EXPECT_EQ(StatusOf(res), c.status) << c.name;
    EXPECT_EQ(res.GetDialResponse()->GetStatusText(), c.text) << c.name;
  }
  open->Close();
  strict->Close();
}

TEST(AutoNATService, ThrottlesPerPeerAndInAll) {
  TestHost answerer;
  ServiceSettings s = Loopback();
  s.ThrottlePeerMax = 2;
  s.ThrottleGlobalMax = 3;
  s.ThrottleInterval = 1h;
  s.DialTimeout = 2s;
  auto svc = Serve(answerer, s);
  const Multiaddr seen = StringCast("/ip4/127.0.0.1/tcp/40000");
  auto ask = [&](const char* raw) {
    auto id = core::peer::ID::FromRaw(std::string("\x00\x03", 2) + raw);
    // Nothing listens on port 1: every allowed request is tried and fails to dial.
    return StatusOf(cc::BlockOn(svc->Answer(id, seen, newDialMessage({id, {StringCast("/ip4/127.0.0.1/tcp/1")}}))));
  };
  EXPECT_EQ(ask("aaa"), pb::Message_E_DIAL_ERROR);
  EXPECT_EQ(ask("aaa"), pb::Message_E_DIAL_ERROR);
  EXPECT_EQ(ask("aaa"), pb::Message_E_DIAL_REFUSED);  // the peer's allowance is used up
  EXPECT_EQ(ask("bbb"), pb::Message_E_DIAL_ERROR);
  EXPECT_EQ(ask("ccc"), pb::Message_E_DIAL_REFUSED);  // the global allowance is used up
  svc->Close();
}

// A node asks three answering services to dial it back, as its reachability detector does. When
// nothing takes the dials on the addresses it gives, every service tries, fails and says so, and
// the node learns it is private; on the addresses it really listens on it learns it is public.
TEST(AutoNATService, TheDetectorLearnsItsReachabilityFromTheServices) {
  struct Case {
    const char* name;
    bool reachable;
    NATStatus want;
  };
  for (const Case& c : {Case{"dials refused", false, NATStatusPrivate}, Case{"dials taken", true, NATStatusPublic}}) {
    TestHost asker;
    TestHost answerers[3];
    std::shared_ptr<AutoNATService> services[3];
    for (int i = 0; i < 3; ++i) services[i] = Serve(answerers[i], Loopback());
    // Port 1 of loopback: nothing listens there, so every dial back is refused.
    GetAddrs addrs = [&asker, reachable = c.reachable] {
      return reachable ? asker.n.sw->ListenAddresses() : std::vector<Multiaddr>{StringCast("/ip4/127.0.0.1/tcp/1")};
    };
    Settings s;
    s.AutoNATBootDelay = 1h;  // the test runs the pass itself
    s.AutoNATIdentifyDelay = 200ms;
    s.AutoNATRequestTimeout = 20s;
    s.EOFTimeout = 2s;
    s.AllowNonPublicAddrs = true;
    auto nat = AmbientAutoNAT::NewAutoNAT(cc::Background(), *asker.h, addrs, s);
    for (auto& a : answerers) {
      auto r = cc::BlockOn(asker.h->Connect(cc::Background(), {a.n.id, a.n.sw->ListenAddresses()}));
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    }
    // The detector learns from identify which peers answer AutoNAT.
    for (int i = 0; i < 600 && nat->getPeers().size() < 3; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(nat->getPeers().size(), 3u) << c.name;
    cc::BlockOn(nat->autodetect());
    EXPECT_EQ(nat->Status(), c.want) << c.name;
    if (c.want == NATStatusPublic) {
      auto pub = nat->PublicAddr();
      ASSERT_TRUE(pub) << c.name;
      EXPECT_EQ(*pub, asker.n.Addr()) << c.name;
    } else {
      EXPECT_EQ(nat->PublicAddr().error().Text(), "NAT Status is not public") << c.name;
    }
    nat->Close();
    for (auto& svc : services) svc->Close();
  }
}

}  // namespace
}  // namespace p2p::autonat
