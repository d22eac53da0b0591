// The evidence module's records: the evidence interface and its one kind (a validator that signed
// two conflicting votes), the message that submits a piece of evidence, the maximum evidence age,
// the genesis state, the query records and the four errors, with a testing kind built from two
// votes.
//
// The chain does not mount this module: no store, keeper, handler or querier exists. What runs is
// the start-up work (InitModule): the error codes and the two codecs.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/types/address.h"
#include "framework/types/tx_msg.h"
#include "framework/x/params/subspace/param_set.h"
#include "platform/amino/amino.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace framework::x::evidence::types {

using Time = platform::gotext::Time;

inline constexpr const char* ModuleName = "evidence";
inline constexpr const char* StoreKey = ModuleName;
inline constexpr const char* RouterKey = ModuleName;
inline constexpr const char* QuerierRoute = ModuleName;
inline constexpr const char* DefaultParamspace = ModuleName;
inline constexpr const char* QueryParameters = "parameters";
inline constexpr const char* QueryEvidence = "evidence";
inline constexpr const char* QueryAllEvidence = "all_evidence";
inline constexpr const char* RouteEquivocation = "equivocation";
inline constexpr const char* TypeEquivocation = "equivocation";
inline constexpr const char* TypeMsgSubmitEvidence = "submit_evidence";
inline constexpr const char* KeyMaxEvidenceAge = "MaxEvidenceAge";

extern const platform::Error ErrNoEvidenceHandlerExists;  // evidence 1
extern const platform::Error ErrInvalidEvidence;          // evidence 2
extern const platform::Error ErrNoEvidenceExists;         // evidence 3
extern const platform::Error ErrEvidenceExists;           // evidence 4

// The end of a jailing for double signing: 9999-12-31 23:59:59 UTC.
Time DoubleSignJailEndTime();

// Any kind of evidence of misbehaviour.
class Evidence : public platform::amino::Registered {
 public:
  virtual std::string Route() const = 0;
  virtual std::string Type() const = 0;
  virtual std::string String() const = 0;
  virtual platform::Bytes Hash() const = 0;
  // The stateless check.
  virtual platform::Result<void> ValidateBasic() const = 0;
  virtual framework::types::ConsAddress GetConsensusAddress() const = 0;
  virtual int64_t GetHeight() const = 0;
  virtual int64_t GetValidatorPower() const = 0;
  virtual int64_t GetTotalPower() const = 0;
};
using EvidencePtr = std::shared_ptr<const Evidence>;

// A validator signed two conflicting votes at Height.
class Equivocation final : public Evidence {
 public:
  int64_t Height = 0;
  Time Time_;
  int64_t Power = 0;
  framework::types::ConsAddress ConsensusAddress;

  std::string Route() const override { return RouteEquivocation; }
  std::string Type() const override { return TypeEquivocation; }
  // The YAML text of the record.
  std::string String() const override;
  // SHA-256 of the bare binary form under ModuleCdc (prefix bytes included).
  platform::Bytes Hash() const override;
  // Time, height, power, address, in this order; plain errors.
  platform::Result<void> ValidateBasic() const override;
  framework::types::ConsAddress GetConsensusAddress() const override { return ConsensusAddress; }
  int64_t GetHeight() const override { return Height; }
  int64_t GetValidatorPower() const override { return Power; }
  // The record does not carry the total power.
  int64_t GetTotalPower() const override { return 0; }
  Time GetTime() const { return Time_; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Equivocation", a::Field(1, "height", &Equivocation::Height),
                     a::Field(2, "time", &Equivocation::Time_), a::Field(3, "power", &Equivocation::Power),
                     a::Field(4, "consensus_address", &Equivocation::ConsensusAddress));
  }
};

class MsgSubmitEvidence final : public framework::types::Msg {
 public:
  EvidencePtr Evidence;
  framework::types::AccAddress Submitter;

  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return TypeMsgSubmitEvidence; }
  std::vector<framework::types::AccAddress> GetSigners() const override { return {Submitter}; }
  // The JSON under ModuleCdc with every object's keys sorted.
  platform::Bytes GetSignBytes() const override;
  // The evidence (ErrInvalidEvidence "missing evidence", then its own check), then the submitter.
  platform::Result<void> ValidateBasic() const override;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgSubmitEvidence", a::Field(1, "evidence", &MsgSubmitEvidence::Evidence),
                     a::Field(2, "submitter", &MsgSubmitEvidence::Submitter));
  }
};
MsgSubmitEvidence NewMsgSubmitEvidence(framework::types::AccAddress submitter, EvidencePtr evidence);

// A duration in nanoseconds, a type of its own so that the parameter check can tell it from a
// plain integer.
struct Duration {
  int64_t Nanos = 0;
  bool operator==(const Duration&) const = default;
  int64_t MarshalAmino() const { return Nanos; }
  platform::Result<void> UnmarshalAmino(int64_t v) {
    Nanos = v;
    return {};
  }
};

inline constexpr int64_t DefaultMaxEvidenceAgeNanos = int64_t{120} * 1'000'000'000;

struct Params : params::subspace::ParamSet {
  Duration MaxEvidenceAge;
  params::subspace::ParamSetPairs GetParamSetPairs() override;
  // The YAML text.
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "max_evidence_age", &Params::MaxEvidenceAge));
  }
};
// 120 seconds.
Params DefaultParams();
// "invalid parameter type: <type>" for another type; "max evidence age must be positive: <d>".
platform::Result<void> validateMaxEvidenceAge(const std::any& v);

// A list that is present (JSON []) even when empty; absent (JSON null) only when decoded so.
using EvidenceList = std::optional<std::vector<EvidencePtr>>;

struct GenesisState {
  Params Params_;
  EvidenceList Evidence;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "params", &GenesisState::Params_),
                     a::Field(2, "evidence", &GenesisState::Evidence));
  }
};
GenesisState NewGenesisState(Params p, std::vector<EvidencePtr> evidence);
// The default parameters and an empty (present) list.
GenesisState DefaultGenesisState();
// Each piece's own check in list order, then an age of at least one minute.
platform::Result<void> Validate(const GenesisState& gs);

struct QueryEvidenceParams {
  std::string EvidenceHash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryEvidenceParams", a::Field(1, "evidence_hash", &QueryEvidenceParams::EvidenceHash));
  }
};
struct QueryAllEvidenceParams {
  int64_t Page = 0;
  int64_t Limit = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryAllEvidenceParams", a::Field(1, "page", &QueryAllEvidenceParams::Page),
                     a::Field(2, "limit", &QueryAllEvidenceParams::Limit));
  }
};

// --- the testing kind

struct TestVote {
  int64_t Height = 0;
  int64_t Round = 0;
  Time Timestamp;
  platform::Bytes ValidatorAddress;
  platform::Bytes Signature;
  // The length-prefixed binary form under TestingCdc of {Height, Round, Timestamp, chainID}.
  platform::Bytes SignBytes(const std::string& chainID) const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TestVote", a::Field(1, "Height", &TestVote::Height), a::Field(2, "Round", &TestVote::Round),
                     a::Field(3, "Timestamp", &TestVote::Timestamp),
                     a::Field(4, "ValidatorAddress", &TestVote::ValidatorAddress),
                     a::Field(5, "Signature", &TestVote::Signature));
  }
};

struct TestCanonicalVote {
  int64_t Height = 0;
  int64_t Round = 0;
  Time Timestamp;
  std::string ChainID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TestCanonicalVote", a::Field(1, "Height", &TestCanonicalVote::Height),
                     a::Field(2, "Round", &TestCanonicalVote::Round),
                     a::Field(3, "Timestamp", &TestCanonicalVote::Timestamp),
                     a::Field(4, "ChainID", &TestCanonicalVote::ChainID));
  }
};

class TestEquivocationEvidence final : public Evidence {
 public:
  int64_t Power = 0;
  int64_t TotalPower = 0;
  engine::crypto::PubKeyPtr PubKey;
  TestVote VoteA;
  TestVote VoteB;

  std::string Route() const override { return "TestEquivocationEvidence"; }
  std::string Type() const override { return TypeEquivocation; }
  std::string String() const override;
  // SHA-256 of the bare binary form under TestingCdc.
  platform::Bytes Hash() const override;
  platform::Result<void> ValidateBasic() const override { return {}; }
  framework::types::ConsAddress GetConsensusAddress() const override;
  int64_t GetHeight() const override { return VoteA.Height; }
  int64_t GetValidatorPower() const override { return Power; }
  int64_t GetTotalPower() const override { return TotalPower; }

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TestEquivocationEvidence", a::Field(1, "Power", &TestEquivocationEvidence::Power),
                     a::Field(2, "TotalPower", &TestEquivocationEvidence::TotalPower),
                     a::Field(3, "PubKey", &TestEquivocationEvidence::PubKey),
                     a::Field(4, "VoteA", &TestEquivocationEvidence::VoteA),
                     a::Field(5, "VoteB", &TestEquivocationEvidence::VoteB));
  }
};

// The Evidence interface, MsgSubmitEvidence and Equivocation, in this order.
void RegisterCodec(platform::amino::Codec& cdc);
// The module's start-up work, once: the four errors, ModuleCdc (left open for more kinds) and
// TestingCdc (the module's types, the key kinds and the testing kind).
void InitModule();
platform::amino::Codec& ModuleCdc();
const platform::amino::Codec& TestingCdc();

}  // namespace framework::x::evidence::types
