// Settings: read them all, the two nodes' identities, set one key (the accepted thirteen) or
// several (any key).
#include <sys/stat.h>

#include <filesystem>

#include "chain/node/chain_node.h"
#include "client/api/accounts.h"
#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/sysinfo.h"
#include "client/chain/node.h"
#include "client/core/globals.h"
#include "client/util/ecode/ecode.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "platform/gotext/strconv.h"
#include "platform/json/record.h"

namespace client::api {

namespace http = platform::http;
namespace ecode = util::ecode;
namespace pj = platform::json;

namespace {

struct ConfigRes {
  std::string key, value;
  static constexpr auto JsonFields() {
    return pj::Fields("user.Config", pj::Field("key", &ConfigRes::key), pj::Field("value", &ConfigRes::value));
  }
};

struct KV {
  std::string key, value;
  static constexpr auto JsonFields() {
    return pj::Fields("config.KV", pj::Field("key", &KV::key), pj::Field("value", &KV::value));
  }
};

struct NodeConfigRes {
  int64_t total = 0, per_page = 0;
  std::string ipfs_id;
  int32_t ipfs_conn_count = 0;
  std::string chain_node_id;
  int32_t chain_conn_count = 0;
  static constexpr auto JsonFields() {
    using R = NodeConfigRes;
    return pj::Fields("config.NodeConfigRes", pj::Field("total", &R::total), pj::Field("per_page", &R::per_page),
                      pj::Field("ipfs_id", &R::ipfs_id), pj::Field("ipfs_conn_count", &R::ipfs_conn_count),
                      pj::Field("chain_node_id", &R::chain_node_id),
                      pj::Field("chain_conn_count", &R::chain_conn_count));
  }
};

constexpr std::string_view kAcceptedKeys[] = {
    "download_path", "seed", "Datastore.StorageMax", "Datastore.StorageGCWatermark", "Datastore.GCPeriod",
    "repo_path",     "repo_limit", "cpu", "mem", "net", "mint", "mint_set", "shared_account"};

bool Accepted(const std::string& key) {
  for (auto k : kAcceptedKeys) {
    if (k == key) return true;
  }
  return false;
}

// The folder exists afterwards (made with every missing parent, open to all), or the error.
platform::Result<void> EnsureFolder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) return std::unexpected(ecode::CreateDirErr.AsError());
  std::filesystem::permissions(path, std::filesystem::perms::all, std::filesystem::perm_options::replace, ec);
  return {};
}

struct ConfigReq : ReqBase {
  std::string Key, Value;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("key", &ConfigReq::Key).Required(),
                                                              form::Field("value", &ConfigReq::Value).Required()));
  }
  platform::Result<void> IsValid() const {
    if (!Accepted(Key)) return std::unexpected(ecode::UnsupportedConfigErr.AsError());
    if (Key == "download_path" || Key == "repo_path") return EnsureFolder(Value);
    return {};
  }
};

struct BatchConfigReq : ReqBase {
  std::string Config;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("config", &BatchConfigReq::Config)));
  }
};

// The repository limit a "repo_limit" value gives, checked before anything is stored: a value
// that is not a whole number answers the parser's text, one outside 0 to 100 `InvalidParams`
// (a larger percentage would overflow the product and promise bytes the disk does not have),
// and a repository disk that cannot be read `DbErr`.
platform::Result<int64_t> RepoLimitOf(const std::string& value) {
  auto pct = platform::gotext::ParseInt(value, 10, 64);
  if (!pct) return std::unexpected(pct.error());
  if (*pct < 0 || *pct > 100) return std::unexpected(ecode::InvalidParams.AsError());
  auto disk = Usage(core::NowRepoPath());
  if (!disk) return std::unexpected(ecode::DbErr.AsError());
  // free ≤ 2^63 / 100 on every disk there is, so the product stays in range.
  const auto free = static_cast<int64_t>(std::min<uint64_t>(disk->free, INT64_MAX / 100));
  return *pct * free / 100;
}

// Stores one pair and applies its effect. `single` is the one-key route: "repo_path" then also
// stores "repo_limit" as "80".
platform::Result<void> Apply(const Services& s, const db::user::UserDb& db, const std::string& key,
                             const std::string& value, bool single) {
  std::optional<int64_t> limit;
  if (key == "repo_limit") {
    auto l = RepoLimitOf(value);
    if (!l) return std::unexpected(l.error());
    limit = *l;
  }
  if (auto r = db.SetConfigKey(key, value); !r) {
    s.Log().Error("set config", {{"key", key}, {"err", r.error().Text()}});
    return std::unexpected(ecode::DbErr.AsError());
  }
  if (key == "mint") {
    core::SwitchMint(value == "true");
  } else if (key == "repo_path") {
    if (single) {
      if (auto r = db.SetConfigKey("repo_limit", "80"); !r) {
        s.Log().Error("set config", {{"key", "repo_limit"}, {"err", r.error().Text()}});
        return std::unexpected(ecode::DbErr.AsError());
      }
    }
    core::IsRepoPathChange.store(true);
  } else if (key == "repo_limit") {
    core::NowRepoLimit.store(*limit);
  } else if (key == "shared_account") {
    ::ipfs::cmd::wallet::SetWallet(value);
  }
  return {};
}

void GetConfig(const Services& s, http::Request&, http::ResponseWriter& w) {
  const auto* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto rows = db->GetAllConfig();
  if (!rows) return ErrorRes(w, ecode::DbErr.AsError());
  std::optional<std::vector<ConfigRes>> out;
  out.emplace();
  for (auto& r : *rows) out->push_back(ConfigRes{r.Key, r.Value});
  SuccessRes(w, out);
}

void GetNodeConfig(const Services& s, http::Request&, http::ResponseWriter& w) {
  if (!s.ipfs) return ErrorRes(w, platform::Error("ipfs node not started"));
  auto id = s.ipfs->Id();
  if (!id) return ErrorRes(w, id.error());
  auto peers = s.ipfs->Peers();
  if (!peers) return ErrorRes(w, peers.error());
  auto st = chain::GetRunStatus();
  if (!st) return ErrorRes(w, st.error());
  NodeConfigRes res;
  res.ipfs_id = id->ID;
  res.ipfs_conn_count = static_cast<int32_t>(peers->size());
  res.chain_node_id = st->Id;
  res.chain_conn_count = st->OutCoons + st->InConns;
  SuccessRes(w, res);
}

void SetConfig(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ConfigReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  const auto* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  if (auto r = Apply(s, *db, rec.Key, rec.Value, true); !r) return ErrorRes(w, r.error());
  SuccessRes(w);
}

void SetConfigs(const Services& s, http::Request& req, http::ResponseWriter& w) {
  BatchConfigReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  std::vector<KV> pairs;
  if (auto r = pj::Unmarshal(rec.Config, pairs); !r) return ErrorRes(w, r.error());
  const auto* db = s.Db();
  if (db == nullptr && !pairs.empty()) return ErrorRes(w, ecode::DbErr.AsError());
  for (const auto& kv : pairs) {
    s.Log().Info("set config", {{"key", kv.key}, {"value", kv.value}});
    if (auto r = Apply(s, *db, kv.key, kv.value, false); !r) return ErrorRes(w, r.error());
  }
  SuccessRes(w);
}

template <void (*F)(const Services&, http::Request&, http::ResponseWriter&)>
http::Handler Bind(const Services& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) { F(s, req, w); };
}

}  // namespace

void AddConfigHandlers(HandlerSet& set, const Services& s) {
  set.Add("config", "GetConfig", Bind<GetConfig>(s));
  set.Add("config", "GetNodeConfig", Bind<GetNodeConfig>(s));
  set.Add("config", "SetConfig", Bind<SetConfig>(s));
  set.Add("config", "SetConfigs", Bind<SetConfigs>(s));
}

}  // namespace client::api
