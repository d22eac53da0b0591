#include "engine/privval/signed_records.h"

#include "engine/types/time/time.h"
#include "platform/amino/amino.h"

namespace engine::privval {

namespace {

// The canonical records are not registered under any name, so a codec with nothing in it reads
// and writes them. Built on first use and only read afterwards.
const platform::amino::Codec& CanonicalCodec() {
  struct Sealed {
    platform::amino::Codec codec;
    Sealed() { codec.Seal(); }
  };
  static const Sealed sealed;
  return sealed.codec;
}

template <class T>
T Decode(platform::ByteView signBytes, const char* what, const char* kind) {
  T out;
  if (auto r = CanonicalCodec().UnmarshalBinaryLengthPrefixed(signBytes, out); !r) {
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
  const auto& cdc = CanonicalCodec();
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
  const auto& cdc = CanonicalCodec();
  return {lastTime,
          cdc.MustMarshalBinaryLengthPrefixed(last) == cdc.MustMarshalBinaryLengthPrefixed(next)};
}

}  // namespace engine::privval
