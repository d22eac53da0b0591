#include "framework/x/params/subspace/subspace.h"

#include <gtest/gtest.h>

#include "framework/codec/codec.h"
#include "framework/x/params/keeper.h"
#include "framework/x/testutil/store_fixture.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::params {
namespace {

using subspace::KeyTable;
using subspace::NewKeyTable;
using subspace::NewParamSetPair;
using subspace::ParamSetPairs;

platform::Result<void> AnyBool(const std::any& v) {
  if (!std::any_cast<bool>(&v)) {
    return platform::Err("invalid parameter type: " + subspace::TypeName(v));
  }
  return {};
}

platform::Result<void> PositiveU64(const std::any& v) {
  auto* p = std::any_cast<uint64_t>(&v);
  if (!p) return platform::Err("invalid parameter type: " + subspace::TypeName(v));
  if (*p == 0) return platform::Err("must be positive");
  return {};
}

// Two parameters of different types, as a module's record would hold them.
struct TestParams : subspace::ParamSet {
  uint64_t Limit = 7;
  bool Enabled = true;
  ParamSetPairs GetParamSetPairs() override {
    return {NewParamSetPair("Limit", &Limit, PositiveU64),
            NewParamSetPair("Enabled", &Enabled, AnyBool)};
  }
};

class SubspaceTest : public ::testing::Test {
 protected:
  SubspaceTest() : cdc_(codec::New()), keeper_(NewKeeper(*cdc_, fx_.params, fx_.tparams)) {
    TestParams p;
    space_ = keeper_.Subspace("test").WithKeyTable(NewKeyTable().RegisterParamSet(p));
  }
  std::string Stored(std::string_view key) {
    auto raw = space_.GetRaw(fx_.Ctx(), key);
    return raw ? std::string(raw->begin(), raw->end()) : "<absent>";
  }

  testutil::StoreFixture fx_;
  std::unique_ptr<codec::Codec> cdc_;
  Keeper keeper_;
  subspace::Subspace space_;
};

TEST(KeyTableTest, RegistrationFailures) {
  bool b = false;
  const struct {
    std::string key;
    bool validator;
    std::string text;
  } cases[] = {
      {"Max_Memo", true, "cannot register ParamSetPair with a non-alphanumeric parameter key"},
      {"", false, "cannot register ParamSetPair with an parameter empty key"},
      {"NoCheck", false, "cannot register ParamSetPair without a value validation function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto pair = NewParamSetPair(c.key, &b, c.validator ? subspace::ValueValidatorFn(AnyBool) : nullptr);
    EXPECT_PANIC(NewKeyTable().RegisterType(pair), c.text);
  }
  KeyTable t = NewKeyTable({NewParamSetPair("sendenabled", &b, AnyBool)});
  EXPECT_PANIC(t.RegisterType(NewParamSetPair("sendenabled", &b, AnyBool)), "duplicate parameter key");
  EXPECT_EQ(t.maxKeyLength(), 11u);
  EXPECT_EQ(NewKeyTable().maxKeyLength(), 0u);
}

TEST_F(SubspaceTest, KeeperNamesSubspacesOnce) {
  EXPECT_PANIC(keeper_.Subspace("test"), "subspace already occupied");
  EXPECT_PANIC(keeper_.Subspace(""), "cannot use empty string for subspace");
  auto [found, ok] = keeper_.GetSubspace("test");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(found.HasKeyTable());  // the keeper's record shares the attached table
  auto [missing, ok2] = keeper_.GetSubspace("bank");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(missing.Name(), "");
}

TEST_F(SubspaceTest, WithKeyTableOnlyOnceKeysExist) {
  auto fresh = keeper_.Subspace("fresh");
  fresh = fresh.WithKeyTable(NewKeyTable());
  fresh = fresh.WithKeyTable(NewKeyTable());  // an empty table does not count
  EXPECT_FALSE(fresh.HasKeyTable());
  EXPECT_PANIC(fresh.WithKeyTable(KeyTable()), "SetKeyTable() called with nil KeyTable");
  TestParams p;
  fresh = fresh.WithKeyTable(NewKeyTable().RegisterParamSet(p));
  EXPECT_PANIC(fresh.WithKeyTable(NewKeyTable()), "SetKeyTable() called on already initialized Subspace");
}

TEST_F(SubspaceTest, SetWritesJsonUnderPrefixAndMarksTransient) {
  auto ctx = fx_.Ctx();
  space_.Set(ctx, "Enabled", true);
  uint64_t limit = 256;
  space_.Set(ctx, "Limit", &limit);  // a pointer to a value of the registered type
  auto raw = ctx.KVStore(*fx_.params)->Get(platform::ToBytes("test/Enabled"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "true");
  EXPECT_EQ(Stored("Limit"), "\"256\"");
  EXPECT_TRUE(space_.Has(ctx, "Enabled"));
  EXPECT_TRUE(space_.Modified(ctx, "Enabled"));
  EXPECT_FALSE(space_.Modified(ctx, "Other"));
  fx_.Commit();
  EXPECT_FALSE(space_.Modified(fx_.Ctx(), "Enabled"));
  EXPECT_TRUE(space_.Has(fx_.Ctx(), "Enabled"));
  uint64_t got = 0;
  space_.Get(fx_.Ctx(), "Limit", got);
  EXPECT_EQ(got, 256u);
}

TEST_F(SubspaceTest, SetRefusesUnknownKeysAndOtherTypes) {
  auto ctx = fx_.Ctx();
  EXPECT_PANIC(space_.Set(ctx, "Enabled", std::string("true")), "type mismatch with registered table");
  EXPECT_PANIC(space_.Set(ctx, "Enabled", uint64_t{1}), "type mismatch with registered table");
  EXPECT_PANIC(space_.Set(ctx, "Missing", true), "parameter Missing not registered");
  EXPECT_EQ(Stored("Enabled"), "<absent>");
}

TEST_F(SubspaceTest, GetOfMissingValueRaisesGetIfExistsLeavesTarget) {
  auto ctx = fx_.Ctx();
  bool b = true;
  EXPECT_THROW(space_.Get(ctx, "Enabled", b), platform::Panic);
  space_.GetIfExists(ctx, "Enabled", b);
  EXPECT_TRUE(b);
  // A stored text of another type is a decoding failure.
  ctx.KVStore(*fx_.params)->Set(platform::ToBytes("test/Enabled"), platform::ToBytes("\"yes\""));
  EXPECT_THROW(space_.GetIfExists(ctx, "Enabled", b), platform::Panic);
}

TEST_F(SubspaceTest, ParamSetRoundTripAndValidation) {
  auto ctx = fx_.Ctx();
  TestParams p;
  p.Limit = 42;
  p.Enabled = false;
  space_.SetParamSet(ctx, p);
  TestParams back;
  space_.GetParamSet(ctx, back);
  EXPECT_EQ(back.Limit, 42u);
  EXPECT_FALSE(back.Enabled);

  TestParams bad;
  bad.Limit = 0;
  EXPECT_PANIC(space_.SetParamSet(ctx, bad), "value from ParamSetPair is invalid: must be positive");
  EXPECT_EQ(Stored("Limit"), "\"42\"");
}

TEST_F(SubspaceTest, ValidateAndUpdate) {
  auto ctx = fx_.Ctx();
  EXPECT_EQ(space_.Validate("Missing", true).error().Text(), "parameter Missing not registered");
  EXPECT_PANIC((void)space_.Update(ctx, "Missing", "true"), "parameter Missing not registered");
  EXPECT_EQ(space_.Validate("Limit", std::string("x")).error().Text(),
            "invalid parameter value: invalid parameter type: string");

  space_.Set(ctx, "Limit", uint64_t{5});
  auto refused = space_.Update(ctx, "Limit", "\"0\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid parameter value: must be positive");
  EXPECT_EQ(Stored("Limit"), "\"5\"");
  EXPECT_FALSE(space_.Update(ctx, "Limit", "not json"));
  EXPECT_EQ(Stored("Limit"), "\"5\"");
  ASSERT_TRUE(space_.Update(ctx, "Limit", "\"9\""));
  EXPECT_EQ(Stored("Limit"), "\"9\"");
  // A value never written starts from the zero value.
  ASSERT_TRUE(space_.Update(ctx, "Enabled", "true"));
  EXPECT_EQ(Stored("Enabled"), "true");
}

}  // namespace
}  // namespace framework::x::params
