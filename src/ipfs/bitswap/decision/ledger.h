// One partner peer's ledger in the decision engine: what the peer wants from this node, the
// block bytes exchanged each way, and its usefulness scores. The byte counters feed only the
// score and the receipts: the engine never refuses or delays a peer because of its balance.
// Every field but Partner is guarded by `lk`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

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
  explicit ledger(const p2p::core::peer::ID& p) : Partner(p) {}

  void SentBytes(size_t n) REQUIRES(lk);
  void ReceivedBytes(size_t n) REQUIRES(lk);
  void Wants(const platform::cid::Cid& c, int64_t priority) REQUIRES(lk);
  // Wants(c, priority) unless the budget of its kind (`held`: this node has the block) is
  // spent; true when `c` is on the want list afterwards.
  bool AddWant(const platform::cid::Cid& c, int64_t priority, bool held) REQUIRES(lk);
  void CancelWant(const platform::cid::Cid& c) REQUIRES(lk) {
    wantList.Remove(c);
    lacking.erase(c);
  }
  // The block of a filed want is now stored here.
  void NowHeld(const platform::cid::Cid& c) REQUIRES(lk) { lacking.erase(c); }
  // A full want list from the peer replaces everything it wanted before.
  void ClearWants() REQUIRES(lk) {
    wantList = wantlist::Wantlist();
    lacking.clear();
  }
  std::pair<wantlist::Entry, bool> WantListContains(const platform::cid::Cid& c) const REQUIRES(lk) {
    return wantList.Contains(c);
  }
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
  wantlist::Wantlist wantList GUARDED_BY(lk);
  // The wants of wantList filed while this node lacked the block.
  std::unordered_set<platform::cid::Cid> lacking GUARDED_BY(lk);
  int ref GUARDED_BY(lk) = 0;
};

}  // namespace ipfs::bitswap::decision
