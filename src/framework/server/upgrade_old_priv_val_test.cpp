#include "framework/server/upgrade_old_priv_val.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/config/config.h"
#include "engine/privval/file_pv.h"
#include "platform/encoding/base64.h"
#include "platform/testing/temp_dir.h"

namespace framework::server {
namespace {

namespace fs = std::filesystem;

class UpgradeOldPrivValFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "data");
    config_ = engine::config::DefaultConfig();
    config_.SetRoot(root_.string());
  }

  void WriteOld(const engine::privval::FilePV& pv) {
    nlohmann::ordered_json old;
    old["address"] = pv.GetAddress().String();
    old["pub_key"] = {{"type", "zidudodaro/PubKeyEd25519"},
                      {"value", platform::encoding::Base64Encode(pv.Key.PubKey.key)}};
    old["last_height"] = "12";
    old["last_round"] = "0";
    old["last_step"] = 2;
    old["priv_key"] = {{"type", "zidudodaro/PrivKeyEd25519"},
                       {"value", platform::encoding::Base64Encode(pv.Key.PrivKey.key)}};
    std::ofstream(config_.OldPrivValidatorFile()) << old.dump(2);
  }

  platform::testing::TempDir tmp_;
  fs::path root_;
  engine::config::Config config_;
};

TEST_F(UpgradeOldPrivValFileTest, ConvertsOnceAndKeepsABackup) {
  auto gen = engine::privval::GenFilePV("", "");
  WriteOld(gen);
  UpgradeOldPrivValFile(config_);
  EXPECT_FALSE(fs::exists(config_.OldPrivValidatorFile()));
  EXPECT_TRUE(fs::exists(config_.OldPrivValidatorFile() + ".bak"));
  auto pv = engine::privval::LoadFilePV(config_.PrivValidatorKeyFile(), config_.PrivValidatorStateFile());
  EXPECT_EQ(pv.GetAddress(), gen.GetAddress());
  EXPECT_EQ(pv.LastSignState.Height, 12);
  EXPECT_EQ(pv.LastSignState.Step, 2);
  // A second start finds no old file and leaves the new files as they are.
  pv.LastSignState.Height = 13;
  pv.Save();
  UpgradeOldPrivValFile(config_);
  EXPECT_EQ(engine::privval::LoadFilePV(config_.PrivValidatorKeyFile(), config_.PrivValidatorStateFile())
                .LastSignState.Height,
            13);
}

TEST_F(UpgradeOldPrivValFileTest, MissingOrUnreadableOldFileChangesNothing) {
  UpgradeOldPrivValFile(config_);
  EXPECT_FALSE(fs::exists(config_.PrivValidatorKeyFile()));
  EXPECT_FALSE(fs::exists(config_.PrivValidatorStateFile()));
  std::ofstream(config_.OldPrivValidatorFile()) << "{not json";
  UpgradeOldPrivValFile(config_);
  EXPECT_TRUE(fs::exists(config_.OldPrivValidatorFile()));
  EXPECT_FALSE(fs::exists(config_.PrivValidatorKeyFile()));
  EXPECT_FALSE(fs::exists(config_.PrivValidatorStateFile()));
}

}  // namespace
}  // namespace framework::server
