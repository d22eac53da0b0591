// The governance module's types: the proposal content interface with the registry of proposal
// kinds and the shared title and description check, the text proposal, proposals, deposits,
// votes and tallies, the parameters and genesis state with their defaults and checks, the three
// governance messages, the query request records, the error table, event names and the codec.
//
// The chain does not mount the governance module; other modules register their proposal kinds
// here at start. InitCodec (the codec and the registry holding "Text") and RegisterErrors run
// once at start, before the other modules' proposal kinds register; afterwards everything here
// is only read, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "framework/types/coin_amino.h"
#include "framework/types/dec.h"
#include "framework/types/dec_amino.h"
#include "framework/types/int.h"
#include "framework/types/tx_msg.h"
#include "platform/amino/amino.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace framework::x::gov::types {

using framework::types::AccAddress;
using framework::types::Coins;
using framework::types::Dec;
using framework::types::Int;
using Time = platform::gotext::Time;

inline constexpr const char* ModuleName = "gov";
inline constexpr const char* StoreKey = "gov";
inline constexpr const char* RouterKey = "gov";
inline constexpr const char* QuerierRoute = "gov";
inline constexpr const char* DefaultParamspace = "gov";
inline constexpr const char* ProposalTypeText = "Text";

inline constexpr size_t MaxTitleLength = 140;
inline constexpr size_t MaxDescriptionLength = 5000;
inline constexpr uint64_t DefaultStartingProposalID = 1;
inline constexpr int64_t DefaultPeriod = int64_t{172'800} * 1'000'000'000;  // 48 hours, in ns

// Declared store keys and parameter keys (nothing in the chain reads or writes them).
inline constexpr uint8_t ProposalsKeyPrefix = 0x00;
inline constexpr uint8_t ActiveProposalQueuePrefix = 0x01;
inline constexpr uint8_t InactiveProposalQueuePrefix = 0x02;
inline constexpr uint8_t ProposalIDKey = 0x03;
inline constexpr uint8_t DepositsKeyPrefix = 0x10;
inline constexpr uint8_t VotesKeyPrefix = 0x20;
inline constexpr const char* ParamStoreKeyDepositParams = "depositparams";
inline constexpr const char* ParamStoreKeyVotingParams = "votingparams";
inline constexpr const char* ParamStoreKeyTallyParams = "tallyparams";

inline constexpr const char* EventTypeSubmitProposal = "submit_proposal";
inline constexpr const char* EventTypeProposalDeposit = "proposal_deposit";
inline constexpr const char* EventTypeProposalVote = "proposal_vote";
inline constexpr const char* AttributeKeyProposalID = "proposal_id";

// The length of the sortable time text of the store keys.
size_t LenTime();

// --- content

class Content : public platform::amino::Registered {
 public:
  virtual std::string GetDescription() const = 0;
  virtual std::string GetTitle() const = 0;
  virtual std::string ProposalRoute() const = 0;
  virtual std::string ProposalType() const = 0;
  virtual std::string String() const = 0;
  virtual platform::Result<void> ValidateBasic() const = 0;
};
using ContentPtr = std::shared_ptr<const Content>;

// The title and description check of every proposal kind (lengths in bytes); the error is
// ErrInvalidProposalContent wrapped with the reason.
platform::Result<void> ValidateAbstract(const Content& c);

class TextProposal final : public Content {
 public:
  std::string Title;
  std::string Description;

  std::string GetDescription() const override { return Description; }
  std::string GetTitle() const override { return Title; }
  std::string ProposalRoute() const override { return RouterKey; }
  std::string ProposalType() const override { return ProposalTypeText; }
  std::string String() const override;
  platform::Result<void> ValidateBasic() const override { return ValidateAbstract(*this); }
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TextProposal", a::Field(1, "title", &TextProposal::Title),
                     a::Field(2, "description", &TextProposal::Description));
  }
};
ContentPtr NewTextProposal(std::string title, std::string description);

// The registry of proposal kinds. A second registration of one kind raises "already registered
// proposal type: <kind>"; kinds register only during start-up.
void RegisterProposalType(const std::string& kind);
bool IsValidProposalType(std::string_view kind);
// Registers a concrete content kind on the module codec, so that messages carrying it encode.
template <class T>
void RegisterProposalTypeCodec(const std::string& aminoName);

// --- status and option

// A proposal's status: 0 (none, empty text) and 1..5. JSON is the text; the byte form one byte.
struct ProposalStatus {
  uint8_t value = 0;
  static constexpr uint8_t StatusNil = 0, StatusDepositPeriod = 1, StatusVotingPeriod = 2, StatusPassed = 3,
                           StatusRejected = 4, StatusFailed = 5;
  bool operator==(const ProposalStatus&) const = default;
  std::string String() const;
  platform::Bytes Marshal() const { return {value}; }
  platform::Result<void> Unmarshal(platform::ByteView bz);
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view text);
  uint8_t MarshalAmino() const { return value; }
  platform::Result<void> UnmarshalAmino(uint8_t v) {
    value = v;
    return {};
  }
};
// "" gives status 0; the five names give 1..5; anything else "'%s' is not a valid proposal status"
// (and 0xFF as the value).
platform::Result<ProposalStatus> ProposalStatusFromString(std::string_view text);

// A vote option: 1..4 are valid; other values have the empty text.
struct VoteOption {
  uint8_t value = 0;
  static constexpr uint8_t OptionEmpty = 0, OptionYes = 1, OptionAbstain = 2, OptionNo = 3, OptionNoWithVeto = 4;
  bool operator==(const VoteOption&) const = default;
  std::string String() const;
  platform::Bytes Marshal() const { return {value}; }
  platform::Result<void> Unmarshal(platform::ByteView bz);
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view text);
  uint8_t MarshalAmino() const { return value; }
  platform::Result<void> UnmarshalAmino(uint8_t v) {
    value = v;
    return {};
  }
};
bool ValidVoteOption(VoteOption o);
// The four names give 1..4; anything else, the empty text included, "'%s' is not a valid vote
// option".
platform::Result<VoteOption> VoteOptionFromString(std::string_view text);

// --- records

struct TallyResult {
  Int Yes;
  Int Abstain;
  Int No;
  Int NoWithVeto;
  bool Equals(const TallyResult& o) const;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TallyResult", a::Field(1, "yes", &TallyResult::Yes),
                     a::Field(2, "abstain", &TallyResult::Abstain), a::Field(3, "no", &TallyResult::No),
                     a::Field(4, "no_with_veto", &TallyResult::NoWithVeto));
  }
};
TallyResult EmptyTallyResult();

struct Proposal {
  ContentPtr Content;
  uint64_t ProposalID = 0;
  ProposalStatus Status;
  TallyResult FinalTallyResult;
  Time SubmitTime;
  Time DepositEndTime;
  Coins TotalDeposit;
  Time VotingStartTime;
  Time VotingEndTime;

  // The content's operations; a proposal without content answers empty texts.
  std::string GetTitle() const { return Content ? Content->GetTitle() : std::string(); }
  std::string GetDescription() const { return Content ? Content->GetDescription() : std::string(); }
  std::string ProposalRoute() const { return Content ? Content->ProposalRoute() : std::string(); }
  std::string ProposalType() const { return Content ? Content->ProposalType() : std::string(); }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Proposal", a::Field(1, "content", &Proposal::Content),
                     a::Field(2, "id", &Proposal::ProposalID), a::Field(3, "proposal_status", &Proposal::Status),
                     a::Field(4, "final_tally_result", &Proposal::FinalTallyResult),
                     a::Field(5, "submit_time", &Proposal::SubmitTime),
                     a::Field(6, "deposit_end_time", &Proposal::DepositEndTime),
                     a::Field(7, "total_deposit", &Proposal::TotalDeposit),
                     a::Field(8, "voting_start_time", &Proposal::VotingStartTime),
                     a::Field(9, "voting_end_time", &Proposal::VotingEndTime));
  }
};
// "ID - (Status) [Type] Title" and one line per proposal, trimmed.
std::string ProposalsString(const std::vector<Proposal>& ps);

struct Deposit {
  uint64_t ProposalID = 0;
  AccAddress Depositor;
  Coins Amount;
  bool Equals(const Deposit& o) const;
  bool Empty() const { return Equals(Deposit{}); }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Deposit", a::Field(1, "proposal_id", &Deposit::ProposalID),
                     a::Field(2, "depositor", &Deposit::Depositor), a::Field(3, "amount", &Deposit::Amount));
  }
};
std::string DepositsString(const std::vector<Deposit>& ds);

struct Vote {
  uint64_t ProposalID = 0;
  AccAddress Voter;
  VoteOption Option;
  bool Equals(const Vote& o) const;
  bool Empty() const { return Equals(Vote{}); }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Vote", a::Field(1, "proposal_id", &Vote::ProposalID), a::Field(2, "voter", &Vote::Voter),
                     a::Field(3, "option", &Vote::Option));
  }
};
std::string VotesString(const std::vector<Vote>& vs);

// --- parameters

struct DepositParams {
  Coins MinDeposit;
  int64_t MaxDepositPeriod = 0;  // nanoseconds
  bool Equal(const DepositParams& o) const;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.DepositParams", a::Field(1, "min_deposit", &DepositParams::MinDeposit).OmitEmpty(),
                     a::Field(2, "max_deposit_period", &DepositParams::MaxDepositPeriod).OmitEmpty());
  }
};
DepositParams DefaultDepositParams();

struct VotingParams {
  int64_t VotingPeriod = 0;  // nanoseconds
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.VotingParams", a::Field(1, "voting_period", &VotingParams::VotingPeriod).OmitEmpty());
  }
};

struct TallyParams {
  Dec Quorum;
  Dec Threshold;
  Dec Veto;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.TallyParams", a::Field(1, "quorum", &TallyParams::Quorum).OmitEmpty(),
                     a::Field(2, "threshold", &TallyParams::Threshold).OmitEmpty(),
                     a::Field(3, "veto", &TallyParams::Veto).OmitEmpty());
  }
};

// 10,000,000 base units; 0.334, 0.5 and 0.334.
Int DefaultMinDepositTokens();
Dec DefaultQuorum();
Dec DefaultThreshold();
Dec DefaultVeto();

struct Params {
  types::VotingParams VotingParams;
  types::TallyParams TallyParams;
  types::DepositParams DepositParams;
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Params", a::Field(1, "voting_params", &Params::VotingParams),
                     a::Field(2, "tally_params", &Params::TallyParams),
                     a::Field(3, "deposit_params", &Params::DepositParams));
  }
};

struct GenesisState {
  uint64_t StartingProposalID = 0;
  std::vector<Deposit> Deposits;
  std::vector<Vote> Votes;
  std::vector<Proposal> Proposals;
  types::DepositParams DepositParams;
  types::VotingParams VotingParams;
  types::TallyParams TallyParams;
  // Byte-equal bare encodings under the module codec.
  bool Equal(const GenesisState& o) const;
  bool IsEmpty() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisState", a::Field(1, "starting_proposal_id", &GenesisState::StartingProposalID),
                     a::Field(2, "deposits", &GenesisState::Deposits), a::Field(3, "votes", &GenesisState::Votes),
                     a::Field(4, "proposals", &GenesisState::Proposals),
                     a::Field(5, "deposit_params", &GenesisState::DepositParams),
                     a::Field(6, "voting_params", &GenesisState::VotingParams),
                     a::Field(7, "tally_params", &GenesisState::TallyParams));
  }
};
GenesisState DefaultGenesisState();
// Threshold, veto (each from 0 to 1; an absent one is refused), then the minimum deposit; plain
// errors.
platform::Result<void> ValidateGenesis(const GenesisState& gs);

// --- messages (route "gov")

class MsgSubmitProposal final : public framework::types::Msg {
 public:
  ContentPtr Content;
  Coins InitialDeposit;
  AccAddress Proposer;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "submit_proposal"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {Proposer}; }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgSubmitProposal", a::Field(1, "content", &MsgSubmitProposal::Content),
                     a::Field(2, "initial_deposit", &MsgSubmitProposal::InitialDeposit),
                     a::Field(3, "proposer", &MsgSubmitProposal::Proposer));
  }
};
MsgSubmitProposal NewMsgSubmitProposal(ContentPtr content, Coins initialDeposit, AccAddress proposer);

class MsgDeposit final : public framework::types::Msg {
 public:
  uint64_t ProposalID = 0;
  AccAddress Depositor;
  Coins Amount;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "deposit"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {Depositor}; }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgDeposit", a::Field(1, "proposal_id", &MsgDeposit::ProposalID),
                     a::Field(2, "depositor", &MsgDeposit::Depositor), a::Field(3, "amount", &MsgDeposit::Amount));
  }
};

class MsgVote final : public framework::types::Msg {
 public:
  uint64_t ProposalID = 0;
  AccAddress Voter;
  VoteOption Option;
  std::string Route() const override { return RouterKey; }
  std::string Type() const override { return "vote"; }
  platform::Result<void> ValidateBasic() const override;
  platform::Bytes GetSignBytes() const override;
  std::vector<AccAddress> GetSigners() const override { return {Voter}; }
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MsgVote", a::Field(1, "proposal_id", &MsgVote::ProposalID),
                     a::Field(2, "voter", &MsgVote::Voter), a::Field(3, "option", &MsgVote::Option));
  }
};

// --- query requests (keys are the field names)

struct QueryProposalParams {
  uint64_t ProposalID = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryProposalParams", a::Field(1, "ProposalID", &QueryProposalParams::ProposalID));
  }
};
struct QueryProposalVotesParams {
  uint64_t ProposalID = 0;
  int64_t Page = 0;
  int64_t Limit = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryProposalVotesParams",
                     a::Field(1, "ProposalID", &QueryProposalVotesParams::ProposalID),
                     a::Field(2, "Page", &QueryProposalVotesParams::Page),
                     a::Field(3, "Limit", &QueryProposalVotesParams::Limit));
  }
};
struct QueryVoteParams {
  uint64_t ProposalID = 0;
  AccAddress Voter;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryVoteParams", a::Field(1, "ProposalID", &QueryVoteParams::ProposalID),
                     a::Field(2, "Voter", &QueryVoteParams::Voter));
  }
};
struct QueryDepositParams {
  uint64_t ProposalID = 0;
  AccAddress Depositor;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryDepositParams", a::Field(1, "ProposalID", &QueryDepositParams::ProposalID),
                     a::Field(2, "Depositor", &QueryDepositParams::Depositor));
  }
};
struct QueryProposalsParams {
  int64_t Page = 0;
  int64_t Limit = 0;
  AccAddress Voter;
  AccAddress Depositor;
  types::ProposalStatus ProposalStatus;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.QueryProposalsParams", a::Field(1, "Page", &QueryProposalsParams::Page),
                     a::Field(2, "Limit", &QueryProposalsParams::Limit),
                     a::Field(3, "Voter", &QueryProposalsParams::Voter),
                     a::Field(4, "Depositor", &QueryProposalsParams::Depositor),
                     a::Field(5, "ProposalStatus", &QueryProposalsParams::ProposalStatus));
  }
};

// --- errors (codespace "gov")

extern const platform::Error ErrUnknownProposal;          // 1
extern const platform::Error ErrInactiveProposal;         // 2
extern const platform::Error ErrAlreadyActiveProposal;    // 3
extern const platform::Error ErrInvalidProposalContent;   // 4
extern const platform::Error ErrInvalidProposalType;      // 5
extern const platform::Error ErrInvalidVote;              // 6
extern const platform::Error ErrInvalidGenesis;           // 7
extern const platform::Error ErrNoProposalHandlerExists;  // 8
void RegisterErrors();

// --- codec

// The Content interface, then the three messages and the text proposal.
void RegisterCodec(platform::amino::Codec& cdc);
// Builds the module codec (never sealed: other modules add their proposal kinds) and the registry
// holding "Text"; later calls do nothing.
void InitCodec();
// Raises "gov ModuleCdc used before InitCodec" before InitCodec.
platform::amino::Codec& ModuleCdc();

template <class T>
void RegisterProposalTypeCodec(const std::string& aminoName) {
  ModuleCdc().RegisterConcrete<T>(aminoName);
}

}  // namespace framework::x::gov::types
