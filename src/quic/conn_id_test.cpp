#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"

namespace quic {
namespace {

// Records what the components ask of the packet handler map and the framer.
struct Recorder {
  std::vector<ConnectionID> added, removed, retired, closed;
  std::vector<StatelessResetToken> tokensAdded, tokensRemoved, tokensRetired;
  std::vector<wire::FramePtr> frames;

  std::unique_ptr<connIDGenerator> generator(ConnectionID initial, ConnectionID clientDest = {}) {
    return newConnIDGenerator(
        std::move(initial), std::move(clientDest),
        connIDGenerator::callbacks{
        [this](const ConnectionID& id) {
          added.push_back(id);
          StatelessResetToken t{};
          t[0] = static_cast<uint8_t>(added.size());
          return t;
        },
        [this](const ConnectionID& id) { removed.push_back(id); },
        [this](const ConnectionID& id) { retired.push_back(id); },
        [this](const ConnectionID& id, std::shared_ptr<packetHandler>) { closed.push_back(id); },
        [this](wire::FramePtr f) { frames.push_back(std::move(f)); }});
  }
  std::unique_ptr<connIDManager> manager(ConnectionID initial) {
    return newConnIDManager(
        std::move(initial), [this](const StatelessResetToken& t) { tokensAdded.push_back(t); },
        [this](const StatelessResetToken& t) { tokensRemoved.push_back(t); },
        [this](const StatelessResetToken& t) { tokensRetired.push_back(t); },
        [this](wire::FramePtr f) { frames.push_back(std::move(f)); });
  }
  std::vector<uint64_t> newIDSeqs() {
    std::vector<uint64_t> out;
    for (auto& f : frames) {
      if (auto n = std::dynamic_pointer_cast<wire::NewConnectionIDFrame>(f)) out.push_back(n->SequenceNumber);
    }
    return out;
  }
  std::vector<uint64_t> retireSeqs() {
    std::vector<uint64_t> out;
    for (auto& f : frames) {
      if (auto n = std::dynamic_pointer_cast<wire::RetireConnectionIDFrame>(f)) out.push_back(n->SequenceNumber);
    }
    return out;
  }
};

ConnectionID id(uint8_t b, size_t len = 4) { return ConnectionID(Bytes(len, b)); }

TEST(ConnIDGenerator, IssuesUpToThePeersLimitAndAtMostSix) {
  struct Case {
    uint64_t limit;
    size_t idLen;
    std::vector<uint64_t> want;
  };
  for (const Case& tc : std::vector<Case>{
           {2, 4, {1, 2}}, {10, 4, {1, 2, 3, 4, 5, 6}}, {0, 4, {}}, {4, 0, {}}}) {
    Recorder r;
    auto g = r.generator(id(0, tc.idLen));
    ASSERT_TRUE(g->SetMaxActiveConnIDs(tc.limit));
    EXPECT_EQ(r.newIDSeqs(), tc.want) << "limit " << tc.limit;
    ASSERT_EQ(r.added.size(), tc.want.size());
    for (size_t i = 0; i < r.frames.size(); ++i) {
      auto f = std::static_pointer_cast<wire::NewConnectionIDFrame>(r.frames[i]);
      // Each frame carries the registered ID, its token, and retires nothing.
      EXPECT_EQ(f->ConnectionID_, r.added[i]);
      EXPECT_EQ(f->ConnectionID_.Len(), tc.idLen);
      EXPECT_EQ(f->StatelessResetToken[0], i + 1);
      EXPECT_EQ(f->RetirePriorTo, 0u);
    }
  }
}

TEST(ConnIDGenerator, RetiringReplacesAllButTheInitialID) {
  Recorder r;
  auto g = r.generator(id(0xaa));
  ASSERT_TRUE(g->SetMaxActiveConnIDs(4));  // 1..4
  ASSERT_TRUE(g->Retire(0));
  EXPECT_EQ(r.retired, std::vector<ConnectionID>{id(0xaa)});
  EXPECT_EQ(r.newIDSeqs().size(), 4u);  // no replacement for the initial ID
  ASSERT_TRUE(g->Retire(3));
  EXPECT_EQ(r.retired.back(), r.added[2]);
  EXPECT_EQ(r.newIDSeqs().back(), 5u);
  ASSERT_TRUE(g->Retire(3));  // a duplicate frame
  EXPECT_EQ(r.retired.size(), 2u);
  EXPECT_EQ(r.newIDSeqs().size(), 5u);
  auto bad = g->Retire(6);
  ASSERT_FALSE(bad);
  auto q = ToQuicError(bad.error());
  EXPECT_EQ(q.ErrorCode_, qerr::ProtocolViolation);
  EXPECT_EQ(q.ErrorMessage, "tried to retire connection ID 6. Highest issued: 5");
  // What is left: 1, 2, 4, 5.
  g->RemoveAll();
  std::set<Bytes> removed;
  for (auto& c : r.removed) removed.insert(c.bytes());
  EXPECT_EQ(removed, (std::set<Bytes>{r.added[0].bytes(), r.added[1].bytes(),
                                      r.added[3].bytes(), r.added[4].bytes()}));
}

TEST(ConnIDGenerator, TheClientsFirstDestinationIDGoesWithTheHandshake) {
  for (bool complete : {false, true}) {
    Recorder r;
    auto g = r.generator(id(1), id(7, 8));
    if (complete) g->SetHandshakeComplete();
    g->ReplaceWithClosed(nullptr);
    std::vector<ConnectionID> want = {id(1)};
    if (!complete) want.insert(want.begin(), id(7, 8));
    EXPECT_EQ(r.closed, want);
    EXPECT_EQ(r.retired, complete ? std::vector<ConnectionID>{id(7, 8)} : std::vector<ConnectionID>{});
  }
}

wire::NewConnectionIDFrame newID(uint64_t seq, uint64_t retirePriorTo = 0, uint8_t tokenByte = 0) {
  wire::NewConnectionIDFrame f;
  f.SequenceNumber = seq;
  f.RetirePriorTo = retirePriorTo;
  f.ConnectionID_ = id(static_cast<uint8_t>(0x10 + seq));
  f.StatelessResetToken.fill(tokenByte ? tokenByte : static_cast<uint8_t>(seq));
  return f;
}

TEST(ConnIDManager, SwitchesToThePeersFirstNewIDAndRetiresTheInitialOne) {
  Recorder r;
  auto m = r.manager(id(0xcc));
  EXPECT_EQ(m->Get(), id(0xcc));
  ASSERT_TRUE(m->Add(newID(1)));
  EXPECT_EQ(m->Get(), id(0x11));
  EXPECT_EQ(r.retireSeqs(), std::vector<uint64_t>{0});
  ASSERT_EQ(r.tokensAdded.size(), 1u);
  EXPECT_EQ(r.tokensAdded[0][0], 1);
  EXPECT_GE(m->packetsPerConnectionID(), 5000u);
  EXPECT_LE(m->packetsPerConnectionID(), 14999u);
  // A fourth queued ID makes Add switch at once to the lowest queued one.
  ASSERT_TRUE(m->Add(newID(2)));
  ASSERT_TRUE(m->Add(newID(3)));
  ASSERT_TRUE(m->Add(newID(4)));
  EXPECT_EQ(m->Get(), id(0x11));
  ASSERT_TRUE(m->Add(newID(5)));
  EXPECT_EQ(m->Get(), id(0x12));
  EXPECT_EQ(r.retireSeqs(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(r.tokensRetired.size(), 1u);
  m->Close();
  ASSERT_EQ(r.tokensRemoved.size(), 1u);
  EXPECT_EQ(r.tokensRemoved[0][0], 2);
}

TEST(ConnIDManager, SwitchesAfterTheIntervalOnlyWithTwoQueuedIDs) {
  Recorder r;
  auto m = r.manager(id(0xcc));
  ASSERT_TRUE(m->Add(newID(1)));
  ASSERT_EQ(m->Get(), id(0x11));
  ASSERT_TRUE(m->Add(newID(2)));
  uint64_t interval = m->packetsPerConnectionID();
  for (uint64_t i = 0; i < interval + 10; ++i) m->SentPacket();
  EXPECT_EQ(m->Get(), id(0x11));  // one queued ID is not enough
  ASSERT_TRUE(m->Add(newID(3)));
  for (uint64_t i = 0; i + 1 < interval; ++i) m->SentPacket();
  EXPECT_EQ(m->Get(), id(0x12));  // the count was past the interval already
  EXPECT_EQ(m->Get(), id(0x12));  // and starts again after a switch
}

TEST(ConnIDManager, RetirePriorToAndReorderedFrames) {
  Recorder r;
  auto m = r.manager(id(0xcc));
  // Queued 1 and 2 while 0 is in use (no Get yet).
  ASSERT_TRUE(m->Add(newID(1)));
  ASSERT_TRUE(m->Add(newID(2)));
  ASSERT_TRUE(m->Add(newID(3, 2)));
  EXPECT_EQ(r.retireSeqs(), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(m->Get(), id(0x12));
  // 3 stays queued; a late frame for 1 is retired at once.
  ASSERT_TRUE(m->Add(newID(1)));
  EXPECT_EQ(r.retireSeqs(), (std::vector<uint64_t>{1, 0, 1}));
  // Frames for the ID in use, and duplicates of queued ones, change nothing.
  ASSERT_TRUE(m->Add(newID(2)));
  ASSERT_TRUE(m->Add(newID(3)));
  EXPECT_EQ(r.retireSeqs().size(), 3u);
}

TEST(ConnIDManager, ConflictingFramesFail) {
  Recorder r;
  auto m = r.manager(id(0xcc));
  ASSERT_TRUE(m->Add(newID(1)));
  ASSERT_TRUE(m->Add(newID(2)));
  auto otherID = newID(1);
  otherID.ConnectionID_ = id(0x99, 5);
  auto otherToken = newID(1, 0, 0x77);
  EXPECT_EQ(m->Add(otherID).error().Text(), "received conflicting connection IDs for sequence number 1");
  EXPECT_EQ(m->Add(otherToken).error().Text(),
            "received conflicting stateless reset tokens for sequence number 1");
}

TEST(ConnIDManager, TheClientsHandshakeChanges) {
  Recorder r;
  auto m = r.manager(id(0xcc));
  m->ChangeInitialConnID(id(0xdd));
  StatelessResetToken t;
  t.fill(0x42);
  m->SetStatelessResetToken(t);
  EXPECT_EQ(m->Get(), id(0xdd));
  EXPECT_EQ(r.tokensAdded, std::vector<StatelessResetToken>{t});
  ASSERT_TRUE(m->Add(newID(1)));
  EXPECT_EQ(m->Get(), id(0x11));
  EXPECT_EQ(r.tokensRetired, std::vector<StatelessResetToken>{t});
  EXPECT_THROW(m->ChangeInitialConnID(id(1)), platform::Panic);
  EXPECT_THROW(m->SetStatelessResetToken(t), platform::Panic);
}

}  // namespace
}  // namespace quic
