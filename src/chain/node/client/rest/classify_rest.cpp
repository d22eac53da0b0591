// The user's resource folders: create, rename, delete, list and move, in the client file `.cl`,
// with the resources read from the chain event index.
//
// Every request acts for the account it names: a folder of another account reads as absent
// ("dir not exist", or an empty listing), so no request changes or shows someone else's tree.

#include <cstdio>
#include <set>

#include "chain/db/blockchain/queries.h"
#include "chain/db/client/classify.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/index_reads_internal.h"
#include "chain/util/price.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

namespace cdb = chain::db::client;
namespace bdb = chain::db::blockchain;

namespace {

struct createDirReq {
  std::string Account;
  std::string Name;
  int64_t ParentId = 0;
  int64_t IsBuy = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = createDirReq;
    return a::Fields("rest.createDirReq", a::Field(1, "account", &R::Account), a::Field(2, "name", &R::Name),
                     a::Field(3, "parent_id", &R::ParentId), a::Field(4, "is_buy", &R::IsBuy));
  }
};

struct editorDirReq {
  std::string Account;
  std::string Name;
  int64_t Uid = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = editorDirReq;
    return a::Fields("rest.editorDirReq", a::Field(1, "account", &R::Account), a::Field(2, "name", &R::Name),
                     a::Field(3, "uid", &R::Uid));
  }
};

struct requestCopyrightClassify {
  std::string Account;
  int64_t Uid = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string SortType;
  int64_t IsBuy = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCopyrightClassify;
    return a::Fields("rest.requestCopyrightClassify", a::Field(1, "account", &R::Account), a::Field(2, "uid", &R::Uid),
                     a::Field(3, "page", &R::Page), a::Field(4, "page_size", &R::PageSize),
                     a::Field(5, "sort_type", &R::SortType), a::Field(6, "is_buy", &R::IsBuy));
  }
};

struct moveClassifyReq {
  int64_t ClassifyId = 0;
  int64_t ToClassifyId = 0;
  int64_t CopyrightId = 0;
  std::string Account;
  int64_t IsBuy = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = moveClassifyReq;
    return a::Fields("rest.moveClassifyReq", a::Field(1, "classify_id", &R::ClassifyId),
                     a::Field(2, "to_classify_id", &R::ToClassifyId), a::Field(3, "copyright_id", &R::CopyrightId),
                     a::Field(4, "account", &R::Account), a::Field(5, "is_buy", &R::IsBuy));
  }
};

struct classifyResponse {
  int64_t Status = 0;
  std::string Message;
  std::string ClassifyList;
  std::string CopyrightList;
  int64_t Total = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = classifyResponse;
    return a::Fields("rest.classifyResponse", a::Field(1, "status", &R::Status), a::Field(2, "message", &R::Message),
                     a::Field(3, "classify_list", &R::ClassifyList), a::Field(4, "copyright_list", &R::CopyrightList),
                     a::Field(5, "total", &R::Total));
  }
};

// The client file's writer, or nullptr.
platform::sql::Database* ClientDb(const Services& s) {
  auto cl = s.dbs.Cl();
  return cl ? *cl : nullptr;
}

// Whether folder `id` is, through its parents, below (or equal to) folder `ancestor`. Each row is
// visited once, so a stored loop ends the walk.
platform::Result<bool> IsWithin(platform::sql::Database& cl, int64_t id, int64_t ancestor) {
  std::set<int64_t> seen;
  while (id > 0 && seen.insert(id).second) {
    if (id == ancestor) return true;
    auto row = cdb::QueryClassifyById(cl, id);
    if (!row) return std::unexpected(row.error());
    if (row->Uid < 1) return false;
    id = row->ParentId;
  }
  return false;
}

std::string CopyrightListJson(const std::vector<bdb::CopyrightRequest>& rows) {
  if (rows.empty()) return "";
  platform::json::Writer jw;
  jw.BeginArray();
  for (const auto& r : rows) {
    jw.BeginObject();
    jw.Key("uid");
    jw.Int(r.Uid);
    for (auto [key, value] :
         {std::pair<const char*, const std::string*>{"data_hash", &r.DataHash}, {"prehash", &r.Prehash},
          {"creator", &r.Creator}, {"token", &r.Token}}) {
      jw.Key(key);
      jw.String(*value);
    }
    jw.Key("price");
    jw.String(chain::util::StringBalance(r.Price));
    jw.Key("title");
    jw.String(r.Title);
    jw.Key("files");
    jw.String(r.Files);
    jw.Key("size");
    jw.Int(r.Size);
    jw.Key("createtime_stamp");
    jw.Int(r.CreatetimeStamp);
    jw.Key("publish_id");
    jw.String(r.PublishId);
    jw.Key("download_num");
    jw.Int(r.DownloadNum);
    jw.Key("publish_price");
    jw.String(r.PublishPrice);
    jw.EndObject();
  }
  jw.EndArray();
  return jw.Finish().value_or("");
}

const char* OrderText(bdb::ResourceOrder o) {
  switch (o) {
    case bdb::ResourceOrder::kSize: return "order by b.size desc";
    case bdb::ResourceOrder::kCreateTime: return "order by b.createTimeStamp desc";
    case bdb::ResourceOrder::kPrice: return "order by CAST(b.price AS REAL) desc";
    case bdb::ResourceOrder::kChargeRate: return "order by CAST(b.chargeRate AS REAL) desc";
    case bdb::ResourceOrder::kDownloadNum: break;
  }
  return "order by b.downloadNum desc";
}

void WriteClassifyFail(ResponseWriter& w, const CLIContext& ctx, std::string_view message, std::string classifyList) {
  auto bz = ctx.Codec->MarshalJSON(classifyResponse{0, std::string(message), std::move(classifyList), "", 0});
  WriteError(w, 400, bz ? *bz : std::string(message));
}

}  // namespace

Handler createDir(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    createDirReq req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Name.empty()) return WriteRecordFail(w, ctx, 400, DirNameIsEmpty);
    if (req.Account.empty()) return WriteRecordFail(w, ctx, 400, AccountEmpty);
    if (!ParseAccount(req.Account)) return WriteRecordFail(w, ctx, 400, ParseAccountError);
    auto* cl = ClientDb(*s);
    if (!cl) return WriteRecordFail(w, ctx, 400, DbError);
    if (req.ParentId > 0) {
      auto parent = cdb::QueryClassifyByIdOf(*cl, req.ParentId, req.Account);
      if (!parent) return WriteRecordFail(w, ctx, 400, DbError);
      if (parent->Uid < 1) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
    }
    auto same = cdb::QueryClassifyByName(*cl, req.Account, req.Name, req.ParentId, req.IsBuy);
    if (!same) return WriteRecordFail(w, ctx, 400, DbError);
    if (same->Uid > 0) return WriteRecordFail(w, ctx, 400, DirNameHasExist);
    if (req.IsBuy != 0 && req.IsBuy != 1) return WriteRecordFail(w, ctx, 400, DirTypeErr);
    auto uid = cdb::ClassifyMkdir(*cl, req.Name, req.Account, req.ParentId, req.IsBuy, NowUnix());
    if (!uid) return WriteRecordFail(w, ctx, 400, DbError);
    WriteRecordOK(w, ctx, std::to_string(*uid), 0);
  };
}

Handler modifyDir(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    editorDirReq req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.Name.empty()) return WriteRecordFail(w, ctx, 400, DirNameIsEmpty);
    auto* cl = ClientDb(*s);
    if (!cl) return WriteRecordFail(w, ctx, 400, DbError);
    auto row = cdb::QueryClassifyByIdOf(*cl, req.Uid, req.Account);
    if (!row) return WriteRecordFail(w, ctx, 400, DbError);
    if (row->Uid < 1) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
    if (row->ClassifyName != req.Name) {
      auto same = cdb::QueryClassifyByName(*cl, row->Account, req.Name, row->ParentId, row->IsBuy);
      if (!same) return WriteRecordFail(w, ctx, 400, DbError);
      if (same->Uid > 0) return WriteRecordFail(w, ctx, 400, DirNameHasExist);
    }
    if (!cdb::ClassifyMkdirModify(*cl, req.Name, req.Uid, req.Account, NowUnix())) {
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, "", 0);
  };
}

Handler deleteDir(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    editorDirReq req;
    if (!DecodeBody(w, r, ctx, req)) return;
    auto* cl = ClientDb(*s);
    if (!cl) return WriteRecordFail(w, ctx, 400, DbError);
    // Only a folder of the requesting account is deleted; any other uid reads as absent.
    auto row = cdb::QueryClassifyByIdOf(*cl, req.Uid, req.Account);
    if (!row) return WriteRecordFail(w, ctx, 400, DbError);
    if (row->Uid < 1) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
    if (auto d = cdb::ClassifyDelete(*cl, req.Uid, req.Account); !d) {
      Log()->Error("删除分类信息失败", {"err", d.error().Text()});
      return WriteRecordFail(w, ctx, 400, DbError);
    }
    WriteRecordOK(w, ctx, "", 0);
  };
}

Handler queryClassifyAndCopyrightList(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCopyrightClassify req;
    if (!DecodeBody(w, r, ctx, req)) return;
    auto cl = s->dbs.ReadCl();
    auto bl = IndexReader(*s);
    if (!cl || !bl) return WriteClassifyFail(w, ctx, DbError, "");
    // Another account's folder lists as an absent one: nothing in it.
    if (req.Uid > 0) {
      auto own = cdb::QueryClassifyByIdOf(**cl, req.Uid, req.Account);
      if (!own) return WriteClassifyFail(w, ctx, DbError, "");
      if (own->Uid < 1) {
        return framework::types::rest::PostProcessResponseBare(w, ctx, classifyResponse{1, "", "", "", 0});
      }
    }
    std::string classifyList;
    if (req.Page <= 1) {
      auto subs = cdb::QueryClassifyListByParentId(**cl, req.Account, req.Uid, req.IsBuy);
      if (!subs) return WriteClassifyFail(w, ctx, DbError, "");
      if (!subs->empty()) classifyList = cdb::ClassifyJson(*subs);
    }
    const auto order = bdb::ResourceOrderFromSortType(req.SortType);
    std::printf("%s\n", OrderText(order));
    std::fflush(stdout);
    // A size below 1 reads no resources, as a limit of 0 does.
    const auto p = BoundedPage(req.Page, std::max<int64_t>(req.PageSize, 0), 0);
    const bdb::Page page{p.start, p.size};
    platform::Result<bdb::CopyrightPage> list =
        req.Uid > 0 ? cdb::QueryCopyrightByClassify(**cl, **bl, req.Account, order, req.Uid, page, req.IsBuy)
        : req.IsBuy != 0 ? cdb::QueryBuyCopyrightNotInClassify(**cl, **bl, req.Account, order, page, req.IsBuy)
                         : cdb::QueryCopyrightNotInClassify(**cl, **bl, req.Account, order, page, req.IsBuy);
    if (!list) return WriteClassifyFail(w, ctx, DbError, std::move(classifyList));
    framework::types::rest::PostProcessResponseBare(
        w, ctx, classifyResponse{1, "", std::move(classifyList), CopyrightListJson(list->list), list->total});
  };
}

Handler moveClassify(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    moveClassifyReq req;
    if (!DecodeBody(w, r, ctx, req)) return;
    if (req.ToClassifyId == req.ClassifyId) return WriteRecordFail(w, ctx, 400, ParseError);
    auto* cl = ClientDb(*s);
    if (!cl) return WriteRecordFail(w, ctx, 400, DbError);
    if (req.ToClassifyId != 0) {
      auto target = cdb::QueryClassifyByIdOf(*cl, req.ToClassifyId, req.Account);
      if (!target) return WriteRecordFail(w, ctx, 400, DbError);
      if (target->Uid < 1) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
      if (target->IsDir != 1) return WriteRecordFail(w, ctx, 400, ClassifyNotDir);
    }
    // The source folder, when there is one, must be the account's too.
    if (req.ClassifyId > 0) {
      auto source = cdb::QueryClassifyByIdOf(*cl, req.ClassifyId, req.Account);
      if (!source) return WriteRecordFail(w, ctx, 400, DbError);
      if (source->Uid < 1) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
    }
    int64_t rowToMove = 0;
    if (req.CopyrightId > 0) {
      auto bl = IndexReader(*s);
      if (!bl) return WriteRecordFail(w, ctx, 400, DbError);
      auto resource = bdb::QueryCopyrightByUid(**bl, req.CopyrightId);
      if (!resource) {
        return WriteRecordFail(w, ctx, 400, bdb::IsNoRowFound(resource.error()) ? CopyrightNotExist : DbError);
      }
      // Only the requesting account's own placement of the resource moves; another account's
      // placement of the same resource at the same place is never found here.
      auto placed = cdb::QueryClassifyByIdAndCopyrightId(*cl, req.ClassifyId, req.CopyrightId, req.Account);
      if (!placed) return WriteRecordFail(w, ctx, 400, ClassifyNotExist);
      if (placed->Uid > 0) rowToMove = placed->Uid;
    } else if (req.ClassifyId > 0) {
      if (req.ToClassifyId > 0) {
        auto within = IsWithin(*cl, req.ToClassifyId, req.ClassifyId);
        if (!within) return WriteRecordFail(w, ctx, 400, DbError);
        if (*within) return WriteRecordFail(w, ctx, 400, CanNotMoveToChildClassify);
      }
      rowToMove = req.ClassifyId;
    } else {
      // Neither a resource nor a folder names anything to move.
      return WriteRecordFail(w, ctx, 400, CopyrightNotExist);
    }
    auto moved = cdb::MoveCopyright(*cl, req.ToClassifyId, rowToMove, req.CopyrightId, req.Account, req.IsBuy, NowUnix());
    if (!moved) {
      return WriteRecordFail(w, ctx, 400,
                             moved.error().Text() == cdb::kClassifyNotExist ? ClassifyNotExist : DbError);
    }
    WriteRecordOK(w, ctx, "", 0);
  };
}

}  // namespace chain::node::client::rest
