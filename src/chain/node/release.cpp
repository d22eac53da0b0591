// Mortgage release at the start of every block: each open mortgage locked 24 hours or more before
// the block time goes back from its transaction escrow to the mortgagor. A release whose transfer
// fails stays open and is tried again at the next block; nothing here stops the block.
#include <charconv>
#include <string>
#include <vector>

#include "chain/node/handler.h"
#include "chain/node/value_common.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"

namespace chain::node {

namespace ft = framework::types;
using platform::sql::Sql;
using platform::sql::SqlText;

namespace {

// Unix seconds of the text; text that is not a number counts as the epoch (due at once).
int64_t MortgSeconds(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Whole hours elapsed from `since` to the block time, at least the lock period.
bool Due(const platform::proto::Time& blockTime, int64_t since) {
  constexpr __int128 kPeriod = static_cast<__int128>(keeper::CopyrightMortgRedeemTimePerioad) * 3600;
  return static_cast<__int128>(blockTime.seconds) - since >= kPeriod;
}

}  // namespace

void MortgageRelease(Context ctx, const keeper::Keeper& k, IndexBatch* batch) {
  auto record = k.GetMortgageCopyrightInfor(ctx);
  if (record.MortgageAccountArray.empty()) return;
  const auto blockTime = ctx.BlockTime();
  const int64_t height = ctx.BlockHeight();
  const auto log = ctx.Logger();
  std::vector<std::string> released;
  for (const auto& m : record.MortgageAccountArray) {
    if (!Due(blockTime, MortgSeconds(m.MortgTime))) continue;
    if (m.TxHashAccount.Empty()) continue;
    const ft::Coins amount = ft::NewCoins({m.MortgageAmount});
    if (auto r = k.CoinKeeper().SendCoins(ctx, m.TxHashAccount, m.MortageAccount, amount); !r) {
      log->Error("抵押赎回失败", {"err", r.error().Text(), "txhash", m.Txhash});
      continue;
    }
    released.push_back(m.Txhash);
    if (batch == nullptr) continue;
    const auto stand = ft::FormatCoin2Stand(m.MortgageAmount);
    const std::string escrowText = m.TxHashAccount.String();
    const std::string mortgagorText = m.MortageAccount.String();
    const std::string toBalance = detail::KqzBalanceText(ctx, k, m.MortageAccount);
    const std::string fromBalance = detail::KqzBalanceText(ctx, k, m.TxHashAccount);
    const std::string timeText = util::GetTimeStringFormatTimeCst(blockTime);
    const int64_t stamp = blockTime.seconds;
    const std::string txhash = m.Txhash;
    batch->Add([=](platform::sql::Database& bl) -> platform::Result<void> {
      if (auto r = detail::ExecLogged(
              bl,
              SqlText(Sql("insert into trade_infor(blocknum,txhash,facc,tacc,token,amount,time,tradeType,status,"
                          "createTimeStamp,toBalance,fromBalance)values(?,?,?,?,?,?,?,?,?,?,?,?)"),
                      height, txhash, escrowText, mortgagorText, stand.Denom, stand.Amount, timeText,
                      std::string("mining-redeem"), std::string("1"), stamp, toBalance, fromBalance),
              log, "写入赎回记录失败");
          !r) {
        return r;
      }
      if (auto r = detail::ExecLogged(
              bl,
              SqlText(Sql("insert into mortg_redeem(mortg_account,redeem_account,token,mortg_amount,mortg_redeem,"
                          "createTimeStamp)values(?,?,?,?,?,?)"),
                      escrowText, mortgagorText, stand.Denom, std::string("0"), stand.Amount, stamp),
              log, "写入赎回列表记录失败");
          !r) {
        return r;
      }
      // A row failure of the mortgage row's update is ignored without a log line.
      return detail::ExecLogged(
          bl,
          SqlText(Sql("update mortg_for_copyright set mortg_status = 3 where txhash = ? and status is not 2"), txhash),
          log, nullptr);
    });
  }
  if (released.empty()) return;
  log->Error("删除的账号***************************", {"released", std::to_string(released.size())});
  for (const auto& hash : released) {
    auto& list = record.MortgageAccountArray;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->Txhash == hash) {
        list.erase(it);
        break;
      }
    }
  }
  log->Error("账号删除后***************************", {"open", std::to_string(record.MortgageAccountArray.size())});
  k.SetMortgageCopyrightInfor(ctx, record);
}

}  // namespace chain::node
