#include "engine/lite2/verifier.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/lite2/errors.h"
#include "engine/types/validation.h"
#include "platform/encoding/hex.h"

namespace engine::lite2 {

using platform::Err;
using platform::Result;
using platform::encoding::HexEncodeUpper;

namespace {
bool SameBytes(platform::ByteView a, platform::ByteView b) { return std::ranges::equal(a, b); }
}  // namespace

Result<void> ValidateTrustLevel(libs::math::Fraction lvl) {
  // Wide products: a numerator near the top of int64 must not wrap into an accepted value.
  const __int128 num = lvl.Numerator, den = lvl.Denominator;
  if (den == 0 || num * 3 < den || num > den) {
    return Err(fmt::format("trustLevel must be within [1/3, 1], given {}", lvl.String()));
  }
  return {};
}

bool HeaderExpired(const engine::types::SignedHeader& h, std::chrono::nanoseconds trustingPeriod,
                   const platform::gotext::Time& now) {
  const auto expiration = h.Header->Time.Add(trustingPeriod.count());
  return !(expiration > now);
}

Result<void> verifyNewHeaderAndVals(const std::string& chainID, const engine::types::SignedHeader& h2,
                                    engine::types::ValidatorSet& h2Vals, const engine::types::SignedHeader& h1,
                                    const platform::gotext::Time& now) {
  if (auto r = h2.ValidateBasic(chainID); !r) return Err(platform::Error::Wrap(r.error(), "h2.ValidateBasic failed"));
  if (h2.Header->Height <= h1.Header->Height) {
    return Err(fmt::format("expected new header height {} to be greater than one of old header {}", h2.Header->Height,
                           h1.Header->Height));
  }
  if (!(h2.Header->Time > h1.Header->Time)) {
    return Err(fmt::format("expected new header time {} to be after old header time {}", h2.Header->Time.String(),
                           h1.Header->Time.String()));
  }
  if (!(h2.Header->Time < now)) {
    return Err(
        fmt::format("new header has a time from the future {} (now: {})", h2.Header->Time.String(), now.String()));
  }
  if (const auto valsHash = h2Vals.Hash(); !SameBytes(h2.Header->ValidatorsHash, valsHash)) {
    return Err(fmt::format("expected new header validators ({}) to match those that were supplied ({})",
                           HexEncodeUpper(h2.Header->ValidatorsHash), HexEncodeUpper(valsHash)));
  }
  return {};
}

Result<void> Verify(const std::string& chainID, const engine::types::SignedHeader& h1,
                    engine::types::ValidatorSet& h1NextVals, const engine::types::SignedHeader& h2,
                    engine::types::ValidatorSet& h2Vals, std::chrono::nanoseconds trustingPeriod,
                    const platform::gotext::Time& now, libs::math::Fraction trustLevel) {
  if (auto r = ValidateTrustLevel(trustLevel); !r) return r;
  if (HeaderExpired(h1, trustingPeriod, now)) {
    return Err(ErrOldHeaderExpired(h1.Header->Time.Add(trustingPeriod.count()), now));
  }
  if (auto r = verifyNewHeaderAndVals(chainID, h2, h2Vals, h1, now); !r) return r;

  const auto& commit = *h2.Commit;
  if (h2.Header->Height == h1.Header->Height + 1) {
    if (const auto nextHash = h1NextVals.Hash(); !SameBytes(h2.Header->ValidatorsHash, nextHash)) {
      return Err(fmt::format("expected old header next validators ({}) to match those from new header ({})",
                             HexEncodeUpper(nextHash), HexEncodeUpper(h2.Header->ValidatorsHash)));
    }
  } else {
    auto r = engine::types::VerifyCommitTrusting(h1NextVals, chainID, commit.BlockID, h2.Header->Height, commit,
                                                 trustLevel);
    if (!r) {
      if (engine::types::IsErrNotEnoughVotingPowerSigned(r.error())) {
        return Err(ErrNewValSetCantBeTrusted(r.error()));
      }
      return r;
    }
  }
  return engine::types::VerifyCommit(h2Vals, chainID, commit.BlockID, h2.Header->Height, commit);
}

}  // namespace engine::lite2
