// Validator: one member of the consensus committee (address, public key, voting power and
// running proposer priority), and the fixed-width arithmetic that priorities use.
//
// A Validator is a plain value record; ValidatorSet owns its members and hands out copies.
// Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/amino/fields.h"
#include "engine/crypto/crypto.h"
#include "platform/bytes.h"

namespace engine::types {

using platform::Bytes;
using crypto::PubKeyPtr;
using libs::bytes::HexBytes;

// The largest total (and single) voting power: the largest int64 / 8.
inline constexpr int64_t kMaxTotalVotingPower = 1152921504606846975;
// Priorities are squeezed into a window of this factor times the total power before each
// advance.
inline constexpr int64_t kPriorityWindowSizeFactor = 2;

struct Validator {
  HexBytes Address;
  PubKeyPtr PubKey;
  int64_t VotingPower = 0;
  int64_t ProposerPriority = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Validator", a::Field(1, "address", &Validator::Address),
                     a::Field(2, "pub_key", &Validator::PubKey),
                     a::Field(3, "voting_power", &Validator::VotingPower),
                     a::Field(4, "proposer_priority", &Validator::ProposerPriority));
  }

  // A validator for `key` with `power`: the key's address and priority 0.
  static std::shared_ptr<Validator> New(PubKeyPtr key, int64_t power);

  std::shared_ptr<Validator> Copy() const { return std::make_shared<Validator>(*this); }
  // "Validator{ADDRESS KEY VP:power A:priority}".
  std::string String() const;
  // The hash input: the bare Amino encoding of {1: PubKey (with its prefix), 2: VotingPower}.
  // Needs the package codec (InitCodec).
  Bytes HashBytes() const;
};

using ValidatorPtr = std::shared_ptr<Validator>;

// The one of `a` and `b` with the higher priority; on equal priorities the smaller address. A
// null `a` gives `b`. Two validators with the same address and priority raise
// platform::Panic("Cannot compare identical validators").
const ValidatorPtr& CompareProposerPriority(const ValidatorPtr& a, const ValidatorPtr& b);

// "nil-Validator" for null, else v->String().
std::string ValidatorString(const Validator* v);
// "ADDR:power" of each validator, joined with ",".
std::string ValidatorListString(const std::vector<ValidatorPtr>& vals);
// A new list of copies; the members are copied, never shared.
std::vector<ValidatorPtr> ValidatorListCopy(const std::vector<ValidatorPtr>& vals);

// a + b, saturating at the int64 limits instead of wrapping.
int64_t SafeAddClip(int64_t a, int64_t b);
// a - b, saturating at the int64 limits instead of wrapping.
int64_t SafeSubClip(int64_t a, int64_t b);

}  // namespace engine::types
