// Transactions per second through the REST transaction path (sign with a wallet key file, guard
// row on the client database, synchronous broadcast to a running local node), each thread with
// an account of its own, beside bcrypt of cost 12 alone with the same number of threads. Both
// take their bcrypt work from the one bounded pool, so the path's rate divided by the bcrypt
// rate shows what the rest of the path costs; the goal is at least 0.8.
//
// The accounts are new wallets that hold no coins on the chain, so the node's check refuses each
// transaction after the broadcast (reply code not 0): every step of the path still runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "chain/db/db.h"
#include "chain/node/app.h"
#include "chain/node/chain_node.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/rest.h"
#include "chain/node/types/msgs.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/types/address.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/bip39.h"
#include "platform/crypto/random.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace rest = chain::node::client::rest;

const std::string kPassword = "bench-password";

int Threads() { return int(2 * std::max<size_t>(1, platform::crypto::bcrypt::PoolSize())); }

// A running single-validator node, a key folder with one wallet per thread and the client
// database, made once for the program.
struct Fixture {
  Fixture() {
    chain::node::InitApp();
    framework::crypto::keys::InitCodec();
    const std::string data = (dir.path / ".data").string();
    auto logger = chain::node::CreateLogger(data, "*:error", false);
    if (!logger) {
      error = logger.error().Text();
      return;
    }
    auto n = chain::node::NewNode("bench", "copyright", data, "", "0", "0", "tcp://127.0.0.1:0", "127.0.0.1:0",
                                  *logger);
    if (!n) {
      error = n.error().Text();
      return;
    }
    node = std::move(*n);
    node->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
    if (auto r = node->DoStart(false, false); !r) {
      error = r.error().Text();
      return;
    }
    while (node->GetBlockHeight() < 2) std::this_thread::sleep_for(10ms);

    cdc = chain::node::MakeCodec();
    ctx.Codec = cdc.get();
    ctx = ctx.WithNodeURI(node->node->RPCListenAddresses().front());
    ctx.HomeDir = (dir.path / "home").string();
    auto s = std::make_shared<rest::Services>();
    s->dbs = chain::db::IndexDbs::initDb(chain::db::MakePaths(dir.path), false);
    services = s;

    auto am = framework::crypto::keys::NewAccountManage("zuln", ctx.HomeDir);
    if (!am) {
      error = am.error().Text();
      return;
    }
    for (int i = 0; i < Threads(); ++i) {
      addresses.push_back("");
      auto entropy = platform::crypto::bip39::NewEntropy(256);
      auto mnemonic = entropy ? platform::crypto::bip39::NewMnemonic(*entropy) : std::unexpected(entropy.error());
      if (!mnemonic) {
        error = mnemonic.error().Text();
        return;
      }
      auto a = (*am)->CreateAccount("w" + std::to_string(i), *mnemonic, kPassword);
      if (!a) {
        error = a.error().Text();
        return;
      }
      addresses.back() = framework::types::AccAddress((*a)->GetPubKey()->Address()).String();
    }
  }
  ~Fixture() {
    services.reset();
    if (node) node->Stop();
  }

  platform::testing::TempDir dir{"zuln-rest-tx-bench"};
  std::unique_ptr<chain::node::Node> node;
  std::unique_ptr<platform::amino::Codec> cdc;
  rest::CLIContext ctx;
  std::shared_ptr<rest::Services> services;
  std::vector<std::string> addresses;  // of wallet "w<i>"
  std::string error;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_TxPath(benchmark::State& state) {
  auto& f = TheFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string name = "w" + std::to_string(state.thread_index());
  // Each thread signs with its own wallet for its own address, so no two threads meet at one
  // guard row.
  const std::string from = f.addresses[size_t(state.thread_index())];
  // Sequences never repeat across the library's repeated runs, so the guard never holds one.
  static std::atomic<uint64_t> sequence{1};
  int64_t refused = 0;
  for (auto _ : state) {
    framework::types::rest::BaseReq br;
    br.From = from;
    br.ChainID = "copyright";
    br.Sequence = sequence.fetch_add(1);
    br.Fees = framework::types::StandardCoins{{"kqz", "1"}};
    auto msg = std::make_shared<chain::node::types::MsgAccountBind>();
    msg->Id = "bench";
    msg->Intro = "bench";
    msg->Creator = *framework::types::AccAddressFromBech32(from);
    platform::http::ResponseRecorder w;
    auto out = rest::writegeneratestdtxresponsesign(w, f.ctx, *f.services, br, {msg}, name, kPassword);
    if (out.hash.empty()) {
      state.SkipWithError(out.error ? out.error->c_str() : "no broadcast");
      break;
    }
    refused += out.error ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused_by_check"] = double(refused);
}
BENCHMARK(BM_TxPath)->Threads(Threads())->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);

void BM_BcryptCost12(benchmark::State& state) {
  const auto salt = platform::crypto::RandomBytes(16);
  for (auto _ : state) {
    auto h = platform::crypto::bcrypt::Hash(platform::AsBytes(kPassword), salt, 12);
    if (!h) state.SkipWithError(h.error().Text().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptCost12)->Threads(Threads())->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
