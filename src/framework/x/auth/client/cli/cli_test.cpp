// The auth commands over a real key folder: refusals in the order the commands check them with
// nothing sent to the node, signing and signature checks offline, and the multisignature's bit
// order whatever the order of the signature files.
#include "framework/x/auth/client/cli/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "framework/crypto/keys/keybase.h"
#include "framework/crypto/keys/types.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/testutil/chain_fixture.h"
#include "framework/x/testutil/cli.h"
#include "framework/x/testutil/init.h"
#include "platform/encoding/base64.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::auth::client::cli {
namespace {

using nlohmann::json;
namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace ms = engine::crypto::multisig;
using testutil::TestKey;

const std::string kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr const char* kPassphrase = "alice-pw";
constexpr uint64_t kAccNum = 5, kSeq = 7;

const platform::amino::Codec& Cdc() { return testutil::AppCodec(); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AuthCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::InitModules();
    crypto::keys::InitCodec();
  }

  void SetUp() override {
    flags::Settings().Reset();
    auto& s = flags::Settings();
    s.Set("home", home_.path.string());
    s.Set("keyring-backend", "file");
    s.Set("chain-id", "copyright");
    s.Set(utils::FlagSigningPassphrase, kPassphrase);
    auto kb = crypto::keys::NewKeyring("zuln", "file", home_.path.string(), in_);
    ASSERT_TRUE(kb.has_value());
    kb_ = *kb;
    auto alice = kb_->CreateAccount("alice", kMnemonic, "", kPassphrase, "44'/118'/0'/0/0", "secp256k1");
    ASSERT_TRUE(alice.has_value()) << alice.error().Text();
    alicePub_ = (*alice)->GetPubKey();
    auto a = alicePub_->Address();
    alice_ = ft::AccAddress(platform::Bytes(a.begin(), a.end()));

    multiPub_ = std::make_shared<ms::PubKeyMultisigThreshold>(
        ms::NewPubKeyMultisigThreshold(2, {members_[0].pub, members_[1].pub, members_[2].pub}));
    ASSERT_TRUE(kb_->CreateMulti("k1k2k3", multiPub_).has_value());
    auto m = multiPub_->Address();
    multi_ = ft::AccAddress(platform::Bytes(m.begin(), m.end()));
  }
  void TearDown() override { flags::Settings().Reset(); }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = home_.File(name);
    std::ofstream(path) << content;
    return path;
  }
  // An unsigned transaction file whose one message is signed by `from`.
  std::string TxFile(const std::string& name, const ft::AccAddress& from, std::vector<types::StdSignature> sigs = {}) {
    tx_ = types::NewStdTx({testutil::SendMsg(from, bob_.addr, 3)}, types::NewStdFee(200000, {}), std::move(sigs), "m");
    return File(name, *Cdc().MarshalJSON(tx_));
  }
  // A member's signature over the transaction's sign bytes, as a signature file.
  std::string SigFile(const std::string& name, const TestKey& key) {
    const auto bz = types::StdSignBytes("copyright", kAccNum, kSeq, tx_.Fee, tx_.Msgs, tx_.Memo);
    return File(name, *Cdc().MarshalJSON(types::StdSignature{key.pub, *key.priv->Sign(bz)}));
  }
  platform::Bytes SigOf(const TestKey& key) {
    return *key.priv->Sign(types::StdSignBytes("copyright", kAccNum, kSeq, tx_.Fee, tx_.Msgs, tx_.Memo));
  }

  struct Run {
    std::string err, out, errOut;
  };
  Run Tx(std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run r;
    r.err = testutil::RunCommand(GetTxCmd(Cdc()), std::move(args));
    r.out = testing::internal::GetCapturedStdout();
    r.errOut = testing::internal::GetCapturedStderr();
    return r;
  }
  std::vector<std::string> Offline(std::vector<std::string> args) {
    for (const char* a : {"--offline", "--account-number", "5", "--sequence", "7"}) args.emplace_back(a);
    return args;
  }

  platform::testing::TempDir home_{"zuln-auth-cli"};
  std::istringstream in_;
  crypto::keys::KeybasePtr kb_;
  engine::crypto::PubKeyPtr alicePub_;
  ft::AccAddress alice_;
  TestKey bob_{2};
  TestKey members_[3] = {TestKey(11), TestKey(12), TestKey(13)};
  TestKey outsider_{14};
  std::shared_ptr<ms::PubKeyMultisigThreshold> multiPub_;
  ft::AccAddress multi_;
  types::StdTx tx_;
};

TEST_F(AuthCommandsTest, GroupsAndTheirFlags) {
  auto names = [](const flags::Command& group) {
    std::vector<std::string> out;
    for (const auto* c : group->get_subcommands({})) out.push_back(c->get_name());
    return out;
  };
  EXPECT_EQ(names(GetQueryCmd(Cdc())), std::vector<std::string>{"account"});
  auto tx = GetTxCmd(Cdc());
  EXPECT_EQ(names(tx), (std::vector<std::string>{"multisign", "sign"}));
  EXPECT_EQ(tx->get_description(), "Auth transaction subcommands");
  auto* sign = tx->get_subcommand("sign");
  EXPECT_EQ(sign->get_option("--append")->get_default_str(), "true");
  for (const char* f : {"--validate-signatures", "--signature-only", "--offline"}) {
    EXPECT_EQ(sign->get_option(f)->get_default_str(), "false") << f;
  }
  EXPECT_EQ(sign->get_option("--multisig")->get_default_str(), "");
  EXPECT_TRUE(sign->get_option("--from")->get_required());
  auto* multisign = tx->get_subcommand("multisign");
  EXPECT_FALSE(multisign->get_option("--from")->get_required());
  EXPECT_NE(multisign->get_footer().find(
                "$ <appcli> multisign transaction.json k1k2k3 k1sig.json k2sig.json k3sig.json"),
            std::string::npos);
}

// Every refusal in the order the commands check, each before anything reaches the node.
TEST_F(AuthCommandsTest, RefusalsComeBeforeAnythingIsSent) {
  testutil::ListeningNode node;
  ASSERT_NE(node.Port(), 0);
  const std::string txFile = TxFile("tx.json", multi_);
  const std::string sig0 = SigFile("sig0.json", members_[0]);
  const std::string outsider = SigFile("outsider.json", outsider_);
  // A member's key over a signature made by another key.
  const std::string forged =
      File("forged.json", *Cdc().MarshalJSON(types::StdSignature{members_[1].pub, SigOf(members_[0])}));
  const std::string keyless = File("keyless.json", *Cdc().MarshalJSON(types::StdSignature{nullptr, SigOf(members_[0])}));
  const std::string missing = home_.File("missing.json");
  struct Case {
    bool query;
    std::vector<std::string> args;
    std::string want;  // a prefix of the failure
  };
  const std::vector<Case> cases = {
      {true, {"account"}, "parse: "},
      {true, {"account", alice_.String(), "x"}, "parse: "},
      {true, {"account", ft::ValAddress(platform::Bytes(20, 1)).String()}, "invalid Bech32 prefix; expected zuln,"},
      {true, {"acount"}, "unknown command \"acount\" for \"auth\"\n\nDid you mean this?\n\taccount\n"},
      {false, {"sing"}, "unknown command \"sing\" for \"auth\"\n\nDid you mean this?\n\tsign\n"},
      {false, {"sign", txFile}, "parse: --from is required"},
      {false, {"sign", txFile, "extra", "--from", "alice"}, "parse: "},
      {false, {"sign", txFile, "--from", "alice", "--offline"}, "parse: --account-number is required"},
      {false, {"sign", txFile, "--from", "alice", "--offline", "--account-number", "1"}, "parse: --sequence is required"},
      {false, {"sign", missing, "--from", "alice"}, "open " + missing + ": no such file or directory"},
      {false, {"sign", txFile, "--from", "alice", "--multisig", "zuln1bad"}, "decoding bech32 failed"},
      {false, {"multisign", txFile, "k1k2k3"}, "parse: "},
      {false, {"multisign", missing, "k1k2k3", sig0}, "open " + missing},
      {false, {"multisign", txFile, "nobody", sig0, "--offline"}, "The specified item could not be found in the keyring"},
      // The key's kind is checked before any signature file is read.
      {false, {"multisign", txFile, "alice", missing}, "\"alice\" must be of type multi: local"},
      {false, Offline({"multisign", txFile, "k1k2k3", sig0, missing}), "open " + missing},
      {false, Offline({"multisign", txFile, "k1k2k3", sig0, File("bad.json", "{\"pub_key\": 5}")}), ""},
      {false, Offline({"multisign", txFile, "k1k2k3", forged}), "couldn't verify signature"},
      {false, Offline({"multisign", txFile, "k1k2k3", keyless}), "couldn't verify signature"},
      {false, Offline({"multisign", txFile, "k1k2k3", sig0, outsider}), "provided key "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const std::string got = testutil::RunCommand(c.query ? GetQueryCmd(Cdc()) : GetTxCmd(Cdc()), c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    ASSERT_NE(got, "") << what;
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << what << ": " << got;
    EXPECT_EQ(out, "") << what;
  }
  EXPECT_EQ(node.Connections(), 0);
  // The non-member's key and the member keys are named in upper-case hexadecimal.
  const std::string got = Tx(Offline({"multisign", txFile, "k1k2k3", outsider})).err;
  EXPECT_NE(got.find(" doesn't exist in pubkeys: \n"), std::string::npos) << got;
}

// Members 2 and 0 of a 2-of-3 key, in that order on the command line: bits 0 and 2 set (the first
// bit is the most significant of the first byte) and the signatures in bit order.
TEST_F(AuthCommandsTest, MultisignPlacesSignaturesInBitOrder) {
  const std::string txFile = TxFile("tx.json", multi_);
  const std::string sig0 = SigFile("sig0.json", members_[0]);
  const std::string sig2 = SigFile("sig2.json", members_[2]);
  for (const auto& files : std::vector<std::vector<std::string>>{{sig2, sig0}, {sig0, sig2}, {sig0, sig2, sig0}}) {
    std::vector<std::string> args = {"multisign", txFile, "k1k2k3"};
    args.insert(args.end(), files.begin(), files.end());
    auto r = Tx(Offline(args));
    ASSERT_EQ(r.err, "");
    auto out = json::parse(r.out);
    EXPECT_EQ(out["type"], "framework/StdTx");
    ASSERT_EQ(out["value"]["signatures"].size(), 1u);
    const auto& sig = out["value"]["signatures"][0];
    EXPECT_EQ(sig["pub_key"]["type"], "zidudodaro/PubKeyMultisigThreshold");
    auto bytes = platform::encoding::Base64Decode(sig["signature"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    ms::Multisignature m;
    ASSERT_TRUE(engine::crypto::cryptoamino::MultisigCodec().UnmarshalBinaryBare(*bytes, m));
    ASSERT_TRUE(m.BitArray.has_value());
    EXPECT_EQ(m.BitArray->Elems, platform::Bytes{0b1010'0000});
    EXPECT_EQ(m.BitArray->ExtraBitsStored, 3);
    // A second signature of member 0 replaces the first instead of adding a third.
    EXPECT_EQ(m.Sigs, (std::vector<platform::Bytes>{SigOf(members_[0]), SigOf(members_[2])}));
    const auto signBytes = types::StdSignBytes("copyright", kAccNum, kSeq, tx_.Fee, tx_.Msgs, tx_.Memo);
    EXPECT_TRUE(multiPub_->VerifyBytes(signBytes, *bytes));
  }

  // The signature alone, written to an output document that held something else.
  const std::string doc = File("out.json", std::string(4096, 'x'));
  auto r = Tx(Offline({"multisign", txFile, "k1k2k3", sig0, "--signature-only", "--output-document", doc}));
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string written = Slurp(doc);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  auto sigOnly = json::parse(written);
  EXPECT_FALSE(sigOnly.contains("type"));
  EXPECT_EQ(sigOnly["pub_key"]["type"], "zidudodaro/PubKeyMultisigThreshold");
  EXPECT_TRUE(sigOnly.contains("signature"));

  // A document that cannot be written is a failure, not a silent success.
  r = Tx(Offline({"multisign", txFile, "k1k2k3", sig0, "--output-document", "/dev/full"}));
  EXPECT_EQ(r.err, "write /dev/full: no space left on device");
}

// multisign opens the key folder of the backend typed on it and asks the node typed on it, though
// sign (built after it) has the same flags; the account query reads its own node and height.
TEST_F(AuthCommandsTest, CommandsReadTheKeyringAndNodeTypedOnThem) {
  std::istringstream none;
  auto testKb = crypto::keys::NewKeyring("zuln", "test", home_.path.string(), none);
  ASSERT_TRUE(testKb.has_value()) << testKb.error().Text();
  ASSERT_TRUE((*testKb)->CreateMulti("multi-t", multiPub_).has_value());
  // Nothing but the home, chain id and passphrase in code: the backend comes from the command line.
  auto& s = flags::Settings();
  s.Reset();
  s.Set("home", home_.path.string());
  s.Set("chain-id", "copyright");
  s.Set(utils::FlagSigningPassphrase, kPassphrase);

  const std::string txFile = TxFile("tx.json", multi_);
  const std::string sig0 = SigFile("sig0.json", members_[0]);
  const std::string sig2 = SigFile("sig2.json", members_[2]);
  auto r = Tx(Offline({"multisign", txFile, "multi-t", sig0, sig2, "--keyring-backend", "test"}));
  ASSERT_EQ(r.err, "");
  auto out = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  ASSERT_EQ(out["value"]["signatures"].size(), 1u);
  auto bytes = platform::encoding::Base64Decode(out["value"]["signatures"][0]["signature"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(multiPub_->VerifyBytes(types::StdSignBytes("copyright", kAccNum, kSeq, tx_.Fee, tx_.Msgs, tx_.Memo), *bytes));

  // Online, the account number and sequence are asked of the node typed on multisign.
  testutil::RecordingNode node;
  ASSERT_NE(node.Port(), 0);
  auto online = Tx({"multisign", txFile, "multi-t", sig0, "--keyring-backend=test", "--node", node.URI()});
  EXPECT_NE(online.err.find("recorded"), std::string::npos) << online.err;
  ASSERT_EQ(node.Requests().size(), 1u);
  EXPECT_EQ(json::parse(node.Requests()[0])["method"], "abci_query");

  testing::internal::CaptureStdout();
  const std::string err =
      testutil::RunCommand(GetQueryCmd(Cdc()), {"account", alice_.String(), "--height", "4", "--node", node.URI()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(err.find("recorded"), std::string::npos) << err;
  ASSERT_EQ(node.Requests().size(), 2u);
  EXPECT_EQ(json::parse(node.Requests()[1])["params"]["height"], "4");
}

TEST_F(AuthCommandsTest, SignOfflineAppendsOrReplaces) {
  const std::string txFile = TxFile("tx.json", alice_);
  auto r = Tx(Offline({"sign", txFile, "--from", "alice"}));
  ASSERT_EQ(r.err, "");
  auto signedTx = json::parse(r.out);
  EXPECT_EQ(signedTx["type"], "framework/StdTx");
  ASSERT_EQ(signedTx["value"]["signatures"].size(), 1u);
  // The signature verifies over the sign bytes of the given account number and sequence.
  types::StdTx back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(r.out, back));
  const auto signBytes = types::StdSignBytes("copyright", kAccNum, kSeq, back.Fee, back.Msgs, back.Memo);
  ASSERT_TRUE(back.Signatures[0].PubKey);
  EXPECT_TRUE(back.Signatures[0].PubKey->Equals(*alicePub_));
  EXPECT_TRUE(alicePub_->VerifyBytes(signBytes, back.Signatures[0].Signature));
  // The passphrase is never echoed.
  EXPECT_EQ(r.out.find(kPassphrase), std::string::npos);
  EXPECT_EQ(r.errOut.find(kPassphrase), std::string::npos);

  // Signing the signed file again appends by default, replaces with --append=false.
  const std::string once = File("once.json", r.out);
  struct Case {
    std::vector<std::string> extra;
    size_t sigs;
    bool wrapped;
  };
  for (const auto& c : std::vector<Case>{{{}, 2, true},
                                         {{"--append=false"}, 1, true},
                                         // Only the new signature; the default append is ignored.
                                         {{"--signature-only"}, 0, false},
                                         // On behalf of a multisig account: the signature alone.
                                         {{"--multisig", alice_.String()}, 0, false}}) {
    std::vector<std::string> args = {"sign", once, "--from", "alice"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto again = Tx(Offline(args));
    ASSERT_EQ(again.err, "") << c.extra.size();
    auto j = json::parse(again.out);
    if (c.wrapped) {
      EXPECT_EQ(j["value"]["signatures"].size(), c.sigs);
    } else {
      EXPECT_FALSE(j.contains("type")) << again.out;
      EXPECT_EQ(j["pub_key"]["type"], "zidudodaro/PubKeySecp256k1");
    }
  }
  // A multisig account that is not a signer of the transaction.
  auto notSigner = Tx(Offline({"sign", once, "--from", "alice", "--multisig", multi_.String()}));
  EXPECT_EQ(notSigner.err, "tx intended signer does not match the given signer: alice");
}

TEST_F(AuthCommandsTest, ValidateSignaturesOffline) {
  testutil::ListeningNode node;
  // Two signers, one signature: listed, and the check fails.
  tx_ = types::NewStdTx({testutil::SendMsg(alice_, bob_.addr, 1), testutil::SendMsg(bob_.addr, alice_, 1)},
                        types::NewStdFee(200000, {}), {}, "");
  tx_.Signatures.push_back(types::StdSignature{alicePub_, platform::Bytes(64, 1)});
  const std::string two = File("two.json", *Cdc().MarshalJSON(tx_));
  auto r = Tx({"sign", two, "--from", "alice", "--validate-signatures", "--offline", "-a", "1", "-s", "1"});
  EXPECT_EQ(r.err, "signatures validation failed");
  EXPECT_EQ(r.out, fmt::format("Signers:\n  0: {}\n  1: {}\n\nSignatures:\n  0: {}\t\t\t[OK]\n\n", alice_.String(),
                               bob_.addr.String(), alice_.String()));

  // Out of place, and without a key: neither matches its signer; nothing crashes.
  tx_.Signatures = {types::StdSignature{bob_.pub, {}}, types::StdSignature{nullptr, {}}};
  const std::string swapped = File("swapped.json", *Cdc().MarshalJSON(tx_));
  r = Tx({"sign", swapped, "--from", "alice", "--validate-signatures", "--offline", "-a", "1", "-s", "1"});
  EXPECT_EQ(r.err, "signatures validation failed");
  EXPECT_NE(r.out.find(fmt::format("  0: {}\t\t\t[ERROR: signature does not match its respective signer]\n",
                                   bob_.addr.String())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  1: \t\t\t[ERROR: signature does not match its respective signer]\n"), std::string::npos)
      << r.out;

  // A multisignature lists its members by bit.
  const std::string multiTx = TxFile("multi.json", multi_);
  auto combined = Tx(Offline({"multisign", multiTx, "k1k2k3", SigFile("s2.json", members_[2]),
                              SigFile("s1.json", members_[1])}));
  ASSERT_EQ(combined.err, "");
  r = Tx({"sign", File("combined.json", combined.out), "--from", "alice", "--validate-signatures", "--offline", "-a",
          "1", "-s", "1"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("Signers:\n  0: {0}\n\nSignatures:\n  0: {0}\t\t\t[OK] [multisig threshold: 2/3]\n"
                               "  MultiSig Signatures:\n    1: {1} (weight: 1)\n    2: {2} (weight: 1)\n\n\n",
                               multi_.String(), members_[1].addr.String(), members_[2].addr.String()));

  // Bytes under a threshold key that are no multisignature of it are reported, not trusted.
  ms::Multisignature pastTheMembers = ms::NewMultisig(9);
  pastTheMembers.AddSignature(SigOf(members_[0]), 8);
  struct Bad {
    platform::Bytes sig;
    std::string verdict;
  };
  for (const auto& c : std::vector<Bad>{
           {{0xff, 0xff, 0xff}, "[ERROR: invalid multisignature: "},
           {engine::crypto::cryptoamino::MultisigCodec().MustMarshalBinaryBare(pastTheMembers),
            "[ERROR: invalid multisignature: bit 8 names no member key] [multisig threshold: 2/3]\n"},
       }) {
    TxFile("bad-multi.json", multi_);
    tx_.Signatures = {types::StdSignature{multiPub_, c.sig}};
    r = Tx({"sign", File("bad-multi.json", *Cdc().MarshalJSON(tx_)), "--from", "alice", "--validate-signatures",
            "--offline", "-a", "1", "-s", "1"});
    EXPECT_EQ(r.err, "signatures validation failed");
    EXPECT_NE(r.out.find(fmt::format("  0: {}\t\t\t{}", multi_.String(), c.verdict)), std::string::npos) << r.out;
  }
  EXPECT_EQ(node.Connections(), 0);
}

}  // namespace
}  // namespace framework::x::auth::client::cli
