#include "chain/node/hooks.h"

#include <cstdio>

#include "chain/node/handler.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"
#include "chain/db/blockchain/tables.h"
#include "platform/sql/orm.h"

namespace chain::node {

namespace ft = framework::types;

void CopyrightHooks::BeforeDelegationSlashed(const ft::Context& ctx, const ft::AccAddress& delAddr,
                                             const ft::ValAddress& valAddr, const ft::Int& amount) {
  IndexBatch* batch = batch_ ? batch_(ctx) : nullptr;
  if (!batch) return;
  chain::db::blockchain::DelegationSlash row;
  row.ValidatorAddress = valAddr.String();
  row.Account = delAddr.String();
  row.Amount = ft::Dec::NewDecFromIntWithPrec(amount, 0).FormatStandDecToString6();
  row.BlockNum = ctx.BlockHeight();
  row.CreateTimeStamp = ctx.BlockTime().seconds;
  batch->Add([row](platform::sql::Database& bl) -> platform::Result<void> {
    auto rec = row;  // a retried height inserts afresh
    // A row the index refuses is reported and skipped; the height's other rows still go in.
    if (auto r = platform::sql::Insert(bl, rec); !r) std::printf("委托削减记录保存失败 %s\n", r.error().Text().c_str());
    return {};
  });
}

void CopyrightHooks::AfterDelegationUnbondingDone(const ft::Context& ctx, const ft::ValAddress& valAddr,
                                                  const ft::AccAddress& delAddr, const ft::Coin& amount,
                                                  const ft::Dec& balance) {
  IndexBatch* batch = batch_ ? batch_(ctx) : nullptr;
  if (!batch) return;
  const int64_t time = ctx.BlockTime().seconds;
  const auto coin = ft::FormatCoin2Stand(amount);
  chain::db::blockchain::TradeInfor row;
  row.BlockNum = ctx.BlockHeight();
  row.Txhash = formatTxHash(ctx.TxBytes());
  row.Facc = valAddr.String();
  row.Tacc = delAddr.String();
  row.Token = coin.Denom;
  row.Amount = coin.Amount;
  row.Time = util::MustFormatUnixDateFromInt64(time);
  row.Remark = "unbonded";
  row.TradeType = "unbonded";
  row.Status = 1;
  row.CreateTimeStamp = time;
  row.Fee = "0";
  row.ToBalance = ft::FormatDes2String(balance);
  row.FromBalance = "0";
  batch->Add([row](platform::sql::Database& bl) -> platform::Result<void> {
    auto rec = row;  // a retried height inserts afresh
    if (auto r = platform::sql::Insert(bl, rec); !r) std::printf("委托解绑更新交易记录失败 %s\n", r.error().Text().c_str());
    return {};
  });
}

}  // namespace chain::node
