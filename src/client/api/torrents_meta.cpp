// The meta-information routes and the route check.
#include <chrono>
#include <memory>
#include <mutex>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/torrents.h"
#include "client/core/route.h"
#include "client/p2p/client.h"
#include "client/util/ecode/ecode.h"
#include "platform/json/writer.h"
#include "platform/sql/orm.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;
using util::files::P2PFiles;


namespace {

using torrents::CalContent;

// The reply data {"status","hash","name","total","info"}, written in one pass: the file tree of
// a large torrent goes straight into the reply instead of being encoded twice.
struct GetMetaInfoRes {
  int32_t status = 0;
  std::string hash;
  std::string name;
  int64_t total = 0;
  std::vector<P2PFiles> info;  // written as [] when empty
};

void Answer(http::ResponseWriter& w, const GetMetaInfoRes& r) {
  pj::Writer j;
  j.BeginObject();
  j.Key("status");
  j.Int(r.status);
  j.Key("hash");
  j.String(r.hash);
  j.Key("name");
  j.String(r.name);
  j.Key("total");
  j.Int(r.total);
  j.Key("info");
  torrents::WriteFiles(j, r.info);
  j.EndObject();
  auto text = j.Finish();
  SuccessRaw(w, text ? *text : "{}");
}

struct GetMetaInfoReq : ReqBase {
  std::string Hash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("hash", &GetMetaInfoReq::Hash)));
  }
  platform::Result<void> IsValid() const {
    if (Hash.empty()) return std::unexpected(ecode::InvalidParams.AsError());
    return {};
  }
};

// The one running magnet fetch of the process. `serial` names the fetch that `Hash` and
// `Cancel` belong to, so that a superseded fetch's clean-up leaves its successor's record alone.
struct GotInfo {
  std::mutex mu;
  std::string Hash;
  std::shared_ptr<p2p::MetadataFetch> Cancel;
  uint64_t serial = 0;
};

GotInfo& gi() {
  static GotInfo g;
  return g;
}

GetMetaInfoRes FromMeta(int32_t status, const std::string& hash, const p2p::MetaInfo& meta) {
  auto c = CalContent(meta);
  return GetMetaInfoRes{status, hash, meta.name, c.total, std::move(c.info)};
}

// Starts the fetch of `hash` (40 lower-case hexadecimal digits) unless it is the one running;
// `request` is what the front-end sent, whose magnet link (with its trackers) is used when it
// was one.
platform::Result<void> gotInfo(const Services& s, const std::string& hash, const std::string& request) {
  const auto& log = s.Log();
  GotInfo& g = gi();
  std::lock_guard l(g.mu);
  if (g.Hash == hash) return {};
  g.Hash = hash;
  if (g.Cancel) g.Cancel->Cancel();
  g.Cancel.reset();
  const uint64_t serial = ++g.serial;
  const std::string magnet = torrents::MagnetLink(request, hash);
  log.Debug("start get info", {{"magnet", magnet}});
  if (s.bt == nullptr) {
    log.Error("start get info error", {{"err", "BitTorrent client not started"}});
    g.Hash.clear();
    return std::unexpected(ecode::InvalidHash.AsError());
  }
  std::optional<db::user::UserDb> db = s.db;
  auto logger = s.log;
  auto done = [db, logger, serial, magnet](const std::string& info_hash, platform::Result<platform::Bytes> meta) {
    static const util::plog::Logger kStderr;
    const util::plog::Logger& lg = logger ? *logger : kStderr;
    if (meta) {
      auto r = db ? db->UpdateP2pMetaInfoHash(info_hash, *meta) : platform::Err("no database");
      if (r) {
        lg.Debug("get metaInfo success", {{"hash", info_hash}});
      } else {
        lg.Error("write metaInfo into db error", {{"err", r.error().Text()}, {"hash", info_hash}});
      }
    } else {
      lg.Warn("get metaInfo error or time out", {{"hash", info_hash}, {"err", meta.error().Text()}});
    }
    {
      GotInfo& g = gi();
      std::lock_guard l(g.mu);
      if (g.serial == serial) {
        g.Hash.clear();
        g.Cancel.reset();
      }
    }
    lg.Info("drop metaInfo task", {{"magnet", magnet}});
  };
  auto fetch = s.bt->FetchMetadata(magnet, {s.p2p_lan_peer, s.p2p_seed_peer},
                                   std::chrono::milliseconds(s.p2p_fetch_timeout_ms), std::move(done));
  if (!fetch) {
    log.Error("start get info error", {{"err", fetch.error().Text()}});
    g.Hash.clear();
    return std::unexpected(ecode::InvalidHash.AsError());
  }
  g.Cancel = std::move(*fetch);
  return {};
}

void GetMetaInfoByHash(const Services& s, http::Request& req, http::ResponseWriter& w) {
  GetMetaInfoReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  auto hash = torrents::NormaliseHash(rec.Hash);
  if (!hash) return ErrorRes(w, hash.error());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto row = db->GetP2pMetaInfo(*hash);
  if (!row) return ErrorRes(w, ecode::DbErr.AsError());
  if (*row && (*row)->Status == 1) {
    const auto& bytes = (*row)->MetaInfo;
    auto meta = p2p::ReadMetaInfo(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!meta) return ErrorRes(w, meta.error());
    return Answer(w, FromMeta((*row)->Status, (*row)->Hash, *meta));
  }
  GetMetaInfoRes res;
  if (*row) {
    res.status = (*row)->Status;
    res.hash = (*row)->Hash;
  } else {
    db::user::P2pMetaInfo fresh;
    fresh.Hash = *hash;
    fresh.Status = 0;
    fresh.CreateTime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto r = platform::sql::Insert(db->Engine(), fresh); !r) return ErrorRes(w, ecode::DbErr.AsError());
    res.status = 0;
    res.hash = *hash;
  }
  if (auto r = gotInfo(s, *hash, rec.Hash); !r) return ErrorRes(w, r.error());
  Answer(w, res);
}

constexpr int64_t kTorrentFileLimit = 10485760;

void GetMetaInfoByFile(const Services& s, http::Request& req, http::ResponseWriter& w) {
  auto file = req.FormFile("torrent");
  if (!file) return ErrorRes(w, file.error());
  const http::FileHeader& fh = **file;
  if (fh.size >= kTorrentFileLimit) return ErrorRes(w, ecode::TorrentFileSizeLimitErr.AsError());
  const size_t dot = fh.filename.rfind('.');
  if (dot == std::string::npos || fh.filename.substr(dot) != ".torrent") {
    return ErrorRes(w, ecode::TorrentExtErr.AsError());
  }
  auto bytes = fh.ReadAll();
  if (!bytes) return ErrorRes(w, ecode::TorrentExtErr.AsError());
  auto meta = p2p::ReadMetaInfo(*bytes);
  if (!meta) return ErrorRes(w, ecode::TorrentExtErr.AsError());
  {
    GotInfo& g = gi();
    std::lock_guard l(g.mu);
    if (g.Hash == meta->info_hash && g.Cancel) g.Cancel->Cancel();
  }
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto row = db->GetP2pMetaInfo(meta->info_hash);
  if (!row) return ErrorRes(w, row.error());
  if (!*row) {
    db::user::P2pMetaInfo fresh;
    fresh.Hash = meta->info_hash;
    fresh.MetaInfo = meta->encoded;
    fresh.Status = 1;
    fresh.CreateTime = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto r = platform::sql::Insert(db->Engine(), fresh); !r) return ErrorRes(w, ecode::DbErr.AsError());
  } else if ((*row)->Status != 1) {
    db::user::P2pMetaInfo up = **row;
    up.Status = 1;
    up.MetaInfo = meta->encoded;
    if (auto r = db->UpdateP2pMetaInfo(up); !r) return ErrorRes(w, ecode::DbErr.AsError());
  }
  Answer(w, FromMeta(1, meta->info_hash, *meta));
}

void CheckRouteIsAvailable(const Services&, http::Request&, http::ResponseWriter& w) {
  auto r = core::CheckRoute();
  if (!r) return ErrorRes(w, r.error());
  SuccessRes(w, std::string(*r ? "1" : "2"));
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddMetaInfoHandlers(HandlerSet& set, const Services& s) {
  set.Add("p2p", "GetMetaInfoByHash", Bind<GetMetaInfoByHash>(s));
  set.Add("p2p", "GetMetaInfoByFile", Bind<GetMetaInfoByFile>(s));
  set.Add("p2p", "CheckRouteIsAvailable", Bind<CheckRouteIsAvailable>(s));
}

platform::Result<void> AddTorrentHandlers(HandlerSet& set, const Services& s) {
  AddMetaInfoHandlers(set, s);
  AddTorrentTaskHandlers(set, s);
  return AddMagnetSearchHandler(set, s);
}

}  // namespace client::api
