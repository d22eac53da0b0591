#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"
#include "platform/testing/hex.h"

namespace engine::crypto::multisig {
namespace {

using platform::Bytes;

class Multisig : public ::testing::Test {
 protected:
  void SetUp() override {
    cryptoamino::InitCodecs();
    for (int i = 0; i < 3; ++i) {
      privs.push_back(ed25519::GenPrivKey());
      pubs.push_back(privs.back().PubKey());
    }
  }
  Bytes Sig(int i) { return *privs[static_cast<size_t>(i)].Sign(msg); }
  std::vector<ed25519::PrivKeyEd25519> privs;
  std::vector<PubKeyPtr> pubs;
  Bytes msg = platform::ToBytes("pay 5");
};

TEST_F(Multisig, TwoOfThreeSignaturesInKeyOrder) {
  auto key = NewPubKeyMultisigThreshold(2, pubs);
  EXPECT_EQ(key.Bytes().size(), 123u);
  EXPECT_EQ(platform::encoding::HexEncodeUpper(platform::ByteView(key.Bytes()).first(8)),
            "868A9C4408021225");

  auto ms = NewMultisig(3);
  ms.AddSignature(Sig(2), 2);
  ms.AddSignature(Sig(0), 0);
  EXPECT_EQ(*ms.BitArray->MarshalJSON(), "\"x_x\"");
  ASSERT_EQ(ms.Sigs.size(), 2u);
  EXPECT_EQ(ms.Sigs[0], Sig(0));
  EXPECT_EQ(ms.Sigs[1], Sig(2));
  EXPECT_TRUE(key.VerifyBytes(msg, ms.Marshal()));
  EXPECT_FALSE(key.VerifyBytes(platform::ToBytes("pay 6"), ms.Marshal()));

  ASSERT_TRUE(ms.AddSignatureFromPubKey(Sig(1), *pubs[1], pubs));
  ASSERT_EQ(ms.Sigs.size(), 3u);
  EXPECT_EQ(ms.Sigs[1], Sig(1));
  EXPECT_TRUE(key.VerifyBytes(msg, ms.Marshal()));

  ms.AddSignature(Sig(1), 0);  // replaces key 0's signature with a wrong one
  EXPECT_EQ(ms.Sigs.size(), 3u);
  EXPECT_FALSE(key.VerifyBytes(msg, ms.Marshal()));

  auto stranger = ed25519::GenPrivKey().PubKey();
  auto err = ms.AddSignatureFromPubKey(Sig(0), *stranger, pubs);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text().rfind("provided key " +
                                         platform::encoding::HexEncodeUpper(stranger->Bytes()) +
                                         " doesn't exist in pubkeys: \n",
                                     0),
            0u);
  EXPECT_EQ(ms.Sigs.size(), 3u);
  EXPECT_THROW(ms.AddSignature(Sig(0), 3), platform::Panic);
}

TEST_F(Multisig, MalformedMultisignaturesAreRefused) {
  auto key = NewPubKeyMultisigThreshold(2, pubs);
  auto one = NewMultisig(3);
  one.AddSignature(Sig(0), 0);
  EXPECT_FALSE(key.VerifyBytes(msg, one.Marshal()));

  auto four = NewMultisig(3);
  four.AddSignature(Sig(0), 0);
  four.AddSignature(Sig(1), 1);
  four.Sigs.push_back(Sig(2));
  four.Sigs.push_back(Sig(2));
  EXPECT_FALSE(key.VerifyBytes(msg, four.Marshal()));

  auto twoBits = NewMultisig(2);
  twoBits.AddSignature(Sig(0), 0);
  twoBits.AddSignature(Sig(1), 1);
  EXPECT_FALSE(key.VerifyBytes(msg, twoBits.Marshal()));

  auto missing = NewMultisig(3);  // three bits set, two signatures
  missing.AddSignature(Sig(0), 0);
  missing.AddSignature(Sig(1), 1);
  missing.BitArray->SetIndex(2, true);
  EXPECT_FALSE(key.VerifyBytes(msg, missing.Marshal()));
  EXPECT_FALSE(key.VerifyBytes(msg, platform::ToBytes("garbage")));

  // Adding to a decoded multisignature whose set bits outnumber its signatures is refused and
  // changes nothing, whether the new signature would replace or be inserted past the list.
  Multisignature decoded;
  ASSERT_TRUE(cryptoamino::MultisigCodec().UnmarshalBinaryBare(missing.Marshal(), decoded));
  Multisignature bare = NewMultisig(3);
  bare.BitArray->SetIndex(0, true);
  bare.BitArray->SetIndex(1, true);
  for (auto* ms : {&decoded, &bare}) {
    const auto before = ms->Marshal();
    EXPECT_THROW(ms->AddSignature(Sig(2), 2), platform::Panic);
    if (ms == &bare) {
      EXPECT_THROW(ms->AddSignature(Sig(1), 1), platform::Panic);
    }
    EXPECT_EQ(ms->Marshal(), before);
  }
}

TEST(CompactBitArray, ExtraBitsPastTheStoredBytesAreRefused) {
  // Ten keys, two of which sign; the decoded bit array keeps one byte (keys 0 and 1) but claims
  // ten extra bits, so positions 8 and 9 lie past its bytes.
  cryptoamino::InitCodecs();
  std::vector<ed25519::PrivKeyEd25519> privs;
  std::vector<PubKeyPtr> pubs;
  for (int i = 0; i < 10; ++i) {
    privs.push_back(ed25519::GenPrivKey());
    pubs.push_back(privs.back().PubKey());
  }
  const Bytes msg = platform::ToBytes("pay 5");
  auto key = NewPubKeyMultisigThreshold(2, pubs);
  Multisignature ms;
  ms.BitArray = CompactBitArray{.ExtraBitsStored = 10, .Elems = {0xC0}};
  ms.Sigs = {*privs[0].Sign(msg), *privs[1].Sign(msg)};
  Multisignature back;
  ASSERT_TRUE(cryptoamino::MultisigCodec().UnmarshalBinaryBare(ms.Marshal(), back));
  ASSERT_EQ(back.BitArray->Size(), 10);
  EXPECT_FALSE(back.BitArray->GetIndex(8));
  EXPECT_FALSE(back.BitArray->SetIndex(9, true));
  EXPECT_EQ(back.BitArray->Elems, Bytes{0xC0});
  EXPECT_EQ(back.BitArray->NumTrueBitsBefore(10), 2);
  EXPECT_FALSE(key.VerifyBytes(msg, ms.Marshal()));
  // The same signatures under a well-formed array verify.
  ms.BitArray = NewCompactBitArray(10);
  ms.BitArray->SetIndex(0, true);
  ms.BitArray->SetIndex(1, true);
  EXPECT_TRUE(key.VerifyBytes(msg, ms.Marshal()));
}

TEST_F(Multisig, KeysDecodedWithMissingPartsDoNotCrash) {
  // A threshold key from outside bytes: threshold 1 and one empty (nil) key entry.
  const std::string prefix = "868A9C44";
  auto decode = [&](std::string_view body) {
    auto key = cryptoamino::PubKeyFromBytes(platform::testing::Unhex(prefix + std::string(body)));
    EXPECT_TRUE(key) << body;
    return key ? *key : nullptr;
  };
  auto holed = decode("08011200");
  ASSERT_TRUE(holed);
  ASSERT_EQ(dynamic_cast<const PubKeyMultisigThreshold&>(*holed).PubKeys.size(), 1u);
  auto ms = NewMultisig(1);
  ms.AddSignature(Sig(0), 0);
  EXPECT_FALSE(holed->VerifyBytes(msg, ms.Marshal()));
  EXPECT_TRUE(holed->Equals(*decode("08011200")));
  auto whole = NewPubKeyMultisigThreshold(1, {pubs[0]});
  EXPECT_TRUE(whole.VerifyBytes(msg, ms.Marshal()));
  EXPECT_FALSE(holed->Equals(whole));
  EXPECT_FALSE(whole.Equals(*holed));
  auto err = Multisignature{}.AddSignatureFromPubKey(Sig(0), *pubs[0],
                                                      dynamic_cast<const PubKeyMultisigThreshold&>(*holed).PubKeys);
  EXPECT_FALSE(err);

  // Threshold 0 of no keys: the signature has no bit array at all. As in the original, a key
  // that asks for no signatures is satisfied by an empty one.
  auto none = decode("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->VerifyBytes(msg, {}));
  EXPECT_FALSE(none->VerifyBytes(msg, ms.Marshal()));
}

TEST_F(Multisig, EqualsAndAddressDependOnKeyOrder) {
  auto a = NewPubKeyMultisigThreshold(2, pubs);
  auto b = NewPubKeyMultisigThreshold(2, {pubs[1], pubs[0], pubs[2]});
  EXPECT_TRUE(a.Equals(NewPubKeyMultisigThreshold(2, pubs)));
  EXPECT_FALSE(a.Equals(b));
  EXPECT_NE(a.Address(), b.Address());
  EXPECT_FALSE(a.Equals(NewPubKeyMultisigThreshold(3, pubs)));

  auto back = cryptoamino::PubKeyFromBytes(a.Bytes());
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(a));
  // Mixed kinds travel too.
  auto mixed = NewPubKeyMultisigThreshold(1, {pubs[0], secp256k1::GenPrivKey().PubKey()});
  auto mb = cryptoamino::PubKeyFromBytes(mixed.Bytes());
  ASSERT_TRUE(mb);
  EXPECT_TRUE((*mb)->Equals(mixed));
}

TEST(CompactBitArray, LayoutAndTextForms) {
  auto ba = *NewCompactBitArray(10);
  EXPECT_EQ(ba.Elems.size(), 2u);
  EXPECT_EQ(ba.ExtraBitsStored, 2);
  EXPECT_EQ(ba.Size(), 10);
  ba.SetIndex(0, true);
  ba.SetIndex(9, true);
  EXPECT_EQ(ba.Elems[0], 0x80);
  EXPECT_EQ(ba.Elems[1], 0x40);
  EXPECT_EQ(platform::encoding::HexEncodeUpper(ba.CompactMarshal()), "0A8040");
  EXPECT_FALSE(ba.SetIndex(10, true));
  EXPECT_FALSE(ba.GetIndex(10));
  EXPECT_EQ(ba.NumTrueBitsBefore(100), 2);
  EXPECT_EQ(ba.NumTrueBitsBefore(9), 1);
  EXPECT_FALSE(NewCompactBitArray(0));
  EXPECT_EQ(StringIndented(std::nullopt, " "), "nil-BitArray");

  CompactBitArray j;
  ASSERT_TRUE(j.UnmarshalJSON("\"x_x\""));
  EXPECT_EQ(j.Size(), 3);
  EXPECT_EQ(j.ExtraBitsStored, 3);
  EXPECT_EQ(j.Elems, Bytes{0xA0});
  EXPECT_EQ(j.String(), "BA{3:x_x}");
  auto bad = j.UnmarshalJSON("\"xy\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "bitArray in JSON should be a string of format \"\\\\A\\\"([_x]*)\\\"\\\\z\" but got \"xy\"");
  EXPECT_EQ(j.Size(), 3);  // unchanged
  ASSERT_TRUE(j.UnmarshalJSON("null"));
  EXPECT_EQ(j.Size(), 0);
  EXPECT_EQ(platform::ToString(j.CompactMarshal()), "null");

  auto wide = *NewCompactBitArray(12);
  wide.SetIndex(11, true);
  EXPECT_EQ(wide.StringIndented("  "), "BA{12:__________  _x}");
}

}  // namespace
}  // namespace engine::crypto::multisig
