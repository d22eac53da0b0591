#include "framework/types/level_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/kv/level_db.h"

namespace framework::types {
namespace {

namespace fs = std::filesystem;

class NewLevelDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "newleveldb-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NewLevelDBTest, OpensOrCreatesTheNamedFolder) {
  {
    auto db = NewLevelDB("application", (dir_ / "data").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->SetSync(platform::ToBytes("k"), platform::ToBytes("v")).has_value());
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "application.db"));
  auto again = NewLevelDB("application", (dir_ / "data").string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**(*again)->Get(platform::ToBytes("k")), platform::ToBytes("v"));
}

TEST_F(NewLevelDBTest, HeldDatabaseGivesAnError) {
  auto first = NewLevelDB("application", dir_.string());
  ASSERT_TRUE(first.has_value());
  auto second = NewLevelDB("application", dir_.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text().rfind("couldn't create db: Error initializing DB: ", 0), 0u)
      << second.error().Text();
}

}  // namespace
}  // namespace framework::types
