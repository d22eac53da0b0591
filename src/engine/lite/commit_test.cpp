#include "engine/lite/commit.h"

#include <gtest/gtest.h>

#include "engine/lite/errors.h"
#include "engine/state/test_util.h"
#include "engine/types/test_util.h"
#include "platform/encoding/hex.h"

namespace engine::lite {
namespace {

using engine::types::ValidatorSet;

const std::string kChain = "lite-chain";

// The set of test validators with the given seeds, power 10 each.
std::shared_ptr<ValidatorSet> Vals(std::vector<uint8_t> seeds) {
  std::vector<engine::types::ValidatorPtr> vs;
  for (auto s : seeds) {
    auto v = std::make_shared<engine::types::Validator>();
    auto pk = engine::types::testing::Key(s).PubKey();
    v->PubKey = pk;
    v->Address = libs::bytes::HexBytes(pk->Address());
    v->VotingPower = 10;
    vs.push_back(v);
  }
  return ValidatorSet::New(vs);
}

// A header of `height` naming `vals` and `next`, signed by `signers` (a set whose members the
// test keys cover; by default `vals` itself).
engine::types::SignedHeader Signed(int64_t height, const std::shared_ptr<ValidatorSet>& vals,
                                   const std::shared_ptr<ValidatorSet>& next,
                                   std::shared_ptr<ValidatorSet> signers = nullptr, std::string chain = kChain) {
  auto h = std::make_shared<engine::types::Header>();
  h->ChainID = chain;
  h->Height = height;
  h->Time = engine::state::testing::GenesisTime().Add(height * 1000000000LL);
  h->ValidatorsHash = libs::bytes::HexBytes(vals->Hash());
  h->NextValidatorsHash = libs::bytes::HexBytes(next->Hash());
  h->AppHash = libs::bytes::HexBytes(platform::Bytes(8, 0));
  h->ProposerAddress = vals->Validators[0]->Address;
  engine::types::BlockID id{libs::bytes::HexBytes(h->Hash()), engine::types::PartSetHeader{1, platform::Bytes(32, 7)}};
  auto& by = signers ? *signers : *vals;
  engine::types::SignedHeader sh;
  sh.Header = h;
  sh.Commit = engine::state::testing::SignCommit(by, chain, height, id, h->Time);
  return sh;
}

TEST(LiteFullCommit, ValidateFull) {
  auto a = Vals({1, 2, 3}), b = Vals({4, 5, 6});
  auto good = Signed(5, a, b);
  struct Case {
    std::string name;
    FullCommit fc;
    std::string error;  // empty: valid; else the text's start
  } cases[] = {
      {"complete", FullCommit{good, a, b}, ""},
      {"no validators", FullCommit{good, nullptr, b}, "need FullCommit.Validators"},
      {"validators differ", FullCommit{good, b, b}, "header has vhash "},
      {"no next validators", FullCommit{good, a, nullptr}, "need FullCommit.NextValidators"},
      {"next validators differ", FullCommit{good, a, a}, "header has next vhash "},
      {"other chain", FullCommit{Signed(5, a, b, nullptr, "other"), a, b}, "signedHeader belongs to another chain"},
      // The header names set a but the commit carries the signatures of set b.
      {"signed outside the set", FullCommit{Signed(5, a, b, b), a, b}, "wrong signature"},
  };
  for (auto& c : cases) {
    auto r = c.fc.ValidateFull(kChain);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Text();
    }
  }
  // A changed application hash no longer matches the block id the commit signs.
  auto forged = Signed(5, a, b);
  auto changed = std::make_shared<engine::types::Header>(*forged.Header);
  changed->AppHash = libs::bytes::HexBytes(platform::Bytes(8, 1));
  forged.Header = changed;
  auto r = FullCommit{forged, a, b}.ValidateFull(kChain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("signedHeader commit signs block"), std::string::npos) << r.error().Text();
  EXPECT_THROW((void)FullCommit{}.Height(), platform::Panic);
}

TEST(LiteBaseVerifier, Verify) {
  auto a = Vals({1, 2, 3}), b = Vals({4, 5, 6});
  auto v = NewBaseVerifier(kChain, 5, a);
  EXPECT_EQ(v->ChainID(), kChain);
  EXPECT_TRUE(v->Verify(Signed(5, a, b)));  // exactly at its height
  EXPECT_TRUE(v->Verify(Signed(9, a, a)));
  struct Case {
    std::string name;
    engine::types::SignedHeader sh;
    std::string error;
  } cases[] = {
      {"other chain", Signed(6, a, a, nullptr, "other"),
       "BaseVerifier chainID is lite-chain, cannot verify chainID other"},
      {"below its height", Signed(4, a, a), "BaseVerifier height is 5, cannot verify height 4"},
      {"other validators", Signed(6, b, b),
       "Validator set is different. Got " + platform::encoding::HexEncodeUpper(b->Hash()) + " want " +
           platform::encoding::HexEncodeUpper(a->Hash())},
      {"signed by keys outside the trusted set", Signed(6, a, a, b), "in verify: "},
      {"no commit", engine::types::SignedHeader{Signed(6, a, a).Header, nullptr},
       "in verify: signedHeader missing commit (precommit votes)"},
  };
  for (auto& c : cases) {
    auto r = v->Verify(c.sh);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
  }
  auto unexpected = v->Verify(Signed(6, b, b));
  EXPECT_FALSE(errors::IsErrUnknownValidators(unexpected.error()));
  EXPECT_THROW(NewBaseVerifier(kChain, 1, nullptr), platform::Panic);
  EXPECT_THROW(NewBaseVerifier(kChain, 1, ValidatorSet::New({})), platform::Panic);
}

TEST(LiteErrors, KindsSurviveWrapping) {
  auto nf = platform::Error::Wrap(platform::Error::Wrap(errors::ErrCommitNotFound(), "fetching"), "outer");
  EXPECT_TRUE(errors::IsErrCommitNotFound(nf));
  EXPECT_FALSE(errors::IsErrUnknownValidators(nf));
  EXPECT_EQ(nf.Text(), "outer: fetching: Commit not found by provider");
  auto uv = errors::ErrUnknownValidators("c", 7);
  EXPECT_TRUE(errors::IsErrUnknownValidators(platform::Error::Wrap(uv, "x")));
  EXPECT_EQ(uv.Text(), "Validators are unknown or missing for chain c and height 7");
  // A text equal to a kind's is not that kind.
  EXPECT_FALSE(errors::IsErrCommitNotFound(platform::Error("Commit not found by provider")));
}

}  // namespace
}  // namespace engine::lite
