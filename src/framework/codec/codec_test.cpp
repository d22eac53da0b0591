#include "framework/codec/codec.h"

#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/vote.h"
#include "framework/types/codec.h"
#include "framework/types/tx_msg.h"
#include "framework/x/staking/types/querier.h"
#include "platform/amino/amino.h"

namespace framework::codec {
namespace {

TEST(Codec, SharedCodecHoldsKeysAndIsSealed) {
  engine::crypto::cryptoamino::InitCodecs();
  InitCdc();
  InitCdc();  // later calls do nothing
  const Codec& cdc = Cdc();
  EXPECT_TRUE(cdc.Sealed());
  for (const char* name : {"zidudodaro/PubKeyEd25519", "zidudodaro/PubKeySr25519",
                           "zidudodaro/PubKeySecp256k1", "zidudodaro/PubKeyMultisigThreshold",
                           "zidudodaro/PrivKeyEd25519", "zidudodaro/PrivKeySr25519",
                           "zidudodaro/PrivKeySecp256k1"}) {
    EXPECT_NE(cdc.LookupName(name), nullptr) << name;
  }
  // A key encodes and decodes through the shared codec behind its interface.
  engine::crypto::PubKeyPtr key =
      engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 7)).PubKey();
  auto bz = cdc.MarshalBinaryBare(key);
  ASSERT_TRUE(bz.has_value()) << bz.error().Text();
  EXPECT_EQ(*bz, key->Bytes());
  engine::crypto::PubKeyPtr back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back).has_value());
  EXPECT_TRUE(back->Equals(*key));
  // Evidence travels with its registered prefix through the shared codec too.
  EXPECT_NE(cdc.LookupName("zidudodaro/DuplicateVoteEvidence"), nullptr);
  auto ev = std::make_shared<engine::types::DuplicateVoteEvidence>();
  ev->PubKey = key;
  auto evBz = cdc.MarshalBinaryBare(engine::types::EvidencePtr(ev));
  ASSERT_TRUE(evBz.has_value()) << evBz.error().Text();
  EXPECT_EQ(*evBz, ev->Bytes());
}

TEST(Codec, NewCodecTakesTheFrameworkInterfaces) {
  auto cdc = New();
  EXPECT_FALSE(cdc->Sealed());
  types::RegisterCodec(*cdc);
  EXPECT_EQ(cdc->InterfaceName(typeid(types::Msg)), "types.Msg");
  EXPECT_EQ(cdc->InterfaceName(typeid(types::Tx)), "types.Tx");
  cdc->Seal();
  EXPECT_THROW(types::RegisterCodec(*cdc), platform::Panic);
}

// Records whose members start from values other than zero when made in code. The encoder leaves
// a zero field out, so each such field explicitly zero must read back as zero (not as that
// initial value), in both forms, and encode to the same bytes again.
template <class T, class F>
void ExpectZeroSurvives(const Codec& cdc, const char* name, const T& in, F field) {
  SCOPED_TRACE(name);
  auto bz = cdc.MarshalBinaryBare(in);
  ASSERT_TRUE(bz) << bz.error().Text();
  T back;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, back));
  EXPECT_EQ(field(back), field(in));
  EXPECT_EQ(*cdc.MarshalBinaryBare(back), *bz);
  auto js = cdc.MarshalJSON(in);
  ASSERT_TRUE(js) << js.error().Text();
  T jback;
  ASSERT_TRUE(cdc.UnmarshalJSON(*js, jback));
  EXPECT_EQ(field(jback), field(in));
  EXPECT_EQ(*cdc.MarshalJSON(jback), *js);
}

TEST(Codec, ExplicitZerosOfPrimedFieldsRoundTrip) {
  engine::crypto::cryptoamino::InitCodecs();
  InitCdc();
  const Codec& cdc = Cdc();
  using engine::types::BlockIDFlag;
  using engine::types::SignedMsgType;

  engine::types::Proposal p;
  p.Height = 7;
  p.Round = 2;
  p.Timestamp = platform::gotext::Time::Unix(1600000000, 0);
  auto type = [](const engine::types::Proposal& v) { return static_cast<int>(v.Type); };
  auto pol = [](const engine::types::Proposal& v) { return v.POLRound; };
  engine::types::Proposal typeZero = p;
  typeZero.Type = SignedMsgType{0};
  engine::types::Proposal polZero = p;
  polZero.POLRound = 0;
  engine::types::Proposal bothZero = typeZero;
  bothZero.POLRound = 0;
  ExpectZeroSurvives(cdc, "Proposal.Type", typeZero, type);
  ExpectZeroSurvives(cdc, "Proposal.POLRound", polZero, pol);
  ExpectZeroSurvives(cdc, "Proposal.Type and POLRound", bothZero, pol);
  ExpectZeroSurvives(cdc, "Proposal.Type and POLRound", bothZero, type);
  ExpectZeroSurvives(cdc, "Proposal as made", p, pol);

  engine::types::CommitSig sig;
  sig.Flag = BlockIDFlag{0};
  sig.ValidatorAddress = engine::types::HexBytes(platform::Bytes(20, 1));
  sig.Timestamp = p.Timestamp;
  ExpectZeroSurvives(cdc, "CommitSig.Flag", sig,
                     [](const engine::types::CommitSig& v) { return static_cast<int>(v.Flag); });

  namespace st = framework::x::staking::types;
  using Member = std::string st::DelegationDetail::*;
  for (Member m : {&st::DelegationDetail::DelegationAmount, &st::DelegationDetail::UnbindingDelegationAmount,
                   &st::DelegationDetail::DelegationShareNumber, &st::DelegationDetail::ValidatorShareNumber}) {
    st::DelegationDetail d;
    d.DelegationAmount = d.UnbindingDelegationAmount = d.DelegationShareNumber = d.ValidatorShareNumber = "5";
    d.*m = "";
    ExpectZeroSurvives(cdc, "DelegationDetail amount", d, [m](const st::DelegationDetail& v) { return v.*m; });
  }
}

}  // namespace
}  // namespace framework::codec
