#include "engine/privval/signed_records.h"

#include "engine/types/codec.h"
#include "engine/types/time/time.h"
#include "platform/amino/amino.h"

namespace engine::privval {

namespace {

template <class T>
T Decode(platform::ByteView signBytes, const char* what, const char* kind) {
  T out;
  if (auto r = types::PlainCdc().UnmarshalBinaryLengthPrefixed(signBytes, out); !r) {
    throw platform::Panic(std::string(what) + " cannot be unmarshalled into " + kind + ": " +
                          r.error().Text());
  }
  return out;
}

}  // namespace

CanonicalVote DecodeCanonicalVote(platform::ByteView signBytes, const char* what) {
  return Decode<CanonicalVote>(signBytes, what, "vote");
}

CanonicalProposal DecodeCanonicalProposal(platform::ByteView signBytes, const char* what) {
  return Decode<CanonicalProposal>(signBytes, what, "proposal");
}

std::pair<platform::gotext::Time, bool> VotesOnlyDifferByTimestamp(platform::ByteView lastSignBytes,
                                                                   platform::ByteView newSignBytes) {
  CanonicalVote last = DecodeCanonicalVote(lastSignBytes, "LastSignBytes");
  CanonicalVote next = DecodeCanonicalVote(newSignBytes, "signBytes");
  const platform::gotext::Time lastTime = last.Timestamp;
  const platform::gotext::Time now = types::time::Now();
  last.Timestamp = now;
  next.Timestamp = now;
  const auto& cdc = types::PlainCdc();
  return {lastTime, cdc.MustMarshalJSON(last) == cdc.MustMarshalJSON(next)};
}

std::pair<platform::gotext::Time, bool> ProposalsOnlyDifferByTimestamp(
    platform::ByteView lastSignBytes, platform::ByteView newSignBytes) {
  CanonicalProposal last = DecodeCanonicalProposal(lastSignBytes, "LastSignBytes");
  CanonicalProposal next = DecodeCanonicalProposal(newSignBytes, "signBytes");
  const platform::gotext::Time lastTime = last.Timestamp;
  const platform::gotext::Time now = types::time::Now();
  last.Timestamp = now;
  next.Timestamp = now;
  const auto& cdc = types::PlainCdc();
  return {lastTime,
          cdc.MustMarshalBinaryLengthPrefixed(last) == cdc.MustMarshalBinaryLengthPrefixed(next)};
}

}  // namespace engine::privval
