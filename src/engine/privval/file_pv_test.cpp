#include "engine/privval/file_pv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/privval/test_util.h"
#include "engine/privval/write_file_atomic.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace engine::privval {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

// A stand-in for a vote or proposal whose sign bytes are "height|round|step|block|time".
class FakeTarget : public SignTarget {
 public:
  FakeTarget(int64_t h, int64_t r, int8_t s, std::string block, std::string ts)
      : h_(h), r_(r), s_(s), block_(std::move(block)), ts_(std::move(ts)) {}
  int64_t Height() const override { return h_; }
  int64_t Round() const override { return r_; }
  int8_t Step() const override { return s_; }
  platform::Bytes SignBytes(const std::string& chainID) const override {
    return platform::ToBytes(chainID + "|" + std::to_string(h_) + "|" + std::to_string(r_) + "|" +
                             std::to_string(s_) + "|" + block_ + "|" + ts_);
  }
  bool OnlyTimestampDiffers(platform::ByteView last, platform::ByteView now) const override {
    return WithoutTime(last) == WithoutTime(now);
  }
  void SetTimestampFrom(platform::ByteView last) override {
    std::string s = platform::ToString(last);
    ts_ = s.substr(s.rfind('|') + 1);
  }
  void SetSignature(platform::Bytes sig) override { signature = std::move(sig); }

  platform::Bytes signature;
  const std::string& ts() const { return ts_; }

 private:
  static std::string WithoutTime(platform::ByteView b) {
    std::string s = platform::ToString(b);
    return s.substr(0, s.rfind('|'));
  }
  int64_t h_, r_;
  int8_t s_;
  std::string block_, ts_;
};

FakeTarget Prevote(int64_t h, int64_t r, std::string block = "B", std::string ts = "t1") {
  return FakeTarget(h, r, VoteToStep(1), std::move(block), std::move(ts));
}
FakeTarget Precommit(int64_t h, int64_t r, std::string block = "B", std::string ts = "t1") {
  return FakeTarget(h, r, VoteToStep(2), std::move(block), std::move(ts));
}

TEST(FilePV, GeneratesWritesAndLoadsBothFiles) {
  TempDir t;
  auto keyPath = t.File("priv_validator_key.json"), statePath = t.File("priv_validator_state.json");
  FilePV pv = LoadOrGenFilePV(keyPath, statePath);
  EXPECT_EQ(ReadAll(statePath), "{\n  \"height\": \"0\",\n  \"round\": \"0\",\n  \"step\": 0\n}");
  std::string keyText = ReadAll(keyPath);
  auto j = nlohmann::ordered_json::parse(keyText);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "pub_key", "priv_key"}));
  EXPECT_EQ(j["address"], pv.GetAddress().String());
  EXPECT_EQ(j["address"].get<std::string>().size(), 40u);
  EXPECT_EQ(j["pub_key"]["type"], "zidudodaro/PubKeyEd25519");
  EXPECT_EQ(j["priv_key"]["type"], "zidudodaro/PrivKeyEd25519");
  EXPECT_EQ(keyText.back(), '}');
  EXPECT_EQ(fs::status(keyPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  FilePV again = LoadOrGenFilePV(keyPath, statePath);
  EXPECT_EQ(again.GetAddress(), pv.GetAddress());
  EXPECT_TRUE(again.Key.PrivKey.Equals(pv.Key.PrivKey));
  EXPECT_EQ(again.String(), "PrivValidator{" + pv.GetAddress().String() + " LH:0, LR:0, LS:0}");
}

TEST(FilePV, FilesHaveTheExactAminoJSONLayout) {
  FilePVKey key;
  key.PrivKey = crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 7));
  std::array<uint8_t, 32> pub{};
  std::copy(key.PrivKey.key.begin() + 32, key.PrivKey.key.end(), pub.begin());
  key.PubKey = crypto::ed25519::PubKeyEd25519(pub);
  key.Address = key.PubKey.Address();
  using platform::encoding::Base64Encode;
  EXPECT_EQ(key.ToJSON(), "{\n  \"address\": \"" + key.Address.String() +
                              "\",\n  \"pub_key\": {\n    \"type\": \"zidudodaro/PubKeyEd25519\",\n"
                              "    \"value\": \"" + Base64Encode(pub) +
                              "\"\n  },\n  \"priv_key\": {\n    \"type\": \"zidudodaro/PrivKeyEd25519\",\n"
                              "    \"value\": \"" + Base64Encode(key.PrivKey.key) + "\"\n  }\n}");
  auto back = DecodeKeyFile(key.ToJSON());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->PrivKey.Equals(key.PrivKey));

  FilePVLastSignState st;
  st.Height = -3;
  st.Round = 9007199254740993;  // beyond a double's exact range: kept as text
  st.Step = -1;
  st.Signature = {0xFB, 0xFF};
  st.SignBytes = {0x0A, 0xBC};
  EXPECT_EQ(st.ToJSON(),
            "{\n  \"height\": \"-3\",\n  \"round\": \"9007199254740993\",\n  \"step\": -1,\n"
            "  \"signature\": \"+/8=\",\n  \"signbytes\": \"0ABC\"\n}");
  auto stBack = DecodeStateFile(st.ToJSON());
  ASSERT_TRUE(stBack) << stBack.error().Text();
  EXPECT_EQ(stBack->Round, st.Round);
  EXPECT_EQ(stBack->Signature, st.Signature);
  EXPECT_EQ(stBack->SignBytes, st.SignBytes);
}

TEST(FilePV, DoubleSignGuard) {
  TempDir t;
  auto statePath = t.File("state.json");
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), statePath);

  auto v1 = Prevote(1, 0);
  ASSERT_TRUE(pv.SignVote("chain", v1).has_value());
  ASSERT_EQ(v1.signature.size(), 64u);
  EXPECT_TRUE(pv.GetPubKey()->VerifyBytes(v1.SignBytes("chain"), v1.signature));
  auto st = nlohmann::ordered_json::parse(ReadAll(statePath));
  EXPECT_EQ(st["height"], "1");
  EXPECT_EQ(st["round"], "0");
  EXPECT_EQ(st["step"], 2);
  EXPECT_EQ(st["signature"], platform::encoding::Base64Encode(v1.signature));
  EXPECT_EQ(st["signbytes"], platform::encoding::HexEncodeUpper(v1.SignBytes("chain")));
  const std::string stateAfterFirst = ReadAll(statePath);

  // The same vote again: the recorded signature, nothing written.
  auto same = Prevote(1, 0);
  ASSERT_TRUE(pv.SignVote("chain", same).has_value());
  EXPECT_EQ(same.signature, v1.signature);
  // Only a later time-stamp: the recorded time-stamp and signature come back.
  auto later = Prevote(1, 0, "B", "t9");
  ASSERT_TRUE(pv.SignVote("chain", later).has_value());
  EXPECT_EQ(later.ts(), "t1");
  EXPECT_EQ(later.signature, v1.signature);
  EXPECT_EQ(ReadAll(statePath), stateAfterFirst);
  // Another block at the same step is refused.
  auto other = Prevote(1, 0, "C");
  auto conflict = pv.SignVote("chain", other);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Text(), "error signing vote: conflicting data");
  EXPECT_TRUE(other.signature.empty());

  // Precommit after prevote is signed; a prevote after it is a regression.
  auto pc = Precommit(1, 0);
  ASSERT_TRUE(pv.SignVote("chain", pc).has_value());
  auto back = Prevote(1, 0);
  EXPECT_EQ(pv.SignVote("chain", back).error().Text(),
            "error signing vote: step regression at height 1 round 0. Got 2, last step 3");
  // A proposal in a higher round of the same height is signed.
  FakeTarget prop(1, 1, stepPropose, "P", "t2");
  ASSERT_TRUE(pv.SignProposal("chain", prop).has_value());
  FakeTarget oldRound(1, 0, stepPropose, "P", "t2");
  EXPECT_EQ(pv.SignProposal("chain", oldRound).error().Text(),
            "error signing proposal: round regression at height 1. Got 0, last round 1");
  auto low = Prevote(0, 5);
  EXPECT_EQ(pv.SignVote("chain", low).error().Text(), "error signing vote: height regression. Got 0, last height 1");

  // A restarted signer keeps the guard.
  FilePV restarted = LoadFilePV(t.File("key.json"), statePath);
  FakeTarget otherProp(1, 1, stepPropose, "Q", "t2");
  EXPECT_EQ(restarted.SignProposal("chain", otherProp).error().Text(), "error signing proposal: conflicting data");
  EXPECT_THROW(VoteToStep(3), platform::Panic);
}

TEST(FilePV, FailedStateWriteLeavesTheGuardUnchanged) {
  TempDir t;
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  auto v1 = Prevote(1, 0);
  ASSERT_TRUE(pv.SignVote("chain", v1).has_value());

  // The state file can no longer be written: the fault reaches the caller, nothing is handed out,
  // and the signer still remembers only what its file holds.
  pv.LastSignState.filePath = t.File("missing-folder/state.json");
  auto v2 = Prevote(2, 0, "X");
  EXPECT_THROW((void)pv.SignVote("chain", v2), platform::Panic);
  EXPECT_TRUE(v2.signature.empty());
  EXPECT_EQ(pv.LastSignState.Height, 1);
  EXPECT_EQ(pv.LastSignState.SignBytes, v1.SignBytes("chain"));

  // A retry must not be answered from a record that never reached the file.
  auto retry = Prevote(2, 0, "X");
  EXPECT_THROW((void)pv.SignVote("chain", retry), platform::Panic);
  EXPECT_TRUE(retry.signature.empty());
}

TEST(FilePV, CheckHRSEdgeCases) {
  FilePVLastSignState st;
  st.Height = 5;
  st.Round = 1;
  st.Step = 2;
  EXPECT_EQ(st.CheckHRS(5, 1, 2).error().Text(), "no SignBytes found");
  EXPECT_FALSE(*st.CheckHRS(5, 1, 3));
  EXPECT_FALSE(*st.CheckHRS(5, 2, 1));
  EXPECT_FALSE(*st.CheckHRS(6, 0, 0));
  st.SignBytes = {1};
  EXPECT_THROW((void)st.CheckHRS(5, 1, 2), platform::Panic);
  st.Signature = {2};
  EXPECT_TRUE(*st.CheckHRS(5, 1, 2));
  FilePVLastSignState noPath;
  EXPECT_THROW(noPath.Save(), platform::Panic);
  FilePVKey noKeyPath;
  EXPECT_THROW(noKeyPath.Save(), platform::Panic);
}

TEST(FilePV, LoadingTrustsOnlyThePrivateKeyAndReadsStates) {
  TempDir t;
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  auto j = nlohmann::ordered_json::parse(ReadAll(t.File("key.json")));
  j["address"] = std::string(40, 'A');
  j["pub_key"]["value"] = platform::encoding::Base64Encode(platform::Bytes(32, 7));
  std::ofstream(t.File("key.json"), std::ios::trunc) << j.dump(2);
  std::ofstream(t.File("state.json"), std::ios::trunc)
      << R"({"height":"7","round":"2","step":3,"signature":"AQI=","signbytes":"0a0B"})";
  FilePV loaded = LoadFilePV(t.File("key.json"), t.File("state.json"));
  EXPECT_EQ(loaded.GetAddress(), pv.GetAddress());
  EXPECT_TRUE(loaded.GetPubKey()->Equals(*pv.GetPubKey()));
  EXPECT_EQ(loaded.LastSignState.Height, 7);
  EXPECT_EQ(loaded.LastSignState.Step, 3);
  EXPECT_EQ(loaded.LastSignState.Signature, (platform::Bytes{1, 2}));
  EXPECT_EQ(loaded.LastSignState.SignBytes, (platform::Bytes{0x0a, 0x0b}));
  EXPECT_FALSE(DecodeStateFile(R"({"height":7,"round":"0","step":0})").has_value());
  EXPECT_FALSE(DecodeKeyFile(R"({"priv_key":{"type":"zidudodaro/PrivKeySecp256k1","value":""}})").has_value());

  FilePV empty = LoadFilePVEmptyState(t.File("key.json"), t.File("state.json"));
  EXPECT_EQ(empty.LastSignState.Height, 0);
  EXPECT_EQ(empty.LastSignState.filePath, t.File("state.json"));

  loaded.Reset();
  EXPECT_EQ(ReadAll(t.File("state.json")), "{\n  \"height\": \"0\",\n  \"round\": \"0\",\n  \"step\": 0\n}");
}

TEST(FilePV, UnreadableFilesEndTheProcess) {
  TempDir t;
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  fs::remove(t.File("state.json"));
  EXPECT_EXIT(LoadOrGenFilePV(t.File("key.json"), t.File("state.json")), testing::ExitedWithCode(1), "");
  std::ofstream(t.File("bad.json")) << "{";
  EXPECT_EXIT(LoadFilePV(t.File("bad.json"), t.File("state.json")), testing::ExitedWithCode(1), "");
}

// A key file whose private key lost its public half (the second 32 bytes all zero) is refused
// as a file that does not decode: the loader ends the process with the file's name and the
// reason, the upgrade of an old file leaves that file alone, and nothing is rewritten.
TEST(FilePV, KeyWithoutItsPublicHalfIsADecodingError) {
  TempDir t;
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  auto j = nlohmann::ordered_json::parse(ReadAll(t.File("key.json")));
  platform::Bytes priv(pv.Key.PrivKey.key.begin(), pv.Key.PrivKey.key.end());
  std::fill(priv.begin() + 32, priv.end(), 0);
  j["priv_key"]["value"] = platform::encoding::Base64Encode(priv);
  const std::string text = j.dump(2);
  std::ofstream(t.File("key.json"), std::ios::trunc) << text;
  std::ofstream(t.File("priv_validator.json")) << text;

  const std::string why = "priv_key: Expected PrivKeyEd25519 to include concatenated pubkey bytes";
  auto decoded = DecodeKeyFile(text);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), why);
  auto old = LoadOldFilePV(t.File("priv_validator.json"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), why);
  // The process ends with its message on standard output, sent to the error stream here so
  // that the death test can see it.
  const std::string message = "Error reading PrivValidator key from .*key\\.json: " + why;
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        (void)LoadFilePV(t.File("key.json"), t.File("state.json"));
      },
      testing::ExitedWithCode(1), message);
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        (void)LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
      },
      testing::ExitedWithCode(1), message);
  EXPECT_EQ(ReadAll(t.File("key.json")), text);
  EXPECT_EQ(ReadAll(t.File("priv_validator.json")), text);
}

TEST(FilePV, CrashBetweenTheFirstTwoWritesIsSurvived) {
  TempDir t;
  // A first start that died after writing the state file but before the key file.
  std::ofstream(t.File("state.json")) << "{\n  \"height\": \"0\",\n  \"round\": \"0\",\n  \"step\": 0\n}";
  // And a temporary file left by a write that died half-way.
  std::ofstream(t.File("write-file-atomic-123")) << "{\"hei";
  FilePV pv = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  EXPECT_TRUE(fs::exists(t.File("key.json")));
  FilePV again = LoadOrGenFilePV(t.File("key.json"), t.File("state.json"));
  EXPECT_EQ(again.GetAddress(), pv.GetAddress());
}

TEST(WriteFileAtomic, ReplacesWholeAndCleansUp) {
  TempDir t;
  auto target = t.File("f.json");
  ASSERT_TRUE(WriteFileAtomic(target, platform::AsBytes("first version"), 0600).has_value());
  ASSERT_TRUE(WriteFileAtomic(target, platform::AsBytes("v2"), 0600).has_value());
  EXPECT_EQ(ReadAll(target), "v2");
  int files = 0;
  for (auto& e : fs::directory_iterator(t.path)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);  // no temporary file left behind
  auto missing = WriteFileAtomic(t.File("no/such/f.json"), platform::AsBytes("x"), 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("open "), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path / "no"));
}

TEST(OldFilePV, UpgradeWritesTheNewFilesAndKeepsABackup) {
  TempDir t;
  FilePV gen = GenFilePV("", "");
  nlohmann::ordered_json old;
  old["address"] = gen.GetAddress().String();
  old["pub_key"] = {{"type", "zidudodaro/PubKeyEd25519"},
                    {"value", platform::encoding::Base64Encode(gen.Key.PubKey.key)}};
  old["last_height"] = "9";
  old["last_round"] = "1";
  old["last_step"] = 3;
  old["last_signature"] = "AQI=";
  old["last_signbytes"] = "0A0B";
  old["priv_key"] = {{"type", "zidudodaro/PrivKeyEd25519"},
                     {"value", platform::encoding::Base64Encode(gen.Key.PrivKey.key)}};
  std::ofstream(t.File("priv_validator.json")) << old.dump(2);
  auto loaded = LoadOldFilePV(t.File("priv_validator.json"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  FilePV pv = loaded->Upgrade(t.File("key.json"), t.File("state.json"));
  EXPECT_EQ(pv.GetAddress(), gen.GetAddress());
  EXPECT_TRUE(fs::exists(t.File("priv_validator.json.bak")));
  EXPECT_FALSE(fs::exists(t.File("priv_validator.json")));
  FilePV reread = LoadFilePV(t.File("key.json"), t.File("state.json"));
  EXPECT_EQ(reread.LastSignState.Height, 9);
  EXPECT_EQ(reread.LastSignState.Round, 1);
  EXPECT_EQ(reread.LastSignState.SignBytes, (platform::Bytes{0x0a, 0x0b}));
  EXPECT_FALSE(LoadOldFilePV(t.File("missing.json")).has_value());
}

}  // namespace
}  // namespace engine::privval
