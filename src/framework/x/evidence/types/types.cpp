#include "framework/x/evidence/types/types.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/module_codec.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/duration.h"

namespace framework::x::evidence::types {

namespace ps = params::subspace;
namespace ft = framework::types;

const platform::Error ErrNoEvidenceHandlerExists("evidence", 1, "unregistered handler for evidence type");
const platform::Error ErrInvalidEvidence("evidence", 2, "invalid evidence");
const platform::Error ErrNoEvidenceExists("evidence", 3, "evidence does not exist");
const platform::Error ErrEvidenceExists("evidence", 4, "evidence already exists");

Time DoubleSignJailEndTime() { return Time::Unix(253'402'300'799, 0); }

namespace {

ModuleCodec& ModuleSlot() {
  static ModuleCodec cdc("evidence ModuleCdc");
  return cdc;
}
ModuleCodec& TestingSlot() {
  static ModuleCodec cdc("evidence TestingCdc");
  return cdc;
}

platform::Bytes Digest(const platform::Bytes& bz) {
  const auto h = platform::crypto::Sha256(bz);
  return platform::Bytes(h.begin(), h.end());
}

}  // namespace

// --- equivocation

std::string Equivocation::String() const {
  return fmt::format("height: {}\ntime: {}\npower: {}\nconsensus_address: {}\n", Height,
                     Time_.Format(platform::gotext::kRFC3339Nano), Power, ConsensusAddress.String());
}

platform::Bytes Equivocation::Hash() const { return Digest(ModuleCdc().MustMarshalBinaryBare(*this)); }

platform::Result<void> Equivocation::ValidateBasic() const {
  if (Time_.IsZero()) return platform::Err(fmt::format("invalid equivocation time: {}", Time_.String()));
  if (Height < 1) return platform::Err(fmt::format("invalid equivocation height: {}", Height));
  if (Power < 1) return platform::Err(fmt::format("invalid equivocation validator power: {}", Power));
  if (ConsensusAddress.Empty()) {
    return platform::Err(
        fmt::format("invalid equivocation validator consensus address: {}", ConsensusAddress.String()));
  }
  return {};
}

// --- message

MsgSubmitEvidence NewMsgSubmitEvidence(ft::AccAddress submitter, EvidencePtr evidence) {
  MsgSubmitEvidence m;
  m.Submitter = std::move(submitter);
  m.Evidence = std::move(evidence);
  return m;
}

platform::Bytes MsgSubmitEvidence::GetSignBytes() const {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(*this)));
}

platform::Result<void> MsgSubmitEvidence::ValidateBasic() const {
  if (!Evidence) return platform::Err(ft::errors::Wrap(ErrInvalidEvidence, "missing evidence"));
  if (auto r = Evidence->ValidateBasic(); !r) return r;
  if (Submitter.Empty()) return platform::Err(ft::errors::Wrap(ft::errors::ErrInvalidAddress, Submitter.String()));
  return {};
}

// --- parameters and genesis

Params DefaultParams() {
  Params p;
  p.MaxEvidenceAge = Duration{DefaultMaxEvidenceAgeNanos};
  return p;
}

std::string Params::String() const {
  return fmt::format("max_evidence_age: {}\n", platform::gotext::FormatDuration(MaxEvidenceAge.Nanos));
}

platform::Result<void> validateMaxEvidenceAge(const std::any& v) {
  auto d = ps::ValueAs<Duration>(v);
  if (!d) return std::unexpected(d.error());
  if ((*d)->Nanos <= 0) {
    return platform::Err("max evidence age must be positive: " + platform::gotext::FormatDuration((*d)->Nanos));
  }
  return {};
}

ps::ParamSetPairs Params::GetParamSetPairs() {
  return {ps::NewParamSetPair(KeyMaxEvidenceAge, &MaxEvidenceAge, validateMaxEvidenceAge)};
}

GenesisState NewGenesisState(Params p, std::vector<EvidencePtr> evidence) {
  return GenesisState{std::move(p), std::move(evidence)};
}

GenesisState DefaultGenesisState() { return NewGenesisState(DefaultParams(), {}); }

platform::Result<void> Validate(const GenesisState& gs) {
  for (const auto& e : gs.Evidence.value_or(std::vector<EvidencePtr>{})) {
    if (!e) return platform::Err(ft::errors::Wrap(ErrInvalidEvidence, "missing evidence"));
    if (auto r = e->ValidateBasic(); !r) return r;
  }
  constexpr int64_t kMinute = int64_t{60} * 1'000'000'000;
  if (gs.Params_.MaxEvidenceAge.Nanos < kMinute) {
    return platform::Err("max evidence age must be at least 1 minute, is " +
                         platform::gotext::FormatDuration(gs.Params_.MaxEvidenceAge.Nanos));
  }
  return {};
}

// --- the testing kind

platform::Bytes TestVote::SignBytes(const std::string& chainID) const {
  return TestingCdc().MustMarshalBinaryLengthPrefixed(TestCanonicalVote{Height, Round, Timestamp, chainID});
}

std::string TestEquivocationEvidence::String() const {
  auto vote = [](const TestVote& v) {
    return fmt::format("  height: {}\n  round: {}\n  timestamp: {}\n  validatoraddress: {}\n  signature: {}\n",
                       v.Height, v.Round, v.Timestamp.Format(platform::gotext::kRFC3339Nano),
                       platform::encoding::HexEncodeUpper(v.ValidatorAddress),
                       platform::encoding::HexEncodeUpper(v.Signature));
  };
  return fmt::format("power: {}\ntotalpower: {}\npubkey: {}\nvotea:\n{}voteb:\n{}", Power, TotalPower,
                     PubKey ? PubKey->String() : std::string(), vote(VoteA), vote(VoteB));
}

platform::Bytes TestEquivocationEvidence::Hash() const { return Digest(TestingCdc().MustMarshalBinaryBare(*this)); }

ft::ConsAddress TestEquivocationEvidence::GetConsensusAddress() const {
  if (!PubKey) return ft::ConsAddress();
  const auto addr = PubKey->Address();
  return ft::ConsAddress(platform::Bytes(addr.begin(), addr.end()));
}

// --- codecs

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Evidence>("types.Evidence");
  cdc.RegisterConcrete<MsgSubmitEvidence>("framework/MsgSubmitEvidence");
  cdc.RegisterConcrete<Equivocation>("framework/Equivocation");
}

void InitModule() {
  static std::once_flag errors;
  RegisterErrorsOnce(errors, {&ErrNoEvidenceHandlerExists, &ErrInvalidEvidence, &ErrNoEvidenceExists,
                              &ErrEvidenceExists});
  // Left open: further evidence kinds may register on it later.
  ModuleSlot().Init([](platform::amino::Codec& cdc) { RegisterCodec(cdc); }, false);
  TestingSlot().Init(
      [](platform::amino::Codec& cdc) {
        RegisterCodec(cdc);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
        cdc.RegisterConcrete<TestEquivocationEvidence>("test/TestEquivocationEvidence");
      },
      false);
}

platform::amino::Codec& ModuleCdc() { return ModuleSlot().Get(); }
const platform::amino::Codec& TestingCdc() { return TestingSlot().Get(); }

}  // namespace framework::x::evidence::types
