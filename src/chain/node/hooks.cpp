#include "chain/node/hooks.h"

#include <cstdio>

#include "chain/node/handler.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"
#include "platform/sql/database.h"

namespace chain::node {

namespace ft = framework::types;

void CopyrightHooks::BeforeDelegationSlashed(const ft::Context& ctx, const ft::AccAddress& delAddr,
                                             const ft::ValAddress& valAddr, const ft::Int& amount) {
  IndexBatch* batch = batch_ ? batch_(ctx) : nullptr;
  if (!batch) return;
  std::string validator = valAddr.String();
  std::string account = delAddr.String();
  std::string slashed = ft::Dec::NewDecFromIntWithPrec(amount, 0).FormatStandDecToString6();
  int64_t height = ctx.BlockHeight();
  int64_t time = ctx.BlockTime().seconds;
  batch->Add([=](platform::sql::Database& bl) -> platform::Result<void> {
    auto r = bl.Exec(
        "INSERT INTO delegation_slash (validatorAddress, account, amount, blocknum, createTimeStamp) "
        "VALUES (?, ?, ?, ?, ?)",
        validator, account, slashed, height, time);
    // A row the index refuses is reported and skipped; the height's other rows still go in.
    if (!r) std::printf("委托削减记录保存失败 %s\n", r.error().Text().c_str());
    return {};
  });
}

void CopyrightHooks::AfterDelegationUnbondingDone(const ft::Context& ctx, const ft::ValAddress& valAddr,
                                                  const ft::AccAddress& delAddr, const ft::Coin& amount,
                                                  const ft::Dec& balance) {
  IndexBatch* batch = batch_ ? batch_(ctx) : nullptr;
  if (!batch) return;
  const int64_t height = ctx.BlockHeight();
  const int64_t time = ctx.BlockTime().seconds;
  const auto coin = ft::FormatCoin2Stand(amount);
  std::string txhash = formatTxHash(ctx.TxBytes());
  std::string timeText = util::MustFormatUnixDateFromInt64(time);
  std::string validator = valAddr.String();
  std::string account = delAddr.String();
  std::string toBalance = ft::FormatDes2String(balance);
  batch->Add([=](platform::sql::Database& bl) -> platform::Result<void> {
    auto r = bl.Exec(
        "INSERT INTO trade_infor (blocknum, txhash, facc, tacc, token, amount, time, remark, tradeType, status, "
        "errmsg, createTimeStamp, fee, toBalance, fromBalance) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'unbonded', 'unbonded', 1, '', ?, '0', ?, '0')",
        height, txhash, validator, account, coin.Denom, coin.Amount, timeText, time, toBalance);
    if (!r) std::printf("委托解绑更新交易记录失败 %s\n", r.error().Text().c_str());
    return {};
  });
}

}  // namespace chain::node
