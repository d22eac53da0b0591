#include "chain/db/dht/source.h"

#include "chain/db/columns.h"

namespace chain::db::dht {

namespace sql = platform::sql;
using namespace chain::db::cols;  // NOLINT: the column helpers read as a table
using platform::Err;
using platform::Result;

const sql::TableInfo<SourceInfor>& SourceInfor::Table() {
  using R = SourceInfor;
  static const auto* t = new auto(sql::TableInfo<R>("source_info")
      .Col("uid", &R::Uid, Key())
      .Col("hash", &R::Hash, Indexed(Opt(kText)))
      .Col("is_title", &R::IsTitle, Req(kInt))
      .Col("is_delete", &R::IsDelete, Req(kText))
      .Col("name", &R::Name, Opt(kText))
      .Col("price", &R::Price, Opt(kText))
      .Col("create_time", &R::CreateTime, Req(kBig))
      .Col("creator", &R::Creator, Opt(kText))
      .Col("size", &R::Size, Req(kBig))
      .Col("total_size", &R::TotalSize, Req(kBig))
      .Col("sell_times", &R::SellTimes, Req(kBig))
      .Col("file_type", &R::FileType, Req(kText))
      .Col("torrent_num", &R::TorrentNum, Req(kBig))
      .Col("status", &R::Status, Req(kInt))
      .Col("sys_sensi_status", &R::SysSensiStatus, Req(kInt))
      .Col("person_sensi_status", &R::PersonSensiStatus, Req(kInt)));
  return *t;
}

Result<void> SyncTables(sql::Database& db) { return sql::Sync<SourceInfor>(db); }

const sql::TableInfo<SearchByNameRes>& SearchByNameRes::Table() {
  using R = SearchByNameRes;
  static const auto* t = new auto(sql::TableInfo<R>("search_by_name")
      .Col("author_id", &R::AuthorId)
      .Col("charge_rate", &R::ChargeRate)
      .Col("create_time", &R::CreateTime)
      .Col("data_hash", &R::DataHash)
      .Col("download_num", &R::DownloadNum)
      .Col("name", &R::Name)
      .Col("size", &R::Size)
      .Col("sort", &R::Sort)
      .Col("files", &R::Files)
      .Col("ext", &R::Ext));
  return *t;
}

const sql::TableInfo<Resources>& Resources::Table() {
  using R = Resources;
  static const auto* t = new auto(sql::TableInfo<R>("resources")
      .Col("author_id", &R::AuthorId)
      .Col("create_time", &R::CreateTime)
      .Col("download_num", &R::DownloadNum)
      .Col("description", &R::Description)
      .Col("charge_rate", &R::ChargeRate)
      .Col("data_hash", &R::DataHash)
      .Col("types", &R::Types)
      .Col("title", &R::Title)
      .Col("files", &R::Files)
      .Col("size", &R::Size)
      .Col("ext", &R::Ext));
  return *t;
}

namespace {

Result<std::vector<TextRow>> TextRows(const Result<sql::Rows>& rows) {
  if (!rows) return Err(rows.error());
  std::vector<TextRow> out;
  for (const auto& r : rows->rows) {
    TextRow row;
    for (size_t i = 0; i < r.size(); ++i) row[rows->columns[i]] = sql::ValueText(r[i]);
    out.push_back(std::move(row));
  }
  return out;
}

sql::SqlText Paged(const sql::SqlText& stmt, int64_t start, int64_t pageSize) {
  sql::SqlText q = stmt;
  q.Bind(start).Bind(pageSize);
  return q;
}

}  // namespace

Result<TitleInfo> SearchByHash(sql::Database& p2, std::string_view hash) {
  auto rows = p2.Query("select name,total_size as size from source_info where is_title =1 and hash =?",
                       hash);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return Err("<QuerySeter> no row found");
  auto size = sql::detail::ReadInt64(rows->rows[0][1]);
  if (!size) return Err(size.error());
  return TitleInfo{sql::ValueText(rows->rows[0][0]), *size};
}

Result<std::vector<TextRow>> SearchSourceListByHash(sql::Database& p2, std::string_view hash) {
  return TextRows(p2.Query("select name,size from source_info where hash =? and is_title = 0", hash));
}

Result<int64_t> SearchCountBySensitive(sql::Database& p2) {
  return sql::Count<SourceInfor>(p2, sql::Where("sys_sensi_status = 0"));
}

Result<std::vector<TextRow>> SearchSourceByLimit(sql::Database& p2, int64_t start, int64_t pageSize) {
  return TextRows(p2.Query(
      "select uid,name from source_info where sys_sensi_status = 0 order by uid desc limit ?,?",
      start, pageSize));
}

Result<void> ClearSensitiveStatus(sql::Database& p2) {
  auto r = p2.Exec("update source_info set person_sensi_status = 0");
  if (!r) return Err(r.error());
  return {};
}

Result<void> BatUpdateStatus(sql::Database& p2, const std::vector<int64_t>& uids) {
  sql::SqlText q("update source_info set person_sensi_status = 1 where uid in");
  q.AppendList(uids);
  auto r = p2.Exec(q);
  if (!r) return Err(r.error());
  return {};
}

Result<std::vector<SearchByNameRes>> SearchSourceNameStruct(sql::Database& db,
                                                            const sql::SqlText& stmt,
                                                            int64_t start, int64_t pageSize) {
  return sql::QueryAs<SearchByNameRes>(db, Paged(stmt, start, pageSize));
}

Result<std::vector<Resources>> SearchResource(sql::Database& db, const sql::SqlText& stmt,
                                              int64_t start, int64_t pageSize) {
  return sql::QueryAs<Resources>(db, Paged(stmt, start, pageSize));
}

Result<int64_t> SearchCountName(sql::Database& db, const sql::SqlText& stmt) {
  auto rows = db.Query(stmt);
  if (!rows) return Err(rows.error());
  if (rows->empty() || rows->rows[0].empty()) return Err("<QuerySeter> no row found");
  return sql::detail::ReadInt64(rows->rows[0][0]);
}

}  // namespace chain::db::dht
