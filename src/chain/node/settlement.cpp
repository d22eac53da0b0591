// Complaint settlement at the start of every block: each pending complaint whose 24 hours have
// run out against the block time is settled on chain (keeper::CalculateComplainVote), and the
// index is brought into line with the outcome in the height's index transaction. An unanswered
// complaint also hands the deposit to the accused. Nothing here stops the block.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/db/blockchain/writers.h"
#include "chain/node/handler.h"
#include "chain/node/value_common.h"
#include "chain/util/times.h"
#include "framework/types/stand_coin.h"

namespace chain::node {

namespace ft = framework::types;
using platform::sql::Sql;
using platform::sql::SqlText;

namespace {

std::vector<std::string> SplitIds(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t bar = list.find('|', start);
    out.push_back(list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

void ComplainSettlement(Context ctx, const keeper::Keeper& k, IndexBatch* batch) {
  const auto pending = k.GetComplainKeyForResult(ctx);
  if (pending.ComplainList.empty()) return;
  const auto blockTime = ctx.BlockTime();
  // Nothing can be due before the earliest deadline: most blocks stop here.
  if (const auto next = k.GetComplainNextDue(ctx); next && blockTime.seconds < *next) return;
  const int64_t height = ctx.BlockHeight();
  const auto log = ctx.Logger();
  for (const auto& id : SplitIds(pending.ComplainList)) {
    const auto s = k.CalculateComplainVote(ctx, id, blockTime);
    if (!s.Settled) continue;
    log->Info("投票结果", {"settled", "true", "status", s.Status, "text", s.Text});
    if (s.Status == "2") {
      const std::string complainant = s.ComplainAccount;
      const std::string accusedText = s.AccuseAccount;
      const std::string dataHash = s.DataHash;
      const std::string escrowText = GetTxHashAccount(dataHash).value_or(std::string());
      const auto escrow = ft::AccAddressFromBech32(escrowText).value_or(ft::AccAddress());
      const auto accused = ft::AccAddressFromBech32(accusedText).value_or(ft::AccAddress());
      // Balances before the deposit moves: the escrow's still holds it.
      const std::string toBalance = detail::KqzBalanceText(ctx, k, accused);
      const std::string fromBalance = detail::KqzBalanceText(ctx, k, escrow);
      if (auto r = k.CoinKeeper().SendCoins(ctx, escrow, accused, s.Deposit); !r) {
        log->Error("版权申述未回复抵押返还", {"err", r.error().Text()});
      }
      const std::string amount =
          s.Deposit.empty() ? std::string("0.000000") : ft::FormatCoin2Stand(s.Deposit[0]).Amount;
      if (batch != nullptr) {
        const std::string timeText = util::MustFormatUnixDateFromInt64(blockTime.seconds);
        const int64_t stamp = blockTime.seconds;
        batch->Add([=](platform::sql::Database& bl) -> platform::Result<void> {
          // The complainant's own row makes way for the accused's, which is re-assigned below; when
          // the accused holds no row (a second complaint of the same complainant settled after the
          // first moved the resource) the complainant's row is the resource's only row and stays.
          if (auto r = detail::ExecLogged(
                  bl,
                  SqlText(Sql("delete from copyright where datahash = ? and creator = ? and exists (select 1 from "
                              "copyright where datahash = ? and creator = ?)"),
                          dataHash, complainant, dataHash, accusedText),
                  log, "删除原始版权信息失败");
              !r) {
            return r;
          }
          if (auto r = detail::ExecLogged(
                  bl, SqlText(Sql("update copyright set creator=? where datahash = ? and creator = ?"), complainant,
                              dataHash, accusedText),
                  log, "版权申诉投票回复划转版权归属失败");
              !r) {
            return r;
          }
          if (auto r = detail::ExecLogged(
                  bl,
                  SqlText(Sql("update copyright_complain set copyright_address=? where complainId = ?"), complainant, id),
                  log, "更改版权申述版权人失败");
              !r) {
            return r;
          }
          for (const auto& account : {complainant, accusedText}) {
            if (auto r = detail::ExecLogged(
                    bl,
                    SqlText(Sql("update bindinfo set downloadNum = (select ifnull(sum(downloadNum),0) "
                                "from copyright where status =1 and creator=?) where creator=?"),
                            account, account),
                    log, "版权申诉投票回复划转版权归属更新版权方热度失败");
                !r) {
              return r;
            }
          }
          return detail::ExecLogged(
              bl,
              SqlText(Sql("insert into trade_infor(blocknum,txhash,facc,tacc,token,amount,time,remark,tradeType,status,"
                          "errmsg,createTimeStamp,fee,toBalance,fromBalance)values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                      height, std::string(), escrowText, accusedText, std::string("kqz"), amount, timeText,
                      std::string("版权申述扣费返还"), std::string("complain-redeem"), int64_t{1}, std::string(), stamp,
                      std::string("0"), toBalance, fromBalance),
              log, "版权申述抵押记录保存失败");
        });
      }
    }
    if (batch != nullptr) {
      const std::string status = s.Status;
      batch->Add([=](platform::sql::Database& bl) -> platform::Result<void> {
        // Any failure logs both lines; only a failure of the file itself is answered (the height
        // rolls back), a row failure lets the other rows go in.
        auto r = bl.Exec(SqlText(Sql("update copyright_complain set complainStatus=? where complainId=?"), status, id));
        if (r) return {};
        log->Error("依据complainId更新版权申诉状态失败", {"err", r.error().Text()});
        log->Error("投票计算结果后更新数据库", {"err", r.error().Text(), "status", status, "complainId", id});
        if (db::blockchain::writers::IsFileFailure(r.error())) return platform::Err(r.error());
        return {};
      });
    }
    log->Info("投票权重", {"text", s.Text});
  }
  // The walk has read every pending complaint: keep the earliest deadline of those left.
  int64_t next = INT64_MAX;
  const auto left = k.GetComplainKeyForResult(ctx);
  if (!left.ComplainList.empty()) {
    for (const auto& id : SplitIds(left.ComplainList)) {
      if (const auto due = k.ComplainDeadline(ctx, k.GetCopyrightComplainInfor(ctx, id))) next = std::min(next, *due);
    }
  }
  k.SetComplainNextDue(ctx, next);
}

}  // namespace chain::node
