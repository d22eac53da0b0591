// The copyright mortgage: the buyer locks coins for 24 hours in an escrow of the transaction, and
// the chain mints the resource's price into the resource's purchase escrow (the copyright
// "mining", up to a fixed cap), records the purchase and splits the minted price as a purchase
// with contributions would.
#include <string>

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

void appendMortgageAccount(const Context& ctx, const keeper::Keeper& k, const ft::Coin& price, const ft::Coin& amount,
                           const ft::AccAddress& mortgagor, const ft::AccAddress& escrow, const std::string& txHash,
                           const std::string& mortgTime, t::MortgageAccountCopyright record) {
  record.MortgageAccountArray.push_back(t::MortgageAccountAmount{mortgagor, amount, price, mortgTime, escrow, txHash});
  k.SetMortgageCopyrightInfor(ctx, record);
}

void addMortgEventNew(const Context& ctx, const ft::StandardCoin& price, const ft::StandardCoin& amount,
                      const ft::AccAddress& mortgagor, const std::string& escrow, const std::string& txHash,
                      const ft::StandardCoin& fee) {
  (void)price;
  ctx.EventManager()->EmitEvent(ft::NewEvent("mortgage-for-copyright-mortg", {{"txhash", txHash},
                                                                              {"facc", mortgagor.String()},
                                                                              {"amount", amount.Amount},
                                                                              {"token", amount.Denom},
                                                                              {"remark", "mining-mortg"},
                                                                              {"mortgaccount", escrow},
                                                                              {"fee", fee.Amount}}));
}

// Whether the mined total reaches the cap once `price` is added to it; the split of this
// mortgage is worked out on the total it leaves behind.
bool CapReachedAfter(const Context& ctx, const keeper::Keeper& k, const ft::Coin& price) {
  auto total = k.GetMiningAmount(ctx);
  const ft::Int sum = total ? total->Amount.Add(price.Amount) : price.Amount;
  return sum.GTE(ft::Int::NewInt(keeper::MinerUpperLimit));
}

}  // namespace

HandlerResult handleMsgMortgageNew(Context ctx, const keeper::Keeper& k, const t::MsgMortgage& msg) {
  constexpr const char* kEvent = "mortgage-for-copyright";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  auto escrowText = GetTxHashAccount(txHash);
  if (!escrowText) return Fail(ctx, kEvent, txHash, "format mortgage account error", escrowText.error());
  const auto escrow = ft::AccAddressFromBech32(*escrowText).value_or(ft::AccAddress());
  auto content = detail::PurchaseEscrow(msg.DataHash);
  if (!content) return Fail(ctx, kEvent, txHash, content.error());
  const std::string contentText = msg.DataHashAccount.String();
  if (contentText != *content) {
    return Fail(ctx, kEvent, txHash, ft::errors::Wrap(ft::errors::ErrInvalidAddress, contentText));
  }
  // A mortgage of a resource nobody registered has nothing to buy or split: refused before
  // anything is locked or minted.
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    return Fail(ctx, kEvent, txHash, ft::errors::Wrap(t::ErrDataHashDoesNotExist, msg.DataHash));
  }
  if (msg.CopyrightPrice.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  const ft::Coin price = msg.CopyrightPrice[0];
  // The split is paid at the next block out of the resource's escrow, so it is planned on what
  // this mortgage mints there, never on the record's price: a mortgage naming a smaller price
  // must not pay out coins that other purchases or deposits left in the escrow.
  auto copyright = k.GetCopyright(ctx, msg.DataHash);
  copyright.Price = msg.CopyrightPrice;
  auto plan = PlanSplit(ctx, k, msg.OfferAccountShare, copyright, CapReachedAfter(ctx, k, price));
  if (!plan) return Fail(ctx, kEvent, txHash, plan.error());

  const auto record = k.GetMortgageCopyrightInfor(ctx);
  if (auto r = k.CoinKeeper().SendCoins(ctx, msg.MortageAccount, escrow, msg.MortgageAmount); !r) {
    return Fail(ctx, kEvent, txHash, r.error());
  }
  if (msg.MortgageAmount.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  const ft::Coin amount = msg.MortgageAmount[0];
  // The lock runs from the block time: a sender cannot shorten it.
  appendMortgageAccount(ctx, k, price, amount, msg.MortageAccount, escrow, txHash,
                        std::to_string(ctx.BlockTime().seconds), record);
  const auto priceStand = ft::FormatCoin2Stand(price);
  const auto amountStand = ft::FormatCoin2Stand(amount);
  addMortgEventNew(ctx, priceStand, amountStand, msg.MortageAccount, *escrowText, txHash, msg.Fee);
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"account", msg.MortageAccount.String()},
                                                      {"mortga_mount", amountStand.Amount},
                                                      {"token", priceStand.Denom},
                                                      {"copyright_price", priceStand.Amount},
                                                      {"datahash", msg.DataHash},
                                                      {"mortg_status", "2"},
                                                      {"txhash_account", *escrowText},
                                                      {"copyright_creator", msg.Creator.String()}}));
  if (!k.AddMiningAmount(ctx, price)) return Fail(ctx, kEvent, txHash, t::MortgMinerHasFinish);
  // The supply grows by what is minted, once.
  for (const auto& c : msg.CopyrightPrice) k.AddSupply(ctx, c);
  k.SetCopyrightDownRelation(ctx, msg.DataHash, msg.CopyrightPrice, msg.MortageAccount);
  if (auto r = k.CoinKeeper().AddCoins(ctx, msg.DataHashAccount, msg.CopyrightPrice); !r) {
    return Fail(ctx, kEvent, txHash, r.error());
  }
  ctx.Logger()->Debug("Debug", {"抵押数据", "**********************"});
  ctx.EventManager()->EmitEvent(ft::NewEvent("copyright-down-mortg", {{"txhash", txHash},
                                                                      {"datahash", msg.DataHash},
                                                                      {"downer", msg.MortageAccount.String()},
                                                                      {"price", priceStand.Amount},
                                                                      {"creator", msg.Creator.String()},
                                                                      {"token", priceStand.Denom},
                                                                      {"datahashAccount", contentText}}));
  if (auto r = ApplySplit(ctx, k, txHash, msg.DataHashAccount, price.Denom, *plan); !r) {
    return Fail(ctx, kEvent, txHash, r.error());
  }
  return Done(ctx);
}

}  // namespace chain::node
