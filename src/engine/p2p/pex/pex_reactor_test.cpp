#include "engine/p2p/pex/pex_reactor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "engine/p2p/test_util.h"
#include "platform/amino/amino.h"
#include "platform/testing/temp_dir.h"

namespace engine::p2p::pex {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A node with peer exchange: an address book without strict routability (everything here is
// on loopback) and a short ensure-peers period.
struct PexNode {
  platform::testing::TempDir tmp;
  fs::path dir = tmp.path;
  std::unique_ptr<testing::Node> node;
  std::shared_ptr<addrBook> book;
  std::unique_ptr<Reactor> pex;

  explicit PexNode(std::vector<std::string> seeds = {}, std::chrono::milliseconds period = 200ms) {
    node = std::make_unique<testing::Node>("copyright", testing::TestP2PConfig(),
                                           NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(
                                               crypto::ed25519::GenPrivKey())},
                                           std::vector<conn::ChannelDescriptor>{{0x40, 1, 10}},
                                           std::vector<uint8_t>{PexChannel});
    book = NewAddrBook((dir / "addrbook.json").string(), false);
    book->AddOurAddress(node->Addr());
    ReactorConfig cfg;
    cfg.Seeds = std::move(seeds);
    pex = std::make_unique<Reactor>(book, cfg);
    pex->SetEnsurePeersPeriod(period);
    node->sw->AddReactor("PEX", pex.get());
    node->sw->SetAddrBook(book);
  }
  ~PexNode() {
    (void)node->sw->Stop();
    node.reset();
    pex.reset();
    book.reset();
  }
  Switch& sw() { return *node->sw; }
  std::string AddrText() const { return node->Addr()->String(); }
};

// A switch clock that moves on by a whole probe window at every reading. Two nodes that dial
// each other at the same moment may both refuse the second connection, and each probe that met
// that race keeps its address text out of the book for 300 s; with this clock the next
// exchange probes again, so the network settles within the test's time.
void SkipProbeWindows(Switch& sw) {
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  auto t0 = Switch::Clock::now();
  sw.SetClockForTest([ticks, t0] { return t0 + ticks->fetch_add(1) * (availabilityProbeInterval + 1s); });
}

TEST(PexReactor, ThreeNodesAndASeedFindEachOther) {
  PexNode seed;
  SkipProbeWindows(seed.sw());
  ASSERT_TRUE(seed.sw().Start());
  PexNode a({seed.AddrText()}), b({seed.AddrText()}), c({seed.AddrText()});
  for (auto* n : {&a, &b, &c}) {
    SkipProbeWindows(n->sw());
    ASSERT_TRUE(n->sw().Start());
  }
  // Each learns the others through the seed and connects to them.
  for (auto* n : {&a, &b, &c}) {
    ASSERT_TRUE(Eventually([&] { return n->sw().Peers().Size() >= 3; })) << n->sw().Peers().Size();
  }
  for (auto* n : {&a, &b, &c}) {
    EXPECT_TRUE(n->pex->SeedConnected());
    EXPECT_TRUE(Eventually([&] { return n->pex->GetIp() == "127.0.0.1"; }));
    // Only probed addresses reach the book, and each of the others is reachable.
    EXPECT_TRUE(Eventually([&] { return n->book->Size() >= 2; })) << n->book->Size();
  }
  EXPECT_TRUE(Eventually([&] { return seed.book->Size() == 3; }));
  for (auto* n : {&a, &b, &c}) EXPECT_TRUE(seed.book->HasAddress(n->node->Addr()));
  EXPECT_EQ(a.pex->GetSeeds(), std::vector<std::string>{seed.AddrText()});
}

TEST(PexReactor, SeedsCanBeReplacedWhileRunning) {
  PexNode n;
  ASSERT_TRUE(n.sw().Start());
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  auto r = n.pex->SetSeeds({id + "@no-such-host.invalid:26656"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address book is empty and couldn't resolve any seed nodes");
  EXPECT_EQ(n.pex->GetSeeds(), std::vector<std::string>{id + "@no-such-host.invalid:26656"});
  auto bad = n.pex->SetSeeds({"nonsense"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "seed node configuration has error: address (nonsense) does not contain ID");

  // A resolvable seed is dialled by the next pass that has nothing else to dial.
  PexNode seed;
  ASSERT_TRUE(seed.sw().Start());
  ASSERT_TRUE(n.pex->SetSeeds({seed.AddrText()}));
  ASSERT_TRUE(Eventually([&] { return n.sw().Peers().Has(seed.node->key.ID()); }));
  EXPECT_TRUE(Eventually([&] { return n.pex->SeedConnected(); }));
  // Clearing the seeds is allowed once the book has addresses... or none are needed.
  EXPECT_TRUE(n.pex->SetSeeds({}));
}

TEST(PexReactor, StartRefusesBadSeeds) {
  PexNode n({"nonsense"});
  auto r = n.sw().Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to start Reactor: seed node configuration has error: address (nonsense) does not "
                              "contain ID");
}

TEST(PexReactor, MisbehavingPeersAreStopped) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>()> msgs;
    std::string wantPrefix;
    std::string wantSuffix = "";
  };
  const std::vector<Case> cases = {
      {"unsolicited reply", [] { return std::vector<Bytes>{Cdc().MustMarshalBinaryBare(pexAddrsMessage{})}; },
       "unsolicited pexAddrsMessage"},
      {"oversized message", [] { return std::vector<Bytes>{Bytes(64001, 0)}; }, "msg exceeds max size (64001 > 64000)"},
      {"undecodable message", [] { return std::vector<Bytes>{Bytes{1, 2, 3, 4, 5}}; }, ""},
      // An empty message decodes to no message: ignored, and the next one is handled.
      {"empty message, then an unsolicited reply",
       [] { return std::vector<Bytes>{Bytes{}, Cdc().MustMarshalBinaryBare(pexAddrsMessage{})}; },
       "unsolicited pexAddrsMessage"},
      {"truncated reply",
       [] {
         pexAddrsMessage m;
         m.Addrs.emplace_back("0123456789abcdef0123456789abcdef01234567", IP::V4(5, 6, 7, 8), 26656);
         auto bz = Cdc().MustMarshalBinaryBare(m);
         bz.resize(bz.size() - 3);
         return std::vector<Bytes>{bz};
       },
       ""},
      {"requests too often",
       [] {
         auto req = Cdc().MustMarshalBinaryBare(pexRequestMessage{});
         return std::vector<Bytes>{req, req, req};
       },
       "peer (", "minInterval: 20m0s. Disconnecting"},
  };
  for (const auto& c : cases) {
    // Long periods: nothing but the test's messages travels.
    PexNode s({}, std::chrono::milliseconds(3'600'000)), a({}, std::chrono::milliseconds(3'600'000));
    ASSERT_TRUE(s.sw().Start());
    ASSERT_TRUE(a.sw().Start());
    ASSERT_TRUE(s.sw().DialPeerWithAddress(a.node->Addr()));
    auto peer = s.sw().Peers().Get(a.node->key.ID());
    ASSERT_TRUE(peer);
    // s asked a for addresses when it dialled; let that exchange finish first.
    ASSERT_TRUE(Eventually([&] { return !s.pex->GetIp().empty(); })) << c.name;
    for (const auto& m : c.msgs()) peer->Send(PexChannel, m);
    ASSERT_TRUE(a.node->reactor->WaitFor([&] { return !a.node->reactor->removed.empty(); })) << c.name;
    const auto& reason = a.node->reactor->reasons[0];
    EXPECT_EQ(reason.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << reason;
    EXPECT_TRUE(reason.size() >= c.wantSuffix.size() &&
                reason.compare(reason.size() - c.wantSuffix.size(), c.wantSuffix.size(), c.wantSuffix) == 0)
        << c.name << ": " << reason;
  }
}

TEST(PexReactor, MessageBytesAndTexts) {
  pexAddrsMessage m;
  m.IpAddr = IP(IP::V4(1, 2, 3, 4).To16());
  m.Addrs.emplace_back("0123456789abcdef0123456789abcdef01234567", IP::V4(5, 6, 7, 8), 26656);
  auto bz = Cdc().MustMarshalBinaryBare(m);
  std::shared_ptr<const Message> back;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(bz, back));
  const auto* b = dynamic_cast<const pexAddrsMessage*>(back.get());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->IpAddr.String(), "1.2.3.4");
  ASSERT_EQ(b->Addrs.size(), 1u);
  EXPECT_EQ(b->String(), "[pexAddrs [0123456789abcdef0123456789abcdef01234567@5.6.7.8:26656]]");
  EXPECT_EQ(pexRequestMessage{}.String(), "[pexRequest]");
  // The address record's fields: 1 ID, 2 IP bytes, 3 port.
  auto one = *Cdc().MarshalBinaryBare(m.Addrs[0]);
  EXPECT_EQ(one[0], 0x0A);
  EXPECT_EQ(one[42], 0x12);
  EXPECT_EQ(one[43], 4);
  EXPECT_EQ(one[48], 0x18);
}

}  // namespace
}  // namespace engine::p2p::pex
