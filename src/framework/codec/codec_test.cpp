#include "framework/codec/codec.h"

#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/types/evidence.h"
#include "framework/types/codec.h"
#include "framework/types/tx_msg.h"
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

}  // namespace
}  // namespace framework::codec
