#include "engine/rpc/core/env.h"

#include <gtest/gtest.h>

#include "engine/rpc/core/routes.h"

namespace engine::rpc::core {
namespace {

TEST(RPCEnv, GetHeight) {
  struct Case {
    std::optional<int64_t> requested;
    int64_t want;
    std::string err;
  } cases[] = {
      {std::nullopt, 10, ""},
      {10, 10, ""},
      {1, 1, ""},
      {11, 0, "height must be less than or equal to the current blockchain height"},
      {0, 0, "height must be greater than 0"},
      {-3, 0, "height must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto h = getHeight(10, c.requested);
    if (c.err.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error().Text();
      EXPECT_EQ(*h, c.want);
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().Text(), c.err);
    }
  }
}

TEST(RPCEnv, PerPageClamp) {
  std::pair<int64_t, int64_t> cases[] = {{0, 30}, {-5, 30}, {1, 1}, {100, 100}, {101, 100}, {500, 100}};
  for (auto [in, want] : cases) EXPECT_EQ(validatePerPage(in), want) << in;
}

TEST(RPCEnv, ValidatePage) {
  struct Case {
    int64_t page, perPage, total;
    int64_t want;
    std::string err;
  } cases[] = {
      {0, 30, 0, 1, ""},
      {1, 30, 0, 1, ""},
      {2, 30, 0, 0, "page should be within [0, 1] range, given 2"},
      {2, 30, 31, 2, ""},
      {3, 30, 31, 0, "page should be within [0, 2] range, given 3"},
      {-1, 30, 31, 0, "page should be within [0, 2] range, given -1"},
      {-1, 30, 0, 0, "page should be within [0, 1] range, given -1"},
      {2, 2, 3, 2, ""},
      {3, 2, 3, 0, "page should be within [0, 2] range, given 3"},
  };
  for (const auto& c : cases) {
    auto p = validatePage(c.page, c.perPage, c.total);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      EXPECT_EQ(*p, c.want);
    } else {
      ASSERT_FALSE(p.has_value()) << c.page;
      EXPECT_EQ(p.error().Text(), c.err);
    }
  }
  EXPECT_THROW((void)validatePage(1, 0, 5), platform::Panic);
  EXPECT_EQ(validateSkipCount(1, 30), 0);
  EXPECT_EQ(validateSkipCount(0, 30), 0);
  EXPECT_EQ(validateSkipCount(3, 30), 60);
}

TEST(RPCEnv, FilterMinMax) {
  struct Case {
    int64_t height, min, max;
    int64_t wantMin, wantMax;
    std::string err;
  } cases[] = {
      {100, 0, 0, 81, 100, ""},
      {100, 5, 10, 5, 10, ""},
      {100, 0, 500, 81, 100, ""},
      {100, 200, 0, 0, 0, "min height 200 can't be greater than max height 100"},
      {0, 0, 0, 0, 0, "min height 1 can't be greater than max height 0"},
      {100, -1, 0, 0, 0, "heights must be non-negative"},
      {100, 0, -1, 0, 0, "heights must be non-negative"},
      {5, 0, 0, 1, 5, ""},
  };
  for (const auto& c : cases) {
    auto r = filterMinMax(c.height, c.min, c.max, 20);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->first, c.wantMin);
      EXPECT_EQ(r->second, c.wantMax);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(RPCEnv, TxIndexEnabled) {
  std::pair<std::string, bool> cases[] = {{"on", true}, {"off", false}, {"On", false}, {"", false}};
  for (const auto& [text, want] : cases) {
    ctypes::ResultStatus st;
    st.NodeInfo.Other.TxIndex = text;
    EXPECT_EQ(ctypes::TxIndexEnabled(&st), want) << text;
  }
  EXPECT_FALSE(ctypes::TxIndexEnabled(nullptr));
}

}  // namespace
}  // namespace engine::rpc::core
