// Transaction status and the trade lists, read from the chain event index: what became of a
// broadcast transaction, an account's coin movements page by page, the trades of one block or
// transaction, and one trade by its row id. Statements are fixed fragments; every value from the
// request is bound.
#include <cstdio>
#include <limits>

#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "platform/gotext/strconv.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;

namespace {

struct requestTradeList {
  std::string Account;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Token;
  int64_t Status = 0;
  std::string TradeType;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestTradeList;
    return a::Fields("rest.requestTradeList", a::Field(1, "account", &R::Account), a::Field(2, "page", &R::Page),
                     a::Field(3, "page_size", &R::PageSize), a::Field(4, "token", &R::Token),
                     a::Field(5, "status", &R::Status), a::Field(6, "trade_type", &R::TradeType));
  }
};

}  // namespace

int64_t PageOffset(int64_t page, int64_t size) {
  if (page - 1 > std::numeric_limits<int64_t>::max() / size) return std::numeric_limits<int64_t>::max();
  return (page - 1) * size;
}

namespace {

// A page size below 1 is 10 and one above 1,000 is 1,000, so no request reads a whole table.
int64_t TradePageSize(int64_t size) {
  if (size < 1) return 10;
  return std::min<int64_t>(size, 1000);
}

// The trade types of a "trade_type" text: split at commas (empty parts kept).
std::vector<std::string> TradeTypes(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The filter of a list request applied to the inner selection's output (empty for none).
SqlText TradeCondition(const requestTradeList& req) {
  SqlText cond;
  if (req.Status == 1) {
    cond.Append("flag = 1");
  } else if (req.Status == 2) {
    cond.Append("flag = 0");
  } else if (req.Status == 3) {
    cond.Append("status = 2");
  }
  if (!req.TradeType.empty()) {
    if (!cond.empty()) cond.Append(" and ");
    const auto types = TradeTypes(req.TradeType);
    if (types.size() < 2) {
      cond.Append("tradeType = ?", req.TradeType);
    } else {
      cond.Append("tradeType in ").AppendList(types);
    }
  }
  return cond;
}

void PrintStatement(const SqlText& stmt) {
  std::printf("查询语句 %s\n", stmt.text().c_str());
  std::fflush(stdout);
}

// The rows of a single look-up answered with total 0.
void AnswerRows(ResponseWriter& w, const CLIContext& ctx, const Services& s, const SqlText& stmt,
                std::string_view logLine) {
  auto rows = s.dbs.ReadRaw().QuerySqlAndFormat(stmt);
  if (!rows) {
    Log()->Error(logLine, {"err", rows.error().Text()});
    return WriteRecordFail(w, ctx, 400, DbError);
  }
  WriteRecordOK(w, ctx, std::move(*rows), 0);
}

}  // namespace

Handler queryStatusBytxHash(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string hash = Var(r, "txhash");
    if (hash.empty()) return WriteRecordFail(w, ctx, 400, TxhashEmpty);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("select txhash,case when status=1 then '' else raw_log end as raw_log,status,blocknum,"
                "createTimeStamp from txhash_infor where txhash =? ",
                hash));
    if (!rows) {
      Log()->Error("查询失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    if (*rows == "[]") {
      return framework::types::rest::PostProcessResponseBare(w, ctx,
                                                             queryResponse{0, std::string(TxhashNotExist), "[]", 0});
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

Handler queryTradeList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestTradeList req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Page < 1) return WriteRecordFail(w, ctx, 400, PageValid);
    if (req.Token.empty()) return WriteRecordFail(w, ctx, 400, TokenEmpty);
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    const int64_t size = TradePageSize(req.PageSize);
    const int64_t offset = PageOffset(req.Page, size);
    const SqlText cond = TradeCondition(req);
    SqlText page;
    SqlText count;
    if (cond.empty()) {
      page.Append(
          "select uid,facc,tacc,token,amount,txhash,status,errmsg,blocknum,time,case when facc=? then 1 else 0 end "
          "as flag,createTimeStamp,remark,tradeType,fee,toBalance,fromBalance from trade_infor where (facc=? or "
          "tacc=?) and token =?  order by uid desc limit ?,?",
          req.Account, req.Account, req.Account, req.Token, offset, size);
      count.Append("select count(*) as total from trade_infor where (facc=? or tacc=?) and token =?", req.Account,
                   req.Account, req.Token);
    } else {
      page.Append(
              "select * from (select uid,facc,tacc,token,amount,txhash,status,errmsg,blocknum,time,case when facc=? "
              "then 1 else 0 end as flag,createTimeStamp,remark,tradeType,fee,toBalance,fromBalance from trade_infor "
              "where (facc=? or tacc=?) and token =?) where ",
              req.Account, req.Account, req.Account, req.Token)
          .Append(cond)
          .Append("  order by uid desc limit ?,?", offset, size);
      count
          .Append(
              "select count(*) as total from (select status,case when facc=? then 1 else 0 end as flag,tradeType "
              "from trade_infor where (facc=? or tacc=?) and token =?) where ",
              req.Account, req.Account, req.Account, req.Token)
          .Append(cond);
    }
    PrintStatement(page);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(page);
    if (!rows) {
      Log()->Error("查询交易列表失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    PrintStatement(count);
    int64_t total = 0;
    auto raw = s->dbs.ReadRaw().QuerySqlRaw(count);
    if (!raw) {
      if (!chain::db::IsNoRows(raw.error())) {
        Log()->Error("查询交易列表失败", {"err", raw.error().Text()});
        return WriteRecordFail(w, ctx, 400, DbError);
      }
    } else {
      auto n = IntOf((*raw)[0]);
      if (!n) {
        Log()->Error("查询总数失败", {"err", "count is not an integer"});
        return WriteRecordFail(w, ctx, 400, DbError);
      }
      total = *n;
    }
    WriteRecordOK(w, ctx, std::move(*rows), total);
  };
}

Handler queryTradeListByBlockNum(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto block = platform::gotext::ParseInt(Var(r, "blockNum"));
    if (!block) return WriteRecordFail(w, ctx, 400, FormatStringToIntError);
    AnswerRows(w, ctx, *s,
               SqlText("select facc,tacc,token,amount,blocknum,status,errmsg,time,txhash,createTimeStamp,remark,"
                       "tradeType,fee from trade_infor where blocknum=?",
                       int64_t(*block)),
               "依据块号查询交易信息失败");
  };
}

Handler queryTradeListByTxhash(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    AnswerRows(w, ctx, *s,
               SqlText("select facc,tacc,token,amount,blocknum,status,errmsg,time,txhash,createTimeStamp,remark,"
                       "tradeType,fee from trade_infor where txhash=?",
                       Var(r, "txhash")),
               "查询失败");
  };
}

Handler queryTradeDetailByUid(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    // The uid text is bound as it came; a text that is no number matches no row.
    AnswerRows(w, ctx, *s,
               SqlText("select facc,tacc,token,amount,blocknum,status,errmsg,time,txhash,createTimeStamp,remark,"
                       "tradeType,fee,fromBalance,toBalance from trade_infor where uid=?",
                       Var(r, "uid")),
               "查询失败");
  };
}

}  // namespace chain::node::client::rest
