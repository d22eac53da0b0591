#include "engine/blockchain/v0/pool.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/p2p/reactor_test_util.h"
#include "platform/concurrency/select.h"

namespace engine::blockchain::v0 {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Chan;

struct PoolFixture {
  Chan<BlockRequest> requests = Chan<BlockRequest>::Make(maxTotalRequesters);
  Chan<peerError> errors = Chan<peerError>::Make(1000);
  std::unique_ptr<BlockPool> pool;
  explicit PoolFixture(int64_t start = 1) { pool = std::make_unique<BlockPool>(start, requests, errors); }

  // The next request, waiting up to 5 s.
  std::optional<BlockRequest> NextRequest() {
    std::optional<BlockRequest> out;
    platform::concurrency::Select().Recv(requests, [&](BlockRequest r) { out = r; }).Timeout(5s, [] {}).Run();
    return out;
  }
  std::optional<peerError> NextError(std::chrono::milliseconds wait = 5000ms) {
    std::optional<peerError> out;
    platform::concurrency::Select().Recv(errors, [&](peerError e) { out = e; }).Timeout(wait, [] {}).Run();
    return out;
  }
};

std::shared_ptr<types::Block> BlockAt(int64_t h) {
  auto b = std::make_shared<types::Block>();
  b->Header.Height = h;
  return b;
}

TEST(BlockPool, CaughtUpRule) {
  struct Case {
    std::string name;
    int64_t start;
    std::vector<int64_t> peerHeights;
    bool caughtUp;
  };
  std::vector<Case> cases = {
      {"no peers", 1, {}, false},
      {"peer at our height", 1, {1}, true},
      {"peer two ahead", 1, {3}, false},
      {"peer at zero", 1, {0}, true},
      {"one below the best peer", 9, {10, 4}, true},
  };
  for (const auto& c : cases) {
    PoolFixture f(c.start);
    int i = 0;
    for (int64_t h : c.peerHeights) f.pool->SetPeerHeight("p" + std::to_string(i++), h);
    EXPECT_EQ(f.pool->IsCaughtUp(), c.caughtUp) << c.name;
  }
}

TEST(BlockPool, MaxPeerHeightFollowsPeers) {
  PoolFixture f;
  f.pool->SetPeerHeight("a", 80);
  f.pool->SetPeerHeight("b", 60);
  f.pool->SetPeerHeight("a", 50);  // a lower announcement does not lower the maximum
  EXPECT_EQ(f.pool->MaxPeerHeight(), 80);
  f.pool->RemovePeer("c");  // unknown: nothing
  f.pool->SetPeerHeight("a", 90);
  f.pool->RemovePeer("a");
  EXPECT_EQ(f.pool->MaxPeerHeight(), 60);
  f.pool->RemovePeer("b");
  EXPECT_EQ(f.pool->MaxPeerHeight(), 0);
}

TEST(BlockPool, RequestsBlocksAndReportsBadSenders) {
  PoolFixture f;
  ASSERT_TRUE(f.pool->Start());
  f.pool->SetPeerHeight("a", 3);
  std::map<int64_t, std::string> asked;
  for (int i = 0; i < 3; ++i) {
    auto r = f.NextRequest();
    ASSERT_TRUE(r);
    asked[r->Height] = r->PeerID;
  }
  EXPECT_EQ(asked, (std::map<int64_t, std::string>{{1, "a"}, {2, "a"}, {3, "a"}}));
  EXPECT_EQ(std::get<1>(f.pool->GetStatus()), 3);

  f.pool->AddBlock("a", BlockAt(1), 100);
  f.pool->AddBlock("a", BlockAt(2), 100);
  auto [first, second] = f.pool->PeekTwoBlocks();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<1>(f.pool->GetStatus()), 1);

  struct Case {
    std::string name;
    std::string peer;
    int64_t height;
    std::string reported;  // empty: nothing reported
  };
  std::vector<Case> cases = {
      {"second copy of a filled height", "a", 1, "invalid peer"},
      {"from a peer that was not asked", "x", 3, "invalid peer"},
      {"unexpected, 100 away", "x", 101, ""},
      {"unexpected, 101 away", "x", 102, "peer sent us a block we didn't expect with a height too far ahead/behind"},
  };
  for (const auto& c : cases) {
    f.pool->AddBlock(c.peer, BlockAt(c.height), 10);
    auto e = f.NextError(c.reported.empty() ? 100ms : 5000ms);
    if (c.reported.empty()) {
      EXPECT_FALSE(e) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->Error().Text(), "error with peer " + c.peer + ": " + c.reported) << c.name;
    }
  }

  // Redoing height 1 drops a, which held every request: all three are asked again of b.
  f.pool->SetPeerHeight("b", 3);
  EXPECT_EQ(f.pool->RedoRequest(1), "a");
  EXPECT_EQ(std::get<1>(f.pool->GetStatus()), 3);
  for (int i = 0; i < 3; ++i) {
    auto r = f.NextRequest();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PeerID, "b");
  }
  f.pool->AddBlock("b", BlockAt(1), 100);
  f.pool->AddBlock("b", BlockAt(2), 100);
  f.pool->PopRequest();
  EXPECT_EQ(std::get<0>(f.pool->GetStatus()), 2);
  (void)f.pool->Stop();
}

TEST(BlockPool, SilentPeerIsReported) {
  PoolFixture f;
  f.pool->SetPeerTimeout(200ms);
  ASSERT_TRUE(f.pool->Start());
  f.pool->SetPeerHeight("quiet", 5);
  ASSERT_TRUE(f.NextRequest());
  auto e = f.NextError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error().Text(), "error with peer quiet: peer did not send us anything");
  // The reactor disconnects it, which removes it from the pool; its heights go to another peer.
  f.pool->RemovePeer("quiet");
  f.pool->SetPeerHeight("other", 5);
  // The queue still holds the requests made of the quiet peer; then come the new ones.
  std::set<int64_t> askedOther;
  while (askedOther.size() < 5) {
    auto r = f.NextRequest();
    ASSERT_TRUE(r);
    if (r->PeerID == "other") askedOther.insert(r->Height);
  }
  EXPECT_EQ(askedOther, (std::set<int64_t>{1, 2, 3, 4, 5}));
  (void)f.pool->Stop();
}

TEST(BlockPool, PopWithoutRequesterIsFatal) {
  PoolFixture f;
  EXPECT_THROW(f.pool->PopRequest(), platform::Panic);
}

}  // namespace
}  // namespace engine::blockchain::v0
