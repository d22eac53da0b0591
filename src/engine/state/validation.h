// Whether a block fits exactly on top of the chain state, and whether a piece of evidence may be
// used against it. Both only read the state value they are given and per-height records that no
// longer change, so any thread may call them while another applies blocks.
#pragma once

#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/evidence.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace engine::state {

class EvidencePool;

// The checks in their fixed order (internal consistency, header against the state, last commit,
// time, amount of evidence, each piece of evidence, proposer); the first failure is the error.
// With no evidence pool, evidence already committed is not looked for.
platform::Result<void> validateBlock(EvidencePool* evpool, platform::kv::DB& stateDB,
                                     const State& state, types::Block& block);

// The evidence is young enough in blocks and in time, its validator was in the set of its
// height, and it verifies against that validator's key.
platform::Result<void> VerifyEvidence(platform::kv::DB& stateDB, const State& state,
                                      const types::Evidence& evidence);

}  // namespace engine::state
