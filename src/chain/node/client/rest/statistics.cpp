// An account's publishing and income figures from the chain event index, its totals and income
// shares, and the chain's count of today's publications.

#include <cstdio>

#include "chain/db/blockchain/queries.h"
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/index_reads_internal.h"
#include "chain/node/types/records.h"
#include "chain/util/response.h"
#include "chain/util/times.h"
#include "platform/json/writer.h"
#include "util/decimal/decimal.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;
using ::util::decimal::Decimal;

namespace {

// The 30-day window of the statistics, counted back from the database's current time.
constexpr int64_t kThirtyDays = 2'592'000;

struct copyrightDataGatherRequest {
  std::string Account;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = copyrightDataGatherRequest;
    return a::Fields("rest.copyrightDataGatherRequest", a::Field(1, "account", &R::Account),
                     a::Field(2, "page_size", &R::PageSize));
  }
};

struct copyrightPublishResponse {
  int64_t Status = 0;
  std::string Message;
  int64_t PublishTotal = 0;
  int64_t ShareTotal = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = copyrightPublishResponse;
    return a::Fields("rest.copyrightPublishResponse", a::Field(1, "status", &R::Status),
                     a::Field(2, "message", &R::Message), a::Field(3, "publish_total", &R::PublishTotal),
                     a::Field(4, "share_total", &R::ShareTotal));
  }
};

struct copyrightIncomeResponse {
  int64_t Status = 0;
  std::string Message;
  std::string ShareTotal;
  std::string BonusTotal;
  std::string Percentage;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = copyrightIncomeResponse;
    return a::Fields("rest.copyrightIncomeResponse", a::Field(1, "status", &R::Status),
                     a::Field(2, "message", &R::Message), a::Field(3, "share_total", &R::ShareTotal),
                     a::Field(4, "bonus_total", &R::BonusTotal), a::Field(5, "percentage", &R::Percentage));
  }
};

// A decimal text; empty, "NULL" and unreadable texts count as 0.
Decimal DecimalOr0(std::string_view text) {
  auto d = ::util::decimal::NewDecimalFromString(text);
  return d ? *d : Decimal();
}

// A record of the endpoint's own as the text of a 400 reply.
template <class T>
void WriteOwnRecordFail(ResponseWriter& w, const CLIContext& ctx, const T& record) {
  auto bz = ctx.Codec->MarshalJSON(record);
  WriteError(w, 400, bz ? *bz : std::string(DbError));
}

struct Gathered {
  int64_t copyrightNum = 0, copyrightShareNum = 0, shareSize = 0;
  std::string copyrightIncome = "0", copyrightShareIncome = "0", copyrightPercent = "0.00", sharePercent = "0.00",
              copyrightSum = "0", copyrightPosSum = "0";
};

platform::Result<Gathered> Gather(platform::sql::Database& db, const std::string& account) {
  namespace q = chain::db::blockchain;
  Gathered g;
  auto incomes = q::QueryCopyrightIncomeByAccount(db, account);
  if (!incomes) return std::unexpected(incomes.error());
  for (const auto& row : *incomes) {
    const auto type = row.at("tradeType");
    const auto amount = DecimalOr0(row.at("amount")).StringFixedBank(6);
    if (type == "copyright-share") g.copyrightIncome = amount;
    if (type == "bonus") g.copyrightShareIncome = amount;
  }
  auto sum = q::QueryCopyrightByAccount(db, account, "", kThirtyDays);
  if (!sum) return std::unexpected(sum.error());
  g.copyrightSum = DecimalOr0(*sum).StringFixedBank(6);
  auto pos = q::QueryCopyrightByAccount(db, account, "pos", kThirtyDays);
  if (!pos) return std::unexpected(pos.error());
  g.copyrightPosSum = DecimalOr0(*pos).StringFixedBank(6);

  if (g.copyrightIncome != "0" || g.copyrightShareIncome != "0") {
    const Decimal income = DecimalOr0(g.copyrightIncome);
    const Decimal total = income.Add(DecimalOr0(g.copyrightShareIncome));
    if (total.Cmp(Decimal()) != 0) {
      g.copyrightPercent = income.DivRound(total, ::util::decimal::DivisionPrecision).StringFixedBank(2);
      g.sharePercent = ::util::decimal::New(1, 0).Sub(DecimalOr0(g.copyrightPercent)).String();
    }
  }
  auto counts = q::QueryCopyrightAndShareCountByAccount(db, account);
  if (!counts) return std::unexpected(counts.error());
  g.copyrightNum = counts->CopyrightNum;
  g.copyrightShareNum = counts->ShareNum;
  auto size = q::QueryTotalShareSizeByAccount(db, account);
  if (!size) return std::unexpected(size.error());
  g.shareSize = *size;
  return g;
}

platform::Result<std::string> GatheredJson(const Gathered& g) {
  platform::json::Writer jw;
  jw.BeginObject();
  jw.Key("copyright_num");
  jw.Int(g.copyrightNum);
  jw.Key("copyright_share_num");
  jw.Int(g.copyrightShareNum);
  jw.Key("copyright_income");
  jw.String(g.copyrightIncome);
  jw.Key("copyright_share_income");
  jw.String(g.copyrightShareIncome);
  jw.Key("copyright_percent");
  jw.String(g.copyrightPercent);
  jw.Key("share_percent");
  jw.String(g.sharePercent);
  jw.Key("share_size");
  jw.Int(g.shareSize);
  jw.Key("copyright_sum");
  jw.String(g.copyrightSum);
  jw.Key("copyright_pos_sum");
  jw.String(g.copyrightPosSum);
  jw.EndObject();
  return jw.Finish();
}

}  // namespace

Handler queryCopyrightData(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    copyrightDataGatherRequest req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (auto acc = ParseAccount(req.Account); !acc) {
      Log()->Error("格式化账号错误", {"err", acc.error().Text()});
      return WriteSensitiveRecordFail(w, ctx, 400, ParseAccountError);
    }
    auto db = IndexReader(*s);
    if (!db) return WriteSensitiveRecordFail(w, ctx, 400, DbError);
    auto g = Gather(**db, req.Account);
    if (!g) return WriteSensitiveRecordFail(w, ctx, 400, DbError);
    auto json = GatheredJson(*g);
    if (!json) return WriteSensitiveRecordFail(w, ctx, 400, ParseError);
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{1, "", std::move(*json)});
  };
}

Handler copyrightCountHandler(CLIContext ctx, ServicesPtr) {
  return [ctx](Request&, ResponseWriter& w) {
    // Today in the chain's own zone: the day under which the chain counts publications.
    const std::string day = chain::util::DayString(NowUnix());
    auto res = ctx.Query("custom/copyright/pubCount/" + day);
    if (!res) {
      Log()->Error(std::string(QueryChainInforError), {"err", res.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    types::CopyrightCountInfor info;
    if (!ctx.Codec->UnmarshalJSON(std::string(res->value.begin(), res->value.end()), info)) info = {};
    platform::json::Writer jw;
    jw.BeginObject();
    jw.Key("date_str");
    jw.String(info.DateStr);
    jw.Key("count");
    jw.Int(info.Count);
    jw.EndObject();
    chain::util::WriteSuccess(w, jw.Finish().value_or("{}"), 1);
  };
}

Handler queryCopyrightTotalAndShareInforHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string account = Var(r, "account");
    const copyrightPublishResponse failed{0, std::string(DbError), 0, 0};
    auto db = IndexReader(*s);
    if (!db) {
      Log()->Error("查看版权发布分享总数失败", {"err", db.error().Text()});
      return WriteOwnRecordFail(w, ctx, failed);
    }
    auto rows = (*db)->Query(SqlText("SELECT (SELECT count(1) FROM copyright WHERE status = 1 AND creator = ?), "
                                     "(SELECT count(1) FROM data_buy_list WHERE creator = ?)",
                                     account, account));
    if (!rows) {
      Log()->Error("查看版权发布分享总数失败", {"err", rows.error().Text()});
      return WriteOwnRecordFail(w, ctx, failed);
    }
    copyrightPublishResponse out{1, "", 0, 0};
    if (!rows->empty()) {
      out.PublishTotal = IntOf(rows->rows[0][0]).value_or(0);
      out.ShareTotal = IntOf(rows->rows[0][1]).value_or(0);
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, out);
  };
}

Handler queryCopyrightIncomeInforHandler(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string account = Var(r, "account");
    const copyrightIncomeResponse failed{0, std::string(DbError), "", "", ""};
    auto db = IndexReader(*s);
    if (!db) {
      Log()->Error("查看版权收入信息失败", {"err", db.error().Text()});
      return WriteOwnRecordFail(w, ctx, failed);
    }
    auto rows = (*db)->Query(SqlText(
        "SELECT (SELECT sum(amount) FROM trade_infor WHERE tacc = ? AND status = 1 AND tradeType = 'copyright-share'), "
        "(SELECT sum(amount) FROM trade_infor WHERE tacc = ? AND status = 1 AND tradeType = 'bonus')",
        account, account));
    if (!rows) {
      Log()->Error("查看版权收入信息失败", {"err", rows.error().Text()});
      return WriteOwnRecordFail(w, ctx, failed);
    }
    copyrightIncomeResponse out{1, "", "", "", "0"};
    if (!rows->empty()) {
      // Integer sums as their digits, fractional ones as the shortest text of the number.
      out.ShareTotal = chain::db::NumberText(rows->rows[0][0]);
      out.BonusTotal = chain::db::NumberText(rows->rows[0][1]);
    }
    const Decimal share = DecimalOr0(out.ShareTotal);
    const Decimal sum = share.Add(DecimalOr0(out.BonusTotal));
    if (sum.Cmp(Decimal()) > 0) {
      out.Percentage = share.DivRound(sum, ::util::decimal::DivisionPrecision).StringFixedBank(2);
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, out);
  };
}

}  // namespace chain::node::client::rest
