// Requests into the IPFS node's two HTTP entrances as the daemon mounts them, over an offline
// node in a temporary repository that holds content added through the node's own API: the
// command API (port 5001: the whole command tree, each command's argument and option handling
// and its run against the node) and the gateway (port 8080: "/ipfs/..." and "/ipns/..." paths,
// DNSLink host names answered from a fixed table, writable requests). The first byte picks the
// entrance and the method; the rest is the request target up to the first line feed, then the
// body. Commands that stop the node, replace or edit its configuration, or open network
// listeners are left out. "@F" and "@D" in a target stand for the CIDs of the added file and
// folder, so that seeds reach the content. Every request must get an answer, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "ipfs/commands/context.h"
#include "ipfs/config/config.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/corehttp/commands.h"
#include "ipfs/core/corehttp/gateway.h"
#include "ipfs/files/files.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/serve_mux.h"

#include "in_memory_request.h"

namespace {

namespace cc = platform::concurrency;
namespace http = platform::http;
using namespace ipfs;

bool Refused(std::string_view target) {
  for (std::string_view p : {"/api/v0/shutdown", "/api/v0/config/replace", "/api/v0/config/edit",
                             "/api/v0/config/profile", "/api/v0/p2p", "/api/v0/swarm/connect",
                             "/api/v0/update", "/api/v0/repo/gc", "/api/v0/key/gen"}) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

struct World {
  std::filesystem::path dir;
  std::shared_ptr<core::node::IpfsNode> nd;
  std::shared_ptr<ipfs::commands::Context> cctx;
  std::shared_ptr<http::ServeMux> gateway = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::ServeMux> api = std::make_shared<http::ServeMux>();
  // The added file's and folder's CIDs, which "@F" and "@D" in a request target stand for.
  std::string fileCid, dirCid;
  World() {
    repo::fsrepo::EnsureDiskStoresForTest();
    dir = fuzzing::FreshFolder("ipfs");
    const std::string root = (dir / "repo").string();
    auto kp = p2p::core::crypto::GenerateKeyPair(1, 0);
    if (!kp) std::abort();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp->first);
    if (!conf) std::abort();
    conf->Gateway.PathPrefixes = std::vector<std::string>{"/gw"};
    if (!repo::fsrepo::Init(root, *conf)) std::abort();
    auto r = repo::fsrepo::Open(root);
    if (!r) std::abort();
    core::node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = core::node::NewNode(cc::Background(), std::move(cfg));
    if (!n) std::abort();
    nd = *n;
    namesys::NameSystemOptions nso;
    nso.LookupTXT = [](const std::string& fqdn) -> platform::Result<std::vector<std::string>> {
      if (fqdn == "_dnslink.example.com" || fqdn == "example.com") {
        return std::vector<std::string>{"dnslink=/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"};
      }
      return platform::Err("no such host");
    };
    nd->Namesys = namesys::NewNameSystem(nd->Values, nd->Datastore, 0, nso);
    // Content added as a user adds it: a file and a directory with an index page.
    auto coreApi = core::coreapi::CoreAPI::NewCoreAPI(nd);
    if (!coreApi) std::abort();
    const cc::Context ctx = cc::Background();
    auto file = (*coreApi)->Unixfs().Add(ctx, files::ReaderFile::FromString("hello gateway\n"));
    auto folder = (*coreApi)->Unixfs().Add(
        ctx, std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{
                 {"index.html", files::ReaderFile::FromString("<html>hi</html>")},
                 {"a.txt", files::ReaderFile::FromString(std::string(5000, 'a'))}}));
    if (!file || !folder) std::abort();
    fileCid = file->cid.String();
    dirCid = folder->cid.String();
    auto c = std::make_shared<ipfs::commands::Context>();
    c->ConfigRoot = root;
    c->LoadConfig = [](const std::string& p) { return repo::fsrepo::ConfigAt(p); };
    auto node = nd;
    c->SetConstructNode([node]() -> platform::Result<std::shared_ptr<core::node::IpfsNode>> { return node; });
    cctx = c;
    auto child = core::corehttp::IPNSHostnameOption()(nd, multiaddr::Multiaddr(), gateway);
    if (!child) std::abort();
    if (!core::corehttp::GatewayOption(true, {"/ipfs", "/ipns"})(nd, multiaddr::Multiaddr(), *child)) std::abort();
    if (!core::corehttp::CommandsOption(cctx, core::commands::Root())(nd, multiaddr::Multiaddr(), api)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static World* world = new World();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find('\n');
  std::string target(rest.substr(0, cut));
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  const bool command = (data[0] & 1) != 0;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "GET", "GET"};
  for (auto [mark, cid] : {std::pair<const char*, const std::string*>{"@F", &world->fileCid}, {"@D", &world->dirCid}}) {
    for (size_t at; (at = target.find(mark)) != std::string::npos;) target.replace(at, 2, *cid);
  }
  if (command) target = "/api/v0/" + target;
  if (target.empty() || target[0] != '/') target = "/" + target;
  if (command && Refused(target)) return 0;
  (void)fuzzing::ServeInMemory(*(command ? world->api : world->gateway), command ? "POST" : kMethods[(data[0] >> 1) & 7],
                               target, std::string(body),
                               body.empty()            ? ""
                               : body.starts_with("--") ? "multipart/form-data; boundary=b"
                                                        : "application/octet-stream",
                               (data[0] & 0x10) ? "example.com" : "127.0.0.1:8080");
  return 0;
}
