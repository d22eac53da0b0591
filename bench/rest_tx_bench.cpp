// Transactions per second through the REST transaction path (sign with a wallet key file, guard
// row on the client database, synchronous broadcast to a running local node), each thread with
// an account of its own, beside bcrypt of cost 12 alone with the same number of threads. Both
// take their bcrypt work from the one bounded pool, so the path's rate divided by the bcrypt
// rate shows what the rest of the path costs; the goal is at least 0.8.
//
// The accounts are new wallets that hold no coins on the chain, so the node's check refuses each
// transaction after the broadcast (reply code not 0): every step of the path still runs.
//
// The transfer benchmark sends signed transfers through the route POST "/copyright/transfer"
// (request reading, the route's checks, the balance query, signing, the guard row, the broadcast
// and the pending "trade_infor" row) and counts accepted ones only: every thread owns a few funded
// accounts and sends from them in turn with each account's right sequence. The node's check takes
// one transaction per account and block, so a thread that comes back to an account before its
// last transfer is in a block waits for it, and that wait is part of the figure. At the end every
// account's sequence on the chain must have reached the number of transfers it sent, so each
// counted transfer was committed. Its rate against the bcrypt rate has the same goal, 0.8.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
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
#include "platform/http/body_reader.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"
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
    // Blocks come as fast as a local network makes them, so an accepted transfer is committed
    // within a fraction of a second rather than the production commit time.
    auto& cs = *node->config->Consensus;
    cs.TimeoutPropose = 1s;
    cs.TimeoutPrevote = 200ms;
    cs.TimeoutPrecommit = 200ms;
    cs.TimeoutCommit = 100ms;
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
    router.reset();
    services.reset();
    if (node) node->Stop();
  }

  // The account's number and sequence on the chain.
  std::pair<uint64_t, uint64_t> Account(const std::string& address) const {
    auto r = ctx.QueryWithData("custom/acc/account", platform::ToBytes(R"({"Address":")" + address + R"("})"));
    if (!r) return {0, 0};
    auto j = nlohmann::json::parse(std::string(r->value.begin(), r->value.end()), nullptr, false);
    if (!j.is_object() || !j["value"].is_object()) return {0, 0};
    auto num = [](const nlohmann::json& n) -> uint64_t {
      return n.is_string() ? std::stoull(n.get<std::string>()) : n.is_number() ? n.get<uint64_t>() : 0;
    };
    return {num(j["value"]["account_number"]), num(j["value"]["sequence"])};
  }

  // The route table, and the transfer wallets ("t<i>", kTransferAccounts per thread) holding 100
  // kqz each from the genesis wallet, once.
  static constexpr int kTransferAccounts = 3;
  void PrepareTransfers() {
    std::call_once(transfersOnce, [&] {
      router = std::make_unique<platform::http::Router>();
      rest::RegisterRoutesWith(ctx, *router, "copyright", services);
      const size_t count = size_t(Threads() * kTransferAccounts);
      transferAddresses.assign(count, "");
      transferNumbers.assign(count, 0);
      transferSequences.assign(count, 0);
      {
        // Key files are written under the key folder's lock; their bcrypt work runs in parallel.
        std::vector<std::string> errors(count);
        std::vector<std::thread> makers;
        const size_t ways = std::max<size_t>(1, platform::crypto::bcrypt::PoolSize());
        for (size_t w = 0; w < ways; ++w) {
          makers.emplace_back([&, w] {
            auto am = framework::crypto::keys::NewAccountManage("zuln", ctx.HomeDir);
            for (size_t i = w; i < count && am; i += ways) {
              auto entropy = platform::crypto::bip39::NewEntropy(256);
              auto mnemonic =
                  entropy ? platform::crypto::bip39::NewMnemonic(*entropy) : std::unexpected(entropy.error());
              auto a = mnemonic ? (*am)->CreateAccount("t" + std::to_string(i), *mnemonic, kPassword)
                                : std::unexpected(mnemonic.error());
              if (!a) {
                errors[i] = a.error().Text();
                continue;
              }
              transferAddresses[i] = framework::types::AccAddress((*a)->GetPubKey()->Address()).String();
            }
            if (!am) errors[w] = am.error().Text();
          });
        }
        for (auto& t : makers) t.join();
        for (const auto& e : errors) {
          if (!e.empty()) {
            transferError = "wallets: " + e;
            return;
          }
        }
      }
      const std::string data = (dir.path / ".data").string();
      std::string name, password, address;
      std::ifstream secret(dir.path / ".data" / "config" / "genesis_account.txt");
      for (std::string line; std::getline(secret, line);) {
        if (line.rfind("name: ", 0) == 0) name = line.substr(6);
        if (line.rfind("address: ", 0) == 0) address = line.substr(9);
        if (line.rfind("password: ", 0) == 0) password = line.substr(10);
      }
      auto genesis = ctx;
      genesis.HomeDir = data;  // the genesis wallet's key folder
      auto [number, sequence] = Account(address);
      // One transaction with a transfer to every wallet: the node's check takes one transaction
      // per account and block.
      framework::types::rest::BaseReq br;
      br.From = address;
      br.ChainID = "copyright";
      br.AccountNumber = number;
      br.Sequence = sequence;
      br.Gas = "20000000";
      br.Fees = framework::types::StandardCoins{{"kqz", "1"}};
      std::vector<framework::types::MsgPtr> msgs;
      for (const auto& to : transferAddresses) {
        auto msg = std::make_shared<chain::node::types::MsgCopyrightTransfer>();
        msg->FromAddress = *framework::types::AccAddressFromBech32(address);
        msg->ToAddress = *framework::types::AccAddressFromBech32(to);
        msg->Amount = *framework::types::ParseCoins("100kqz");
        msgs.push_back(msg);
      }
      platform::http::ResponseRecorder w;
      auto out = rest::writegeneratestdtxresponsesign(w, genesis, *services, br, msgs, name, password);
      if (!out.Accepted()) {
        transferError = "funding: " + out.error.value_or("answered");
        return;
      }
      const auto limit = std::chrono::steady_clock::now() + 120s;
      for (size_t i = 0; i < count; ++i) {
        while (!rest::judgeBalance(ctx, transferAddresses[i],
                                   framework::types::NewCoin("kqz", framework::types::Int::NewInt(1)))
                    .first) {
          if (std::chrono::steady_clock::now() > limit) {
            transferError = "funding: no coins arrived";
            return;
          }
          std::this_thread::sleep_for(50ms);
        }
        std::tie(transferNumbers[i], transferSequences[i]) = Account(transferAddresses[i]);
      }
    });
  }

  // Waits until the account's sequence on the chain is `sequence` (its transactions so far are
  // committed); false after `limit`.
  bool AwaitSequence(const std::string& address, uint64_t sequence, std::chrono::steady_clock::duration limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Account(address).second < sequence) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  platform::testing::TempDir dir{"zuln-rest-tx-bench"};
  std::unique_ptr<chain::node::Node> node;
  std::unique_ptr<platform::amino::Codec> cdc;
  rest::CLIContext ctx;
  std::shared_ptr<rest::Services> services;
  std::vector<std::string> addresses;  // of wallet "w<i>"
  std::string error;
  std::once_flag transfersOnce;
  std::unique_ptr<platform::http::Router> router;
  std::string transferError;
  // Of the transfer wallets "t<i>": address, account number and the next sequence to send. Thread
  // t owns entries t * kTransferAccounts onwards; only it touches them.
  std::vector<std::string> transferAddresses;
  std::vector<uint64_t> transferNumbers, transferSequences;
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

void BM_TransferRoute(benchmark::State& state) {
  auto& f = TheFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  f.PrepareTransfers();
  if (!f.transferError.empty()) {
    state.SkipWithError(f.transferError.c_str());
    return;
  }
  const size_t first = size_t(state.thread_index()) * Fixture::kTransferAccounts;
  int64_t waits = 0;
  size_t turn = 0;
  for (auto _ : state) {
    const size_t me = first + turn++ % Fixture::kTransferAccounts;
    const std::string& from = f.transferAddresses[me];
    const std::string& to = f.transferAddresses[(me + 1) % f.transferAddresses.size()];
    uint64_t& sequence = f.transferSequences[me];
    // The account's previous transfer must be in a block before the next is checked.
    if (f.Account(from).second < sequence) {
      ++waits;
      if (!f.AwaitSequence(from, sequence, 60s)) {
        state.SkipWithError("a transfer was not committed within 60 s");
        break;
      }
    }
    const std::string body = R"({"base_req":{"from":")" + from + R"(","chain_id":"copyright","account_number":")" +
                             std::to_string(f.transferNumbers[me]) + R"(","sequence":")" + std::to_string(sequence) +
                             R"(","fees":[{"denom":"kqz","amount":"0.01"}]},"from":")" + from + R"(","to":")" + to +
                             R"(","amount":"0.5kqz","wallet":{"from_name":"t)" + std::to_string(me) +
                             R"(","passphrase":")" + kPassword + R"("}})";
    platform::http::Request req;
    req.method = "POST";
    (void)req.SetTarget("/copyright/transfer");
    req.SetBody(std::make_unique<platform::http::StringBodyReader>(body));
    platform::http::ResponseRecorder w;
    f.router->ServeHTTP(req, w);
    if (w.Code() != 200) {
      const std::string text = "transfer refused: " + w.Body();
      state.SkipWithError(text.c_str());
      break;
    }
    ++sequence;
  }
  // Every accepted transfer of this thread's accounts is committed before the run counts.
  for (size_t k = 0; k < size_t(Fixture::kTransferAccounts) && !state.error_occurred(); ++k) {
    if (!f.AwaitSequence(f.transferAddresses[first + k], f.transferSequences[first + k], 60s)) {
      state.SkipWithError("an accepted transfer was not committed within 60 s");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["waits_for_block"] = double(waits);
}
BENCHMARK(BM_TransferRoute)->Threads(Threads())->UseRealTime()->MinTime(12.0)->Unit(benchmark::kMillisecond);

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
