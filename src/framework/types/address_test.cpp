#include "framework/types/address.h"

#include <gtest/gtest.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/types/config.h"
#include "platform/encoding/bech32.h"

namespace framework::types {
namespace {

platform::Bytes Seq(size_t n, uint8_t first = 0) {
  platform::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::string Encode(std::string_view hrp, const platform::Bytes& b) {
  return *platform::encoding::Bech32ConvertAndEncode(hrp, b);
}

TEST(Address, Bech32TextRoundTrip) {
  AccAddress acc(Seq(20));
  std::string text = acc.String();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.substr(0, 5), "zuln1");
  auto back = AccAddressFromBech32(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, acc);

  ValAddress val(Seq(20));
  EXPECT_EQ(val.String().substr(0, 12), "zulnvaloper1");
  EXPECT_EQ(*ValAddressFromBech32(val.String()), val);
  ConsAddress cons(Seq(20));
  EXPECT_EQ(cons.String().substr(0, 12), "zulnvalcons1");
  EXPECT_EQ(*ConsAddressFromBech32(cons.String()), cons);

  // Upper-case bech32 is the same address.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*AccAddressFromBech32(upper), acc);
}

TEST(Address, ReadErrors) {
  std::string acc = AccAddress(Seq(20)).String();
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {Encode("zuln", Seq(32)), "incorrect address length"},
      {Encode("zuln", Seq(19)), "incorrect address length"},
      {Encode("other", Seq(20)), "invalid Bech32 prefix; expected zuln, got other"},
      {ValAddress(Seq(20)).String(), "invalid Bech32 prefix; expected zuln, got zulnvaloper"},
      {" " + acc, "decoding bech32 failed"},  // non-blank text is not trimmed
      {acc.substr(0, acc.size() - 1) + (acc.back() == 'q' ? "p" : "q"), "decoding bech32 failed"},
      {"zuln1", "decoding bech32 failed"},
  };
  for (const auto& c : cases) {
    auto r = AccAddressFromBech32(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text().substr(0, c.error_prefix.size()), c.error_prefix)
        << c.text << ": " << r.error().Text();
  }
  auto wrong_kind = ValAddressFromBech32(acc);
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().Text(), "invalid Bech32 prefix; expected zulnvaloper, got zuln");

  EXPECT_EQ(GetFromBech32("", "zuln").error().Text(),
            "decoding Bech32 address failed: must provide an address");
}

TEST(Address, EmptyAndBlankTextReadAsEmptyAddress) {
  for (std::string_view text : {"", " ", "\t\n ", "\xC2\xA0", "\xE3\x80\x80"}) {
    auto r = AccAddressFromBech32(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_TRUE(r->Empty());
    EXPECT_TRUE(ConsAddressFromBech32(text)->Empty());
  }
}

TEST(Address, FromHex) {
  auto a = ConsAddressFromHex("000102030405060708090A0B0C0D0E0F10111213");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, ConsAddress(Seq(20)));
  EXPECT_EQ(AccAddressFromHex("0a0B")->Bytes().size(), 2u);  // no length check
  EXPECT_EQ(AccAddressFromHex("").error().Text(),
            "decoding Bech32 address failed: must provide an address");
  EXPECT_EQ(AccAddressFromHex("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(ConsAddressFromHex("zz").error().Text(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Address, FormatEqualsAndBinaryForm) {
  AccAddress acc(Seq(20, 0xAA));
  EXPECT_EQ(acc.Format('v'), "AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBD");
  EXPECT_EQ(acc.Format('s'), acc.String());
  EXPECT_EQ(acc.Format('p').substr(0, 2), "0x");

  AccAddress empty;
  AccAddress zeros(platform::Bytes(20, 0));
  EXPECT_TRUE(empty.Equals(AccAddress(platform::Bytes{})));
  EXPECT_FALSE(zeros.Empty());
  EXPECT_FALSE(zeros.Equals(empty));
  EXPECT_FALSE(empty.Equals(zeros));
  // Kinds do not matter to Equals, only bytes.
  EXPECT_TRUE(acc.Equals(ValAddress(Seq(20, 0xAA))));
  EXPECT_FALSE(acc.Equals(ValAddress(Seq(20, 0xAB))));

  EXPECT_EQ(acc.Marshal(), Seq(20, 0xAA));
  AccAddress any;
  ASSERT_TRUE(any.Unmarshal(Seq(3)).has_value());  // taken as it is
  EXPECT_EQ(any.Marshal(), Seq(3));
  EXPECT_EQ(empty.String(), "");
}

TEST(Address, JSONAndYAML) {
  AccAddress acc(Seq(20));
  EXPECT_EQ(*acc.MarshalJSON(), "\"" + acc.String() + "\"");
  EXPECT_EQ(*AccAddress().MarshalJSON(), "\"\"");

  AccAddress read(Seq(20, 7));
  ASSERT_TRUE(read.UnmarshalJSON("\"\"").has_value());
  EXPECT_TRUE(read.Empty());
  ASSERT_TRUE(read.UnmarshalJSON(*acc.MarshalJSON()).has_value());
  EXPECT_EQ(read, acc);

  // A failed read leaves the address as it was.
  for (std::string_view bad : {"12", "\"zuln1qqqq\"", "{", "null"}) {
    EXPECT_FALSE(read.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(read, acc) << bad;
  }
  ValAddress val;
  EXPECT_EQ(val.UnmarshalJSON(*acc.MarshalJSON()).error().Text(),
            "invalid Bech32 prefix; expected zulnvaloper, got zuln");

  EXPECT_EQ(acc.MarshalYAML(), acc.String());
  AccAddress y;
  ASSERT_TRUE(y.UnmarshalYAML(acc.MarshalYAML()).has_value());
  EXPECT_EQ(y, acc);
  ASSERT_TRUE(y.UnmarshalYAML("\"\"").has_value());
  EXPECT_TRUE(y.Empty());
  EXPECT_FALSE(y.UnmarshalYAML("[a, b]").has_value());
}

TEST(Address, ConfiguredVerifierReplacesTheLengthRule) {
  std::string long_text = Encode("zuln", Seq(32));
  GetConfig().SetAddressVerifier([](platform::ByteView bz) -> platform::Result<void> {
    if (bz.size() == 20 || bz.size() == 32) return {};
    return platform::Err("need 20 or 32 bytes");
  });
  auto accepted = AccAddressFromBech32(long_text);
  auto refused = AccAddressFromBech32(Encode("zuln", Seq(19)));
  GetConfig().SetAddressVerifier(nullptr);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->Bytes().size(), 32u);
  EXPECT_EQ(refused.error().Text(), "need 20 or 32 bytes");
  EXPECT_FALSE(AccAddressFromBech32(long_text).has_value());
}

TEST(Address, PubKeyBech32RoundTrip) {
  engine::crypto::cryptoamino::InitCodecs();
  std::vector<engine::crypto::PubKeyPtr> keys = {
      engine::crypto::ed25519::GenPrivKeyFromSeed(Seq(32)).PubKey(),
      engine::crypto::secp256k1::GenPrivKey().PubKey(),
  };
  struct Kind {
    Bech32PubKeyType pkt;
    std::string prefix;
  };
  const Kind kinds[] = {{Bech32PubKeyTypeAccPub, "zulnpub1"},
                        {Bech32PubKeyTypeValPub, "zulnvaloperpub1"},
                        {Bech32PubKeyTypeConsPub, "zulnvalconspub1"}};
  for (const auto& key : keys) {
    for (const auto& k : kinds) {
      auto text = Bech32ifyPubKey(k.pkt, *key);
      ASSERT_TRUE(text.has_value()) << text.error().Text();
      EXPECT_EQ(text->substr(0, k.prefix.size()), k.prefix);
      auto back = GetPubKeyFromBech32(k.pkt, *text);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_TRUE((*back)->Equals(*key));
    }
  }
  std::string acc = *Bech32ifyPubKey(Bech32PubKeyTypeAccPub, *keys[0]);
  EXPECT_EQ(GetPubKeyFromBech32(Bech32PubKeyTypeConsPub, acc).error().Text(),
            "invalid Bech32 prefix; expected zulnvalconspub, got zulnpub");
  EXPECT_EQ(GetPubKeyFromBech32("other", acc).error().Text(),
            "invalid Bech32 prefix; expected , got zulnpub");
  // Bytes that are no registered key fail in the key decoder.
  EXPECT_FALSE(GetPubKeyFromBech32(Bech32PubKeyTypeAccPub, Encode("zulnpub", Seq(20))).has_value());
}

TEST(Config, DefaultsSettersAndSeal) {
  const Config& global = GetConfig();
  EXPECT_EQ(&global, &GetConfig());
  EXPECT_EQ(global.GetBech32AccountAddrPrefix(), "zuln");
  EXPECT_EQ(global.GetBech32AccountPubPrefix(), "zulnpub");
  EXPECT_EQ(global.GetBech32ValidatorAddrPrefix(), "zulnvaloper");
  EXPECT_EQ(global.GetBech32ValidatorPubPrefix(), "zulnvaloperpub");
  EXPECT_EQ(global.GetBech32ConsensusAddrPrefix(), "zulnvalcons");
  EXPECT_EQ(global.GetBech32ConsensusPubPrefix(), "zulnvalconspub");
  EXPECT_EQ(global.GetCoinType(), 118u);
  EXPECT_EQ(global.GetFullFundraiserPath(), "44'/118'/0'/0/0");
  EXPECT_FALSE(global.GetTxEncoder());
  EXPECT_FALSE(global.GetAddressVerifier());

  Config c;
  c.SetBech32PrefixForAccount("a", "apub");
  c.SetBech32PrefixForValidator("v", "vpub");
  c.SetBech32PrefixForConsensusNode("c", "cpub");
  c.SetCoinType(60);
  c.SetFullFundraiserPath("44'/60'/0'/0/0");
  EXPECT_EQ(c.GetBech32AccountAddrPrefix(), "a");
  EXPECT_EQ(c.GetBech32ValidatorPubPrefix(), "vpub");
  EXPECT_EQ(c.GetBech32ConsensusAddrPrefix(), "c");
  EXPECT_EQ(c.GetCoinType(), 60u);

  EXPECT_EQ(&c.Seal(), &c);
  c.Seal();  // twice is harmless
  auto expect_sealed = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no failure raised";
    } catch (const platform::Panic& p) {
      EXPECT_STREQ(p.what(), "Config is sealed");
    }
  };
  expect_sealed([&] { c.SetBech32PrefixForAccount("x", "y"); });
  expect_sealed([&] { c.SetBech32PrefixForValidator("x", "y"); });
  expect_sealed([&] { c.SetBech32PrefixForConsensusNode("x", "y"); });
  expect_sealed([&] { c.SetCoinType(1); });
  expect_sealed([&] { c.SetFullFundraiserPath("x"); });
  expect_sealed([&] { c.SetTxEncoder(nullptr); });
  expect_sealed([&] { c.SetAddressVerifier(nullptr); });
  EXPECT_EQ(c.GetBech32AccountAddrPrefix(), "a");
  EXPECT_EQ(c.GetCoinType(), 60u);
}

}  // namespace
}  // namespace framework::types
