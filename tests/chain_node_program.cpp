// The chain node alone, as the program starts it, for the multi-validator end-to-end tests:
//
//   chain_node_program init <data folder> <p2p port> <moniker>
//     makes the node's keys and, like a first start, its own local network (genesis account in
//     the folder's wallet store, genesis with one genesis transaction bonding this validator),
//     and prints the node id. A test merges several such geneses into one network.
//   chain_node_program run <data folder> <p2p port> <rpc port> <rest port> <metrics port>
//                          <persistent peers> [<propose> <prevote> <precommit> <commit>]
//     starts the node on those loopback ports (persistent peers "id@host:port" joined with ",",
//     "-" for none; consensus time-outs as duration texts), prints "[ready]" once it runs, and
//     serves until SIGTERM or SIGINT, which stop it (exit 143 or 130).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/node/chain_node.h"
#include "engine/cmd/commands/commands.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/p2p/key.h"
#include "framework/codec/codec.h"
#include "framework/server/trap_signal.h"
#include "framework/types/errors/errors.h"
#include "platform/gotext/duration.h"

namespace {

// As the program fills them, in the same order.
void InitRegistries() {
  engine::crypto::cryptoamino::InitCodecs();
  engine::cmd::commands::Init();
  framework::codec::InitCdc();
  framework::types::errors::RegisterFrameworkErrors();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "chain_node_program: %s\n", what.c_str());
  return 1;
}

std::mutex nodeMu;
chain::node::Node* running = nullptr;  // guarded by nodeMu

int Init(const std::vector<std::string>& a) {
  if (a.size() != 5) return Fail("usage: init <data folder> <p2p port> <moniker>");
  auto node = chain::node::NewNode(a[4], "copyright", a[2], "", a[3], "0", "tcp://127.0.0.1:0", "127.0.0.1:0",
                                   nullptr);
  if (!node) return Fail(node.error().Text());
  if (auto r = (*node)->init(); !r) return Fail(r.error().Text());
  auto key = engine::p2p::LoadNodeKey((*node)->config->NodeKeyFile());
  if (!key) return Fail(key.error().Text());
  std::printf("%s\n", key->ID().c_str());
  return 0;
}

int Run(const std::vector<std::string>& a) {
  if (a.size() != 8 && a.size() != 12) {
    return Fail("usage: run <data folder> <p2p> <rpc> <rest> <metrics> <peers|-> [<propose> <prevote> <precommit> <commit>]");
  }
  const std::string& data = a[2];
  auto logger = chain::node::CreateLogger(data, "main:info,*:error", false);
  if (!logger) return Fail(logger.error().Text());
  auto made = chain::node::NewNode("chain-only", "copyright", data, "", a[3], a[4], "tcp://127.0.0.1:" + a[5],
                                   "127.0.0.1:" + a[6], *logger);
  if (!made) return Fail(made.error().Text());
  std::unique_ptr<chain::node::Node> node = std::move(*made);
  if (a[7] != "-") node->config->P2P->PersistentPeers = a[7];
  if (a.size() == 12) {
    auto& cs = *node->config->Consensus;
    engine::config::Duration* outs[] = {&cs.TimeoutPropose, &cs.TimeoutPrevote, &cs.TimeoutPrecommit,
                                         &cs.TimeoutCommit};
    for (size_t i = 0; i < 4; ++i) {
      auto ns = platform::gotext::ParseDuration(a[8 + i]);
      if (!ns || *ns < 0) return Fail("bad duration " + a[8 + i]);
      *outs[i] = std::chrono::nanoseconds(*ns);
    }
  }
  node->InitLog(false, 2);
  // The data files of the sensitive-word search lie beside the built program, in the working
  // folder the tests run from.
  node->SetSensitiveDir(std::filesystem::current_path());
  {
    std::lock_guard l(nodeMu);
    running = node.get();
  }
  if (auto r = node->DoStart(false, false); !r) return Fail(r.error().Text());
  std::printf("[ready] %s\n", node->GetNodeInfo().ID().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto trap = framework::server::TrapSignal([] {
    std::lock_guard l(nodeMu);
    if (running) running->Stop();
  });
  InitRegistries();
  if (args.size() >= 2 && args[1] == "init") return Init(args);
  if (args.size() >= 2 && args[1] == "run") return Run(args);
  return Fail("usage: chain_node_program init|run ...");
}
