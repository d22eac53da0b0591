// Account lists (purchases, sales, published resources, own and bought resources) and the
// publisher and top lists, read from the chain event index. Every page is bounded (PageWindow),
// every request value is bound.

#include <algorithm>
#include <limits>

#include "chain/db/blockchain/queries.h"
#include "chain/db/db.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/index_reads_internal.h"
#include "chain/sensitive/sensitive.h"
#include "platform/gotext/strconv.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

using platform::sql::Sql;
using platform::sql::SqlText;

// --- Shared helpers.

std::optional<int64_t> WholeNumber(std::string_view text) {
  // The parse reads each byte once and stops at the first that cannot belong to a number, so a
  // long text costs no more than reading it; leading zeros keep a long text a whole number.
  auto v = platform::gotext::ParseInt(text, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

PageWindow BoundedPage(int64_t page, int64_t size, int64_t defaultSize) {
  if (page < 1) page = 1;
  if (size < 1) size = defaultSize;
  size = std::clamp<int64_t>(size, 0, kMaxPageSize);
  int64_t start = 0;
  if (__builtin_mul_overflow(page - 1, size, &start)) start = std::numeric_limits<int64_t>::max();
  return {start, size};
}

platform::Result<platform::sql::Reader> IndexReader(const Services& s) { return s.dbs.ReadBl(); }

platform::Result<std::string> ReadFormatted(const Services& s, const SqlText& stmt) {
  auto db = IndexReader(s);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(stmt);
  if (!rows) return std::unexpected(rows.error());
  return chain::db::FormatRows(*rows);
}

platform::Result<int64_t> ReadCount(const Services& s, const SqlText& stmt) {
  auto db = IndexReader(s);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(stmt);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->rows[0].empty()) return int64_t(0);
  if (std::holds_alternative<platform::sql::Null>(rows->rows[0][0])) return int64_t(0);
  return platform::sql::detail::ReadInt64(rows->rows[0][0]);
}

platform::Result<int64_t> CachedCount(const Services& s, const SqlText& stmt,
                                      std::initializer_list<std::string_view> tables) {
  auto db = IndexReader(s);
  if (!db) return std::unexpected(db.error());
  return s.dbs.BlCache().Count(**db, stmt, tables);
}

void WriteRecordFailWithData(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message,
                             std::string data) {
  auto bz = ctx.Codec->MarshalJSON(queryResponse{0, std::string(message), std::move(data), 0});
  WriteError(w, httpStatus, bz ? *bz : std::string(message));
}

namespace {

// --- Request records (Amino JSON; 64-bit integers travel as decimal texts).

struct requestListStruct {
  std::string Account;
  int64_t Page = 0;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestListStruct;
    return a::Fields("rest.requestListStruct", a::Field(1, "account", &R::Account), a::Field(2, "page", &R::Page),
                     a::Field(3, "page_size", &R::PageSize));
  }
};

struct sellListStruct {
  std::string DataHash;
  int64_t Page = 0;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = sellListStruct;
    return a::Fields("rest.sellListStruct", a::Field(1, "data_hash", &R::DataHash), a::Field(2, "page", &R::Page),
                     a::Field(3, "page_size", &R::PageSize));
  }
};

// The body of both the published list and the own-and-bought list.
struct copyrightRequestListStruct {
  std::string Account;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Status;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = copyrightRequestListStruct;
    return a::Fields("rest.copyrightRequestListStruct", a::Field(1, "account", &R::Account),
                     a::Field(2, "page", &R::Page), a::Field(3, "page_size", &R::PageSize),
                     a::Field(4, "status", &R::Status));
  }
};

struct basePageStruct {
  int64_t Page = 0;
  int64_t PageSize = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = basePageStruct;
    return a::Fields("rest.basePageStruct", a::Field(1, "page", &R::Page), a::Field(2, "page_size", &R::PageSize));
  }
};

struct QeryCopyrightByIdAndNameRequestStruct {
  std::string Name, PageSize, Page, Id;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = QeryCopyrightByIdAndNameRequestStruct;
    return a::Fields("rest.QeryCopyrightByIdAndNameRequestStruct", a::Field(1, "name", &R::Name),
                     a::Field(2, "page_size", &R::PageSize), a::Field(3, "page", &R::Page), a::Field(4, "id", &R::Id));
  }
};

// Reads the page, then the total (two separate reads), and answers them; a failed read is
// logged with its own text and answered "database error".
void AnswerPage(ResponseWriter& w, const CLIContext& ctx, const Services& s, const SqlText& page,
                std::string_view pageFailLog, const SqlText& total, std::string_view totalFailLog) {
  auto rows = ReadFormatted(s, page);
  if (!rows) {
    Log()->Error(pageFailLog, {"err", rows.error().Text()});
    return WriteRecordFail(w, ctx, 400, DbError);
  }
  auto n = ReadCount(s, total);
  if (!n) {
    Log()->Error(totalFailLog, {"err", n.error().Text()});
    return WriteRecordFail(w, ctx, 400, DbError);
  }
  WriteRecordOK(w, ctx, std::move(*rows), *n);
}

// The columns of a published resource in the account lists.
#define ZULN_LIST_A                                                                                        \
  "c.datahash, c.createTime, c.txhash, c.prehash, c.blockNum, c.resourceType, c.token, c.price, c.status, " \
  "c.title, c.files, c.size, c.password, c.errmsg, c.chargeRate, c.createTimeStamp"
// The columns of a publisher or ranking row.
#define ZULN_LIST_B \
  "c.datahash, c.creator, c.prehash, c.resourceType, c.price, c.files, c.size, c.password, c.status, c.createTimeStamp"

// A page of the own-and-bought list and its total, by the status choice; nullopt for a status
// that names no list.
struct ShareListReads {
  SqlText page, total;
};
std::optional<ShareListReads> ShareListFor(std::string_view status, std::string_view account, PageWindow p) {
  SqlText page(
      "SELECT " ZULN_LIST_A ", c.downloadNum, ifnull(b.id, '') AS id FROM copyright c "
      "LEFT JOIN bindinfo b ON b.creator = c.creator WHERE ");
  SqlText total;
  if (status == "0") {
    // Own on-chain resources, and every row of a bought hash whatever its status.
    page.Append("(c.status = 1 AND c.creator = ?) OR c.datahash IN (SELECT datahash FROM data_buy_list WHERE purchaser = ?)",
                account, account);
    total = SqlText(
        "SELECT count(1) FROM copyright c WHERE (c.status = 1 AND c.creator = ?) "
        "OR c.datahash IN (SELECT datahash FROM data_buy_list WHERE purchaser = ?)",
        account, account);
  } else if (status == "1") {
    page.Append("c.status = 1 AND c.creator = ?", account);
    total = SqlText("SELECT count(1) FROM copyright WHERE status = 1 AND creator = ?", account);
  } else if (status == "2") {
    // Purchases whose creator has published at least one row.
    page.Append(
        "c.datahash IN (SELECT d.datahash FROM data_buy_list d WHERE d.purchaser = ? "
        "AND EXISTS (SELECT 1 FROM copyright x WHERE x.creator = d.creator))",
        account);
    total = SqlText(
        "SELECT count(DISTINCT d.datahash) FROM data_buy_list d WHERE d.purchaser = ? "
        "AND EXISTS (SELECT 1 FROM copyright x WHERE x.creator = d.creator)",
        account);
  } else {
    return std::nullopt;
  }
  page.Append(" ORDER BY c.uid DESC, b.uid ASC LIMIT ?, ?", p.start, p.size);
  return ShareListReads{std::move(page), std::move(total)};
}

// The ranked hashes' rows and the publisher lists answer with total 0.
void AnswerRows(ResponseWriter& w, const CLIContext& ctx, const Services& s, const SqlText& stmt,
                std::string_view failLog) {
  auto rows = ReadFormatted(s, stmt);
  if (!rows) {
    Log()->Error(failLog, {"err", rows.error().Text()});
    return WriteRecordFail(w, ctx, 400, DbError);
  }
  WriteRecordOK(w, ctx, std::move(*rows), 0);
}

// A count of rows for the ranking reads: negative means none, and no request reads more than a
// page's worth.
int64_t BoundedCount(int64_t n) { return std::clamp<int64_t>(n, 0, kMaxPageSize); }

}  // namespace

// --- Account lists.

Handler queryBuyList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestListStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    const auto p = BoundedPage(req.Page, req.PageSize, 10);
    AnswerPage(w, ctx, *s,
               SqlText("SELECT datahash, createTime, createTimeStamp FROM data_buy_list "
                       "WHERE purchaser = ? AND purchaser != creator ORDER BY uid DESC LIMIT ?, ?",
                       req.Account, p.start, p.size),
               "查询版权购买历史失败", SqlText("SELECT count(1) FROM data_buy_list WHERE purchaser = ?", req.Account),
               "计算版权购买总数失败");
  };
}

Handler querySellList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    sellListStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.DataHash.empty()) return WriteRecordFail(w, ctx, 400, DataHashEmpty);
    const auto p = BoundedPage(req.Page, req.PageSize, 10);
    AnswerPage(w, ctx, *s,
               SqlText("SELECT purchaser, token, price, createTime, createTimeStamp FROM data_buy_list "
                       "WHERE datahash = ? ORDER BY uid DESC LIMIT ?, ?",
                       req.DataHash, p.start, p.size),
               "查询卖出列表失败", SqlText("SELECT count(1) FROM data_buy_list WHERE datahash = ?", req.DataHash),
               "查询卖出列表失败");
  };
}

Handler queryCopyrightList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    copyrightRequestListStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    // A page size of 0 means the first ten rows whatever the page (the start is computed from
    // the size as sent); a negative one counts as 0.
    PageWindow p;
    if (req.PageSize < 1) {
      p = {0, 10};
    } else {
      p = BoundedPage(req.Page, req.PageSize, 10);
    }
    SqlText page("SELECT " ZULN_LIST_A " FROM copyright c WHERE c.creator = ?", req.Account);
    SqlText total("SELECT count(1) FROM copyright c WHERE c.creator = ?", req.Account);
    if (req.Status == "0" || req.Status == "1" || req.Status == "2") {
      const int64_t status = req.Status[0] - '0';
      page.Append(" AND c.status = ?", status);
      total.Append(" AND c.status = ?", status);
    }
    page.Append(" ORDER BY c.uid DESC LIMIT ?, ?", p.start, p.size);
    AnswerPage(w, ctx, *s, page, "查询版权列表失败", total, "查询版权列表失败");
  };
}

Handler queryCopyrightAndShareList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    copyrightRequestListStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    auto reads = ShareListFor(req.Status, req.Account, BoundedPage(req.Page, req.PageSize, 10));
    // A status that names no list has nothing to read: an empty page.
    if (!reads) return WriteRecordOK(w, ctx, "[]", 0);
    AnswerPage(w, ctx, *s, reads->page, "查询版权列表失败", reads->total, "查询版权及分享列表失败");
  };
}

// --- Publisher and top lists.

Handler queryTopCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    basePageStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    const auto p = BoundedPage(req.Page, req.PageSize, 10);
    auto db = IndexReader(*s);
    if (!db) return WriteRecordFail(w, ctx, 400, DbError);
    auto top = chain::db::blockchain::QueryTopCopyright(**db, {p.start, p.size});
    if (!top) return WriteRecordFail(w, ctx, 400, DbError);
    std::string data;
    if (!top->empty()) {
      platform::json::Writer jw;
      jw.BeginArray();
      for (const auto& t : *top) {
        jw.BeginObject();
        jw.Key("data_hash");
        jw.String(t.DataHash);
        jw.Key("download_num");
        jw.Int(t.DownloadNum);
        jw.Key("size");
        jw.Int(t.Size);
        jw.EndObject();
      }
      jw.EndArray();
      auto text = jw.Finish();
      if (!text) return WriteRecordFail(w, ctx, 400, ParseError);
      data = std::move(*text);
    }
    // Every resource on chain: counted once per state of the table.
    auto total = s->dbs.BlCache().Count(**db, SqlText("select count(*) from copyright where status = 1"), {"copyright"});
    if (!total) return WriteRecordFailWithData(w, ctx, 400, DbError, std::move(data));
    WriteRecordOK(w, ctx, std::move(data), *total);
  };
}

Handler queryTopCopyrightList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string num = Var(r, "num");
    if (num.empty()) return WriteRecordFail(w, ctx, 400, QueryEmpty);
    // Anything but a whole number makes the read fail, as the database refuses it as a limit.
    SqlText stmt("SELECT " ZULN_LIST_B " FROM copyright c WHERE c.datahash IN ("
                 "SELECT datahash FROM data_buy_list GROUP BY datahash ORDER BY count(1) DESC, min(uid) ASC LIMIT ?)"
                 " ORDER BY c.uid ASC");
    if (auto n = WholeNumber(num)) {
      stmt.Bind(BoundedCount(*n));
    } else {
      stmt.Bind(num);
    }
    AnswerRows(w, ctx, *s, stmt, "查询热门版权列表失败");
  };
}

Handler queryTopCopyrightListById(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string num = Var(r, "num");
    if (num.empty()) return WriteRecordFail(w, ctx, 400, QueryEmpty);
    const int64_t n = BoundedCount(WholeNumber(num).value_or(0));
    AnswerRows(w, ctx, *s,
               SqlText("SELECT " ZULN_LIST_B " FROM copyright c WHERE c.status = 1 AND c.creator = "
                       "(SELECT creator FROM bindinfo WHERE id = ? AND status = 1 ORDER BY uid LIMIT 1) "
                       "ORDER BY c.downloadNum DESC, c.uid ASC LIMIT ?",
                       Var(r, "id"), n),
               "依据商家编号查询购买次数最多的资源列表失败");
  };
}

Handler queryCopyrightListById(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    QeryCopyrightByIdAndNameRequestStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Id.empty()) return WriteRecordFail(w, ctx, 400, QueryEmpty);
    auto page = WholeNumber(req.Page);
    if (!page) {
      Log()->Error("依据版权编号和标题搜索商家下资源失败",
                   {"err", platform::gotext::ParseInt(req.Page, 10, 64).error().Text()});
      return WriteRecordFail(w, ctx, 400, QueryParamNumInvalid);
    }
    auto size = WholeNumber(req.PageSize);
    if (!size) return WriteRecordFail(w, ctx, 400, PageSizeValid);
    const auto p = BoundedPage(*page, std::max<int64_t>(*size, 10), 10);
    SqlText filter(" FROM copyright c WHERE c.status = 1 AND c.creator IN (SELECT creator FROM bindinfo WHERE id = ?)",
                   req.Id);
    if (!req.Name.empty()) {
      // A pattern match: "%" and "_" in the name work as wildcards.
      filter.Append(" AND (c.title LIKE '%' || ? || '%' OR c.files LIKE '%' || ? || '%')", req.Name, req.Name);
    }
    SqlText pageStmt("SELECT " ZULN_LIST_B);
    pageStmt.Append(filter).Append(" ORDER BY c.createTime DESC, c.uid DESC LIMIT ?, ?", p.start, p.size);
    auto rows = ReadFormatted(*s, pageStmt);
    if (!rows) return WriteRecordFail(w, ctx, 400, DbError);
    SqlText count("SELECT count(1)");
    count.Append(filter);
    auto total = ReadCount(*s, count);
    if (!total) {
      Log()->Error(req.Name.empty() ? "查询商家下的版权列表失败" : "查询绑定账号下相关名称的版权列表失败",
                   {"err", total.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, std::move(*rows), *total);
  };
}

Handler queryCopyrightListByIdOrAccount(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto num = WholeNumber(Var(r, "num"));
    if (!num) return WriteRecordFail(w, ctx, 400, QueryParamNumInvalid);
    const std::string param = Var(r, "param");
    SqlText stmt("SELECT " ZULN_LIST_B ", c.title AS name FROM copyright c WHERE c.status = 1 AND c.creator IN "
                 "(SELECT creator FROM bindinfo WHERE id = ? OR creator = ?)",
                 param, param);
    if (chain::sensitive::SenSitiveStatus() == 1) stmt.Append(" AND c.person_sensi_status = 0");
    stmt.Append(" ORDER BY c.createTime DESC, c.uid DESC LIMIT ?", std::clamp<int64_t>(*num, 1, kMaxPageSize));
    AnswerRows(w, ctx, *s, stmt, "查询失败");
  };
}

}  // namespace chain::node::client::rest
