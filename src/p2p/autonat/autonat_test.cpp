// Reachability detection over real loopback hosts whose AutoNAT answers are set by the test:
// the confidence table pass by pass, how many peers each pass asks, the public-address check,
// and a detector that never meets an AutoNAT peer.
#include "p2p/autonat/autonat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/testing/log_capture.h"

namespace p2p::autonat {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using multiaddr::StringCast;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

enum Mode : int { kOK, kDialError, kRefused };

struct AnswerState {
  std::atomic<int> mode{kOK};
  std::atomic<int> asked{0};
  Multiaddr reached;
};

cc::Task<void> Answer(std::shared_ptr<AnswerState> st, network::StreamPtr s) {
  pb::Message req;
  auto rd = ReadMessage(*s, req, std::chrono::system_clock::now() + 20s);
  (void)co_await std::move(rd);
  st->asked.fetch_add(1);
  pb::Message res;
  res.type = pb::Message_DIAL_RESPONSE;
  res.dialResponse.emplace();
  switch (st->mode.load()) {
    case kOK:
      res.dialResponse->addr = st->reached.MarshalBinary();
      break;
    case kDialError:
      res.dialResponse->status = pb::Message_E_DIAL_ERROR;
      break;
    default:
      res.dialResponse->status = pb::Message_E_DIAL_REFUSED;
      res.dialResponse->statusText = "busy";
  }
  auto w = WriteMessage(*s, res);
  (void)co_await std::move(w);
  (void)s->Close();
}

struct TestHost {
  TestHost() : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~TestHost() { (void)h->Close(); }
  void Answering(std::shared_ptr<AnswerState> st) {
    h->SetStreamHandler(AutoNATProto, [st](network::StreamPtr s) { return Answer(st, std::move(s)); });
  }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
};

Settings Manual() {
  Settings s;
  s.AutoNATBootDelay = 1h;  // the test runs the passes
  s.AutoNATIdentifyDelay = 200ms;
  s.AutoNATRequestTimeout = 10s;
  s.EOFTimeout = 2s;
  return s;
}

struct Fixture {
  explicit Fixture(Settings s = Manual()) {
    for (int i = 0; i < 3; ++i) {
      st[i] = std::make_shared<AnswerState>();
      st[i]->reached = StringCast("/ip4/1.2.3." + std::to_string(i + 1) + "/tcp/4001");
      peers[i].Answering(st[i]);
    }
    nat = AmbientAutoNAT::NewAutoNAT(cc::Background(), *asker.h, nullptr, s, log.Logger());
    for (auto& p : peers) {
      auto c = cc::BlockOn(asker.h->Connect(cc::Background(), {p.n.id, p.n.sw->ListenAddresses()}));
      EXPECT_TRUE(c) << c.error().Text();
    }
  }
  ~Fixture() { nat->Close(); }
  void All(Mode m) {
    for (auto& s : st) s->mode = m;
  }
  int Asked() {
    int n = 0;
    for (auto& s : st) n += s->asked.exchange(0);
    return n;
  }
  void Pass() { cc::BlockOn(nat->autodetect()); }

  TestHost asker;
  TestHost peers[3];
  std::shared_ptr<AnswerState> st[3];
  platform::testing::LogCapture log;
  std::shared_ptr<AmbientAutoNAT> nat;
};

TEST(AutoNATDetector, ConfidenceTable) {
  Fixture f;
  ASSERT_TRUE(Eventually([&] { return f.nat->getPeers().size() == 3; }));
  EXPECT_TRUE(f.log.Has("Discovered AutoNAT peer " + f.peers[0].n.id.String()));
  EXPECT_EQ(f.nat->PublicAddr().error().Text(), "NAT Status is not public");

  struct Step {
    const char* name;
    std::function<void()> answers;
    int asked;
    NATStatus status;
    int confidence;
    bool hasAddr;
  };
  const Step steps[] = {
      {"reached", [&] { f.All(kOK); }, 3, NATStatusPublic, 1, true},
      {"reached again", [&] { f.All(kOK); }, 2, NATStatusPublic, 2, true},
      {"and again", [&] { f.All(kOK); }, 1, NATStatusPublic, 3, true},
      {"confidence stays at three", [&] { f.All(kOK); }, 1, NATStatusPublic, 3, true},
      {"one failed dial-back turns it private", [&] { f.All(kDialError); }, 1, NATStatusPrivate, 0, false},
      {"one success outweighs two failures",
       [&] {
         f.All(kDialError);
         f.st[1]->mode = kOK;
       },
       3, NATStatusPublic, 0, true},
      {"public again", [&] { f.All(kOK); }, 3, NATStatusPublic, 1, true},
      {"public at two", [&] { f.All(kOK); }, 2, NATStatusPublic, 2, true},
      {"refusals count for nothing", [&] { f.All(kRefused); }, 1, NATStatusPublic, 1, true},
      {"down to zero, still public", [&] { f.All(kRefused); }, 2, NATStatusPublic, 0, true},
      {"then unknown", [&] { f.All(kRefused); }, 3, NATStatusUnknown, 0, false},
      {"private from unknown", [&] { f.All(kDialError); }, 3, NATStatusPrivate, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.answers();
    f.Pass();
    EXPECT_EQ(f.Asked(), s.asked);
    EXPECT_EQ(f.nat->Status(), s.status);
    EXPECT_EQ(f.nat->Confidence(), s.confidence);
    auto a = f.nat->PublicAddr();
    EXPECT_EQ(a.has_value(), s.hasAddr);
    if (a && std::string(s.name) == "one success outweighs two failures") { EXPECT_EQ(*a, f.st[1]->reached); }
  }
  EXPECT_TRUE(f.log.Has("Dialback nat detect " + f.peers[0].n.id.String()));
}

TEST(AutoNATDetector, ANonPublicAddressIsNoProofOfReachability) {
  Fixture f;
  ASSERT_TRUE(Eventually([&] { return f.nat->getPeers().size() == 3; }));
  for (auto& s : f.st) s->reached = StringCast("/ip4/192.168.1.20/tcp/4001");
  f.Pass();
  EXPECT_EQ(f.Asked(), 3);
  EXPECT_EQ(f.nat->Status(), NATStatusUnknown);

  Settings loopback = Manual();
  loopback.AllowNonPublicAddrs = true;
  Fixture g(loopback);
  ASSERT_TRUE(Eventually([&] { return g.nat->getPeers().size() == 3; }));
  for (auto& s : g.st) s->reached = StringCast("/ip4/127.0.0.1/tcp/4001");
  g.Pass();
  EXPECT_EQ(g.nat->Status(), NATStatusPublic);
  EXPECT_EQ(g.nat->PublicAddr()->String(), "/ip4/127.0.0.1/tcp/4001");
}

TEST(AutoNATDetector, LoopWithoutAutoNATPeersSkips) {
  TestHost lonely, plain;
  platform::testing::LogCapture log;
  Settings s;
  s.AutoNATBootDelay = 100ms;
  s.AutoNATRetryInterval = 100ms;
  s.AutoNATIdentifyDelay = 50ms;
  auto nat = AmbientAutoNAT::NewAutoNAT(cc::Background(), *lonely.h, nullptr, s, log.Logger());
  // A peer that does not speak AutoNAT is not recorded.
  ASSERT_TRUE(cc::BlockOn(lonely.h->Connect(cc::Background(), {plain.n.id, plain.n.sw->ListenAddresses()})));
  EXPECT_TRUE(Eventually([&] { return log.Count("skipping NAT auto detection; no autonat peers") >= 3; }));
  EXPECT_TRUE(nat->getPeers().empty());
  EXPECT_EQ(nat->Status(), NATStatusUnknown);
  EXPECT_EQ(nat->PublicAddr().error().Text(), "NAT Status is not public");
  nat->Close();
}

}  // namespace
}  // namespace p2p::autonat
