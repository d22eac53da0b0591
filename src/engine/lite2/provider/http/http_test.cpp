#include "engine/lite2/provider/http/http.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/lite2/test_util.h"

namespace engine::lite2::provider::http {
namespace {

using namespace lite2::testing;
template <class T>
using Ptr = std::shared_ptr<T>;
using platform::Result;

// A node with `members` validators (distinct keys) that pages them as the node's route does:
// a page past the last one is refused with the route's page-range error.
class FakeNode final : public SignStatusClient {
 public:
  explicit FakeNode(int members, std::string chain = kChainID) : chain_(std::move(chain)) {
    std::vector<uint8_t> seeds;
    for (int i = 0; i < members; ++i) {
      auto v = std::make_shared<engine::types::Validator>();
      uint8_t seed[32] = {};
      seed[0] = static_cast<uint8_t>(i);
      seed[1] = static_cast<uint8_t>(i >> 8);
      seed[2] = 0x77;
      auto pk = crypto::ed25519::GenPrivKeyFromSeed(seed).PubKey();
      v->PubKey = pk;
      v->Address = libs::bytes::HexBytes(pk->Address());
      v->VotingPower = 1;
      vals.push_back(v);
    }
  }
  std::vector<engine::types::ValidatorPtr> vals;
  std::vector<std::pair<std::optional<int64_t>, int64_t>> asked;  // (height, page)
  std::optional<int64_t> commitAsked = -5;

  Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page,
                                                   int64_t perPage) override {
    asked.emplace_back(height, page);
    const int64_t total = static_cast<int64_t>(vals.size());
    const int64_t pages = std::max<int64_t>(1, (total + perPage - 1) / perPage);
    if (page < 1 || page > pages) {
      return platform::Err(fmt::format("Validators: page should be within [0, {}] range, given {}", pages, page));
    }
    auto r = std::make_shared<ctypes::ResultValidators>();
    r->BlockHeight = height.value_or(42);
    for (int64_t i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i) r->Validators.push_back(vals[i]);
    return r;
  }
  Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height) override {
    commitAsked = height;
    Chain chain(2, [](int64_t) { return Vals({1}); }, chain_);
    auto r = std::make_shared<ctypes::ResultCommit>();
    r->SignedHeader = *chain.headers.at(height.value_or(2));
    return r;
  }
  Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t>) override { return platform::Err("unused"); }
  Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t>) override {
    return platform::Err("unused");
  }
  Result<Ptr<ctypes::ResultStatus>> Status() override { return platform::Err("unused"); }
  Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes&, bool) override { return platform::Err("unused"); }
  Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string&, bool, int64_t, int64_t) override {
    return platform::Err("unused");
  }

 private:
  std::string chain_;
};

TEST(Lite2HTTPProvider, ValidatorPages) {
  struct Case {
    int members;
    std::vector<int64_t> pages;  // pages asked, in order
  } cases[] = {{3, {1}}, {250, {1, 2, 3}}, {100, {1, 2}}, {200, {1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto node = std::make_shared<FakeNode>(c.members);
    http p(kChainID, node);
    auto set = p.ValidatorSet(7);
    // Before the mend a list that ended on a full page failed with the node's page-range error.
    ASSERT_TRUE(set.has_value()) << set.error().Text();
    EXPECT_EQ((*set)->Size(), c.members);
    std::vector<int64_t> pages;
    for (auto& [h, page] : node->asked) {
      EXPECT_EQ(h, 7);
      pages.push_back(page);
    }
    EXPECT_EQ(pages, c.pages);
  }
}

TEST(Lite2HTTPProvider, HeightsAndChain) {
  auto node = std::make_shared<FakeNode>(1);
  http p(kChainID, node);
  EXPECT_EQ(p.ChainID(), kChainID);
  EXPECT_EQ(p.SignedHeader(-1).error().Text(), "expected height >= 0, got height -1");
  EXPECT_EQ(p.ValidatorSet(-1).error().Text(), "expected height >= 0, got height -1");
  // Height 0 reaches the node as no height: its newest.
  auto newest = p.SignedHeader(0);
  ASSERT_TRUE(newest.has_value()) << newest.error().Text();
  EXPECT_EQ(node->commitAsked, std::nullopt);
  EXPECT_EQ((*newest)->Header->Height, 2);
  ASSERT_TRUE(p.ValidatorSet(0).has_value());
  EXPECT_EQ(node->asked.back().first, std::nullopt);

  http other("another-chain", node);
  EXPECT_EQ(other.SignedHeader(1).error().Text(), "expected chainID another-chain, got lite2-chain");
}

// A node that lists one validator twice is refused with the set's error; nothing crashes.
TEST(Lite2HTTPProvider, RefusedValidatorList) {
  auto node = std::make_shared<FakeNode>(2);
  node->vals[1] = node->vals[0];
  http p(kChainID, node);
  auto set = p.ValidatorSet(3);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().Text().find("duplicate"), std::string::npos) << set.error().Text();
}

}  // namespace
}  // namespace engine::lite2::provider::http
