// The named queries and updates on the chain event index that the REST server, the folder
// functions, the replay writers and the complaint settlement share. They run on the `.bl`
// writer; every value is bound, uid lists are bound lists (an empty list after "in" matches
// nothing, after "not in" excludes nothing) and orderings are fixed clauses picked by enum.
// Periods of income are days, ISO weeks and months of the fixed UTC+8 zone, so every node's
// index groups alike. Any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/blockchain/tables.h"
#include "platform/error.h"
#include "platform/sql/database.h"

namespace chain::db::blockchain {

// One resource of a list.
struct CopyrightRequest {
  int64_t Uid = 0;
  std::string DataHash;
  std::string Prehash;
  std::string Creator;
  std::string Token;
  std::string Price;
  std::string Title;
  std::string Files;
  int64_t Size = 0;
  int64_t CreatetimeStamp = 0;
  std::string PublishId;
  int64_t DownloadNum = 0;
  std::string PublishPrice;
  static const platform::sql::TableInfo<CopyrightRequest>& Table();  // result columns only
};

struct TopCopyrightResponse {
  std::string DataHash;
  int64_t DownloadNum = 0;
  int64_t Size = 0;
  static const platform::sql::TableInfo<TopCopyrightResponse>& Table();
};

struct CopyrightAndShareResponse {
  int64_t CopyrightNum = 0;
  int64_t ShareNum = 0;
};

struct CopyrightShareMonthNumResponse {
  std::string YearMonth;  // "YYYY-MM", "YYYY-MM-DD" or "YYYY-WW" (ISO week-year and week)
  std::string ShareNum;
};

// The orderings of resource lists; always descending.
enum class ResourceOrder { kDownloadNum, kSize, kCreateTime, kPrice, kChargeRate };
// The REST request's "sort_type": "1" downloads, "2" size, "3" creation time, "4" price,
// "5" charge rate, anything else downloads.
ResourceOrder ResourceOrderFromSortType(std::string_view sortType);

struct Page {
  int64_t start = 0;
  int64_t size = 0;
};

// The account's on-chain resources among `uids`, joined with their creator's bindings.
platform::Result<std::vector<CopyrightRequest>> QueryCopyrightList(
    platform::sql::Database& bl, const std::vector<int64_t>& uids, ResourceOrder order,
    std::string_view creator, Page page);
// Any creator's on-chain resources among `uids`, joined with their creator's bindings.
platform::Result<std::vector<CopyrightRequest>> QueryCopyrightListFromBuy(
    platform::sql::Database& bl, const std::vector<int64_t>& uids, ResourceOrder order, Page page);

struct CopyrightPage {
  int64_t total = 0;
  std::vector<CopyrightRequest> list;
};
// The account's on-chain resources outside `uids` (joined list; total counted without the join).
platform::Result<CopyrightPage> QueryCopyrightListByPage(platform::sql::Database& bl,
                                                         std::string_view account,
                                                         const std::vector<int64_t>& uids,
                                                         ResourceOrder order, Page page);
// The on-chain resources the account bought, outside `uids`.
platform::Result<CopyrightPage> QueryBuyCopyrightListByPage(platform::sql::Database& bl,
                                                            std::string_view account,
                                                            const std::vector<int64_t>& uids,
                                                            ResourceOrder order, Page page);
platform::Result<std::vector<TopCopyrightResponse>> QueryTopCopyright(platform::sql::Database& bl,
                                                                      Page page);

platform::Result<int64_t> QueryCopyrightCount(platform::sql::Database& bl);
platform::Result<CopyrightAndShareResponse> QueryCopyrightAndShareCountByAccount(
    platform::sql::Database& bl, std::string_view account);
platform::Result<int64_t> QueryTotalShareSizeByAccount(platform::sql::Database& bl,
                                                       std::string_view account);
// One map {"tradeType", "amount"} per income type of the account.
platform::Result<std::vector<std::map<std::string, std::string>>> QueryCopyrightIncomeByAccount(
    platform::sql::Database& bl, std::string_view account);
// The income of the last `seconds`: "delegate-reward" for kind "pos", else shares and bonuses.
platform::Result<std::string> QueryCopyrightByAccount(platform::sql::Database& bl,
                                                      std::string_view account,
                                                      std::string_view kind, int64_t seconds);
platform::Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByDay(
    platform::sql::Database& bl, std::string_view account, std::string_view tradeType, Page page);
platform::Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByWeek(
    platform::sql::Database& bl, std::string_view account, std::string_view tradeType, Page page);
platform::Result<std::vector<CopyrightShareMonthNumResponse>> QueryIncomeByMonth(
    platform::sql::Database& bl, std::string_view account, std::string_view tradeType, Page page);
// The ISO week key "YYYY-WW" of Unix seconds in the UTC+8 zone.
std::string IsoWeekKey(int64_t unixSeconds);
// Account -> number (text) of its filed, open, unanswered complaints; absent accounts have none.
platform::Result<std::map<std::string, std::string>> QueryUnResponseComplain(
    platform::sql::Database& bl, const std::vector<std::string>& accounts);

// Single-row look-ups: a row that is not there fails with a "no row found" error.
inline constexpr std::string_view kNoRowFound = "<QuerySeter> no row found";
bool IsNoRowFound(const platform::Error& e);
platform::Result<BindInfor> QueryBindInforByAccount(platform::sql::Database& bl,
                                                    std::string_view account);
platform::Result<Copyright> QueryCopyrightByUid(platform::sql::Database& bl, int64_t uid);
platform::Result<Copyright> QueryCopyrightByOriginDataHash(platform::sql::Database& bl,
                                                           std::string_view hash);
platform::Result<Copyright> QueryCopyrightByDataHash(platform::sql::Database& bl,
                                                     std::string_view hash);
platform::Result<Copyright> QueryCopyrightByDataHashAndCreator(platform::sql::Database& bl,
                                                               std::string_view hash,
                                                               std::string_view account);
platform::Result<CopyrightComplain> QueryComplainByTxhash(platform::sql::Database& bl,
                                                          std::string_view hash);

// The row of a mortgage request the REST signer sent (status 0) or had refused (status 2), of its
// txhash, account, token, mortg_amount, copyright_price, dataHash, createTime, errmsg,
// createTimeStamp, redeemTimeStamp, status and copyright_creator. A refused request's row is always
// written. A sent one's is not when the replay of its block came first and wrote the
// transaction's row itself: that row is the request's.
platform::Result<void> InsertMortgageRequest(platform::sql::Database& bl, const MortgForCopyright& row);

// The pending row (status 0, no error text) of a transaction the REST signer sent (a transfer, a
// purchase, a deletion): its txhash, facc, tacc, token, amount, time, remark, createTimeStamp,
// tradeType and fee. Not written when the replay of its block came first and wrote the
// transaction's row of that trade type itself: that row is the request's.
platform::Result<void> InsertTradeRequest(platform::sql::Database& bl, const TradeInfor& row);

// The publisher's downloadNum becomes the sum over its on-chain resources.
platform::Result<void> UpdateDownLoadNum(platform::sql::Database& bl, std::string_view account);
// Logs "更改版权申述版权人失败" on failure.
void UpdateComplainCopyrightAccount(platform::sql::Database& bl, std::string_view holder,
                                    std::string_view complainId);

}  // namespace chain::db::blockchain
