#include "engine/lite2/verifier.h"

#include <gtest/gtest.h>

#include "engine/lite2/errors.h"
#include "engine/lite2/test_util.h"
#include "platform/encoding/hex.h"

namespace engine::lite2 {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Lite2Verify, TrustLevelRange) {
  struct Case {
    int64_t num, den;
    bool ok;
  } cases[] = {{1, 3, true},  {2, 3, true},   {1, 1, true},   {1, 4, false},
               {4, 3, false}, {0, 0, false},  {-1, -3, false}, {1, -3, false},
               {INT64_MAX, INT64_MAX, true}, {4000000000000000000, 5000000000000000000, true}};
  for (const auto& c : cases) {
    auto r = ValidateTrustLevel({c.num, c.den});
    EXPECT_EQ(r.has_value(), c.ok) << c.num << "/" << c.den;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(),
                "trustLevel must be within [1/3, 1], given " + std::to_string(c.num) + "/" + std::to_string(c.den));
    }
  }
}

TEST(Lite2Verify, HeaderExpiresWhenItsPeriodReachesNow) {
  Chain chain(1, [](int64_t) { return Vals({1}); });
  const auto& h = *chain.headers.at(1);
  const auto t = h.Header->Time;
  EXPECT_TRUE(HeaderExpired(h, 10s, t.Add(10'000'000'000)));
  EXPECT_FALSE(HeaderExpired(h, 10s, t.Add(9'999'999'999)));
  EXPECT_TRUE(HeaderExpired(h, 0s, t));
}

// One table over the rules: which header pairs pass, and the failure of those that do not.
TEST(Lite2Verify, Rules) {
  const auto A = Vals({1, 2, 3, 4});
  const auto B = Vals({5, 6, 7, 8});
  Chain chain(10, [&](int64_t h) { return h <= 6 ? A : B; });
  const auto h1 = chain.headers.at(1);
  // Headers of height 2 and 4 made for the cases, signed by A unless said otherwise.
  engine::types::BlockID last = chain.headers.at(1)->Commit->BlockID;
  const auto sameTime = chain.Sign(2, last, A, A, nullptr, platform::Bytes(32, 0xAA), h1->Header->Time);
  const auto atNow = chain.Sign(2, last, A, A, nullptr, platform::Bytes(32, 0xAA), HeaderTime(100));
  const auto outsiders = chain.Sign(2, last, A, A, B);        // claims A, signed by B
  const auto otherChain = chain.Sign(2, last, A, A, nullptr, platform::Bytes(32, 0xAA), std::nullopt, "other-chain");
  const auto jumpByB = chain.Sign(4, last, B, B);             // a jump the trusted set A never signed

  struct Case {
    std::string name;
    std::shared_ptr<engine::types::SignedHeader> h2;
    ValsPtr h2Vals;
    ValsPtr h1Next = nullptr;  // A when null
    std::chrono::nanoseconds period = 1h;
    platform::gotext::Time now = HeaderTime(100);
    libs::math::Fraction level = DefaultTrustLevel;
    std::string err;  // empty: accepted; "<new val set>": ErrNewValSetCantBeTrusted
  };
  const std::string cant = "<new val set>";
  std::vector<Case> cases = {
      {"adjacent", chain.headers.at(2), A},
      {"non-adjacent, same set", chain.headers.at(5), A},
      {"adjacent without the trust level check, invalid level still refused", chain.headers.at(2), A, nullptr, 1h,
       HeaderTime(100), {1, 4}, "trustLevel must be within [1/3, 1], given 1/4"},
      {"expired trusted header", chain.headers.at(2), A, nullptr, 99s, HeaderTime(100), DefaultTrustLevel,
       "old header has expired at " + HeaderTime(100).String() + " (now: " + HeaderTime(100).String() + ")"},
      {"same time as the trusted header", sameTime, A, nullptr, 1h, HeaderTime(100), DefaultTrustLevel,
       "expected new header time " + h1->Header->Time.String() + " to be after old header time " +
           h1->Header->Time.String()},
      {"time equal to now", atNow, A, nullptr, 1h, HeaderTime(100), DefaultTrustLevel,
       "new header has a time from the future " + HeaderTime(100).String() + " (now: " + HeaderTime(100).String() +
           ")"},
      {"older height", chain.headers.at(1), A, nullptr, 1h, HeaderTime(100), DefaultTrustLevel,
       "expected new header height 1 to be greater than one of old header 1"},
      {"supplied validators differ", chain.headers.at(2), B, nullptr, 1h, HeaderTime(100), DefaultTrustLevel,
       "expected new header validators (" + platform::encoding::HexEncodeUpper(A->Hash()) +
           ") to match those that were supplied (" + platform::encoding::HexEncodeUpper(B->Hash()) + ")"},
      {"adjacent, next set not announced", chain.headers.at(2), A, B, 1h, HeaderTime(100), DefaultTrustLevel,
       "expected old header next validators (" + platform::encoding::HexEncodeUpper(B->Hash()) +
           ") to match those from new header (" + platform::encoding::HexEncodeUpper(A->Hash()) + ")"},
      {"another chain", otherChain, A, nullptr, 1h, HeaderTime(100), DefaultTrustLevel,
       "h2.ValidateBasic failed: signedHeader belongs to another chain 'other-chain' not 'lite2-chain'"},
      {"non-adjacent, trusted set signed nothing", jumpByB, B, nullptr, 1h, HeaderTime(100), DefaultTrustLevel, cant},
      {"non-adjacent, new set changed", chain.headers.at(8), B, nullptr, 1h, HeaderTime(100), DefaultTrustLevel, cant},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(kChainID, *h1, *(c.h1Next ? c.h1Next : A), *c.h2, *c.h2Vals, c.period, c.now, c.level);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else if (c.err == cant) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(IsErrNewValSetCantBeTrusted(r.error())) << r.error().Text();
      EXPECT_EQ(r.error().Text().rfind("cant trust new val set: invalid commit -- insufficient voting power: got 0", 0),
                0u)
          << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_FALSE(IsErrNewValSetCantBeTrusted(r.error()));
    }
  }
  // A header signed by keys outside its set is refused by the commit check, adjacent or not.
  auto r = Verify(kChainID, *h1, *A, *outsiders, *A, 1h, HeaderTime(100), DefaultTrustLevel);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsErrNewValSetCantBeTrusted(r.error()));
  EXPECT_TRUE(IsErrOldHeaderExpired(
      Verify(kChainID, *h1, *A, *chain.headers.at(2), *A, 0s, HeaderTime(100), DefaultTrustLevel).error()));
}

// Headers two apart with an unchanged set of total power 100: 34 of the trusted power among the
// signers is enough at 1/3, 33 is not; the new set's own two-thirds is checked either way.
TEST(Lite2Verify, TrustLevelOfNonAdjacentHeaders) {
  const auto trusted = Vals({1, 2, 3}, {34, 33, 33});
  Chain base(1, [&](int64_t) { return trusted; });
  const auto h1 = base.headers.at(1);
  const auto last = h1->Commit->BlockID;
  const auto with34 = Vals({1, 9}, {34, 66});
  const auto with33 = Vals({2, 9}, {33, 67});
  auto r34 = Verify(kChainID, *h1, *trusted, *base.Sign(3, last, with34, with34), *with34, 1h, HeaderTime(100),
                    DefaultTrustLevel);
  EXPECT_TRUE(r34.has_value()) << r34.error().Text();
  auto r33 = Verify(kChainID, *h1, *trusted, *base.Sign(3, last, with33, with33), *with33, 1h, HeaderTime(100),
                    DefaultTrustLevel);
  ASSERT_FALSE(r33.has_value());
  EXPECT_TRUE(IsErrNewValSetCantBeTrusted(r33.error()));
  EXPECT_EQ(r33.error().Text(), "cant trust new val set: invalid commit -- insufficient voting power: got 33, needed more than 33");
}

}  // namespace
}  // namespace engine::lite2
