// A delegator's staking history as the block replay wrote it into the chain event index: slashes,
// delegations, completed undelegations, withdrawn rewards and their sum for one validator.
#include <limits>
#include <optional>
#include <vector>

#include "chain/db/blockchain/tables.h"
#include "chain/db/db.h"
#include "chain/db/read_cache.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/staking.h"
#include "chain/node/types/post_params.h"
#include "chain/util/response.h"
#include "platform/gotext/strconv.h"
#include "platform/json/record.h"
#include "platform/sql/orm.h"

namespace chain::node::client::rest {

namespace bc = chain::db::blockchain;
namespace sql = platform::sql;
using chain::util::WriteErrorT;
using chain::util::WriteSuccess;
using sql::Sql;
using sql::SqlText;

namespace {

constexpr int64_t kDefaultPageSize = 10;
constexpr int64_t kMaxPageSize = 1000;

// What tells the four paged lists apart.
struct ListRoute {
  bool onlyOnChain;        // status 1 rows only
  bool delegatorAddress;   // the delegator column is delegatorAddress (else account)
  std::string_view pageError;
  std::string_view pageSizeError;
  std::string_view logText;
};

// `text` as a decimal integer, `fallback` when empty; nullopt when it is not an integer.
std::optional<int64_t> IntParam(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  auto n = platform::gotext::ParseInt(text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

template <class Row>
void ServeList(Request& r, ResponseWriter& w, const Services& s, const ListRoute& route) {
  auto params = ReadPostParams(r, w);
  if (!params) return;
  const std::string del = params->Get("delAddr");
  const std::string val = params->Get("valAddr");
  if (del.empty() && val.empty()) return WriteErrorT(w, AccountEmpty);
  auto page = IntParam(params->Get("page"), 1);
  if (!page) return WriteErrorT(w, route.pageError);
  auto size = IntParam(params->Get("pageSize"), kDefaultPageSize);
  if (!size) return WriteErrorT(w, route.pageSizeError);
  // No request may make the server read a whole table into memory.
  if (*page < 1) *page = 1;
  if (*size < 1) *size = kDefaultPageSize;
  if (*size > kMaxPageSize) *size = kMaxPageSize;
  int64_t skip = 0;
  if (__builtin_mul_overflow(*page - 1, *size, &skip)) skip = std::numeric_limits<int64_t>::max();

  sql::Cond cond;
  if (route.onlyOnChain) cond.And(Sql("status = 1"));
  if (!del.empty()) {
    if (route.delegatorAddress) {
      cond.And(Sql("delegatorAddress = ?"), del);
    } else {
      cond.And(Sql("account = ?"), del);
    }
  }
  if (!val.empty()) cond.And(Sql("validatorAddress = ?"), val);

  auto db = s.dbs.ReadBl();
  if (!db) {
    Log()->Error(route.logText, {"err", db.error().Text()});
    return WriteErrorT(w, DbError);
  }
  // The page and its total (the total, a line feed, the payload), kept per state of the table; the
  // key names the table, the filter with its values, the size and the rows skipped.
  const std::string& table = Row::Table().Def().name;
  std::string key = chain::db::ReadCache::KeyOf(cond.sql());
  key += '\0' + table + '\0' + std::to_string(*size) + '\0' + std::to_string(skip);
  bool marshalFailed = false;
  auto answer = s.dbs.BlCache().Get(**db, std::move(key), {table}, [&](sql::Database& d) -> platform::Result<std::string> {
    auto rows = sql::Find<Row>(d, cond, sql::FindOptions{{sql::Desc("uid")}, *size, skip});
    if (!rows) return std::unexpected(rows.error());
    auto total = sql::Count<Row>(d, cond);
    if (!total) return std::unexpected(total.error());
    auto payload = platform::json::Marshal(std::optional<std::vector<Row>>(std::move(*rows)));
    if (!payload) {
      marshalFailed = true;
      return std::unexpected(payload.error());
    }
    return std::to_string(*total) + "\n" + *payload;
  });
  if (!answer) {
    if (marshalFailed) return WriteErrorT(w, answer.error().Text());
    Log()->Error(route.logText, {"err", answer.error().Text()});
    return WriteErrorT(w, DbError);
  }
  const size_t cut = answer->find('\n');
  WriteSuccess(w, std::string_view(*answer).substr(cut + 1), std::stoll(answer->substr(0, cut)));
}

// The record of the reward-total route; its status travels as decimal text.
struct queryRewardTotal {
  int64_t Status = 0;
  std::string Message;
  std::string Total;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.queryRewardTotal", a::Field(1, "status", &queryRewardTotal::Status),
                     a::Field(2, "message", &queryRewardTotal::Message),
                     a::Field(3, "total", &queryRewardTotal::Total));
  }
};

}  // namespace

std::optional<types::PostParams> ReadPostParams(Request& r, ResponseWriter& w) {
  auto body = r.ReadBody();
  if (!body) {
    WriteErrorT(w, ParseParamError);
    return std::nullopt;
  }
  auto params = types::ParsePostParams(*body);
  if (!params) {
    WriteErrorT(w, ParseParamError);
    return std::nullopt;
  }
  return std::move(*params);
}

std::optional<std::string> SumText6(std::string_view text) {
  auto d = ::util::decimal::NewDecimalFromString(text);
  if (!d) return std::nullopt;
  return d->StringFixedBank(6);
}

Handler queryDelegationSlashListIdHandler(CLIContext, ServicesPtr s) {
  return [s](Request& r, ResponseWriter& w) {
    ServeList<bc::DelegationSlash>(r, w, *s, {false, false, PageSizeValid, PageSizeValid, "查询委托惩罚列表失败"});
  };
}

Handler queryDelegationListIdHandler(CLIContext, ServicesPtr s) {
  return [s](Request& r, ResponseWriter& w) {
    ServeList<bc::Delegation>(r, w, *s, {true, false, PageValid, PageValid, "查询委托列表失败"});
  };
}

Handler queryUnbondedDelegationListIdHandler(CLIContext, ServicesPtr s) {
  return [s](Request& r, ResponseWriter& w) {
    ServeList<bc::UnDelegation>(r, w, *s,
                                {true, false, FormatStringToIntError, FormatStringToIntError, "查询解绑列表失败"});
  };
}

Handler queryDelegationRewardListHandler(CLIContext, ServicesPtr s) {
  return [s](Request& r, ResponseWriter& w) {
    ServeList<bc::DelegationAward>(r, w, *s, {false, true, FormatStringToIntError, PageValid, "查询解绑列表失败"});
  };
}

Handler queryValidatorsByDelAddrHandler(CLIContext, ServicesPtr s) {
  return [s](Request& r, ResponseWriter& w) {
    auto params = ReadPostParams(r, w);
    if (!params) return;
    const std::string del = params->Get("delAddr");
    if (del.empty()) return WriteErrorT(w, AccountEmpty);
    auto db = s->dbs.ReadBl();
    if (!db) {
      Log()->Error("查询委托列表失败", {"err", db.error().Text()});
      return WriteErrorT(w, DbError);
    }
    auto rows = (*db)->Query(SqlText("SELECT validatorAddress FROM delegation WHERE status = 1 AND account = ? "
                                  "GROUP BY validatorAddress",
                                  del));
    if (!rows) {
      Log()->Error("查询委托列表失败", {"err", rows.error().Text()});
      return WriteErrorT(w, DbError);
    }
    std::optional<std::vector<std::string>> validators(std::in_place);
    for (const auto& row : rows->rows) validators->push_back(chain::db::NumberText(row[0]));
    auto payload = platform::json::Marshal(validators);
    if (!payload) return WriteErrorT(w, payload.error().Text());
    WriteSuccess(w, *payload, static_cast<int64_t>(validators->size()));
  };
}

Handler queryDelegationRewardTotalHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto fail = [&](const std::string& logText, const std::string& err) {
      Log()->Error(logText, {"err", err});
      auto bz = ctx.Codec->MarshalJSON(queryRewardTotal{0, std::string(DbError), ""});
      WriteError(w, 400, bz ? *bz : std::string(DbError));
    };
    const std::string val = Var(r, "validator_address");
    const std::string del = Var(r, "delegatorAddr");
    auto raw = s->dbs.ReadRaw().QuerySqlRaw(
        SqlText("select sum(amount) as total from delegation_reward where  delegatorAddress=? and validatorAddress =?",
                del, val));
    std::string total = "0";
    if (!raw) {
      if (!chain::db::IsNoRows(raw.error())) return fail("查询领取奖励总数失败", raw.error().Text());
    } else if (!raw->empty() && !std::holds_alternative<std::monostate>((*raw)[0])) {
      const std::string text = chain::db::NumberText((*raw)[0]);
      auto six = SumText6(text);
      if (!six) return fail("奖励领取总数格式化失败", "can't convert " + text + " to decimal");
      total = *six;
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, queryRewardTotal{1, "", total});
  };
}

}  // namespace chain::node::client::rest
