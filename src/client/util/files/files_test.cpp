#include "client/util/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace client::util::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("files_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.mp4") << "x";
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FilesTest, DirExistAndCheckSourceExist) {
  EXPECT_EQ(DirExist(dir_.string()).value_or(false), true);
  EXPECT_EQ(DirExist((dir_ / "a.mp4").string()).value_or(true), false);
  EXPECT_FALSE(DirExist((dir_ / "missing").string()).has_value());

  EXPECT_EQ(CheckSourceExist((dir_ / "a.mp4").string()).value_or(false), true);
  auto missing = CheckSourceExist((dir_ / "missing").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  // A path through a file is neither present nor plainly absent: the failure is reported.
  auto notDir = CheckSourceExist((dir_ / "a.mp4" / "x").string());
  EXPECT_FALSE(notDir.has_value());
}

TEST(FilesJson, TreeRoundTripsWithItsKeys) {
  Files tree{true, 3, "root", {Files{false, 3, "a.cmp4", {}}}};
  nlohmann::json j = tree;
  EXPECT_EQ(j.dump(),
            R"({"content":[{"content":[],"is_dir":false,"name":"a.cmp4","size":3}],"is_dir":true,"name":"root","size":3})");
  Files back = j.get<Files>();
  ASSERT_EQ(back.content.size(), 1u);
  EXPECT_EQ(back.content[0].name, "a.cmp4");
  P2PFiles p = nlohmann::json::parse(R"({"is_dir":false,"size":9,"name":"x"})").get<P2PFiles>();
  EXPECT_EQ(p.size, 9);
  EXPECT_TRUE(p.content.empty());
}

}  // namespace
}  // namespace client::util::files
