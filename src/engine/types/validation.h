// Commit verification: whether a validator set accepts a commit's claim that more than two
// thirds of its power (or of a trust level) signed a block. No locking: the caller owns the set
// and the commit for the call. Errors of kind ErrNotEnoughVotingPowerSigned tell light clients
// to move trust in smaller steps; every other error is a hard failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/libs/math/math.h"
#include "engine/types/commit.h"
#include "engine/types/validator_set.h"

namespace engine::types {

// The commit is the set's (one entry per member, in order) and carries valid signatures of
// more than 2/3 of the set's power for blockID at height. Every present signature is checked.
platform::Result<void> VerifyCommit(ValidatorSet& vals, std::string_view chainID,
                                    const BlockID& blockID, int64_t height, const Commit& commit);

// VerifyCommit against newSet, and more than 2/3 of oldSet's power among the signers.
platform::Result<void> VerifyFutureCommit(ValidatorSet& oldSet, ValidatorSet& newSet,
                                          std::string_view chainID, const BlockID& blockID,
                                          int64_t height, const Commit& commit);

// Signers of the commit that are members of the trusted set hold more than trustLevel of its
// power. A trust level outside [1/3, 1] raises platform::Panic.
platform::Result<void> VerifyCommitTrusting(ValidatorSet& trusted, std::string_view chainID,
                                            const BlockID& blockID, int64_t height,
                                            const Commit& commit, libs::math::Fraction trustLevel);

}  // namespace engine::types
