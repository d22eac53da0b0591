// Gateway speed. Run plainly, it measures in-process GETs through the gateway of an offline
// node on loopback: a whole file of range(0) bytes and a 10-byte range from its middle. Run as
// `bench_gateway --serve PORT REPO LARGE SMALL`, it makes a repository in the folder REPO, adds
// the files LARGE and SMALL, serves the gateway on 127.0.0.1:PORT (0: any free port) and prints
// "<port> <cid of LARGE> <cid of SMALL>" for bench/gateway_bench.sh, which loads it beside nginx
// serving the same files (until the process is terminated).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/corehttp/gateway.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace cc = platform::concurrency;
namespace http = platform::http;
using namespace ipfs;

// A file on disk as a body stream.
class DiskReader final : public http::BodyReader {
 public:
  explicit DiskReader(const std::string& path) : in_(path, std::ios::binary) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

struct Gateway {
  std::shared_ptr<core::node::IpfsNode> node;
  std::shared_ptr<core::coreapi::CoreAPI> api;
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::unique_ptr<http::Server> server;

  platform::Result<void> Open(const std::string& root, uint16_t port) {
    repo::fsrepo::EnsureDiskStoresForTest();
    auto kp = p2p::core::crypto::GenerateKeyPair(static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0);
    if (!kp) return std::unexpected(kp.error());
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp->first);
    if (!conf) return std::unexpected(conf.error());
    if (auto r = repo::fsrepo::Init(root, *conf); !r) return r;
    auto r = repo::fsrepo::Open(root);
    if (!r) return std::unexpected(r.error());
    core::node::BuildCfg cfg;
    cfg.Repo = *r;
    auto n = core::node::NewNode(cc::Background(), std::move(cfg));
    if (!n) return std::unexpected(n.error());
    node = *n;
    auto a = core::coreapi::CoreAPI::NewCoreAPI(node);
    if (!a) return std::unexpected(a.error());
    api = *a;
    auto m = core::corehttp::GatewayOption(false, {"/ipfs", "/ipns"})(node, multiaddr::Multiaddr(), mux);
    if (!m) return std::unexpected(m.error());
    http::ServerOptions opt;
    opt.max_connections = 4096;
    server = std::make_unique<http::Server>(mux->AsHandler(), opt);
    return server->Listen("127.0.0.1", port);
  }
  platform::Result<std::string> Add(std::shared_ptr<files::Node> f) {
    auto r = api->Unixfs().Add(cc::Background(), std::move(f));
    if (!r) return std::unexpected(r.error());
    return r->cid.String();
  }
  ~Gateway() {
    if (server) server->Shutdown(std::chrono::seconds(1));
    api.reset();
    if (node) (void)node->Close();
  }
};

void BM_GatewayGet(benchmark::State& state) {
  platform::testing::TempDir dir;
  Gateway gw;
  if (auto r = gw.Open(dir.path.string() + "/repo", 0); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  auto cid = gw.Add(files::ReaderFile::FromString(std::string(size, 'g')));
  if (!cid) {
    state.SkipWithError(cid.error().Text().c_str());
    return;
  }
  http::ClientOptions co;
  co.max_body_bytes = 0;
  http::Client client(co);
  const std::string url = "http://127.0.0.1:" + std::to_string(gw.server->Port()) + "/ipfs/" + *cid;
  for (auto _ : state) {
    auto r = client.Get(url);
    if (!r || r->body.size() != size) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GatewayGet)->Arg(1 << 10)->Arg(8 << 20)->UseRealTime();

void BM_GatewayRangeInLargeFile(benchmark::State& state) {
  platform::testing::TempDir dir;
  Gateway gw;
  if (auto r = gw.Open(dir.path.string() + "/repo", 0); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  auto cid = gw.Add(files::ReaderFile::FromString(std::string(64 << 20, 'r')));
  if (!cid) {
    state.SkipWithError(cid.error().Text().c_str());
    return;
  }
  http::Client client;
  http::Headers h;
  h.Set("Range", "bytes=40000000-40000009");
  const std::string url = "http://127.0.0.1:" + std::to_string(gw.server->Port()) + "/ipfs/" + *cid;
  for (auto _ : state) {
    auto r = client.Get(url, h);
    if (!r || r->status != 206 || r->body.size() != 10) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_GatewayRangeInLargeFile)->UseRealTime();

int Serve(uint16_t port, const std::string& repo, const std::string& large, const std::string& small) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  Gateway gw;
  if (auto r = gw.Open(repo, port); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  auto l = gw.Add(std::make_shared<files::ReaderFile>(std::make_unique<DiskReader>(large)));
  auto s = gw.Add(std::make_shared<files::ReaderFile>(std::make_unique<DiskReader>(small)));
  if (!l || !s) {
    std::fprintf(stderr, "%s\n", (!l ? l.error() : s.error()).Text().c_str());
    return 1;
  }
  std::printf("%u %s %s\n", gw.server->Port(), l->c_str(), s->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--free-port") == 0) {
    http::Server probe([](http::Request&, http::ResponseWriter&) {});
    if (!probe.Listen("127.0.0.1", 0)) return 1;
    std::printf("%u\n", probe.Port());
    return 0;
  }
  if (argc >= 6 && std::strcmp(argv[1], "--serve") == 0) {
    return Serve(static_cast<uint16_t>(std::stoi(argv[2])), argv[3], argv[4], argv[5]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
