// The two nodes in the process: chain height and lag, tab counts, chain and IPFS peers, the seed
// and its connection, repository status, naming of a file, and the liveness check.
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "client/api/accounts.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/chain/copyright.h"
#include "client/chain/node.h"
#include "client/core/seed.h"
#include "client/util/ecode/ecode.h"
#include "platform/concurrency/thread.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/time.h"
#include "platform/json/record.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;

namespace accounts {

double RemoteHeight(double local_height, double age_seconds) {
  double lag = std::round((age_seconds - 30) * 10) / 10;
  return local_height + std::floor(lag / 30);
}

platform::Result<HeightPair> BlockInfo(std::optional<int64_t> local_height, const chain::Bridge* bridge,
                                       int64_t now_unix_nanos) {
  constexpr int64_t kHiddenBlockNum = 2;
  if (!local_height || *local_height <= kHiddenBlockNum) return HeightPair{};
  if (bridge == nullptr) return std::unexpected(platform::Error("chain bridge not started"));
  auto head = chain::block::Info(*bridge);
  if (!head) return std::unexpected(head.error());
  auto t = platform::gotext::Time::Parse("2006-01-02T15:04:05.9999999Z", head->time);
  if (!t) return std::unexpected(ecode::ParseTimeErr.AsError());
  auto h = platform::gotext::ParseFloat(head->height, 64);
  if (!h || !std::isfinite(*h)) return std::unexpected(ecode::ParseFloatErr.AsError());
  const double age = static_cast<double>(platform::gotext::Time::UnixNano(now_unix_nanos).Sub(*t)) / 1e9;
  return HeightPair{*h, RemoteHeight(*h, age)};
}

}  // namespace accounts

namespace {

struct InfoRes {
  double local_height = 0, remote_height = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("block.InfoRes", pj::Field("local_height", &InfoRes::local_height),
                      pj::Field("remote_height", &InfoRes::remote_height));
  }
};

struct TabCountRes {
  int64_t downing = 0, completed = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("block.TabCountRes", pj::Field("downing", &TabCountRes::downing),
                      pj::Field("completed", &TabCountRes::completed));
  }
};

struct PeersRes {
  std::string peer_id, peer_address;
  static constexpr auto JsonFields() {
    return pj::Fields("block.PeersRes", pj::Field("peer_id", &PeersRes::peer_id),
                      pj::Field("peer_address", &PeersRes::peer_address));
  }
};

struct SeedRes {
  std::string local, remote;
  static constexpr auto JsonFields() {
    return pj::Fields("block.SeedRes", pj::Field("local", &SeedRes::local), pj::Field("remote", &SeedRes::remote));
  }
};

struct SeedProcessRes {
  int64_t time_cost = 0;
  int32_t status = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("block.SeedProcessRes", pj::Field("time_cost", &SeedProcessRes::time_cost),
                      pj::Field("status", &SeedProcessRes::status));
  }
};

struct RepoStatusRes {
  uint64_t RepoSize = 0, StorageMax = 0, NumObjects = 0;
  std::string RepoPath;
  static constexpr auto JsonFields() {
    using R = RepoStatusRes;
    return pj::Fields("ipfs.RepoStat", pj::Field("RepoSize", &R::RepoSize), pj::Field("StorageMax", &R::StorageMax),
                      pj::Field("NumObjects", &R::NumObjects), pj::Field("RepoPath", &R::RepoPath));
  }
};

struct NameRes {
  std::string Name, Value;
  static constexpr auto JsonFields() {
    return pj::Fields("ipns.PublishResponse", pj::Field("Name", &NameRes::Name), pj::Field("Value", &NameRes::Value));
  }
};

struct PathRes {
  std::string Path;
  static constexpr auto JsonFields() { return pj::Fields("ipns.ResolveResponse", pj::Field("Path", &PathRes::Path)); }
};

struct SeedConnectReq : ReqBase {
  std::string Seed;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("seed", &SeedConnectReq::Seed)));
  }
};

// The one connection attempt at a time. Testing for an attempt under way and starting one are
// one step under `mu`, so two requests arriving together never start two attempts. The attempt's
// thread belongs to this object, which joins it when the handler set goes.
struct SeedAttempts {
  std::mutex mu;
  bool busy = false;  // guarded by mu
  platform::concurrency::Thread thread;
  ~SeedAttempts() { thread.Join(); }
};

void Info(const Services& s, http::Request&, http::ResponseWriter& w) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto r = accounts::BlockInfo(s.local_height ? s.local_height() : std::nullopt, s.bridge.get(), now);
  if (!r) return ErrorRes(w, r.error());
  SuccessRes(w, InfoRes{r->local, r->remote});
}

void TabCount(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto done = s.Db()->CountDownloadTaskByStatus(rec.User.Address, db::user::kStatusDone);
  if (!done) {
    s.Log().Error("count download tasks", {{"err", done.error().Text()}});
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  auto other = s.Db()->CountDownloadTaskByStatus(rec.User.Address, db::user::kStatusRunning);
  if (!other) {
    s.Log().Error("count download tasks", {{"err", other.error().Text()}});
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  SuccessRes(w, TabCountRes{*other, *done});
}

void ChainPeers(const Services&, http::Request&, http::ResponseWriter& w) {
  auto peers = chain::GetPeers();
  if (!peers) return ErrorRes(w, peers.error());
  std::optional<std::vector<PeersRes>> out;
  out.emplace();
  for (const auto& p : *peers) out->push_back(PeersRes{p.Id, p.Address});
  SuccessRes(w, out);
}

void GetSeed(const Services& s, http::Request&, http::ResponseWriter& w) {
  const auto* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  SeedRes res;
  auto seed = db->GetConfigKey("seed");
  if (seed) {
    res.remote = *seed;
  } else if (seed.error().Is(ecode::ConfigNotExistErr.AsError())) {
    // The built-in seed is stored on first use; this reply still shows none.
    if (auto r = db->SetConfigKey("seed", s.seed ? s.seed->DefaultSeed() : std::string()); !r) {
      return ErrorRes(w, ecode::DbErr.AsError());
    }
  } else {
    return ErrorRes(w, ecode::DbErr.AsError());
  }
  auto local = core::LocalNodeInfo();
  res.local = local ? *local : std::string();
  SuccessRes(w, res);
}

void ConnectSeed(const Services& s, SeedAttempts& at, http::Request& req, http::ResponseWriter& w) {
  SeedConnectReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  const auto* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  if (s.seed == nullptr) return ErrorRes(w, platform::Error("seed connection not started"));
  std::lock_guard l(at.mu);
  if (at.busy || s.seed->ST().Status == 2) return ErrorRes(w, ecode::SeedConnectingErr.AsError());
  if (auto r = db->SetConfigKey("seed", rec.Seed); !r) return ErrorRes(w, ecode::DbErr.AsError());
  at.busy = true;
  at.thread.Join();  // the previous attempt has ended (busy was clear)
  at.thread = platform::concurrency::Thread("seed-connect", [&at, seed = s.seed, text = rec.Seed] {
    seed->PushSeedTask(text);
    std::lock_guard g(at.mu);
    at.busy = false;
  });
  SuccessRes(w);
}

void SeedConnectProcess(const Services& s, SeedAttempts& at, http::Request&, http::ResponseWriter& w) {
  SeedProcessRes res;
  core::SeedTask st;
  bool busy;
  {
    std::lock_guard l(at.mu);
    busy = at.busy;
    if (s.seed) st = s.seed->ST();
  }
  if (busy || st.Status == 2) {
    res.status = 2;  // connecting: no time spent is shown yet
  } else {
    res.status = st.Status;
    res.time_cost = st.Status == 0 ? 0 : st.EndTime - st.StartTime;
  }
  SuccessRes(w, res);
}

void IpfsPeers(const Services& s, http::Request&, http::ResponseWriter& w) {
  if (!s.ipfs) return ErrorRes(w, ecode::IpfsPeersErr.AsError());
  auto peers = s.ipfs->Peers();
  if (!peers) {
    s.Log().Error("ipfs peers", {{"err", peers.error().Text()}});
    return ErrorRes(w, ecode::IpfsPeersErr.AsError());
  }
  std::optional<std::vector<PeersRes>> out;
  out.emplace();
  for (const auto& p : *peers) out->push_back(PeersRes{p.Peer, p.Addr + "/p2p"});
  SuccessRes(w, out);
}

void RepoStatus(const Services& s, http::Request&, http::ResponseWriter& w) {
  auto st = s.RepoStatus();
  if (!st) {
    s.Log().Error("ipfs repo status", {{"err", st.error().Text()}});
    return ErrorRes(w, ecode::IpfsPeersErr.AsError());
  }
  SuccessRes(w, RepoStatusRes{st->RepoSize, st->StorageMax, st->NumObjects, st->RepoPath});
}

void IpnsPublish(const Services& s, http::Request& req, http::ResponseWriter& w) {
  if (req.header.Get("Content-Type").find("multipart/form-data") != std::string::npos) {
    (void)req.ParseMultipartForm(32 << 20);
  }
  const std::string path = req.FormValue("filepath");
  if (path.empty()) return ErrorRes(w, ecode::IpnsPublishEmptyErr.AsError());
  s.Log().Info("上传文件路径:", {{"path", path}});
  if (!s.ipfs) return ErrorRes(w, ecode::IpnsFileUploadErr.AsError());
  auto added = s.ipfs->Add(req.Context(), path, false);
  if (!added || !*added || (*added)->Path.empty()) {
    s.Log().Error("ipns add", {{"err", added ? std::string("no content path") : added.error().Text()}});
    return ErrorRes(w, ecode::IpnsFileUploadErr.AsError());
  }
  auto entry = s.ipfs->Publish((*added)->Path);
  if (!entry) {
    s.Log().Error("ipns publish", {{"err", entry.error().Text()}});
    return ErrorRes(w, ecode::IpnsPublishErr.AsError());
  }
  SuccessRes(w, NameRes{entry->Name, entry->Value});
}

void IpnsResolve(const Services& s, http::Request&, http::ResponseWriter& w) {
  if (!s.ipfs) return ErrorRes(w, ecode::IpnsPublishErr.AsError());
  auto path = s.ipfs->ReSolve();
  if (!path) {
    s.Log().Error("ipns resolve", {{"err", path.error().Text()}});
    return ErrorRes(w, ecode::IpnsPublishErr.AsError());
  }
  SuccessRes(w, PathRes{*path});
}

void IpnsDown(const Services& s, http::Request& req, http::ResponseWriter& w) {
  constexpr size_t kMaxBody = 1 << 20;
  std::map<std::string, std::string> args;
  auto body = req.ReadBody(kMaxBody + 1);
  // A body that is no JSON object of texts (or too large to be one) reads as an empty object.
  if (!body || body->size() > kMaxBody || !pj::Unmarshal(*body, args)) args.clear();
  const std::string hash = args["datahash"], save = args["savepath"];
  if (hash.empty() || save.empty()) return ErrorRes(w, ecode::IpnsPublishEmptyErr.AsError());
  if (!s.ipfs) return ErrorRes(w, ecode::IpnsDownErr.AsError());
  if (auto r = s.ipfs->Down(hash, save); !r) {
    s.Log().Error("下载文件失败", {{"err", r.error().Text()}});
    return ErrorRes(w, ecode::IpnsDownErr.AsError());
  }
  SuccessRes(w, std::string("success"));
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddBlockHandlers(HandlerSet& set, const Services& s) {
  auto at = std::make_shared<SeedAttempts>();
  set.Add("block", "Info", Bind<Info>(s));
  set.Add("block", "TabCount", Bind<TabCount>(s));
  set.Add("block", "Peers", Bind<ChainPeers>(s));
  set.Add("block", "GetSeed", Bind<GetSeed>(s));
  set.Add("block", "ConnectSeed",
          [&s, at](http::Request& req, http::ResponseWriter& w) { ConnectSeed(s, *at, req, w); });
  set.Add("block", "SeedConnectProcess",
          [&s, at](http::Request& req, http::ResponseWriter& w) { SeedConnectProcess(s, *at, req, w); });
  set.Add("ipfs", "Peers", Bind<IpfsPeers>(s));
  set.Add("ipfs", "RepoStatus", Bind<RepoStatus>(s));
  set.Add("ipns", "Publish", Bind<IpnsPublish>(s));
  set.Add("ipns", "Resolve", Bind<IpnsResolve>(s));
  set.Add("ipns", "Down", Bind<IpnsDown>(s));
}

}  // namespace client::api
