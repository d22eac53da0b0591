#include "framework/x/slashing/keeper/keeper.h"

#include <gtest/gtest.h>

#include <random>

#include "framework/types/errors/errors.h"
#include "framework/x/distribution/abci.h"
#include "framework/x/distribution/keeper/invariants.h"
#include "framework/x/distribution/types/msgs.h"
#include "framework/x/slashing/keeper/test_common.h"

namespace framework::x::slashing::keeper {
namespace {

namespace ft = framework::types;
using testing::ConsAddr;
using testing::SlashFixture;

constexpr int64_t kPower = 100;  // 100,000,000 base units

size_t FlagEntries(const SlashFixture& f, uint8_t seed) {
  auto prefix = st::GetValidatorMissedBlockBitArrayPrefixKey(ConsAddr(seed));
  auto it = ft::KVStorePrefixIterator(*f.ctx.KVStore(*f.chain.store.slashing), prefix);
  size_t n = 0;
  for (; it->Valid(); it->Next()) ++n;
  return n;
}

std::string S(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> EventTypes(const SlashFixture& f) {
  std::vector<std::string> out;
  for (const auto& e : f.ctx.EventManager()->events()) out.push_back(e.Type);
  return out;
}

TEST(SlashingLiveness, HooksCreateRecordsOnce) {
  SlashFixture f;
  f.Create(1, kPower);
  auto info = f.Info(1);
  EXPECT_EQ(info.StartHeight, 1);
  EXPECT_EQ(info.IndexOffset, 0);
  EXPECT_EQ(info.JailedUntil, st::UnixEpoch());
  EXPECT_FALSE(info.Tombstoned);
  ASSERT_TRUE(f.k->GetPubkey(f.ctx, ConsAddr(1).Bytes()));
  EXPECT_TRUE((*f.k->GetPubkey(f.ctx, ConsAddr(1).Bytes()))->Equals(*testing::ConsKey(1)));
  // A later bonding keeps the record's start.
  f.NextBlock();
  f.k->AfterValidatorBonded(f.ctx, ConsAddr(1), testing::ValAddr(1));
  EXPECT_EQ(f.Info(1).StartHeight, 1);
  // Removal drops the key relation, and the lookup names the address.
  f.k->AfterValidatorRemoved(f.ctx, ConsAddr(1));
  auto gone = f.k->GetPubkey(f.ctx, ConsAddr(1).Bytes());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "address " + ConsAddr(1).String() + " not found");
}

TEST(SlashingLiveness, SigningEveryBlockWritesNoFlag) {
  SlashFixture f;
  f.Create(1, kPower);
  f.SignUntil(250, 1, kPower, true);
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 0);
  EXPECT_EQ(f.Info(1).IndexOffset, 249);
  EXPECT_EQ(FlagEntries(f, 1), 0u);
}

TEST(SlashingLiveness, SignedPositionClearsItsMiss) {
  SlashFixture f;
  f.Create(1, kPower);
  f.ctx = f.ctx.WithEventManager(std::make_shared<ft::EventManager>());
  f.SignUntil(2, 1, kPower, false);  // position 0 missed
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 1);
  EXPECT_EQ(EventTypes(f), std::vector<std::string>{"liveness"});
  const auto& attrs = f.ctx.EventManager()->events().back().Attributes;
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(S(attrs[0].Value), ConsAddr(1).String());
  EXPECT_EQ(S(attrs[1].Value), "1");
  EXPECT_EQ(S(attrs[2].Value), "2");
  // The stored bytes: key 0x02, the 20 address bytes, position 0 as 8 little-endian bytes; value
  // a length-prefixed boolean. The record sits under 0x01 and the address, its address first.
  auto store = f.ctx.KVStore(*f.chain.store.slashing);
  platform::Bytes flagKey{0x02};
  const auto cons = ConsAddr(1);
  const auto addr = cons.Bytes();
  flagKey.insert(flagKey.end(), addr.begin(), addr.end());
  flagKey.insert(flagKey.end(), 8, 0x00);
  ASSERT_TRUE(store->Get(flagKey));
  EXPECT_EQ(*store->Get(flagKey), (platform::Bytes{0x01, 0x01}));
  platform::Bytes infoKey{0x01};
  infoKey.insert(infoKey.end(), addr.begin(), addr.end());
  auto infoValue = store->Get(infoKey);
  ASSERT_TRUE(infoValue);
  ASSERT_GT(infoValue->size(), 23u);
  EXPECT_EQ((*infoValue)[0], infoValue->size() - 1);
  EXPECT_EQ((platform::Bytes(infoValue->begin() + 1, infoValue->begin() + 3)), (platform::Bytes{0x0a, 0x14}));
  EXPECT_EQ((platform::Bytes(infoValue->begin() + 3, infoValue->begin() + 23)),
            (platform::Bytes(addr.begin(), addr.end())));
  f.SignUntil(101, 1, kPower, true);  // positions 1..99
  EXPECT_TRUE(f.k->GetValidatorMissedBlockBitArray(f.ctx, ConsAddr(1), 0));
  f.SignUntil(102, 1, kPower, true);  // position 0 again
  EXPECT_FALSE(f.k->GetValidatorMissedBlockBitArray(f.ctx, ConsAddr(1), 0));
  EXPECT_EQ(*store->Get(flagKey), (platform::Bytes{0x01, 0x00}));
  EXPECT_EQ(FlagEntries(f, 1), 1u);  // the false flag stays stored
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 0);

  // A true flag under a counter of 0 leaves the counter at 0 when signed again.
  f.k->SetValidatorMissedBlockBitArray(f.ctx, ConsAddr(1), f.Info(1).IndexOffset % 100, true);
  f.SignUntil(f.Height() + 1, 1, kPower, true);
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 0);
}

// Bonded at height 1 with window 100 and fraction 0.5: the allowance is 50 misses and nothing
// is punished up to and including height 101.
TEST(SlashingLiveness, DowntimeBoundaries) {
  struct Case {
    const char* name;
    int64_t signUntil;    // signs heights 2..signUntil, then misses
    int64_t missUntil;    // misses until this height, then signs
    int64_t jailHeight;   // 0: never jailed up to height 300
  };
  const Case cases[] = {
      {"misses every block: first punished past start plus window", 1, 300, 102},
      {"51 misses in the window", 50, 101, 102},
      {"exactly 50 misses", 51, 101, 0},
      {"alternating: 50 of every 100", -1, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlashFixture f;
    f.Create(1, kPower);
    int64_t jailedAt = 0;
    while (f.Height() < 300 && jailedAt == 0) {
      f.NextBlock();
      const int64_t h = f.Height();
      bool signedBlock = c.signUntil < 0 ? (h % 2 == 0) : (h <= c.signUntil || h > c.missUntil);
      f.k->HandleValidatorSignature(f.ctx, ConsAddr(1), kPower, signedBlock);
      if (f.Val(1).IsJailed()) jailedAt = h;
      if (h <= 101) {
        ASSERT_EQ(jailedAt, 0) << "jailed at " << h;
      }
    }
    EXPECT_EQ(jailedAt, c.jailHeight);
    if (c.jailHeight == 0) {
      EXPECT_LE(f.Info(1).MissedBlocksCounter, 50);
    }
  }
}

TEST(SlashingLiveness, MinimumSignedRoundsHalfToEven) {
  struct Case {
    const char* fraction;
    int64_t window;
    int64_t minimum;
  };
  const Case cases[] = {{"0.505", 100, 50}, {"0.515", 100, 52}, {"0.5", 100, 50}, {"0.5", 11, 6}, {"0.5", 13, 6},
                        {"0.05", 10, 0}, {"1", 100, 100}};
  SlashFixture f;
  for (const auto& c : cases) {
    auto p = st::DefaultParams();
    p.MinSignedPerWindow = ft::Dec::MustNewDecFromStr(c.fraction);
    p.SignedBlocksWindow = c.window;
    f.k->SetParams(f.ctx, p);
    EXPECT_EQ(f.k->MinSignedPerWindow(f.ctx), c.minimum) << c.fraction << " of " << c.window;
  }
}

// The punishment: 1 % of the vote's power burnt, jailed for exactly one day whatever the
// parameter says, the window restarted and every flag gone; the start height stays.
TEST(SlashingLiveness, DowntimeJailing) {
  SlashFixture f;
  f.Create(1, kPower);
  auto p = st::DefaultParams();
  p.DowntimeJailDuration = int64_t{7200} * 1'000'000'000;
  f.k->SetParams(f.ctx, p);
  f.SignUntil(101, 1, kPower, false);
  ASSERT_FALSE(f.Val(1).IsJailed());
  f.ctx = f.ctx.WithEventManager(std::make_shared<ft::EventManager>());
  f.NextBlock();
  f.k->HandleValidatorSignature(f.ctx, ConsAddr(1), kPower, false);

  auto val = f.Val(1);
  EXPECT_TRUE(val.IsJailed());
  EXPECT_EQ(val.GetTokens().Int64(), 99'000'000);
  auto info = f.Info(1);
  auto t = f.ctx.BlockHeader().Time;
  EXPECT_EQ(info.JailedUntil, st::Time::Unix(t.seconds + 86'400, t.nanos));
  EXPECT_EQ(info.MissedBlocksCounter, 0);
  EXPECT_EQ(info.IndexOffset, 0);
  EXPECT_EQ(info.StartHeight, 1);
  EXPECT_EQ(FlagEntries(f, 1), 0u);
  EXPECT_EQ(EventTypes(f), (std::vector<std::string>{"liveness", "slash"}));
  const auto& slash = f.ctx.EventManager()->events().back().Attributes;
  ASSERT_EQ(slash.size(), 4u);
  EXPECT_EQ(S(slash[0].Key), "address");
  EXPECT_EQ(S(slash[1].Key), "power");
  EXPECT_EQ(S(slash[1].Value), "100");
  EXPECT_EQ(S(slash[2].Value), "missing_signature");
  EXPECT_EQ(S(slash[3].Key), "jailed");
  EXPECT_EQ(S(slash[3].Value), ConsAddr(1).String());

  // Already jailed: no second slash; the counter and flags go on as they are.
  f.SignUntil(f.Height() + 60, 1, kPower, false);
  EXPECT_EQ(f.Val(1).GetTokens().Int64(), 99'000'000);
  EXPECT_EQ(f.Info(1).MissedBlocksCounter, 60);
  EXPECT_EQ(FlagEntries(f, 1), 60u);
}

// The infraction is dated two blocks back: an undelegation made at height h - 2 shares the slash,
// one made at h - 3 does not.
TEST(SlashingLiveness, SlashIsDatedTwoBlocksBack) {
  for (int64_t back : {2, 3}) {
    SCOPED_TRACE(back);
    SlashFixture f;
    f.Create(1, kPower);
    auto del = testing::AccAddr(5);
    f.chain.Fund(f.ctx, del, 10'000'000);
    auto v = f.Val(1);
    ASSERT_TRUE(f.sk->Delegate(f.ctx, del, ft::Int::NewInt(10'000'000), ft::BondStatus::Unbonded, v, true));
    f.SignUntil(150 - back, 1, kPower, true);
    ASSERT_TRUE(f.sk->Undelegate(f.ctx, del, v.GetOperator(), ft::Dec::NewDec(10'000'000)));
    while (f.Height() < 149) f.NextBlock();
    auto info = f.Info(1);
    info.MissedBlocksCounter = 51;
    f.k->SetValidatorSigningInfo(f.ctx, ConsAddr(1), info);
    f.NextBlock();
    ASSERT_EQ(f.Height(), 150);
    f.k->HandleValidatorSignature(f.ctx, ConsAddr(1), kPower + 10, false);
    ASSERT_TRUE(f.Val(1).IsJailed());
    auto ubd = f.sk->GetUnbondingDelegation(f.ctx, del, v.GetOperator());
    ASSERT_TRUE(ubd);
    EXPECT_EQ(ubd->Entries.at(0).Balance.Int64(), back == 2 ? 9'900'000 : 10'000'000);
  }
}

TEST(SlashingLiveness, InconsistentStoresStopTheBlock) {
  SlashFixture f;
  f.Create(1, kPower, 1, false);  // key stored, never bonded
  f.NextBlock();
  try {
    f.k->HandleValidatorSignature(f.ctx, ConsAddr(1), kPower, true);
    FAIL();
  } catch (const platform::Panic& e) {
    EXPECT_EQ(std::string(e.what()), "Expected signing info for validator " + ConsAddr(1).String() + " but not found");
  }
  try {
    f.k->HandleValidatorSignature(f.ctx, ConsAddr(9), kPower, true);
    FAIL();
  } catch (const platform::Panic& e) {
    EXPECT_EQ(std::string(e.what()), "Validator consensus-address " + ConsAddr(9).String() + " not found");
  }
}

// Counters loaded from a genesis file at the edge of the range wrap the same way on every node.
TEST(SlashingLiveness, CountersAtTheEdgeOfTheRangeWrap) {
  SlashFixture f;
  f.Create(1, kPower);
  auto info = f.Info(1);
  info.StartHeight = INT64_MAX;
  info.IndexOffset = INT64_MAX;
  f.k->SetValidatorSigningInfo(f.ctx, ConsAddr(1), info);
  f.SignUntil(f.Height() + 1, 1, kPower, true);
  EXPECT_EQ(f.Info(1).IndexOffset, INT64_MIN);
  EXPECT_FALSE(f.Val(1).IsJailed());
}

TEST(SlashingLiveness, DoubleSignOperations) {
  SlashFixture f;
  f.Create(1, kPower);
  EXPECT_FALSE(f.k->IsTombstoned(f.ctx, ConsAddr(1)));
  f.k->Tombstone(f.ctx, ConsAddr(1));
  EXPECT_TRUE(f.k->IsTombstoned(f.ctx, ConsAddr(1)));
  EXPECT_THROW(f.k->Tombstone(f.ctx, ConsAddr(1)), platform::Panic);
  EXPECT_THROW(f.k->Tombstone(f.ctx, ConsAddr(9)), platform::Panic);
  EXPECT_THROW(f.k->JailUntil(f.ctx, ConsAddr(9), st::UnixEpoch()), platform::Panic);
  EXPECT_FALSE(f.k->IsTombstoned(f.ctx, ConsAddr(9)));
  f.k->Jail(f.ctx, ConsAddr(1));
  EXPECT_TRUE(f.Val(1).IsJailed());
  f.k->Slash(f.ctx, ConsAddr(1), f.k->SlashFractionDoubleSign(f.ctx), kPower, f.Height());
  EXPECT_EQ(f.Val(1).GetTokens().Int64(), 95'000'000);
}

// ---------------------------------------------------------------- unjail

TEST(SlashingUnjail, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*setup)(SlashFixture&);
    uint32_t code;
  };
  const Case cases[] = {
      {"unknown validator", [](SlashFixture&) {}, 1},
      {"no self-delegation",
       [](SlashFixture& f) {
         f.Create(1, kPower);
         ASSERT_TRUE(f.sk->Undelegate(f.ctx, testing::AccOf(testing::ValAddr(1)), testing::ValAddr(1),
                                      f.Val(1).DelegatorShares));
       },
       5},
      {"self-delegation below the minimum while not jailed",
       [](SlashFixture& f) {
         f.Create(1, kPower, kPower * 1'000'000);
         ASSERT_TRUE(f.sk->Undelegate(f.ctx, testing::AccOf(testing::ValAddr(1)), testing::ValAddr(1),
                                      ft::Dec::NewDec(1)));
         ASSERT_TRUE(f.Val(1).IsJailed());
         f.sk->Unjail(f.ctx, ConsAddr(1));
       },
       6},
      {"not jailed, no signing information", [](SlashFixture& f) { f.Create(1, kPower, 1, false); }, 4},
      {"jailed, no signing information",
       [](SlashFixture& f) {
         f.Create(1, kPower, 1, false);
         f.sk->Jail(f.ctx, ConsAddr(1));
       },
       1},
      {"tombstoned",
       [](SlashFixture& f) {
         f.Create(1, kPower);
         f.sk->Jail(f.ctx, ConsAddr(1));
         f.k->Tombstone(f.ctx, ConsAddr(1));
       },
       3},
      {"jail period not over",
       [](SlashFixture& f) {
         f.Create(1, kPower);
         f.sk->Jail(f.ctx, ConsAddr(1));
         auto t = f.ctx.BlockHeader().Time;
         f.k->JailUntil(f.ctx, ConsAddr(1), st::Time::Unix(t.seconds, t.nanos + 1));
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlashFixture f;
    c.setup(f);
    auto r = f.k->Unjail(f.ctx, testing::ValAddr(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Codespace(), "slashing");
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Text();
  }
}

TEST(SlashingUnjail, ReleasesAtTheJailEndThroughTheHandler) {
  SlashFixture f;
  f.Create(1, kPower);
  f.SignUntil(102, 1, kPower, false);
  ASSERT_TRUE(f.Val(1).IsJailed());
  const auto until = f.Info(1).JailedUntil;
  f.SignUntil(110, 1, kPower, false);  // jailed validators are still in the last commit for a while
  const auto before = f.Info(1);
  ASSERT_GT(before.MissedBlocksCounter, 0);

  auto handler = NewHandler(*f.k);
  auto msg = std::make_shared<st::MsgUnjail>(st::NewMsgUnjail(testing::ValAddr(1)));
  f.NextBlock();
  f.chain.store.header.Time = platform::proto::Time::Unix(until.UnixSeconds() - 1, 999999999);
  f.ctx = f.ctx.WithBlockHeader(f.chain.store.header);
  auto early = handler(f.ctx, msg);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Code(), 3u);
  EXPECT_EQ(early.error().Text(), "validator still jailed; cannot be unjailed");

  f.chain.store.header.Time = platform::proto::Time::Unix(until.UnixSeconds(), until.Nanosecond());
  f.ctx = f.ctx.WithBlockHeader(f.chain.store.header);
  auto res = handler(f.ctx, msg);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_FALSE(f.Val(1).IsJailed());
  auto after = f.Info(1);
  EXPECT_EQ(after.MissedBlocksCounter, 0);
  EXPECT_EQ(after.IndexOffset, before.IndexOffset);
  EXPECT_EQ(after.StartHeight, before.StartHeight);
  ASSERT_EQ(res->Events.size(), 1u);
  EXPECT_EQ(res->Events[0].Type, "message");
  EXPECT_EQ(S(res->Events[0].Attributes.at(0).Value), "slashing");
  EXPECT_EQ(S(res->Events[0].Attributes.at(1).Value), testing::ValAddr(1).String());

  // Another module's message is refused by name.
  auto other = handler(f.ctx, std::make_shared<distribution::types::MsgWithdrawValidatorCommission>());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), ft::errors::ErrUnknownRequest.Code());
  EXPECT_EQ(other.error().Text().rfind("unknown request: unrecognized slashing message type: ", 0), 0u);
}

// ---------------------------------------------------------------- queries

std::string Query(const SlashFixture& f, const std::vector<std::string>& path, const std::string& data,
                  std::optional<platform::Error>* err = nullptr) {
  engine::abci::types::RequestQuery req;
  req.Data = platform::ToBytes(data);
  auto r = NewQuerier(*f.k)(f.ctx, path, req);
  if (!r) {
    if (err) *err = r.error();
    return "<error>";
  }
  return std::string(r->begin(), r->end());
}

TEST(SlashingQuerier, Routes) {
  SlashFixture f;
  for (uint8_t s = 1; s <= 3; ++s) f.Create(s, kPower);
  auto params = Query(f, {"parameters"}, "");
  EXPECT_EQ(params,
            "{\n  \"signed_blocks_window\": \"100\",\n  \"min_signed_per_window\": \"0.500000000000000000\",\n"
            "  \"downtime_jail_duration\": \"86400000000000\",\n"
            "  \"slash_fraction_double_sign\": \"0.050000000000000000\",\n"
            "  \"slash_fraction_downtime\": \"0.010000000000000000\"\n}");

  auto one = Query(f, {"signingInfo"}, R"({"ConsAddress":")" + ConsAddr(2).String() + R"("})");
  EXPECT_NE(one.find("\"address\": \"" + ConsAddr(2).String() + "\""), std::string::npos) << one;

  std::optional<platform::Error> err;
  Query(f, {"signingInfo"}, R"({"ConsAddress":")" + ConsAddr(9).String() + R"("})", &err);
  EXPECT_EQ(err->Code(), 7u);
  EXPECT_EQ(err->Text(), "no validator signing info found: " + ConsAddr(9).String());
  Query(f, {"signingInfo"}, "{", &err);
  EXPECT_EQ(err->Code(), ft::errors::ErrJSONUnmarshal.Code());
  Query(f, {"nothing"}, "", &err);
  EXPECT_EQ(err->Text(), "unknown request: unknown slashing query endpoint: nothing");
  Query(f, {}, "", &err);
  EXPECT_EQ(err->Text(), "unknown request: unknown slashing query endpoint: ");

  auto count = [&](const std::string& page, const std::string& limit) {
    auto text = Query(f, {"signingInfos"}, R"({"Page":")" + page + R"(","Limit":")" + limit + R"("})");
    if (text == "[]") return 0;
    size_t n = 0;
    for (size_t at = text.find("\"address\""); at != std::string::npos; at = text.find("\"address\"", at + 1)) ++n;
    return static_cast<int>(n);
  };
  struct Page {
    const char* page;
    const char* limit;
    int n;
  };
  for (const auto& p : {Page{"0", "10", 0}, Page{"1", "0", 3}, Page{"1", "2", 2}, Page{"2", "2", 1},
                        Page{"3", "2", 0}, Page{"1", "-1", 0}, Page{"-1", "5", 0}, Page{"-1", "-1", 0},
                        Page{"9223372036854775807", "9223372036854775807", 0}}) {
    EXPECT_EQ(count(p.page, p.limit), p.n) << p.page << "/" << p.limit;
  }
  EXPECT_EQ(Query(f, {"signingInfos"}, R"({"Page":"0","Limit":"1"})"), "[]");
  // Limit 0 means the maximum number of validators.
  auto sp = staking::types::DefaultParams();
  sp.MaxValidators = 2;
  f.sk->SetParams(f.ctx, sp);
  EXPECT_EQ(count("1", "0"), 2);
}

// ---------------------------------------------------------------- property

namespace property {

// A seeded random run of blocks in which validators miss votes, get jailed for downtime, unjail,
// receive fees and delegations and pay out rewards: the distribution books stay balanced through
// the downtime slashes (distribution hears of them through the staking hooks), and every
// validator's missed counter stays within the flags it has stored.
TEST(SlashingProperty, DowntimeKeepsTheBooks) {
  SlashFixture f;
  std::mt19937_64 rng(19);
  auto p = st::DefaultParams();
  p.SignedBlocksWindow = 10;
  f.k->SetParams(f.ctx, p);
  const int missPercent[] = {0, 5, 40, 80};
  for (uint8_t s = 1; s <= 3; ++s) f.Create(s, 10 * s);
  (void)f.dk->BindValidatorPubkey(f.ctx, "", ConsAddr(1).String());
  f.dk->SetPreviousProposerConsAddr(f.ctx, ConsAddr(1));
  std::vector<std::pair<ft::AccAddress, ft::ValAddress>> delegations;
  for (uint8_t s = 1; s <= 3; ++s) delegations.emplace_back(testing::AccOf(testing::ValAddr(s)), testing::ValAddr(s));

  int jailings = 0, unjails = 0;
  for (int step = 0; step < 300; ++step) {
    f.NextBlock(3600);
    engine::abci::types::RequestBeginBlock req;
    req.Header = f.chain.store.header;
    for (const auto& v : f.sk->GetLastValidators(f.ctx)) {
      const auto seed = v.GetOperator().Bytes()[19];
      req.LastCommitInfo.Votes.push_back(SlashFixture::Vote(
          seed, v.GetConsensusPower(), static_cast<int>(rng() % 100) >= missPercent[seed]));
    }
    f.FundFees(static_cast<int64_t>(rng() % 50'000));
    auto addr = ConsAddr(static_cast<uint8_t>(1 + rng() % 3));
    auto a = addr.Bytes();
    req.Header.ProposerAddress = platform::Bytes(a.begin(), a.end());
    distribution::BeginBlocker(f.ctx, req, *f.dk);
    f.ctx = f.ctx.WithEventManager(std::make_shared<ft::EventManager>());
    BeginBlocker(f.ctx, req, *f.k);
    for (const auto& e : f.ctx.EventManager()->events()) jailings += e.Type == "slash";

    const auto seed = static_cast<uint8_t>(1 + rng() % 3);
    switch (rng() % 4) {
      case 0: {
        auto del = testing::AccAddr(static_cast<uint8_t>(rng() % 3));
        f.chain.Fund(f.ctx, del, 1'000'000);
        auto v = f.Val(seed);
        if (f.sk->Delegate(f.ctx, del, ft::Int::NewInt(1'000'000), ft::BondStatus::Unbonded, v, true)) {
          delegations.emplace_back(del, v.GetOperator());
        }
        break;
      }
      case 1: {
        auto& [d, v] = delegations[rng() % delegations.size()];
        auto [cache, write] = f.ctx.CacheContext();
        if (f.dk->WithdrawDelegationRewards(cache, d, v)) write();
        break;
      }
      case 2: {
        auto [cache, write] = f.ctx.CacheContext();
        if (f.dk->WithdrawValidatorCommission(cache, testing::ValAddr(seed))) write();
        break;
      }
      case 3: {
        auto [cache, write] = f.ctx.CacheContext();
        if (f.k->Unjail(cache, testing::ValAddr(seed))) {
          write();
          ++unjails;
        }
        break;
      }
    }
    f.sk->ApplyAndReturnValidatorSetUpdates(f.ctx);

    for (const auto& inv :
         {distribution::keeper::NonNegativeOutstandingInvariant(*f.dk), distribution::keeper::CanWithdrawInvariant(*f.dk),
          distribution::keeper::ReferenceCountInvariant(*f.dk), distribution::keeper::ModuleAccountInvariant(*f.dk)}) {
      auto [msg, broken] = inv(f.ctx);
      ASSERT_FALSE(broken) << "step " << step << ": " << msg;
    }
    f.k->IterateValidatorSigningInfos(f.ctx, [&](const ft::ConsAddress& c, const st::ValidatorSigningInfo& info) {
      int64_t flags = 0;
      f.k->IterateValidatorMissedBlockBitArray(f.ctx, c, [&](int64_t, bool missed) {
        flags += missed;
        return false;
      });
      EXPECT_GE(info.MissedBlocksCounter, 0);
      EXPECT_LE(info.MissedBlocksCounter, flags) << "step " << step;
      return false;
    });
  }
  EXPECT_GT(jailings, 0);
  EXPECT_GT(unjails, 0);
}

}  // namespace property

}  // namespace
}  // namespace framework::x::slashing::keeper
