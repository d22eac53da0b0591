// Publisher binding: the binding transaction and the three look-ups of bindings.
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "chain/node/client/rest/like.h"
#include "chain/node/types/msgs.h"
#include "chain/sensitive/sensitive.h"
#include "framework/types/address.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;

namespace {

struct bindAccountReq {
  BaseReq BaseReq_;
  std::string Id;
  std::string Intro;
  std::string Creator;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = bindAccountReq;
    return a::Fields("rest.bindAccountReq", a::Field(1, "base_req", &R::BaseReq_), a::Field(2, "id", &R::Id),
                     a::Field(3, "intro", &R::Intro), a::Field(4, "creator", &R::Creator));
  }
};

// The fee of a second binding: 10 standard units of "kqz".
constexpr int64_t kRebindBaseUnits = 10'000'000;


}  // namespace

platform::Result<bool> queryBindInforByAccount(const Services& s, std::string_view account) {
  auto raw = s.dbs.ReadRaw().QuerySqlRaw(
      SqlText("SELECT count(1) FROM bindinfo WHERE creator = ? AND status = 1", account));
  if (!raw) {
    if (chain::db::IsNoRows(raw.error())) return false;
    std::printf("依据account查询绑定信息获取id失败 %s\n", raw.error().Text().c_str());
    std::fflush(stdout);
    return std::unexpected(raw.error());
  }
  auto n = IntOf((*raw)[0]);
  return n && *n >= 1;
}

Handler bindAccount(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    bindAccountReq req;
    std::string body;
    if (!ReadTxRequest(w, r, ctx, req, body)) return;
    auto creator = ParseAccount(req.Creator);
    if (!creator) return WriteError(w, 400, ParseAccountError);
    if (chain::sensitive::SystemSensitiveAnalyse(req.Intro) == 1) return WriteError(w, 400, SensitiveJudgeError);
    auto bound = queryBindInforByAccount(*s, req.Creator);
    if (!bound) {
      Log()->Error("查询账号是否绑定过关系失败", {"err", bound.error().Text()});
      return WriteError(w, 400, DbError);
    }
    if (*bound) {
      if (!ParseAccount(req.Creator)) return WriteError(w, 400, ParseAccountError);
      auto [enough, text] = judgeBalance(
          ctx, req.Creator, framework::types::NewCoin("kqz", framework::types::Int::NewInt(kRebindBaseUnits)));
      if (!enough) return WriteError(w, 400, text);
      req.BaseReq_.Fees = framework::types::StandardCoins{{"kqz", "10"}};
    }
    auto msg = std::make_shared<types::MsgAccountBind>();
    msg->Id = req.Id;
    msg->Intro = req.Intro;
    msg->Creator = *creator;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    AnswerTx(w, ctx, out);
  };
}

Handler queryBindInforHandler(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    const std::string account = Var(r, "account");
    if (account.empty()) return WriteError(w, 404, AccountEmpty);
    auto res = ctx.Query("custom/copyright/bindinfo/" + account);
    if (!res) {
      Log()->Error("查询链上绑定关系失败", {"err", res.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    framework::types::rest::PostProcessResponse(
        w, ctx, framework::types::rest::RawJSON{std::string(res->value.begin(), res->value.end())});
  };
}

Handler queryBindInfor(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string msg = Var(r, "msg");
    if (msg.empty()) return WriteRecordFail(w, ctx, 400, QueryEmpty);
    // The text is looked for as typed: "%" or "_" in it would otherwise match every binding.
    const std::string pattern = LikeContains(msg);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("SELECT id, intro, creator, createTimeStamp FROM bindinfo WHERE id LIKE ? ESCAPE '\\' OR intro LIKE ? "
                "ESCAPE '\\'",
                pattern, pattern));
    if (!rows) {
      Log()->Error("依据商家编号查询绑定信息失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

Handler queryBindInforByTxhashHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("SELECT blocknum AS blockNum, id, intro, status, txhash, errmsg, creator, createTimeStamp "
                "FROM bindinfo WHERE txhash = ?",
                Var(r, "txhash")));
    if (!rows) {
      Log()->Error("查询失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

}  // namespace chain::node::client::rest
