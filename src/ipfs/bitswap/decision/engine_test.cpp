#include "ipfs/bitswap/decision/engine.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::bitswap::decision {
namespace {

using namespace std::chrono_literals;
using message::MessagePtr;
using platform::Bytes;

// Records the engine's calls into the connection manager.
struct RecordingTagger final : PeerTagger {
  struct Call {
    std::string op;
    ID peer;
    std::string tag;
    int weight = 0;
  };
  cc::Mutex mu;
  std::vector<Call> calls GUARDED_BY(mu);
  void TagPeer(const ID& p, std::string_view tag, int weight) override {
    cc::ScopedLock l(mu);
    calls.push_back({"tag", p, std::string(tag), weight});
  }
  void UntagPeer(const ID& p, std::string_view tag) override {
    cc::ScopedLock l(mu);
    calls.push_back({"untag", p, std::string(tag), 0});
  }
  std::vector<Call> Calls(std::string_view tag) {
    cc::ScopedLock l(mu);
    std::vector<Call> out;
    for (auto& c : calls)
      if (c.tag == tag) out.push_back(c);
    return out;
  }
};

ID P(std::string_view s) { return ID::FromRaw(std::string(s)); }

Block MakeBlock(size_t size, uint8_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return Block(std::move(data));
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ds = platform::datastore::LevelDatastore::Open(dir_.File("blocks"), platform::datastore::Compression::kNone);
    ASSERT_TRUE(ds.has_value()) << ds.error().Text();
    ds_ = *ds;
    bs_ = platform::blockstore::NewBlockstore(ds_);
    tagger_ = std::make_shared<RecordingTagger>();
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
  }
  void TearDown() override {
    cancel_();
    if (px_) (void)px_->Close();
    engine_.reset();
    (void)ds_->Close();
  }

  void Start(EngineOptions opts = {}) {
    opts.Record = &record_;
    engine_ = Engine::NewEngine(
        ctx_, bs_, tagger_,
        [this](const Cid& c) {
          cc::ScopedLock l(wantedMu_);
          return wanted_.contains(c);
        },
        opts);
    px_ = cc::Process::New();
    engine_->StartWorkers(ctx_, px_);
  }

  // As the exchange does, a peer's connection is reported before its first message.
  void Receive(const ID& from, MessagePtr m) {
    if (!connected_.contains(from)) Connect(from);
    ReceiveUnconnected(from, std::move(m));
  }
  void ReceiveUnconnected(const ID& from, MessagePtr m) {
    cc::BlockOn(engine_->MessageReceived(ctx_, from, std::move(m)));
  }
  void Connect(const ID& p) {
    connected_.insert(p);
    engine_->PeerConnected(p);
  }
  void Disconnect(const ID& p) {
    connected_.erase(p);
    engine_->PeerDisconnected(p);
  }

  // The next envelope from the outbox, or none within the limit.
  std::optional<Envelope> Next(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    cc::Chan<Envelope> slot;
    bool got = false;
    {
      cc::Select sel;
      sel.Recv(engine_->Outbox(), [&](cc::Chan<Envelope> s, bool ok) {
           slot = s;
           got = ok;
         })
          .Timeout(limit);
      sel.Run();
    }
    if (!got) return std::nullopt;
    std::optional<Envelope> out;
    cc::Select sel;
    sel.Recv(slot, [&](Envelope e, bool ok) {
         if (ok) out = std::move(e);
       })
        .Timeout(std::max<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 1ms));
    sel.Run();
    return out;
  }
  // Sends the envelope as the exchange would.
  void Deliver(Envelope& env) {
    engine_->MessageSent(env.Peer, *env.Message);
    env.Sent();
  }

  std::vector<size_t> SizesOf(const Envelope& env) {
    std::vector<size_t> out;
    for (auto& b : env.Message->Blocks()) out.push_back(b.Size());
    std::sort(out.begin(), out.end());
    return out;
  }

  void Want(const Cid& c) {
    cc::ScopedLock l(wantedMu_);
    wanted_.insert(c);
  }

  platform::testing::TempDir dir_{"bitswap-engine"};
  std::shared_ptr<platform::datastore::LevelDatastore> ds_;
  std::shared_ptr<platform::blockstore::Blockstore> bs_;
  std::shared_ptr<RecordingTagger> tagger_;
  SupplierRecord record_;
  cc::Mutex wantedMu_;
  std::set<Cid> wanted_ GUARDED_BY(wantedMu_);
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::unique_ptr<Engine> engine_;
  std::set<ID> connected_;
};

// A wanted block names its sender's wallet; an unasked one leaves no entry; the latest
// supplier of a wanted block wins; a message without a wallet changes nothing.
TEST_F(EngineTest, SupplierRecordOnlyForWantedBlocks) {
  Start();
  Block wanted = MakeBlock(100, 1), unasked = MakeBlock(100, 2);
  Want(wanted.Cid());

  auto fromX = message::NewMsgWithWallet(false, "zulnX");
  fromX->AddBlock(wanted);
  fromX->AddBlock(unasked);
  Receive(P("x"), fromX);
  EXPECT_EQ(record_.Load(wanted.Cid().String()), "zulnX");
  EXPECT_FALSE(record_.Load(unasked.Cid().String()).has_value());
  // Unasked blocks still count as received bytes.
  EXPECT_EQ(engine_->LedgerForPeer(P("x")).Recv, 200u);

  auto noWallet = message::NewMsgWithWallet(false, "");
  noWallet->AddBlock(wanted);
  Receive(P("z"), noWallet);
  EXPECT_EQ(record_.Load(wanted.Cid().String()), "zulnX");

  auto fromY = message::NewMsgWithWallet(false, "zulnY");
  fromY->AddBlock(wanted);
  Receive(P("y"), fromY);
  EXPECT_EQ(record_.Load(wanted.Cid().String()), "zulnY");
  EXPECT_EQ(record_.Len(), 1u);
}

TEST(SupplierRecord, CapDropsOldestWrittenFirst) {
  SupplierRecord small(3);
  small.Store("a", "1");
  small.Store("b", "2");
  small.Store("c", "3");
  small.Store("a", "4");  // a rewrite counts as new
  small.Store("d", "5");
  EXPECT_FALSE(small.Load("b").has_value());
  EXPECT_EQ(small.Load("a"), "4");
  EXPECT_EQ(small.Len(), 3u);

  SupplierRecord full;
  for (size_t i = 0; i <= SupplierRecord::kMaxEntries; ++i) full.Store(std::to_string(i), "w");
  EXPECT_EQ(full.Len(), SupplierRecord::kMaxEntries);
  EXPECT_FALSE(full.Load("0").has_value());
  EXPECT_TRUE(full.Load("1").has_value());
  EXPECT_TRUE(full.Load(std::to_string(SupplierRecord::kMaxEntries)).has_value());
}

// The wanted blocks of one message are grouped in message order up to 512 KiB.
TEST_F(EngineTest, TaskBlocksHoldAtMost512KiB) {
  Start();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"300 + 300 + 100 KiB", {300 << 10, 300 << 10, 100 << 10}},
      {"exactly 512 KiB fits", {256 << 10, 256 << 10}},
      {"one block above the limit goes alone", {600 << 10}},
  };
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ID peer = P(c.name);
    auto m = message::NewMsgWithWallet(false, "");
    std::map<Cid, size_t> size;
    for (size_t s : c.sizes) {
      Block b = MakeBlock(s, seed++);
      ASSERT_TRUE(bs_->Put(b).has_value());
      m->AddEntry(b.Cid(), 1);
      size[b.Cid()] = s;
    }
    // The expected groups follow the order in which the message hands out its entries.
    std::vector<std::vector<size_t>> want;
    std::vector<size_t> run;
    size_t sum = 0;
    for (auto& e : m->Wantlist()) {
      if (sum + size[e.Cid] > static_cast<size_t>(kMaxTaskBlockBytes)) {
        if (!run.empty()) want.push_back(run);
        run.clear();
        sum = 0;
      }
      run.push_back(size[e.Cid]);
      sum += size[e.Cid];
    }
    want.push_back(run);
    for (auto& g : want) std::sort(g.begin(), g.end());

    Receive(peer, m);
    std::vector<std::vector<size_t>> got;
    for (size_t i = 0; i < want.size(); ++i) {
      auto env = Next();
      ASSERT_TRUE(env.has_value());
      EXPECT_EQ(env->Peer, peer);
      EXPECT_TRUE(env->Message->Full());
      got.push_back(SizesOf(*env));
      Deliver(*env);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Everything sent: the peer's want list is empty again.
    EXPECT_TRUE(engine_->WantlistForPeer(peer).empty());
  }
}

// A want for a block this node lacks is kept; storing the block later queues it.
TEST_F(EngineTest, AddBlocksServesEarlierWants) {
  Start();
  Block later = MakeBlock(1000, 3);
  auto m = message::NewMsgWithWallet(false, "");
  m->AddEntry(later.Cid(), 5);
  Receive(P("p"), m);
  EXPECT_TRUE(tagger_->Calls(engine_->TagQueued()).empty());
  ASSERT_EQ(engine_->WantlistForPeer(P("p")).size(), 1u);

  ASSERT_TRUE(bs_->Put(later).has_value());
  engine_->AddBlocks({later.Cid()});
  auto env = Next();
  ASSERT_TRUE(env.has_value());
  ASSERT_EQ(env->Message->Blocks().size(), 1u);
  EXPECT_EQ(env->Message->Blocks()[0].Cid(), later.Cid());
  Deliver(*env);
  // The next pop finds the peer idle and drops its tracker with its tag.
  EXPECT_FALSE(Next(300ms).has_value());

  auto queued = tagger_->Calls(engine_->TagQueued());
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued[0].op, "tag");
  EXPECT_EQ(queued[0].weight, 10);
  EXPECT_EQ(engine_->TagQueued().rfind("bs-engine-queued-", 0), 0u);
  EXPECT_EQ(engine_->TagQueued().size(), std::string("bs-engine-queued-").size() + 36);
  EXPECT_EQ(engine_->TagUseful().rfind("bs-engine-useful-", 0), 0u);
  EXPECT_TRUE(Eventually([&] { return tagger_->Calls(engine_->TagQueued()).size() >= 2; }));
  EXPECT_EQ(tagger_->Calls(engine_->TagQueued())[1].op, "untag");
}

// Envelopes carry this node's wallet as it is when they are built.
TEST_F(EngineTest, EnvelopesCarryTheWallet) {
  const std::string saved = ipfs::cmd::wallet::Wallet();
  ipfs::cmd::wallet::SetWallet("zulnSelf");
  Start();
  Block b = MakeBlock(10, 4);
  ASSERT_TRUE(bs_->Put(b).has_value());
  auto m = message::NewMsgWithWallet(false, "");
  m->AddEntry(b.Cid(), 1);
  Receive(P("p"), m);
  auto env = Next();
  ipfs::cmd::wallet::SetWallet(saved);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Message->Wallet(), "zulnSelf");
  EXPECT_EQ(env->Message->Walletsign(), "zulnSelfsign");
  Deliver(*env);
}

// A cancel takes the block off the want list and out of its queued task block.
// A want, its cancel and the same want again, all before a worker pops the task (a requester
// whose first request ended and a new one asked for the block): the block is sent, and the
// sent block clears the want.
TEST_F(EngineTest, AWantAfterACancelOfAQueuedTaskIsServed) {
  Start();
  Block a = MakeBlock(100, 15);
  ASSERT_TRUE(bs_->PutMany({a}).has_value());
  for (bool cancel : {false, true, false}) {
    auto m = message::NewMsgWithWallet(false, "");
    if (cancel) {
      m->Cancel(a.Cid());
    } else {
      m->AddEntry(a.Cid(), 1);
    }
    Receive(P("p"), m);
  }
  ASSERT_EQ(engine_->WantlistForPeer(P("p")).size(), 1u);
  auto env = Next();
  ASSERT_TRUE(env.has_value());
  ASSERT_EQ(env->Message->Blocks().size(), 1u);
  EXPECT_EQ(env->Message->Blocks()[0].Cid(), a.Cid());
  Deliver(*env);
  EXPECT_TRUE(engine_->WantlistForPeer(P("p")).empty());
}

// A want that comes while its block is on the way (the send already took the older want off
// the ledger) is served by one more send once that one ends; a block whose want did not come
// again is not sent twice, and a want cancelled before the send ends is not served.
TEST_F(EngineTest, AWantThatComesWhileItsBlockIsSentIsServedAfterIt) {
  struct Case {
    const char* name;
    bool wantAgain;
    bool cancelAgain;
    bool servedAgain;
  };
  const Case cases[] = {
      {"wanted again during the send", true, false, true},
      {"not wanted again", false, false, false},
      {"wanted again, then cancelled", true, true, false},
  };
  uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case: a look for an envelope that does not come leaves its slot with
    // a worker, which would hand the next case's envelope to nobody.
    cancel_();
    if (px_) (void)px_->Close();
    engine_.reset();
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    Start();
    const ID peer = P(c.name);
    Block a = MakeBlock(100, seed++);
    ASSERT_TRUE(bs_->PutMany({a}).has_value());
    auto want = message::NewMsgWithWallet(false, "");
    want->AddEntry(a.Cid(), 1);
    Receive(peer, want);
    auto env = Next();
    ASSERT_TRUE(env.has_value());
    // The send takes the want off the ledger, then the peer asks again before it ends.
    engine_->MessageSent(env->Peer, *env->Message);
    if (c.wantAgain) Receive(peer, want);
    if (c.cancelAgain) {
      auto cancel = message::NewMsgWithWallet(false, "");
      cancel->Cancel(a.Cid());
      Receive(peer, cancel);
    }
    env->Sent();
    auto again = Next(c.servedAgain ? 20s : 300ms);
    ASSERT_EQ(again.has_value(), c.servedAgain);
    if (again) {
      ASSERT_EQ(again->Message->Blocks().size(), 1u);
      EXPECT_EQ(again->Message->Blocks()[0].Cid(), a.Cid());
      Deliver(*again);
      // Served once more, and only once.
      EXPECT_FALSE(Next(300ms).has_value());
    }
    EXPECT_TRUE(engine_->WantlistForPeer(peer).empty());
  }
}

TEST_F(EngineTest, CancelRemovesQueuedTask) {
  Start();
  Block a = MakeBlock(100, 5), b = MakeBlock(100, 6);
  ASSERT_TRUE(bs_->PutMany({a, b}).has_value());
  auto wants = message::NewMsgWithWallet(false, "");
  wants->AddEntry(a.Cid(), 1);
  wants->AddEntry(b.Cid(), 1);
  // No consumer is reading yet, so nothing is popped before the cancel.
  Receive(P("p"), wants);
  auto cancel = message::NewMsgWithWallet(false, "");
  cancel->Cancel(a.Cid());
  Receive(P("p"), cancel);
  auto wl = engine_->WantlistForPeer(P("p"));
  ASSERT_EQ(wl.size(), 1u);
  EXPECT_EQ(wl[0].Cid, b.Cid());
  // The peer is frozen until a thaw tick releases it.
  auto env = Next();
  ASSERT_TRUE(env.has_value());
  ASSERT_EQ(env->Message->Blocks().size(), 1u);
  EXPECT_EQ(env->Message->Blocks()[0].Cid(), b.Cid());
  Deliver(*env);
}

TEST_F(EngineTest, FullWantListReplaces) {
  Start();
  Block a = MakeBlock(10, 7), b = MakeBlock(10, 8), c = MakeBlock(10, 9);
  auto first = message::NewMsgWithWallet(false, "");
  first->AddEntry(a.Cid(), 1);
  first->AddEntry(b.Cid(), 2);
  Receive(P("p"), first);
  auto full = message::NewMsgWithWallet(true, "");
  full->AddEntry(c.Cid(), 3);
  Receive(P("p"), full);
  auto wl = engine_->WantlistForPeer(P("p"));
  ASSERT_EQ(wl.size(), 1u);
  EXPECT_EQ(wl[0].Cid, c.Cid());
}

// Whether a peer's want for a block is filed here (the exchange's sessions take such a peer
// for one that lacks the block): from its wants, until it cancels them or replaces its list,
// whether this node holds the block or not; a peer never heard from has none and gets no
// ledger for the asking.
TEST_F(EngineTest, PeerWantsFollowsThePeersWantsAndCancels) {
  Start();
  Block held = MakeBlock(10, 11), lacking = MakeBlock(10, 12), other = MakeBlock(10, 13);
  ASSERT_TRUE(bs_->PutMany({held}).has_value());
  auto wants = message::NewMsgWithWallet(false, "");
  wants->AddEntry(held.Cid(), 1);
  wants->AddEntry(lacking.Cid(), 1);
  Receive(P("p"), wants);
  EXPECT_TRUE(engine_->PeerWants(P("p"), held.Cid()));
  EXPECT_TRUE(engine_->PeerWants(P("p"), lacking.Cid()));
  EXPECT_FALSE(engine_->PeerWants(P("p"), other.Cid()));
  EXPECT_FALSE(engine_->PeerWants(P("q"), lacking.Cid()));
  EXPECT_EQ(engine_->Peers(), std::vector<ID>{P("p")}) << "asking made a ledger";
  auto cancel = message::NewMsgWithWallet(false, "");
  cancel->Cancel(lacking.Cid());
  Receive(P("p"), cancel);
  EXPECT_FALSE(engine_->PeerWants(P("p"), lacking.Cid()));
  auto full = message::NewMsgWithWallet(true, "");
  full->AddEntry(other.Cid(), 1);
  Receive(P("p"), full);
  EXPECT_FALSE(engine_->PeerWants(P("p"), held.Cid()));
  EXPECT_TRUE(engine_->PeerWants(P("p"), other.Cid()));
}

TEST_F(EngineTest, WantsPerPeerAreBounded) {
  Start();
  auto m = message::NewMsgWithWallet(false, "");
  for (size_t i = 0; i < kMaxWantsPerPeer + 500; ++i) {
    m->AddEntry(Block(platform::ToBytes("want " + std::to_string(i))).Cid(), 1);
  }
  Receive(P("p"), m);
  EXPECT_EQ(engine_->WantlistForPeer(P("p")).size(), kMaxWantsPerPeer);
  // A later message cannot push the list past the bound either.
  auto more = message::NewMsgWithWallet(false, "");
  more->AddEntry(MakeBlock(3, 3).Cid(), 1);
  Receive(P("p"), more);
  EXPECT_EQ(engine_->WantlistForPeer(P("p")).size(), kMaxWantsPerPeer);
}

// A peer whose wants to this node are mostly blocks it lacks (the broadcast wants of many
// sessions) still gets every block this node holds, whether the held wants come in the same
// message as the others or after them.
TEST_F(EngineTest, WantBoundNeverStarvesHeldBlocks) {
  Start();
  std::vector<Block> held;
  for (int i = 0; i < 20; ++i) held.emplace_back(platform::ToBytes("held " + std::to_string(i)));
  ASSERT_TRUE(bs_->PutMany(held).has_value());
  std::set<Cid> heldCids;
  for (auto& b : held) heldCids.insert(b.Cid());

  auto first = message::NewMsgWithWallet(false, "");
  for (size_t i = 0; i < kMaxWantsPerPeer + 500; ++i) {
    first->AddEntry(Block(platform::ToBytes("lacking " + std::to_string(i))).Cid(), 1);
  }
  for (size_t i = 0; i < 10; ++i) first->AddEntry(held[i].Cid(), 1);
  Receive(P("p"), first);
  auto later = message::NewMsgWithWallet(false, "");
  for (size_t i = 10; i < held.size(); ++i) later->AddEntry(held[i].Cid(), 1);
  Receive(P("p"), later);

  std::set<Cid> got;
  while (got.size() < held.size()) {
    auto env = Next();
    ASSERT_TRUE(env.has_value()) << got.size() << " of " << held.size() << " held blocks sent";
    for (auto& b : env->Message->Blocks()) got.insert(b.Cid());
    Deliver(*env);
  }
  EXPECT_EQ(got, heldCids);
  // What is left waits for blocks this node lacks, within their budget.
  EXPECT_EQ(engine_->WantlistForPeer(P("p")).size(), kMaxWantsPerPeer);
}

// Wants for held blocks have a budget too: a peer that never takes its blocks makes the
// engine keep at most kMaxWantsPerPeer of them; storing a wanted block moves its want there.
TEST_F(EngineTest, HeldWantsAreBoundedToo) {
  Start();
  std::vector<Block> held;
  for (size_t i = 0; i < kMaxWantsPerPeer + 100; ++i) {
    held.emplace_back(platform::ToBytes("stored " + std::to_string(i)));
  }
  ASSERT_TRUE(bs_->PutMany(held).has_value());
  auto m = message::NewMsgWithWallet(false, "");
  for (auto& b : held) m->AddEntry(b.Cid(), 1);
  Block lateBlock = MakeBlock(50, 77);
  m->AddEntry(lateBlock.Cid(), 1);
  Receive(P("p"), m);
  EXPECT_EQ(engine_->WantlistForPeer(P("p")).size(), kMaxWantsPerPeer + 1);

  // Stored later, the lacking want is served and then leaves the list like the others.
  ASSERT_TRUE(bs_->Put(lateBlock).has_value());
  engine_->AddBlocks({lateBlock.Cid()});
  size_t sent = 0;
  while (!engine_->WantlistForPeer(P("p")).empty()) {
    auto env = Next();
    ASSERT_TRUE(env.has_value()) << engine_->WantlistForPeer(P("p")).size() << " wants left";
    sent += env->Message->Blocks().size();
    Deliver(*env);
  }
  EXPECT_EQ(sent, kMaxWantsPerPeer + 1);
}

// Wants for blocks this node lacks, from many peers: together they keep no more than the bound
// of all peers; what goes is the oldest of the peers that hold the most, and a peer's small
// list, sent before the flood or in the middle of it, is filed and kept whole.
TEST_F(EngineTest, WantsOfAllPeersAreBoundedAndASmallListIsKept) {
  Start();
  auto lackingList = [](const std::string& who, size_t from, size_t n) {
    auto m = message::NewMsgWithWallet(false, "");
    for (size_t i = from; i < from + n; ++i) {
      m->AddEntry(Block(platform::ToBytes(who + " " + std::to_string(i))).Cid(), 1);
    }
    return m;
  };
  constexpr size_t kSmall = 100;
  Receive(P("early"), lackingList("early", 0, kSmall));
  constexpr int kFlooders = 24;
  static_assert(kFlooders * kMaxWantsPerPeer > kMaxWantsAllPeers + kMaxWantsPerPeer);
  for (int f = 0; f < kFlooders; ++f) {
    const std::string who = "flood" + std::to_string(f);
    // Two messages, so that the first one's wants are the older.
    Receive(P(who), lackingList(who, 0, kMaxWantsPerPeer / 2));
    Receive(P(who), lackingList(who, kMaxWantsPerPeer / 2, kMaxWantsPerPeer / 2));
    if (f == kFlooders / 2) Receive(P("middle"), lackingList("middle", 0, kSmall));
    EXPECT_LE(engine_->LackingWants(), kMaxWantsAllPeers) << "after flooder " << f;
  }
  EXPECT_GE(engine_->LackingWants(), kMaxWantsAllPeers - kMaxWantsAllPeers / kFlooders);
  EXPECT_EQ(engine_->WantlistForPeer(P("early")).size(), kSmall);
  EXPECT_EQ(engine_->WantlistForPeer(P("middle")).size(), kSmall);
  size_t total = 0;
  for (const ID& p : engine_->Peers()) total += engine_->WantlistForPeer(p).size();
  EXPECT_EQ(total, engine_->LackingWants());
  // The first flooder lost its oldest wants and kept its newest.
  EXPECT_FALSE(engine_->PeerWants(P("flood0"), Block(platform::ToBytes("flood0 0")).Cid()));
  const Cid newest = Block(platform::ToBytes("flood0 " + std::to_string(kMaxWantsPerPeer - 1))).Cid();
  EXPECT_TRUE(engine_->PeerWants(P("flood0"), newest));
  // A peer that leaves gives its wants back; a block stored later is still sent to those who kept
  // its want.
  const size_t before = engine_->LackingWants();
  const size_t flood1 = engine_->WantlistForPeer(P("flood1")).size();
  Disconnect(P("flood1"));
  EXPECT_EQ(engine_->LackingWants(), before - flood1);
  Block late(platform::ToBytes("middle 7"));
  ASSERT_TRUE(bs_->Put(late).has_value());
  engine_->AddBlocks({late.Cid()});
  auto env = Next();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Peer, P("middle"));
  Deliver(*env);
  EXPECT_EQ(engine_->WantlistForPeer(P("middle")).size(), kSmall - 1);
}

// With more peers holding wants for lacking blocks than the bound has room for at the floor,
// the total stays past the bound while every ledger keeps no more than its share: a message
// then makes no pass over all ledgers, whether it files no such want, only repeats wants filed
// before, or files new ones within its share. The floors keep what they hold.
TEST_F(EngineTest, ATrimPassIsMadeOnlyWhenItCanTrim) {
  Start();
  auto lackingList = [](const std::string& who, size_t n) {
    auto m = message::NewMsgWithWallet(false, "");
    for (size_t i = 0; i < n; ++i) m->AddEntry(Block(platform::ToBytes(who + " " + std::to_string(i))).Cid(), 1);
    return m;
  };
  constexpr size_t kPeers = kMaxWantsAllPeers / kWantShareFloor + 44;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string who = "floor" + std::to_string(i);
    Receive(P(who), lackingList(who, kWantShareFloor));
  }
  ASSERT_EQ(engine_->LackingWants(), kPeers * kWantShareFloor);
  ASSERT_GT(engine_->LackingWants(), kMaxWantsAllPeers);
  const uint64_t passes = engine_->TrimPasses();

  struct Case {
    const char* what;
    std::string who;
    MessagePtr m;
  };
  auto withBlock = message::NewMsgWithWallet(false, "");
  withBlock->AddBlock(MakeBlock(100, 9));
  Case cases[] = {
      {"no wants", "floor0", message::NewMsgWithWallet(false, "")},
      {"a block only", "floor1", withBlock},
      {"wants filed before", "floor2", lackingList("floor2", kWantShareFloor)},
      {"a new peer within its share", "newcomer", lackingList("newcomer", kWantShareFloor / 2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receive(P(c.who), c.m);
    EXPECT_EQ(engine_->TrimPasses(), passes);
  }
  EXPECT_EQ(engine_->LackingWants(), kPeers * kWantShareFloor + kWantShareFloor / 2);
  EXPECT_EQ(engine_->WantlistForPeer(P("floor2")).size(), kWantShareFloor);
}

// Only connections keep a ledger. A message from a peer that is not connected (its last
// connection ended before the message was handled, or it never had one) leaves no ledger and
// none of its wants in the bound of all peers, so fresh peer IDs cannot grow them; a want of
// it for a held block is still served. A connected peer keeps what it filed.
TEST_F(EngineTest, MessagesOfUnconnectedPeersLeaveNoLedger) {
  Start();
  Block held = MakeBlock(100, 5);
  ASSERT_TRUE(bs_->Put(held).has_value());
  auto wants = [&](const std::string& who) {
    auto m = message::NewMsgWithWallet(false, "");
    for (int i = 0; i < 50; ++i) m->AddEntry(Block(platform::ToBytes(who + " " + std::to_string(i))).Cid(), 1);
    m->AddEntry(held.Cid(), 2);
    return m;
  };
  struct Case {
    const char* what;
    bool connectFirst;
    bool disconnect;
    size_t kept;
  };
  const Case cases[] = {
      {"never connected", false, false, 0},
      {"after its last disconnect", true, true, 0},
      {"connected", true, false, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ID p = P(c.what);
    if (c.connectFirst) Connect(p);
    if (c.disconnect) Disconnect(p);
    ReceiveUnconnected(p, wants(c.what));
    EXPECT_EQ(engine_->WantlistForPeer(p).size(), c.kept);
    EXPECT_EQ(engine_->LackingWants(), c.kept ? 50u : 0u);
    const auto peers = engine_->Peers();
    EXPECT_EQ(std::count(peers.begin(), peers.end(), p), c.kept ? 1 : 0);
    auto env = Next();
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->Peer, p);
    ASSERT_EQ(env->Message->Blocks().size(), 1u);
    EXPECT_EQ(env->Message->Blocks()[0].Cid(), held.Cid());
    Deliver(*env);
  }
  // Fresh peer IDs, one message each: nothing stays.
  for (int i = 0; i < 100; ++i) ReceiveUnconnected(P("fresh " + std::to_string(i)), wants("fresh " + std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    auto env = Next();
    ASSERT_TRUE(env.has_value());
    Deliver(*env);
  }
  EXPECT_EQ(engine_->LackingWants(), 50u);
  EXPECT_EQ(engine_->Peers().size(), 1u);
}

// A ledger full of wants costs about their CIDs (some 150 bytes a want): each want's CID is
// kept once, with its priority and whether the block was lacking beside it. Kept in a want list
// holding the CID twice and in a set of lacking wants once more, a want cost about 300 bytes.
TEST(Ledger, AFullLedgerCostsAboutItsCids) {
  std::vector<Cid> cids;
  for (size_t i = 0; i < 2 * kMaxWantsPerPeer; ++i) {
    cids.push_back(Block(platform::ToBytes("w " + std::to_string(i))).Cid());
  }
  const size_t before = mallinfo2().uordblks;
  {
    ledger l(P("p"));
    cc::ScopedLock lk(l.lk);
    for (size_t i = 0; i < cids.size(); ++i) ASSERT_TRUE(l.AddWant(cids[i], 1, i % 2 == 0));
    const size_t used = mallinfo2().uordblks - before;
    EXPECT_LT(used, cids.size() * 220) << used / cids.size() << " bytes per want";
    EXPECT_FALSE(l.AddWant(Block(platform::ToBytes("one more")).Cid(), 1, false));
  }
}

// Queries and late send reports for a peer without a ledger answer from an empty one and
// leave none behind.
TEST_F(EngineTest, QueriesDoNotCreateLedgers) {
  Start();
  Receipt r = engine_->LedgerForPeer(P("ghost"));
  EXPECT_EQ(r, (Receipt{P("ghost").String(), 0, 0, 0, 0}));
  EXPECT_TRUE(engine_->WantlistForPeer(P("ghost")).empty());
  auto sent = message::NewMsgWithWallet(true, "");
  sent->AddBlock(MakeBlock(10, 1));
  engine_->MessageSent(P("ghost"), *sent);
  EXPECT_TRUE(engine_->Peers().empty());
  EXPECT_EQ(engine_->LedgerForPeer(P("ghost")).Sent, 0u);
}

TEST_F(EngineTest, LedgersFollowConnectionsAndReceipts) {
  Start();
  engine_->PeerConnected(P("p"));
  engine_->PeerConnected(P("p"));
  engine_->PeerDisconnected(P("p"));
  ASSERT_EQ(engine_->Peers().size(), 1u);

  auto sent = message::NewMsgWithWallet(true, "");
  sent->AddBlock(MakeBlock(300, 1));
  engine_->MessageSent(P("p"), *sent);
  Receipt r = engine_->LedgerForPeer(P("p"));
  EXPECT_EQ(r.Sent, 300u);
  EXPECT_EQ(r.Recv, 0u);
  EXPECT_EQ(r.Exchanged, 1u);
  EXPECT_EQ(r.Value, 300.0);
  auto json = ReceiptJSON(r);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{\"Peer\":\"" + P("p").String() + "\",\"Value\":300,\"Sent\":300,\"Recv\":0,\"Exchanged\":1}");

  engine_->PeerDisconnected(P("p"));
  EXPECT_TRUE(engine_->Peers().empty());
}

// The read ahead holds only blocks that a queued task will take: none is left behind by a
// task a worker popped before the read for it started, nor by a peer that left with its wants
// queued. Either would stay held for good (nothing takes it, no cancel comes) and crowd later
// reads out of the budget.
TEST_F(EngineTest, ReadAheadHoldsOnlyBlocksOfQueuedTasks) {
  Start();
  uint32_t serial = 0;
  auto nextBlock = [&serial] {
    const uint32_t n = serial++;
    Bytes data(128 << 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(n * 131 + i * 7 + (i >> 9));
    for (size_t i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(n >> (8 * i));
    return Block(std::move(data));
  };
  struct Case {
    const char* name;
    bool served;
  };
  const Case cases[] = {
      {"served as they come, no cancel following", true},
      {"the peer leaves with its wants queued", false},
  };
  constexpr int kRounds = 24;
  constexpr int kWants = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ID peer = P(c.name);
    Connect(peer);
    std::atomic<int> delivered{0};
    std::thread consumer;
    if (c.served) {
      consumer = std::thread([&] {
        while (delivered.load() < kRounds * kWants) {
          auto env = Next(20s);
          if (!env) return;
          delivered += static_cast<int>(env->Message->Blocks().size());
          Deliver(*env);
        }
      });
    }
    for (int r = 0; r < kRounds; ++r) {
      auto m = message::NewMsgWithWallet(false, "");
      for (int i = 0; i < kWants; ++i) {
        Block b = nextBlock();
        EXPECT_TRUE(bs_->Put(b).has_value());
        m->AddEntry(b.Cid(), kWants - i);
      }
      Receive(peer, m);
    }
    if (c.served) {
      consumer.join();
      EXPECT_EQ(delivered.load(), kRounds * kWants);
    } else {
      EXPECT_TRUE(Eventually([&] { return engine_->ReadAheadHeld() > 0; }));
      Disconnect(peer);
    }
    EXPECT_TRUE(Eventually([&] { return engine_->ReadAheadHeld() == 0; })) << engine_->ReadAheadHeld() << " held";
  }
}

TEST(DebtRatio, ScoreAndValue) {
  debtRatio d{0, 100};
  EXPECT_EQ(d.Score(), 1.0);
  EXPECT_EQ(0.75 + 0.5 * d.Score(), 1.25);
  EXPECT_EQ(d.Value(), 0.0);
  debtRatio none{50, 0};
  EXPECT_EQ(none.Score(), 0.0);
  EXPECT_EQ(none.Value(), 50.0);
}

// After the first tick a peer that was sent a block scores (5 + 0.5) x 0.75 = 4; the short
// score then halves each tick until the useful tag goes.
TEST_F(EngineTest, ScoresTagUsefulPeers) {
  EngineOptions opts;
  opts.ShortTerm = 400ms;
  Start(opts);
  engine_->PeerConnected(P("p"));
  auto sent = message::NewMsgWithWallet(true, "");
  sent->AddBlock(MakeBlock(10, 1));
  engine_->MessageSent(P("p"), *sent);
  ASSERT_TRUE(Eventually([&] {
    auto c = tagger_->Calls(engine_->TagUseful());
    return !c.empty() && c.back().op == "untag";
  }));
  std::vector<std::pair<std::string, int>> seq;
  for (auto& c : tagger_->Calls(engine_->TagUseful())) seq.push_back({c.op, c.weight});
  // short 5, 2.5, 1.25, 0.625 with long 0.5: scores 4, 2, 1, then 0.
  EXPECT_EQ(seq, (std::vector<std::pair<std::string, int>>{{"tag", 4}, {"tag", 2}, {"tag", 1}, {"untag", 0}}));
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Serving hundreds of peers at once costs coroutines and permits, never a thread per peer.
TEST_F(EngineTest, ManyPeersCostNoThreads) {
  Start();
  std::vector<Block> blocks;
  for (int i = 0; i < 300; ++i) blocks.emplace_back(platform::ToBytes("many " + std::to_string(i)));
  ASSERT_TRUE(bs_->PutMany(blocks).has_value());
  auto serveOne = [&](int i) {
    auto m = message::NewMsgWithWallet(false, "");
    m->AddEntry(blocks[static_cast<size_t>(i)].Cid(), 1);
    Receive(P("peer " + std::to_string(i)), m);
  };
  serveOne(0);  // the shared pools start here
  auto first = Next();
  ASSERT_TRUE(first.has_value());
  Deliver(*first);
  const size_t before = Threads();
  for (int i = 1; i < 300; ++i) serveOne(i);
  std::set<ID> served;
  while (served.size() < 299) {
    auto env = Next();
    ASSERT_TRUE(env.has_value());
    served.insert(env->Peer);
    Deliver(*env);
  }
  EXPECT_LE(Threads(), before + 2);
}

TEST_F(EngineTest, OutboxClosesWhenWorkersEnd) {
  Start();
  cancel_();
  EXPECT_TRUE(Eventually([&] {
    auto r = engine_->Outbox().TryRecv();
    return r.has_value() && !r->ok;
  }));
}

}  // namespace
}  // namespace ipfs::bitswap::decision
