#include "platform/concurrency/inline_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace platform::concurrency::detail {
namespace {

// Elements that own memory, so a lost, doubled or unreleased element shows (the sanitizers
// report leaks and double frees), appended across the spill from the inline storage to the
// heap and across later growth there.
TEST(InlineVector, KeepsElementsAcrossGrowth) {
  constexpr size_t kInline = 4;
  for (size_t n : {size_t{0}, size_t{1}, kInline - 1, kInline, kInline + 1, 5 * kInline + 3}) {
    SCOPED_TRACE(n);
    InlineVector<std::unique_ptr<std::string>, kInline> v;
    const std::unique_ptr<std::string>* first = nullptr;
    for (size_t i = 0; i < n; ++i) {
      v.emplace_back(std::make_unique<std::string>(40, static_cast<char>('a' + i % 26)));
      if (i == 0) first = &v[0];
    }
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v.empty(), n == 0);
    size_t i = 0;
    for (const auto& p : v) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, std::string(40, static_cast<char>('a' + i % 26)));
      ++i;
    }
    EXPECT_EQ(i, n);
    // Within the inline room nothing moves.
    if (n > 0 && n <= kInline) {
      EXPECT_EQ(first, &v[0]);
    }
  }
}

}  // namespace
}  // namespace platform::concurrency::detail
