#include "framework/x/gov/types/types.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "framework/codec/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/types/staking.h"
#include "framework/types/time_bytes.h"
#include "framework/x/module_codec.h"
#include "platform/gotext/duration.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace framework::x::gov::types {

namespace ft = framework::types;
namespace errs = framework::types::errors;

size_t LenTime() {
  static const size_t n = ft::FormatTimeBytes(Time::Now()).size();
  return n;
}

// --- errors

const platform::Error ErrUnknownProposal(ModuleName, 1, "unknown proposal");
const platform::Error ErrInactiveProposal(ModuleName, 2, "inactive proposal");
const platform::Error ErrAlreadyActiveProposal(ModuleName, 3, "proposal already active");
const platform::Error ErrInvalidProposalContent(ModuleName, 4, "invalid proposal content");
const platform::Error ErrInvalidProposalType(ModuleName, 5, "invalid proposal type");
const platform::Error ErrInvalidVote(ModuleName, 6, "invalid vote option");
const platform::Error ErrInvalidGenesis(ModuleName, 7, "invalid genesis state");
const platform::Error ErrNoProposalHandlerExists(ModuleName, 8, "no handler exists for proposal type");

void RegisterErrors() {
  static std::once_flag once;
  RegisterErrorsOnce(once, {&ErrUnknownProposal, &ErrInactiveProposal, &ErrAlreadyActiveProposal,
                            &ErrInvalidProposalContent, &ErrInvalidProposalType, &ErrInvalidVote, &ErrInvalidGenesis,
                            &ErrNoProposalHandlerExists});
}

// --- content

platform::Result<void> ValidateAbstract(const Content& c) {
  auto invalid = [](std::string_view why) { return platform::Err(errs::Wrap(ErrInvalidProposalContent, why)); };
  const std::string title = c.GetTitle();
  if (ft::TrimSpace(title).empty()) return invalid("proposal title cannot be blank");
  if (title.size() > MaxTitleLength) {
    return invalid(fmt::format("proposal title is longer than max length of {}", MaxTitleLength));
  }
  const std::string description = c.GetDescription();
  if (description.empty()) return invalid("proposal description cannot be blank");
  if (description.size() > MaxDescriptionLength) {
    return invalid(fmt::format("proposal description is longer than max length of {}", MaxDescriptionLength));
  }
  return {};
}

std::string TextProposal::String() const {
  return fmt::format("Text Proposal:\n  Title:       {}\n  Description: {}\n", Title, Description);
}

ContentPtr NewTextProposal(std::string title, std::string description) {
  auto p = std::make_shared<TextProposal>();
  p->Title = std::move(title);
  p->Description = std::move(description);
  return p;
}

namespace {

struct Registry {
  std::mutex mu;
  std::set<std::string, std::less<>> kinds{ProposalTypeText};
};
Registry& Kinds() {
  static Registry r;
  return r;
}

ModuleCodec& Slot() {
  static ModuleCodec cdc("gov ModuleCdc");
  return cdc;
}

// The JSON string `text` decoded, or the decoder's error.
platform::Result<std::string> JsonText(std::string_view text) {
  auto node = platform::json::Parse(text);
  if (!node) return std::unexpected(node.error());
  if (node->kind != platform::json::Node::Kind::kString) {
    return platform::Err(fmt::format("cannot decode JSON {} into string", node->KindName()));
  }
  return node->text;
}

std::string Quoted(std::string_view s) {
  std::string out;
  platform::json::AppendString(out, s, true);
  return out;
}

}  // namespace

void RegisterProposalType(const std::string& kind) {
  auto& r = Kinds();
  std::lock_guard lock(r.mu);
  if (!r.kinds.insert(kind).second) throw platform::Panic(fmt::format("already registered proposal type: {}", kind));
}

bool IsValidProposalType(std::string_view kind) {
  auto& r = Kinds();
  std::lock_guard lock(r.mu);
  return r.kinds.find(kind) != r.kinds.end();
}

// --- status and option

namespace {
constexpr std::string_view kStatusNames[] = {"", "DepositPeriod", "VotingPeriod", "Passed", "Rejected", "Failed"};
constexpr std::string_view kOptionNames[] = {"", "Yes", "Abstain", "No", "NoWithVeto"};
}  // namespace

std::string ProposalStatus::String() const {
  return value < std::size(kStatusNames) ? std::string(kStatusNames[value]) : std::string();
}

platform::Result<ProposalStatus> ProposalStatusFromString(std::string_view text) {
  for (uint8_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i] == text) return ProposalStatus{i};
  }
  return platform::Err(fmt::format("'{}' is not a valid proposal status", text));
}

platform::Result<void> ProposalStatus::Unmarshal(platform::ByteView bz) {
  if (bz.empty()) return platform::Err("empty proposal status");
  value = bz[0];
  return {};
}

platform::Result<std::string> ProposalStatus::MarshalJSON() const { return Quoted(String()); }

platform::Result<void> ProposalStatus::UnmarshalJSON(std::string_view text) {
  auto s = JsonText(text);
  if (!s) return std::unexpected(s.error());
  auto st = ProposalStatusFromString(*s);
  if (!st) return std::unexpected(st.error());
  *this = *st;
  return {};
}

bool ValidVoteOption(VoteOption o) { return o.value >= VoteOption::OptionYes && o.value <= VoteOption::OptionNoWithVeto; }

std::string VoteOption::String() const {
  return value < std::size(kOptionNames) ? std::string(kOptionNames[value]) : std::string();
}

platform::Result<VoteOption> VoteOptionFromString(std::string_view text) {
  for (uint8_t i = 1; i < std::size(kOptionNames); ++i) {
    if (kOptionNames[i] == text) return VoteOption{i};
  }
  return platform::Err(fmt::format("'{}' is not a valid vote option", text));
}

platform::Result<void> VoteOption::Unmarshal(platform::ByteView bz) {
  if (bz.empty()) return platform::Err("empty vote option");
  value = bz[0];
  return {};
}

platform::Result<std::string> VoteOption::MarshalJSON() const { return Quoted(String()); }

platform::Result<void> VoteOption::UnmarshalJSON(std::string_view text) {
  auto s = JsonText(text);
  if (!s) return std::unexpected(s.error());
  auto o = VoteOptionFromString(*s);
  if (!o) return std::unexpected(o.error());
  *this = *o;
  return {};
}

// --- records

TallyResult EmptyTallyResult() {
  return TallyResult{Int::ZeroInt(), Int::ZeroInt(), Int::ZeroInt(), Int::ZeroInt()};
}

bool TallyResult::Equals(const TallyResult& o) const {
  return Yes.Equal(o.Yes) && Abstain.Equal(o.Abstain) && No.Equal(o.No) && NoWithVeto.Equal(o.NoWithVeto);
}

std::string TallyResult::String() const {
  return fmt::format("Tally Result:\n  Yes:        {}\n  Abstain:    {}\n  No:         {}\n  NoWithVeto: {}",
                     Yes.String(), Abstain.String(), No.String(), NoWithVeto.String());
}

std::string Proposal::String() const {
  return fmt::format(
      "Proposal {}:\n  Title:              {}\n  Type:               {}\n  Status:             {}\n"
      "  Submit Time:        {}\n  Deposit End Time:   {}\n  Total Deposit:      {}\n"
      "  Voting Start Time:  {}\n  Voting End Time:    {}\n  Description:        {}",
      ProposalID, GetTitle(), ProposalType(), Status.String(), SubmitTime.String(), DepositEndTime.String(),
      TotalDeposit.String(), VotingStartTime.String(), VotingEndTime.String(), GetDescription());
}

std::string ProposalsString(const std::vector<Proposal>& ps) {
  std::string out = "ID - (Status) [Type] Title\n";
  for (const auto& p : ps) {
    out += fmt::format("{} - ({}) [{}] {}\n", p.ProposalID, p.Status.String(), p.ProposalType(), p.GetTitle());
  }
  return std::string(ft::TrimSpace(out));
}

bool Deposit::Equals(const Deposit& o) const {
  return Depositor.Equals(o.Depositor) && ProposalID == o.ProposalID && Amount.IsEqual(o.Amount);
}

std::string Deposit::String() const {
  return fmt::format("deposit by {} on Proposal {} is for the amount {}", Depositor.String(), ProposalID,
                     Amount.String());
}

std::string DepositsString(const std::vector<Deposit>& ds) {
  if (ds.empty()) return "[]";
  std::string out = fmt::format("Deposits for Proposal {}:", ds[0].ProposalID);
  for (const auto& d : ds) out += fmt::format("\n  {}: {}", d.Depositor.String(), d.Amount.String());
  return out;
}

bool Vote::Equals(const Vote& o) const {
  return Voter.Equals(o.Voter) && ProposalID == o.ProposalID && Option == o.Option;
}

std::string Vote::String() const {
  return fmt::format("voter {} voted with option {} on proposal {}", Voter.String(), Option.String(), ProposalID);
}

std::string VotesString(const std::vector<Vote>& vs) {
  if (vs.empty()) return "[]";
  std::string out = fmt::format("Votes for Proposal {}:", vs[0].ProposalID);
  for (const auto& v : vs) out += fmt::format("\n  {}: {}", v.Voter.String(), v.Option.String());
  return out;
}

// --- parameters

Int DefaultMinDepositTokens() { return ft::TokensFromConsensusPower(10); }
Dec DefaultQuorum() { return Dec::NewDecWithPrec(334, 3); }
Dec DefaultThreshold() { return Dec::NewDecWithPrec(5, 1); }
Dec DefaultVeto() { return Dec::NewDecWithPrec(334, 3); }

DepositParams DefaultDepositParams() {
  auto coin = ft::NewCoin("kqz", DefaultMinDepositTokens());
  return DepositParams{ft::NewCoins({coin}), DefaultPeriod};
}

bool DepositParams::Equal(const DepositParams& o) const {
  return MinDeposit.IsEqual(o.MinDeposit) && MaxDepositPeriod == o.MaxDepositPeriod;
}

std::string DepositParams::String() const {
  return fmt::format("Deposit Params:\n  Min Deposit:        {}\n  Max Deposit Period: {}", MinDeposit.String(),
                     platform::gotext::FormatDuration(MaxDepositPeriod));
}

std::string VotingParams::String() const {
  return fmt::format("Voting Params:\n  Voting Period:      {}", platform::gotext::FormatDuration(VotingPeriod));
}

std::string TallyParams::String() const {
  return fmt::format("Tally Params:\n  Quorum:             {}\n  Threshold:          {}\n  Veto:               {}",
                     Quorum.String(), Threshold.String(), Veto.String());
}

std::string Params::String() const {
  return VotingParams.String() + "\n" + TallyParams.String() + "\n" + DepositParams.String();
}

GenesisState DefaultGenesisState() {
  GenesisState gs;
  gs.StartingProposalID = DefaultStartingProposalID;
  gs.DepositParams = DefaultDepositParams();
  gs.VotingParams = VotingParams{DefaultPeriod};
  gs.TallyParams = TallyParams{DefaultQuorum(), DefaultThreshold(), DefaultVeto()};
  return gs;
}

bool GenesisState::Equal(const GenesisState& o) const {
  return ModuleCdc().MustMarshalBinaryBare(*this) == ModuleCdc().MustMarshalBinaryBare(o);
}

bool GenesisState::IsEmpty() const { return Equal(GenesisState{}); }

platform::Result<void> ValidateGenesis(const GenesisState& gs) {
  auto outOfUnit = [](const Dec& d) { return d.IsNil() || d.IsNegative() || d.GT(Dec::OneDec()); };
  const auto& t = gs.TallyParams;
  if (outOfUnit(t.Threshold)) {
    return platform::Err(fmt::format(
        "governance vote threshold should be positive and less or equal to one, is {}", t.Threshold.String()));
  }
  if (outOfUnit(t.Veto)) {
    return platform::Err(fmt::format(
        "governance vote veto threshold should be positive and less or equal to one, is {}", t.Veto.String()));
  }
  if (!gs.DepositParams.MinDeposit.IsValid()) {
    return platform::Err(fmt::format("governance deposit amount must be a valid sdk.Coins amount, is {}",
                                     gs.DepositParams.MinDeposit.String()));
  }
  return {};
}

// --- messages

namespace {
template <class T>
platform::Bytes SortedSignBytes(const T& msg) {
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(msg)));
}
bool BadCoins(const Coins& c) { return !c.IsValid() || c.IsAnyNegative(); }
}  // namespace

MsgSubmitProposal NewMsgSubmitProposal(ContentPtr content, Coins initialDeposit, AccAddress proposer) {
  MsgSubmitProposal m;
  m.Content = std::move(content);
  m.InitialDeposit = std::move(initialDeposit);
  m.Proposer = std::move(proposer);
  return m;
}

platform::Result<void> MsgSubmitProposal::ValidateBasic() const {
  if (!Content) return platform::Err(errs::Wrap(ErrInvalidProposalContent, "missing content"));
  if (Proposer.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, Proposer.String()));
  if (BadCoins(InitialDeposit)) return platform::Err(errs::Wrap(errs::ErrInvalidCoins, InitialDeposit.String()));
  if (!IsValidProposalType(Content->ProposalType())) {
    return platform::Err(errs::Wrap(ErrInvalidProposalType, Content->ProposalType()));
  }
  return Content->ValidateBasic();
}

platform::Bytes MsgSubmitProposal::GetSignBytes() const { return SortedSignBytes(*this); }

std::string MsgSubmitProposal::String() const {
  return fmt::format("Submit Proposal Message:\n  Content:         {}\n  Initial Deposit: {}\n",
                     Content ? Content->String() : std::string(), InitialDeposit.String());
}

platform::Result<void> MsgDeposit::ValidateBasic() const {
  if (Depositor.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, Depositor.String()));
  if (BadCoins(Amount)) return platform::Err(errs::Wrap(errs::ErrInvalidCoins, Amount.String()));
  return {};
}

platform::Bytes MsgDeposit::GetSignBytes() const { return SortedSignBytes(*this); }

std::string MsgDeposit::String() const {
  return fmt::format("Deposit Message:\n  Depositer:   {}\n  Proposal ID: {}\n  Amount:      {}\n",
                     Depositor.String(), ProposalID, Amount.String());
}

platform::Result<void> MsgVote::ValidateBasic() const {
  if (Voter.Empty()) return platform::Err(errs::Wrap(errs::ErrInvalidAddress, Voter.String()));
  if (!ValidVoteOption(Option)) return platform::Err(errs::Wrap(ErrInvalidVote, Option.String()));
  return {};
}

platform::Bytes MsgVote::GetSignBytes() const { return SortedSignBytes(*this); }

std::string MsgVote::String() const {
  return fmt::format("Vote Message:\n  Proposal ID: {}\n  Option:      {}\n", ProposalID, Option.String());
}

// --- codec

void RegisterCodec(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Content>("types.Content");
  cdc.RegisterConcrete<MsgSubmitProposal>("framework/MsgSubmitProposal");
  cdc.RegisterConcrete<MsgDeposit>("framework/MsgDeposit");
  cdc.RegisterConcrete<MsgVote>("framework/MsgVote");
  cdc.RegisterConcrete<TextProposal>("framework/TextProposal");
}

void InitCodec() {
  (void)LenTime();
  (void)Kinds();
  Slot().Init([](platform::amino::Codec& cdc) { RegisterCodec(cdc); }, false);
}

platform::amino::Codec& ModuleCdc() { return Slot().Get(); }

}  // namespace framework::x::gov::types
