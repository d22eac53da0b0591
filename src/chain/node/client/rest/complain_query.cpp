// Reads of complaints and votes: six from the chain event index, two from the chain's own
// complaint records. None changes anything.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "chain/db/blockchain/queries.h"
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/complain.h"
#include "chain/node/keeper/querier.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

using platform::sql::Sql;
using platform::sql::SqlText;
namespace fr = framework::types::rest;

namespace {

struct RequestComplainUnResponse {
  std::vector<std::string> Accounts;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.RequestComplainUnResponse", a::Field(1, "accounts", &RequestComplainUnResponse::Accounts));
  }
};

// The largest page size a list answers.
constexpr int64_t kMaxPageSize = 1000;
constexpr int64_t kDefaultPageSize = 10;

// The rows of `stmt` as a record with total 0; `logText` for a failure.
void AnswerRows(ResponseWriter& w, const CLIContext& ctx, const Services& s, const SqlText& stmt,
                std::string_view logText) {
  auto rows = s.dbs.ReadRaw().QuerySqlAndFormat(stmt);
  if (!rows) {
    Log()->Error(logText, {"err", rows.error().Text()});
    return WriteRecordFail(w, ctx, 400, DbError);
  }
  WriteRecordOK(w, ctx, std::move(*rows), 0);
}

// The count of a one-row count statement: a missing row is 0. The failed step's log text
// (`queryLog` for the statement, `readLog` for reading the count) comes with the error.
platform::Result<int64_t> Count(const Services& s, const SqlText& stmt, std::string_view queryLog,
                                std::string_view readLog) {
  auto raw = s.dbs.ReadRaw().QuerySqlRaw(stmt);
  if (!raw) {
    if (chain::db::IsNoRows(raw.error())) return 0;
    Log()->Error(queryLog, {"err", raw.error().Text()});
    return std::unexpected(raw.error());
  }
  auto n = IntOf((*raw)[0]);
  if (!n) {
    Log()->Error(readLog, {"err", "count is not an integer"});
    return platform::Err("count is not an integer");
  }
  return *n;
}

// One list of complaints: how its rows are selected and counted for each type.
struct ComplainList {
  Sql join;                // the join of the page, after "from copyright_complain a"
  Sql countFrom;           // the tables of the total, after "select count(*) from "
  std::vector<std::string_view> types;
  // The filter of `type` (after "where a.status = 1"), with the account bound where it is
  // compared.
  SqlText (*filter)(std::string_view type, const std::string& account);
  std::string_view pageLog, countLog, readLog;
};

SqlText ListFilter(std::string_view type, const std::string& account) {
  if (type == "1") return SqlText(" and a.complainAddress = ?", account);
  if (type == "2") return SqlText(" and a.accusedAddress = ?", account);
  return SqlText("");
}

SqlText ParticipantFilter(std::string_view type, const std::string& account) {
  if (type == "1") return SqlText(" and (a.complainAddress = ? or a.accusedAddress = ?)", account, account);
  return SqlText(" and a.complainAddress != ? and a.accusedAddress != ?", account, account);
}

Handler ComplainListHandler(CLIContext ctx, ServicesPtr s, ComplainList list) {
  return [ctx, s, list](Request& r, ResponseWriter& w) {
    const std::string account = Var(r, "account");
    const std::string type = Var(r, "type");
    if (std::find(list.types.begin(), list.types.end(), type) == list.types.end()) {
      return WriteRecordFail(w, ctx, 400, ComplainTypeValid);
    }
    const std::string pageText = Var(r, "page");
    const std::string sizeText = Var(r, "pagesize");
    const auto page = pageText.empty() ? std::optional<int64_t>(1) : ParseDecimalInt64(pageText);
    if (!page) return WriteError(w, 400, PageValid);
    const auto size = sizeText.empty() ? std::optional<int64_t>(kDefaultPageSize) : ParseDecimalInt64(sizeText);
    if (!size) return WriteError(w, 400, PageSizeValid);
    const ComplainPage bounds = BoundPage(*page, *size);
    const SqlText filter = list.filter(type, account);
    SqlText rows("select a.*, b.title as name from copyright_complain a ");
    rows.Append(list.join).Append(" where a.status = 1").Append(filter);
    rows.Append(" order by a.uid desc limit ? offset ?", bounds.size, bounds.offset);
    SqlText count("select count(*) from ");
    count.Append(list.countFrom).Append(" where a.status = 1").Append(filter);
    auto db = s->dbs.ReadRaw().QueryConnection();
    if (!db) {
      Log()->Error(list.pageLog, {"err", db.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    // The page and its total (the total, a line feed, the rows), kept per state of the two tables:
    // the total of every complaint reads them whole.
    bool pageFailed = false;
    auto answer = s->dbs.BlCache().Get(
        **db, chain::db::ReadCache::KeyOf(rows), {"copyright_complain", "copyright"},
        [&](platform::sql::Database& d) -> platform::Result<std::string> {
          auto data = d.Query(rows);
          auto text = data ? chain::db::FormatRows(*data) : platform::Result<std::string>(std::unexpected(data.error()));
          if (!text) {
            pageFailed = true;
            return text;
          }
          auto total = s->dbs.BlCache().Count(d, count, {"copyright_complain", "copyright"});
          if (!total) return std::unexpected(total.error());
          return std::to_string(*total) + "\n" + *text;
        });
    if (!answer) {
      Log()->Error(pageFailed ? list.pageLog : list.countLog, {"err", answer.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    const size_t cut = answer->find('\n');
    WriteRecordOK(w, ctx, answer->substr(cut + 1), std::stoll(answer->substr(0, cut)));
  };
}

}  // namespace

ComplainPage BoundPage(int64_t page, int64_t size) {
  if (page < 1) page = 1;
  if (size < 1) size = kDefaultPageSize;
  if (size > kMaxPageSize) size = kMaxPageSize;
  ComplainPage out;
  out.size = size;
  out.offset = page - 1 > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                     : (page - 1) * size;
  return out;
}

Handler queryComplainIdByTxhashHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    AnswerRows(w, ctx, *s, SqlText("select * from copyright_complain where txhash=?", Var(r, "txhash")),
               "依据txhash查询版权申诉信息失败");
  };
}

Handler queryComplainIdByComplainIdHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    AnswerRows(w, ctx, *s, SqlText("select * from copyright_complain where complainId=?", Var(r, "complainId")),
               "依据申诉id查询申诉信息失败");
  };
}

Handler queryComplainListIdHandler(CLIContext ctx, ServicesPtr s) {
  // Complaints on the copyright as its current owner holds it.
  return ComplainListHandler(
      std::move(ctx), std::move(s),
      ComplainList{Sql("inner join copyright b on a.complainHash = b.datahash and a.copyright_address = b.creator"),
                   Sql("copyright_complain a inner join copyright b on a.complainHash = b.datahash and "
                       "a.copyright_address = b.creator"),
                   {"0", "1", "2"}, ListFilter, "查询版权申诉列表失败", "查询版权申诉列表失败", "查询版权申诉列表失败"});
}

Handler queryComplainListByAccountHandler(CLIContext ctx, ServicesPtr s) {
  // The total counts the complaints alone, so it may count some the joined list leaves out.
  return ComplainListHandler(std::move(ctx), std::move(s),
                             ComplainList{Sql("inner join copyright b on a.complainHash = b.datahash"),
                                          Sql("copyright_complain a"),
                                          {"0", "1"},
                                          ParticipantFilter,
                                          "查看版权申诉信息失败",
                                          "查看版权申诉总数失败",
                                          "获取版权申诉总数失败"});
}

Handler complainUnResponseHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    RequestComplainUnResponse req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Accounts.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    auto bl = s->dbs.ReadBl();
    auto counts = bl ? chain::db::blockchain::QueryUnResponseComplain(**bl, req.Accounts)
                     : platform::Result<std::map<std::string, std::string>>(std::unexpected(bl.error()));
    if (!counts) {
      Log()->Error("查询版权申诉失败", {"err", counts.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    // Counted accounts carry their count as text, the others the number 0; keys in byte order.
    std::map<std::string, const std::string*> members;
    for (const auto& a : req.Accounts) members.emplace(a, nullptr);
    for (const auto& [account, n] : *counts) members[account] = &n;
    platform::json::Writer jw;
    jw.BeginObject();
    for (const auto& [account, n] : members) {
      jw.Key(account);
      if (n) {
        jw.String(*n);
      } else {
        jw.Int(0);
      }
    }
    jw.EndObject();
    auto data = jw.Finish();
    if (!data) return WriteRecordFail(w, ctx, 400, DbError);
    WriteRecordOK(w, ctx, std::move(*data), 0);
  };
}

Handler queryComplainVoteListByComplainIdHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string id = Var(r, "complainId");
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(SqlText(
        "select voteAccount,voteStatus,weight,createTime,createTimeStamp from complain_vote where complainId=?", id));
    if (!rows) {
      Log()->Error("依据版权申诉id查询投票列表失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    auto total = Count(*s, SqlText("select count(*) as total from complain_vote where complainId=?", id),
                       "依据版权申诉id查询投票总数失败", "依据版权申诉id获取投票总数失败");
    if (!total) return WriteRecordFail(w, ctx, 400, DbError);
    WriteRecordOK(w, ctx, std::move(*rows), *total);
  };
}

namespace {
// The chain's record at "custom/copyright/<endpoint>/<complain id>" in the height form.
Handler ChainComplainRecord(CLIContext ctx, std::string endpoint) {
  return [ctx, endpoint](Request& r, ResponseWriter& w) {
    auto res = ctx.Query("custom/copyright/" + endpoint + "/" + Var(r, "complainId"));
    if (!res) return WriteError(w, 404, res.error().Text());
    fr::PostProcessResponse(w, ctx, fr::RawJSON{std::string(res->value.begin(), res->value.end())});
  };
}
}  // namespace

Handler copyrightVoteInforHandler(CLIContext ctx, ServicesPtr) { return ChainComplainRecord(std::move(ctx), "voteinfo"); }

platform::Result<int64_t> ComplainPeriod(const CLIContext& ctx) {
  auto res = ctx.Query(std::string("custom/copyright/") + chain::node::keeper::QueryComplainPeriod);
  if (!res) return std::unexpected(res.error());
  auto seconds = ParseDecimalInt64(std::string_view(reinterpret_cast<const char*>(res->value.data()), res->value.size()));
  if (!seconds || *seconds <= 0) return platform::Err("complaint period unreadable");
  return *seconds;
}

Handler copyrightComplainPeriodHandler(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    auto period = ComplainPeriod(ctx);
    if (!period) {
      Log()->Error("查询申诉期限失败", {"err", period.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::to_string(*period)});
  };
}

Handler copyrightComplainInforHandler(CLIContext ctx, ServicesPtr) {
  return ChainComplainRecord(std::move(ctx), "copyrighgtComplain");
}

}  // namespace chain::node::client::rest
