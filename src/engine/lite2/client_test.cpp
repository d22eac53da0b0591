#include "engine/lite2/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/lite2/errors.h"
#include "engine/lite2/store/db/db.h"
#include "engine/lite2/test_util.h"
#include "platform/encoding/hex.h"

namespace engine::lite2 {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::encoding::HexEncodeUpper;

std::shared_ptr<store::Store> MemStore() {
  return std::shared_ptr<store::Store>(
      store::db::New(*platform::kv::NewDB("lite", platform::kv::kMemDBBackend, ""), kChainID));
}

struct ClientFixture : ::testing::Test {
  ValsPtr A = Vals({1, 2, 3, 4});
  ValsPtr B = Vals({5, 6, 7, 8});
  Chain chain{120, [this](int64_t h) { return h <= 33 ? A : B; }};
  std::shared_ptr<ChainProvider> primary = std::make_shared<ChainProvider>(chain, "primary");
  std::shared_ptr<store::Store> st = MemStore();

  TrustOptions Trust(int64_t h, std::chrono::nanoseconds period = 24h) { return {period, h, chain.Hash(h)}; }
  std::unique_ptr<Client> Make(TrustOptions o, std::vector<Option> opts = {}) {
    opts.insert(opts.begin(), RemoveNoLongerTrustedHeadersPeriod(0ns));
    auto c = NewClient(kChainID, std::move(o), primary, st, std::move(opts));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  std::vector<int64_t> Stored() {
    std::vector<int64_t> hs;
    for (int64_t h = 1; h <= 121; ++h) {
      if (*st->SignedHeader(h)) hs.push_back(h);
    }
    return hs;
  }
};

TEST_F(ClientFixture, InitialisesFromTrustOptions) {
  auto c = Make(Trust(3));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->LastTrustedHeight(), 3);
  EXPECT_EQ(c->TrustedSignedHeader()->Header->Hash(), chain.Hash(3));
  EXPECT_EQ(c->TrustedNextVals()->Hash(), chain.sets.at(4)->Hash());
  EXPECT_EQ((*st->ValidatorSet(4))->Hash(), A->Hash());

  for (const platform::Bytes& bad : {platform::Bytes{}, chain.Hash(4)}) {
    auto again = NewClient(kChainID, TrustOptions{24h, 5, bad}, primary, MemStore(),
                           {RemoveNoLongerTrustedHeadersPeriod(0ns)});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(),
              "expected header's hash " + HexEncodeUpper(bad) + ", but got " + HexEncodeUpper(chain.Hash(5)));
  }
  // A negative trusted height reaches the provider, which refuses it.
  auto neg = NewClient(kChainID, TrustOptions{24h, -1, {}}, primary, MemStore(), {RemoveNoLongerTrustedHeadersPeriod(0ns)});
  EXPECT_EQ(neg.error().Text(), "height -1 not found");
}

TEST_F(ClientFixture, RestartsFromTheStore) {
  Make(Trust(2), {SequentialVerification()})->VerifyHeaderAtHeight(5, Later()).value();
  ASSERT_EQ(Stored(), (std::vector<int64_t>{2, 3, 4, 5}));

  // Newest stored header at the trusted height with the trusted hash: the primary is not asked.
  primary->Reset();
  auto same = Make(Trust(5));
  EXPECT_EQ(*same->LastTrustedHeight(), 5);
  EXPECT_TRUE(primary->HeaderCalls().empty());
  EXPECT_EQ(primary->valsCalls, 0);

  // Stored below the trusted height: the stored header is compared with the primary's, then
  // the client starts at the trusted height; the older headers stay.
  primary->Reset();
  Make(Trust(9));
  EXPECT_EQ(primary->HeaderCalls(), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(Stored(), (std::vector<int64_t>{2, 3, 4, 5, 9}));

  // Stored above the trusted height: a "no" leaves everything; a "yes" rolls back.
  auto refused = NewClient(kChainID, Trust(3), primary, st,
                           {RemoveNoLongerTrustedHeadersPeriod(0ns), ConfirmationFunction([](const std::string& q) {
                              EXPECT_EQ(q.rfind("Rollback to 3 (", 0), 0u) << q;
                              return false;
                            })});
  EXPECT_EQ(refused.error().Text(), "rollback aborted");
  EXPECT_EQ(Stored(), (std::vector<int64_t>{2, 3, 4, 5, 9}));
  auto rolled = Make(Trust(3));
  EXPECT_EQ(*rolled->LastTrustedHeight(), 3);
  EXPECT_EQ(Stored(), (std::vector<int64_t>{2, 3}));
  // Below every stored header: the store empties and the client starts at the trusted height.
  Make(Trust(1));
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1}));
}

// A save cut short between its two writes leaves a header without its next validator set: the
// half pair is not trusted (a verification from it would have no set to check against) and the
// client starts again from the trust options.
TEST_F(ClientFixture, IncompleteStoredPairIsNotTrusted) {
  auto kv = *platform::kv::NewDB("lite", platform::kv::kMemDBBackend, "");
  st = std::shared_ptr<store::Store>(store::db::New(kv, kChainID));
  ASSERT_TRUE(st->SaveSignedHeaderAndNextValidatorSet(*chain.headers.at(6), *chain.sets.at(7)).has_value());
  ASSERT_TRUE(kv->Delete(platform::ToBytes("vs/" + kChainID + "/00000000000000000007")).has_value());
  primary->Reset();
  auto c = Make(Trust(6));
  ASSERT_TRUE(c);
  EXPECT_EQ(primary->HeaderCalls(), (std::vector<int64_t>{6}));
  EXPECT_EQ(c->TrustedNextVals()->Hash(), chain.sets.at(7)->Hash());
  EXPECT_TRUE(c->VerifyHeaderAtHeight(8, Later()).has_value());
}

TEST_F(ClientFixture, StoredHeaderOfAnotherChainHistory) {
  // The store holds a header at height 4 of a different history.
  Chain forked(6, [this](int64_t) { return A; });
  auto forkedHeader = forked.Sign(4, engine::types::BlockID{}, A, A, nullptr, platform::Bytes(32, 0xBB));
  ASSERT_TRUE(st->SaveSignedHeaderAndNextValidatorSet(*forkedHeader, *A).has_value());
  auto refused = NewClient(kChainID, Trust(4), primary, st,
                           {RemoveNoLongerTrustedHeadersPeriod(0ns), ConfirmationFunction([](const std::string&) {
                              return false;
                            })});
  EXPECT_EQ(refused.error().Text(), "refused to remove the stored headers despite hashes mismatch");
  auto c = Make(Trust(4));
  EXPECT_EQ(c->TrustedSignedHeader()->Header->Hash(), chain.Hash(4));
  EXPECT_EQ((*st->SignedHeader(4))->Header->Hash(), chain.Hash(4));
}

TEST_F(ClientFixture, SequentialVerification) {
  auto c = Make(Trust(1), {SequentialVerification()});
  primary->Reset();
  // The very next height: no interim header.
  ASSERT_TRUE(c->VerifyHeaderAtHeight(2, Later()).has_value());
  EXPECT_EQ(primary->HeaderCalls(), (std::vector<int64_t>{2}));
  primary->Reset();
  // Across the validator change at 34, every interim header is fetched, verified and stored.
  auto h = c->VerifyHeaderAtHeight(40, Later());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ((*h)->Header->Hash(), chain.Hash(40));
  std::vector<int64_t> want{40};
  for (int64_t i = 3; i < 40; ++i) want.push_back(i);
  EXPECT_EQ(primary->HeaderCalls(), want);
  EXPECT_EQ(Stored().size(), 40u);
  EXPECT_EQ(c->VerifyHeaderAtHeight(40, Later()).error().Text(), "header at more recent height #40 exists");
  EXPECT_EQ(c->VerifyHeaderAtHeight(7, Later()).error().Text(), "header at more recent height #40 exists");
}

TEST_F(ClientFixture, SkippingBisectsWhereTheTrustedSetCannotVouch) {
  auto c = Make(Trust(10));
  primary->Reset();
  auto h = c->VerifyHeaderAtHeight(100, Later());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  auto calls = primary->HeaderCalls();
  ASSERT_GE(calls.size(), 3u);
  // 10 cannot vouch for 100 (all of A left at 34), nor for 55; 32 it can.
  EXPECT_EQ(std::vector<int64_t>(calls.begin(), calls.begin() + 3), (std::vector<int64_t>{100, 55, 32}));
  auto stored = Stored();
  EXPECT_EQ(stored.front(), 10);
  EXPECT_EQ(stored.back(), 100);
  EXPECT_TRUE(std::ranges::find(stored, 32) != stored.end());
  EXPECT_TRUE(std::ranges::find(stored, 55) != stored.end());
  // Only verified pivots are stored, far fewer than the heights.
  EXPECT_LT(stored.size(), 12u);
  EXPECT_EQ(c->TrustedSignedHeader()->Header->Hash(), chain.Hash(100));

  // Without a change of validators, one verification covers the jump.
  primary->Reset();
  ASSERT_TRUE(c->VerifyHeaderAtHeight(120, Later()).has_value());
  EXPECT_EQ(primary->HeaderCalls(), (std::vector<int64_t>{120}));
}

// A forged header 20 is refused with the rules' error however the bisection reached it; the
// pivots that passed stay trusted, header 20 never is.
TEST_F(ClientFixture, ForgedHeadersAreRefused) {
  auto c = Make(Trust(10));
  const auto last = chain.headers.at(19)->Commit->BlockID;
  struct Case {
    std::string name;
    std::shared_ptr<engine::types::SignedHeader> forged;
    std::string prefix;
  } cases[] = {
      // Claims the trusted set but is signed by outsiders.
      {"outside keys", chain.Sign(20, last, A, A, B), "failed to verify the header #20: "},
      // A valid commit of the real set over a header with another application hash: the
      // signatures do not cover it.
      {"changed app hash",
       [&] {
         auto f = std::make_shared<engine::types::SignedHeader>(*chain.headers.at(20));
         auto hd = std::make_shared<engine::types::Header>(*f->Header);
         hd->AppHash = libs::bytes::HexBytes(platform::Bytes(32, 0x01));
         f->Header = hd;
         return f;
       }(),
       "failed to verify the header #20: h2.ValidateBasic failed: signedHeader commit signs block "},
      {"another chain id", chain.Sign(20, last, A, A, nullptr, platform::Bytes(32, 0xAA), std::nullopt, "evil-chain"),
       "failed to verify the header #20: h2.ValidateBasic failed: signedHeader belongs to another chain"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    primary->forge = [&](int64_t h) { return h == 20 ? cs.forged : nullptr; };
    auto r = c->VerifyHeaderAtHeight(20, Later());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(cs.prefix), std::string::npos) << r.error().Text();
    EXPECT_FALSE(IsErrNewValSetCantBeTrusted(r.error())) << r.error().Text();
    EXPECT_EQ(*st->SignedHeader(20), nullptr);
    EXPECT_LT(*c->LastTrustedHeight(), 20);
  }
  primary->forge = nullptr;
  EXPECT_TRUE(c->VerifyHeaderAtHeight(20, Later()).has_value());
}

// A primary that answers a pivot with a header of another height is refused; the bisection
// does not go round the same gap again.
TEST_F(ClientFixture, HeaderOfAnotherHeightIsRefused) {
  auto c = Make(Trust(10));
  primary->forge = [&](int64_t h) { return h == 55 ? chain.headers.at(100) : nullptr; };
  auto r = c->VerifyHeaderAtHeight(100, Later());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to obtain the header #55: expected a header of height 55, got 100");
  EXPECT_EQ(*c->LastTrustedHeight(), 10);
}

TEST_F(ClientFixture, WitnessMustAgree) {
  auto witness = std::make_shared<ChainProvider>(chain, "witness");
  auto c = Make(Trust(10), {AlternativeSources({witness})});
  ASSERT_TRUE(c->VerifyHeaderAtHeight(12, Later()).has_value());
  auto other = chain.Sign(13, engine::types::BlockID{}, A, A);
  witness->forge = [&](int64_t h) { return h == 13 ? other : nullptr; };
  auto r = c->VerifyHeaderAtHeight(13, Later());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "new header hash " + HexEncodeUpper(chain.Hash(13)) +
                                  " does not match one from alternative provider " + HexEncodeUpper(other->Header->Hash()));
  EXPECT_EQ(*c->LastTrustedHeight(), 12);
}

TEST_F(ClientFixture, TrustedHeaderAndExpiry) {
  auto c = Make(Trust(2, 100s), {SequentialVerification()});
  ASSERT_TRUE(c->VerifyHeaderAtHeight(5, HeaderTime(50)).has_value());
  EXPECT_EQ((*c->TrustedHeader(0, HeaderTime(50)))->Header->Height, 5);
  EXPECT_EQ((*c->TrustedHeader(3, HeaderTime(50)))->Header->Hash(), chain.Hash(3));
  EXPECT_EQ(*c->TrustedHeader(40, HeaderTime(50)), nullptr);
  EXPECT_EQ(c->TrustedHeader(-1, HeaderTime(50)).error().Text(), "negative height");
  // Header 3's time plus the period equals now: expired.
  auto expired = c->TrustedHeader(3, HeaderTime(103));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(IsErrOldHeaderExpired(expired.error()));
  EXPECT_EQ(expired.error().Text(),
            "old header has expired at " + HeaderTime(103).String() + " (now: " + HeaderTime(103).String() + ")");

  // The removal deletes from the bottom up to the first header still trusted.
  c->RemoveNoLongerTrustedHeaders(HeaderTime(103).Add(500000000));
  EXPECT_EQ(Stored(), (std::vector<int64_t>{4, 5}));
  // All expired: the store empties, the pair stays in memory and cannot move forward.
  c->RemoveNoLongerTrustedHeaders(HeaderTime(1000));
  EXPECT_TRUE(Stored().empty());
  EXPECT_NE(c->TrustedSignedHeader(), nullptr);
  auto r = c->VerifyHeaderAtHeight(6, HeaderTime(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsErrOldHeaderExpired(r.error())) << r.error().Text();
  c->RemoveNoLongerTrustedHeaders(HeaderTime(1000));  // an empty store: nothing to do

  // A trusting period of 0: the first verification fails at once.
  auto zero = NewClient(kChainID, Trust(2, 0s), primary, MemStore(), {RemoveNoLongerTrustedHeadersPeriod(0ns)});
  ASSERT_TRUE(zero.has_value());
  auto z = (*zero)->VerifyHeaderAtHeight(3, HeaderTime(50));
  ASSERT_FALSE(z.has_value());
  EXPECT_TRUE(IsErrOldHeaderExpired(z.error()));

  ASSERT_TRUE(c->Cleanup().has_value());
  EXPECT_EQ(c->TrustedSignedHeader(), nullptr);
  EXPECT_FALSE(c->VerifyHeaderAtHeight(7, HeaderTime(50)).has_value());
}

// The removal thread runs on its own period and ends with Stop.
TEST_F(ClientFixture, RemovalThread) {
  auto c = NewClient(kChainID, Trust(2, 1h), primary, st, {RemoveNoLongerTrustedHeadersPeriod(5ms)});
  ASSERT_TRUE(c.has_value());
  // The chain's headers are years old: the thread removes them all.
  for (int i = 0; i < 20000 && !Stored().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Stored().empty());
  (*c)->Stop();
  (*c)->Stop();
  EXPECT_EQ(*(*c)->LastTrustedHeight(), -1);
}

// Callers in parallel: verifications run one at a time and each ends with a consistent pair.
TEST_F(ClientFixture, ParallelCallers) {
  auto c = Make(Trust(1));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      for (int64_t h = 10 + i; h <= 110; h += 20) {
        if (c->VerifyHeaderAtHeight(h, Later())) ++ok;
        (void)c->TrustedHeader(0, Later());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(ok.load(), 0);
  auto top = c->TrustedSignedHeader();
  EXPECT_EQ(top->Header->Hash(), chain.Hash(top->Header->Height));
  EXPECT_EQ(c->TrustedNextVals()->Hash(), chain.sets.at(top->Header->Height + 1)->Hash());
}

}  // namespace
}  // namespace engine::lite2
