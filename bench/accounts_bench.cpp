// The account routes beside their yardsticks, interleaved in three rounds so that both rows of a
// pair see the same load:
// - `/account/current` served by the local API's handler over a real `.cl`, driven by 64
//   keep-alive connections, beside the bare chain-bridge balance call made by 64 threads, both
//   against the same stand-in chain REST server on loopback (goal: ours at least 0.8 of its
//   rate); once against a chain that answers at once, where only the exchanges cost, once
//   against one that works 1 ms per answer as a real one reads its state; a third row makes
//   the route's own calls one after the other without the local API's exchange. The route
//   runs as in the program, whose bridge calls its own node's REST server: the stand-in's
//   stored height is the height its answers name and no block comes during a row, so the
//   route keeps the chain's answers; the row `BM_AccountCurrentEveryRequestANewBlock` has a
//   block stored before every request, so nothing is kept and each request asks the chain;
//   `BM_SelectedRowOnly64` is the route's look-up of the selected row alone (kept in memory
//   between account writes, read through the file's read pool after one, as in the program);
// - the challenge and certificate signature of node authorisation beside bare libsecp256k1
//   recoverable signing of the Keccak-256 digest of the same text (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <atomic>
#include <thread>
#include <vector>

#include "chain/db/index_dbs.h"
#include "client/api/accounts.h"
#include "client/api/services.h"
#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/search.h"
#include "client/util/aes/crypt.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
constexpr int kPerConnection = 25;
const std::string kAddress = "zuln1benchaccount";

// The chain REST server's two answers that `/account/current` needs, each after `work` (the
// time a real server spends reading the chain's state; none for the bare exchange).
struct StandInChain {
  explicit StandInChain(std::chrono::microseconds work) : work(work) { (void)server.Listen("127.0.0.1", 0); }
  std::chrono::microseconds work;
  http::Server server{[this](http::Request& req, http::ResponseWriter& w) {
    if (work.count() > 0) std::this_thread::sleep_for(work);
    w.Header().Set("Content-Type", "application/json");
    if (req.path.rfind("/bank/balances/", 0) == 0) {
      (void)w.Write(R"({"height":"5","result":[{"denom":"kqz","amount":"12.500000"}]})");
    } else {
      (void)w.Write(R"({"height":"5","result":{"id":"pub-1","account":"zuln1benchaccount","intro":"","update_time":""}})");
    }
  }};
  ~StandInChain() { server.Shutdown(200ms); }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server.Port()); }
};

struct Fixture {
  // `moving`: a new block is stored before every request.
  explicit Fixture(std::chrono::microseconds work, bool moving = false) : chain(work) {
    auto writer = ::chain::db::InitClientDb(dir.path.string() + "/.cl", false);
    auto crypt = client::util::aes::Crypt::Open(dir.path.string());
    // The file's read pool, as the program has it.
    readers = std::make_shared<platform::sql::ReadPool>(dir.path.string() + "/.cl");
    auto db = client::db::user::UserDb::Open(writer, std::make_shared<client::util::aes::Crypt>(*crypt), nullptr,
                                             [this] { return readers->Get(); });
    s.db.emplace(std::move(*db));
    client::db::user::Account a;
    a.Address = kAddress;
    a.Name = "bench";
    a.NickName = "bench";
    a.Tokens = {"kqz"};
    a.IsSelected = true;
    (void)s.db->InsertAccount(a);
    client::chain::BridgeOptions o;
    o.base = chain.Base();
    bridge = std::make_shared<client::chain::Bridge>(o);
    s.bridge = bridge;
    // The stand-in's answers name height 5.
    if (moving) {
      s.bridge_node_height = [this]() -> std::optional<int64_t> { return 5 + blocks.fetch_add(1); };
    } else {
      s.bridge_node_height = []() -> std::optional<int64_t> { return 5; };
    }
    client::api::AddAccountHandlers(set, s);
    const http::Handler* h = set.Find("account", "Current");
    api = std::make_unique<http::Server>(*h);
    (void)api->Listen("127.0.0.1", 0);
  }
  ~Fixture() { api->Shutdown(200ms); }
  platform::testing::TempDir dir{"zuln-accounts-bench"};
  std::shared_ptr<platform::sql::ReadPool> readers;
  StandInChain chain;
  std::shared_ptr<client::chain::Bridge> bridge;
  std::atomic<int64_t> blocks{0};
  client::api::Services s;
  client::api::HandlerSet set;
  std::unique_ptr<http::Server> api;
};

// An instant chain (the exchanges' own cost), and one that works 1 ms per answer.
Fixture& F(bool working = false) {
  static Fixture* instant = new Fixture(std::chrono::microseconds(0));
  static Fixture* slow = new Fixture(std::chrono::milliseconds(1));
  return working ? *slow : *instant;
}
// An instant chain that stores a new block before every request.
Fixture& Moving() {
  static Fixture* f = new Fixture(std::chrono::microseconds(0), true);
  return *f;
}

// Runs `fn` kPerConnection times on each of `connections` threads; the failures.
int Parallel(const std::function<bool(int)>& fn, int connections = kConnections) {
  std::atomic<int> failed{0};
  std::vector<std::thread> th;
  for (int t = 0; t < connections; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kPerConnection; ++i) {
        if (!fn(t)) ++failed;
      }
    });
  }
  for (auto& x : th) x.join();
  return failed.load();
}

void RunAccountCurrent(benchmark::State& state, Fixture& f) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<http::Client>());
  const std::string url = "http://127.0.0.1:" + std::to_string(f.api->Port()) + "/account/current";
  for (auto _ : state) {
    int failed = Parallel(
        [&](int t) {
          auto r = clients[t]->Get(url);
          return r && r->status == 200 && r->body.find("12.500000") != std::string::npos &&
                 r->body.find("pub-1") != std::string::npos;
        },
        n);
    if (failed) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * n * kPerConnection);
}

// The arguments: the number of connections (threads) at once, and 1 for the working chain.
void BM_AccountCurrent(benchmark::State& state) { RunAccountCurrent(state, F(state.range(1) != 0)); }
// At 64 connections, against the instant chain, a block before every request.
void BM_AccountCurrentEveryRequestANewBlock(benchmark::State& state) { RunAccountCurrent(state, Moving()); }

void BM_BridgeBalance(benchmark::State& state) {
  auto& f = F(state.range(1) != 0);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int failed = Parallel(
        [&](int) {
          auto r = client::chain::GetAccountTokenBalance(*f.bridge, kAddress, "kqz");
          return r && *r == "12.500000";
        },
        n);
    if (failed) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * n * kPerConnection);
}

// What the route asks of its neighbours, without the local API's own exchange: the selected
// row, the publisher and the balance, at the same concurrency (for reading the pair above).
void BM_CurrentCallsOnly64(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    int failed = Parallel([&](int) {
      auto user = f.s.db->GetCurrentAccount();
      auto pub = client::chain::GetPublisher(*f.bridge, kAddress);
      auto bal = client::chain::GetAccountTokenBalance(*f.bridge, kAddress, "kqz");
      return user && pub && bal;
    });
    if (failed) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kPerConnection);
}

// The route's own read of the selected row at the same concurrency, without any exchange.
void BM_SelectedRowOnly64(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    int failed = Parallel([&](int) { return f.s.db->GetCurrentAccount().has_value(); });
    if (failed) state.SkipWithError("a read failed");
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kPerConnection);
}

const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

void BM_ChallengeAndCertSign(benchmark::State& state) {
  for (auto _ : state) {
    const std::string msg = client::api::accounts::RandomString(64);
    auto sig = client::api::accounts::CertSign(msg, kKey);
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareKeccakAndSign(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  auto key = *platform::encoding::HexDecode(kKey);
  const std::string msg = client::api::accounts::RandomString(64);
  const std::string hex = platform::encoding::HexEncode(platform::ToBytes(msg));
  for (auto _ : state) {
    auto digest = platform::crypto::Keccak256(platform::ToBytes(hex));
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.data(), nullptr, nullptr)) {
      state.SkipWithError("sign failed");
    }
    std::array<uint8_t, 65> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
    benchmark::DoNotOptimize(out);
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations());
}

// Three rounds, each pair side by side; then one connection at a time, where the route's
// latency shows rather than the machine's capacity.
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_CurrentCallsOnly64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrentEveryRequestANewBlock)->Args({kConnections})->UseRealTime()->MinTime(2);
BENCHMARK(BM_ChallengeAndCertSign)->MinTime(1);
BENCHMARK(BM_BareKeccakAndSign)->MinTime(1);
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_CurrentCallsOnly64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrentEveryRequestANewBlock)->Args({kConnections})->UseRealTime()->MinTime(2);
BENCHMARK(BM_ChallengeAndCertSign)->MinTime(1);
BENCHMARK(BM_BareKeccakAndSign)->MinTime(1);
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 0})->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrent)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeBalance)->Args({kConnections, 1})->UseRealTime()->MinTime(2);
BENCHMARK(BM_CurrentCallsOnly64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrentEveryRequestANewBlock)->Args({kConnections})->UseRealTime()->MinTime(2);
BENCHMARK(BM_ChallengeAndCertSign)->MinTime(1);
BENCHMARK(BM_BareKeccakAndSign)->MinTime(1);
BENCHMARK(BM_SelectedRowOnly64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AccountCurrent)->Args({1, 0})->UseRealTime()->MinTime(1);
BENCHMARK(BM_BridgeBalance)->Args({1, 0})->UseRealTime()->MinTime(1);
BENCHMARK(BM_AccountCurrent)->Args({1, 1})->UseRealTime()->MinTime(1);
BENCHMARK(BM_BridgeBalance)->Args({1, 1})->UseRealTime()->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
