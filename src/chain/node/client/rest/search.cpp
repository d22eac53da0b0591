// The resource search: publishers by their introduction, resources by title and file names, and
// both in one ranked list. A search text is cut into words; each word becomes, per searched
// column, a containment test (LIKE, ASCII letters without case) and a weight term (GLOB, exact
// case). The words reach the database only as bound patterns in which their own "%", "_", "*",
// "?" and "[" are escaped, so a word matches as the text it is.

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "chain/db/db.h"
#include "chain/db/dht/source.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/index_reads_internal.h"
#include "chain/node/client/rest/like.h"
#include "chain/node/types/records.h"
#include "chain/sensitive/sensitive.h"
#include "chain/util/response.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

using platform::sql::Sql;
using platform::sql::SqlText;

// --- Search words.

const chain::util::Segmenter& SearchSegmenter(const Services& s) {
  if (s.segmenter) return *s.segmenter;
  static const auto* shared = new std::unique_ptr<chain::util::Segmenter>([] {
    auto seg = chain::util::Segmenter::Load(chain::util::kDictionaryPath);
    if (!seg) {
      Log()->Error("加载分词词典失败", {"err", seg.error().Text()});
      seg = chain::util::Segmenter::FromText("");
    }
    return std::make_unique<chain::util::Segmenter>(std::move(*seg));
  }());
  return **shared;
}

std::vector<std::string> SearchWords(const Services& s, std::string_view name) {
  auto words = chain::util::WordSplit(SearchSegmenter(s), name);
  if (words.size() > kMaxSearchWords) words.resize(kMaxSearchWords);
  return words;
}

// --- File trees of the combined search.

namespace {

// The stored file tree as the standard JSON decoder reads it.
struct FileNode {
  bool is_dir = false;
  int64_t size = 0;
  std::string name;
  std::vector<FileNode> content;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("rest.file", j::Field("is_dir", &FileNode::is_dir), j::Field("size", &FileNode::size),
                     j::Field("name", &FileNode::name), j::Field("content", &FileNode::content));
  }
};

file ToFile(FileNode&& n) {
  file f{n.is_dir, n.size, std::move(n.name), {}};
  f.Content.reserve(n.content.size());
  for (auto& c : n.content) f.Content.push_back(ToFile(std::move(c)));
  return f;
}

void AppendNames(const std::vector<file>& entries, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    out.push_back(e.Name);
    if (e.IsDir) out.push_back(contentInfo(e.Content));
  }
}

}  // namespace

std::string contentInfo(const std::vector<file>& entries) {
  std::vector<std::string> parts;
  AppendNames(entries, parts);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

void desReplace(std::vector<chain::db::dht::Resources>& rows) {
  for (auto& row : rows) {
    if (row.Types != "2") continue;
    FileNode root;
    if (!platform::json::Unmarshal(row.Description, root)) {
      row.Description.clear();
      continue;
    }
    file f = ToFile(std::move(root));
    row.Description = f.IsDir ? contentInfo(f.Content) : f.Name;
  }
}

std::string LikeContains(std::string_view word) {
  std::string p = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

namespace {

// --- Match terms.

std::string GlobPattern(std::string_view word) {
  std::string p = "*";
  for (char c : word) {
    if (c == '*' || c == '?' || c == '[') {
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p + "*";
}

// The searched columns, each with its containment test and weight term.
struct Column {
  Sql like;
  Sql glob;
};
constexpr Column kTitle{"c.title LIKE ? ESCAPE '\\'", "coalesce(c.title GLOB ?, 0)"};
constexpr Column kFiles{"c.files LIKE ? ESCAPE '\\'", "coalesce(c.files GLOB ?, 0)"};
constexpr Column kIntro{"b.intro LIKE ? ESCAPE '\\'", "coalesce(b.intro GLOB ?, 0)"};

struct Terms {
  std::vector<std::string> like, glob;
  explicit Terms(const std::vector<std::string>& words) {
    for (const auto& w : words) {
      like.push_back(LikeContains(w));
      glob.push_back(GlobPattern(w));
    }
  }
};

// "(" test OR test ... ")": at least one word contained in at least one of the columns.
void AppendMatch(SqlText& q, const Terms& t, std::initializer_list<Column> cols) {
  q.Append("(");
  bool first = true;
  for (const auto& p : t.like) {
    for (const auto& c : cols) {
      if (!first) q.Append(" OR ");
      q.Append(c.like, p);
      first = false;
    }
  }
  q.Append(")");
}

// "(" term + term ... ")": the number of words found, in exact case, in the column.
void AppendWeight(SqlText& q, const Terms& t, const Column& col) {
  q.Append("(");
  bool first = true;
  for (const auto& p : t.glob) {
    if (!first) q.Append(" + ");
    q.Append(col.glob, p);
    first = false;
  }
  q.Append(")");
}

// Resources of bound creators. The bindings drive the join: there are far fewer of them than
// resources, and each reaches its creator's resources through the creator index instead of every
// resource being read and looked up among the bindings.
constexpr Sql kResourcesOfPublishers(" FROM bindinfo b CROSS JOIN copyright c ON c.creator = b.creator");

// Resources on chain, not marked by the system list, and not by the personal one while it is on.
void AppendResourceFilter(SqlText& q) {
  q.Append(" c.status = 1 AND c.sys_sensi_status = 0");
  if (chain::sensitive::SenSitiveStatus() == 1) q.Append(" AND c.person_sensi_status = 0");
}

std::string WordsJson(const std::vector<std::string>& words) {
  platform::json::Writer jw;
  jw.BeginArray();
  for (const auto& w : words) jw.String(w);
  jw.EndArray();
  return jw.Finish().value_or("[]");
}

// A diagnostic line on standard output; a search text can be long, so the line is cut.
void Print(const std::string& line) {
  constexpr size_t kMaxLine = 1024;
  std::fwrite(line.data(), 1, std::min(line.size(), kMaxLine), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --- Request records (every member text).

// The author search's body has the members of the combined search's.
using qeryCopyrightAuthorRequestStruct = types::ResourcesRequestStruct;

struct queryCopyrightListRequestStruct {
  std::string Name, PageSize, Page, Extype, SortType;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = queryCopyrightListRequestStruct;
    return a::Fields("rest.queryCopyrightListRequestStruct", a::Field(1, "name", &R::Name),
                     a::Field(2, "pagesize", &R::PageSize), a::Field(3, "page", &R::Page),
                     a::Field(4, "extype", &R::Extype), a::Field(5, "sort_type", &R::SortType));
  }
};

Sql ResourceOrderKey(std::string_view sortType) {
  if (sortType == "2") return " ORDER BY c.size DESC";
  if (sortType == "3") return " ORDER BY c.createTimeStamp DESC";
  if (sortType == "4") return " ORDER BY c.chargeRate DESC";
  return " ORDER BY c.downloadNum DESC";
}

std::string SearchRowsJson(const std::vector<chain::db::dht::SearchByNameRes>& rows) {
  if (rows.empty()) return "";
  platform::json::Writer jw;
  jw.BeginArray();
  for (const auto& r : rows) {
    jw.BeginObject();
    for (auto [key, value] :
         {std::pair<const char*, const std::string*>{"authorId", &r.AuthorId}, {"chargeRate", &r.ChargeRate},
          {"createTime", &r.CreateTime}, {"datahash", &r.DataHash}, {"downloadNum", &r.DownloadNum},
          {"name", &r.Name}, {"size", &r.Size}, {"sort", &r.Sort}, {"files", &r.Files}, {"ext", &r.Ext}}) {
      jw.Key(key);
      jw.String(*value);
    }
    jw.EndObject();
  }
  jw.EndArray();
  return jw.Finish().value_or("");
}

std::string ResourcesJson(const std::vector<chain::db::dht::Resources>& rows, const std::vector<std::string>& words) {
  platform::json::Writer jw;
  jw.BeginObject();
  jw.Key("resources");
  if (rows.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const auto& r : rows) {
      jw.BeginObject();
      for (auto [key, value] : {std::pair<const char*, const std::string*>{"authorId", &r.AuthorId},
                                {"createTime", &r.CreateTime},
                                {"downloadNum", &r.DownloadNum},
                                {"description", &r.Description},
                                {"chargeRate", &r.ChargeRate},
                                {"datahash", &r.DataHash},
                                {"types", &r.Types},
                                {"title", &r.Title},
                                {"files", &r.Files},
                                {"size", &r.Size},
                                {"ext", &r.Ext}}) {
        jw.Key(key);
        jw.String(*value);
      }
      jw.EndObject();
    }
    jw.EndArray();
  }
  jw.Key("words");
  if (words.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const auto& w : words) jw.String(w);
    jw.EndArray();
  }
  jw.EndObject();
  return jw.Finish().value_or("{}");
}

// The ranked union of matching publishers and resources, without order and page.
SqlText CombinedUnion(const Terms& t) {
  SqlText q(
      "SELECT b.id AS author_id, b.createTimeStamp AS create_time, b.downloadNum AS download_num, "
      "b.intro AS description, '' AS charge_rate, '' AS data_hash, '1' AS types, "
      "'ipfs://' || b.id || '.kqz' AS title, '' AS files, '0' AS size, '' AS ext, "
      "b.downloadNum AS k_download, 0 AS k_size, b.createTimeStamp AS k_time, b.uid AS k_uid, ");
  AppendWeight(q, t, kIntro);
  q.Append(" AS quanzhong, b.uid AS k_buid FROM bindinfo b WHERE ");
  AppendMatch(q, t, {kIntro});
  q.Append(
      " UNION ALL SELECT b.id, c.createTimeStamp, c.downloadNum, c.files, c.chargeRate, c.datahash, '2', c.title, "
      "c.files, c.size, c.ext, c.downloadNum, c.size, c.createTimeStamp, c.uid, ");
  AppendWeight(q, t, kTitle);
  q.Append(" + ");
  AppendWeight(q, t, kFiles);
  q.Append(", b.uid");
  q.Append(kResourcesOfPublishers).Append(" WHERE");
  AppendResourceFilter(q);
  q.Append(" AND ");
  AppendMatch(q, t, {kTitle, kFiles});
  return q;
}

// A resource listed under two bindings of its creator comes once per binding, in the bindings'
// order, so the last key is the binding's.
Sql CombinedOrder(std::string_view sortType) {
  if (sortType == "2") return " ORDER BY k_size DESC, quanzhong DESC, types ASC, k_uid ASC, k_buid ASC";
  if (sortType == "3") return " ORDER BY k_time DESC, quanzhong DESC, types ASC, k_uid ASC, k_buid ASC";
  return " ORDER BY k_download DESC, quanzhong DESC, types ASC, k_uid ASC, k_buid ASC";
}

}  // namespace

Handler queryCopyrightAuthorListByName(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    qeryCopyrightAuthorRequestStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    Print("获取到的参数为 " + req.Page + " " + req.Name + " " + req.PageSize);
    auto page = WholeNumber(req.Page);
    if (!page) return WriteRecordFail(w, ctx, 400, QueryParamNumInvalid);
    auto size = WholeNumber(req.PageSize);
    if (!size) return WriteRecordFail(w, ctx, 400, PageSizeValid);
    const auto p = BoundedPage(*page, std::max<int64_t>(*size, 10), 10);
    const bool byTime = req.SortType == "3";

    SqlText rowsStmt, countStmt;
    std::string message;
    if (req.Name.empty()) {
      rowsStmt = SqlText(
          "SELECT * FROM bindinfo ORDER BY rateAverage ASC, downloadNum ASC, time DESC, uid ASC LIMIT ?, ?", p.start,
          p.size);
      countStmt = SqlText("SELECT count(1) FROM bindinfo");
    } else {
      const auto words = SearchWords(*s, req.Name);
      Print("CopyrightAuthorListByName分词结果****************: " + WordsJson(words));
      if (words.empty()) return WriteRecordOK(w, ctx, "", 0);
      const Terms t(words);
      rowsStmt = SqlText("SELECT ");
      AppendWeight(rowsStmt, t, kIntro);
      rowsStmt.Append(" AS quanzhong, b.id, b.intro, b.time, b.createTimeStamp, b.downloadNum FROM bindinfo b WHERE ");
      AppendMatch(rowsStmt, t, {kIntro});
      rowsStmt.Append(byTime ? Sql(" ORDER BY quanzhong DESC, b.time DESC, b.uid ASC")
                             : Sql(" ORDER BY quanzhong DESC, b.downloadNum DESC, b.uid ASC"));
      rowsStmt.Append(" LIMIT ?, ?", p.start, p.size);
      countStmt = SqlText("SELECT count(1) FROM bindinfo b WHERE ");
      AppendMatch(countStmt, t, {kIntro});
      message = WordsJson(words);
    }
    auto rows = ReadFormatted(*s, rowsStmt);
    if (!rows) {
      Log()->Error("查询失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    auto total = ReadCount(*s, countStmt);
    if (!total) {
      Log()->Error("查询失败", {"err", total.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, queryResponse{1, message, std::move(*rows), *total});
  };
}

Handler queryCopyrightListByName(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    queryCopyrightListRequestStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    Print("获取到的参数为 " + req.Page + " " + req.Name + " " + req.PageSize + " " + req.Extype);
    auto page = WholeNumber(req.Page);
    if (!page) return WriteRecordFail(w, ctx, 400, QueryParamNumInvalid);
    if (req.Extype != "0" && req.Extype != "1" && req.Extype != "2") return WriteRecordFail(w, ctx, 400, ExtypeInvalid);
    auto size = WholeNumber(req.PageSize);
    if (!size) return WriteRecordFail(w, ctx, 400, PageSizeValid);
    const auto p = BoundedPage(*page, std::max<int64_t>(*size, 10), 10);
    if (req.Name.empty()) return WriteRecordOK(w, ctx, "", 0);
    const auto words = SearchWords(*s, req.Name);
    Print("分词结果****************: " + WordsJson(words));
    if (words.empty()) return WriteRecordOK(w, ctx, "", 0);

    const Terms t(words);
    SqlText filter(kResourcesOfPublishers);
    filter.Append(" WHERE");
    AppendResourceFilter(filter);
    filter.Append(" AND ");
    if (req.Extype == "0") {
      AppendMatch(filter, t, {kTitle, kFiles});
    } else if (req.Extype == "1") {
      AppendMatch(filter, t, {kTitle});
    } else {
      AppendMatch(filter, t, {kFiles});
    }
    SqlText count("SELECT count(1)");
    count.Append(filter);
    auto total = CachedCount(*s, count, {"copyright", "bindinfo"});
    if (!total) {
      Print("extype==" + req.Extype + "查询总数失败 " + total.error().Text());
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    std::vector<chain::db::dht::SearchByNameRes> rows;
    if (p.start < *total) {
      SqlText q(
          "SELECT b.id AS author_id, c.chargeRate AS charge_rate, c.createTimeStamp AS create_time, "
          "c.datahash AS data_hash, c.downloadNum AS download_num, c.title AS name, c.size AS size, '1' AS sort, "
          "c.files AS files, c.ext AS ext");
      q.Append(filter).Append(ResourceOrderKey(req.SortType));
      if (req.Extype == "0") {
        q.Append(", ");
        AppendWeight(q, t, kTitle);
        q.Append(" DESC, ");
        AppendWeight(q, t, kFiles);
        q.Append(" DESC");
      } else {
        q.Append(", c.chargeRate DESC");
      }
      q.Append(", c.uid ASC, b.uid ASC LIMIT ?, ?");
      auto db = IndexReader(*s);
      auto fetched = db ? chain::db::dht::SearchSourceNameAndFile(**db, q, p.start, p.size)
                        : platform::Result<std::vector<chain::db::dht::SearchByNameRes>>(std::unexpected(db.error()));
      if (fetched) {
        rows = std::move(*fetched);
      } else {
        Print("extype==" + req.Extype + "查询内容失败 " + fetched.error().Text());
        Log()->Error("extype==" + req.Extype + "查询内容失败", {"err", fetched.error().Text()});
      }
    }
    framework::types::rest::PostProcessResponseBare(
        w, ctx, queryResponse{1, WordsJson(words), SearchRowsJson(rows), *total});
  };
}

Handler queryResource(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    if (!body) return chain::util::WriteError(w, body.error());
    types::ResourcesRequestStruct req;
    if (!ctx.Codec->UnmarshalJSON(*body, req)) return chain::util::WriteErrorT(w, ParseParamError);
    Print("queryResource获取到的参数为 " + req.Page + " " + req.Name + " " + req.PageSize);
    // Numbers that do not read count as 0: the first page, and a page of no rows.
    const int64_t size = WholeNumber(req.PageSize).value_or(0);
    const int64_t page = WholeNumber(req.Page).value_or(0);
    // A page of no rows (size 0, or below) is the stated meaning of such sizes.
    const PageWindow p = size < 1 ? PageWindow{0, 0} : BoundedPage(page, size, 0);
    if (req.Name.empty()) return chain::util::WriteSuccess(w, ResourcesJson({}, {}), 0);
    const auto words = SearchWords(*s, req.Name);
    if (words.empty()) return chain::util::WriteErrorT(w, "分词异常");

    const Terms t(words);
    const SqlText all = CombinedUnion(t);
    if (p.size < 1) return chain::util::WriteSuccess(w, ResourcesJson({}, words), 0);
    auto db = IndexReader(*s);
    if (!db) return chain::util::WriteErrorT(w, "查询资源异常");
    SqlText q("SELECT author_id, create_time, download_num, description, charge_rate, data_hash, types, title, "
              "files, size, ext FROM (");
    q.Append(all).Append(")").Append(CombinedOrder(req.SortType)).Append(" LIMIT ?, ?");
    // The answer (total, a line feed, the payload) is kept per state of the two tables it reads;
    // the statement names the words, page, order and filters.
    SqlText key = q;
    key.Bind(p.start).Bind(p.size);
    auto answer = s->dbs.BlCache().Get(**db, chain::db::ReadCache::KeyOf(key), {"copyright", "bindinfo"}, [&](platform::sql::Database& d)
                                           -> platform::Result<std::string> {
      auto page = chain::db::dht::SearchResource(d, q, p.start, p.size);
      if (!page) return std::unexpected(page.error());
      std::vector<chain::db::dht::Resources> rows = std::move(*page);
      int64_t total = 0;
      if (!rows.empty()) {
        desReplace(rows);
        SqlText count("SELECT count(1) FROM (");
        count.Append(all).Append(") WHERE author_id IS NOT NULL");
        auto n = chain::db::dht::SearchCountNameAndFile(d, count);
        if (!n) return std::unexpected(n.error());
        total = *n;
      }
      return std::to_string(total) + "\n" + ResourcesJson(rows, words);
    });
    if (!answer) {
      Log()->Error("查询资源异常", {"err", answer.error().Text()});
      return chain::util::WriteErrorT(w, "查询资源异常");
    }
    const size_t cut = answer->find('\n');
    chain::util::WriteSuccess(w, std::string_view(*answer).substr(cut + 1), std::stoll(answer->substr(0, cut)));
  };
}

}  // namespace chain::node::client::rest
