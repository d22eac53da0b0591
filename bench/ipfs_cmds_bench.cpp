// The node's command tree over HTTP. `bench_ipfs_cmds --serve PORT` (0: any free port, printed on
// stdout) serves the full tree on 127.0.0.1 over an offline node in a temporary repository, as the
// daemon's API listener does, until SIGTERM; bench/ipfs_cmds_bench.sh loads it with wrk beside
// nginx. Without arguments it measures one `version` and one `id` request run in-process through
// the framework's HTTP call path (no socket).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/cmds/response.h"
#include "ipfs/commands/context.h"
#include "ipfs/config/config.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "p2p/core/crypto/key.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Node {
  platform::testing::TempDir dir{"cmdsbench"};
  std::shared_ptr<ipfs::commands::Context> ctx = std::make_shared<ipfs::commands::Context>();

  Node() {
    ipfs::repo::fsrepo::EnsureDiskStoresForTest();
    const std::string root = (dir.path / "repo").string();
    auto kp = p2p::core::crypto::GenerateKeyPair(static_cast<int>(p2p::core::crypto::KeyType_Ed25519), 0);
    std::ostringstream out;
    auto conf = ipfs::config::InitWithKey(out, kp.value().first).value();
    if (auto r = ipfs::repo::fsrepo::Init(root, conf); !r) throw std::runtime_error(r.error().Text());
    ctx->ConfigRoot = root;
    ctx->LoadConfig = [](const std::string& p) { return ipfs::repo::fsrepo::ConfigAt(p); };
    ctx->SetConstructNode([root]() -> platform::Result<std::shared_ptr<ipfs::core::node::IpfsNode>> {
      auto rp = ipfs::repo::fsrepo::Open(root);
      if (!rp) return std::unexpected(rp.error());
      return ipfs::core::node::NewNode(platform::concurrency::Background(),
                                       ipfs::core::node::BuildCfg{.Repo = *rp});
    });
    (void)ctx->GetNode();
  }
  ~Node() { ctx->Close(); }
};

void runOnce(benchmark::State& state, const char* command) {
  static Node node;
  auto root = ipfs::core::commands::Root();
  for (auto _ : state) {
    auto req = ipfs::cmds::NewRequest(platform::concurrency::Background(), {command}, {}, {}, nullptr,
                                      root.get());
    auto pair = ipfs::cmds::NewChanResponsePair(req.request);
    std::thread drain([res = pair.response] {
      while (res->Next()) {
      }
    });
    ipfs::cmds::Call(*root, *req.request, *pair.emitter, ipfs::cmds::Environment(node.ctx));
    drain.join();
  }
}
void BM_VersionCall(benchmark::State& state) { runOnce(state, "version"); }
void BM_IdCall(benchmark::State& state) { runOnce(state, "id"); }
BENCHMARK(BM_VersionCall)->UseRealTime();
BENCHMARK(BM_IdCall)->UseRealTime();

int Serve(uint16_t port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Node node;
  auto cfg = ipfs::cmds::http::NewServerConfig();
  cfg->APIPath = "/api/v0";
  cfg->RequestLoggerOf = [](const ipfs::cmds::Environment& env) -> ipfs::cmds::http::RequestLogger* {
    const auto* c = std::any_cast<std::shared_ptr<ipfs::commands::Context>>(&env);
    return c ? c->get() : nullptr;
  };
  platform::http::ServerOptions opt;
  opt.max_connections = 4096;
  platform::http::Server server(
      ipfs::cmds::http::NewHandler(ipfs::cmds::Environment(node.ctx->Copy()), ipfs::core::commands::Root(), cfg),
      opt);
  if (auto r = server.Listen("127.0.0.1", port); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%u\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::seconds(1));
  return 0;
}

int FreePort() {
  platform::http::Server probe([](platform::http::Request&, platform::http::ResponseWriter&) {});
  if (!probe.Listen("127.0.0.1", 0)) return 1;
  std::printf("%u\n", probe.Port());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--free-port") == 0) return FreePort();
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(static_cast<uint16_t>(std::stoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
