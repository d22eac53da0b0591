// The income chart of an account: for the latest days, ISO weeks or months, what it received of
// copyright shares, bonuses and staking rewards, each period keyed in the fixed UTC+8 zone and
// "0" where nothing came in.
#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chain/db/blockchain/queries.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "chain/util/times.h"
#include "framework/types/address.h"
#include "platform/gotext/time.h"

namespace chain::node::client::rest {

namespace bc = chain::db::blockchain;
using platform::gotext::Time;
using platform::gotext::Zone;

namespace {

struct incomeDataGatherRequest {
  std::string Account;
  int64_t PageSize = 0;
  int64_t GatherType = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = incomeDataGatherRequest;
    return a::Fields("rest.incomeDataGatherRequest", a::Field(1, "account", &R::Account),
                     a::Field(2, "page_size", &R::PageSize), a::Field(3, "gather_type", &R::GatherType));
  }
};

constexpr int64_t kDaySeconds = 86400;

std::string DayKey(const Time& t) {
  const auto c = t.Clock();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Noon of the day of `nowUnix` in the zone: days counted back from it never cross a midnight.
Time NoonOf(int64_t nowUnix) {
  const auto c = Time::Unix(nowUnix, 0, Zone::CST()).Clock();
  return Time::Date(c.year, c.month, c.day, 12, 0, 0, 0, Zone::CST());
}

// A copy of `keys` with the amounts of `rows` whose period is among them, six fraction digits;
// week keys then become the dates of their Mondays.
IncomeKeys setIncomeData(const IncomeKeys& keys, const std::vector<bc::CopyrightShareMonthNumResponse>& rows,
                         bool week) {
  IncomeKeys out = keys;
  for (const auto& row : rows) {
    auto it = out.find(row.YearMonth);
    if (it == out.end()) continue;
    auto amount = ::util::decimal::NewDecimalFromString(row.ShareNum);
    it->second = amount ? amount->StringFixedBank(6) : std::string("0");
  }
  if (!week) return out;
  IncomeKeys days;
  for (const auto& [key, value] : out) {
    int year = 0, number = 0;
    if (std::sscanf(key.c_str(), "%d-%d", &year, &number) != 2) continue;
    days[DayKey(Time::Unix(chain::util::FirstDayOfISOWeek(year, number), 0, Zone::CST()))] = value;
  }
  return days;
}

using IncomeQuery = platform::Result<std::vector<bc::CopyrightShareMonthNumResponse>> (*)(
    platform::sql::Database&, std::string_view, std::string_view, bc::Page);

}  // namespace

IncomeKeys createDayKey(int64_t pageSize, int64_t nowUnix) {
  IncomeKeys keys;
  const Time noon = NoonOf(nowUnix);
  keys[DayKey(noon)] = "0";
  for (int64_t i = 1; i < pageSize; ++i) keys[DayKey(Time::Unix(noon.UnixSeconds() - i * kDaySeconds, 0, Zone::CST()))] = "0";
  return keys;
}

IncomeKeys createMonthKey(int64_t pageSize, int64_t nowUnix) {
  IncomeKeys keys;
  const auto c = Time::Unix(nowUnix, 0, Zone::CST()).Clock();
  // Months are counted on the calendar, never by adding days, so none is skipped or repeated.
  int64_t index = c.year * 12 + (c.month - 1);
  for (int64_t i = 0; i < std::max<int64_t>(pageSize, 1); ++i, --index) {
    keys[fmt::format("{:04}-{:02}", index / 12, index % 12 + 1)] = "0";
  }
  return keys;
}

IncomeKeys createWeekKey(int64_t pageSize, int64_t nowUnix) {
  IncomeKeys keys;
  const Time noon = NoonOf(nowUnix);
  for (int64_t i = 0; i < pageSize; ++i) keys[bc::IsoWeekKey(noon.UnixSeconds() - 7 * i * kDaySeconds)] = "0";
  return keys;
}

int64_t IncomePeriods(int64_t pageSize) { return std::clamp<int64_t>(pageSize, 1, 1000); }

Handler queryAccountIncome(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    incomeDataGatherRequest req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (auto a = framework::types::AccAddressFromBech32(req.Account); !a) {
      Log()->Error("格式化账号错误", {"err", a.error().Text()});
      return WriteSensitiveRecordFail(w, ctx, 400, ParseAccountError);
    }
    // At most 1,000 periods, so no request can make the server build an unbounded chart or read
    // all of an account's periods.
    const int64_t size = std::min<int64_t>(req.PageSize, 1000);
    const int64_t periods = IncomePeriods(req.PageSize);
    const int64_t now = NowUnix();
    IncomeKeys keys;
    IncomeQuery query = bc::QueryIncomeByDay;
    const bool week = req.GatherType == 2;
    if (week) {
      keys = createWeekKey(size, now);
      query = bc::QueryIncomeByWeek;
    } else if (req.GatherType == 3) {
      keys = createMonthKey(size, now);
      query = bc::QueryIncomeByMonth;
    } else {
      keys = createDayKey(size, now);
    }
    // The index file must still be there (as for every index read), then a read connection.
    platform::Result<platform::sql::Reader> db = std::unexpected(platform::Error(""));
    if (auto present = s->dbs.ReadRaw().GetDbConnection(); !present) {
      db = std::unexpected(present.error());
    } else {
      db = s->dbs.ReadBl();
    }
    // A failed query is a failure of the request, never a chart of zeros.
    std::vector<std::vector<bc::CopyrightShareMonthNumResponse>> series;
    for (const char* tradeType : {"bonus", "copyright-share", "delegate-reward"}) {
      auto rows = db ? query(**db, req.Account, tradeType, bc::Page{0, periods})
                     : platform::Result<std::vector<bc::CopyrightShareMonthNumResponse>>(std::unexpected(db.error()));
      if (!rows) {
        Log()->Error("查询分红数据错误", {"err", rows.error().Text()});
        return WriteSensitiveRecordFail(w, ctx, 400, DbError);
      }
      series.push_back(std::move(*rows));
    }
    nlohmann::ordered_json payload;
    payload["copyright_data"] = setIncomeData(keys, series[1], week);
    payload["share_data"] = setIncomeData(keys, series[0], week);
    payload["pos_data"] = setIncomeData(keys, series[2], week);
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{1, "", payload.dump()});
  };
}

}  // namespace chain::node::client::rest
