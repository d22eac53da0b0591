// Look-ups of single copyright records and of an account's relation to a resource, read from the
// chain event index and the torrent-source table.

#include "chain/db/db.h"
#include "chain/db/dht/source.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/handlers.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

using platform::sql::SqlText;

namespace {

struct requestCopyrightByDataHashAndCreator {
  std::string Account;
  std::string DataHash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightByDataHashAndCreator;
    return a::Fields("rest.requestCopyrightByDataHashAndCreator", a::Field(1, "account", &R::Account),
                     a::Field(2, "data_hash", &R::DataHash));
  }
};


// The first row's uid of a one-row read: 0 for no row, the error for a failed read.
platform::Result<int64_t> FirstUid(const Services& s, const SqlText& stmt) {
  auto raw = s.dbs.ReadRaw().QuerySqlRaw(stmt);
  if (!raw) {
    if (chain::db::IsNoRows(raw.error())) return 0;
    return std::unexpected(raw.error());
  }
  auto n = IntOf((*raw)[0]);
  return n ? *n : 0;
}

}  // namespace

Handler queryCopyrightByDatahash(CLIContext ctx, ServicesPtr s, std::string) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string hash = Var(r, "datahash");
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("SELECT c.*, ifnull(b.id, '') AS publisher_id, "
                "(SELECT count(1) FROM copyright_complain cc WHERE cc.status = 1 "
                "AND cc.complainStatus IN ('0', '4') AND cc.complainHash = ?) AS flag "
                "FROM copyright c LEFT JOIN bindinfo b ON b.creator = c.creator "
                "WHERE c.datahash = ? ORDER BY c.uid DESC",
                hash, hash));
    if (!rows) {
      Log()->Error("查询版权信息失败", {"err", rows.error().Text()});
      WriteRecordFail(w, ctx, 404, DbError);
      return;
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

Handler queryCopyrightByDatahashAndCreator(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCopyrightByDataHashAndCreator req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    if (req.DataHash.empty()) return WriteRecordFail(w, ctx, 400, DataHashEmpty);
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("SELECT c.*, ifnull(b.id, '') AS publisher_id, "
                "(SELECT count(1) FROM copyright_complain cc WHERE cc.status = 1 "
                "AND cc.complainStatus IN ('0', '4') AND cc.complainHash = ? AND cc.accusedAddress = ?) AS flag "
                "FROM copyright c LEFT JOIN bindinfo b ON b.creator = c.creator "
                "WHERE c.datahash = ? AND c.creator = ?",
                req.DataHash, req.Account, req.DataHash, req.Account));
    if (!rows) {
      Log()->Error("查询版权信息失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 404, DbError);
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

Handler queryCopyrightByTxhash(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    auto rows = s->dbs.ReadRaw().QuerySqlAndFormat(
        SqlText("SELECT datahash, creator, prehash, blockNum, resourceType, token, price, title, files, size, "
                "password, status, txhash, errmsg, createTime, createTimeStamp FROM copyright WHERE txhash = ?",
                Var(r, "txhash")));
    if (!rows) {
      Log()->Error("查询失败", {"err", rows.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, std::move(*rows), 0);
  };
}

Handler queryResourceByDataHash(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string hash = Var(r, "datahash");
    if (hash.empty()) return WriteRecordFail(w, ctx, 400, DataHashEmpty);
    auto p2 = s->dbs.ReadP2();
    if (!p2) {
      Log()->Error("查询失败", {"err", p2.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    chain::db::dht::TitleInfo title;
    if (auto t = chain::db::dht::SearchByHash(**p2, hash)) {
      title = *t;
    } else if (t.error().Text().find("no row found") == std::string::npos) {
      Log()->Error("查询失败", {"err", t.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    auto files = chain::db::dht::SearchSourceListByHash(**p2, hash);
    if (!files) {
      Log()->Error("查询失败", {"err", files.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    std::string filesText;
    if (!files->empty()) {
      platform::json::Writer fw;
      fw.BeginArray();
      for (const auto& row : *files) {
        auto name = row.find("name");
        auto size = row.find("size");
        fw.BeginObject();
        fw.Key("name");
        fw.String(name == row.end() ? "" : name->second);
        fw.Key("size");
        fw.String(size == row.end() ? "" : size->second);
        fw.EndObject();
      }
      fw.EndArray();
      filesText = fw.Finish().value_or("");
    }
    platform::json::Writer dw;
    dw.BeginObject();
    dw.Key("name");
    dw.String(title.name);
    dw.Key("size");
    dw.Int(title.size);
    dw.Key("files");
    dw.String(filesText);
    dw.EndObject();
    WriteRecordOK(w, ctx, dw.Finish().value_or("{}"),
                  static_cast<int64_t>(files->size()));
  };
}

Handler queryResourceAndHashRelation(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    const std::string account = Var(r, "account");
    const std::string hash = Var(r, "datahash");
    if (hash.empty()) return WriteSensitiveRecordFail(w, ctx, 400, DataHashEmpty);
    const SqlText steps[] = {
        SqlText("SELECT uid FROM data_buy_list WHERE datahash = ? AND purchaser = ? LIMIT 1", hash, account),
        SqlText("SELECT uid FROM copyright WHERE datahash = ? AND creator = ? AND status = 1 LIMIT 1", hash, account),
        SqlText("SELECT uid FROM copyright WHERE prehash = ? AND status = 1 LIMIT 1", hash),
    };
    const char* words[] = {"purchaser", "author", "purchaser"};
    std::string relation = "none";
    for (size_t i = 0; i < 3; ++i) {
      auto uid = FirstUid(*s, steps[i]);
      if (!uid) {
        Log()->Error("查询失败", {"err", uid.error().Text()});
        return WriteSensitiveRecordFail(w, ctx, 400, DbError);
      }
      if (*uid >= 1) {
        relation = words[i];
        break;
      }
    }
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{1, "", relation});
  };
}

}  // namespace chain::node::client::rest
