// IPNS records: the signed binding of a name (a peer ID) to a value (a content path), in the
// published protocol-buffer form that every IPNS node reads:
//
//   1 value (bytes)   2 signature (bytes)   3 validity type (enum, 0 = end of life)
//   4 validity (bytes: RFC 3339 text in UTC with up to nine fractional digits)
//   5 sequence (uint64)   6 ttl (uint64, nanoseconds)   7 public key (bytes)
//
// Every field is optional on the wire and keeps its presence: a field that was set is written
// even when it holds zero or nothing, one that was not set is not written. Fields of other
// numbers are kept whole and written back after the known ones, so a record passed on keeps
// every byte its signer wrote. The signature covers value, validity and the validity type's
// name ("EOL"). Pure values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace p2p::ipns {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

enum class ValidityType : int32_t { EOL = 0 };

struct IpnsEntry {
  std::optional<Bytes> Value;
  std::optional<Bytes> Signature;
  std::optional<ValidityType> ValidityKind;
  std::optional<Bytes> Validity;
  std::optional<uint64_t> Sequence;
  std::optional<uint64_t> Ttl;
  std::optional<Bytes> PubKey;
  Bytes XXX_unrecognized;

  Bytes GetValue() const { return Value.value_or(Bytes{}); }
  uint64_t GetSequence() const { return Sequence.value_or(0); }
  ValidityType GetValidityType() const { return ValidityKind.value_or(ValidityType::EOL); }

  Bytes Marshal() const;
  // Clears the record, then reads it. Refusals: "ipns: record too large" beyond kMaxRecordSize,
  // the wire decoder's texts for broken varints or lengths, "ipns: wrong wire type for field
  // %d" for a known field sent in another form, "ipns: invalid validity type %d".
  Result<void> Unmarshal(ByteView in);
  bool operator==(const IpnsEntry&) const = default;
};

// Records above this size are refused before decoding; routers refuse to keep them too.
inline constexpr size_t kMaxRecordSize = 10 * 1024;

// Failures of validation, compared by Error::Is.
const platform::Error& ErrExpiredRecord();         // "ipns: record has expired"
const platform::Error& ErrUnrecognizedValidity();  // "ipns: unrecognized validity type"
const platform::Error& ErrSignature();             // "ipns: record signature verification failed"
const platform::Error& ErrBadRecord();             // "ipns: record could not be unmarshalled"
const platform::Error& ErrKeyFormat();             // "ipns: record key could not be parsed into peer ID"
const platform::Error& ErrPublicKeyNotFound();     // "ipns: public key not found"
const platform::Error& ErrPublicKeyMismatch();     // "ipns: public key in record does not match the name"
const platform::Error& ErrRecordSize();            // "ipns: record too large"

// The bytes the signature covers: value, validity, then "EOL".
Bytes DataForSig(const IpnsEntry& e);

// A record for `value` with sequence `seq`, valid until `eol`, signed with `sk`. No TTL and no
// public key are set.
Result<IpnsEntry> Create(const core::crypto::PrivKey& sk, ByteView value, uint64_t seq,
                         const platform::gotext::Time& eol);

// The end of life of an end-of-life record; "ipns: unrecognized validity type" for others, the
// time parser's failure for bad text.
Result<platform::gotext::Time> GetEOL(const IpnsEntry& e);

// Checks the signature with `pk` and that the end of life has not passed at `now`.
Result<void> Validate(const core::crypto::PubKey& pk, const IpnsEntry& e,
                      const platform::gotext::Time& now = platform::gotext::Time::Now());

// Puts the marshalled `pk` into the record unless the peer ID of `pk` already carries it.
Result<void> EmbedPublicKey(const core::crypto::PubKey& pk, IpnsEntry& e);

// The public key embedded in the record, checked against `id`; none when there is none.
Result<core::crypto::PubKeyPtr> ExtractPublicKey(const core::peer::ID& id, const IpnsEntry& e);

// The routing key of a name's record: "/ipns/" followed by the peer ID's raw bytes.
std::string RecordKey(const core::peer::ID& id);

// Which of two valid records is better: >0 when `a` is, <0 when `b` is, 0 for a tie. A higher
// sequence wins; for the same sequence, the later end of life.
Result<int> Compare(const IpnsEntry& a, const IpnsEntry& b);

}  // namespace p2p::ipns
