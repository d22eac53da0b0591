#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "chain/node/types/codec.h"
#include "chain/node/types/errors.h"
#include "chain/node/types/msgs.h"
#include "chain/node/types/post_params.h"
#include "chain/testutil/init.h"
#include "framework/types/errors/errors.h"
#include "platform/amino/amino.h"

namespace chain::node::types {
namespace {

using testutil::Addr;
using framework::types::Msg;

class TypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitChain(); }
};

ValAddress Val(uint8_t b) { return ValAddress(platform::Bytes(20, b)); }
Coins Kqz(int64_t n) { return Coins(std::vector<Coin>{framework::types::NewCoin("kqz", Int::NewInt(n))}); }

struct Registered {
  std::string name;
  std::string type;
  std::function<std::shared_ptr<Msg>()> make;
};

template <class T>
std::function<std::shared_ptr<Msg>()> Make() {
  return [] { return std::make_shared<T>(); };
}

const std::vector<Registered>& AllMessages() {
  static const std::vector<Registered> all = {
      {"MsgCreateCopyright", "create_copyright", Make<MsgCreateCopyright>()},
      {"MsgEditorCopyright", "editor_copyright", Make<MsgEditorCopyright>()},
      {"MsgCopyrightDown", "copyright_down", Make<MsgCopyrightDown>()},
      {"MsgCopyrightDownAndBonus", "copyright_down_and_bonus", Make<MsgCopyrightDownAndBonus>()},
      {"MsgCopyrightBonus", "copyright_bonus", Make<MsgCopyrightBonus>()},
      {"MsgCopyrightDelete", "copyright_delete", Make<MsgCopyrightDelete>()},
      {"MsgAccountBind", "account_bind", Make<MsgAccountBind>()},
      {"MsgCopyrightTransfer", "copyright_transfer", Make<MsgCopyrightTransfer>()},
      {"MsgCopyrightComplain", "copyright_complain", Make<MsgCopyrightComplain>()},
      {"MsgCopyrightComplainResponse", "copyright_complain_response", Make<MsgCopyrightComplainResponse>()},
      {"MsgCopyrightComplainVote", "copyright_complain_vote", Make<MsgCopyrightComplainVote>()},
      {"MsgCopyrightComplainResultIp", "copyright_complain_resultIp", Make<MsgCopyrightComplainResultIp>()},
      {"MsgCopyrightComplainVoteResult", "copyright_complain_response", Make<MsgCopyrightComplainVoteResult>()},
      {"MsgAuthorizeAccount", "account_authorize", Make<MsgAuthorizeAccount>()},
      {"MsgMortgage", "account_mortgage", Make<MsgMortgage>()},
      {"MsgUnjail", "unjail", Make<MsgUnjail>()},
      {"MsgCopyrightCreateValidator", "copyright_create_validator", Make<MsgCopyrightCreateValidator>()},
      {"MsgCopyrightDelegate", "delegate", Make<MsgCopyrightDelegate>()},
      {"MsgCopyrightUndelegate", "begin_unbonding", Make<MsgCopyrightUndelegate>()},
      {"MsgCopyrightWithdrawDelegatorReward", "withdraw_delegator_reward",
       Make<MsgCopyrightWithdrawDelegatorReward>()},
      {"MsgCopyrightWithdrawValidatorCommission", "withdraw_validator_commission",
       Make<MsgCopyrightWithdrawValidatorCommission>()},
      {"MsgWithdrawCommunityReward", "withdraw_community_reward", Make<MsgWithdrawCommunityReward>()},
  };
  return all;
}

TEST_F(TypesTest, EveryMessageIsRegisteredUnderItsNameAndRoutedToCopyright) {
  ASSERT_EQ(AllMessages().size(), 22u);
  for (const auto& m : AllMessages()) {
    SCOPED_TRACE(m.name);
    const auto* info = ModuleCdc().LookupName("copyright/" + m.name);
    ASSERT_NE(info, nullptr);
    auto msg = m.make();
    EXPECT_EQ(info->type, std::type_index(typeid(*msg)));
    EXPECT_EQ(msg->Route(), "copyright");
    EXPECT_EQ(msg->Type(), m.type);
    // The sign bytes carry the registered name, so a signer sees which message it signs.
    const std::string sign = platform::ToString(msg->GetSignBytes());
    EXPECT_TRUE(sign.starts_with("{\"type\":\"copyright/" + m.name + "\",\"value\":")) << sign;
  }
}

TEST_F(TypesTest, MessagesDecodeBehindTheMsgInterface) {
  MsgCreateCopyright create;
  create.DataHash = "QmHash";
  create.Creator = Addr(1);
  create.Price = Kqz(5);
  create.Files_ = Files{true, 10, "dir", {Files{false, 10, "a.mp4", {}}}};
  create.Size = 10;
  create.PublishTime = 1'700'000'000;
  auto bz = ModuleCdc().MarshalBinaryBare(create);
  ASSERT_TRUE(bz);
  std::shared_ptr<const Msg> back;
  ASSERT_TRUE(ModuleCdc().UnmarshalBinaryBare(*bz, back));
  auto* got = dynamic_cast<const MsgCreateCopyright*>(back.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->DataHash, "QmHash");
  EXPECT_EQ(got->Creator, Addr(1));
  EXPECT_EQ(got->Files_, create.Files_);
  EXPECT_EQ(got->PublishTime, 1'700'000'000);
  EXPECT_EQ(got->GetSignBytes(), create.GetSignBytes());

  MsgCopyrightComplainVoteResult empty;
  auto ebz = ModuleCdc().MarshalBinaryBare(empty);
  ASSERT_TRUE(ebz);
  EXPECT_EQ(ebz->size(), 4u);  // the prefix bytes alone
  ASSERT_TRUE(ModuleCdc().UnmarshalBinaryBare(*ebz, back));
  EXPECT_NE(dynamic_cast<const MsgCopyrightComplainVoteResult*>(back.get()), nullptr);
  EXPECT_TRUE(empty.GetSigners().empty());
}

TEST_F(TypesTest, SignBytesAreSortedAminoJson) {
  MsgAccountBind bind;
  bind.Id = "publisher-7";
  bind.Intro = "films";
  bind.Creator = Addr(1);
  const std::string creator = Addr(1).String();
  ASSERT_TRUE(creator.starts_with("zuln1"));
  EXPECT_EQ(platform::ToString(bind.GetSignBytes()),
            "{\"type\":\"copyright/MsgAccountBind\",\"value\":{\"creator\":\"" + creator +
                "\",\"id\":\"publisher-7\",\"intro\":\"films\"}}");

  MsgCopyrightTransfer transfer;
  transfer.FromAddress = Addr(1);
  transfer.ToAddress = Addr(2);
  transfer.Amount = Kqz(1500000);
  transfer.Memo = "m";
  transfer.Fee = StandardCoin{"kqz", "0.010000"};
  EXPECT_EQ(platform::ToString(transfer.GetSignBytes()),
            "{\"type\":\"copyright/MsgCopyrightTransfer\",\"value\":{\"amount\":[{\"amount\":\"1500000\",\"denom\":"
            "\"kqz\"}],\"fee\":{\"amount\":\"0.010000\",\"denom\":\"kqz\"},\"from_address\":\"" +
                creator + "\",\"memo\":\"m\",\"to_address\":\"" + Addr(2).String() + "\"}}");

  // The mortgage message writes "mortgage_amount" twice; the sorted form keeps the later member,
  // the content account.
  MsgMortgage mortgage;
  mortgage.DataHash = "h";
  mortgage.MortageAccount = Addr(1);
  mortgage.Creator = Addr(2);
  mortgage.CopyrightPrice = Kqz(3);
  mortgage.MortgageAmount = Kqz(4);
  mortgage.DataHashAccount = Addr(3);
  const std::string json = ModuleCdc().MustMarshalJSON(mortgage);
  EXPECT_NE(json.find("\"mortgage_amount\":[{\"denom\":\"kqz\",\"amount\":\"4\"}],\"mortgage_amount\":\"" +
                      Addr(3).String() + "\""),
            std::string::npos)
      << json;
  const std::string sign = platform::ToString(mortgage.GetSignBytes());
  EXPECT_NE(sign.find("\"mortgage_amount\":\"" + Addr(3).String() + "\""), std::string::npos) << sign;
  EXPECT_EQ(sign.find("\"amount\":\"4\""), std::string::npos) << sign;
}

// The first failing check decides, in the order clients have always seen.
struct ValidateCase {
  std::string name;
  std::function<std::shared_ptr<Msg>()> make;
  std::string want;  // empty: passes
};

template <class T>
std::function<std::shared_ptr<Msg>()> With(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_shared<T>();
    fill(*m);
    return m;
  };
}

void FullComplain(MsgCopyrightComplain& m) {
  m.ComplainAccount = Addr(1);
  m.AccuseAccount = Addr(2);
  m.DataHash = "h";
  m.LegalTime = "t";
  m.Author = "a";
  m.Productor = "p";
  m.LegalNumber = "n";
  m.ComplainInfor = "i";
  m.ComplainId = "id";
}

void FullValidator(MsgCopyrightCreateValidator& m) {
  m.DelegatorAddress = Addr(1);
  m.ValidatorAddress = Val(1);
  m.Value = framework::types::NewCoin("kqz", Int::NewInt(10));
  m.Description_.Moniker = "node";
  m.Commission = CommissionRates{Dec::NewDecWithPrec(1, 1), Dec::NewDecWithPrec(2, 1), Dec::NewDecWithPrec(1, 2)};
  m.MinSelfDelegation = Int::NewInt(1);
}

TEST_F(TypesTest, ValidateBasicChecksInOrder) {
  const std::string inv = "invalid address: ";
  const std::vector<ValidateCase> cases = {
      {"create: no creator", With<MsgCreateCopyright>([](auto& m) { m.DataHash = "h"; }), inv},
      {"create: no datahash", With<MsgCreateCopyright>([](auto& m) { m.Creator = Addr(1); }),
       "unknown request: datahash cannot be empty"},
      {"create: ok", With<MsgCreateCopyright>([](auto& m) { m.Creator = Addr(1), m.DataHash = "h"; }), ""},
      {"down: no datahash account", With<MsgCopyrightDown>([](auto& m) { m.Downer = Addr(1), m.DataHash = "h"; }),
       inv},
      {"bind: no id", With<MsgAccountBind>([](auto& m) { m.Creator = Addr(1), m.Intro = "x"; }),
       "unknown request: account bind id cannot be empty"},
      {"bind: no intro", With<MsgAccountBind>([](auto& m) { m.Creator = Addr(1), m.Id = "x"; }),
       "unknown request: account bind intro cannot be empty"},
      {"transfer: no amount", With<MsgCopyrightTransfer>([](auto& m) { m.FromAddress = Addr(1), m.ToAddress = Addr(2); }),
       "unknown request: amount cannot be empty"},
      {"transfer: no recipient", With<MsgCopyrightTransfer>([](auto& m) { m.FromAddress = Addr(1), m.Amount = Kqz(1); }),
       inv},
      {"complain: no accused", With<MsgCopyrightComplain>([](auto& m) { FullComplain(m), m.AccuseAccount = {}; }), inv},
      {"complain: legalTime before author",
       With<MsgCopyrightComplain>([](auto& m) { FullComplain(m), m.LegalTime.clear(), m.Author.clear(); }),
       "unknown request: legalTime cannot be empty"},
      {"complain: productor before legalNumber",
       With<MsgCopyrightComplain>([](auto& m) { FullComplain(m), m.Productor.clear(), m.LegalNumber.clear(); }),
       "unknown request: productor cannot be empty"},
      {"complain: no id", With<MsgCopyrightComplain>([](auto& m) { FullComplain(m), m.ComplainId.clear(); }),
       "unknown request: complainId cannot be empty"},
      {"complain: ok", With<MsgCopyrightComplain>(FullComplain), ""},
      {"response: bad status",
       With<MsgCopyrightComplainResponse>([](auto& m) {
         m.AccuseAccount = Addr(1), m.DataHash = "h", m.ComplainId = "c", m.Status = "3";
       }),
       "complain status is invalid"},
      {"response: refuse",
       With<MsgCopyrightComplainResponse>([](auto& m) {
         m.AccuseAccount = Addr(1), m.DataHash = "h", m.ComplainId = "c", m.Status = "2";
       }),
       ""},
      {"vote: status 2",
       With<MsgCopyrightComplainVote>([](auto& m) { m.VoteAccount = Addr(1), m.ComplainId = "c", m.VoteStatus = "2"; }),
       "complain vote status is invalid"},
      {"vote: negative share",
       With<MsgCopyrightComplainVote>([](auto& m) {
         m.VoteAccount = Addr(1), m.ComplainId = "c", m.VoteStatus = "1", m.VoteShare = Dec::NewDec(-1);
       }),
       "complain vote status is invalid"},
      {"vote: ok",
       With<MsgCopyrightComplainVote>([](auto& m) {
         m.VoteAccount = Addr(1), m.ComplainId = "c", m.VoteStatus = "0", m.VoteShare = Dec::NewDec(3);
       }),
       ""},
      {"result ip: no datahash",
       With<MsgCopyrightComplainResultIp>([](auto& m) { m.ComplainAccount = Addr(1), m.ComplainId = "c"; }),
       "unknown request: complain resultIp  datahash is invalid"},
      {"authorize: no account", With<MsgAuthorizeAccount>([](auto&) {}), "invalid address"},
      {"authorize: no cons addr", With<MsgAuthorizeAccount>([](auto& m) { m.Account = Addr(1), m.Sign = "s"; }),
       "consAddr is empty"},
      {"authorize: no sign", With<MsgAuthorizeAccount>([](auto& m) { m.Account = Addr(1), m.ConsAddr = "c"; }),
       "sign is empty"},
      {"authorize: no message",
       With<MsgAuthorizeAccount>([](auto& m) { m.Account = Addr(1), m.ConsAddr = "c", m.Sign = "s"; }),
       "message is empty"},
      {"mortgage: no creator first", With<MsgMortgage>([](auto&) {}), inv},
      {"mortgage: no datahash",
       With<MsgMortgage>([](auto& m) { m.Creator = Addr(1); }), "unknown request: mortgage datahash can not empty"},
      {"mortgage: no mortgagor",
       With<MsgMortgage>([](auto& m) { m.Creator = Addr(1), m.DataHash = "h"; }),
       "unknown request: mortgage account cannot be empty"},
      {"mortgage: no content account",
       With<MsgMortgage>([](auto& m) { m.Creator = Addr(1), m.DataHash = "h", m.MortageAccount = Addr(2); }),
       "unknown request: datahash account cannot be empty"},
      {"mortgage: zero price",
       With<MsgMortgage>([](auto& m) {
         m.Creator = Addr(1), m.DataHash = "h", m.MortageAccount = Addr(2), m.DataHashAccount = Addr(3);
       }),
       "unknown request: mortgage price cannot be empty"},
      {"mortgage: amount may be empty",
       With<MsgMortgage>([](auto& m) {
         m.Creator = Addr(1), m.DataHash = "h", m.MortageAccount = Addr(2), m.DataHashAccount = Addr(3),
         m.CopyrightPrice = Kqz(1);
       }),
       ""},
      {"unjail: empty", With<MsgUnjail>([](auto&) {}), "validator does not exist for that address"},
      {"validator: other operator",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.ValidatorAddress = Val(2); }),
       "validator address is invalid"},
      {"validator: empty description",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.Description_ = {}; }),
       "invalid request: empty description"},
      {"validator: no commission",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.Commission = {}; }),
       "invalid request: empty commission"},
      {"validator: rate above max",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.Commission.Rate = Dec::NewDecWithPrec(3, 1); }),
       "commission cannot be more than the max rate"},
      {"validator: below minimum",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.MinSelfDelegation = Int::NewInt(11); }),
       "validator's self delegation must be greater than their minimum self delegation"},
      {"validator: equal to minimum",
       With<MsgCopyrightCreateValidator>([](auto& m) { FullValidator(m), m.MinSelfDelegation = Int::NewInt(10); }), ""},
      {"delegate: zero", With<MsgCopyrightDelegate>([](auto& m) { m.DelegatorAddress = Addr(1), m.ValidatorAddress = Val(1); }),
       "invalid delegation amount"},
      {"undelegate: no validator",
       With<MsgCopyrightUndelegate>([](auto& m) { m.DelegatorAddress = Addr(1), m.Shares = Dec::NewDec(1); }),
       "empty validator address"},
      {"community: no owner", With<MsgWithdrawCommunityReward>([](auto&) {}), inv},
      {"reward: no delegator", With<MsgCopyrightWithdrawDelegatorReward>([](auto& m) { m.ValidatorAddress = Val(1); }),
       "delegator address is empty"},
      {"reward: no validator", With<MsgCopyrightWithdrawDelegatorReward>([](auto& m) { m.DelegatorAddress = Addr(1); }),
       "validator address is empty"},
      {"commission: no validator", With<MsgCopyrightWithdrawValidatorCommission>([](auto&) {}),
       "validator address is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make()->ValidateBasic();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST_F(TypesTest, SignersOfValidatorMessagesAreTheOperatorAccount) {
  MsgCopyrightCreateValidator v;
  FullValidator(v);
  EXPECT_EQ(v.GetSigners(), std::vector<AccAddress>{Addr(1)});
  v.ValidatorAddress = Val(2);
  EXPECT_EQ(v.GetSigners(), (std::vector<AccAddress>{Addr(1), Addr(2)}));
  MsgUnjail u;
  u.ValidatorAddr = Val(4);
  EXPECT_EQ(u.GetSigners(), std::vector<AccAddress>{Addr(4)});
}

TEST_F(TypesTest, CopyrightRecordJsonKeepsItsKeyOrderAndRoundTrips) {
  CopyrightInfor zero;
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(zero),
            "{\"datahash\":\"\",\"creator\":\"\",\"price\":[],\"status\":\"0\",\"resourcetype\":\"\",\"prehash\":\"\","
            "\"title\":\"\",\"files\":{\"is_dir\":false,\"size\":\"0\",\"name\":\"\",\"content\":null},\"size\":\"0\","
            "\"create_time\":\"0\",\"password\":\"\",\"charge_rate\":\"\",\"ip\":\"\",\"fee\":\"\",\"finish_time\":\"0\","
            "\"publish_time\":\"0\",\"author\":\"\",\"play_time\":\"0\",\"origin_datahash\":\"\",\"ext\":\"\","
            "\"publish_price\":[]}");

  CopyrightInfor c;
  c.DataHash = "QmX";
  c.Creator = Addr(9);
  c.Price = Kqz(2'000'000);
  c.Status = 1;
  c.Files_ = Files{true, 3, "root", {Files{false, 1, "a", {}}, Files{true, 2, "b", {Files{false, 2, "c", {}}}}}};
  c.ChargeRate = "0.5";
  c.PublishPrice = Kqz(7);
  auto bz = ModuleCdc().MarshalBinaryBare(c);
  ASSERT_TRUE(bz);
  CopyrightInfor back;
  ASSERT_TRUE(ModuleCdc().UnmarshalBinaryBare(*bz, back));
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(back), ModuleCdc().MustMarshalJSON(c));
  CopyrightInfor fromJson;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(ModuleCdc().MustMarshalJSON(c), fromJson));
  EXPECT_EQ(fromJson.Files_, c.Files_);
}

TEST_F(TypesTest, RecordsRefuseTruncatedAndGarbageBytes) {
  CopyRightComplain c;
  c.DataHash = "h";
  c.ComplainId = "id";
  c.ComplainAccount = Addr(1);
  c.MortgAmount = Kqz(5);
  auto bz = ModuleCdc().MarshalBinaryBare(c);
  ASSERT_TRUE(bz);
  for (size_t cut = 1; cut < bz->size(); ++cut) {
    CopyRightComplain back;
    platform::Bytes part(bz->begin(), bz->begin() + cut);
    auto r = ModuleCdc().UnmarshalBinaryBare(part, back);
    // A cut at a field boundary decodes a shorter record; anywhere else it fails, never crashes.
    if (r) {
      EXPECT_NE(ModuleCdc().MustMarshalJSON(back), ModuleCdc().MustMarshalJSON(c));
    }
  }
  // Messages behind the interface: every cut of a registered message fails or decodes cleanly.
  MsgCopyrightComplain m;
  m.DataHash = "h";
  m.ComplainAccount = Addr(1);
  m.AccuseAccount = Addr(2);
  m.ComplainId = "id";
  auto mbz = ModuleCdc().MarshalBinaryBare(m);
  ASSERT_TRUE(mbz);
  for (size_t cut = 0; cut < mbz->size(); ++cut) {
    std::shared_ptr<const Msg> back;
    platform::Bytes part(mbz->begin(), mbz->begin() + cut);
    if (ModuleCdc().UnmarshalBinaryBare(part, back) && back) (void)back->ValidateBasic();
  }
  std::shared_ptr<const Msg> unknown;
  EXPECT_FALSE(ModuleCdc().UnmarshalBinaryBare(platform::Bytes{0x01, 0x02, 0x03, 0x04, 0x0a, 0x00}, unknown));
  EXPECT_FALSE(ModuleCdc().UnmarshalJSON(R"({"type":"copyright/MsgNothing","value":{}})", unknown));

  const platform::Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  CopyRightComplain back;
  EXPECT_FALSE(ModuleCdc().UnmarshalBinaryBare(garbage, back));
  // A length that claims more than the input holds.
  const platform::Bytes oversized = {0x0a, 0xff, 0xff, 0xff, 0x0f, 'a'};
  EXPECT_FALSE(ModuleCdc().UnmarshalBinaryBare(oversized, back));
}

TEST_F(TypesTest, ErrorsCarryTheirCodesAndOnlyCodesWithTextsAreRegistered) {
  const std::vector<std::pair<const platform::Error*, uint32_t>> errors = {
      {&ErrDataHashDoesNotExist, 2}, {&ErrDataHashHasExist, 3}, {&ErrQuery, 6},          {&ErrCopyrightDelete, 10},
      {&ErrFilesEmpty, 12},          {&ErrComplainAccount, 14}, {&ErrMessageEmpty, 19}, {&ErrSignEmpty, 20},
      {&VerificationError, 21},      {&PubkeyNotExist, 22},     {&ErrConsAddrEmpty, 23}, {&MortgMinerHasFinish, 24},
  };
  for (const auto& [err, code] : errors) {
    EXPECT_EQ(err->Codespace(), "copyright");
    EXPECT_EQ(err->Code(), code);
    EXPECT_THROW(framework::types::errors::Register("copyright", code, "again"), platform::Panic) << code;
  }
  EXPECT_EQ(MortgMinerHasFinish.Message(), "mortg miner has finish");
  for (uint32_t free : {1u, 8u, 9u, 18u}) {
    EXPECT_NO_THROW(framework::types::errors::Register("copyright", free, "probe")) << free;
  }
}

TEST(PostParamsTest, ReadsTheDataTableAndAbsentKeysAreEmpty) {
  auto p = ParsePostParams(R"({"data": {"name": "x", "page": "2", "gone": null}, "other": 1})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Get("name"), "x");
  EXPECT_EQ(p->Get("page"), "2");
  EXPECT_EQ(p->Get("missing"), "");
  EXPECT_EQ(p->Get("gone"), "");
  ASSERT_TRUE(ParsePostParams("{}"));
  ASSERT_TRUE(ParsePostParams("null"));
  for (const char* bad : {"", "{", "[]", R"({"Data": []})", R"({"Data": {"n": 1}})"}) {
    EXPECT_FALSE(ParsePostParams(bad)) << bad;
  }
}

}  // namespace
}  // namespace chain::node::types
