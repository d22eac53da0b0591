#include "framework/x/slashing/types/types.h"

#include <gtest/gtest.h>

#include "framework/types/errors/errors.h"
#include "framework/x/slashing/keeper/test_common.h"

namespace framework::x::slashing::types {
namespace {

namespace ft = framework::types;
using slashing::testing::InitSlashing;

Dec D(const char* s) { return Dec::MustNewDecFromStr(s); }

TEST(SlashingTypes, DefaultGenesisTextAndValidation) {
  InitSlashing();
  auto gs = DefaultGenesisState();
  EXPECT_TRUE(ValidateGenesis(gs));
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(gs),
            R"({"params":{"signed_blocks_window":"100","min_signed_per_window":"0.500000000000000000",)"
            R"("downtime_jail_duration":"86400000000000","slash_fraction_double_sign":"0.050000000000000000",)"
            R"("slash_fraction_downtime":"0.010000000000000000"},"signing_infos":{},"missed_blocks":{}})");
  EXPECT_EQ(gs.Params.String(),
            "Slashing Params:\n  SignedBlocksWindow:      100\n  MinSignedPerWindow:      0.500000000000000000\n"
            "  DowntimeJailDuration:    24h0m0s\n  SlashFractionDoubleSign: 0.050000000000000000\n"
            "  SlashFractionDowntime:   0.010000000000000000");
}

// The genesis bounds are stricter than the per-key checks; the first failing bound is reported.
TEST(SlashingTypes, GenesisBoundsAgainstPerKeyChecks) {
  struct Case {
    const char* name;
    void (*edit)(Params&);
    const char* genesisError;  // null: passes
    const char* key;
    const char* keyError;  // null: passes
  };
  const Case cases[] = {
      {"window 9", [](Params& p) { p.SignedBlocksWindow = 9; }, "signed blocks window must be at least 10, is 9",
       KeySignedBlocksWindow, nullptr},
      {"window 0", [](Params& p) { p.SignedBlocksWindow = 0; }, "signed blocks window must be at least 10, is 0",
       KeySignedBlocksWindow, "signed blocks window must be positive: 0"},
      {"jail 59s", [](Params& p) { p.DowntimeJailDuration = int64_t{59} * 1'000'000'000; },
       "downtime unblond duration must be at least 1 minute, is 59s", KeyDowntimeJailDuration, nullptr},
      {"jail 1ns", [](Params& p) { p.DowntimeJailDuration = 1; },
       "downtime unblond duration must be at least 1 minute, is 1ns", KeyDowntimeJailDuration, nullptr},
      {"jail 0", [](Params& p) { p.DowntimeJailDuration = 0; },
       "downtime unblond duration must be at least 1 minute, is 0s", KeyDowntimeJailDuration,
       "downtime jail duration must be positive: 0s"},
      {"downtime 0", [](Params& p) { p.SlashFractionDowntime = D("0"); }, nullptr, KeySlashFractionDowntime, nullptr},
      {"downtime 1", [](Params& p) { p.SlashFractionDowntime = D("1"); }, nullptr, KeySlashFractionDowntime, nullptr},
      {"downtime above 1", [](Params& p) { p.SlashFractionDowntime = D("1.000000000000000001"); },
       "slashing fraction downtime should be less than or equal to one and greater than zero, is "
       "1.000000000000000001",
       KeySlashFractionDowntime, "downtime slash fraction too large: 1.000000000000000001"},
      {"double sign negative", [](Params& p) { p.SlashFractionDoubleSign = D("-0.1"); },
       "slashing fraction double sign should be less than or equal to one and greater than zero, is "
       "-0.100000000000000000",
       KeySlashFractionDoubleSign, "double sign slash fraction cannot be negative: -0.100000000000000000"},
      {"min signed above 1", [](Params& p) { p.MinSignedPerWindow = D("1.5"); },
       "min signed per window should be less than or equal to one and greater than zero, is 1.500000000000000000",
       KeyMinSignedPerWindow, "min signed per window too large: 1.500000000000000000"},
      {"min signed 1", [](Params& p) { p.MinSignedPerWindow = D("1"); }, nullptr, KeyMinSignedPerWindow, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gs = DefaultGenesisState();
    c.edit(gs.Params);
    auto r = ValidateGenesis(gs);
    if (c.genesisError) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.genesisError);
    } else {
      EXPECT_TRUE(r);
    }
    auto table = ParamKeyTable();
    const auto* attr = table.Find(c.key);
    ASSERT_NE(attr, nullptr);
    for (auto& pair : gs.Params.GetParamSetPairs()) {
      if (pair.Key != c.key) continue;
      auto kr = attr->vfn(pair.Type->copy(pair.Value));
      if (c.keyError) {
        ASSERT_FALSE(kr);
        EXPECT_EQ(kr.error().Text(), c.keyError);
      } else {
        EXPECT_TRUE(kr) << kr.error().Text();
      }
    }
  }
  // A value of the wrong type names its type.
  auto r = validateSignedBlocksWindow(std::any(std::string("100")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid parameter type: string");
}

TEST(SlashingTypes, KeyLayout) {
  ConsAddress addr(platform::Bytes(20, 0xAB));
  platform::Bytes want{0x02};
  want.insert(want.end(), 20, 0xAB);
  want.insert(want.end(), {0x01, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(GetValidatorMissedBlockBitArrayKey(addr, 1), want);
  EXPECT_EQ(GetValidatorMissedBlockBitArrayKey(addr, 0x0102).at(21), 0x02);
  EXPECT_EQ(GetValidatorMissedBlockBitArrayKey(addr, 0x0102).at(22), 0x01);
  EXPECT_EQ(GetValidatorSigningInfoKey(addr).size(), 21u);
  EXPECT_EQ(GetValidatorSigningInfoAddress(GetValidatorSigningInfoKey(addr)), addr);
  try {
    (void)GetValidatorSigningInfoAddress(platform::Bytes{0x01, 0x02});
    FAIL() << "a short key was read";
  } catch (const platform::Panic& e) {
    EXPECT_STREQ(e.what(), "unexpected key length");
  }
}

TEST(SlashingTypes, MsgUnjail) {
  InitSlashing();
  auto empty = NewMsgUnjail(ValAddress());
  auto r = empty.ValidateBasic();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codespace(), "slashing");
  EXPECT_EQ(r.error().Code(), 2u);
  EXPECT_TRUE(NewMsgUnjail(ValAddress(platform::Bytes(5, 1))).ValidateBasic());

  auto msg = NewMsgUnjail(slashing::testing::ValAddr(7));
  EXPECT_EQ(msg.Route(), "slashing");
  EXPECT_EQ(msg.Type(), "unjail");
  EXPECT_EQ(msg.GetSigners().at(0), slashing::testing::AccOf(msg.ValidatorAddr));
  auto sign = msg.GetSignBytes();
  EXPECT_EQ(std::string(sign.begin(), sign.end()),
            R"({"type":"framework/MsgUnjail","value":{"address":")" + msg.ValidatorAddr.String() + R"("}})");
}

TEST(SlashingTypes, SigningInfoTextAndJson) {
  InitSlashing();
  auto info = NewValidatorSigningInfo(slashing::testing::ConsAddr(3), 7, 12, UnixEpoch(), false, 4);
  EXPECT_EQ(info.String(), "Validator Signing Info:\n  Address:               " + info.Address.String() +
                               "\n  Start Height:          7\n  Index Offset:          12\n"
                               "  Jailed Until:          1970-01-01 00:00:00 +0000 UTC\n"
                               "  Tombstoned:            false\n  Missed Blocks Counter: 4");
  auto json = ModuleCdc().MustMarshalJSON(info);
  EXPECT_EQ(json, R"({"address":")" + info.Address.String() +
                      R"(","start_height":"7","index_offset":"12","jailed_until":"1970-01-01T00:00:00Z",)"
                      R"("tombstoned":false,"missed_blocks_counter":"4"})");
  ValidatorSigningInfo back;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(json, back));
  EXPECT_EQ(back, info);
}

// Genesis documents come from outside: truncated, garbage and oversized sections give errors.
TEST(SlashingTypes, GenesisDecodingRefusesBadInput) {
  InitSlashing();
  const std::string good = ModuleCdc().MustMarshalJSON(DefaultGenesisState());
  const std::string bad[] = {
      good.substr(0, good.size() / 2),
      "garbage",
      R"({"params":{"signed_blocks_window":"1e400"}})",
      R"({"signing_infos":[]})",
      R"({"missed_blocks":{"x":{"index":"1"}}})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& text : bad) {
    GenesisState gs;
    EXPECT_FALSE(ModuleCdc().UnmarshalJSON(text, gs)) << text.substr(0, 60);
  }
  GenesisState gs;
  ASSERT_TRUE(ModuleCdc().UnmarshalJSON(good, gs));
  EXPECT_EQ(ModuleCdc().MustMarshalJSON(gs), good);
}

}  // namespace
}  // namespace framework::x::slashing::types
