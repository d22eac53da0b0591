#include "util/trerr/trerr.h"
#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace util::trerr {
namespace {

TEST(TransTable, FirstPatternFoundWinsAndUnmatchedTextIsKept) {
  auto t = ParseTable(
      "# comment\n"
      "\n"
      "password verification failed\t密码错误\n"
      "insufficient (account )?funds\t余额不足\n"
      "funds\t资金问题\n"
      "^account key not exist$\t账户不存在\r\n");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Size(), 4u);
  struct Case {
    const char* text;
    const char* want;  // null: no match
  } cases[] = {
      {"password verification failed", "密码错误"},
      {"rpc: password verification failed: x", "密码错误"},  // searched, not anchored
      {"insufficient account funds; 1kqz < 5kqz", "余额不足"},
      {"not enough funds", "资金问题"},
      {"account key not exist", "账户不存在"},
      {"the account key not exist", nullptr},  // anchored pattern
      {"unknown", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = t->Translate(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(TransTable, LaterRegistrationReplacesMessageInPlace) {
  Table t;
  ASSERT_TRUE(t.Register("fee", "A").has_value());
  ASSERT_TRUE(t.Register("insufficient fee", "B").has_value());
  ASSERT_TRUE(t.Register("fee", "C").has_value());
  EXPECT_EQ(t.Size(), 2u);
  // "fee" keeps its first place, so it still wins over the later pattern, with the new message.
  EXPECT_EQ(t.Translate("insufficient fee").value_or(""), "C");
}

TEST(TransTable, BadLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"ok\tfine\nno tab here\n", "chain error table line 2: expected a pattern, a tab and a message"},
      {"\tmessage only\n", "chain error table line 1: expected a pattern, a tab and a message"},
      {"# c\n(unclosed\tx\n", "chain error table line 2: invalid pattern (unclosed: missing ): (unclosed"},
  };
  for (const auto& c : cases) {
    auto t = ParseTable(c.content);
    ASSERT_FALSE(t.has_value()) << c.content;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(TransTable, ShippedFileLoadsAndIsInstalled) {
  // Tests run in the build folder, where the table is copied beside the program.
  auto shipped = LoadTable("chain_errors.tsv");
  ASSERT_TRUE(shipped.has_value()) << shipped.error().Text();

  auto missing = LoadTable("/nonexistent/chain_errors.tsv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("/nonexistent/chain_errors.tsv"), std::string::npos);

  platform::testing::TempDir tmp;
  const auto& dir = tmp.path;
  {
    std::ofstream(dir / "t.tsv") << "account only exist\t钱包已存在\n";
  }
  auto loaded = LoadTable(dir / "t.tsv");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  InstallTable(std::move(*loaded));
  EXPECT_EQ(TransError("account only exist").Text(), "钱包已存在");
  EXPECT_EQ(TransError("something else").Text(), "something else");
  InstallTable(Table());
  EXPECT_EQ(TransError("account only exist").Text(), "account only exist");
}

}  // namespace
}  // namespace util::trerr
