#include "engine/evidence/pool.h"

#include <any>

#include <fmt/format.h>

#include "engine/state/store.h"
#include "engine/state/validation.h"

namespace engine::evidence {

Pool::Pool(std::shared_ptr<platform::kv::DB> stateDB, std::shared_ptr<platform::kv::DB> evidenceDB)
    : store_(std::move(evidenceDB)),
      stateDB_(std::move(stateDB)),
      logger_(libs::log::NewNopLogger()),
      state_(state::LoadState(*stateDB_)) {}

void Pool::SetLogger(libs::log::LoggerPtr logger) { logger_ = std::move(logger); }

state::State Pool::State() const {
  platform::concurrency::ScopedLock lock(mtx_);
  return state_.Copy();
}

types::EvidenceList Pool::PendingEvidence(int64_t maxNum) { return store_.PendingEvidence(maxNum); }

types::EvidenceList Pool::PriorityEvidence() { return store_.PriorityEvidence(); }

platform::Result<void> Pool::AddEvidence(const types::EvidencePtr& evidence) {
  const state::State st = State();
  if (auto r = state::VerifyEvidence(*stateDB_, st, *evidence); !r) return r;

  // Verification has just found the accused validator in the set of the evidence's height.
  auto valSet = state::LoadValidators(*stateDB_, evidence->Height());
  if (!valSet) return std::unexpected(valSet.error());
  auto [idx, val] = (*valSet)->GetByAddress(evidence->Address());
  const int64_t priority = val ? val->VotingPower : 0;

  if (!store_.AddNewEvidence(evidence, priority)) return {};  // already known

  logger_->Info("Verified new evidence of byzantine behaviour", {"evidence", evidence->String()});
  evidenceList_.PushBack(evidence);
  return {};
}

void Pool::Update(const types::Block& block, const state::State& state) {
  if (state.LastBlockHeight != block.Header.Height) {
    throw platform::Panic(fmt::format(
        "Failed EvidencePool.Update sanity check: got state.Height={} with block.Height={}",
        state.LastBlockHeight, block.Header.Height));
  }
  {
    platform::concurrency::ScopedLock lock(mtx_);
    state_ = state.Copy();
  }
  MarkEvidenceAsCommitted(block.Header.Height, block.Header.Time, block.Evidence.Evidence);
}

void Pool::MarkEvidenceAsCommitted(int64_t height, const platform::gotext::Time& lastBlockTime,
                                   const types::EvidenceList& evidence) {
  std::set<std::string> committed;
  for (const auto& ev : evidence) {
    store_.MarkEvidenceAsCommitted(ev);
    const auto hash = ev->Hash();
    committed.emplace(hash.begin(), hash.end());
  }
  const auto params = State().ConsensusParams.Evidence;
  removeEvidence(height, lastBlockTime, params, committed);
}

bool Pool::IsCommitted(const types::Evidence& evidence) {
  const Info info = store_.GetInfo(evidence.Height(), evidence.Hash());
  return info.Evidence != nullptr && info.Committed;
}

void Pool::removeEvidence(int64_t height, const platform::gotext::Time& lastBlockTime,
                          const types::EvidenceParams& params,
                          const std::set<std::string>& committed) {
  for (auto e = evidenceList_.Front(); e; e = e->Next()) {
    const auto& ev = std::any_cast<const types::EvidencePtr&>(e->Value);
    const auto hash = ev->Hash();
    const bool included = committed.contains(std::string(hash.begin(), hash.end()));
    const bool tooOld = height - ev->Height() > params.MaxAgeNumBlocks;
    const bool expired = lastBlockTime.Sub(ev->Time()) > params.MaxAgeDuration;
    if (included || tooOld || expired) {
      evidenceList_.Remove(e);
      e->DetachPrev();
    }
  }
}

}  // namespace engine::evidence
