// Exchanges over the in-process network, each on a real LevelDB blockstore: fetching a set of
// blocks end to end, duplicate counting with a second holder, the receive path's filtering and
// counting, closing, the per-peer ordering of messages and disconnections, and the thread
// count with many peers and sessions.
#include "ipfs/bitswap/bitswap.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "ipfs/bitswap/session/session.h"
#include "ipfs/bitswap/testnet/virtual.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/log/log.h"
#include "p2p/kaddht/dht.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"
#include "platform/log/sink.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::bitswap {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

ID P(const std::string& s) { return ID::FromRaw("peer-" + s); }

Block MakeBlock(size_t size, uint32_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 9));
  data[0] = static_cast<uint8_t>(seed);
  data[1] = static_cast<uint8_t>(seed >> 8);
  return Block(std::move(data));
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One exchange on its own LevelDB blockstore.
struct Node {
  Node(const std::shared_ptr<testnet::VirtualNetwork>& net, const std::string& name, platform::testing::TempDir& dir,
       std::vector<Option> opts = {})
      : id(P(name)) {
    auto ds = platform::datastore::LevelDatastore::Open(dir.File(name), platform::datastore::Compression::kNone);
    EXPECT_TRUE(ds.has_value());
    bs = platform::blockstore::NewBlockstore(*ds);
    exchange = Bitswap::New(cc::Background(), net->Adapter(id), bs, std::move(opts));
  }
  // On an adapter of the caller's (which wraps one of the virtual network's).
  Node(std::shared_ptr<network::BitSwapNetwork> adapter, const std::string& name, platform::testing::TempDir& dir)
      : id(adapter->Self()) {
    auto ds = platform::datastore::LevelDatastore::Open(dir.File(name), platform::datastore::Compression::kNone);
    EXPECT_TRUE(ds.has_value());
    bs = platform::blockstore::NewBlockstore(*ds);
    exchange = Bitswap::New(cc::Background(), std::move(adapter), bs);
  }
  // On a store of the caller's around the real one.
  Node(const std::shared_ptr<testnet::VirtualNetwork>& net, const std::string& name, platform::testing::TempDir& dir,
       const std::function<std::shared_ptr<platform::blockstore::Blockstore>(
           std::shared_ptr<platform::blockstore::Blockstore>)>& wrap)
      : id(P(name)) {
    auto ds = platform::datastore::LevelDatastore::Open(dir.File(name), platform::datastore::Compression::kNone);
    EXPECT_TRUE(ds.has_value());
    bs = wrap(platform::blockstore::NewBlockstore(*ds));
    exchange = Bitswap::New(cc::Background(), net->Adapter(id), bs);
  }
  ~Node() { (void)exchange->Close(); }
  ID id;
  std::shared_ptr<platform::blockstore::Blockstore> bs;
  std::shared_ptr<Bitswap> exchange;
};

std::vector<Block> Dag(size_t n, uint32_t seed) {
  std::vector<Block> out;
  // Sizes across the metric buckets, small to a quarter mebibyte.
  const size_t sizes[] = {100, 3000, 20000, 262144};
  for (size_t i = 0; i < n; ++i) out.push_back(MakeBlock(sizes[i % 4], seed + static_cast<uint32_t>(i)));
  return out;
}

std::set<std::string> Texts(const std::vector<Block>& bs) {
  std::set<std::string> out;
  for (const auto& b : bs) out.insert(b.Cid().String());
  return out;
}

std::vector<Cid> Keys(const std::vector<Block>& bs) {
  std::vector<Cid> out;
  for (const auto& b : bs) out.push_back(b.Cid());
  return out;
}

class ExchangeTest : public ::testing::Test {
 protected:
  std::shared_ptr<testnet::VirtualNetwork> net_ = testnet::VirtualNetwork::New();
  platform::testing::TempDir dir_;
};

TEST_F(ExchangeTest, TwoExchangesFetchEveryBlockWithoutDuplicates) {
  Node server(net_, "server", dir_), fetcher(net_, "fetcher", dir_);
  const auto blocks = Dag(24, 1);
  for (const auto& b : blocks) ASSERT_TRUE(server.exchange->HasBlock(b).has_value());
  net_->ConnectPeers(server.id, fetcher.id);

  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
  auto got = fetcher.exchange->GetBlocks(ctx, Keys(blocks));
  cancel();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), blocks.size());
  uint64_t bytes = 0;
  for (const auto& b : blocks) {
    bytes += b.RawData().size();
    EXPECT_TRUE(*fetcher.bs->Has(b.Cid()));
  }

  // Cancels travel after the blocks: wait until the want list has drained.
  ASSERT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty(); }));
  auto st = *fetcher.exchange->Stat();
  EXPECT_EQ(st.BlocksReceived, blocks.size());
  EXPECT_EQ(st.DataReceived, bytes);
  EXPECT_EQ(st.DupBlksReceived, 0u);
  EXPECT_EQ(st.DupDataReceived, 0u);
  EXPECT_GE(st.MessagesReceived, 1u);
  EXPECT_EQ(st.Peers, std::vector<std::string>{server.id.String()});

  auto receipt = server.exchange->LedgerForPeer(fetcher.id);
  EXPECT_EQ(receipt.Sent, bytes);
  auto sst = *server.exchange->Stat();
  EXPECT_EQ(sst.BlocksSent, blocks.size());
  EXPECT_EQ(sst.DataSent, bytes);
  auto json = StatJSON(st);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->rfind("{\"ProvideBufLen\":", 0), 0u) << *json;
  EXPECT_NE(json->find("\"Wantlist\":[],\"Peers\":[\"" + server.id.String() + "\"],\"BlocksReceived\":24,"),
            std::string::npos)
      << *json;
}

// The blocking calls of the exchange interface end their session when they return, whatever
// the caller's context: a node-long context must not keep one session per call alive.
TEST_F(ExchangeTest, BlockingFetchesEndTheirSessionWhenTheyReturn) {
  Node server(net_, "server", dir_), fetcher(net_, "fetcher", dir_);
  const auto blocks = Dag(6, 700);
  for (const auto& b : blocks) ASSERT_TRUE(server.exchange->HasBlock(b).has_value());
  net_->ConnectPeers(server.id, fetcher.id);

  struct Case {
    const char* name;
    size_t blocks;
    std::function<size_t(const std::vector<Block>&)> fetch;
  };
  const Case cases[] = {
      {"GetBlocks", 3,
       [&](const std::vector<Block>& want) {
         auto got = fetcher.exchange->GetBlocks(cc::Background(), Keys(want));
         EXPECT_TRUE(got.has_value());
         return got ? got->size() : 0;
       }},
      {"GetBlock", 1,
       [&](const std::vector<Block>& want) {
         auto got = fetcher.exchange->GetBlock(cc::Background(), want.at(0).Cid());
         EXPECT_TRUE(got.has_value());
         return got ? size_t{1} : 0;
       }},
  };
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.blocks;
    const std::vector<Block> want(blocks.begin() + next, blocks.begin() + next + n);
    next += n;
    ASSERT_EQ(c.fetch(want), n);
    ASSERT_TRUE(Eventually([&] { return fetcher.exchange->SessionManager().Len() == 0; }));
  }
}

// The blocking GetBlocks returns what its stream delivered once the stream closes: every block,
// or, when the caller's context ends first, the blocks that came until then (a block nobody
// holds never comes), and the call's session ends with it either way.
TEST_F(ExchangeTest, BlockingGetBlocksReturnsWhatCameWhenItsContextEnds) {
  Node server(net_, "server", dir_), fetcher(net_, "fetcher", dir_);
  const auto held = Dag(8, 900);
  for (const auto& b : held) ASSERT_TRUE(server.exchange->HasBlock(b).has_value());
  const Block nowhere = MakeBlock(5000, 999);
  net_->ConnectPeers(server.id, fetcher.id);

  struct Case {
    const char* name;
    std::vector<Block> want;
    std::chrono::milliseconds deadline;
    bool endedBefore;
    size_t expect;
  };
  const std::vector<Block> firstHalf(held.begin(), held.begin() + 4), secondHalf(held.begin() + 4, held.end());
  std::vector<Block> withMissing = secondHalf;
  withMissing.insert(withMissing.begin() + 2, nowhere);
  const Case cases[] = {
      {"every block held", firstHalf, 60s, false, 4},
      {"one block held nowhere", withMissing, 1500ms, false, 4},
      {"context ended before the call", {nowhere}, 60s, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), c.deadline);
    if (c.endedBefore) cancel();
    auto got = fetcher.exchange->GetBlocks(ctx, Keys(c.want));
    cancel();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), c.expect);
    for (const auto& b : *got) {
      EXPECT_NE(b.Cid(), nowhere.Cid());
      EXPECT_TRUE(std::any_of(c.want.begin(), c.want.end(), [&](const Block& w) { return w.Cid() == b.Cid(); }));
    }
    EXPECT_EQ(Texts(*got).size(), got->size()) << "a block came twice";
    ASSERT_TRUE(Eventually([&] { return fetcher.exchange->SessionManager().Len() == 0; }));
  }
  // The missing block's want was cancelled when its call ended.
  EXPECT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty(); }));
}

// Sessions are numbered 1, 2, 3, ... and never reuse a number; a CID is wanted while any live
// session wants it, and removing one session leaves the others tracked.
TEST_F(ExchangeTest, SessionsAreNumberedInOrderAndWantsAreAskedOfEveryLiveOne) {
  Node n(net_, "node", dir_);
  auto& sm = n.exchange->SessionManager();
  const Cid a = MakeBlock(40, 801).Cid(), b = MakeBlock(40, 802).Cid(), c = MakeBlock(40, 803).Cid();
  const Cid never = MakeBlock(40, 804).Cid();

  std::vector<cc::CancelFunc> cancels;
  std::vector<std::shared_ptr<session::Session>> sessions;
  std::vector<cc::Chan<Block>> fetches;
  for (const Cid& k : {a, b, c}) {
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    cancels.push_back(cancel);
    sessions.push_back(n.exchange->NewSession(ctx));
    auto ch = cc::BlockOn(sessions.back()->GetBlocks(ctx, {k}));
    ASSERT_TRUE(ch.has_value());
    fetches.push_back(*ch);
  }
  EXPECT_EQ(sessions[0]->ID(), 1u);
  EXPECT_EQ(sessions[1]->ID(), 2u);
  EXPECT_EQ(sessions[2]->ID(), 3u);
  EXPECT_EQ(sm.Len(), 3u);
  ASSERT_TRUE(Eventually([&] { return sm.IsWanted(a) && sm.IsWanted(b) && sm.IsWanted(c); }));
  EXPECT_FALSE(sm.IsWanted(never));

  // The first session goes (the last takes its place); the others still answer.
  cancels[0]();
  ASSERT_TRUE(Eventually([&] { return sm.Len() == 2u; }));
  EXPECT_FALSE(sm.IsWanted(a));
  EXPECT_TRUE(sm.IsWanted(b));
  EXPECT_TRUE(sm.IsWanted(c));

  // Numbers are not reused.
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  cancels.push_back(cancel);
  EXPECT_EQ(n.exchange->NewSession(ctx)->ID(), 4u);
  for (auto& f : cancels) f();
  ASSERT_TRUE(Eventually([&] { return sm.Len() == 0u; }));
  EXPECT_FALSE(sm.IsWanted(b));
}

TEST_F(ExchangeTest, ASecondHolderMakesDuplicatesCounted) {
  Node a(net_, "holder-a", dir_), b(net_, "holder-b", dir_), fetcher(net_, "fetcher", dir_);
  const auto blocks = Dag(16, 100);
  for (const auto& blk : blocks) {
    ASSERT_TRUE(a.exchange->HasBlock(blk).has_value());
    ASSERT_TRUE(b.exchange->HasBlock(blk).has_value());
  }
  net_->ConnectPeers(a.id, fetcher.id);
  net_->ConnectPeers(b.id, fetcher.id);
  auto fetch = [&] {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
    auto got = fetcher.exchange->GetBlocks(ctx, Keys(blocks));
    cancel();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), blocks.size());
  };
  // Both holders are asked (a broadcast): every copy after a block's first is a duplicate,
  // also when the two copies are handled at the same time.
  // Every copy either holder sent has been counted.
  auto settled = [&] {
    return fetcher.exchange->Stat()->BlocksReceived == a.exchange->Stat()->BlocksSent + b.exchange->Stat()->BlocksSent;
  };
  fetch();
  ASSERT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty() && settled(); }));
  auto first = *fetcher.exchange->Stat();
  EXPECT_EQ(first.BlocksReceived, blocks.size() + first.DupBlksReceived);
  // Asked again, every copy from either holder finds the block stored: each one counted from
  // here on is a duplicate, and the blocks are still delivered. (Not "one more duplicate per
  // block": a late copy of the first fetch, counted before this point, can still be handed to
  // the second fetch's getter, whose cancel then stops that block's fresh copies.)
  fetch();
  ASSERT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty() && settled(); }));
  auto st = *fetcher.exchange->Stat();
  EXPECT_GT(st.BlocksReceived, first.BlocksReceived);
  EXPECT_EQ(st.DupBlksReceived - first.DupBlksReceived, st.BlocksReceived - first.BlocksReceived);
  EXPECT_EQ(st.DupDataReceived - first.DupDataReceived, st.DataReceived - first.DataReceived);
  EXPECT_EQ(st.BlocksReceived, blocks.size() + st.DupBlksReceived);
}

// The real store; its first look-up waits (half a second at most) until another caller has
// written the block it looks for: a second copy of a block stored while the first copy's
// message is still finding out whether the block was held before.
class FirstLookWaitsForAWrite final : public platform::blockstore::Blockstore {
 public:
  explicit FirstLookWaitsForAWrite(std::shared_ptr<platform::blockstore::Blockstore> inner)
      : inner_(std::move(inner)) {}
  // Whether the first look-up found the block written by another caller.
  bool WrittenDuringLook() {
    cc::ScopedLock l(mu_);
    return writtenDuringLook_;
  }

  Result<void> DeleteBlock(const Cid& c) override { return inner_->DeleteBlock(c); }
  Result<bool> Has(const Cid& c) override {
    {
      cc::ScopedLock l(mu_);
      if (!looked_) {
        looked_ = true;
        watched_ = c;
        looking_ = true;
        cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + 500ms,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return written_; });
        writtenDuringLook_ = written_;
        looking_ = false;
      }
    }
    return inner_->Has(c);
  }
  Result<Block> Get(const Cid& c) override { return inner_->Get(c); }
  Result<int64_t> GetSize(const Cid& c) override { return inner_->GetSize(c); }
  Result<void> Put(const Block& b) override { return PutMany({b}); }
  Result<void> PutMany(const std::vector<Block>& bs) override {
    auto r = inner_->PutMany(bs);
    cc::ScopedLock l(mu_);
    for (const Block& b : bs) {
      if (looking_ && b.Cid() == watched_) written_ = true;
    }
    cv_.NotifyAll();
    return r;
  }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override { return inner_->AllKeys(fn); }
  void HashOnRead(bool on) override { inner_->HashOnRead(on); }

 private:
  std::shared_ptr<platform::blockstore::Blockstore> inner_;
  cc::Mutex mu_;
  cc::CondVar cv_;
  bool looked_ GUARDED_BY(mu_) = false;
  bool looking_ GUARDED_BY(mu_) = false;
  bool written_ GUARDED_BY(mu_) = false;
  bool writtenDuringLook_ GUARDED_BY(mu_) = false;
  Cid watched_ GUARDED_BY(mu_);
};

// Both holders answer the first (broadcast) want of a block, and their two copies are handled
// side by side. The second copy is a duplicate and, wanted as well, is stored too; while the
// first copy's message is still looking the block up, that write must not make the first copy
// a duplicate as well: of the copies received, all but one are counted duplicates.
TEST_F(ExchangeTest, TwoCopiesHandledTogetherCountOneDuplicate) {
  Node a(net_, "holder-a", dir_), b(net_, "holder-b", dir_);
  std::shared_ptr<FirstLookWaitsForAWrite> store;
  Node fetcher(net_, "fetcher", dir_, [&](std::shared_ptr<platform::blockstore::Blockstore> inner) {
    store = std::make_shared<FirstLookWaitsForAWrite>(std::move(inner));
    return std::shared_ptr<platform::blockstore::Blockstore>(store);
  });
  const Block blk = MakeBlock(262144, 77);
  ASSERT_TRUE(a.exchange->HasBlock(blk).has_value());
  ASSERT_TRUE(b.exchange->HasBlock(blk).has_value());
  net_->ConnectPeers(a.id, fetcher.id);
  net_->ConnectPeers(b.id, fetcher.id);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
  auto got = fetcher.exchange->GetBlocks(ctx, {blk.Cid()});
  cancel();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  ASSERT_TRUE(Eventually([&] {
    return fetcher.exchange->Stat()->Wantlist.empty() &&
           fetcher.exchange->Stat()->BlocksReceived == a.exchange->Stat()->BlocksSent + b.exchange->Stat()->BlocksSent;
  }));
  auto st = *fetcher.exchange->Stat();
  EXPECT_GE(st.BlocksReceived, 1u);
  EXPECT_EQ(st.DupBlksReceived, st.BlocksReceived - 1);
  EXPECT_EQ(st.DupDataReceived, st.DataReceived - blk.RawData().size());
  EXPECT_FALSE(store->WrittenDuringLook()) << "a copy was stored while the first one was being looked up";
  EXPECT_TRUE(*fetcher.bs->Has(blk.Cid()));
}

// Two sessions fetch the same blocks at once from two holders that both answer, so blocks,
// cancels and duplicates cross each other: each session gets every block exactly once, every
// copy a holder sent is counted received exactly once, and once the fetch is over no want is
// left on either side (a cancel that raced a send left no stale want in a holder's ledger).
// The two holders' copies are stored side by side, so the fetcher's store takes concurrent
// writes of large blocks.
TEST_F(ExchangeTest, ConcurrentSessionsFromTwoHoldersGetEachBlockOnceAndLeaveNoWants) {
  Node a(net_, "holder-a", dir_), b(net_, "holder-b", dir_), fetcher(net_, "fetcher", dir_);
  const auto blocks = Dag(40, 300);
  for (const auto& blk : blocks) {
    ASSERT_TRUE(a.exchange->HasBlock(blk).has_value());
    ASSERT_TRUE(b.exchange->HasBlock(blk).has_value());
  }
  net_->ConnectPeers(a.id, fetcher.id);
  net_->ConnectPeers(b.id, fetcher.id);
  std::vector<Cid> forward = Keys(blocks), backward(forward.rbegin(), forward.rend());
  std::vector<std::vector<Block>> got(2);
  std::vector<std::thread> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.emplace_back([&, i] {
      auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
      auto r = fetcher.exchange->GetBlocks(ctx, i == 0 ? forward : backward);
      cancel();
      if (r) got[i] = std::move(*r);
    });
  }
  for (auto& t : sessions) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::multiset<std::string> seen;
    for (const auto& blk : got[i]) {
      seen.insert(blk.Cid().String());
      EXPECT_EQ(blk.Cid(), platform::ipld::Block(Bytes(blk.RawData().begin(), blk.RawData().end())).Cid());
    }
    ASSERT_EQ(got[i].size(), blocks.size());
    for (const auto& blk : blocks) EXPECT_EQ(seen.count(blk.Cid().String()), 1u);
  }
  ASSERT_TRUE(Eventually([&] {
    return fetcher.exchange->Stat()->Wantlist.empty() && a.exchange->WantlistForPeer(fetcher.id).empty() &&
           b.exchange->WantlistForPeer(fetcher.id).empty();
  }));
  // Every copy sent reached the fetcher and was counted there once.
  ASSERT_TRUE(Eventually([&] {
    return fetcher.exchange->Stat()->BlocksReceived == a.exchange->Stat()->BlocksSent + b.exchange->Stat()->BlocksSent;
  }));
  auto st = *fetcher.exchange->Stat();
  EXPECT_GE(st.BlocksReceived, blocks.size());
  EXPECT_EQ(st.DupBlksReceived, st.BlocksReceived - blocks.size());
  EXPECT_EQ(st.DataReceived, a.exchange->LedgerForPeer(fetcher.id).Sent + b.exchange->LedgerForPeer(fetcher.id).Sent);
  for (const auto& blk : blocks) EXPECT_TRUE(*fetcher.bs->Has(blk.Cid()));
}

// The same race between sessions: a second session starts while the first one's blocks are
// arriving from two holders, so some of the blocks it asks for are stored (and published)
// just before it wants them, while the first session's answered wants for them still stand.
// Each session must get all its blocks well before any 30-s full resend would repair a lost
// want. Rows: how many blocks the fetcher holds when the second session starts.
TEST_F(ExchangeTest, ASessionStartedDuringAnotherSessionsFetchGetsEveryBlock) {
  for (size_t k : {3u, 15u, 35u}) {
    SCOPED_TRACE(k);
    auto net = testnet::VirtualNetwork::New();
    platform::testing::TempDir dir;
    Node a(net, "holder-a", dir), b(net, "holder-b", dir), fetcher(net, "fetcher", dir);
    const auto blocks = Dag(40, 1300 + static_cast<uint32_t>(k));
    for (const auto& blk : blocks) {
      ASSERT_TRUE(a.exchange->HasBlock(blk).has_value());
      ASSERT_TRUE(b.exchange->HasBlock(blk).has_value());
    }
    net->ConnectPeers(a.id, fetcher.id);
    net->ConnectPeers(b.id, fetcher.id);
    std::vector<Cid> forward = Keys(blocks), backward(forward.rbegin(), forward.rend());
    size_t first = 0;
    std::thread early([&] {
      auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 20s);
      auto r = fetcher.exchange->GetBlocks(ctx, forward);
      cancel();
      if (r) first = r->size();
    });
    (void)Eventually([&] {
      size_t n = 0;
      for (const auto& blk : blocks) n += fetcher.bs->Has(blk.Cid()).value_or(false) ? 1 : 0;
      return n >= k;
    });
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 20s);
    auto second = fetcher.exchange->GetBlocks(ctx, backward);
    cancel();
    early.join();
    EXPECT_EQ(first, blocks.size());
    ASSERT_TRUE(second.has_value());
    std::set<std::string> seen;
    for (const auto& blk : *second) EXPECT_TRUE(seen.insert(blk.Cid().String()).second) << "delivered twice";
    EXPECT_EQ(seen, Texts(blocks));
    ASSERT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty(); }));
  }
}

// The interleaving behind the race above, driven by hand. A session's getter can have every
// block before the session's own loop has handled their receipts, so the session may end with
// wants whose blocks are stored already; a second session's want for such a block joined the
// first one's, so nothing went on the wire for it, and no peer will send the block again. When
// the first session ends and leaves the want, the second takes the stored block, and the peer
// is then told that nobody wants it. The holder here has neither block: only the store can
// answer, and its ledger shows what went on the wire.
TEST_F(ExchangeTest, ASessionEndingWithAStoredBlockStillWantedLeavesTheBlockToTheSessionThatJoined) {
  Node holder(net_, "holder-lacking", dir_), fetcher(net_, "fetcher-joined", dir_);
  net_->ConnectPeers(holder.id, fetcher.id);
  const Block stored = MakeBlock(3000, 91), missing = MakeBlock(3000, 92);
  auto holderWants = [&](const Cid& c) {
    auto wl = holder.exchange->WantlistForPeer(fetcher.id);
    return std::ranges::find(wl, c) != wl.end();
  };

  auto [ctx1, cancel1] = cc::WithCancel(cc::Background());
  auto first = fetcher.exchange->NewSession(ctx1);
  auto ch1 = cc::BlockOn(first->GetBlocks(ctx1, {stored.Cid()}));
  ASSERT_TRUE(ch1.has_value());
  ASSERT_TRUE(Eventually([&] { return holderWants(stored.Cid()); }));
  // Stored as the receive path stores it, before any session's loop has taken it.
  ASSERT_TRUE(fetcher.bs->Put(stored).has_value());

  auto [ctx2, cancel2] = cc::WithTimeout(cc::Background(), 60s);
  auto ch2 = cc::BlockOn(fetcher.exchange->AsyncGetBlocks(ctx2, {stored.Cid(), missing.Cid()}));
  ASSERT_TRUE(ch2.has_value());
  // Both wants reach the want manager in one batch: once the second is on the wire, the first
  // has joined the first session's want.
  ASSERT_TRUE(Eventually([&] { return holderWants(missing.Cid()); }));
  cancel1();

  Block got;
  bool ok = false;
  cc::Select sel;
  sel.Recv(*ch2, [&](Block b, bool open) {
       got = std::move(b);
       ok = open;
     })
      .Timeout(15s);
  sel.Run();
  ASSERT_TRUE(ok) << "the joined want was never answered";
  EXPECT_EQ(got.Cid(), stored.Cid());
  EXPECT_TRUE(std::ranges::equal(got.RawData(), stored.RawData()));
  // Nobody wants the stored block now, so its want is cancelled; the other stays.
  EXPECT_TRUE(Eventually([&] { return !holderWants(stored.Cid()) && holderWants(missing.Cid()); }));
  cancel2();
  EXPECT_TRUE(Eventually([&] { return fetcher.exchange->Stat()->Wantlist.empty(); }));
}

TEST_F(ExchangeTest, ReceivePathCountsEveryBlockButStoresOnlyWantedOnes) {
  Node n(net_, "node", dir_);
  const ID sender = P("sender");
  // The supplier record is process-wide: a block of its own for every run of this test.
  const Block unasked = MakeBlock(500, 7 + 1000 * static_cast<uint32_t>(std::random_device{}() % 100000));
  const Block held = MakeBlock(600, 8);
  ASSERT_TRUE(n.exchange->HasBlock(held).has_value());

  // No session wants either: counted (the held one as a duplicate), neither stored again.
  auto m = message::NewMsgWithWallet(false, "wallet-x");
  m->AddBlock(unasked);
  m->AddBlock(held);
  EXPECT_FALSE(cc::BlockOn(n.exchange->ReceiveMessage(cc::Background(), sender, m)))
      << "blocks nobody wanted made their sender one worth dialling back";
  auto st = *n.exchange->Stat();
  EXPECT_EQ(st.MessagesReceived, 1u);
  EXPECT_EQ(st.BlocksReceived, 2u);
  EXPECT_EQ(st.DataReceived, 1100u);
  EXPECT_EQ(st.DupBlksReceived, 1u);
  EXPECT_EQ(st.DupDataReceived, 600u);
  EXPECT_FALSE(*n.bs->Has(unasked.Cid()));
  // The supplier record only names wanted blocks.
  EXPECT_FALSE(decision::AccountContribute().Load(unasked.Cid().String()).has_value());

  // A message without blocks only counts as a message.
  cc::BlockOn(n.exchange->ReceiveMessage(cc::Background(), sender, message::New(false)));
  EXPECT_EQ(n.exchange->Stat()->MessagesReceived, 2u);
  EXPECT_EQ(n.exchange->Stat()->BlocksReceived, 2u);

  // Wanted by a session: stored, delivered, and its supplier recorded.
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto ch = cc::BlockOn(n.exchange->AsyncGetBlocks(ctx, {unasked.Cid()}));
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Eventually([&] { return n.exchange->SessionManager().IsWanted(unasked.Cid()); }));
  auto m2 = message::NewMsgWithWallet(false, "wallet-y");
  m2->AddBlock(unasked);
  EXPECT_TRUE(cc::BlockOn(n.exchange->ReceiveMessage(cc::Background(), sender, m2)));
  auto [b, ok] = ch->Recv();
  cancel();
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Cid(), unasked.Cid());
  EXPECT_TRUE(*n.bs->Has(unasked.Cid()));
  EXPECT_EQ(decision::AccountContribute().Load(unasked.Cid().String()).value_or(""), "wallet-y");
}

// A message of several large blocks, one of them not the block it claims to be (a wanted block
// with one byte changed, sent under that block's CID prefix): the receiver names each block by
// its own bytes, so the bad one is counted but matches no want, and is neither stored nor
// delivered nor announced and cancels nothing, while the good ones of the same message are
// stored, delivered and announced.
TEST_F(ExchangeTest, ABadBlockAmongGoodOnesIsCountedButNeitherStoredNorAnnounced) {
  Node n(net_, "node", dir_);
  const ID scripted = P("scripted");
  auto peer = net_->Adapter(scripted);
  net_->ConnectPeers(n.id, scripted);
  std::vector<Block> good;
  for (uint32_t i = 0; i < 3; ++i) good.push_back(MakeBlock(200 * 1024, 40 + i));
  const Block real = MakeBlock(200 * 1024, 50);
  Bytes corrupt(real.RawData().begin(), real.RawData().end());
  corrupt[corrupt.size() / 2] ^= 0xff;
  const Block forged = Block::WithCid(std::move(corrupt), real.Cid());
  std::vector<Cid> keys = Keys(good);
  keys.push_back(real.Cid());

  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
  auto ch = cc::BlockOn(n.exchange->AsyncGetBlocks(ctx, keys));
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(Eventually([&] { return n.exchange->SessionManager().IsWanted(real.Cid()); }));
  auto m = message::NewMsgWithWallet(false, "wallet-z");
  for (const Block& b : good) m->AddBlock(b);
  m->AddBlock(forged);
  ASSERT_TRUE(cc::BlockOn(peer->SendMessage(cc::Background(), n.id, m)).has_value());

  std::set<Cid> delivered;
  for (size_t i = 0; i < good.size(); ++i) {
    auto [b, ok] = ch->Recv();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(platform::ipld::Matches(b.RawData(), b.Cid()));
    delivered.insert(b.Cid());
  }
  EXPECT_EQ(delivered, std::set<Cid>(keys.begin(), keys.end() - 1));
  ASSERT_TRUE(Eventually([&] { return n.exchange->Stat()->BlocksReceived == 4; }));
  auto st = *n.exchange->Stat();
  EXPECT_EQ(st.DataReceived, 4u * 200 * 1024);
  EXPECT_EQ(st.DupBlksReceived, 0u);
  for (const Block& b : good) EXPECT_TRUE(*n.bs->Has(b.Cid()));
  EXPECT_FALSE(*n.bs->Has(real.Cid()));
  // Still wanted: the bad copy cancelled nothing.
  EXPECT_TRUE(n.exchange->SessionManager().IsWanted(real.Cid()));

  // The good blocks are announced; the bad one never is, under either name.
  auto asker = net_->Adapter(P("asker"));
  auto provided = [&](const Cid& c) {
    auto found = asker->FindProvidersAsync(cc::Background(), c, 10);
    auto [p, ok] = found.Recv();
    return ok && p == n.id;
  };
  for (const Block& b : good) EXPECT_TRUE(Eventually([&] { return provided(b.Cid()); }));
  const Cid forgedName = *real.Cid().GetPrefix().Sum(forged.RawData());
  EXPECT_FALSE(provided(real.Cid()));
  EXPECT_FALSE(provided(forgedName));
  EXPECT_FALSE(*n.bs->Has(forgedName));
  EXPECT_FALSE(decision::AccountContribute().Load(forgedName.String()).has_value());

  // The real block still completes the fetch.
  auto m2 = message::NewMsgWithWallet(false, "wallet-z");
  m2->AddBlock(real);
  ASSERT_TRUE(cc::BlockOn(peer->SendMessage(cc::Background(), n.id, m2)).has_value());
  auto [last, ok] = ch->Recv();
  cancel();
  ASSERT_TRUE(ok);
  EXPECT_EQ(last.Cid(), real.Cid());
  EXPECT_TRUE(std::ranges::equal(last.RawData(), real.RawData()));
  EXPECT_TRUE(*n.bs->Has(real.Cid()));
}

TEST_F(ExchangeTest, FreshStatIsEmptyAndAClosedExchangeRefusesBlocks) {
  for (bool provide : {true, false}) {
    Node n(net_, provide ? "provider" : "quiet", dir_, {ProvideEnabled(provide)});
    auto st = *n.exchange->Stat();
    EXPECT_EQ(st.ProvideBufLen, 0);
    EXPECT_TRUE(st.Wantlist.empty());
    EXPECT_TRUE(st.Peers.empty());
    EXPECT_EQ(st.BlocksReceived + st.BlocksSent + st.DataSent + st.MessagesReceived, 0u);
    // A local block is stored and changes no counter.
    ASSERT_TRUE(n.exchange->HasBlock(MakeBlock(10, 1)).has_value());
    EXPECT_EQ(n.exchange->Stat()->BlocksReceived, 0u);
    if (!provide) { EXPECT_EQ(n.exchange->Stat()->ProvideBufLen, 0); }
    ASSERT_TRUE(n.exchange->Close().has_value());
    auto r = n.exchange->HasBlock(MakeBlock(10, 2));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "bitswap is closed");
  }
}

// A file read through a session fetcher can outlive the node's reference to the exchange: the
// fetcher keeps the exchange, so its calls reach a closed exchange, not freed memory.
TEST_F(ExchangeTest, ASessionFetcherOutlivesTheNodesReferenceToItsExchange) {
  std::shared_ptr<platform::blockstore::Exchange> fetcher;
  std::weak_ptr<Bitswap> weak;
  {
    Node n(net_, "short-lived", dir_);
    fetcher = n.exchange->SessionFetcher(cc::Background());
    weak = n.exchange;
    ASSERT_TRUE(fetcher->HasBlock(MakeBlock(10, 3)).has_value());
  }
  ASSERT_FALSE(weak.expired());
  auto r = fetcher->HasBlock(MakeBlock(10, 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bitswap is closed");
  fetcher.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ExchangeTest, LocalBlocksAreAnnounced) {
  Node n(net_, "announcer", dir_);
  const Block b = MakeBlock(64, 9);
  ASSERT_TRUE(n.exchange->HasBlock(b).has_value());
  ASSERT_TRUE(Eventually([&] {
    auto ch = n.exchange->Network().FindProvidersAsync(cc::Background(), b.Cid(), 10);
    // Self is never answered: ask through a second adapter.
    (void)ch;
    auto other = net_->Adapter(P("asker"));
    auto found = other->FindProvidersAsync(cc::Background(), b.Cid(), 10);
    auto [p, ok] = found.Recv();
    return ok && p == n.id;
  }));
}

// The mend for ledgers left behind: a message that arrives before a disconnection is handled
// to its end before the disconnection cleans up, so no ledger outlives the peer.
TEST_F(ExchangeTest, ADisconnectionAfterAMessageLeavesNoLedger) {
  Node n(net_, "server", dir_);
  const Block held = MakeBlock(1000, 3);
  ASSERT_TRUE(n.exchange->HasBlock(held).has_value());
  auto strand = boost::asio::make_strand(cc::ExecutorPool::Network().IoContext());
  for (int i = 0; i < 20; ++i) {
    const ID p = P("leaving-" + std::to_string(i));
    n.exchange->PeerConnected(p);
    auto m = message::New(false);
    m->AddEntry(held.Cid(), 1);
    m->AddEntry(MakeBlock(10, 1000 + i).Cid(), 2);
    Bitswap* ex = n.exchange.get();
    // On one strand: the message's handling is queued before the disconnection is.
    boost::asio::co_spawn(strand, ex->ReceiveMessage(cc::Background(), p, m), boost::asio::detached);
    boost::asio::post(strand, [ex, p] { ex->PeerDisconnected(p, false); });
  }
  ASSERT_TRUE(Eventually([&] { return n.exchange->Stat()->Peers.empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(n.exchange->Stat()->Peers.empty());
}

// Peers that answer nothing: they take messages and drop them.
struct SilentPeer final : network::Receiver {
  void PeerConnected(const ID&) override {}
  void PeerDisconnected(const ID&, bool) override {}
  void ReceiveError(const platform::Error&) override {}
  cc::Task<bool> ReceiveMessage(cc::Context, ID, message::MessagePtr) override { co_return false; }
};

// A node's virtual adapter passed through whole; the adapters below change one call each.
class ForwardingNetwork : public network::BitSwapNetwork {
 public:
  explicit ForwardingNetwork(std::shared_ptr<network::BitSwapNetwork> inner) : inner_(std::move(inner)) {}
  cc::Task<Result<void>> ConnectTo(cc::Context ctx, ID p) override { return inner_->ConnectTo(std::move(ctx), std::move(p)); }
  std::shared_ptr<decision::PeerTagger> ConnectionManager() override { return inner_->ConnectionManager(); }
  cc::Chan<ID> FindProvidersAsync(const cc::Context& ctx, const Cid& c, int max) override {
    return inner_->FindProvidersAsync(ctx, c, max);
  }
  cc::Task<Result<network::MessageSenderPtr>> NewMessageSender(cc::Context ctx, ID p) override {
    return inner_->NewMessageSender(std::move(ctx), std::move(p));
  }
  cc::Task<Result<void>> Provide(cc::Context ctx, Cid c) override { return inner_->Provide(std::move(ctx), std::move(c)); }
  cc::Task<Result<void>> SendMessage(cc::Context ctx, ID p, message::MessagePtr m) override {
    return inner_->SendMessage(std::move(ctx), std::move(p), std::move(m));
  }
  void SetDelegate(network::Receiver* r) override { inner_->SetDelegate(r); }
  void RemoveDelegate() override { inner_->RemoveDelegate(); }
  network::Stats Stats() const override { return inner_->Stats(); }
  ID Self() const override { return inner_->Self(); }

 protected:
  std::shared_ptr<network::BitSwapNetwork> inner_;
};

// The virtual adapter of a node whose routing table holds no peer: every announcement fails as
// the routing answers then, whoever the node is connected to.
class EmptyRoutingTable final : public ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  cc::Task<Result<void>> Provide(cc::Context, Cid) override {
    provides.fetch_add(1);
    co_return std::unexpected(p2p::kaddht::ErrLookupFailure());
  }

  std::atomic<int> provides{0};
};

// The virtual adapter of a node, recording the wants of every message it sends (not the
// cancels), by the peer they go to.
class RecordingNetwork final : public ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  cc::Task<Result<network::MessageSenderPtr>> NewMessageSender(cc::Context ctx, ID p) override {
    auto inner = co_await inner_->NewMessageSender(std::move(ctx), p);
    if (!inner.has_value()) co_return std::unexpected(inner.error());
    co_return std::make_shared<Sender>(this, p, std::move(*inner));
  }
  cc::Task<Result<void>> SendMessage(cc::Context ctx, ID p, message::MessagePtr m) override {
    record(p, *m);
    return inner_->SendMessage(std::move(ctx), std::move(p), std::move(m));
  }

  bool Asked(const ID& p, const Cid& c) {
    cc::ScopedLock l(mu_);
    return asked_.count({p.raw(), c.String()}) > 0;
  }

 private:
  class Sender final : public network::MessageSender {
   public:
    Sender(RecordingNetwork* net, ID p, network::MessageSenderPtr inner) : net_(net), p_(std::move(p)), inner_(std::move(inner)) {}
    cc::Task<Result<void>> Close() override { return inner_->Close(); }
    Result<void> Reset() override { return inner_->Reset(); }
    cc::Task<Result<void>> SendMsg(cc::Context ctx, message::MessagePtr m) override {
      net_->record(p_, *m);
      return inner_->SendMsg(std::move(ctx), std::move(m));
    }

   private:
    RecordingNetwork* net_;
    ID p_;
    network::MessageSenderPtr inner_;
  };
  void record(const ID& p, const message::BitSwapMessage& m) {
    cc::ScopedLock l(mu_);
    for (const auto& e : m.Wantlist()) {
      if (!e.Cancel) asked_.insert({p.raw(), e.Cid.String()});
    }
  }
  cc::Mutex mu_;
  std::set<std::pair<std::string, std::string>> asked_ GUARDED_BY(mu_);
};

// The serving side and the fetching side joined through the exchange's own wiring: a peer
// whose want for a block this node's engine has filed is not asked for that block by this
// node's session, though as the block's owner among the co-fetchers it would be first; the
// holder is asked instead, and its copy ends the want.
TEST_F(ExchangeTest, APeerWhoseWantTheEngineFiledIsNotAskedForThatBlock) {
  auto recording = std::make_shared<RecordingNetwork>(net_->Adapter(P("a")));
  Node an(recording, "a", dir_);
  auto& a = an.exchange;
  const ID aID = an.id;
  // B fetches through A alone; C holds the blocks and announces none of them, so no search
  // leads B to it.
  Node b(net_, "b", dir_), c(net_, "c", dir_, {ProvideEnabled(false)});
  net_->ConnectPeers(aID, b.id);
  net_->ConnectPeers(aID, c.id);
  const Block s0 = MakeBlock(3000, 9100);
  int seed = 9101;
  while (session::sessionWants::Owner(MakeBlock(3000, seed).Cid(), aID, {b.id}) != b.id) ++seed;
  const Block x = MakeBlock(3000, seed);
  ASSERT_TRUE(c.exchange->HasBlock(s0).has_value());

  // A's session fetches s0 from C, which becomes its holder.
  auto [actx, acancel] = cc::WithTimeout(cc::Background(), 60s);
  auto sess = a->NewSession(actx);
  ASSERT_TRUE(cc::BlockOn(sess->GetBlock(actx, s0.Cid())).has_value());
  // B asks A for s0 and x: A serves s0; B's want for x stays filed in A's ledger, and A's
  // session takes B for a co-fetcher.
  auto [bctx, bcancel] = cc::WithTimeout(cc::Background(), 60s);
  auto bsess = b.exchange->NewSession(bctx);
  auto bgot = cc::BlockOn(bsess->GetBlocks(bctx, {s0.Cid(), x.Cid()}));
  ASSERT_TRUE(bgot.has_value());
  ASSERT_TRUE(Eventually([&] { return a->Engine().PeerWants(b.id, x.Cid()) && sess->Knows(b.id); }));
  // Only now does C hold x.
  ASSERT_TRUE(c.exchange->HasBlock(x).has_value());

  auto got = cc::BlockOn(sess->GetBlock(actx, x.Cid()));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(recording->Asked(c.id, x.Cid()));
  EXPECT_FALSE(recording->Asked(b.id, x.Cid())) << "A asked the peer that had asked it for the block";
  // And B, still wanting x, gets it from A.
  ASSERT_TRUE(Eventually([&] { return *b.bs->Has(x.Cid()); }));
  acancel();
  bcancel();
}

// A crowd's late fetcher: every co-fetcher place of A's session is held by peers that asked
// for one of its blocks and then cancelled (they stopped fetching, still connected). L, a
// fetcher that comes later, still takes a place: the block whose owner it is among all of
// them goes to L, which holds it, and the holder C is not asked.
TEST_F(ExchangeTest, APeerThatStoppedFetchingLeavesItsCofetcherPlaceToALaterFetcher) {
  auto recording = std::make_shared<RecordingNetwork>(net_->Adapter(P("a")));
  Node an(recording, "a", dir_);
  auto& a = an.exchange;
  const ID aID = an.id;
  Node l(net_, "l", dir_), c(net_, "c", dir_, {ProvideEnabled(false)});
  net_->ConnectPeers(aID, l.id);
  net_->ConnectPeers(aID, c.id);
  SilentPeer silent;
  std::vector<std::shared_ptr<network::BitSwapNetwork>> stopped;
  std::vector<ID> cofetchers = {l.id};
  for (size_t i = 0; i < session::kMaxCofetchers; ++i) {
    const ID p = P("stopped-" + std::to_string(i));
    stopped.push_back(net_->Adapter(p));
    stopped.back()->SetDelegate(&silent);
    net_->ConnectPeers(aID, p);
    cofetchers.push_back(p);
  }
  const Block s0 = MakeBlock(3000, 9200);
  int seed = 9201;
  while (session::sessionWants::Owner(MakeBlock(3000, seed).Cid(), aID, cofetchers) != l.id) ++seed;
  const Block x = MakeBlock(3000, seed);
  ASSERT_TRUE(c.exchange->HasBlock(s0).has_value());
  ASSERT_TRUE(c.exchange->HasBlock(x).has_value());

  // A's session fetches s0 from C.
  auto [actx, acancel] = cc::WithTimeout(cc::Background(), 60s);
  auto sess = a->NewSession(actx);
  ASSERT_TRUE(cc::BlockOn(sess->GetBlock(actx, s0.Cid())).has_value());
  // The others ask A for s0 (A's session takes each for a co-fetcher) and cancel again.
  for (size_t i = 0; i < stopped.size(); ++i) {
    auto want = message::New(false);
    want->AddEntry(s0.Cid(), 1);
    ASSERT_TRUE(cc::BlockOn(stopped[i]->SendMessage(actx, aID, want)).has_value());
    auto cancel = message::New(false);
    cancel->Cancel(s0.Cid());
    ASSERT_TRUE(cc::BlockOn(stopped[i]->SendMessage(actx, aID, cancel)).has_value());
  }
  ASSERT_TRUE(Eventually([&] {
    for (size_t i = 1; i < cofetchers.size(); ++i) {
      if (!sess->Knows(cofetchers[i]) || !a->Engine().PeerWantsNothing(cofetchers[i])) return false;
    }
    return true;
  }));
  // L fetches s0 through A, and holds x.
  ASSERT_TRUE(l.exchange->HasBlock(x).has_value());
  auto [lctx, lcancel] = cc::WithTimeout(cc::Background(), 60s);
  auto lsess = l.exchange->NewSession(lctx);
  ASSERT_TRUE(cc::BlockOn(lsess->GetBlock(lctx, s0.Cid())).has_value());
  // L's want reaches A's session after A's engine has it (and may have sent s0).
  Eventually([&] { return sess->Knows(l.id); }, 5s);

  auto got = cc::BlockOn(sess->GetBlock(actx, x.Cid()));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(recording->Asked(l.id, x.Cid())) << "the block's owner was not asked";
  EXPECT_FALSE(recording->Asked(c.id, x.Cid())) << "a peer that stopped fetching kept L out";
  acancel();
  lcancel();
  for (auto& p : stopped) p->RemoveDelegate();
}

// Announcing finds no peer in the routing table: on a node connected to nobody (the only node
// of its network) that is expected and stays out of the log; on a node with peers, none of which
// the routing holds, others cannot find its blocks, and the log says so.
TEST_F(ExchangeTest, AnAnnouncementWithNoRoutingPeerWarnsOnlyWhenTheNodeHasPeers) {
  auto out = std::make_shared<platform::log::MemorySink>();
  ::unsetenv("GOLOG_FILE");
  ipfs::log::SetStdoutForTesting(out);
  ipfs::log::InitCore();
  ipfs::log::ReSetLogger();
  struct Restore {
    ~Restore() {
      ipfs::log::SetStdoutForTesting(nullptr);
      ipfs::log::InitCore();
      ipfs::log::ReSetLogger();
    }
  } restore;
  const auto warnings = [&] {
    int n = 0;
    for (const auto& line : out->Lines()) {
      if (line.find("failed to find any peer in table") != std::string::npos &&
          line.find("\"level\":\"warn\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };

  const ID self = P("lonely");
  auto ds = platform::datastore::LevelDatastore::Open(dir_.File("lonely"), platform::datastore::Compression::kNone);
  ASSERT_TRUE(ds.has_value());
  auto net = std::make_shared<EmptyRoutingTable>(net_->Adapter(self));
  auto exchange = Bitswap::New(cc::Background(), net, platform::blockstore::NewBlockstore(*ds));
  struct Closer {
    std::shared_ptr<Bitswap> ex;
    ~Closer() { (void)ex->Close(); }
  } closer{exchange};

  ASSERT_TRUE(exchange->HasBlock(MakeBlock(64, 21)).has_value());
  ASSERT_TRUE(Eventually([&] { return net->provides.load() == 1; }));
  // The announcement's outcome is logged right after it returns: a warning would show at once.
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(warnings(), 0) << out->Text();
    std::this_thread::sleep_for(5ms);
  }

  Node other(net_, "neighbour", dir_);
  net_->ConnectPeers(self, other.id);
  ASSERT_TRUE(Eventually([&] { return !exchange->Engine().Peers().empty(); }));
  ASSERT_TRUE(exchange->HasBlock(MakeBlock(64, 22)).has_value());
  EXPECT_TRUE(Eventually([&] { return warnings() == 1; })) << out->Text();
}

TEST(ProvideQueue, HoldsAtMostItsLimitDroppingTheOldestWithOneWarningPerBurst) {
  ProvideQueue q(3);
  std::vector<bool> warns;
  for (int i = 0; i < 6; ++i) warns.push_back(q.Push(MakeBlock(8, 300 + i).Cid()));
  EXPECT_EQ(warns, (std::vector<bool>{false, false, false, true, false, false}));
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.Dropped(), 3u);
  // The newest three remain, oldest first.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(q.Pop(), MakeBlock(8, 300 + i).Cid());
  EXPECT_FALSE(q.Pop().has_value());
  // After the queue ran empty, a new burst warns again.
  for (int i = 0; i < 4; ++i) warns.push_back(q.Push(MakeBlock(8, 400 + i).Cid()));
  EXPECT_TRUE(warns.back());
}

// The mend for counters of failed sends: blocks that never reached the peer are not counted as
// sent (the ledger is charged when the envelope is taken, as before).
TEST_F(ExchangeTest, ABlockMessageThatFailsToSendIsNotCountedAsSent) {
  Node n(net_, "server", dir_);
  const Block held = MakeBlock(4000, 12);
  ASSERT_TRUE(n.exchange->HasBlock(held).has_value());
  const ID ghost = P("ghost");  // not on the network: every send to it fails
  n.exchange->PeerConnected(ghost);
  auto m = message::New(false);
  m->AddEntry(held.Cid(), 1);
  cc::BlockOn(n.exchange->ReceiveMessage(cc::Background(), ghost, m));
  ASSERT_TRUE(Eventually([&] { return n.exchange->LedgerForPeer(ghost).Sent == 4000; }));
  std::this_thread::sleep_for(100ms);
  auto st = *n.exchange->Stat();
  EXPECT_EQ(st.BlocksSent, 0u);
  EXPECT_EQ(st.DataSent, 0u);
}

TEST_F(ExchangeTest, AThousandPeersAndAHundredSessionsStayWithinTwoHundredThreads) {
  Node n(net_, "busy", dir_);
  SilentPeer silent;
  std::vector<std::shared_ptr<network::BitSwapNetwork>> peers;
  for (int i = 0; i < 1000; ++i) {
    const ID p = P("many-" + std::to_string(i));
    peers.push_back(net_->Adapter(p));
    peers.back()->SetDelegate(&silent);
    net_->ConnectPeers(n.id, p);
  }
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  std::vector<cc::Chan<Block>> fetches;
  for (int s = 0; s < 100; ++s) {
    std::vector<Cid> ks;
    for (int k = 0; k < 5; ++k) ks.push_back(MakeBlock(32, 5000 + s * 5 + k).Cid());
    auto ch = cc::BlockOn(n.exchange->AsyncGetBlocks(ctx, ks));
    ASSERT_TRUE(ch.has_value());
    fetches.push_back(*ch);
  }
  // A thousand peers' queues each get the 500 broadcast wants: generous on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return n.exchange->GetWantlist().size() == 500; }, 180s));
  EXPECT_LE(Threads(), 200u);
  EXPECT_EQ(n.exchange->SessionManager().Len(), 100u);
  cancel();
  ASSERT_TRUE(Eventually([&] { return n.exchange->SessionManager().Len() == 0; }, 180s));
  ASSERT_TRUE(Eventually([&] { return n.exchange->GetWantlist().empty(); }, 180s));
  ASSERT_TRUE(n.exchange->Close().has_value());
  for (auto& p : peers) p->RemoveDelegate();
}

}  // namespace
}  // namespace ipfs::bitswap
