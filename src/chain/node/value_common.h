// Small helpers shared by the purchase, complaint, mortgage and staking handlers: the failure
// event every handler appends before it returns an error, and the result that carries the
// block's event list.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "chain/node/handler.h"
#include "framework/types/events.h"
#include "framework/types/stand_coin.h"
#include "framework/x/auth/keeper/keeper.h"
#include "platform/sql/database.h"

namespace chain::node::detail {

// Appends {"txhash", "error"} of `eventType` and answers `err`.
inline HandlerResult Fail(const Context& ctx, const char* eventType, const std::string& txHash,
                          const std::string& errorText, platform::Error err) {
  ctx.EventManager()->EmitEvent(framework::types::NewEvent(eventType, {{"txhash", txHash}, {"error", errorText}}));
  return platform::Err(std::move(err));
}

inline HandlerResult Fail(const Context& ctx, const char* eventType, const std::string& txHash,
                          platform::Error err) {
  const std::string text = err.Text();
  return Fail(ctx, eventType, txHash, text, std::move(err));
}

// The result of a successful handler: the block's whole event list.
inline HandlerResult Done(const Context& ctx) {
  framework::types::Result r;
  r.Events = ctx.EventManager()->events();
  return r;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The purchase escrow of a data hash: the escrow account of the hash turned to lower case, the
// account the REST server names in purchase and mortgage messages.
inline platform::Result<std::string> PurchaseEscrow(std::string_view dataHash) {
  return GetTxHashAccount(ToLower(dataHash));
}

// An account's balance of "kqz" in standard units with six fraction digits, as the index rows
// show it; an account without a record reads "0.000000".
inline std::string KqzBalanceText(const Context& ctx, const keeper::Keeper& k, const framework::types::AccAddress& a) {
  framework::types::Int amount = framework::types::Int::ZeroInt();
  if (const auto& ak = k.AccountKeeper()) {
    if (auto acc = ak->GetAccount(ctx, a)) amount = acc->GetCoins().AmountOf("kqz");
  }
  return framework::types::FormatCoin2Stand(framework::types::NewCoin("kqz", amount)).Amount;
}

// Runs one index statement of a begin-block step. A failure of the row (a constraint, a type) is
// logged with `what` and the step goes on, as the writers of these rows are allowed to; a failure
// of the file itself (busy, full, I/O, damage) is logged and answered, so the height's index
// transaction rolls back and is tried again with the next block's instead of committing without
// the row. A null `what` ignores a row failure without logging it.
platform::Result<void> ExecLogged(platform::sql::Database& bl, const platform::sql::SqlText& stmt,
                                  const framework::types::Logger& log, const char* what);

}  // namespace chain::node::detail
