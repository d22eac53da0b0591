// The chain event index rows that executing one height produces.
//
// While a height runs, parts of the application add writes here: the replay of the previous
// block, the rows of the begin block's complaint settlement and mortgage release, the staking
// hooks' rows and the end block's `block_events` row. The application then runs them all, in
// order, inside one transaction of the `.bl` writer that also records the height as done, before
// it commits the height; a transaction that fails is rolled back and tried again with the next
// height's. So the index never holds half a block and never repeats one, and an index failure
// never changes chain state or stops the chain.
//
// A batch belongs to the application's one execution path; it is not safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::sql {
class Database;
}  // namespace platform::sql

namespace chain::node {

// What the begin block did with one revenue-split payment that a purchase of the previous block
// recorded as owed. The replay of that block writes the part's index row from it, so the index
// never shows money that did not move. `Member` is the part's key in the split's award map;
// `Split` is the split's position among the splits of its transaction, from 0.
struct DueOutcome {
  std::string TxHash;
  std::string Member;
  std::string Receiver;  // bech32 account text
  std::string Error;     // empty when the payment went through
  uint32_t Split = 0;
  bool Paid() const { return Error.empty(); }
};

class IndexBatch {
 public:
  // One write: runs inside the height's transaction on the `.bl` writer. An error rolls the
  // whole height back (it is retried later); a write that wants to go on past a failed row
  // logs the row and answers success, as its writer's rules say.
  using Write = std::function<platform::Result<void>(platform::sql::Database& bl)>;

  void Add(Write w) { writes_.push_back(std::move(w)); }
  bool empty() const { return writes_.empty(); }
  size_t size() const { return writes_.size(); }
  const std::vector<Write>& writes() const { return writes_; }
  void Clear() {
    writes_.clear();
    dueOutcomes_.clear();
    readsState_ = StateReads::kNone;
  }

  // Said by a write that may read the application's state when it runs, not only when it is
  // added: a replay whose row was not in the file at the begin block reads the balances when
  // it writes the rows, if the row is there by then. The state's trees are for the holder of
  // the application's lock, so such a batch is written under that lock. A row that was absent
  // (not unreadable) can only be there by then when earlier heights' writes were pending.
  enum class StateReads { kNone, kIfEarlierPending, kYes };
  void MarkReadsState(StateReads r) { readsState_ = std::max(readsState_, r); }
  bool ReadsState(bool earlierPending) const {
    return readsState_ == StateReads::kYes || (earlierPending && readsState_ == StateReads::kIfEarlierPending);
  }

  // The outcomes of the dues paid at this height's begin block, in payment order. A part that
  // was never owed (an amount of zero) has no outcome.
  void AddDueOutcome(DueOutcome o) { dueOutcomes_.push_back(std::move(o)); }
  const std::vector<DueOutcome>& DueOutcomes() const { return dueOutcomes_; }

 private:
  std::vector<Write> writes_;
  std::vector<DueOutcome> dueOutcomes_;
  StateReads readsState_ = StateReads::kNone;
};

}  // namespace chain::node
