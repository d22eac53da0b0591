#include <gtest/gtest.h>

#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/abci/types/types.h"
#include "framework/types/codec.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/genesis.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/testutil/init.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"
#include "framework/codec/json.h"
#include "platform/json/value.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace framework::x::auth::types {
namespace {

namespace ft = framework::types;
namespace errs = framework::types::errors;
namespace secp = engine::crypto::secp256k1;

const char* kAddrA = "zuln1qyqszqgpqyqszqgpqyqszqgpqyqszqgpc7x88r";  // 20 bytes of 0x01
const char* kAddrB = "zuln1qgpqyqszqgpqyqszqgpqyqszqgpqyqszf6qzv4";  // 20 bytes of 0x02

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }
Coins Kqz(int64_t n) { return ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }
std::string Hex(const platform::Bytes& b) { return platform::encoding::HexEncodeUpper(b); }
std::string Str(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

PubKeyPtr Key(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  k.fill(seed);
  return secp::PrivKeySecp256k1(k).PubKey();
}

MsgPtr Send(uint8_t from, uint8_t to, int64_t amount) {
  return std::make_shared<bank::types::MsgSend>(bank::types::NewMsgSend(Addr(from), Addr(to), Kqz(amount)));
}

class AuthTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(AuthTypesTest, ParamsDefaultsJsonAndText) {
  Params p = DefaultParams();
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(p),
            R"({"max_memo_characters":"256","tx_sig_limit":"7","tx_size_cost_per_byte":"10",)"
            R"("sig_verify_cost_ed25519":"590","sig_verify_cost_secp256k1":"1000"})");
  EXPECT_EQ(p.String(),
            "Params: \nMaxMemoCharacters: 256\nTxSigLimit: 7\nTxSizeCostPerByte: 10\n"
            "SigVerifyCostED25519: 590\nSigVerifyCostSecp256k1: 1000\n");
  EXPECT_TRUE(p.Validate());
  EXPECT_TRUE(NewParams(1, 1, 1, 1, 1).Validate());
  Params other = p;
  EXPECT_TRUE(p.Equal(other));
  other.SigVerifyCostED25519 = 591;
  EXPECT_FALSE(p.Equal(other));
}

TEST_F(AuthTypesTest, ParamsValidateInItsOrder) {
  const struct {
    Params p;
    std::string text;
  } cases[] = {
      {NewParams(0, 0, 10, 590, 1000), "invalid tx signature limit: 0"},
      {NewParams(0, 7, 10, 590, 1000), "invalid max memo characters: 0"},
      {NewParams(256, 7, 0, 0, 1000), "invalid ED25519 signature verification cost: 0"},
      {NewParams(256, 7, 10, 590, 0), "invalid SECK256k1 signature verification cost: 0"},
      {NewParams(256, 7, 0, 590, 1000), "invalid tx size cost per byte: 0"},
  };
  for (const auto& c : cases) {
    auto r = c.p.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(AuthTypesTest, AccountStoredFormIsByteExact) {
  BaseAccount a = NewBaseAccount(Addr(1), Kqz(5), nullptr, 3, 2);
  std::shared_ptr<const Account> as = std::make_shared<BaseAccount>(a);
  auto bz = ModuleCdc().MarshalBinaryBare(as);
  ASSERT_TRUE(bz);
  EXPECT_EQ(Hex(*bz), "241E6F570A14010101010101010101010101010101010101010112080A036B717A12013520032802");
  std::shared_ptr<const Account> back;
  ASSERT_TRUE(ModuleCdc().UnmarshalBinaryBare(*bz, back));
  EXPECT_EQ(back->GetAccountNumber(), 3u);
  EXPECT_EQ(back->GetCoins().String(), "5kqz");
}

TEST_F(AuthTypesTest, AccountJsonForms) {
  BaseAccount empty = NewBaseAccountWithAddress(Addr(1));
  EXPECT_EQ(*empty.MarshalJSON(),
            std::string(R"({"address":")") + kAddrA +
                R"(","coins":[],"public_key":"","account_number":0,"sequence":0})");
  BaseAccount rich = NewBaseAccount(Addr(1), ft::NewCoins({ft::NewInt64Coin("aa", 1), ft::NewInt64Coin("kqz", 21'000'000'000'000)}),
                                    nullptr, 0, 0);
  EXPECT_NE(rich.MarshalJSON()->find(R"("coins":[{"denom":"aa","amount":"0.000001"},{"denom":"kqz","amount":"21000000.000000"}])"),
            std::string::npos);
  // Inside Amino JSON the form is wrapped with its type name.
  std::shared_ptr<const Account> wrapped = std::make_shared<BaseAccount>(empty);
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(wrapped).substr(0, 39), R"({"type":"framework/Account","value":{"a)");
}

TEST_F(AuthTypesTest, AccountJsonRoundTripAndStrictReading) {
  BaseAccount a = NewBaseAccount(Addr(0), Kqz(1234567), Key(3), 9, 4);
  auto keyAddr = a.PubKey->Address();
  a.Address = AccAddress(platform::Bytes(keyAddr.begin(), keyAddr.end()));
  BaseAccount back;
  ASSERT_TRUE(back.UnmarshalJSON(*a.MarshalJSON()));
  EXPECT_TRUE(back.Address == a.Address);
  EXPECT_EQ(back.Coins.String(), "1234567kqz");
  EXPECT_TRUE(back.PubKey->Equals(*a.PubKey));
  EXPECT_EQ(back.AccountNumber, 9u);
  EXPECT_EQ(back.Sequence, 4u);

  const struct {
    std::string json;
    std::string coins;  // empty: must fail
  } cases[] = {
      {R"({"coins":[{"denom":"kqz","amount":"1.0000005"}]})", "1000000kqz"},
      {R"({"coins":[{"denom":"kqz","amount":"1.0000015"}]})", "1000002kqz"},
      {R"({"account_number":"5"})", ""},
      {R"({"coins":[{"denom":"kqz","amount":5}]})", ""},
      {R"({"coins":[{"denom":"kqz","amount":"x"}]})", ""},
      {R"({"coins":[{"denom":"KQZ","amount":"1"}]})", ""},
      {R"({"public_key":"zulnpub1bad"})", ""},
      {R"({"address":"other1qyqszqgpqyqszqgpqyqszqgpqyqszqgp9ctsr7"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    BaseAccount acc;
    auto r = acc.UnmarshalJSON(c.json);
    if (c.coins.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(acc.Coins.String(), c.coins);
    }
  }
}

TEST_F(AuthTypesTest, AccountYamlText) {
  BaseAccount a = NewBaseAccount(Addr(1), Kqz(1'500'000), nullptr, 2, 0);
  EXPECT_EQ(a.String(), std::string("address: ") + kAddrA +
                            "\ncoins:\n- denom: kqz\n  amount: \"1.500000\"\npublic_key: \"\"\n"
                            "account_number: 2\nsequence: 0\n");
}

TEST_F(AuthTypesTest, AddressIsSetOnceAndKeyMustMatch) {
  BaseAccount a;
  EXPECT_TRUE(a.SetAddress(Addr(1)));
  auto again = a.SetAddress(Addr(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cannot override BaseAccount address");

  EXPECT_TRUE(NewBaseAccount(Addr(1), {}, nullptr, 0, 0).Validate());
  EXPECT_TRUE(NewBaseAccount(AccAddress(), {}, Key(1), 0, 0).Validate());
  EXPECT_EQ(NewBaseAccount(Addr(1), {}, Key(1), 0, 0).Validate().error().Text(),
            "pubkey and address pair is invalid");
}

TEST_F(AuthTypesTest, GenesisAccountsValidationAndOrder) {
  auto mk = [](uint8_t b, uint64_t num, PubKeyPtr key = nullptr) {
    return std::make_shared<BaseAccount>(NewBaseAccount(Addr(b), {}, std::move(key), num, 0));
  };
  // The duplicate is found before the second account's own check would fail.
  auto dup = ValidateGenAccounts({mk(1, 0), mk(1, 1, Key(9))});
  EXPECT_EQ(dup.error().Text(), std::string("duplicate account found in genesis state; address: ") + kAddrA);
  auto bad = ValidateGenAccounts({mk(1, 0), mk(2, 1, Key(9))});
  EXPECT_EQ(bad.error().Text(), std::string("invalid account found in genesis state; address: ") + kAddrB +
                                    ", error: pubkey and address pair is invalid");
  EXPECT_TRUE(ValidateGenAccounts({}));

  auto unsorted = mk(3, 3);
  unsorted->Coins = Coins{ft::NewInt64Coin("zz", 1), ft::NewInt64Coin("aa", 2)};
  auto sorted = SanitizeGenesisAccounts({mk(1, 5), mk(2, 0), unsorted});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0]->GetAccountNumber(), 0u);
  EXPECT_EQ(sorted[1]->GetAccountNumber(), 3u);
  EXPECT_EQ(sorted[2]->GetAccountNumber(), 5u);
  EXPECT_EQ(sorted[1]->GetCoins().String(), "2aa,1zz");
  EXPECT_TRUE(sorted.Contains(Addr(2)));
  EXPECT_FALSE(sorted.Contains(Addr(7)));
}

TEST_F(AuthTypesTest, SignBytesAreCanonical) {
  std::string msg = Str(Send(1, 2, 5)->GetSignBytes());
  EXPECT_EQ(msg, std::string(R"({"type":"framework/MsgSend","value":{"amount":[{"amount":"5","denom":"kqz"}],"from_address":")") +
                     kAddrA + R"(","to_address":")" + kAddrB + R"("}})");
  auto bz = StdSignBytes("copyright", 0, 0, NewStdFee(200000, {}), {Send(1, 2, 5)}, "");
  EXPECT_EQ(Str(bz), R"({"account_number":"0","chain_id":"copyright","fee":{"amount":[],"gas":"200000"},"memo":"","msgs":[)" +
                         msg + R"(],"sequence":"0"})");
  auto escaped = StdSignBytes("copyright", 1, 2, NewStdFee(1, Kqz(3)), {}, "a<b&c>");
  EXPECT_EQ(Str(escaped), R"({"account_number":"1","chain_id":"copyright","fee":{"amount":[{"amount":"3","denom":"kqz"}],"gas":"1"},"memo":"a\u003cb\u0026c\u003e","msgs":[],"sequence":"2"})");
}

// The sign bytes are written in canonical order directly; they must equal the sorted form of the
// document's JSON whatever the texts hold.
TEST_F(AuthTypesTest, SignBytesEqualTheSortedDocument) {
  const std::string texts[] = {"", "a<b&c>", "bad \xFF\xFE utf8", "line\nbreak\u2028", "\xE6\x97\xA5\xE6\x9C\xAC",
                               "\"quote\\", std::string("nul\0byte", 8)};
  for (const auto& text : texts) {
    platform::json::Writer w;
    w.String(text);
    std::string quoted = *w.Finish();
    StdFee fee = NewStdFee(7, ft::NewCoins({ft::NewInt64Coin("aa", 3), ft::NewInt64Coin("kqz", 5)}));
    std::string doc = R"({"account_number":"1","chain_id":)" + quoted + R"(,"fee":)" + Str(fee.Bytes()) +
                      R"(,"memo":)" + quoted + R"(,"msgs":[)" + Str(Send(1, 2, 5)->GetSignBytes()) + "," +
                      Str(Send(2, 1, 6)->GetSignBytes()) + R"(],"sequence":"2"})";
    EXPECT_EQ(Str(StdSignBytes(text, 1, 2, fee, {Send(1, 2, 5), Send(2, 1, 6)}, text)), codec::MustSortJSON(doc));
  }
}

// Golden equality of the sign bytes written straight into their buffer with the sort of the
// document's Amino JSON read into a JSON tree and written back with sorted keys, over a table of
// documents: empty fields, unicode and broken UTF-8, escapes, the largest numbers, several coins
// and messages of both bank kinds.
TEST_F(AuthTypesTest, SignBytesEqualTheTreeSortOfTheDocument) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const auto big = ft::Int::NewIntFromString("1606938044258990275541962092341162602522202993782792835301376").first;
  auto quoted = [](const std::string& text) {
    platform::json::Writer w;
    w.String(text);
    return *w.Finish();
  };
  auto multi = std::make_shared<bank::types::MsgMultiSend>(bank::types::NewMsgMultiSend(
      {bank::types::NewInput(Addr(1), Kqz(7))},
      {bank::types::NewOutput(Addr(2), Kqz(3)), bank::types::NewOutput(Addr(3), Kqz(4))}));
  auto emptySend = std::make_shared<bank::types::MsgSend>(bank::types::NewMsgSend(AccAddress(), AccAddress(), {}));
  auto bigSend = std::make_shared<bank::types::MsgSend>(
      bank::types::NewMsgSend(Addr(9), Addr(8), ft::NewCoins({ft::NewCoin("kqz", big), ft::NewInt64Coin("aaa", 1)})));
  struct Case {
    std::string chainID;
    uint64_t accnum, sequence;
    StdFee fee;
    std::vector<MsgPtr> msgs;
    std::string memo;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, NewStdFee(0, {}), {}, ""},
      {"copyright", 1, 2, NewStdFee(200000, Kqz(1)), {Send(1, 2, 5)}, ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC-chain", max, max, NewStdFee(max, ft::NewCoins({ft::NewCoin("kqz", big), ft::NewInt64Coin("aaa", 9)})),
       {bigSend, multi}, "\xE4\xB8\xAD\xE6\x96\x87 memo \xF0\x9F\x98\x80"},
      {"bad \xFF\xFE utf8", 3, 4, NewStdFee(1, {}), {emptySend}, std::string("nul\0 \x01\x1F ctl", 11)},
      {"a<b&c>", 5, 6, NewStdFee(2, Kqz(0)), {multi, Send(2, 1, 6), emptySend}, "\"quote\\ \n\r\t \u2028\u2029 </script>"},
  };
  for (const auto& c : cases) {
    std::string msgs;
    for (const auto& m : c.msgs) {
      if (!msgs.empty()) msgs += ",";
      msgs += bank::types::ModuleCdc().MustMarshalJSON(m);  // the message's own JSON, unsorted
    }
    const std::string doc = R"({"account_number":")" + std::to_string(c.accnum) + R"(","chain_id":)" + quoted(c.chainID) +
                            R"(,"fee":)" + Str(c.fee.Bytes()) + R"(,"memo":)" + quoted(c.memo) + R"(,"msgs":[)" + msgs +
                            R"(],"sequence":")" + std::to_string(c.sequence) + R"("})";
    auto tree = platform::json::ParseValue(doc);
    ASSERT_TRUE(tree) << doc;
    auto sorted = platform::json::MarshalValue(*tree, {}, /*sort_keys=*/true);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(Str(StdSignBytes(c.chainID, c.accnum, c.sequence, c.fee, c.msgs, c.memo)), *sorted) << doc;
  }
}

TEST_F(AuthTypesTest, SignBytesAtGenesisUseAccountNumberZero) {
  StdTx tx = NewStdTx({Send(1, 2, 5)}, NewStdFee(200000, {}), {}, "");
  BaseAccount acc = NewBaseAccount(Addr(1), {}, nullptr, 42, 3);
  ft::Context ctx = ft::NewContext(nullptr, {}, false, nullptr).WithChainID("copyright");
  EXPECT_EQ(Str(tx.GetSignBytes(ctx.WithBlockHeight(0), acc)),
            Str(StdSignBytes("copyright", 0, 3, tx.Fee, tx.Msgs, "")));
  EXPECT_EQ(Str(tx.GetSignBytes(ctx.WithBlockHeight(5), acc)),
            Str(StdSignBytes("copyright", 42, 3, tx.Fee, tx.Msgs, "")));
}

// Sign bytes kept ahead are taken only by the object they were kept for, with the chain id,
// account number (after the genesis rule) and sequence they were built from, and only once;
// every other call builds the real ones. The kept bytes here are a marker, so a call that
// took them where it should not shows.
TEST_F(AuthTypesTest, KeptSignBytesAreTakenOnlyForTheirOwnObjectAndInputsOnce) {
  const auto tx = std::make_shared<const StdTx>(NewStdTx({Send(1, 2, 5)}, NewStdFee(200000, {}), {}, ""));
  const auto twin = std::make_shared<const StdTx>(*tx);  // the same content, another object
  const BaseAccount acc = NewBaseAccount(Addr(1), {}, nullptr, 42, 3);
  const ft::Context ctx = ft::NewContext(nullptr, {}, false, nullptr).WithChainID("copyright").WithBlockHeight(5);
  const std::string marker = "kept";
  const std::string real = Str(StdSignBytes("copyright", 42, 3, tx->Fee, tx->Msgs, ""));
  struct Case {
    const char* name;
    std::string chainID;
    uint64_t number;
    uint64_t sequence;
    bool askTwin;
    bool keptForOther;  // something was kept for another object afterwards
    bool taken;
  };
  const Case cases[] = {
      {"same object and inputs", "copyright", 42, 3, false, false, true},
      {"another chain id", "other", 42, 3, false, false, false},
      {"another account number", "copyright", 41, 3, false, false, false},
      {"another sequence", "copyright", 42, 4, false, false, false},
      {"another object of the same content", "copyright", 42, 3, true, false, false},
      {"kept for another object since", "copyright", 42, 3, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepSignBytes(tx, c.chainID, c.number, c.sequence, platform::ToBytes(marker));
    if (c.keptForOther) KeepSignBytes(twin, "copyright", 42, 3, platform::ToBytes(marker));
    const StdTx& asked = c.askTwin ? *twin : *tx;
    EXPECT_EQ(Str(asked.GetSignBytes(ctx, acc)), c.taken ? marker : real);
    // Taken once: the next call builds them.
    EXPECT_EQ(Str(asked.GetSignBytes(ctx, acc)), real);
    KeepSignBytes(nullptr, "", 0, 0, {});
  }
  // At genesis the number asked is 0, whatever the account's.
  KeepSignBytes(tx, "copyright", 0, 3, platform::ToBytes(marker));
  EXPECT_EQ(Str(tx->GetSignBytes(ctx.WithBlockHeight(0), acc)), marker);
  // Two signers' bytes kept for one object are each taken by their own inputs.
  KeepSignBytes(tx, "copyright", 42, 3, platform::ToBytes("first"));
  KeepSignBytes(tx, "copyright", 7, 1, platform::ToBytes("second"));
  EXPECT_EQ(Str(tx->GetSignBytes(ctx, NewBaseAccount(Addr(2), {}, nullptr, 7, 1))), "second");
  EXPECT_EQ(Str(tx->GetSignBytes(ctx, acc)), "first");
  EXPECT_EQ(Str(tx->GetSignBytes(ctx, acc)), real);
  // Nothing crosses threads.
  KeepSignBytes(tx, "copyright", 42, 3, platform::ToBytes(marker));
  std::string elsewhere;
  std::thread([&] { elsewhere = Str(tx->GetSignBytes(ctx, acc)); }).join();
  EXPECT_EQ(elsewhere, real);
  EXPECT_EQ(Str(tx->GetSignBytes(ctx, acc)), marker);
}

TEST_F(AuthTypesTest, SignersFeePayerAndSubKeys) {
  StdTx tx = NewStdTx({Send(1, 9, 1), Send(2, 9, 1), Send(1, 9, 1)}, {}, {}, "");
  auto signers = tx.GetSigners();
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_TRUE(signers[0] == Addr(1));
  EXPECT_TRUE(signers[1] == Addr(2));
  EXPECT_TRUE(tx.FeePayer() == Addr(1));
  EXPECT_TRUE(NewStdTx({}, {}, {}, "").FeePayer().Empty());

  // Past a handful of signers the repeats are found by a set: the same list, in order of first
  // appearance, with every repeat (before and after the switch) left out.
  std::vector<MsgPtr> many;
  for (int round = 0; round < 3; ++round) {
    for (uint8_t b = 40; b > 10; --b) many.push_back(Send(b, 9, 1));
  }
  auto manySigners = NewStdTx(many, {}, {}, "").GetSigners();
  ASSERT_EQ(manySigners.size(), 30u);
  for (size_t i = 0; i < manySigners.size(); ++i) EXPECT_TRUE(manySigners[i] == Addr(static_cast<uint8_t>(40 - i))) << i;

  namespace ms = engine::crypto::multisig;
  auto three = std::make_shared<ms::PubKeyMultisigThreshold>(ms::NewPubKeyMultisigThreshold(2, {Key(1), Key(2), Key(3)}));
  auto nested = std::make_shared<ms::PubKeyMultisigThreshold>(ms::NewPubKeyMultisigThreshold(2, {Key(4), three}));
  EXPECT_EQ(CountSubKeys(Key(1)), 1u);
  EXPECT_EQ(CountSubKeys(nullptr), 1u);
  EXPECT_EQ(CountSubKeys(three), 3u);
  EXPECT_EQ(CountSubKeys(nested), 4u);
}

TEST_F(AuthTypesTest, ValidateBasicChecksInOrder) {
  StdSignature sig{Key(1), platform::Bytes(64, 1)};
  const struct {
    StdTx tx;
    uint32_t code;
    std::string text;
  } cases[] = {
      {NewStdTx({Send(1, 2, 1)}, NewStdFee(maxGasWanted + 1, Coins{ft::Coin{"kqz", ft::Int::NewInt(-1)}}), {}, ""), 18,
       "invalid request: invalid gas supplied; 9223372036854775808 > 9223372036854775807"},
      {NewStdTx({Send(1, 2, 1)}, NewStdFee(1, Coins{ft::Coin{"kqz", ft::Int::NewInt(-1)}}), {}, ""), 13,
       "insufficient fee: invalid fee provided: -1kqz"},
      {NewStdTx({Send(1, 2, 1)}, NewStdFee(maxGasWanted, {}), {}, ""), 15, "no signatures supplied"},
      {NewStdTx({Send(1, 2, 1), Send(3, 2, 1)}, NewStdFee(1, {}), {sig}, ""), 4,
       "unauthorized: wrong number of signers; expected 2, got 1"},
      {NewStdTx({Send(1, 2, 1)}, NewStdFee(maxGasWanted, {}), {sig}, ""), 0, ""},
      {NewStdTx({}, NewStdFee(1, {}), {}, ""), 15, "no signatures supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.tx.ValidateBasic();
    if (c.code == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Codespace(), "sdk");
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

class TxCodecTest : public AuthTypesTest {
 protected:
  TxCodecTest() : cdc_(codec::New()) {
    ft::RegisterCodec(*cdc_);
    RegisterCodec(*cdc_);
    bank::types::RegisterCodec(*cdc_);
    engine::crypto::cryptoamino::RegisterAmino(*cdc_);
  }
  std::unique_ptr<platform::amino::Codec> cdc_;
};

TEST_F(TxCodecTest, EncodingIsByteExactAndDecodes) {
  StdTx tx = NewStdTx({Send(1, 2, 5)}, NewStdFee(200000, {}), {StdSignature{nullptr, platform::Bytes(64, 7)}}, "hi");
  auto bz = DefaultTxEncoder(*cdc_)(std::make_shared<StdTx>(tx));
  ASSERT_TRUE(bz);
  EXPECT_EQ(Hex(*bz),
            "8E01B2A600210A3AD4E6C2D30A140101010101010101010101010101010101010101121402020202020202020202020202"
            "020202020202021A080A036B717A120135120410C09A0C1A42124007070707070707070707070707070707070707070707"
            "07070707070707070707070707070707070707070707070707070707070707070707070707070707070722026869");
  auto back = DefaultTxDecoder(*cdc_)(*bz);
  ASSERT_TRUE(back) << back.error().Text();
  const auto& d = dynamic_cast<const StdTx&>(**back);
  EXPECT_EQ(d.Memo, "hi");
  EXPECT_EQ(d.Fee.Gas, 200000u);
  ASSERT_EQ(d.Msgs.size(), 1u);
  EXPECT_EQ(Str(d.Msgs[0]->GetSignBytes()), Str(tx.Msgs[0]->GetSignBytes()));
}

TEST_F(TxCodecTest, DecoderRefusesBadInput) {
  auto dec = DefaultTxDecoder(*cdc_);
  StdTx tx = NewStdTx({Send(1, 2, 5)}, NewStdFee(200000, {}), {}, "");
  platform::Bytes good = *DefaultTxEncoder(*cdc_)(std::make_shared<StdTx>(tx));
  platform::Bytes truncated(good.begin(), good.end() - 3);
  platform::Bytes oversized = good;
  oversized.push_back(0);
  platform::Bytes garbage = {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // A message list entry that is empty: prefix, then field 1 with length 0.
  platform::Bytes emptyMsg = {0x06, 0xB2, 0xA6, 0x00, 0x21, 0x0A, 0x00};
  const struct {
    const char* name;
    platform::Bytes in;
    std::string text;  // empty: any decode error
  } cases[] = {
      {"empty", {}, "tx parse error: tx bytes are empty"},
      {"truncated", truncated, ""},
      {"oversized", oversized, ""},
      {"garbage", garbage, ""},
      {"empty message", emptyMsg, "tx parse error: tx holds an empty message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dec(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), 2u);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST_F(AuthTypesTest, GenesisDefaultsAndValidation) {
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(DefaultGenesisState()),
            R"({"params":{"max_memo_characters":"256","tx_sig_limit":"7","tx_size_cost_per_byte":"10",)"
            R"("sig_verify_cost_ed25519":"590","sig_verify_cost_secp256k1":"1000"},"accounts":[]})");
  GenesisState exported = NewGenesisState(DefaultParams(), {});
  EXPECT_NE(ModuleCdc().MustMarshalJSON(exported).find(R"("accounts":null)"), std::string::npos);
  GenesisState g = NewGenesisState(NewParams(0, 7, 10, 590, 1000), {});
  EXPECT_EQ(ValidateGenesis(g).error().Text(), "invalid max memo characters: 0");

  // A genesis with an account reads back through the registered type.
  GenesisState withAcc = NewGenesisState(DefaultParams(), {std::make_shared<BaseAccount>(NewBaseAccount(Addr(1), Kqz(7), nullptr, 0, 0))});
  GenesisState back;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(ModuleCdc().MustMarshalJSON(withAcc), back));
  ASSERT_EQ(back.GetAccounts().size(), 1u);
  EXPECT_EQ(back.GetAccounts()[0]->GetCoins().String(), "7kqz");
}

// Texts that would read back as numbers, booleans or null are quoted; the rest are written bare.
TEST(YamlScalarTest, QuotesWhatReadsAsAnotherType) {
  const std::pair<const char*, const char*> cases[] = {
      {"12", "\"12\""},          {"-1.5e3", "\"-1.5e3\""},   {"0x1F", "\"0x1F\""},   {"0b101", "\"0b101\""},
      {"0o17", "\"0o17\""},      {"1_000", "\"1_000\""},     {"1:30", "\"1:30\""},   {".5", "\".5\""},
      {"true", "\"true\""},      {"~", "\"~\""},             {"", "\"\""},           {"abc", "abc"},
      {"deadbeef", "deadbeef"},    {"12kqz", "12kqz"},           {"1.2.3", "1.2.3"},       {"e5", "e5"},
      {"zuln1qyqszqgp", "zuln1qyqszqgp"}, {"address", "address"}, {"0xZZ", "0xZZ"},       {"-", "\"-\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yaml::Scalar(in), want) << in;
}

}  // namespace
}  // namespace framework::x::auth::types
