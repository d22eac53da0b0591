// Query texts and form bodies into the local API (the front-end's port 8000) through its real
// route table and handler groups, on program state that the program wrote itself: a `.cl`
// client database made by its own start-up path, with an account inserted and selected through
// the user database's own calls. Every route's form binding runs (booleans, numbers, decimals,
// lists, the six time forms, pages), and each handler's checks after it, up to the parts that
// are not there (no chain node, IPFS node, task engine or BitTorrent session: those answer
// their errors). The first byte picks the route; the rest is the query text up to the first
// NUL and the body after it (URL-encoded, or multipart when it starts with "--"). Two first-byte
// values feed the seed-server address decoder and the repository size parser instead. Routes
// that open local files or programs, change where the node keeps its data or search the
// network are left out. Every request must get an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/index_dbs.h"
#include "client/api/accounts.h"
#include "client/api/economics/economics.h"
#include "client/api/handlers.h"
#include "client/api/resources.h"
#include "client/api/routes.h"
#include "client/api/services.h"
#include "client/api/torrents.h"
#include "client/core/seed.h"
#include "client/db/user/user_db.h"
#include "client/util/aes/crypt.h"
#include "client/util/plog/plog.h"
#include "framework/types/address.h"
#include "ipfs/core/corerepo/corerepo.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/serve_mux.h"

#include "in_memory_request.h"

namespace {

namespace api = client::api;
namespace http = platform::http;

bool Skipped(std::string_view path) {
  for (std::string_view p : {"/socket.io/", "/source/open", "/tools/files_info", "/source/publish",
                             "/p2p/metadata/file", "/config/set", "/config/batch/set", "/p2p/search",
                             "/source/download", "/torrent/startDownload", "/torrent/download/restart"}) {
    if (path == p) return true;
  }
  return false;
}

// Routes kept in the table, so that a first byte names the same route as before, but not
// served: the route check runs the system's route tracer towards a resolver outside this
// machine, and the monitor samples the processor for a second; neither reads the request.
bool NotServed(std::string_view path) { return path == "/p2p/check/route" || path == "/sys/monitor"; }

struct World {
  std::filesystem::path dir;
  api::Services services;
  api::HandlerSet set;
  client::util::plog::Logger log;
  http::ServeMux mux;
  std::vector<std::string_view> paths;
  World() {
    dir = fuzzing::FreshFolder("api");
    auto writer = chain::db::InitClientDb((dir / ".cl").string(), false);
    if (!writer) std::abort();
    auto crypt = client::util::aes::Crypt::Open(dir.string());
    if (!crypt) std::abort();
    auto db = client::db::user::UserDb::Open(writer, std::make_shared<const client::util::aes::Crypt>(std::move(*crypt)));
    if (!db) std::abort();
    client::db::user::Account a;
    a.Address = framework::types::AccAddress(platform::Bytes(20, 1)).String();
    a.Name = a.NickName = "alice";
    a.IsSelected = true;
    a.Tokens = {"kqz"};
    if (!db->InsertAccount(a)) std::abort();
    if (!db->SetConfigKey("repo_path", dir.string())) std::abort();
    services.db.emplace(std::move(*db));
    api::AddPingHandler(set);
    api::AddContactHandlers(set, services);
    api::AddSysHandlers(set, services);
    api::economics::AddSearchHandlers(set, services);
    api::economics::AddSensitiveHandlers(set, services);
    api::economics::AddPlayerHandlers(set, services);
    api::economics::AddStakingHandlers(set, services);
    api::economics::AddComplainHandlers(set, services);
    api::economics::AddPublisherHandlers(set, services);
    api::economics::AddMortgageHandlers(set, services);
    api::economics::AddValidatorHandlers(set, services);
    api::economics::AddFolderHandlers(set, services);
    api::AddConfigHandlers(set, services);
    api::AddBlockHandlers(set, services);
    api::AddTaskHandlers(set, services);
    api::AddAccountHandlers(set, services);
    api::AddAuthorizeHandlers(set, services);
    api::AddResourceHandlers(set, services);
    api::AddMetaInfoHandlers(set, services);
    api::AddTorrentTaskHandlers(set, services);
    api::Router(mux, set, log);
    for (const auto& r : api::RouteTable()) {
      if (!Skipped(r.path)) paths.push_back(r.path);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static World* world = new World();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0xff) {
    (void)client::core::DecodeSeed(std::string(rest));
    return 0;
  }
  if (data[0] == 0xfe) {
    (void)ipfs::core::corerepo::ParseBytes(rest);
    return 0;
  }
  const std::string_view path = world->paths[data[0] % world->paths.size()];
  if (NotServed(path)) return 0;
  const size_t cut = rest.find('\0');
  const std::string_view query = rest.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  // A handler that throws would drop the caller's connection without an answer: a finding.
  (void)fuzzing::ServeInMemory(world->mux, body.empty() ? "GET" : "POST", std::string(path) + "?" + std::string(query),
                               std::string(body),
                               body.empty()            ? ""
                               : body.starts_with("--") ? "multipart/form-data; boundary=b"
                                                        : "application/x-www-form-urlencoded",
                               "127.0.0.1:8000");
  return 0;
}
