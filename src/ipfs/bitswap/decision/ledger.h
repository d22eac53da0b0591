// One partner peer's ledger in the decision engine: what the peer wants from this node, the
// block bytes exchanged each way, and its usefulness scores. The byte counters feed only the
// score and the receipts: the engine never refuses or delays a peer because of its balance.
// Every field but Partner is guarded by `lk`.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipfs/bitswap/wantlist/wantlist.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace ipfs::bitswap::decision {

// The most wants a ledger files of each kind: for blocks this node holds (they leave the list
// as they are sent, so the budget drains as fast as the peer reads) and for blocks it lacks
// (they only wait for the block to be stored). Two budgets, so that a peer whose want list to
// this node is mostly blocks it lacks, such as the broadcast wants of many sessions, still gets
// the blocks it holds; together they bound what a peer can make the engine keep for it.
inline constexpr size_t kMaxWantsPerPeer = 4096;
// Peer IDs are cheap, so the wants for blocks this node lacks have a bound over all ledgers as
// well (those for held blocks drain as they are sent). Past it a peer files a new one only
// while it holds fewer than its share (the bound over the peers holding such wants, never less
// than kWantShareFloor), and the engine then drops the oldest of each ledger above its share:
// what goes is the flood's, and a small list is always filed and kept. A filed want costs about
// 150 bytes, so the bound is some 10 MiB; with more than kMaxWantsAllPeers / kWantShareFloor
// peers holding such wants the floor rules instead: kWantShareFloor wants per peer (some
// 230,000, 33 MiB, at 900 connections).
inline constexpr size_t kMaxWantsAllPeers = 65536;
inline constexpr size_t kWantShareFloor = 256;

// The count of wants for lacking blocks filed by all ledgers of one engine, and of the ledgers
// holding any. Shared by the ledgers (a ledger still held by a late handler may outlive its
// engine's map).
struct WantBudget {
  std::atomic<size_t> lacking{0};
  std::atomic<size_t> peers{0};
  // What each peer may keep once the bound is reached.
  size_t Share() const {
    const size_t n = std::max<size_t>(1, peers.load(std::memory_order_relaxed));
    return std::max(kWantShareFloor, kMaxWantsAllPeers / n);
  }
  // Whether a peer holding `own` such wants may file one more.
  bool Allows(size_t own) const {
    return lacking.load(std::memory_order_relaxed) < kMaxWantsAllPeers || own < Share();
  }
  // The most the ledgers keep once trimmed to their shares: the bound, or the floor for each
  // peer when the peers are more than the bound has room for.
  size_t Keeps() const { return std::max(kMaxWantsAllPeers, peers.load(std::memory_order_relaxed) * kWantShareFloor); }
  // Whether the ledgers hold more than their shares keep: a trim to the shares then drops some.
  bool Trimmable() const { return lacking.load(std::memory_order_relaxed) > Keeps(); }
};

struct debtRatio {
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  // BytesSent / (BytesRecv + 1).
  double Value() const { return static_cast<double>(BytesSent) / (static_cast<double>(BytesRecv) + 1); }
  // 0 while nothing was received, else BytesRecv / (BytesRecv + BytesSent).
  double Score() const {
    if (BytesRecv == 0) return 0;
    return static_cast<double>(BytesRecv) / (static_cast<double>(BytesRecv) + static_cast<double>(BytesSent));
  }
};

// What LedgerForPeer answers; as JSON its keys are the field names.
struct Receipt {
  std::string Peer;
  double Value = 0;
  uint64_t Sent = 0;
  uint64_t Recv = 0;
  uint64_t Exchanged = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// {"Peer":...,"Value":...,"Sent":...,"Recv":...,"Exchanged":...} in the platform's JSON form.
platform::Result<std::string> ReceiptJSON(const Receipt& r);

class ledger {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ledger(const p2p::core::peer::ID& p, std::shared_ptr<WantBudget> budget = nullptr)
      : Partner(p), budget_(budget ? std::move(budget) : std::make_shared<WantBudget>()) {}
  // Gives the ledger's wants back to the budget.
  ~ledger();
  ledger(const ledger&) = delete;
  ledger& operator=(const ledger&) = delete;

  void SentBytes(size_t n) REQUIRES(lk);
  void ReceivedBytes(size_t n) REQUIRES(lk);
  // Files the want of `c` at `priority` (a want already filed keeps its priority) unless the
  // budget of its kind (`held`: this node has the block) or the engine's bound over all peers
  // (WantBudget) is spent; true when `c` is on the want list afterwards.
  bool AddWant(const platform::cid::Cid& c, int64_t priority, bool held) REQUIRES(lk);
  void CancelWant(const platform::cid::Cid& c) REQUIRES(lk);
  // The block of a filed want is now stored here.
  void NowHeld(const platform::cid::Cid& c) REQUIRES(lk);
  // A full want list from the peer replaces everything it wanted before.
  void ClearWants() REQUIRES(lk);
  std::pair<wantlist::Entry, bool> WantListContains(const platform::cid::Cid& c) const REQUIRES(lk);
  // The filed wants, in no defined order, and sorted as wantlist::SortEntries does.
  std::vector<wantlist::Entry> WantEntries() const REQUIRES(lk);
  std::vector<wantlist::Entry> SortedWantEntries() const REQUIRES(lk);
  size_t WantCount() const REQUIRES(lk) { return wants_.size(); }
  // Of them, those filed while this node lacked the block.
  size_t LackingCount() const REQUIRES(lk) { return lackingN_; }
  // Drops the oldest wants filed while this node lacked the block until at most `keep` are
  // left; how many went.
  size_t TrimLacking(size_t keep) REQUIRES(lk);
  uint64_t ExchangeCount() const REQUIRES(lk) { return exchangeCount; }
  Receipt receipt() const REQUIRES(lk);

  const p2p::core::peer::ID Partner;
  mutable platform::concurrency::Mutex lk;
  debtRatio Accounting GUARDED_BY(lk);
  // The zero time until the first block either way.
  Clock::time_point lastExchange GUARDED_BY(lk){};
  double shortScore GUARDED_BY(lk) = 0;
  double longScore GUARDED_BY(lk) = 0;
  int score GUARDED_BY(lk) = 0;
  uint64_t exchangeCount GUARDED_BY(lk) = 0;
  int ref GUARDED_BY(lk) = 0;

 private:
  // One filed want; the CID is the map's key only.
  struct want {
    int64_t Priority = 0;
    // When it was filed, in the ledger's order.
    uint64_t Seq = 0;
    // Filed while this node lacked the block.
    bool Lacking = false;
  };
  // Moves the budget's counts along with lackingN_ going from `before` to its value now.
  void counted(size_t before) REQUIRES(lk);

  const std::shared_ptr<WantBudget> budget_;
  std::unordered_map<platform::cid::Cid, want> wants_ GUARDED_BY(lk);
  size_t lackingN_ GUARDED_BY(lk) = 0;
  uint64_t nextSeq_ GUARDED_BY(lk) = 0;
};

}  // namespace ipfs::bitswap::decision
