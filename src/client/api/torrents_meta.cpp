// The meta-information routes and the route check.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/torrents.h"
#include "client/core/route.h"
#include "client/p2p/client.h"
#include "client/util/ecode/ecode.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"
#include "platform/sql/orm.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;
using util::files::P2PFiles;

namespace torrents {

namespace {

bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The value of the link's "xt" parameter that names a BitTorrent info-hash, or the text itself
// when it is no magnet link.
std::string_view HashPart(std::string_view text) {
  constexpr std::string_view kLink = "magnet:?";
  constexpr std::string_view kUrn = "xt=urn:btih:";
  if (text.substr(0, kLink.size()) == kLink) {
    std::string_view params = text.substr(kLink.size());
    while (!params.empty()) {
      const size_t amp = params.find('&');
      std::string_view p = params.substr(0, amp);
      if (p.substr(0, kUrn.size()) == kUrn) return p.substr(kUrn.size());
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
    return {};
  }
  return text.substr(0, text.find_first_of("?&"));
}

}  // namespace

platform::Result<std::string> NormaliseHash(std::string_view text) {
  std::string_view h = HashPart(text);
  if (h.size() == 40 && AllHex(h)) {
    std::string out(h);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  if (h.size() == 32) {
    std::string upper(h);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto raw = platform::encoding::Base32Decode(upper);
    if (raw && raw->size() == 20) return platform::encoding::HexEncode(*raw);
  }
  return std::unexpected(ecode::InvalidHash.AsError());
}

namespace {

constexpr std::string_view kPadding = "_____padding_file_";

// The tree while it is built: nodes in one arena, each with an index of its children's names,
// so a torrent of many files in one folder costs one look-up per component.
struct Node {
  P2PFiles entry;  // without children; they are the `kids`
  std::vector<size_t> kids;
  std::unordered_map<std::string_view, size_t> index;  // names point into the nodes' entries
};

P2PFiles Take(std::vector<Node>& nodes, size_t at) {
  P2PFiles out = std::move(nodes[at].entry);
  out.content.reserve(nodes[at].kids.size());
  for (size_t k : nodes[at].kids) out.content.push_back(Take(nodes, k));
  return out;
}

void WriteFiles(pj::Writer& w, const std::vector<P2PFiles>& files) {
  w.BeginArray();
  for (const auto& f : files) {
    w.BeginObject();
    w.Key("is_dir");
    w.Bool(f.is_dir);
    w.Key("size");
    w.Int(f.size);
    w.Key("name");
    w.String(f.name);
    w.Key("content");
    WriteFiles(w, f.content);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

Content CalContent(const p2p::MetaInfo& meta) {
  Content out;
  if (!meta.has_files) {
    out.info.push_back(P2PFiles{false, meta.length, meta.name, {}});
    out.total = meta.length;
    return out;
  }
  // Node 0 is the root; the index keys point into `names`, whose strings never move.
  std::vector<Node> nodes(1);
  std::vector<std::unique_ptr<std::string>> names;
  for (const auto& f : meta.files) {
    if (f.path.size() == 1 && f.path[0].compare(0, kPadding.size(), kPadding) == 0) continue;
    // Sizes wrap as 64-bit integers do; the engine has checked them already.
    out.total = int64_t(uint64_t(out.total) + uint64_t(f.length));
    size_t at = 0;
    for (size_t i = 0; i < f.path.size(); ++i) {
      const bool last = i + 1 == f.path.size();
      auto it = nodes[at].index.find(f.path[i]);
      size_t next;
      if (it == nodes[at].index.end()) {
        next = nodes.size();
        names.push_back(std::make_unique<std::string>(f.path[i]));
        Node n;
        n.entry = P2PFiles{!last, f.length, f.path[i], {}};
        nodes.push_back(std::move(n));
        nodes[at].kids.push_back(next);
        nodes[at].index.emplace(*names.back(), next);
      } else {
        next = it->second;
        P2PFiles& e = nodes[next].entry;
        e.size = int64_t(uint64_t(e.size) + uint64_t(f.length));
        if (!last) e.is_dir = true;
      }
      at = next;
    }
  }
  out.info.reserve(nodes[0].kids.size());
  for (size_t k : nodes[0].kids) out.info.push_back(Take(nodes, k));
  return out;
}

std::string FilesJson(const std::vector<P2PFiles>& files) {
  pj::Writer w;
  WriteFiles(w, files);
  auto text = w.Finish();
  return text ? *text : "[]";
}

}  // namespace torrents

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
  const std::string magnet =
      request.find(torrents::kMagnetPrefix) != std::string::npos ? request : std::string(torrents::kMagnetPrefix) + hash;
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
  AddTaskHandlers(set, s);
  return AddSearchHandler(set, s);
}

}  // namespace client::api
