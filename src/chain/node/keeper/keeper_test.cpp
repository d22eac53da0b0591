#include "chain/node/keeper/keeper.h"

#include <gtest/gtest.h>

#include "chain/node/keeper/keys.h"
#include "chain/testutil/keeper_fixture.h"
#include "platform/amino/amino.h"

namespace chain::node::keeper {
namespace {

using testutil::Addr;
using framework::types::Int;
using framework::types::NewCoin;

Coins Kqz(int64_t n) { return Coins(std::vector<Coin>{NewCoin("kqz", Int::NewInt(n))}); }

class KeeperTest : public ::testing::Test {
 protected:
  testutil::KeeperFixture f{util::AuthorizeMapObj{{{"zuln" + std::string(40, 'a'), ""}}}};
  Context ctx = f.Ctx();
  const Keeper& k = *f.keeper;

  bool Create(const std::string& hash, const AccAddress& creator, int64_t price = 5) {
    t::Files files{false, 100, "movie.mp4", {}};
    return k.CreateCopyright(ctx, hash, "pre", "video", "Title", Kqz(price), Kqz(1), creator, files, 100, 42,
                             1'700'000'100, 1'700'000'000, "0.5", "1.2.3.4", "0.01", "author", "origin", "mp4");
  }
};

TEST_F(KeeperTest, CreateStoresOnceAndEditKeepsWhatItDoesNotEdit) {
  EXPECT_FALSE(k.IsDataHashPresent(ctx, "QmA"));
  EXPECT_EQ(k.GetCopyright(ctx, "QmA").Status, 0);
  ASSERT_TRUE(Create("QmA", Addr(1)));
  EXPECT_FALSE(Create("QmA", Addr(2), 9));  // refused: the first record stays
  auto c = k.GetCopyright(ctx, "QmA");
  EXPECT_EQ(c.Status, 1);
  EXPECT_EQ(c.Creator, Addr(1));
  EXPECT_EQ((c.Price).String(), Kqz(5).String());
  EXPECT_EQ(c.Files_.Name, "movie.mp4");

  ASSERT_TRUE(k.EditorCopyright(ctx, "QmA", "New", "0.7", "5.6.7.8", "0.02", "other", Kqz(8), 1, 2));
  c = k.GetCopyright(ctx, "QmA");
  EXPECT_EQ(c.Title, "New");
  EXPECT_EQ((c.Price).String(), Kqz(8).String());
  EXPECT_EQ(c.PublishTime, 2);
  EXPECT_EQ(c.Creator, Addr(1));
  EXPECT_EQ(c.Status, 1);
  EXPECT_EQ(c.Files_.Name, "movie.mp4");
  EXPECT_EQ((c.PublishPrice).String(), Kqz(1).String());
}

TEST_F(KeeperTest, EditAndAuthorChangeOfAnAbsentRecordStoreNothing) {
  EXPECT_FALSE(k.EditorCopyright(ctx, "QmNone", "t", "", "", "", "", Kqz(1), 0, 0));
  EXPECT_FALSE(k.SetCopyrightAuthor(ctx, "QmNone", Addr(3)));
  EXPECT_FALSE(k.IsDataHashPresent(ctx, "QmNone"));
}

TEST_F(KeeperTest, DeleteRemovesOnlyTheRecord) {
  ASSERT_TRUE(Create("QmA", Addr(1)));
  k.SetCopyrightIp(ctx, "QmA", "9.9.9.9", Addr(1));
  k.SetCopyrightDownRelation(ctx, "QmA", Kqz(5), Addr(2));
  k.DeleteCopyright(ctx, "QmA");
  EXPECT_FALSE(k.IsDataHashPresent(ctx, "QmA"));
  EXPECT_EQ(k.GetCopyrightIp(ctx, "QmA").Ip, "9.9.9.9");
  EXPECT_TRUE(k.IsDataHashHasDown(ctx, "QmA", Addr(2)));
  // A deleted copyright may be registered again.
  EXPECT_TRUE(Create("QmA", Addr(4)));
}

// Outside text names records of every kind; each kind has its own prefix, so text equal to
// another kind's key reaches only its own kind.
TEST_F(KeeperTest, TextEqualToAnotherKindsKeyCannotOverwriteIt) {
  t::MortgageAccountCopyright mortgage;
  mortgage.MortgageTotalAmount = NewCoin("kqz", Int::NewInt(77));
  k.SetMortgageCopyrightInfor(ctx, mortgage);
  ASSERT_TRUE(k.AddMiningAmount(ctx, NewCoin("kqz", Int::NewInt(10))));

  for (std::string hash : {"mortgage-for-copyright", "mortgage-total-amount", "complain-for-result", "pubkey_all"}) {
    SCOPED_TRACE(hash);
    ASSERT_TRUE(Create(hash, Addr(1)));
    k.SetCopyrightOriginDataHash(ctx, hash, Addr(2));
    k.SetCopyrightIp(ctx, hash, "1.1.1.1", Addr(2));
  }
  EXPECT_EQ((k.GetMortgageCopyrightInfor(ctx).MortgageTotalAmount).Amount.String(), Int::NewInt(77).String());
  EXPECT_EQ(k.GetMiningAmount(ctx)->Amount.String(), Int::NewInt(10).String());

  // A complaint id equal to a data hash, and an origin hash equal to a data hash.
  ASSERT_TRUE(Create("QmShared", Addr(1)));
  t::MsgCopyrightComplain m;
  m.ComplainId = "QmShared";
  m.DataHash = "QmOther";
  m.ComplainAccount = Addr(5);
  m.AccuseAccount = Addr(1);
  k.CreateCopyrightComplain(ctx, m, Kqz(3));
  k.SetCopyrightOriginDataHash(ctx, "QmShared", Addr(6));
  const auto c = k.GetCopyright(ctx, "QmShared");
  EXPECT_EQ(c.Status, 1);
  EXPECT_EQ(c.Creator, Addr(1));
  EXPECT_EQ(k.GetCopyrightComplainInfor(ctx, "QmShared").DataHash, "QmOther");
  EXPECT_EQ(k.GetCopyrightOriginDataHash(ctx, "QmShared")->Creator, Addr(6));
  // And a mortgage record stays decodable whatever was stored under its text elsewhere.
  EXPECT_NO_THROW(k.GetMortgageCopyrightInfor(ctx));
}

TEST_F(KeeperTest, UndecodableStoredRecordRaises) {
  ctx.KVStore(*f.key)->Set(keys::Key(keys::kSingleton, keys::kMortgageForCopyright), platform::Bytes{0xff, 0xff});
  EXPECT_THROW(k.GetMortgageCopyrightInfor(ctx), platform::Panic);
}

TEST_F(KeeperTest, PublicationCountersCountPerDay) {
  EXPECT_EQ(k.GetPublishCount(ctx, "2026-12-7").Count, 0);
  EXPECT_TRUE(k.UploadSpace(ctx, "2026-12-7"));
  EXPECT_TRUE(k.UploadSpace(ctx, "2026-12-7"));
  EXPECT_TRUE(k.UploadSpace(ctx, "2026-12-8"));
  EXPECT_EQ(k.GetPublishCount(ctx, "2026-12-7").Count, 2);
  EXPECT_EQ(k.GetPublishCount(ctx, "2026-12-7").DateStr, "2026-12-7");
  EXPECT_EQ(k.GetPublishCount(ctx, "2026-12-8").Count, 1);
}

TEST_F(KeeperTest, PurchasesAndBindings) {
  EXPECT_FALSE(k.IsDataHashHasDown(ctx, "QmA", Addr(2)));
  k.SetCopyrightDownRelation(ctx, "QmA", Kqz(5), Addr(2));
  EXPECT_TRUE(k.IsDataHashHasDown(ctx, "QmA", Addr(2)));
  EXPECT_FALSE(k.IsDataHashHasDown(ctx, "QmA", Addr(3)));
  const auto p = k.GetCopyrightDownRelation(ctx, "QmA", Addr(2).String());
  EXPECT_EQ(p.Downer, Addr(2));
  EXPECT_EQ(p.BonusStatus, "0");
  EXPECT_TRUE(k.GetCopyrightDownRelation(ctx, "QmA", Addr(3).String()).BonusStatus.empty());

  const std::string key = Addr(1).String();
  EXPECT_FALSE(k.IsAccountbindPresent(ctx, key));
  EXPECT_TRUE(k.CreateAccountBind(ctx, "id1", "intro1", key, Addr(1)));
  EXPECT_TRUE(k.CreateAccountBind(ctx, "id2", "intro2", key, Addr(1)));
  const auto b = k.GetAccountBind(ctx, key);
  EXPECT_EQ(b.Id, "id2");
  EXPECT_EQ(b.Account, key);
  EXPECT_TRUE(k.GetAccountBind(ctx, "nobody").Id.empty());
}

TEST_F(KeeperTest, AuthorisationBindsTheConsensusAddressOnlyWhenItChanges) {
  const std::string cert = "zuln" + std::string(40, 'a');
  EXPECT_TRUE(k.JudgeCertificateExist(cert));
  EXPECT_FALSE(k.JudgeCertificateExist("zuln" + std::string(40, 'b')));
  EXPECT_FALSE(k.JudgeAuthorize(ctx, Addr(1).String()));

  ASSERT_TRUE(k.SetAuthorize(ctx, Addr(1), cert, "zulnvalcons1one"));
  ASSERT_TRUE(k.SetAuthorize(ctx, Addr(1), cert, "zulnvalcons1one"));
  ASSERT_TRUE(k.SetAuthorize(ctx, Addr(1), cert, "zulnvalcons1two"));
  const std::vector<std::pair<std::string, std::string>> want = {{"", "zulnvalcons1one"},
                                                                 {"zulnvalcons1one", "zulnvalcons1two"}};
  EXPECT_EQ(f.distr->calls, want);
  EXPECT_TRUE(k.JudgeAuthorize(ctx, Addr(1).String()));
  auto raw = k.GetAuthorizePubKeyRaw(ctx, cert);
  ASSERT_TRUE(raw);
  t::AuthorizeAccount rec;
  ASSERT_TRUE(k.Codec().UnmarshalBinaryBare(*raw, rec));
  EXPECT_EQ(rec, (t::AuthorizeAccount{"zulnvalcons1two", Addr(1).String()}));

  EXPECT_FALSE(k.GetAuthorizePubkeys(ctx));
  k.InitAuthorizePubkeys(ctx);
  auto all = k.GetAuthorizePubkeys(ctx);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(cert));
}

t::MsgCopyrightComplain Complain(const std::string& id, const std::string& hash, const std::string& time) {
  t::MsgCopyrightComplain m;
  m.ComplainId = id;
  m.DataHash = hash;
  m.ComplainAccount = Addr(5);
  m.AccuseAccount = Addr(1);
  m.ComplainTime = time;
  return m;
}

TEST_F(KeeperTest, PendingListAddsAndRemovesWholeEntries) {
  EXPECT_EQ(k.GetComplainKeyForResult(ctx).ComplainList, "");
  for (std::string id : {"a", "ab", "b", "c"}) k.CreateCopyrightComplain(ctx, Complain(id, "h", "0"), Kqz(1));
  EXPECT_EQ(k.GetComplainKeyForResult(ctx).ComplainList, "a|ab|b|c");
  const auto stored = k.GetCopyrightComplainInfor(ctx, "ab");
  EXPECT_EQ(stored.ComplainStatus, "0");
  EXPECT_EQ(stored.AccusedStatus, "0");
  EXPECT_EQ((stored.MortgAmount).String(), Kqz(1).String());

  struct Step {
    std::string remove, want;
  };
  for (const auto& s : std::vector<Step>{{"x", "a|ab|b|c"}, {"b", "a|ab|c"}, {"a", "ab|c"}, {"c", "ab"}, {"a", "ab"}}) {
    k.RemoveFromComplainIds(ctx, s.remove);
    EXPECT_EQ(k.GetComplainKeyForResult(ctx).ComplainList, s.want) << s.remove;
  }
  k.RemoveFromComplainIds(ctx, "ab");
  EXPECT_FALSE(ctx.KVStore(*f.key)->Has(keys::Key(keys::kSingleton, keys::kComplainForResult)));
  EXPECT_TRUE(k.GetCopyrightComplainInfor(ctx, "missing").ComplainId.empty());
}

TEST_F(KeeperTest, VotesCountOncePerAccountAndAddUpByStatus) {
  EXPECT_TRUE(k.GetVoteInfor(ctx, "c1").ComplainId.empty());
  EXPECT_TRUE(k.QueryComplainVoteShare(ctx, "c1").ComplainId.empty());
  struct Vote {
    std::string voter, status;
    int64_t weight;
    bool counted;
  };
  for (const auto& v : std::vector<Vote>{{"v1", "0", 3, true}, {"v2", "1", 2, true}, {"v1", "1", 9, false}, {"v3", "0", 1, true}}) {
    const bool counted = k.SetComplainVoteInfor(ctx, "c1", v.voter, v.status, Dec::NewDec(v.weight));
    EXPECT_EQ(counted, v.counted) << v.voter;
    if (counted) k.SetComplainVoteShare(ctx, "c1", v.status, Dec::NewDec(v.weight));
  }
  const auto votes = k.GetVoteInfor(ctx, "c1");
  EXPECT_EQ(votes.ComplainId, "c1");
  ASSERT_EQ(votes.AccountsVote.size(), 3u);
  EXPECT_EQ(votes.AccountsVote[2].Account, "v3");
  const auto totals = k.QueryComplainVoteShare(ctx, "c1");
  EXPECT_TRUE(totals.FavorTotal.Equal(Dec::NewDec(4)));
  EXPECT_TRUE(totals.AgainstTotal.Equal(Dec::NewDec(2)));
}

TEST_F(KeeperTest, SettlementFollowsTheDeadlineAndTheVote) {
  const int64_t now = 1'700'000'000;
  const auto block = platform::proto::Time::Unix(now, 0);
  const std::string day = std::to_string(now - 24 * 3600);
  struct Case {
    std::string name;
    std::string accused;   // accused status
    std::string status;    // complaint status
    std::string time;      // reference time
    std::vector<std::pair<std::string, int64_t>> votes;
    bool settled;
    std::string want;
    bool pending;  // still on the list afterwards
  };
  const std::vector<Case> cases = {
      {"unanswered, not yet due", "0", "0", std::to_string(now - 24 * 3600 + 1), {}, false, "3", true},
      {"unanswered, due to the second", "0", "0", day, {}, true, "2", false},
      {"refused, vote supports", "2", "4", day, {{"0", 5}, {"1", 4}}, true, "5", false},
      {"refused, tie", "2", "4", day, {{"0", 4}, {"1", 4}}, true, "3", false},
      {"refused, no votes", "2", "4", day, {}, true, "3", false},
      {"refused, not voting", "2", "0", day, {}, false, "3", false},
      {"unreadable time", "0", "0", "soon", {}, false, "3", true},
      {"time at the end of the range", "0", "0", "9223372036854775807", {}, false, "3", true},
      {"agreed: no reference time", "1", "1", day, {}, false, "3", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n);
    const std::string hash = "QmS" + std::to_string(n++);
    ASSERT_TRUE(Create(hash, Addr(1)));
    k.CreateCopyrightComplain(ctx, Complain(id, hash, c.time), Kqz(7));
    auto rec = k.GetCopyrightComplainInfor(ctx, id);
    rec.AccusedStatus = c.accused;
    rec.ComplainStatus = c.status;
    rec.ResponseTime = c.time;
    k.SetCopyrightComplainInfor(ctx, rec);
    int voter = 0;
    for (const auto& [status, weight] : c.votes) {
      k.SetComplainVoteInfor(ctx, id, "v" + std::to_string(voter++), status, Dec::NewDec(weight));
      k.SetComplainVoteShare(ctx, id, status, Dec::NewDec(weight));
    }

    const auto r = k.CalculateComplainVote(ctx, id, block);
    EXPECT_EQ(r.Settled, c.settled);
    EXPECT_EQ(r.Status, c.want);
    EXPECT_EQ(r.Text, "");
    EXPECT_EQ(r.DataHash, hash);
    EXPECT_EQ(r.ComplainAccount, Addr(5).String());
    EXPECT_EQ(r.AccuseAccount, Addr(1).String());
    EXPECT_EQ((r.Deposit).String(), Kqz(7).String());
    const auto list = k.GetComplainKeyForResult(ctx).ComplainList;
    EXPECT_EQ(list.find(id) != std::string::npos, c.pending) << list;
    if (c.settled) {
      EXPECT_EQ(k.GetCopyrightComplainInfor(ctx, id).ComplainStatus, c.want);
    }
    EXPECT_EQ(k.GetCopyright(ctx, hash).Creator, c.want == "2" && c.settled ? Addr(5) : Addr(1));
  }
}

// A network whose genesis sets a shorter complaint period settles by it, to the second; one
// that sets none keeps 24 hours.
TEST_F(KeeperTest, ComplaintPeriodComesFromTheNetworksSetting) {
  const int64_t now = 1'700'000'000;
  const auto block = platform::proto::Time::Unix(now, 0);
  EXPECT_EQ(k.GetComplainPeriod(ctx), 24 * 3600);
  k.SetComplainPeriod(ctx, 30);
  EXPECT_EQ(k.GetComplainPeriod(ctx), 30);
  EXPECT_THROW(k.SetComplainPeriod(ctx, 0), platform::Panic);
  struct Case {
    std::string time;
    bool settled;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{std::to_string(now - 29), false}, {std::to_string(now - 30), true}}) {
    const std::string id = "p" + std::to_string(n);
    const std::string hash = "QmP" + std::to_string(n++);
    ASSERT_TRUE(Create(hash, Addr(1)));
    k.CreateCopyrightComplain(ctx, Complain(id, hash, c.time), Kqz(7));
    EXPECT_EQ(k.ComplainDeadline(ctx, k.GetCopyrightComplainInfor(ctx, id)), std::stoll(c.time) + 30);
    EXPECT_EQ(k.CalculateComplainVote(ctx, id, block).Settled, c.settled) << c.time;
  }
}

TEST_F(KeeperTest, MiningTotalStopsAtTheCap) {
  EXPECT_FALSE(k.JudgeCopyrightBonusRate(ctx));
  EXPECT_TRUE(k.AddMiningAmount(ctx, NewCoin("kqz", Int::NewInt(MinerUpperLimit - 10))));
  EXPECT_FALSE(k.JudgeCopyrightBonusRate(ctx));
  EXPECT_FALSE(k.AddMiningAmount(ctx, NewCoin("kqz", Int::NewInt(11))));
  EXPECT_EQ(k.GetMiningAmount(ctx)->Amount.String(), Int::NewInt(MinerUpperLimit - 10).String());
  EXPECT_TRUE(k.AddMiningAmount(ctx, NewCoin("kqz", Int::NewInt(10))));
  EXPECT_TRUE(k.JudgeCopyrightBonusRate(ctx));
}

TEST_F(KeeperTest, AddSupplyInflatesTheTotal) {
  f.supply->supply.Total = Kqz(100);
  k.AddSupply(ctx, NewCoin("kqz", Int::NewInt(5)));
  EXPECT_EQ((f.supply->supply.Total).String(), Kqz(105).String());
}

TEST_F(KeeperTest, MortgageRecordsRoundTrip) {
  EXPECT_TRUE(k.GetMortgageCopyrightInfor(ctx).MortgageAccountArray.empty());
  t::MortgageAccountCopyright m;
  m.MortgageAccountArray.push_back(t::MortgageAccountAmount{Addr(1), NewCoin("kqz", Int::NewInt(3)),
                                                            NewCoin("kqz", Int::NewInt(4)), "1700000000", Addr(2), "TX"});
  m.MortgageTotalAmount = NewCoin("kqz", Int::NewInt(3));
  k.SetMortgageCopyrightInfor(ctx, m);
  const auto back = k.GetMortgageCopyrightInfor(ctx);
  ASSERT_EQ(back.MortgageAccountArray.size(), 1u);
  EXPECT_EQ(back.MortgageAccountArray[0].Txhash, "TX");
  EXPECT_EQ(back.MortgageAccountArray[0].TxHashAccount, Addr(2));

  k.SetMortgageAccountDay(ctx, "2026-12-7", "a_b");
  EXPECT_EQ(k.GetMortgageAccountDay(ctx, "2026-12-7"), "a_b");
  EXPECT_EQ(k.GetMortgageAccountDay(ctx, "2026-12-8"), "");
}

}  // namespace
}  // namespace chain::node::keeper
