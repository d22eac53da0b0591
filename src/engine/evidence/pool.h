// The evidence pool: collects evidence of validator misbehaviour, verifies it against the chain
// state, keeps it in the evidence database until a block includes it, offers it to proposals and
// lists what was added since start for the gossip tasks.
//
// Any thread may call it: AddEvidence runs on peers' receive tasks, the consensus task and RPC
// tasks; Update and PendingEvidence on the thread that applies blocks; the gossip tasks read the
// list, which has its own lock. `mtx_` guards only the state and is held just for a copy or a
// replacement.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/evidence/store.h"
#include "engine/libs/clist/clist.h"
#include "engine/libs/log/logger.h"
#include "engine/state/execution.h"
#include "engine/state/state.h"
#include "platform/concurrency/mutex.h"
#include "platform/gotext/time.h"
#include "platform/kv/db.h"

namespace engine::evidence {

class Pool final : public state::EvidencePool {
 public:
  // Over the state database (validator sets, the stored state) and the evidence database.
  Pool(std::shared_ptr<platform::kv::DB> stateDB, std::shared_ptr<platform::kv::DB> evidenceDB);

  void SetLogger(libs::log::LoggerPtr logger);

  // The oldest evidence added since start, for the gossip tasks (null when none), and the
  // signal closed while the list is not empty. Elements hold a types::EvidencePtr.
  libs::clist::CElementPtr EvidenceFront() const { return evidenceList_.Front(); }
  libs::clist::WaitSignal EvidenceWaitChan() const { return evidenceList_.WaitChan(); }

  // A copy of the state after the last block the pool was told about.
  state::State State() const;

  types::EvidenceList PendingEvidence(int64_t maxNum) override;
  types::EvidenceList PriorityEvidence();
  // Verifies and stores new evidence; already known evidence is no error and changes nothing.
  platform::Result<void> AddEvidence(const types::EvidencePtr& evidence) override;
  // After block `block` was applied, `state` being the state after it: adopts the state, marks
  // the block's evidence committed and drops committed or expired evidence from the list. A
  // state of another height raises platform::Panic.
  void Update(const types::Block& block, const state::State& state) override;
  void MarkEvidenceAsCommitted(int64_t height, const platform::gotext::Time& lastBlockTime,
                               const types::EvidenceList& evidence);
  bool IsCommitted(const types::Evidence& evidence) override;

 private:
  void removeEvidence(int64_t height, const platform::gotext::Time& lastBlockTime,
                      const types::EvidenceParams& params, const std::set<std::string>& committed);

  Store store_;
  libs::clist::CList evidenceList_;
  std::shared_ptr<platform::kv::DB> stateDB_;
  libs::log::LoggerPtr logger_;

  mutable platform::concurrency::Mutex mtx_;
  state::State state_ GUARDED_BY(mtx_);
};

}  // namespace engine::evidence
