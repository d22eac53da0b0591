#include "framework/x/gov/types/types.h"

#include <gtest/gtest.h>

#include "framework/types/errors/errors.h"
#include "framework/x/distribution/types/proposal.h"
#include "framework/x/testutil/init.h"

namespace framework::x::gov::types {
namespace {

namespace ft = framework::types;

void Init() {
  testutil::InitModules();
  InitCodec();
  RegisterErrors();
  distribution::types::RegisterErrors();
  distribution::types::RegisterProposalKind();
}

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }

// A content kind nobody registered.
class OtherProposal final : public Content {
 public:
  std::string GetDescription() const override { return "d"; }
  std::string GetTitle() const override { return "t"; }
  std::string ProposalRoute() const override { return "other"; }
  std::string ProposalType() const override { return "Other"; }
  std::string String() const override { return "other"; }
  platform::Result<void> ValidateBasic() const override { return {}; }
};

TEST(GovTypes, ValidateAbstractCountsBytes) {
  Init();
  std::string threeByte;
  for (int i = 0; i < 47; ++i) threeByte += "\xE4\xB8\xAD";  // 141 bytes
  struct Case {
    std::string title;
    std::string description;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {std::string(140, 't'), std::string(5000, 'd'), nullptr},
      {std::string(141, 't'), "d", "invalid proposal content: proposal title is longer than max length of 140"},
      {threeByte, "d", "invalid proposal content: proposal title is longer than max length of 140"},
      {"   ", "d", "invalid proposal content: proposal title cannot be blank"},
      {"t", "   ", nullptr},
      {"t", "", "invalid proposal content: proposal description cannot be blank"},
      {"t", std::string(5001, 'd'), "invalid proposal content: proposal description is longer than max length of 5000"},
  };
  for (const auto& c : cases) {
    auto r = NewTextProposal(c.title, c.description)->ValidateBasic();
    if (c.error) {
      ASSERT_FALSE(r) << c.title.size();
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.error().Codespace(), "gov");
      EXPECT_EQ(r.error().Code(), 4u);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
}

TEST(GovTypes, StatusAndOptionTexts) {
  Init();
  EXPECT_EQ(ProposalStatusFromString("")->value, 0);
  EXPECT_EQ(ProposalStatusFromString("Passed")->value, 3);
  EXPECT_EQ(ProposalStatusFromString("passed").error().Text(), "'passed' is not a valid proposal status");
  EXPECT_EQ(VoteOptionFromString("NoWithVeto")->value, 4);
  EXPECT_EQ(VoteOptionFromString("").error().Text(), "'' is not a valid vote option");
  EXPECT_EQ(VoteOptionFromString("yes").error().Text(), "'yes' is not a valid vote option");

  // Values outside the tables write the empty text: a status reads back as 0, an option not at all.
  const auto& cdc = ModuleCdc();
  auto status = cdc.MustMarshalJSON(ProposalStatus{7});
  EXPECT_EQ(status, "\"\"");
  ProposalStatus s{9};
  ASSERT_TRUE(cdc.UnmarshalJSON(status, s));
  EXPECT_EQ(s.value, 0);
  auto option = cdc.MustMarshalJSON(VoteOption{7});
  EXPECT_EQ(option, "\"\"");
  VoteOption o;
  EXPECT_FALSE(cdc.UnmarshalJSON(option, o));
  EXPECT_EQ(cdc.MustMarshalJSON(VoteOption{2}), "\"Abstain\"");
  EXPECT_FALSE(cdc.UnmarshalJSON("3", o));

  // The byte form takes the first byte; no byte is an error.
  EXPECT_EQ(ProposalStatus{4}.Marshal(), platform::Bytes{4});
  EXPECT_TRUE(o.Unmarshal(platform::Bytes{3, 9}));
  EXPECT_EQ(o.value, 3);
  EXPECT_FALSE(o.Unmarshal(platform::Bytes{}));
  EXPECT_FALSE(s.Unmarshal(platform::Bytes{}));
}

TEST(GovTypes, MessageChecks) {
  Init();
  auto text = NewTextProposal("t", "d");
  auto deposit = ft::NewCoins({ft::NewInt64Coin("kqz", 5)});
  struct Case {
    const char* name;
    std::shared_ptr<ft::Msg> msg;
    const char* codespace;  // null: passes
    uint32_t code;
    const char* text;
  };
  auto submit = [](ContentPtr c, Coins d, AccAddress p) {
    return std::make_shared<MsgSubmitProposal>(NewMsgSubmitProposal(std::move(c), std::move(d), std::move(p)));
  };
  auto vote = [](uint8_t option, AccAddress voter) {
    auto m = std::make_shared<MsgVote>();
    m->Voter = std::move(voter);
    m->Option = VoteOption{option};
    return m;
  };
  auto dep = [](Coins amount, AccAddress depositor) {
    auto m = std::make_shared<MsgDeposit>();
    m->Depositor = std::move(depositor);
    m->Amount = std::move(amount);
    return m;
  };
  Coins negative{std::vector<ft::Coin>{ft::Coin{"kqz", ft::Int::NewInt(-1)}}};
  const Case cases[] = {
      {"no content, no proposer", submit(nullptr, deposit, AccAddress()), "gov", 4,
       "invalid proposal content: missing content"},
      {"no proposer", submit(text, deposit, AccAddress()), "sdk", 7, "invalid address: "},
      {"negative deposit", submit(text, negative, Addr(1)), "sdk", 10, nullptr},
      {"unregistered kind", submit(std::make_shared<OtherProposal>(), deposit, Addr(1)), "gov", 5,
       "invalid proposal type: Other"},
      {"content check", submit(NewTextProposal("", "d"), deposit, Addr(1)), "gov", 4, nullptr},
      {"good proposal", submit(text, deposit, Addr(1)), nullptr, 0, nullptr},
      {"vote option 0", vote(0, Addr(1)), "gov", 6, "invalid vote option: "},
      {"vote option 5", vote(5, Addr(1)), "gov", 6, "invalid vote option: "},
      {"vote without voter", vote(1, AccAddress()), "sdk", 7, nullptr},
      {"vote", vote(4, Addr(1)), nullptr, 0, nullptr},
      {"deposit of nothing", dep(Coins{}, Addr(1)), nullptr, 0, nullptr},
      {"deposit without depositor", dep(deposit, AccAddress()), "sdk", 7, nullptr},
      {"negative deposit amount", dep(negative, Addr(1)), "sdk", 10, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.msg->ValidateBasic();
    if (!c.codespace) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Codespace(), c.codespace);
    EXPECT_EQ(r.error().Code(), c.code);
    if (c.text) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST(GovTypes, SignBytesCarryRegisteredNames) {
  Init();
  auto spend = std::make_shared<distribution::types::CommunityPoolSpendProposal>(
      distribution::types::NewCommunityPoolSpendProposal("t", "d", Addr(2), ft::NewCoins({ft::NewInt64Coin("kqz", 3)})));
  auto msg = NewMsgSubmitProposal(spend, Coins{}, Addr(1));
  EXPECT_TRUE(msg.ValidateBasic());
  auto bz = msg.GetSignBytes();
  EXPECT_EQ(std::string(bz.begin(), bz.end()),
            R"({"type":"framework/MsgSubmitProposal","value":{"content":{"type":"framework/CommunityPoolSpendProposal",)"
            R"("value":{"amount":[{"amount":"3","denom":"kqz"}],"description":"d","recipient":")" +
                Addr(2).String() + R"(","title":"t"}},"initial_deposit":[],"proposer":")" + Addr(1).String() +
                R"("}})");
  EXPECT_TRUE(IsValidProposalType("CommunityPoolSpend"));
  EXPECT_TRUE(IsValidProposalType("Text"));
  EXPECT_FALSE(IsValidProposalType("Other"));
  EXPECT_THROW(RegisterProposalType("Text"), platform::Panic);

  // The spend proposal's own checks.
  auto bad = *spend;
  bad.Recipient = AccAddress();
  EXPECT_EQ(bad.ValidateBasic().error().Code(), 10u);
  bad = *spend;
  bad.Amount = Coins{std::vector<ft::Coin>{ft::Coin{"KQZ", ft::Int::NewInt(1)}}};
  EXPECT_EQ(bad.ValidateBasic().error().Code(), 9u);
  bad = *spend;
  bad.Title = "";
  EXPECT_EQ(bad.ValidateBasic().error().Codespace(), "gov");
}

TEST(GovTypes, GenesisDefaultsValidationAndRoundTrip) {
  Init();
  auto gs = DefaultGenesisState();
  auto json = ModuleCdc().MustMarshalJSON(gs);
  EXPECT_EQ(json,
            R"({"starting_proposal_id":"1","deposits":null,"votes":null,"proposals":null,)"
            R"("deposit_params":{"min_deposit":[{"denom":"kqz","amount":"10000000"}],)"
            R"("max_deposit_period":"172800000000000"},"voting_params":{"voting_period":"172800000000000"},)"
            R"("tally_params":{"quorum":"0.334000000000000000","threshold":"0.500000000000000000",)"
            R"("veto":"0.334000000000000000"}})");
  EXPECT_TRUE(ValidateGenesis(gs));
  EXPECT_FALSE(gs.IsEmpty());
  EXPECT_TRUE(GenesisState{}.IsEmpty());

  struct Case {
    const char* threshold;
    const char* veto;
    const char* error;
  };
  const Case cases[] = {
      {"1", "0", nullptr},
      {"0", "1", nullptr},
      {"1.000000000000000001", "0.3",
       "governance vote threshold should be positive and less or equal to one, is 1.000000000000000001"},
      {"0.5", "-0.000000000000000001",
       "governance vote veto threshold should be positive and less or equal to one, is -0.000000000000000001"},
  };
  for (const auto& c : cases) {
    auto g = DefaultGenesisState();
    g.TallyParams.Threshold = Dec::MustNewDecFromStr(c.threshold);
    g.TallyParams.Veto = Dec::MustNewDecFromStr(c.veto);
    g.TallyParams.Quorum = Dec::MustNewDecFromStr("7");
    auto r = ValidateGenesis(g);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
  // An absent threshold is refused rather than compared.
  GenesisState absent;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(R"({"tally_params":{"veto":"0.1"}})", absent));
  EXPECT_FALSE(ValidateGenesis(absent));

  // A state with every kind of record survives encoding and decoding.
  Proposal p;
  p.Content = NewTextProposal("title", "description");
  p.ProposalID = 4;
  p.Status = ProposalStatus{ProposalStatus::StatusVotingPeriod};
  p.FinalTallyResult = EmptyTallyResult();
  p.SubmitTime = Time::Unix(1'600'000'000, 5);
  p.TotalDeposit = ft::NewCoins({ft::NewInt64Coin("kqz", 9)});
  gs.Proposals = {p};
  gs.Deposits = {Deposit{4, Addr(1), p.TotalDeposit}};
  gs.Votes = {Vote{4, Addr(2), VoteOption{VoteOption::OptionNo}}};
  json = ModuleCdc().MustMarshalJSON(gs);
  GenesisState back;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(json, back));
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(back), json);
  EXPECT_TRUE(back.Equal(gs));
  EXPECT_TRUE(back.Votes[0].Equals(gs.Votes[0]));
  EXPECT_TRUE(back.Deposits[0].Equals(gs.Deposits[0]));
  EXPECT_FALSE(back.Deposits[0].Empty());
  EXPECT_TRUE(Deposit{}.Empty());
  EXPECT_TRUE(back.Proposals[0].FinalTallyResult.Equals(EmptyTallyResult()));
  back.Votes[0].Option = VoteOption{VoteOption::OptionYes};
  EXPECT_FALSE(back.Equal(gs));
  EXPECT_NE(json.find(R"("proposal_status":"VotingPeriod")"), std::string::npos);
  EXPECT_NE(json.find(R"("content":{"type":"framework/TextProposal")"), std::string::npos);

  // Bad input is refused.
  for (const char* bad : {"{", R"({"votes":[{"option":"Maybe"}]})",
                          R"({"proposals":[{"content":{"type":"framework/Nothing","value":{}}}]})",
                          R"({"starting_proposal_id":-1})"}) {
    GenesisState g;
    EXPECT_FALSE(ModuleCdc().UnmarshalJSON(bad, g)) << bad;
  }
}

TEST(GovTypes, TextForms) {
  Init();
  EXPECT_EQ(DepositsString({}), "[]");
  EXPECT_EQ(VotesString({}), "[]");
  EXPECT_EQ(ProposalsString({}), "ID - (Status) [Type] Title");
  Proposal p;
  p.Content = NewTextProposal("T", "D");
  p.ProposalID = 2;
  p.Status = ProposalStatus{ProposalStatus::StatusPassed};
  EXPECT_EQ(ProposalsString({p}), "ID - (Status) [Type] Title\n2 - (Passed) [Text] T");
  EXPECT_EQ(DepositsString({Deposit{3, Addr(1), ft::NewCoins({ft::NewInt64Coin("kqz", 5)})}}),
            "Deposits for Proposal 3:\n  " + Addr(1).String() + ": 5kqz");
  EXPECT_EQ(VotesString({Vote{3, Addr(1), VoteOption{1}}}), "Votes for Proposal 3:\n  " + Addr(1).String() + ": Yes");
  EXPECT_EQ(Vote({3, Addr(1), VoteOption{2}}).String(),
            "voter " + Addr(1).String() + " voted with option Abstain on proposal 3");
  auto params = Params{VotingParams{DefaultPeriod}, DefaultGenesisState().TallyParams, DefaultDepositParams()};
  EXPECT_EQ(params.String(),
            "Voting Params:\n  Voting Period:      48h0m0s\nTally Params:\n  Quorum:             0.334000000000000000\n"
            "  Threshold:          0.500000000000000000\n  Veto:               0.334000000000000000\n"
            "Deposit Params:\n  Min Deposit:        10000000kqz\n  Max Deposit Period: 48h0m0s");
  MsgVote v;
  v.ProposalID = 8;
  v.Option = VoteOption{3};
  EXPECT_EQ(v.String(), "Vote Message:\n  Proposal ID: 8\n  Option:      No\n");
  p.SubmitTime = Time::Unix(0, 500'000'000);
  EXPECT_NE(p.String().find("  Submit Time:        1970-01-01 00:00:00.5 +0000 UTC\n"), std::string::npos)
      << p.String();
  EXPECT_EQ(NewTextProposal("a", "b")->String(), "Text Proposal:\n  Title:       a\n  Description: b\n");
}

}  // namespace
}  // namespace framework::x::gov::types
