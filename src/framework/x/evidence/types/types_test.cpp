#include "framework/x/evidence/types/types.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "framework/types/errors/errors.h"
#include "framework/client/context/context.h"
#include "framework/x/evidence/module.h"
#include "framework/x/testutil/rest.h"
#include "framework/x/testutil/init.h"
#include "platform/encoding/hex.h"

namespace framework::x::evidence::types {
namespace {

namespace ft = framework::types;

class EvidenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::InitModules();
    InitModule();
  }
  static std::shared_ptr<Equivocation> Valid() {
    auto e = std::make_shared<Equivocation>();
    e->Height = 5;
    e->Time_ = Time::Unix(1'577'836'800, 0);
    e->Power = 10;
    e->ConsensusAddress = ft::ConsAddress(platform::Bytes(20, 0x01));
    return e;
  }
};

TEST_F(EvidenceTest, EquivocationBytesHashAndChecks) {
  const auto e = Valid();
  // The registered prefix of "framework/Equivocation", then the four fields.
  EXPECT_EQ(platform::encoding::HexEncode(ModuleCdc().MustMarshalBinaryBare(*e)),
            "db96618d080512060880c2aff005180a22140101010101010101010101010101010101010101");
  EXPECT_EQ(platform::encoding::HexEncode(e->Hash()),
            "742f6ff12379bcb4a40bb6950dcf29d587590d4c36c43962d4bcce6dda5dc94f");
  auto other = *e;
  other.Power = 11;
  EXPECT_NE(other.Hash(), e->Hash());
  EXPECT_EQ(e->GetTotalPower(), 0);
  EXPECT_EQ(e->Route(), "equivocation");
  EXPECT_TRUE(e->ValidateBasic());

  struct Case {
    void (*spoil)(Equivocation&);
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           // The time is looked at before the height.
           {[](Equivocation& x) { x.Time_ = Time(); x.Height = 0; },
            "invalid equivocation time: 0001-01-01 00:00:00 +0000 UTC"},
           {[](Equivocation& x) { x.Height = 0; }, "invalid equivocation height: 0"},
           {[](Equivocation& x) { x.Power = 0; }, "invalid equivocation validator power: 0"},
           {[](Equivocation& x) { x.ConsensusAddress = ft::ConsAddress(); },
            "invalid equivocation validator consensus address: "},
       }) {
    auto x = *e;
    c.spoil(x);
    auto r = x.ValidateBasic();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(EvidenceTest, SubmitMessageChecksInOrder) {
  auto m = NewMsgSubmitEvidence(ft::AccAddress(), nullptr);
  auto r = m.ValidateBasic();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codespace(), "evidence");
  EXPECT_EQ(r.error().Code(), 2u);
  EXPECT_EQ(r.error().Text(), "invalid evidence: missing evidence");
  auto bad = Valid();
  bad->Power = 0;
  m.Evidence = bad;
  EXPECT_EQ(m.ValidateBasic().error().Text(), "invalid equivocation validator power: 0");
  m.Evidence = Valid();
  EXPECT_EQ(m.ValidateBasic().error().Code(), ft::errors::ErrInvalidAddress.Code());
  m.Submitter = ft::AccAddress(platform::Bytes(20, 2));
  EXPECT_TRUE(m.ValidateBasic());
  const auto sb = m.GetSignBytes();
  const std::string text(sb.begin(), sb.end());
  EXPECT_EQ(text.rfind(R"({"type":"framework/MsgSubmitEvidence","value":{"evidence":{"type":"framework/Equivocation",)", 0),
            0u)
      << text;
}

TEST_F(EvidenceTest, ParametersAndGenesis) {
  const AppModuleBasic basic;
  EXPECT_EQ(basic.DefaultGenesis(), R"({"params":{"max_evidence_age":"120000000000"},"evidence":[]})");
  EXPECT_TRUE(basic.ValidateGenesis(basic.DefaultGenesis()));
  auto undecodable = basic.ValidateGenesis("{");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().Text().rfind("failed to unmarshal evidence genesis state: ", 0), 0u);

  struct Case {
    int64_t nanos;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{60'000'000'000, ""},
                                         {59'999'999'999, "max evidence age must be at least 1 minute, is 59.999999999s"}}) {
    auto gs = DefaultGenesisState();
    gs.Params_.MaxEvidenceAge = Duration{c.nanos};
    auto r = Validate(gs);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
  }
  // Each piece of evidence is checked before the age.
  auto gs = DefaultGenesisState();
  auto bad = Valid();
  bad->Height = 0;
  gs.Evidence = std::vector<EvidencePtr>{Valid(), bad};
  gs.Params_.MaxEvidenceAge = Duration{1};
  EXPECT_EQ(Validate(gs).error().Text(), "invalid equivocation height: 0");
  // A genesis with evidence travels through the module codec.
  gs.Evidence = std::vector<EvidencePtr>{Valid()};
  gs.Params_ = DefaultParams();
  EXPECT_TRUE(basic.ValidateGenesis(ModuleCdc().MustMarshalJSON(gs)));

  EXPECT_TRUE(validateMaxEvidenceAge(std::any(Duration{1})));
  EXPECT_EQ(validateMaxEvidenceAge(std::any(Duration{0})).error().Text(), "max evidence age must be positive: 0s");
  EXPECT_EQ(validateMaxEvidenceAge(std::any(int64_t{5})).error().Text(), "invalid parameter type: int64");
  Params p = DefaultParams();
  ASSERT_EQ(p.GetParamSetPairs().size(), 1u);
  EXPECT_EQ(p.GetParamSetPairs()[0].Key, "MaxEvidenceAge");
}

TEST_F(EvidenceTest, StartUpRegistrations) {
  // The four codes are taken in the registry.
  for (uint32_t code = 1; code <= 4; ++code) {
    EXPECT_THROW(ft::errors::Register("evidence", code, "again"), platform::Panic) << code;
  }
  EXPECT_EQ(DoubleSignJailEndTime().UnixSeconds(), 253'402'300'799);
  // The testing codec knows the testing kind beside the module's.
  TestEquivocationEvidence t;
  t.Power = 3;
  t.VoteA.Height = 9;
  EXPECT_EQ(t.GetHeight(), 9);
  EXPECT_EQ(t.Hash().size(), 32u);
  EXPECT_NE(TestingCdc().LookupName("test/TestEquivocationEvidence"), nullptr);
  EXPECT_EQ(ModuleCdc().LookupName("test/TestEquivocationEvidence"), nullptr);
  EXPECT_NE(ModuleCdc().LookupName("framework/Equivocation"), nullptr);
}

// The routes are mounted nowhere in this system; their own checks answer before any query, and a
// node without an evidence querier answers the query with an error passed on as 500.
TEST_F(EvidenceTest, QueryRoutesCheckTheirInputBeforeQuerying) {
  framework::client::context::CLIContext ctx;
  ctx.Codec = &ModuleCdc();
  platform::http::Router router;
  AppModuleBasic().RegisterRESTRoutes(ctx, router);
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"/evidence/params", 500, "no RPC client defined"},  // the parameters, never the hash "params"
           {"/evidence/%20%20", 400, "evidence hash required but not specified"},
           {"/evidence/abcd?height=-1", 400, "height must be equal or greater than zero"},
           {"/evidence/abcd", 500, "no RPC client defined"},
           {"/evidence", 500, "no RPC client defined"},  // no limit: limit 0 is sent
           {"/evidence?limit=0", 400, "limit must greater than 0"},
       }) {
    const auto [status, body] = testutil::Get(router, c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, R"({"error":")" + c.error + R"("})") << c.target;
  }
}

}  // namespace
}  // namespace framework::x::evidence::types
