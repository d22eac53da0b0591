#include "platform/gotext/tabwriter.h"

#include <gtest/gtest.h>

namespace platform::gotext {
namespace {

TEST(TabAlign, ColumnsSettleOverRunsOfLinesThatHaveThem) {
  struct Case {
    std::string in;
    int minwidth, padding;
    std::string want;
  } cases[] = {
      // Every cell of a column padded to the widest plus the padding; the last text stays.
      {"a\tbb\t\nccc\td\t\n", 1, 1, "a   bb \nccc d  \n"},
      {"ID\tCommand\tActive\nlonger-id\tx\ttrue\n", 4, 2,
       "ID         Command  Active\nlonger-id  x        true\n"},
      // A line without the column ends the run: the next run is sized on its own.
      {"aaaa\tb\nno tabs\nc\td\n", 1, 1, "aaaa b\nno tabs\nc d\n"},
      // Runes, not bytes, count.
      {"µµ\tx\nab\ty\n", 1, 1, "µµ x\nab y\n"},
      {"a\tb", 1, 1, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TabAlign(c.in, c.minwidth, c.padding), c.want) << c.in;
}

}  // namespace
}  // namespace platform::gotext
