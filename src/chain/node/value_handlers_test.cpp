// Purchases with the revenue split and its dues, complaints with settlement, mortgages with
// release, and the staking wrappers, over the real keepers on real LevelDB stores, with blocks at
// chosen times.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/node/handler.h"
#include "chain/node/split.h"
#include "chain/node/types/errors.h"
#include "chain/node/value_common.h"
#include "chain/testutil/value_fixture.h"
#include "chain/util/times.h"
#include "engine/libs/log/logger.h"
#include "framework/x/distribution/types/types.h"
#include "framework/x/staking/handler.h"

namespace chain::node {
namespace {

namespace ft = framework::types;
using chain::testutil::ValueFixture;
using framework::x::staking::testing::AccAddr;
using framework::x::staking::testing::AccOf;
using framework::x::staking::testing::ConsKey;
using framework::x::staking::testing::ValAddr;

constexpr int64_t kT0 = 1'700'000'000;

ft::Coins Kqz(int64_t n) { return ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }

// The attributes of an event as (key, value) texts.
std::vector<std::pair<std::string, std::string>> Attrs(const ft::Event& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : e.Attributes) out.emplace_back(platform::ToString(a.Key), platform::ToString(a.Value));
  return out;
}
std::string Attr(const ft::Event& e, const std::string& key) {
  for (const auto& [k, v] : Attrs(e)) {
    if (k == key) return v;
  }
  return "<none>";
}
std::vector<std::string> Keys(const ft::Event& e) {
  std::vector<std::string> out;
  for (const auto& [k, v] : Attrs(e)) out.push_back(k);
  return out;
}
// The events of the block's list of one type.
std::vector<ft::Event> OfType(const ValueFixture& f, const std::string& type) {
  std::vector<ft::Event> out;
  for (const auto& e : f.block->events()) {
    if (e.Type == type) out.push_back(e);
  }
  return out;
}

std::string Escrow(const std::string& dataHash) { return *detail::PurchaseEscrow(dataHash); }
ft::AccAddress EscrowAddr(const std::string& dataHash) { return *ft::AccAddressFromBech32(Escrow(dataHash)); }

class Value : public ::testing::Test {
 protected:
  Value() { f.NextBlock(kT0); }

  t::MsgCopyrightDownAndBonus Bonus(const std::string& hash, const ft::AccAddress& buyer, const std::string& offer) {
    t::MsgCopyrightDownAndBonus m;
    m.DataHash = hash;
    m.Downer = buyer;
    m.HashAccount = EscrowAddr(hash);
    m.OfferAccountShare = offer;
    return m;
  }
  HandlerResult Buy(const std::string& tx, const t::MsgCopyrightDownAndBonus& m) {
    return f.Deliver(tx, [&](ft::Context c) { return handleCopyrightDownAndBonus(c, *f.keeper, m); });
  }
  // Makes `a` a certificate-node account.
  void Certify(const ft::AccAddress& a, const std::string& cons) {
    ASSERT_TRUE(f.keeper->SetAuthorize(f.ctx(), a, "zuln" + std::string(40, '1') + cons, cons));
  }
  void SetMined(int64_t amount) {
    ASSERT_TRUE(f.keeper->AddMiningAmount(f.ctx(), ft::NewInt64Coin("kqz", amount)));
  }

  ValueFixture f;
  const std::string hash = "QmResourceHashAbc";
  const ft::AccAddress creator = AccAddr(1), buyer = AccAddr(2), a = AccAddr(3), b = AccAddr(4);
  // The community account is the one the distribution parameters in chain state name.
  const std::string community = f.slash.dk->GetParams(f.ctx()).CommunityAccount;
};

// --- plain purchase

TEST_F(Value, PlainPurchaseChecksInOrderAndPaysOnce) {
  f.Register(hash, creator, 5'000'000);
  f.Fund(buyer, 20'000'000);
  auto msg = [&](ft::Coins bid, ft::AccAddress to, std::string h) {
    t::MsgCopyrightDown m;
    m.DataHash = h;
    m.Bid = bid;
    m.Downer = buyer;
    m.DataHashAccount = to;
    return m;
  };
  auto run = [&](const t::MsgCopyrightDown& m) {
    return f.Deliver("tx", [&](ft::Context c) { return handleCopyrightDown(c, *f.keeper, m); });
  };
  struct Case {
    t::MsgCopyrightDown m;
    std::string codespace;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {msg(Kqz(5'000'000), EscrowAddr(hash), "QmOther"), "copyright", 2},
      {msg(ft::NewCoins({ft::NewInt64Coin("kqz", 5'000'000), ft::NewInt64Coin("zzz", 1)}), EscrowAddr(hash), hash),
       "copyright", 4},
      {msg(Kqz(4'000'000), EscrowAddr(hash), hash), "copyright", 4},
      // The resource escrow of the unchanged hash is not the purchase escrow for a hash with capitals.
      {msg(Kqz(5'000'000), *ft::AccAddressFromBech32(*GetTxHashAccount(hash)), hash), "sdk", 7},
  };
  for (const auto& c : cases) {
    auto r = run(c.m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Codespace(), c.codespace);
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Text();
    const auto ev = f.block->events().back();
    EXPECT_EQ(ev.Type, "copyright-down");
    EXPECT_EQ(Keys(ev), (std::vector<std::string>{"txhash", "error"}));
    EXPECT_EQ(Attr(ev, "error"), r.error().Text());
  }
  EXPECT_EQ(f.Balance(buyer), 20'000'000);

  ASSERT_TRUE(run(msg(Kqz(5'000'000), EscrowAddr(hash), hash)));
  const auto ev = f.block->events().back();
  EXPECT_EQ(Keys(ev), (std::vector<std::string>{"txhash", "datahash", "downer", "price", "creator", "token",
                                                "datahashAccount"}));
  EXPECT_EQ(Attr(ev, "txhash"), formatTxHash(platform::ToBytes(std::string("tx"))));
  EXPECT_EQ(Attr(ev, "price"), "5.000000");
  EXPECT_EQ(Attr(ev, "creator"), creator.String());
  EXPECT_EQ(Attr(ev, "datahashAccount"), Escrow(hash));
  EXPECT_EQ(f.keeper->GetCopyrightDownRelation(f.ctx(), hash, buyer.String()).BonusStatus, "0");
  EXPECT_EQ(f.Balance(buyer), 15'000'000);

  auto again = run(msg(Kqz(5'000'000), EscrowAddr(hash), hash));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), 5u);
  EXPECT_EQ(f.Balance(buyer), 15'000'000);

  // A buyer who cannot pay gets the bank's error and keeps its coins.
  const auto poor = AccAddr(9);
  f.Fund(poor, 1);
  auto m = msg(Kqz(5'000'000), EscrowAddr(hash), hash);
  m.Downer = poor;
  auto r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), ft::errors::ErrInsufficientFunds.Code());
  EXPECT_EQ(f.Balance(poor), 1);
}

// --- purchase with split

TEST_F(Value, SplitWorkedExampleIsRecordedAndPaidAtTheNextBlock) {
  f.Register(hash, creator, 10'000'000, "0.2", 1'000'000);
  Certify(a, "zulnvalcons1aaa");
  f.Fund(buyer, 30'000'000);
  const std::string offer = a.String() + ":600-" + b.String() + ":400";
  ASSERT_TRUE(Buy("tx1", Bonus(hash, buyer, offer)));
  EXPECT_EQ(f.Balance(buyer), 20'000'000);
  EXPECT_EQ(f.Balance(Escrow(hash)), 10'000'000);

  const auto types = [&] {
    std::vector<std::string> out;
    for (const auto& e : f.block->events()) out.push_back(e.Type);
    return out;
  }();
  EXPECT_EQ(types, (std::vector<std::string>{"transfer", "message", "copyright-down", "copyright-down-bonus-offer",
                                             "copyright-size-offer"}));
  const auto offerEv = OfType(f, "copyright-down-bonus-offer").at(0);
  EXPECT_EQ(Keys(offerEv), (std::vector<std::string>{"txhash", "from", "creator", "token", "offerAccount"}));
  EXPECT_EQ(Attr(offerEv, "from"), Escrow(hash));
  std::map<std::string, std::string> want = {{"creator", "8.000000"},
                                             {community, "1.000000"},
                                             {a.String(), "0.900000"},
                                             {b.String(), "0.100000"}};
  std::string json = "{";
  for (const auto& [k, v] : want) json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
  EXPECT_EQ(Attr(offerEv, "offerAccount"), json + "}");
  const auto sizeEv = OfType(f, "copyright-size-offer").at(0);
  std::map<std::string, int64_t> sizes = {{a.String(), 600'000}, {b.String(), 400'000}};
  json = "{";
  for (const auto& [k, v] : sizes) json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":" + std::to_string(v));
  EXPECT_EQ(Attr(sizeEv, "offerAccount"), json + "}");
  EXPECT_EQ(f.keeper->GetPaymentDues(f.ctx()).size(), 4u);

  // Nothing moves before the next block begins.
  EXPECT_EQ(f.Balance(creator), 0);
  f.NextBlock(kT0 + 5);
  IndexBatch batch;
  f.BeginBlock(&batch);
  EXPECT_EQ(f.Balance(creator), 8'000'000);
  EXPECT_EQ(f.Balance(community), 1'000'000);
  EXPECT_EQ(f.Balance(a), 900'000);
  EXPECT_EQ(f.Balance(b), 100'000);
  EXPECT_EQ(f.Balance(Escrow(hash)), 0);
  EXPECT_TRUE(f.keeper->GetPaymentDues(f.ctx()).empty());
  ASSERT_EQ(batch.DueOutcomes().size(), 4u);
  for (const auto& o : batch.DueOutcomes()) {
    EXPECT_TRUE(o.Paid()) << o.Member;
    EXPECT_EQ(o.TxHash, formatTxHash(platform::ToBytes(std::string("tx1"))));
  }
  // Payment order: receiver text in byte order.
  for (size_t i = 1; i < batch.DueOutcomes().size(); ++i) {
    EXPECT_LT(batch.DueOutcomes()[i - 1].Receiver, batch.DueOutcomes()[i].Receiver);
  }
  EXPECT_EQ(f.BrokenInvariants(), "");

  // Every purchase with split pays again.
  ASSERT_TRUE(Buy("tx2", Bonus(hash, buyer, offer)));
  EXPECT_EQ(f.Balance(buyer), 10'000'000);
}

// The community part follows the distribution parameter, whatever account it names, and an
// account owed two parts (the community account serving blocks too, or one listed twice) is
// paid both: neither part is written over the other and left in the escrow.
TEST_F(Value, SplitCommunityPartFollowsTheParameterAndPartsOfOneAccountAddUp) {
  f.Register(hash, creator, 10'000'000, "0.2", 1'000'000);
  f.Fund(buyer, 30'000'000);
  auto params = f.slash.dk->GetParams(f.ctx());
  ASSERT_NE(params.CommunityAccount, a.String());
  params.CommunityAccount = a.String();
  f.slash.dk->SetParams(f.ctx(), params);
  // a serves 600 of 1000 blocks and is the community account; b is listed twice.
  const std::string offer = a.String() + ":600-" + b.String() + ":100-" + b.String() + ":300";
  ASSERT_TRUE(Buy("tx1", Bonus(hash, buyer, offer)));
  const AwardMap want = {{"creator", "8.000000"}, {a.String(), "1.600000"}, {b.String(), "0.400000"}};
  EXPECT_EQ(Attr(OfType(f, "copyright-down-bonus-offer").at(0), "offerAccount"), AwardMapJSON(want));
  // The bytes shown agree with the parts paid: b supplied the blocks of both its entries.
  const SizeMap sizes = {{a.String(), 600'000}, {b.String(), 400'000}};
  EXPECT_EQ(Attr(OfType(f, "copyright-size-offer").at(0), "offerAccount"), SizeMapJSON(sizes));
  f.NextBlock(kT0 + 5);
  IndexBatch dues;
  f.BeginBlock(&dues);
  for (const auto& [who, paid] :
       std::vector<std::pair<ft::AccAddress, int64_t>>{{creator, 8'000'000}, {a, 1'600'000}, {b, 400'000}}) {
    EXPECT_EQ(f.Balance(who), paid) << who.String();
  }
  EXPECT_EQ(f.Balance(community), 0) << "the fixture's own community account was paid";
  EXPECT_EQ(f.Balance(Escrow(hash)), 0) << "a part stayed in the escrow";
  EXPECT_EQ(f.BrokenInvariants(), "");
}

TEST_F(Value, SplitBothOrdinaryAndAtTheMiningCap) {
  f.Register(hash, creator, 10'000'000, "0.2", 1'000'000);
  f.Fund(buyer, 30'000'000);
  ASSERT_TRUE(Buy("tx1", Bonus(hash, buyer, a.String() + ":600-" + b.String() + ":400")));
  auto award = Attr(OfType(f, "copyright-down-bonus-offer").at(0), "offerAccount");
  EXPECT_NE(award.find("\"" + a.String() + "\":\"0.600000\""), std::string::npos) << award;
  EXPECT_NE(award.find("\"" + b.String() + "\":\"0.400000\""), std::string::npos) << award;

  // At the cap the buyer pays half and the parts are computed on half.
  SetMined(keeper::MinerUpperLimit);
  Certify(a, "zulnvalcons1aaa");
  f.NextBlock(kT0 + 5);
  const int64_t before = f.Balance(buyer);
  ASSERT_TRUE(Buy("tx2", Bonus(hash, buyer, a.String() + ":600-" + b.String() + ":400")));
  EXPECT_EQ(before - f.Balance(buyer), 5'000'000);
  EXPECT_EQ(Attr(OfType(f, "copyright-down").at(0), "price"), "5.000000");
  award = Attr(OfType(f, "copyright-down-bonus-offer").at(0), "offerAccount");
  for (const auto* part : {"\"creator\":\"4.000000\"", "\":\"0.500000\"", "\":\"0.450000\"", "\":\"0.050000\""}) {
    EXPECT_NE(award.find(part), std::string::npos) << part << " in " << award;
  }

  // A price of 3 base units pays 2 at the cap (1.5, half to even).
  f.Register("qmthree", creator, 3, "0.2");
  const int64_t b2 = f.Balance(buyer);
  ASSERT_TRUE(Buy("tx3", Bonus("qmthree", buyer, a.String() + ":1000")));
  EXPECT_EQ(b2 - f.Balance(buyer), 2);
}

TEST_F(Value, SplitEdgeRatesAndSizes) {
  f.Fund(buyer, 30'000'000);
  // Charge rate 1: no creator part, no award event and no dues; the sizes are still shown.
  f.Register("qmrate1", creator, 1'000'000, "1");
  ASSERT_TRUE(Buy("tx1", Bonus("qmrate1", buyer, a.String() + ":1000")));
  EXPECT_TRUE(OfType(f, "copyright-down-bonus-offer").empty());
  EXPECT_EQ(OfType(f, "copyright-size-offer").size(), 1u);
  EXPECT_TRUE(f.keeper->GetPaymentDues(f.ctx()).empty());

  // Charge rate 0: the creator takes the whole price.
  f.Register("qmrate0", creator, 1'000'000, "0");
  ASSERT_TRUE(Buy("tx2", Bonus("qmrate0", buyer, a.String() + ":1000")));
  EXPECT_EQ(Attr(OfType(f, "copyright-down-bonus-offer").at(0), "offerAccount"), "{\"creator\":\"1.000000\"}");

  // Sizes truncate per mille of the size; an account listed twice is shown the bytes of both
  // entries (1,234 + 2,469), as it is paid the parts of both.
  const auto entries = *ParseOfferAccountShare(a.String() + ":333-" + b.String() + ":1-" + b.String() + ":2");
  const auto sizes = caculateCopyrightSize(1'234'567, entries);
  EXPECT_EQ(sizes.at(a.String()), 411'110);
  EXPECT_EQ(sizes.at(b.String()), 3'703);
}

// Parts rounded to six digits each can sum to more than was paid; the dues of one payment never
// take coins that other payments left in the escrow.
TEST_F(Value, SplitPartsNeverSumAboveWhatWasPaid) {
  const auto [lo, hi] = a.String() < b.String() ? std::pair(a, b) : std::pair(b, a);
  struct Case {
    std::string hash;
    int64_t price;
    std::string rate, offer;
    std::map<std::string, int64_t> want;  // dues by receiver, base units
  };
  const std::vector<Case> cases = {
      // 2 + 1 + 1 rounded from 1.5, 0.75 and 0.75: the serving part gets what is left, nothing.
      {"qmthree", 3, "0.5", a.String() + ":1000", {{"creator", 2}, {community, 1}, {a.String(), 0}}},
      // 2 + 2 + 1 + 1 from 2, 1.5, 0.75 and 0.75: the serving parts in byte order take what is left.
      {"qmfive", 5, "0.6", a.String() + ":500-" + b.String() + ":500",
       {{"creator", 2}, {community, 2}, {lo.String(), 1}, {hi.String(), 0}}},
  };
  f.Fund(buyer, 1'000);
  int n = 0;
  for (const auto& c : cases) {
    f.Register(c.hash, creator, c.price, c.rate);
    // Coins another purchase left in the same escrow.
    f.Fund(EscrowAddr(c.hash), 1'000'000);
    ASSERT_TRUE(Buy("tx" + std::to_string(n++), Bonus(c.hash, buyer, c.offer))) << c.hash;
    const auto award = Attr(OfType(f, "copyright-down-bonus-offer").back(), "offerAccount");
    std::map<std::string, int64_t> got;
    int64_t sum = 0;
    for (const auto& due : f.keeper->GetPaymentDues(f.ctx())) {
      got[due.Member] = due.Amount.AmountOf("kqz").Int64();
      sum += got[due.Member];
    }
    for (const auto& [member, amount] : c.want) {
      EXPECT_EQ(got[member], amount) << c.hash << " " << member;
      // The event shows what is owed, so the index agrees with the chain.
      const auto text = "\"" + member + "\":\"" +
                        ft::FormatCoin2Stand(ft::NewInt64Coin("kqz", amount)).Amount + "\"";
      EXPECT_NE(award.find(text), std::string::npos) << text << " in " << award;
    }
    EXPECT_LE(sum, c.price) << c.hash;
    f.NextBlock(kT0 + 5 * n);
    IndexBatch batch;
    f.BeginBlock(&batch);
    EXPECT_EQ(f.Balance(Escrow(c.hash)), 1'000'000 + c.price - sum) << c.hash;
    EXPECT_GE(f.Balance(Escrow(c.hash)), 1'000'000) << c.hash;
  }
  EXPECT_EQ(f.BrokenInvariants(), "");
}

TEST_F(Value, SplitRefusesListsItCannotUseBeforeAnyCoinMoves) {
  f.Register(hash, creator, 10'000'000, "0.2");
  f.Fund(buyer, 30'000'000);
  for (const std::string& offer : {std::string(""), a.String(), a.String() + ":abc", std::string(":600"),
                                  std::string("notanaddress:1000"), a.String() + ":1e99",
                                  a.String() + ":0-" + b.String() + ":0"}) {
    auto r = Buy("tx", Bonus(hash, buyer, offer));
    ASSERT_FALSE(r) << offer;
    EXPECT_EQ(r.error().Codespace(), "copyright") << offer;
    EXPECT_EQ(r.error().Code(), 25u) << offer;
    EXPECT_EQ(f.block->events().back().Type, "copyright-down-bonus");
    EXPECT_EQ(f.Balance(buyer), 30'000'000) << offer;
  }
  EXPECT_TRUE(f.keeper->GetPaymentDues(f.ctx()).empty());

  // An unregistered hash: code 3 with the text the client matches.
  auto r = Buy("tx", Bonus("qmnothing", buyer, a.String() + ":1000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 3u);
  EXPECT_EQ(r.error().Text(), "datahash has exist: qmnothing");
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "datahash not exist");
}

TEST_F(Value, ADueThePayerCannotCoverFailsAlone) {
  const auto payer = AccAddr(20), x = AccAddr(21), y = AccAddr(22), z = AccAddr(23);
  f.Fund(payer, 5);
  f.keeper->RecordPaymentDues(f.ctx(), "H1",
                              {t::PaymentDue{"H1", x.String(), payer, x, Kqz(3)},
                               t::PaymentDue{"H1", y.String(), payer, y, Kqz(4)}});
  f.keeper->RecordPaymentDues(f.ctx(), "H2", {t::PaymentDue{"H2", "creator", payer, z, Kqz(2)}});
  f.NextBlock(kT0 + 5);
  IndexBatch batch;
  f.BeginBlock(&batch);
  EXPECT_EQ(f.Balance(x), 3);
  EXPECT_EQ(f.Balance(y), 0);
  EXPECT_EQ(f.Balance(z), 2);
  EXPECT_EQ(f.Balance(payer), 0);
  ASSERT_EQ(batch.DueOutcomes().size(), 3u);
  EXPECT_TRUE(batch.DueOutcomes()[0].Paid());
  EXPECT_FALSE(batch.DueOutcomes()[1].Paid());
  EXPECT_NE(batch.DueOutcomes()[1].Error.find("insufficient"), std::string::npos);
  EXPECT_EQ(batch.DueOutcomes()[2].Member, "creator");
  EXPECT_TRUE(f.keeper->GetPaymentDues(f.ctx()).empty());
  EXPECT_EQ(f.BrokenInvariants(), "");
}

// Each outcome names its split's position among the splits of its transaction, counted by the
// records (a split that owes nothing still counts), so two splits of one transaction naming the
// same member are two payments.
TEST_F(Value, DueOutcomesNumberTheSplitsOfATransaction) {
  const auto payer = AccAddr(20), x = AccAddr(21), z = AccAddr(23);
  f.Fund(payer, 5);
  f.keeper->RecordPaymentDues(f.ctx(), "H1", {t::PaymentDue{"H1", x.String(), payer, x, Kqz(3)}});
  f.keeper->RecordPaymentDues(f.ctx(), "H1", {});
  f.keeper->RecordPaymentDues(f.ctx(), "H1", {t::PaymentDue{"H1", x.String(), payer, x, Kqz(4)}});
  f.keeper->RecordPaymentDues(f.ctx(), "H2", {t::PaymentDue{"H2", "creator", payer, z, Kqz(2)}});
  f.NextBlock(kT0 + 5);
  IndexBatch batch;
  f.BeginBlock(&batch);
  struct Want {
    std::string tx, member;
    uint32_t split;
    bool paid;
  };
  const std::vector<Want> want{{"H1", x.String(), 0, true}, {"H1", x.String(), 2, false}, {"H2", "creator", 0, true}};
  ASSERT_EQ(batch.DueOutcomes().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& o = batch.DueOutcomes()[i];
    EXPECT_EQ(o.TxHash, want[i].tx) << i;
    EXPECT_EQ(o.Member, want[i].member) << i;
    EXPECT_EQ(o.Split, want[i].split) << i;
    EXPECT_EQ(o.Paid(), want[i].paid) << i;
  }
  EXPECT_EQ(f.Balance(x), 3);
  EXPECT_EQ(f.Balance(z), 2);
  EXPECT_TRUE(f.keeper->GetPaymentDueRecords(f.ctx()).empty());
  EXPECT_EQ(f.BrokenInvariants(), "");
}

// --- complaints

class Complain : public Value {
 protected:
  Complain() {
    f.Register(hash, accused, 1'000'000, "0.2", 1000, 2'000'000);
    f.Fund(complainant, 10'000'000);
    f.OpenIndex();
  }
  HandlerResult Open(const std::string& id, const std::string& tx = "open") {
    t::MsgCopyrightComplain m;
    m.DataHash = hash;
    m.Author = "au";
    m.Productor = "pr";
    m.LegalNumber = "ln";
    m.LegalTime = "lt";
    m.ComplainInfor = "info";
    m.ComplainAccount = complainant;
    m.AccuseAccount = accused;
    m.ComplainId = id;
    m.ComplainTime = "12345";  // shown only
    return f.Deliver(tx, [&](ft::Context c) { return handleCopyrightComplain(c, *f.keeper, m); });
  }
  HandlerResult Answer(const std::string& id, const std::string& status, const ft::AccAddress& who) {
    t::MsgCopyrightComplainResponse m;
    m.ComplainId = id;
    m.DataHash = hash;
    m.AccuseAccount = who;
    m.AccuseInfor = "no";
    m.Status = status;
    m.RemoteIp = "1.2.3.4";
    m.ResponseTime = "777";
    return f.Deliver("answer" + id, [&](ft::Context c) { return handleCopyrightComplainResponse(c, *f.keeper, m); });
  }
  HandlerResult Vote(const std::string& id, const ft::AccAddress& who, const std::string& status) {
    t::MsgCopyrightComplainVote m;
    m.ComplainId = id;
    m.VoteAccount = who;
    m.VoteStatus = status;
    m.VoteShare = ft::Dec::MustNewDecFromStr("999999");  // shown only
    return f.Deliver("vote" + id + who.String(), [&](ft::Context c) { return handleCopyrightComplainVote(c, *f.keeper, m); });
  }
  // Bonds a validator and gives `who` a delegation of `amount` base units.
  void Stake(const ft::AccAddress& who, int64_t amount) {
    if (!f.slash.sk->GetValidator(f.ctx(), ValAddr(50))) f.slash.Create(50, 1);
    f.Fund(who, amount);
    auto v = *f.slash.sk->GetValidator(f.ctx(), ValAddr(50));
    ASSERT_TRUE(f.slash.sk->Delegate(f.ctx(), who, ft::Int::NewInt(amount), ft::BondStatus::Unbonded, v, true));
  }
  std::string Status(const std::string& id) { return f.keeper->GetCopyrightComplainInfor(f.ctx(), id).ComplainStatus; }
  std::string Pending() { return f.keeper->GetComplainKeyForResult(f.ctx()).ComplainList; }
  void Settle(int64_t at) {
    f.NextBlock(at);
    IndexBatch batch;
    f.BeginBlock(&batch);
    f.RunBatch(batch);
  }

  const ft::AccAddress accused = AccAddr(30), complainant = AccAddr(31);
};

TEST_F(Complain, OpenChecksAndEvent) {
  auto wrongOwner = [&] {
    t::MsgCopyrightComplain m;
    m.DataHash = hash;
    m.ComplainAccount = complainant;
    m.AccuseAccount = AccAddr(77);
    m.ComplainId = "c0";
    return f.Deliver("x", [&](ft::Context c) { return handleCopyrightComplain(c, *f.keeper, m); });
  }();
  ASSERT_FALSE(wrongOwner);
  EXPECT_EQ(wrongOwner.error().Code(), 14u);
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "accuse account not invalid");

  ASSERT_TRUE(Open("c1"));
  const auto ev = f.block->events().back();
  EXPECT_EQ(Keys(ev), (std::vector<std::string>{"txhash", "datahash", "author", "productor", "legalNumber",
                                                "legalTime", "complainInfor", "complainAccount", "accuseAccount",
                                                "complainId", "complainTime", "complain_token", "complain_mortg",
                                                "mortg_account"}));
  EXPECT_EQ(Attr(ev, "complain_mortg"), "2.000000");
  EXPECT_EQ(Attr(ev, "complainTime"), "12345");
  EXPECT_EQ(Attr(ev, "mortg_account"), *GetTxHashAccount(hash));
  EXPECT_EQ(f.Balance(complainant), 8'000'000);
  EXPECT_EQ(f.keeper->GetCopyrightComplainInfor(f.ctx(), "c1").ComplainTime, std::to_string(kT0));

  // A stored id is refused before any coin moves.
  auto dup = Open("c1", "open2");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code(), 26u);
  EXPECT_EQ(f.Balance(complainant), 8'000'000);
  EXPECT_EQ(Pending(), "c1");

  // A complainant who cannot pay the deposit.
  f.Fund(AccAddr(40), 1);
  t::MsgCopyrightComplain m;
  m.DataHash = hash;
  m.ComplainAccount = AccAddr(40);
  m.AccuseAccount = accused;
  m.ComplainId = "c2";
  ASSERT_FALSE(f.Deliver("y", [&](ft::Context c) { return handleCopyrightComplain(c, *f.keeper, m); }));
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "SendCoins error");
  EXPECT_FALSE(f.keeper->IsComplainPresent(f.ctx(), "c2"));
}

TEST_F(Complain, AgreeEndsAtOnce) {
  ASSERT_TRUE(Open("c1"));
  auto other = Answer("c1", "1", AccAddr(77));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), 14u);
  auto bad = Answer("c1", "3", accused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), 16u);
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "status is invalid");

  ASSERT_TRUE(Answer("c1", "1", accused));
  const auto ev = f.block->events().back();
  EXPECT_EQ(Keys(ev).size(), 12u);
  EXPECT_EQ(Attr(ev, "complainStatus"), "1");
  EXPECT_EQ(Attr(ev, "responseTime"), "777");
  EXPECT_EQ(f.keeper->GetCopyright(f.ctx(), hash).Creator, complainant);
  EXPECT_EQ(f.Balance(accused), 2'000'000);
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(Status("c1"), "1");
  auto late = Answer("c1", "2", accused);
  ASSERT_FALSE(late);
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "complain has response");
  EXPECT_EQ(f.BrokenInvariants(), "");
}

TEST_F(Complain, RefusedVotesSettleByWeight) {
  struct Case {
    int64_t favor, against;
    bool anyVote;
    std::string want;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{300, 100, true, "5"}, {200, 200, true, "3"}, {0, 0, false, "3"}}) {
    const std::string id = "r" + std::to_string(n++);
    ASSERT_TRUE(Open(id, "open" + id));
    auto early = Vote(id, AccAddr(60), "0");
    ASSERT_FALSE(early);
    EXPECT_EQ(Attr(f.block->events().back(), "error"), "complain status is invalid");
    const int64_t before = f.Balance(complainant);
    ASSERT_TRUE(Answer(id, "2", accused));
    EXPECT_EQ(f.Balance(complainant), before + 2'000'000);  // deposit back
    EXPECT_EQ(Status(id), "4");
    if (c.anyVote) {
      const auto yes = AccAddr(static_cast<uint8_t>(61 + 2 * n)), no = AccAddr(static_cast<uint8_t>(62 + 2 * n));
      Stake(yes, c.favor);
      Stake(no, c.against);
      ASSERT_TRUE(Vote(id, yes, "0"));
      // The chain's weight, not the message's.
      EXPECT_EQ(Attr(f.block->events().back(), "voteWeight"), ft::Dec::NewDec(c.favor).String());
      ASSERT_TRUE(Vote(id, no, "1"));
      ASSERT_TRUE(Vote(id, yes, "1"));  // a second vote changes nothing
      auto invalid = Vote(id, no, "7");
      ASSERT_FALSE(invalid);
      EXPECT_EQ(invalid.error().Code(), 17u);
      const auto totals = f.keeper->QueryComplainVoteShare(f.ctx(), id);
      EXPECT_EQ(totals.FavorTotal.String(), ft::Dec::NewDec(c.favor).String());
      EXPECT_EQ(totals.AgainstTotal.String(), ft::Dec::NewDec(c.against).String());
    }
    // Due 24 hours after the answer's block time, not before.
    const int64_t answered = f.ctx().BlockTime().seconds;
    Settle(answered + 86'399);
    EXPECT_EQ(Status(id), "4");
    Settle(answered + 86'400);
    EXPECT_EQ(Status(id), c.want) << id;
    EXPECT_EQ(f.keeper->GetCopyright(f.ctx(), hash).Creator, accused);
    EXPECT_EQ(f.BrokenInvariants(), "");
  }
  EXPECT_EQ(Pending(), "");
}

TEST_F(Complain, UnansweredHandsOverCopyrightAndDeposit) {
  using platform::sql::Sql;
  ASSERT_TRUE(f.bl->Exec(Sql("insert into copyright(datahash,creator,status,downloadNum) values(?,?,1,7)"), hash,
                         accused.String()));
  ASSERT_TRUE(f.bl->Exec(Sql("insert into copyright_complain(complainId,complainStatus) values('u1','0')")));
  ASSERT_TRUE(Open("u1"));
  ASSERT_TRUE(Open("u2", "open-u2"));
  Settle(kT0 + 86'399);
  EXPECT_EQ(Pending(), "u1|u2");
  Settle(kT0 + 86'400);
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(Status("u1"), "2");
  EXPECT_EQ(Status("u2"), "2");
  EXPECT_EQ(f.keeper->GetCopyright(f.ctx(), hash).Creator, complainant);
  EXPECT_EQ(f.Balance(accused), 4'000'000);
  EXPECT_EQ(f.Balance(*GetTxHashAccount(hash)), 0);
  EXPECT_EQ(f.BrokenInvariants(), "");

  auto rows = f.bl->Query(platform::sql::Sql("select facc,tacc,amount,remark,tradeType,status,toBalance,fromBalance,"
                                             "createTimeStamp,time from trade_infor order by uid"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  const auto& r0 = rows->rows[0];
  EXPECT_EQ(std::get<std::string>(r0[0]), *GetTxHashAccount(hash));
  EXPECT_EQ(std::get<std::string>(r0[1]), accused.String());
  EXPECT_EQ(std::get<std::string>(r0[2]), "2.000000");
  EXPECT_EQ(std::get<std::string>(r0[3]), "版权申述扣费返还");
  EXPECT_EQ(std::get<std::string>(r0[4]), "complain-redeem");
  EXPECT_EQ(std::get<int64_t>(r0[5]), 1);
  EXPECT_EQ(std::get<std::string>(r0[6]), "0.000000");  // before the transfer
  EXPECT_EQ(std::get<std::string>(r0[7]), "4.000000");  // the escrow still holds both deposits
  EXPECT_EQ(std::get<int64_t>(r0[8]), kT0 + 86'400);
  EXPECT_EQ(std::get<std::string>(rows->rows[1][6]), "2.000000");
  auto cr = f.bl->Query(platform::sql::Sql("select creator from copyright where datahash=?"), hash);
  ASSERT_TRUE(cr);
  ASSERT_EQ(cr->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(cr->rows[0][0]), complainant.String());
  auto cc = f.bl->Query(platform::sql::Sql("select complainStatus,copyright_address from copyright_complain"));
  ASSERT_TRUE(cc);
  EXPECT_EQ(std::get<std::string>(cc->rows[0][0]), "2");
  EXPECT_EQ(std::get<std::string>(cc->rows[0][1]), complainant.String());
}

// The settlement's rows go in the height's index transaction. A failure of the file itself must
// fail the height, so that it is rolled back and written again with the next block; a failure of
// one row is logged and the other rows still go in.
TEST_F(Complain, IndexFileFailureFailsTheHeightRowFailureDoesNot) {
  using platform::sql::Sql;
  ASSERT_TRUE(f.bl->Exec(Sql("insert into copyright(datahash,creator,status,downloadNum) values(?,?,1,7)"), hash,
                         accused.String()));
  ASSERT_TRUE(f.bl->Exec(Sql("insert into copyright_complain(complainId,complainStatus) values('u1','0')")));
  ASSERT_TRUE(Open("u1"));
  f.NextBlock(kT0 + 86'400);
  IndexBatch batch;
  f.BeginBlock(&batch);
  ASSERT_EQ(batch.size(), 2u);  // the hand-over rows, then the status

  ASSERT_TRUE(f.bl->Exec(Sql("PRAGMA query_only = 1")));  // every write fails as on a read-only file
  for (const auto& w : batch.writes()) EXPECT_FALSE(w(*f.bl));

  ASSERT_TRUE(f.bl->Exec(Sql("PRAGMA query_only = 0")));
  ASSERT_TRUE(f.bl->Exec(Sql("drop table trade_infor")));  // the deposit row cannot be written
  f.RunBatch(batch);
  auto cr = f.bl->Query(Sql("select creator from copyright where datahash=?"), hash);
  ASSERT_TRUE(cr);
  ASSERT_EQ(cr->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(cr->rows[0][0]), complainant.String());
  auto cc = f.bl->Query(Sql("select complainStatus from copyright_complain where complainId='u1'"));
  ASSERT_TRUE(cc);
  EXPECT_EQ(std::get<std::string>(cc->rows.at(0)[0]), "2");
}

// Keeps the messages of the error lines.
class ErrorLines : public engine::libs::log::Logger {
 public:
  void Debug(std::string_view, const engine::libs::log::KeyVals&) const override {}
  void Info(std::string_view, const engine::libs::log::KeyVals&) const override {}
  void Error(std::string_view msg, const engine::libs::log::KeyVals&) const override {
    lines->emplace_back(msg);
  }
  engine::libs::log::LoggerPtr With(const engine::libs::log::KeyVals&) const override {
    return std::make_shared<ErrorLines>(*this);
  }
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

// A settled complaint whose status row cannot be updated logs both lines, whether the row or the
// file failed; only the file's failure fails the height.
TEST_F(Complain, StatusUpdateFailureLogsBothLines) {
  using platform::sql::Sql;
  struct Case {
    const char* name;
    Sql breakIt;  // run on the index file before the status write
    Sql restore;
    bool heightFails;
  };
  const std::vector<Case> cases{
      {"row", "alter table copyright_complain rename to copyright_complain_gone",
       "alter table copyright_complain_gone rename to copyright_complain", false},
      {"file", "PRAGMA query_only = 1", "PRAGMA query_only = 0", true},
  };
  ASSERT_TRUE(Open("u1"));
  f.NextBlock(kT0 + 86'400);
  auto logger = std::make_shared<ErrorLines>();
  const auto lines = logger->lines;
  f.ctx() = f.ctx().WithLogger(logger);
  IndexBatch batch;
  f.BeginBlock(&batch);
  ASSERT_GE(batch.size(), 1u);
  const auto& status = batch.writes().back();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    lines->clear();
    ASSERT_TRUE(f.bl->Exec(tc.breakIt));
    const bool ok = static_cast<bool>(status(*f.bl));
    ASSERT_TRUE(f.bl->Exec(tc.restore));
    EXPECT_EQ(ok, !tc.heightFails);
    EXPECT_EQ(*lines, (std::vector<std::string>{"依据complainId更新版权申诉状态失败", "投票计算结果后更新数据库"}));
  }
}

TEST_F(Complain, UnreadableReferenceTimeStaysPending) {
  f.keeper->SetComplainKeyForResult(f.ctx(), "ghost");
  Settle(kT0 + 10 * 86'400);
  EXPECT_EQ(Pending(), "ghost");
}

// --- mortgage

class Mortgage : public Value {
 protected:
  Mortgage() {
    f.Register(hash, creator, 10'000'000, "0.2", 1'000'000);
    f.Fund(buyer, 50'000'000);
    f.OpenIndex();
  }
  t::MsgMortgage Msg(int64_t price = 10'000'000, int64_t amount = 20'000'000) {
    t::MsgMortgage m;
    m.DataHash = hash;
    m.MortageAccount = buyer;
    m.Creator = creator;
    m.CopyrightPrice = Kqz(price);
    m.CreateTime = "1";  // shown only: the lock counts from the block time
    m.MortgageAmount = Kqz(amount);
    m.DataHashAccount = EscrowAddr(hash);
    m.OfferAccountShare = a.String() + ":1000";
    m.Fee = ft::StandardCoin{"kqz", "0.002000"};
    return m;
  }
  HandlerResult Mortg(const std::string& tx, const t::MsgMortgage& m) {
    return f.Deliver(tx, [&](ft::Context c) { return handleMsgMortgageNew(c, *f.keeper, m); });
  }
  void Begin(int64_t at) {
    f.NextBlock(at);
    IndexBatch batch;
    f.BeginBlock(&batch);
    f.RunBatch(batch);
  }
};

TEST_F(Mortgage, LockMintSplitAndRelease) {
  const int64_t supply0 = f.Supply();
  ASSERT_TRUE(Mortg("m1", Msg()));
  std::vector<std::string> types;
  for (const auto& e : f.block->events()) {
    if (e.Type != "transfer" && e.Type != "message") types.push_back(e.Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"mortgage-for-copyright-mortg", "mortgage-for-copyright",
                                             "copyright-down-mortg", "copyright-down-bonus-offer",
                                             "copyright-size-offer"}));
  const auto ev = OfType(f, "mortgage-for-copyright").at(0);
  EXPECT_EQ(Attr(ev, "mortga_mount"), "20.000000");
  EXPECT_EQ(Attr(ev, "mortg_status"), "2");
  const std::string txEscrow = *GetTxHashAccount(formatTxHash(platform::ToBytes(std::string("m1"))));
  EXPECT_EQ(Attr(ev, "txhash_account"), txEscrow);
  EXPECT_EQ(f.Balance(buyer), 30'000'000);
  EXPECT_EQ(f.Balance(txEscrow), 20'000'000);
  EXPECT_EQ(f.Balance(Escrow(hash)), 10'000'000);
  EXPECT_EQ(f.Supply(), supply0 + 10'000'000);  // raised once by the price
  EXPECT_EQ(f.keeper->GetMortgageCopyrightInfor(f.ctx()).MortgageAccountArray.at(0).MortgTime, std::to_string(kT0));
  EXPECT_EQ(f.keeper->GetCopyrightDownRelation(f.ctx(), hash, buyer.String()).BonusStatus, "0");
  EXPECT_EQ(f.BrokenInvariants(), "");

  Begin(kT0 + 5);  // pays the split
  EXPECT_EQ(f.Balance(creator), 8'000'000);
  EXPECT_EQ(f.Balance(a), 1'000'000);
  Begin(kT0 + 86'399);
  EXPECT_EQ(f.Balance(txEscrow), 20'000'000);
  Begin(kT0 + 86'400);
  EXPECT_EQ(f.Balance(txEscrow), 0);
  EXPECT_EQ(f.Balance(buyer), 50'000'000);
  EXPECT_TRUE(f.keeper->GetMortgageCopyrightInfor(f.ctx()).MortgageAccountArray.empty());
  EXPECT_EQ(f.BrokenInvariants(), "");

  auto rows = f.bl->Query(platform::sql::Sql("select facc,tacc,amount,time,tradeType,toBalance,fromBalance,txhash "
                                             "from trade_infor"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), txEscrow);
  EXPECT_EQ(std::get<std::string>(rows->rows[0][2]), "20.000000");
  EXPECT_EQ(std::get<std::string>(rows->rows[0][3]), util::GetTimeStringFormatTimeCst(
                                                          platform::proto::Time::Unix(kT0 + 86'400, 0)));
  EXPECT_EQ(std::get<std::string>(rows->rows[0][4]), "mining-redeem");
  EXPECT_EQ(std::get<std::string>(rows->rows[0][5]), "50.000000");  // after the release
  EXPECT_EQ(std::get<std::string>(rows->rows[0][6]), "0.000000");
  auto redeem = f.bl->Query(platform::sql::Sql("select mortg_amount,mortg_redeem from mortg_redeem"));
  ASSERT_TRUE(redeem);
  ASSERT_EQ(redeem->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(redeem->rows[0][1]), "20.000000");
}

TEST_F(Mortgage, SplitIsBoundedByWhatTheMortgageMinted) {
  // Coins another purchase left in the resource escrow are not this mortgage's to split.
  f.Fund(EscrowAddr(hash), 10'000'000);
  ASSERT_TRUE(Mortg("small", Msg(1'000'000, 2'000'000)));
  Begin(kT0 + 5);
  EXPECT_EQ(f.Balance(creator), 800'000);
  EXPECT_EQ(f.Balance(a), 100'000);
  EXPECT_EQ(f.Balance(Escrow(hash)), 10'000'000);
  EXPECT_EQ(f.BrokenInvariants(), "");
}

TEST_F(Mortgage, RefusalsAndTheCap) {
  auto wrong = Msg();
  wrong.DataHashAccount = *ft::AccAddressFromBech32(*GetTxHashAccount(hash));
  auto r = Mortg("w", wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 7u);
  auto unknown = Msg();
  unknown.DataHash = "qmunknown";
  unknown.DataHashAccount = EscrowAddr("qmunknown");
  r = Mortg("u", unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codespace(), "copyright");
  EXPECT_EQ(r.error().Code(), 2u);
  EXPECT_EQ(f.Balance(buyer), 50'000'000);

  // Reaching the cap exactly is allowed; passing it fails with code 24 and a failure event.
  SetMined(keeper::MinerUpperLimit - 10'000'000);
  ASSERT_TRUE(Mortg("m1", Msg()));
  f.NextBlock(kT0 + 5);
  r = Mortg("m2", Msg(1, 1'000'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Codespace(), "copyright");
  EXPECT_EQ(r.error().Code(), 24u);
  EXPECT_EQ(r.error().Text(), "mortg miner has finish");
  std::vector<std::string> types;
  for (const auto& e : f.block->events()) {
    if (e.Type != "transfer" && e.Type != "message") types.push_back(e.Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"mortgage-for-copyright-mortg", "mortgage-for-copyright",
                                             "mortgage-for-copyright"}));
  EXPECT_EQ(Keys(f.block->events().back()), (std::vector<std::string>{"txhash", "error"}));
  EXPECT_EQ(f.keeper->GetMortgageCopyrightInfor(f.ctx()).MortgageAccountArray.size(), 1u);
  EXPECT_EQ(f.BrokenInvariants(), "");
}

TEST_F(Mortgage, ReleaseRowsFailTheHeightOnlyForAFileFailure) {
  using platform::sql::Sql;
  ASSERT_TRUE(Mortg("m1", Msg()));
  const std::string txhash = formatTxHash(platform::ToBytes(std::string("m1")));
  ASSERT_TRUE(f.bl->Exec(Sql("insert into mortg_for_copyright(txhash,mortg_status) values(?,2)"), txhash));
  Begin(kT0 + 5);
  f.NextBlock(kT0 + 86'400);
  IndexBatch batch;
  f.BeginBlock(&batch);
  ASSERT_EQ(batch.size(), 1u);

  ASSERT_TRUE(f.bl->Exec(Sql("PRAGMA query_only = 1")));
  EXPECT_FALSE(batch.writes()[0](*f.bl));

  ASSERT_TRUE(f.bl->Exec(Sql("PRAGMA query_only = 0")));
  ASSERT_TRUE(f.bl->Exec(Sql("drop table mortg_redeem")));
  f.RunBatch(batch);
  auto rows = f.bl->Query(Sql("select tradeType from trade_infor"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows->rows[0][0]), "mining-redeem");
  auto status = f.bl->Query(Sql("select mortg_status from mortg_for_copyright where txhash=?"), txhash);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<int64_t>(status->rows.at(0)[0]), 3);
}

TEST_F(Mortgage, FailedReleaseRetriesAndTwoOfOneTransactionBothGo) {
  // Two mortgages in one transaction share the escrow.
  ASSERT_TRUE(f.Deliver("pair", [&](ft::Context c) -> HandlerResult {
    if (auto r = handleMsgMortgageNew(c, *f.keeper, Msg(1'000'000, 3'000'000)); !r) return r;
    return handleMsgMortgageNew(c, *f.keeper, Msg(1'000'000, 4'000'000));
  }));
  const auto escrow = *ft::AccAddressFromBech32(*GetTxHashAccount(formatTxHash(platform::ToBytes(std::string("pair")))));
  EXPECT_EQ(f.Balance(escrow), 7'000'000);
  // Take coins out of the escrow so that only the first release can go through.
  ASSERT_TRUE(f.slash.chain.bk->SendCoins(f.ctx(), escrow, AccAddr(90), Kqz(2'000'000)));
  Begin(kT0 + 86'400);
  EXPECT_EQ(f.keeper->GetMortgageCopyrightInfor(f.ctx()).MortgageAccountArray.size(), 1u);
  EXPECT_EQ(f.Balance(escrow), 2'000'000);
  ASSERT_TRUE(f.slash.chain.bk->SendCoins(f.ctx(), AccAddr(90), escrow, Kqz(2'000'000)));
  Begin(kT0 + 86'405);
  EXPECT_TRUE(f.keeper->GetMortgageCopyrightInfor(f.ctx()).MortgageAccountArray.empty());
  EXPECT_EQ(f.Balance(escrow), 0);
}

// --- staking wrappers

class Staking : public Value {};

TEST_F(Staking, CreateDelegateUndelegate) {
  const auto val = ValAddr(5);
  f.Fund(AccOf(val), 5'000'000);
  t::MsgCopyrightCreateValidator cv;
  cv.Description_.Moniker = "v5";
  cv.Commission = t::CommissionRates{ft::Dec::NewDecWithPrec(1, 1), ft::Dec::NewDecWithPrec(2, 1),
                                     ft::Dec::NewDecWithPrec(1, 2)};
  cv.MinSelfDelegation = ft::Int::NewInt(1);
  cv.DelegatorAddress = AccAddr(77);  // shown only
  cv.ValidatorAddress = val;
  cv.PubKey = ConsKey(5);
  cv.Value = ft::NewInt64Coin("kqz", 2'000'000);
  auto run = [&](auto h) { return f.Deliver("s", h); };
  ASSERT_TRUE(run([&](ft::Context c) { return handleMsgCreateValidator(c, *f.keeper, cv); }));
  EXPECT_EQ(f.Balance(AccOf(val)), 3'000'000);
  const auto& evs = f.block->events();
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[evs.size() - 3].Type, "create_validator");
  EXPECT_EQ(Attr(evs[evs.size() - 3], "amount"), "2000000");
  EXPECT_EQ(Attr(evs[evs.size() - 2], "sender"), AccAddr(77).String());
  EXPECT_EQ(Attr(evs.back(), "shares"), "2.000000");
  auto again = run([&](ft::Context c) { return handleMsgCreateValidator(c, *f.keeper, cv); });
  ASSERT_FALSE(again);
  EXPECT_EQ(f.block->events().back().Type, "copyright-create_validator");
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "create validator error");

  t::MsgCopyrightDelegate d;
  d.DelegatorAddress = buyer;
  d.ValidatorAddress = ValAddr(6);
  d.Amount = ft::Dec::MustNewDecFromStr("1000000.7");
  f.Fund(buyer, 2'000'000);
  auto none = run([&](ft::Context c) { return handleCopyrightDelegate(c, *f.keeper, d); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Codespace(), "staking");
  EXPECT_EQ(none.error().Code(), 3u);
  EXPECT_EQ(Attr(f.block->events().back(), "error"), "validator does not exist");
  d.ValidatorAddress = val;
  ASSERT_TRUE(run([&](ft::Context c) { return handleCopyrightDelegate(c, *f.keeper, d); }));
  EXPECT_EQ(f.Balance(buyer), 1'000'000);  // whole base units only
  EXPECT_EQ(Attr(f.block->events().back(), "delegateAmount"), "1.000000");
  EXPECT_EQ(Attr(f.block->events().back(), "delegateShares"), "1.000000");

  t::MsgCopyrightUndelegate u;
  u.DelegatorAddress = buyer;
  u.ValidatorAddress = val;
  u.Shares = ft::Dec::NewDec(400'000);
  auto res = run([&](ft::Context c) { return handleCopyrightUndelegate(c, *f.keeper, u); });
  ASSERT_TRUE(res);
  const auto ub = f.block->events().back();
  EXPECT_EQ(Keys(ub), (std::vector<std::string>{"txhash", "validAddress", "unbondedAccount", "amount", "finishTime",
                                                "shares"}));
  EXPECT_EQ(Attr(ub, "amount"), "0.400000");
  const auto finish = std::stoll(Attr(ub, "finishTime"));
  auto ubd = f.slash.sk->GetUnbondingDelegation(f.ctx(), buyer, val);
  ASSERT_TRUE(ubd);
  EXPECT_EQ(res->Data, framework::x::staking::CompletionTimeData(ubd->Entries.at(0).CompletionTime));
  EXPECT_EQ(ubd->Entries.at(0).CompletionTime.UnixSeconds(), finish);
  u.ValidatorAddress = ValAddr(6);
  auto bad = run([&](ft::Context c) { return handleCopyrightUndelegate(c, *f.keeper, u); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(f.block->events().back().Type, "delegator-unbonded");
  EXPECT_EQ(Attr(f.block->events().back(), "error"), bad.error().Text());
}

TEST_F(Staking, RewardsCommissionUnjailAndCommunity) {
  const auto v = f.slash.Create(7, 1);
  const auto val = ValAddr(7);
  auto run = [&](auto h) { return f.Deliver("r", h); };
  // No reward yet: only the message event.
  t::MsgCopyrightWithdrawDelegatorReward w;
  w.DelegatorAddress = AccOf(val);
  w.ValidatorAddress = val;
  const size_t before = f.block->events().size();
  ASSERT_TRUE(run([&](ft::Context c) { return handleMsgCopyrightWithdrawDelegatorReward(c, *f.keeper, w); }));
  ASSERT_GT(f.block->events().size(), before);
  EXPECT_TRUE(OfType(f, "delegator-reward").empty());
  EXPECT_EQ(f.block->events().back().Type, "message");
  EXPECT_EQ(Attr(f.block->events().back(), "module"), "distribution");

  // Commission goes to the validator account's withdraw address.
  f.slash.chain.Fund(f.ctx(), framework::x::supply::types::NewModuleAddress("distribution"), 1'000'000);
  f.slash.dk->SetValidatorAccumulatedCommission(f.ctx(), val, ft::NewDecCoins({ft::NewDecCoinFromDec(
                                                                 "kqz", ft::Dec::NewDec(500'000))}));
  f.slash.dk->SetValidatorOutstandingRewards(f.ctx(), val, ft::NewDecCoins({ft::NewDecCoinFromDec(
                                                               "kqz", ft::Dec::NewDec(1'000'000))}));
  ASSERT_TRUE(f.slash.dk->SetWithdrawAddr(f.ctx(), AccOf(val), AccAddr(88)));
  t::MsgCopyrightWithdrawValidatorCommission wc;
  wc.ValidatorAddress = val;
  ASSERT_TRUE(run([&](ft::Context c) { return handleMsgCopyrightWithdrawValidatorCommission(c, *f.keeper, wc); }));
  auto rewards = OfType(f, "validator-reward");
  ASSERT_EQ(rewards.size(), 1u);
  EXPECT_EQ(Attr(rewards[0], "to"), AccAddr(88).String());
  // A validator without a certificate binding is paid a tenth of its commission.
  EXPECT_EQ(Attr(rewards[0], "amount"), "0.050000");
  EXPECT_EQ(f.Balance(AccAddr(88)), 50'000);

  // Unjail of a validator that is not jailed: the slashing error, no event.
  t::MsgUnjail uj;
  uj.ValidatorAddr = val;
  const size_t n = f.block->events().size();
  ASSERT_FALSE(run([&](ft::Context c) { return handleMsgUnjail(c, *f.keeper, uj); }));
  EXPECT_EQ(f.block->events().size(), n);

  // The community pool goes only to the community account.
  t::MsgWithdrawCommunityReward cr;
  cr.Owner = AccAddr(3);
  auto refused = run([&](ft::Context c) { return handleMsgWithdrawCommunityReward(c, *f.keeper, cr); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), 13u);
  EXPECT_EQ(f.block->events().size(), n);
  (void)v;
}

}  // namespace
}  // namespace chain::node
