#include "engine/types/genesis.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/types/codec.h"
#include "engine/types/test_util.h"
#include "engine/types/validator_set.h"
#include "platform/encoding/base64.h"
#include "platform/testing/temp_dir.h"

namespace engine::types {
namespace {

using testing::Key;

std::string KeyJSON(uint8_t seed) {
  const auto raw = Key(seed).PubKey()->Bytes();  // prefix, length, 32 key bytes
  const platform::Bytes key(raw.end() - 32, raw.end());
  return R"({"type":"zidudodaro/PubKeyEd25519","value":")" + platform::encoding::Base64Encode(key) + R"("})";
}

std::string Doc(std::string_view chainID, std::string_view validators, std::string_view extra = "") {
  return fmt::format(R"({{"genesis_time":"2020-09-13T12:26:40.5Z","chain_id":"{}"{}{},"app_hash":""}})",
                     chainID, validators.empty() ? "" : fmt::format(R"(,"validators":[{}])", validators),
                     extra);
}

using platform::testing::TempDir;

TEST(GenesisTest, CompletesDefaultsAndAddresses) {
  InitCodec();
  const std::string v = R"({"address":"","pub_key":)" + KeyJSON(1) + R"(,"power":"10","name":"one"})";
  auto doc = GenesisDocFromJSON(Doc("test-chain", v, R"(,"app_state":{"accounts": [1, 2]})"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  ASSERT_TRUE(doc->ConsensusParams.has_value());
  EXPECT_TRUE(doc->ConsensusParams->Equals(DefaultConsensusParams()));
  ASSERT_EQ(doc->Validators.size(), 1u);
  EXPECT_EQ(doc->Validators[0].Address, libs::bytes::HexBytes(Key(1).PubKey()->Address()));
  EXPECT_EQ(doc->Validators[0].Power, 10);
  EXPECT_EQ(doc->GenesisTime, platform::gotext::Time::Unix(1600000000, 500000000));
  EXPECT_EQ(doc->AppState.text, R"({"accounts": [1, 2]})");
  auto set = ValidatorSet::New({Validator::New(Key(1).PubKey(), 10)});
  EXPECT_EQ(doc->ValidatorHash(), set->Hash());

  // A zero genesis time becomes the current time.
  auto noTime = GenesisDocFromJSON(R"({"genesis_time":"0001-01-01T00:00:00Z","chain_id":"c","app_hash":""})");
  ASSERT_TRUE(noTime.has_value());
  EXPECT_GT(noTime->GenesisTime.UnixSeconds(), 1600000000);
}

TEST(GenesisTest, RefusalsWithTheirTexts) {
  InitCodec();
  const std::string key1 = KeyJSON(1);
  const std::string addr2 = libs::bytes::HexBytes(Key(2).PubKey()->Address()).String();
  const std::string addr1 = libs::bytes::HexBytes(Key(1).PubKey()->Address()).String();
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Doc("", ""), "genesis doc must include non-empty chain_id"},
      {Doc(std::string(51, 'c'), ""), "chain_id in genesis doc is too long (max: 50)"},
      {Doc(std::string(50, 'c'), ""), ""},
      {Doc("c", "", R"(,"consensus_params":{"block":{"max_bytes":"0","max_gas":"-1","time_iota_ms":"1000"},"evidence":{"max_age_num_blocks":"1","max_age_duration":"1"},"validator":{"pub_key_types":["ed25519"]}})"),
       "block.MaxBytes must be greater than 0. Got 0"},
      {Doc("c", R"({"address":"","pub_key":)" + key1 + R"(,"power":"0","name":"z"})"),
       "the genesis file cannot contain validators with no voting power: { " +
           Key(1).PubKey()->String() + " 0 z}"},
      {Doc("c", R"({"address":")" + addr2 + R"(","pub_key":)" + key1 + R"(,"power":"5","name":"w"})"),
       "incorrect address for validator {" + addr2 + " " + Key(1).PubKey()->String() +
           " 5 w} in the genesis file, should be " + addr1},
      {Doc("c", R"({"address":"","pub_key":null,"power":"5","name":"n"})"),
       "the genesis file contains a validator without pub_key: { <nil> 5 n}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = GenesisDocFromJSON(cases[i].json);
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
  EXPECT_FALSE(GenesisDocFromJSON("{").has_value());
}

TEST(GenesisTest, SaveAndReadBack) {
  InitCodec();
  TempDir dir;
  const std::string v = R"({"address":"","pub_key":)" + KeyJSON(3) + R"(,"power":"7","name":"v"})";
  auto doc = GenesisDocFromJSON(Doc("chain-a", v, R"(,"app_state":{"k":"v"})"));
  ASSERT_TRUE(doc.has_value());
  const auto file = (dir.path / "genesis.json").string();
  ASSERT_TRUE(doc->SaveAs(file).has_value());
  // Created with mode 0644 (less what the process umask takes away).
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms(0133),
            std::filesystem::perms::none);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("{\n  \"genesis_time\": \"2020-09-13T12:26:40.5Z\",\n  \"chain_id\": \"chain-a\",\n  \"consensus_params\": {\n    \"block\": {\n      \"max_bytes\": \"22020096\","))
      << text;
  auto back = GenesisDocFromFile(file);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->ChainID, "chain-a");
  EXPECT_EQ(back->Validators[0].Address, doc->Validators[0].Address);
  EXPECT_TRUE(back->Validators[0].PubKey->Equals(*doc->Validators[0].PubKey));
  EXPECT_EQ(Cdc().MustMarshalJSON(*back), Cdc().MustMarshalJSON(*doc));

  auto missing = GenesisDocFromFile((dir.path / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("Couldn't read GenesisDoc file: "));
  {
    std::ofstream bad(dir.path / "bad.json");
    bad << R"({"genesis_time":"2020-01-01T00:00:00Z","chain_id":"","app_hash":""})";
  }
  auto invalid = GenesisDocFromFile((dir.path / "bad.json").string());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "Error reading GenesisDoc at " + (dir.path / "bad.json").string() +
                                        ": genesis doc must include non-empty chain_id");
}

}  // namespace
}  // namespace engine::types
