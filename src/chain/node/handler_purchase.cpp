// Purchases of a resource: the plain purchase, bought once per buyer at exactly the price, and
// the purchase with a revenue split, paid (at half the price once the mining cap is reached) into
// the purchase escrow, whose parts the next begin block pays from the recorded dues.
#include <algorithm>
#include <iostream>
#include <map>

#include "chain/node/handler.h"
#include "chain/node/split.h"
#include "chain/node/types/errors.h"
#include "chain/node/value_common.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"

namespace chain::node {

namespace ft = framework::types;
using detail::Done;
using detail::Fail;

namespace {

// Coin-list equality: the same length and, sorted by denomination, the same amounts pairwise.
// Denominations that differ at a sorted position are a fault, as the coin type treats them.
bool SameCoins(const ft::Coins& a, const ft::Coins& b) {
  if (a.size() != b.size()) return false;
  ft::Coins x = a, y = b;
  x.Sort();
  y.Sort();
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].Denom != y[i].Denom) {
      throw platform::Panic("invalid coin denominations; " + x.String() + ", " + y.String());
    }
    if (!x[i].Amount.Equal(y[i].Amount)) return false;
  }
  return true;
}

}  // namespace

HandlerResult handleCopyrightDown(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightDown& msg) {
  constexpr const char* kEvent = "copyright-down";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    return Fail(ctx, kEvent, txHash, ft::errors::Wrap(t::ErrDataHashDoesNotExist, msg.DataHash));
  }
  const auto record = k.GetCopyright(ctx, msg.DataHash);
  if (!SameCoins(msg.Bid, record.Price)) {
    return Fail(ctx, kEvent, txHash, ft::errors::Wrap(t::ErrDataHashPrice, msg.DataHash));
  }
  if (k.IsDataHashHasDown(ctx, msg.DataHash, msg.Downer)) {
    return Fail(ctx, kEvent, txHash, ft::errors::Wrap(t::ErrDataHashDownload, msg.DataHash));
  }
  auto escrow = detail::PurchaseEscrow(msg.DataHash);
  if (!escrow) return Fail(ctx, kEvent, txHash, escrow.error());
  const std::string account = msg.DataHashAccount.String();
  if (account != *escrow) return Fail(ctx, kEvent, txHash, ft::errors::Wrap(ft::errors::ErrInvalidAddress, account));
  if (auto r = k.CoinKeeper().SendCoins(ctx, msg.Downer, msg.DataHashAccount, msg.Bid); !r) {
    return Fail(ctx, kEvent, txHash, r.error());
  }
  k.SetCopyrightDownRelation(ctx, msg.DataHash, msg.Bid, msg.Downer);
  if (msg.Bid.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  const auto paid = ft::FormatCoin2Stand(msg.Bid[0]);
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"datahash", msg.DataHash},
                                                      {"downer", msg.Downer.String()},
                                                      {"price", paid.Amount},
                                                      {"creator", record.Creator.String()},
                                                      {"token", paid.Denom},
                                                      {"datahashAccount", account}}));
  return Done(ctx);
}

HandlerResult handleCopyrightDownAndBonus(Context ctx, const keeper::Keeper& k,
                                          const t::MsgCopyrightDownAndBonus& msg) {
  constexpr const char* kEvent = "copyright-down-bonus";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    // The text the client's translation table matches, beside the registered error.
    return Fail(ctx, kEvent, txHash, "datahash not exist", ft::errors::Wrap(t::ErrDataHashHasExist, msg.DataHash));
  }
  const auto record = k.GetCopyright(ctx, msg.DataHash);
  if (record.Price.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  const std::string token = record.Price[0].Denom;
  ft::Coins amount = record.Price;
  const bool capReached = k.JudgeCopyrightBonusRate(ctx);
  if (capReached) {
    const auto price = ft::FormatCoin2Decimal(record.Price[0]);
    const auto half = price.DivRound(::util::decimal::New(2, 0), ::util::decimal::DivisionPrecision);
    // The price lines are console output, not log lines: no log level hides them.
    std::cout << "版权费价格 " << price.String() << "\n";
    std::cout << "版权费处理后价格 " << half.String() << std::endl;
    amount = ft::NewCoins({ft::NewCoin(token, ft::FormatDecimal2Int(half.String()))});
    // Half of one base unit rounds to nothing: there is no coin to pay or report.
    if (amount.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  }
  auto escrow = detail::PurchaseEscrow(msg.DataHash);
  if (!escrow) return Fail(ctx, kEvent, txHash, escrow.error());
  const std::string account = msg.HashAccount.String();
  if (account != *escrow) return Fail(ctx, kEvent, txHash, ft::errors::Wrap(ft::errors::ErrInvalidAddress, account));
  // The split is worked out before the payment, so a contribution list it cannot use fails the
  // purchase with a clear error and no coin moves.
  auto plan = PlanSplit(ctx, k, msg.OfferAccountShare, record, capReached);
  if (!plan) return Fail(ctx, kEvent, txHash, plan.error());
  if (auto r = k.CoinKeeper().SendCoins(ctx, msg.Downer, msg.HashAccount, amount); !r) {
    return Fail(ctx, kEvent, txHash, r.error().Text(), ft::errors::Wrap(r.error(), msg.Downer.String()));
  }
  const auto paid = ft::FormatCoin2Stand(amount[0]);
  std::cout << "结束后价格 " << paid.Amount << std::endl;
  ctx.EventManager()->EmitEvent(ft::NewEvent("copyright-down", {{"txhash", txHash},
                                                               {"datahash", msg.DataHash},
                                                               {"downer", msg.Downer.String()},
                                                               {"price", paid.Amount},
                                                               {"creator", record.Creator.String()},
                                                               {"token", paid.Denom},
                                                               {"datahashAccount", account}}));
  if (auto r = ApplySplit(ctx, k, txHash, msg.HashAccount, token, *plan); !r) {
    return Fail(ctx, kEvent, txHash, r.error());
  }
  return Done(ctx);
}

void PayRecordedDues(Context ctx, const keeper::Keeper& k, IndexBatch* batch) {
  const auto records = k.GetPaymentDueRecords(ctx);
  if (records.empty()) return;
  // Records are stored in transaction order, one a split, each split's dues in receiver order. A
  // payment the payer cannot cover is refused by the bank before it writes anything, so it fails
  // alone. Each outcome carries its split's position among its transaction's splits, so that two
  // splits of one transaction naming the same member are told apart.
  std::map<std::string, uint32_t> splits;
  for (const auto& record : records) {
    const uint32_t split = splits[record.TxHash]++;
    for (const auto& due : record.Dues) {
      auto r = k.CoinKeeper().SendCoins(ctx, due.Payer, due.Receiver, due.Amount);
      if (!r) {
        ctx.Logger()->Error("版权下载分红支付失败", {"txhash", due.TxHash, "receiver", due.Receiver.String(),
                                                     "err", r.error().Text()});
      }
      if (batch != nullptr) {
        batch->AddDueOutcome(
            DueOutcome{due.TxHash, due.Member, due.Receiver.String(), r ? "" : r.error().Text(), split});
      }
    }
  }
  k.ClearPaymentDues(ctx);
}

}  // namespace chain::node
