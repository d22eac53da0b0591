#include "chain/db/blockchain/queries.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "chain/db/columns.h"
#include "chain/db/db.h"
#include "chain/db/log.h"
#include "chain/util/times.h"
#include "platform/gotext/time.h"
#include "util/decimal/decimal.h"

namespace chain::db::blockchain {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

const sql::TableInfo<CopyrightRequest>& CopyrightRequest::Table() {
  using R = CopyrightRequest;
  static const auto* t = new auto(sql::TableInfo<R>("copyright_request")
      .Col("uid", &R::Uid)
      .Col("data_hash", &R::DataHash)
      .Col("prehash", &R::Prehash)
      .Col("creator", &R::Creator)
      .Col("token", &R::Token)
      .Col("price", &R::Price)
      .Col("title", &R::Title)
      .Col("files", &R::Files)
      .Col("size", &R::Size)
      .Col("createtime_stamp", &R::CreatetimeStamp)
      .Col("publish_id", &R::PublishId)
      .Col("download_num", &R::DownloadNum)
      .Col("publish_price", &R::PublishPrice));
  return *t;
}

const sql::TableInfo<TopCopyrightResponse>& TopCopyrightResponse::Table() {
  using R = TopCopyrightResponse;
  static const auto* t = new auto(sql::TableInfo<R>("top_copyright")
      .Col("data_hash", &R::DataHash)
      .Col("download_num", &R::DownloadNum)
      .Col("size", &R::Size));
  return *t;
}

ResourceOrder ResourceOrderFromSortType(std::string_view sortType) {
  if (sortType == "2") return ResourceOrder::kSize;
  if (sortType == "3") return ResourceOrder::kCreateTime;
  if (sortType == "4") return ResourceOrder::kPrice;
  if (sortType == "5") return ResourceOrder::kChargeRate;
  return ResourceOrder::kDownloadNum;
}

namespace {

sql::Sql OrderBy(ResourceOrder o) {
  switch (o) {
    case ResourceOrder::kSize: return " order by b.size desc";
    case ResourceOrder::kCreateTime: return " order by b.createTimeStamp desc";
    case ResourceOrder::kPrice: return " order by CAST(b.price AS REAL) desc";
    case ResourceOrder::kChargeRate: return " order by CAST(b.chargeRate AS REAL) desc";
    case ResourceOrder::kDownloadNum: break;
  }
  return " order by b.downloadNum desc";
}

constexpr char kResourceColumns[] =
    "select b.uid,b.datahash as data_hash,b.prehash,b.creator,b.token,b.price,b.title,b.files,"
    "b.size,b.createTimeStamp as createtime_stamp,b.downloadNum as download_num,"
    "a.id as publish_id,b.publish_price from copyright b ,bindinfo a on b.creator = a.creator ";

Result<int64_t> OneInt(sql::Database& bl, const sql::SqlText& q) {
  auto rows = bl.Query(q);
  if (!rows) return Err(rows.error());
  if (rows->empty() || rows->rows[0].empty()) return int64_t(0);
  return sql::detail::ReadInt64(rows->rows[0][0]);
}

template <class T>
Result<T> OneRow(sql::Database& bl, const sql::Cond& cond, std::vector<sql::Order> order = {}) {
  auto row = sql::Get<T>(bl, cond, std::move(order));
  if (!row) return Err(row.error());
  if (!*row) return Err(std::string(kNoRowFound));
  return std::move(**row);
}

Result<std::vector<CopyrightShareMonthNumResponse>> Periods(const Result<sql::Rows>& rows) {
  if (!rows) return Err(rows.error());
  std::vector<CopyrightShareMonthNumResponse> out;
  for (const auto& r : rows->rows) {
    out.push_back({sql::ValueText(r.at(0)), NumberText(r.at(1))});
  }
  return out;
}

void PrintQuery(const sql::SqlText& q, std::string_view account) {
  std::cout << "查询语句 " << q.text();
  if (!account.empty()) std::cout << " " << account;
  std::cout << std::endl;
}

}  // namespace

Result<std::vector<CopyrightRequest>> QueryCopyrightList(sql::Database& bl,
                                                         const std::vector<int64_t>& uids,
                                                         ResourceOrder order,
                                                         std::string_view creator, Page page) {
  sql::SqlText q(kResourceColumns);
  q.Append(" where b.status=1 and b.creator=? and b.uid in", creator).AppendList(uids);
  q.Append(OrderBy(order)).Append(" limit ?,?", page.start, page.size);
  return sql::QueryAs<CopyrightRequest>(bl, q);
}

Result<std::vector<CopyrightRequest>> QueryCopyrightListFromBuy(sql::Database& bl,
                                                                const std::vector<int64_t>& uids,
                                                                ResourceOrder order, Page page) {
  sql::SqlText q(kResourceColumns);
  q.Append(" where b.status=1 and b.uid in").AppendList(uids);
  q.Append(OrderBy(order)).Append(" limit ?,?", page.start, page.size);
  return sql::QueryAs<CopyrightRequest>(bl, q);
}

Result<CopyrightPage> QueryCopyrightListByPage(sql::Database& bl, std::string_view account,
                                               const std::vector<int64_t>& uids,
                                               ResourceOrder order, Page page) {
  sql::SqlText q(kResourceColumns);
  q.Append(" where b.creator =? and b.status =1 ", account);
  sql::SqlText count("select count(uid) from copyright where creator =? and status =1", account);
  if (!uids.empty()) {
    q.Append(" and b.uid not in").AppendList(uids);
    count.Append(" and uid not in").AppendList(uids);
  }
  q.Append(OrderBy(order)).Append(" limit ?,?", page.start, page.size);
  PrintQuery(q, {});
  auto list = sql::QueryAs<CopyrightRequest>(bl, q);
  if (!list) return Err(list.error());
  auto total = OneInt(bl, count);
  if (!total) return Err(total.error());
  return CopyrightPage{*total, std::move(*list)};
}

Result<CopyrightPage> QueryBuyCopyrightListByPage(sql::Database& bl, std::string_view account,
                                                  const std::vector<int64_t>& uids,
                                                  ResourceOrder order, Page page) {
  sql::SqlText q(
      "select b.uid,b.datahash as data_hash,b.prehash,b.creator,b.token,b.price,b.title,b.files,"
      "b.size,b.createTimeStamp as createtime_stamp,b.downloadNum as download_num,"
      "c.id as publish_id,b.publish_price from copyright b,data_buy_list a, bindinfo c on "
      "a.datahash = b.datahash and b.creator = c.creator where a.purchaser =? and b.status =1 ",
      account);
  sql::SqlText count(
      "select count(b.uid) from copyright b,data_buy_list a on a.datahash = b.datahash where "
      "a.purchaser =? and b.status =1 ",
      account);
  if (!uids.empty()) {
    q.Append(" and b.uid not in").AppendList(uids);
    count.Append(" and b.uid not in").AppendList(uids);
  }
  q.Append(OrderBy(order)).Append(" limit ?,?", page.start, page.size);
  PrintQuery(q, account);
  auto list = sql::QueryAs<CopyrightRequest>(bl, q);
  if (!list) return Err(list.error());
  auto total = OneInt(bl, count);
  if (!total) return Err(total.error());
  return CopyrightPage{*total, std::move(*list)};
}

Result<std::vector<TopCopyrightResponse>> QueryTopCopyright(sql::Database& bl, Page page) {
  return sql::QueryAs<TopCopyrightResponse>(
      bl, sql::SqlText("select datahash as data_hash,downloadNum as download_num,size from "
                       "copyright where status =1 order by downloadNum desc limit ?,?",
                       page.start, page.size));
}

Result<int64_t> QueryCopyrightCount(sql::Database& bl) {
  return sql::Count<Copyright>(bl, sql::Where("status = 1"));
}

Result<CopyrightAndShareResponse> QueryCopyrightAndShareCountByAccount(sql::Database& bl,
                                                                       std::string_view account) {
  auto rows = bl.Query(
      "select sum(downloadNum) as share_num,count(uid) as copyright_num from copyright where "
      "creator =? and status =1",
      account);
  if (!rows) return Err(rows.error());
  CopyrightAndShareResponse out;
  if (!rows->empty()) {
    auto share = sql::detail::ReadInt64(rows->rows[0][0]);
    auto num = sql::detail::ReadInt64(rows->rows[0][1]);
    if (!share) return Err(share.error());
    if (!num) return Err(num.error());
    out.ShareNum = *share;
    out.CopyrightNum = *num;
  }
  return out;
}

Result<int64_t> QueryTotalShareSizeByAccount(sql::Database& bl, std::string_view account) {
  return OneInt(bl, sql::SqlText("select sum(share_size) from account_share where account=?",
                                 account));
}

Result<std::vector<std::map<std::string, std::string>>> QueryCopyrightIncomeByAccount(
    sql::Database& bl, std::string_view account) {
  auto rows = bl.Query(
      "select  tradeType,sum(amount) as amount from trade_infor where tacc = ? and "
      "(tradeType='copyright-share' or tradeType = 'bonus')  group by tradeType",
      account);
  if (!rows) return Err(rows.error());
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& r : rows->rows) {
    out.push_back({{"tradeType", sql::ValueText(r.at(0))}, {"amount", NumberText(r.at(1))}});
  }
  return out;
}

Result<std::string> QueryCopyrightByAccount(sql::Database& bl, std::string_view account,
                                            std::string_view kind, int64_t seconds) {
  auto rows = kind == "pos"
                  ? bl.Query("select ifnull(sum(amount),'0') as amount from trade_infor where "
                             "tacc = ? and tradeType = 'delegate-reward'  and "
                             "(strftime('%s','now') - ?) < createTimeStamp",
                             account, seconds)
                  : bl.Query("select ifnull(sum(amount),'0') as amount from trade_infor where "
                             "tacc = ? and tradeType IN ('copyright-share','bonus')  and "
                             "(strftime('%s','now') - ?) < createTimeStamp",
                             account, seconds);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return std::string("0");
  return NumberText(rows->rows[0][0]);
}

// Periods are taken in the fixed UTC+8 zone: the stamp is moved by the zone's offset and read
// as UTC.
Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByDay(sql::Database& bl,
                                                                     std::string_view account,
                                                                     std::string_view tradeType,
                                                                     Page page) {
  return Periods(bl.Query(
      "select strftime('%Y-%m-%d', createTimeStamp + 28800, 'unixepoch') as year_month,"
      "sum(amount) as share_num from trade_infor where tacc=? and status =1 and tradeType = ?  "
      "group by year_month order by year_month desc limit ?,?",
      account, tradeType, page.start, page.size));
}

Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByMonth(sql::Database& bl,
                                                                       std::string_view account,
                                                                       std::string_view tradeType,
                                                                       Page page) {
  return Periods(bl.Query(
      "select strftime('%Y-%m', createTimeStamp + 28800, 'unixepoch') as year_month,"
      "sum(amount) as share_num from trade_infor where tacc=? and status =1 and tradeType = ?  "
      "group by year_month order by year_month desc limit ?,?",
      account, tradeType, page.start, page.size));
}

std::string IsoWeekKey(int64_t unixSeconds) {
  using platform::gotext::Time;
  using platform::gotext::Zone;
  const auto day = Time::Unix(unixSeconds, 0, Zone::CST()).Clock();
  const int sinceMonday = (day.weekday + 6) % 7;
  // The week belongs to the year of its Thursday.
  const auto thursday =
      Time::Date(day.year, day.month, day.day + 3 - sinceMonday, 12, 0, 0, 0, Zone::CST()).Clock();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d", static_cast<long long>(thursday.year),
                (thursday.yday - 1) / 7 + 1);
  return buf;
}

Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByWeek(sql::Database& bl,
                                                                      std::string_view account,
                                                                      std::string_view tradeType,
                                                                      Page page) {
  // SQLite 3.40 has no ISO week formats: sum by day in SQL, fold the days into weeks here.
  auto rows = bl.Query(
      "select (createTimeStamp + 28800) / 86400 as day, sum(amount) as share_num from trade_infor "
      "where tacc=? and status =1 and tradeType = ? group by day",
      account, tradeType);
  if (!rows) return Err(rows.error());
  std::map<std::string, ::util::decimal::Decimal, std::greater<>> weeks;
  for (const auto& r : rows->rows) {
    auto day = sql::detail::ReadInt64(r.at(0));
    if (!day) return Err(day.error());
    auto amount = ::util::decimal::NewDecimalFromString(NumberText(r.at(1)));
    if (!amount) return Err(amount.error());
    // Noon of the day in the zone: (day * 86400) is its midnight moved by the offset.
    std::string key = IsoWeekKey(*day * 86400 - chain::util::kCstOffsetSeconds + 43200);
    weeks[key] = weeks[key].Add(*amount);
  }
  std::vector<CopyrightShareMonthNumResponse> out;
  int64_t skip = std::max<int64_t>(page.start, 0);
  for (const auto& [key, sum] : weeks) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (page.size >= 0 && int64_t(out.size()) >= page.size) break;
    out.push_back({key, sum.String()});
  }
  return out;
}

Result<std::map<std::string, std::string>> QueryUnResponseComplain(
    sql::Database& bl, const std::vector<std::string>& accounts) {
  std::map<std::string, std::string> out;
  if (accounts.empty()) return out;
  sql::SqlText q(
      "select accusedAddress, count(uid) from copyright_complain where status = 1 and "
      "complainStatus = '0' and accusedStatus = '0' and accusedAddress in");
  q.AppendList(accounts).Append(" group by accusedAddress");
  auto rows = bl.Query(q);
  if (!rows) return Err(rows.error());
  for (const auto& r : rows->rows) out[sql::ValueText(r.at(0))] = sql::ValueText(r.at(1));
  return out;
}

bool IsNoRowFound(const platform::Error& e) {
  return e.Text().find("no row found") != std::string::npos;
}

Result<BindInfor> QueryBindInforByAccount(sql::Database& bl, std::string_view account) {
  return OneRow<BindInfor>(bl, sql::Where("creator = ?", account), {sql::Desc("uid")});
}

Result<Copyright> QueryCopyrightByUid(sql::Database& bl, int64_t uid) {
  return OneRow<Copyright>(bl, sql::Where("uid = ?", uid));
}

Result<Copyright> QueryCopyrightByOriginDataHash(sql::Database& bl, std::string_view hash) {
  return OneRow<Copyright>(bl, sql::Where("origin_datahash = ?", hash), {sql::Asc("uid")});
}

Result<Copyright> QueryCopyrightByDataHash(sql::Database& bl, std::string_view hash) {
  return OneRow<Copyright>(bl, sql::Where("datahash = ?", hash).And("status = 1"),
                           {sql::Asc("uid")});
}

Result<Copyright> QueryCopyrightByDataHashAndCreator(sql::Database& bl, std::string_view hash,
                                                     std::string_view account) {
  return OneRow<Copyright>(bl, sql::Where("datahash = ?", hash).And("creator = ?", account),
                           {sql::Asc("uid")});
}

Result<CopyrightComplain> QueryComplainByTxhash(sql::Database& bl, std::string_view hash) {
  return OneRow<CopyrightComplain>(bl, sql::Where("txhash = ?", hash), {sql::Asc("uid")});
}

Result<void> InsertMortgageRequest(sql::Database& bl, const MortgForCopyright& row) {
  // One statement, so that the replay cannot write its row between the check and the insert.
  auto r = bl.Exec(
      "insert into mortg_for_copyright(txhash,account,token,mortg_amount,copyright_price,datahash,createTime,"
      "errmsg,createTimeStamp,redeemTimeStamp,status,copyright_creator) select ?,?,?,?,?,?,?,?,?,?,?,? where ? = 2 "
      "or not exists (select 1 from mortg_for_copyright where txhash = ? and status is not 2)",
      row.Txhash, row.Account, row.Token, row.MortgAmount, row.CopyrightPrice, row.DataHash, row.CreateTime,
      row.Errmsg, row.CreateTimeStamp, row.RedeemTimeStamp, row.Status, row.CopyrightCreator, row.Status,
      row.Txhash);
  if (!r) return Err(r.error());
  return {};
}

Result<void> InsertTradeRequest(sql::Database& bl, const TradeInfor& row) {
  auto r = bl.Exec(
      "insert into trade_infor(txhash,facc,tacc,token,amount,time,status,remark,errmsg,createTimeStamp,tradeType,"
      "fee) select ?,?,?,?,?,?,0,?,'',?,?,? where not exists (select 1 from trade_infor where txhash = ? and "
      "tradeType = ?)",
      row.Txhash, row.Facc, row.Tacc, row.Token, row.Amount, row.Time, row.Remark, row.CreateTimeStamp,
      row.TradeType, row.Fee, row.Txhash, row.TradeType);
  if (!r) return Err(r.error());
  return {};
}

Result<void> UpdateDownLoadNum(sql::Database& bl, std::string_view account) {
  auto r = bl.Exec(
      "update bindinfo set downloadNum = (select ifnull(sum(downloadNum),0) from copyright where "
      "status =1 and creator=?) where creator=?",
      account, account);
  if (!r) return Err(r.error());
  return {};
}

void UpdateComplainCopyrightAccount(sql::Database& bl, std::string_view holder,
                                    std::string_view complainId) {
  auto r = bl.Exec("update copyright_complain set copyright_address=? where complainId = ?", holder,
                   complainId);
  if (!r) IndexLog()->Error("更改版权申述版权人失败", {"err", r.error().Text()});
}

}  // namespace chain::db::blockchain
