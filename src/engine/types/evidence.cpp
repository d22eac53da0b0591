#include "engine/types/evidence.h"

#include <fmt/format.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/encoding/hex.h"

namespace engine::types {

using platform::Err;

namespace {
std::string Upper(platform::ByteView b) { return platform::encoding::HexEncodeUpper(b); }
}  // namespace

platform::Bytes DuplicateVoteEvidence::Address() const { return PubKey->Address(); }

// The key codec carries everything the fields need (keys behind their interface, plain votes),
// so the bytes that blocks hash are available wherever keys are, before the package codec.
platform::Bytes DuplicateVoteEvidence::Bytes() const {
  static const auto prefix = platform::amino::NameToDisfix(kDuplicateVoteEvidenceName).prefix;
  platform::Bytes out(prefix.begin(), prefix.end());
  out.reserve(512);  // a key and two full votes
  const auto& cdc = crypto::cryptoamino::KeyCodec();
  if (auto r = platform::amino::Binary<DuplicateVoteEvidence>::EncodeBare(cdc, *this, out); !r) {
    throw platform::ErrorPanic(r.error());
  }
  return out;
}

platform::Bytes DuplicateVoteEvidence::Hash() const { return crypto::tmhash::Sum(Bytes()); }

bool DuplicateVoteEvidence::Equal(const Evidence& other) const {
  const auto* o = dynamic_cast<const DuplicateVoteEvidence*>(&other);
  return o != nullptr && Hash() == o->Hash();
}

std::string DuplicateVoteEvidence::String() const {
  return fmt::format("VoteA: {}; VoteB: {}", VoteString(VoteA.get()), VoteString(VoteB.get()));
}

platform::Result<void> DuplicateVoteEvidence::ValidateBasic() const {
  if (!PubKey || PubKey->Bytes().empty()) return Err("empty PubKey");
  if (!VoteA || !VoteB) {
    return Err(fmt::format("one or both of the votes are empty {}, {}", VoteString(VoteA.get()),
                           VoteString(VoteB.get())));
  }
  if (auto r = VoteA->ValidateBasic(); !r) return Err(fmt::format("invalid VoteA: {}", r.error().Text()));
  if (auto r = VoteB->ValidateBasic(); !r) return Err(fmt::format("invalid VoteB: {}", r.error().Text()));
  if (!(VoteA->BlockID.Key() < VoteB->BlockID.Key())) return Err("duplicate votes in invalid order");
  return {};
}

platform::Result<void> DuplicateVoteEvidence::Verify(std::string_view chainID,
                                                     const crypto::PubKey& key) const {
  const Vote& a = *VoteA;
  const Vote& b = *VoteB;
  if (a.Height != b.Height || a.Round != b.Round || a.Type != b.Type) {
    return Err(fmt::format("duplicateVoteEvidence Error: H/R/S does not match. Got {} and {}",
                           a.String(), b.String()));
  }
  if (a.ValidatorAddress != b.ValidatorAddress) {
    return Err(fmt::format(
        "duplicateVoteEvidence Error: Validator addresses do not match. Got {} and {}",
        Upper(a.ValidatorAddress), Upper(b.ValidatorAddress)));
  }
  if (a.ValidatorIndex != b.ValidatorIndex) {
    return Err(fmt::format(
        "duplicateVoteEvidence Error: Validator indices do not match. Got {} and {}",
        a.ValidatorIndex, b.ValidatorIndex));
  }
  if (a.BlockID.Equals(b.BlockID)) {
    return Err(fmt::format(
        "duplicateVoteEvidence Error: BlockIDs are the same ({}) - not a real duplicate vote",
        a.BlockID.String()));
  }
  const auto addr = key.Address();
  if (addr != a.ValidatorAddress) {
    return Err(fmt::format(
        "duplicateVoteEvidence FAILED SANITY CHECK - address ({}) doesn't match pubkey ({} - {})",
        Upper(a.ValidatorAddress), key.String(), Upper(addr)));
  }
  if (!key.VerifyBytes(a.SignBytes(chainID), a.Signature)) {
    return Err(fmt::format("duplicateVoteEvidence Error verifying VoteA: {}",
                           ErrVoteInvalidSignature().Text()));
  }
  if (!key.VerifyBytes(b.SignBytes(chainID), b.Signature)) {
    return Err(fmt::format("duplicateVoteEvidence Error verifying VoteB: {}",
                           ErrVoteInvalidSignature().Text()));
  }
  return {};
}

void RegisterEvidences(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Evidence>("types.Evidence");
  cdc.RegisterConcrete<DuplicateVoteEvidence>(std::string(kDuplicateVoteEvidenceName));
}

std::shared_ptr<DuplicateVoteEvidence> NewDuplicateVoteEvidence(crypto::PubKeyPtr key, VotePtr v1,
                                                                 VotePtr v2) {
  if (!v1 || !v2) return nullptr;
  auto ev = std::make_shared<DuplicateVoteEvidence>();
  ev->PubKey = std::move(key);
  if (v1->BlockID.Key() < v2->BlockID.Key()) {
    ev->VoteA = std::move(v1);
    ev->VoteB = std::move(v2);
  } else {
    ev->VoteA = std::move(v2);
    ev->VoteB = std::move(v1);
  }
  return ev;
}

platform::Bytes MockEvidence::Bytes() const {
  return platform::ToBytes(fmt::format("{}-{}-{}", EvidenceHeight,
                                       platform::encoding::HexEncode(EvidenceAddress),
                                       EvidenceTime.String()));
}

bool MockEvidence::Equal(const Evidence& other) const {
  const auto* o = dynamic_cast<const MockEvidence*>(&other);
  return o != nullptr && EvidenceHeight == o->EvidenceHeight && EvidenceAddress == o->EvidenceAddress;
}

std::string MockEvidence::String() const {
  return fmt::format("Evidence: {}/{}/{}", EvidenceHeight, EvidenceTime.String(),
                     platform::AsStringView(EvidenceAddress));
}

platform::Bytes EvidenceListHash(const EvidenceList& list) {
  std::vector<platform::Bytes> items;
  items.reserve(list.size());
  // An absent entry (decoded from an empty one) hashes as its encoding, the empty string.
  for (const auto& ev : list) items.push_back(ev ? ev->Bytes() : platform::Bytes{});
  return crypto::merkle::SimpleHashFromByteSlices(items);
}

bool EvidenceListHas(const EvidenceList& list, const Evidence& ev) {
  for (const auto& e : list) {
    if (e->Equal(ev)) return true;
  }
  return false;
}

std::string EvidenceListString(const EvidenceList& list) {
  std::string out;
  for (const auto& e : list) out += e->String() + "\t\t";
  return out;
}

platform::Error ErrEvidenceInvalid(const Evidence& ev, const platform::Error& err) {
  return platform::Error(fmt::format("Invalid evidence: {}. Evidence: {}", err.Text(), ev.String()));
}

platform::Error ErrEvidenceOverflow(int64_t maxNum, int64_t gotNum) {
  return platform::Error(fmt::format("Too much evidence: Max {}, got {}", maxNum, gotNum));
}

platform::Error ErrVoteConflictingVotes(const DuplicateVoteEvidence& ev) {
  return platform::Error(fmt::format("Conflicting votes from validator {}", Upper(ev.Address())));
}

}  // namespace engine::types
