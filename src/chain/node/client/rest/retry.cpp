// Sending a kept transaction again, byte for byte.
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/handler.h"

namespace chain::node::client::rest {

Handler txhashRetry(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string hash = Var(r, "txhash");
    auto* cl = Cl(*s);
    platform::Result<platform::sql::Rows> rows = platform::Err("client database is not open");
    if (cl) rows = cl->Query("SELECT txbytestring FROM tx_retry WHERE txhash = ? LIMIT 1", hash);
    if (!rows || rows->rows.empty()) {
      Log()->Error("查询交易重试数据失败", {"err", rows ? std::string(chain::db::kNoRowsText) : rows.error().Text()});
      return WriteError(w, 400, QueryChainInforError);
    }
    auto bytes = formatStringTx(platform::sql::ValueText(rows->rows[0][0]));
    std::printf("txhash %s\n", formatTxHash(bytes).c_str());
    std::fflush(stdout);
    auto reply = ctx.WithBroadcastMode("sync").BroadcastTx(bytes);
    if (!reply) return WriteError(w, 400, BroadCastError);
    framework::types::rest::PostProcessResponseBare(w, ctx, framework::types::rest::RawJSON{reply->MarshalJSON()});
  };
}

}  // namespace chain::node::client::rest
