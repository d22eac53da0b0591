#include "chain/node/split.h"

#include <algorithm>

#include "chain/node/types/errors.h"
#include "framework/types/errors/errors.h"
#include "framework/types/events.h"
#include "framework/types/stand_coin.h"
#include "framework/x/distribution/types/types.h"
#include "platform/json/record.h"

namespace chain::node {

namespace ft = framework::types;
using ::util::decimal::DivisionPrecision;
using ::util::decimal::RequireFromString;

namespace {

constexpr int32_t kMaxShareExponent = 30;

platform::Error OfferError(std::string_view what) {
  return ft::errors::Wrap(types::ErrOfferAccountShare, what);
}

// A part is above zero when its six-digit text is at least one base unit.
bool AboveZero(const std::string& sixDigits) { return ft::FormatDecimal2Int(sixDigits).IsPositive(); }

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

bool ShareMagnitudeFits(const ::util::decimal::Decimal& share) {
  return share.Exponent() >= -kMaxShareExponent && share.Exponent() <= kMaxShareExponent &&
         share.Coefficient().size() <= static_cast<size_t>(kMaxShareExponent);
}

platform::Result<std::vector<AccountShare>> ParseOfferAccountShare(std::string_view offerAccountShare) {
  if (offerAccountShare.empty()) return platform::Err(OfferError("empty contribution list"));
  std::vector<AccountShare> out;
  for (auto entry : SplitOn(offerAccountShare, '-')) {
    const auto pieces = SplitOn(entry, ':');
    if (pieces.size() < 2) return platform::Err(OfferError("entry without share: " + std::string(entry)));
    if (pieces[0].empty()) return platform::Err(OfferError("entry without account: " + std::string(entry)));
    // Every part ends up owed to the account it names, so the account must be one.
    auto addr = ft::AccAddressFromBech32(pieces[0]);
    if (!addr || addr->Empty()) return platform::Err(OfferError("account is invalid: " + std::string(pieces[0])));
    auto share = ::util::decimal::NewDecimalFromString(pieces[1]);
    if (!share || !ShareMagnitudeFits(*share)) {
      return platform::Err(OfferError("share is invalid: " + std::string(entry)));
    }
    out.push_back(AccountShare{std::string(pieces[0]), *share});
  }
  return out;
}

std::pair<AccountShareInfor, AccountShareInfor> anylseAccount(const ft::Context& ctx, const keeper::Keeper& k,
                                                              const std::vector<AccountShare>& entries) {
  AccountShareInfor ordinary, certified;
  for (const auto& e : entries) {
    AccountShareInfor* cls = &ordinary;
    if (k.JudgeAuthorize(ctx, e.Account)) {
      ctx.Logger()->Info("账号类型验证者", {"account", e.Account});
      cls = &certified;
    }
    cls->AccoutShares.push_back(e);
    cls->TotalNum = cls->TotalNum.Add(e.ShareNum);
  }
  auto names = [](const AccountShareInfor& c) {
    std::string s;
    for (const auto& e : c.AccoutShares) s += (s.empty() ? "" : ",") + e.Account + ":" + e.ShareNum.String();
    return s;
  };
  ctx.Logger()->Info("账号类型", {"validators", names(certified), "accounts", names(ordinary)});
  return {std::move(ordinary), std::move(certified)};
}

platform::Result<void> caculateAccountAward(const AccountShareInfor& cls, const Decimal& amount, AwardMap& award) {
  if (cls.TotalNum.Cmp(Decimal()) == 0) return platform::Err(OfferError("shares of a class sum to 0"));
  for (const auto& e : cls.AccoutShares) {
    const std::string part = e.ShareNum.DivRound(cls.TotalNum, DivisionPrecision).Mul(amount).StringFixedBank(6);
    // An account named twice, or the community account serving blocks as well, is owed the sum
    // of its parts: a part written over another would stay in the escrow for good.
    auto [it, fresh] = award.try_emplace(e.Account, part);
    if (!fresh) it->second = RequireFromString(it->second).Add(RequireFromString(part)).StringFixedBank(6);
  }
  return {};
}

SizeMap caculateCopyrightSize(int64_t size, const std::vector<AccountShare>& entries) {
  const Decimal perMille = ::util::decimal::New(size, 0).DivRound(::util::decimal::New(1000, 0), DivisionPrecision);
  SizeMap out;
  // An account named twice supplied the bytes of both entries, as it is paid for both.
  for (const auto& e : entries) out[e.Account] += perMille.Mul(e.ShareNum).IntPart();
  return out;
}

// The parts are paid out of the escrow that received the payment, which may hold other payments
// and complaint deposits, so the parts of one payment must never take more than it brought.
void KeepWithinAmount(AwardMap& award, const ft::Int& amount, const std::string& community) {
  std::vector<std::string> order;
  if (award.contains("creator")) order.push_back("creator");
  if (award.contains(community)) order.push_back(community);
  for (const auto& [key, text] : award) {
    if (key != "creator" && key != community) order.push_back(key);
  }
  ft::Int left = amount;
  for (const auto& key : order) {
    const ft::Int part = ft::FormatDecimal2Int(award[key]);
    // A part of nothing or less (a negative share) is never paid and leaves the amount as it is.
    if (!part.IsPositive()) continue;
    if (part.LTE(left)) {
      left = left.Sub(part);
      continue;
    }
    if (key == community && !left.IsPositive()) {
      award.erase(key);
      continue;
    }
    award[key] = ft::FormatCoin2Stand(ft::Coin{"kqz", left}).Amount;
    left = ft::Int::ZeroInt();
  }
}

std::string AwardMapJSON(const AwardMap& award) { return platform::json::Marshal(award).value(); }
std::string SizeMapJSON(const SizeMap& sizes) { return platform::json::Marshal(sizes).value(); }

platform::Result<SplitPlan> PlanSplit(const ft::Context& ctx, const keeper::Keeper& k,
                                      const std::string& offerAccountShare, const types::CopyrightInfor& record,
                                      bool capReached) {
  // The list is read before anything else: a list the split cannot use fails the message with a
  // clear error, never half-way through.
  auto entries = ParseOfferAccountShare(offerAccountShare);
  if (!entries) return std::unexpected(entries.error());

  if (record.Price.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  Decimal price = ft::FormatCoin2Decimal(record.Price[0]);
  if (capReached) price = price.DivRound(::util::decimal::New(2, 0), DivisionPrecision);
  auto rate = ::util::decimal::NewDecimalFromString(record.ChargeRate);
  if (!rate) throw platform::Panic(rate.error().Text());

  // Every node reads the same parameter from committed state, so the plan stays the same on all.
  const std::string communityAccount = k.GetDistributionKeeper()->CommunityAccount(ctx);
  SplitPlan plan;
  plan.DataHash = record.DataHash;
  plan.Creator = record.Creator;
  plan.Amount = ft::FormatDecimal2Int(price.StringFixedBank(6));
  const std::string creatorPart = price.Mul(RequireFromString("1").Sub(*rate)).StringFixedBank(6);
  if (AboveZero(creatorPart)) {
    plan.HasAward = true;
    plan.Award["creator"] = creatorPart;
    const Decimal commission = price.Mul(*rate);
    const Decimal community = commission.Mul(RequireFromString("0.5"));
    if (const auto text = community.StringFixedBank(6); AboveZero(text)) {
      plan.Award[communityAccount] = text;
    }
    const Decimal serving = commission.Sub(community);
    if (AboveZero(serving.StringFixedBank(6))) {
      auto [ordinary, certified] = anylseAccount(ctx, k, *entries);
      if (ordinary.AccoutShares.empty() || certified.AccoutShares.empty()) {
        const auto& only = ordinary.AccoutShares.empty() ? certified : ordinary;
        if (!only.AccoutShares.empty()) {
          if (auto r = caculateAccountAward(only, serving, plan.Award); !r) return std::unexpected(r.error());
        }
      } else {
        const Decimal toCertified = serving.Mul(RequireFromString("0.9"));
        if (auto r = caculateAccountAward(certified, toCertified, plan.Award); !r) return std::unexpected(r.error());
        if (auto r = caculateAccountAward(ordinary, serving.Sub(toCertified), plan.Award); !r) {
          return std::unexpected(r.error());
        }
      }
    }
  }
  if (plan.HasAward) {
    KeepWithinAmount(plan.Award, plan.Amount, communityAccount);
  }
  plan.Sizes = caculateCopyrightSize(record.Size, *entries);
  return plan;
}

platform::Result<void> ApplySplit(const ft::Context& ctx, const keeper::Keeper& k, const std::string& txHash,
                                  const ft::AccAddress& payer, const std::string& tokenName, const SplitPlan& plan) {
  if (plan.HasAward) {
    ctx.EventManager()->EmitEvent(ft::NewEvent("copyright-down-bonus-offer", {{"txhash", txHash},
                                                                             {"from", payer.String()},
                                                                             {"creator", plan.Creator.String()},
                                                                             {"token", tokenName},
                                                                             {"offerAccount", AwardMapJSON(plan.Award)}}));
    std::vector<types::PaymentDue> dues;
    for (const auto& [member, text] : plan.Award) {
      const ft::Int amount = ft::FormatDecimal2Int(text);
      if (!amount.IsPositive()) continue;
      ft::AccAddress receiver = plan.Creator;
      if (member != "creator") {
        auto addr = ft::AccAddressFromBech32(member);
        if (!addr) return std::unexpected(OfferError("account is invalid: " + member));
        receiver = *addr;
      }
      dues.push_back(types::PaymentDue{txHash, member, payer, receiver,
                                       ft::NewCoins({ft::NewCoin(tokenName, amount)})});
    }
    std::stable_sort(dues.begin(), dues.end(), [](const types::PaymentDue& a, const types::PaymentDue& b) {
      return a.Receiver.String() < b.Receiver.String();
    });
    // Recorded even when no part is owed: the begin block numbers a transaction's splits by its
    // records, as the index numbers them by these award events.
    k.RecordPaymentDues(ctx, txHash, dues);
  }
  ctx.EventManager()->EmitEvent(ft::NewEvent(
      "copyright-size-offer",
      {{"txhash", txHash}, {"datahash", plan.DataHash}, {"offerAccount", SizeMapJSON(plan.Sizes)}}));
  return {};
}

platform::Result<void> dealBonusAuthrizeLogic(const ft::Context& ctx, const keeper::Keeper& k,
                                              const std::string& txHash, const ft::AccAddress& datahashAccount,
                                              const std::string& tokenName, const std::string& offerAccountShare,
                                              const types::CopyrightInfor& copyrightInfo) {
  auto plan = PlanSplit(ctx, k, offerAccountShare, copyrightInfo, k.JudgeCopyrightBonusRate(ctx));
  if (!plan) return std::unexpected(plan.error());
  return ApplySplit(ctx, k, txHash, datahashAccount, tokenName, *plan);
}

}  // namespace chain::node
