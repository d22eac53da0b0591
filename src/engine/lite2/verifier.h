// The rules by which a new signed header is accepted on the strength of a trusted one: adjacent
// headers must be signed by the validator set the trusted header announced; headers further
// apart must carry signatures of more than the trust level of the trusted validators' power,
// and in both cases more than two thirds of the new header's own set. A trusted header is
// usable only within its trusting period. Plain operations without state; the validator sets
// are read (their cached totals filled), so a caller keeps other threads off them meanwhile.
#pragma once

#include <chrono>
#include <string>

#include "engine/libs/math/math.h"
#include "engine/types/block.h"
#include "engine/types/validator_set.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::lite2 {

inline constexpr libs::math::Fraction DefaultTrustLevel{1, 3};

// Accepts h2 (signed by h2Vals) after h1, whose next validators are h1NextVals. The first
// failure is the result: an invalid trust level, ErrOldHeaderExpired for h1, the checks of
// verifyNewHeaderAndVals, "expected old header next validators (%X) to match those from new
// header (%X)" for adjacent headers, ErrNewValSetCantBeTrusted for non-adjacent ones the
// trusted validators cannot vouch for, then the commit check of h2Vals.
platform::Result<void> Verify(const std::string& chainID, const engine::types::SignedHeader& h1,
                              engine::types::ValidatorSet& h1NextVals, const engine::types::SignedHeader& h2,
                              engine::types::ValidatorSet& h2Vals, std::chrono::nanoseconds trustingPeriod,
                              const platform::gotext::Time& now, libs::math::Fraction trustLevel);

// h2's own consistency for the chain, a greater height and a later time than h1, a time before
// now (no allowance for drift) and a validators hash that matches h2Vals.
platform::Result<void> verifyNewHeaderAndVals(const std::string& chainID, const engine::types::SignedHeader& h2,
                                              engine::types::ValidatorSet& h2Vals,
                                              const engine::types::SignedHeader& h1,
                                              const platform::gotext::Time& now);

// Accepted: a non-zero denominator and 1/3 <= lvl <= 1; else "trustLevel must be within [1/3,
// 1], given %v".
platform::Result<void> ValidateTrustLevel(libs::math::Fraction lvl);

// True unless h's time plus the trusting period is strictly after now. h must carry a header.
bool HeaderExpired(const engine::types::SignedHeader& h, std::chrono::nanoseconds trustingPeriod,
                   const platform::gotext::Time& now);

}  // namespace engine::lite2
