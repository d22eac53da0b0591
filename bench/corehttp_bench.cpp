// The node's HTTP API frame. Run plainly, it measures in-process round trips of "/version"
// through the API listener's whole option stack (request metrics, version check, command
// mount, web interface redirect, debug pages, ...). Run as `bench_corehttp --serve PORT`
// (0: any free port, printed on stdout), it serves that stack until it is terminated, for
// bench/corehttp_bench.sh to load with wrk beside nginx.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ipfs/cmds/command.h"
#include "ipfs/config/config.h"
#include "ipfs/core/corehttp/commands.h"
#include "ipfs/core/corehttp/corehttp.h"
#include "ipfs/core/corehttp/metrics.h"
#include "ipfs/core/corehttp/options.h"
#include "ipfs/repo/repo.h"
#include "platform/concurrency/context.h"
#include "platform/datastore/datastore.h"
#include "platform/http/client.h"

namespace {

namespace corehttp = ipfs::core::corehttp;
namespace cc = platform::concurrency;

std::shared_ptr<ipfs::core::node::IpfsNode> OfflineNode() {
  std::ostringstream out;
  auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto cfg = ipfs::config::InitWithKey(out, key).value();
  auto repo = std::make_shared<ipfs::repo::Mock>(cfg, std::make_shared<platform::datastore::MapDatastore>());
  return ipfs::core::node::NewNode(cc::Background(), ipfs::core::node::BuildCfg{.Repo = repo}).value();
}

// The API listener's options, in the daemon's order, over an empty command tree.
std::vector<corehttp::ServeOption> ApiOptions() {
  return {
      corehttp::MetricsCollectionOption("api"),
      corehttp::CheckVersionOption(),
      corehttp::CommandsOption(nullptr, std::make_shared<const ipfs::cmds::Command>()),
      corehttp::WebUIOption(),
      corehttp::VersionOption(),
      corehttp::defaultMux("/debug/vars"),
      corehttp::defaultMux("/debug/pprof/"),
      corehttp::MutexFractionOption("/debug/pprof-mutex/"),
      corehttp::MetricsScrapingOption("/debug/metrics/prometheus"),
      corehttp::LogOption(),
  };
}

struct Running {
  explicit Running(uint16_t port) : node(OfflineNode()) {
    listener = corehttp::Listener::Listen(
                   multiaddr::StringCast("/ip4/127.0.0.1/tcp/" + std::to_string(port)))
                   .value();
    thread = std::thread([this] { (void)corehttp::Serve(node, listener, ApiOptions()); });
  }
  ~Running() {
    (void)node->Close();
    thread.join();
  }
  std::shared_ptr<ipfs::core::node::IpfsNode> node;
  std::shared_ptr<corehttp::Listener> listener;
  std::thread thread;
};

void BM_VersionRoundTrip(benchmark::State& state) {
  Running r(0);
  platform::http::Client client;
  std::string url = "http://" + r.listener->NetAddr() + "/version";
  for (auto _ : state) {
    auto res = client.Get(url);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime();

int Serve(uint16_t port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  Running r(port);
  std::printf("%s\n", r.listener->NetAddr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(static_cast<uint16_t>(std::stoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
