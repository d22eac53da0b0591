#include "client/util/strings/strings.h"

#include <gtest/gtest.h>

namespace client::util::strings {
namespace {

TEST(StringBalance, TrimsFractionZeros) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"12.500000", "12.5"}, {"3.000000", "3"},     {"1.250000kqz", "1.25kqz"},
      {".000", ""},          {"100", "100"},        {"100kqz", "100kqz"},
      {"100.000", "100"},    {"0.000000kqz", "0kqz"}, {"10.010", "10.01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringBalance(c.in), c.want) << c.in;
}

TEST(StringCombineSpace, CollapsesRuns) {
  EXPECT_EQ(StringCombineSpace("a  b\t\n c"), "a b c");
  EXPECT_EQ(StringCombineSpace("  lead and trail \r\n"), " lead and trail ");
  EXPECT_EQ(StringCombineSpace("中文\t\t资源"), "中文 资源");
  EXPECT_EQ(StringCombineSpace(""), "");
  // The white-space class is blank, tab, line feed, form feed and carriage return only: a
  // vertical tab or a no-break space is kept as it is.
  EXPECT_EQ(StringCombineSpace("a\v\fb\xc2\xa0 c"), "a\v b\xc2\xa0 c");
}

}  // namespace
}  // namespace client::util::strings
