// Signed transfers committed per second: through the program's chain node (single validator)
// by `broadcast_tx_sync` on its RPC listener from several clients at once (one sender account
// per transfer) until every one is in a block, beside the same transfers handed to the chain
// application's DeliverTx alone (begin, deliveries, end and commit of each block, no engine).
// "broadcast_share" is the part of the node's time spent handing the transfers over; the rest is
// the wait for the blocks that still had to take the last of them.
//
// The argument is the node's commit time-out in milliseconds (the other consensus time-outs keep
// the node's settings but propose, 1 s). With 0 the node starts the next block as soon as one
// is committed: blocks take what arrived meanwhile (500-800 transfers here), each pays the
// commit's synced writes while admission waits for the pool's lock, and most transfers are
// checked a second time by the recheck after the block before theirs. With 300 ms, transfers
// that arrive while the node waits go into the next block without a recheck, and blocks grow to
// 1,300-2,000 transfers and more ("transfers_per_block"). The DeliverTx-alone rounds use blocks
// of 500, the size of the first kind (blocks of 2,000 make them a few per cent faster). The
// clock includes the last wait and block either way.
//
// What the benchmark sets, and what it leaves to the node:
// - transfers: 4,000 per round, each of 1 base unit from a sender account of its own (funded
//   with 10 units by one committed transaction of the genesis account first), gas 200,000, no
//   fee; sent by 8 client threads, each on its own RPC connection, one `broadcast_tx_sync` after
//   another; one round per commit time-out; the memory of verified signatures is emptied
//   before each round's clock starts, so each round's admissions verify its signatures in full;
// - node: `NewNode("bench", "copyright", <temporary folder>, seeds "", P2P port "0", RPC port
//   "0", API "tcp://127.0.0.1:0", Prometheus "127.0.0.1:0")`, P2P listening on
//   tcp://127.0.0.1:0, log level "*:error";
// - consensus: commit time-out the argument (0 or 300 ms), propose 1 s; the node's own settings
//   for the rest (propose delta 0.5 s, prevote and precommit 1 s with 0.5 s deltas, skip commit
//   time-out off, empty blocks on at interval 0);
// - mempool: the node's settings (recheck on, broadcast on, no write-ahead log, 5,000
//   transactions, 1 GiB, cache of 10,000, 1 MiB per transaction);
// - yardstick (`BM_TransfersDeliverTxAlone`): the same transfers as the node's rounds, on the
//   chain application with its index, 3 rounds, each on a new chain: 4,000 sender accounts of
//   their own, funded with 10 units each by one committed transaction of a genesis account
//   first, each sending 1 unit (gas 200,000, no fee) to the one recipient of the node's rounds,
//   in blocks of 500. Keys, the funding block and the signatures are made before the clock
//   starts; the memory of verified signatures is emptied then too, so every signature is
//   verified in full at its delivery (the node verifies at admission and finds it there);
// - the former yardstick (`BM_TransfersDeliverTxAloneOneSender`), kept beside it to show the
//   difference: 3 rounds of 4,000 transfers from ONE funded account (sequences 0-3,999) to a new
//   recipient each round, in blocks of 500. Its sender's and recipient's accounts are read from
//   the tree once per block, and every later transfer of the block finds them in the block's
//   cache; the commit writes back those two. The node's 4,000 senders (and the yardstick's) are
//   4,000 accounts, each read from the tree once and written back by the commit of its block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chain/node/chain_node.h"
#include "chain/node/init.h"
#include "chain/testutil/app_fixture.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "engine/node/node.h"
#include "engine/rpc/client/http.h"
#include "framework/codec/codec.h"
#include "framework/crypto/keys/keybase_base.h"
#include "framework/types/config.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace ft = framework::types;
namespace at = framework::x::auth::types;
namespace tu = framework::x::testutil;
namespace ct = chain::testutil;

constexpr int kTransfers = 4000;
// Clients sending at once, as the node's users do; each sends its share in order.
constexpr int kSenders = 8;

// The genesis account of a node's first start, with its key derived from the stored mnemonic.
struct GenesisKey : tu::TestKey {
  explicit GenesisKey(const platform::Bytes& secret) : tu::TestKey(1) {
    std::array<uint8_t, 32> k{};
    std::copy_n(secret.begin(), 32, k.begin());
    priv = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
    pub = priv->PubKey();
    auto a = pub->Address();
    addr = ft::AccAddress(platform::Bytes(a.begin(), a.end()));
  }
};

// A key of its own for each sender (index below 2^24).
struct IndexedKey : tu::TestKey {
  explicit IndexedKey(uint32_t i) : tu::TestKey(1) {
    std::array<uint8_t, 32> k{};
    k[0] = 1;
    k[29] = uint8_t(i >> 16);
    k[30] = uint8_t(i >> 8);
    k[31] = uint8_t(i);
    priv = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
    pub = priv->PubKey();
    auto a = pub->Address();
    addr = ft::AccAddress(platform::Bytes(a.begin(), a.end()));
  }
};

platform::Bytes Encode(const platform::amino::Codec& cdc, const at::StdTx& tx) {
  auto bz = at::DefaultTxEncoder(cdc)(std::make_shared<at::StdTx>(tx));
  if (!bz) throw platform::Panic(bz.error().Text());
  return *bz;
}

std::vector<platform::Bytes> Transfers(const platform::amino::Codec& cdc, const tu::TestKey& from, uint64_t number,
                                       const ft::AccAddress& to, int n, uint64_t firstSequence = 0) {
  std::vector<platform::Bytes> out;
  for (int i = 0; i < n; ++i) {
    auto tx = tu::SignedTx({tu::SendMsg(from.addr, to, 1)}, at::NewStdFee(200000, {}), {{&from, number, firstSequence + uint64_t(i)}});
    auto bz = at::DefaultTxEncoder(cdc)(std::make_shared<at::StdTx>(tx));
    if (!bz) throw platform::Panic(bz.error().Text());
    out.push_back(*bz);
  }
  return out;
}

// Blocks of the size the node's blocks reach in the broadcast rounds at a commit time-out of 0.
constexpr size_t kPerBlock = 500;

// Delivers the transfers in blocks of kPerBlock from the given height on; the seconds it took.
double DeliverInBlocks(benchmark::State& state, ct::AppFixture& f, const std::vector<platform::Bytes>& txs,
                       int64_t height) {
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < txs.size(); i += kPerBlock) {
    std::vector<platform::Bytes> block(txs.begin() + i, txs.begin() + std::min(txs.size(), i + kPerBlock));
    for (const auto& r : f.Block(height++, block)) {
      if (r.Code != 0) state.SkipWithError(r.Log.c_str());
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TransfersDeliverTxAlone(benchmark::State& state) {
  tu::TestKey val(1), a(2), to(9);
  std::vector<IndexedKey> senders;
  for (int i = 0; i < kTransfers; ++i) senders.emplace_back(uint32_t(i));
  std::vector<ft::MsgPtr> funding;
  for (const auto& s : senders) funding.push_back(tu::SendMsg(a.addr, s.addr, 10));
  double seconds = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ct::AppFixture f;
    f.InitChain(ct::AppState(f.app->Codec(), {{&val, 1'000'000'000'000}, {&a, 1'000'000'000'000}}, &val, 500'000'000));
    f.Block(1, {});
    const auto fund = f.Block(2, {f.Encode(tu::SignedTx(funding, at::NewStdFee(100'000'000, {}), {{&a, f.Number(a.addr), 0}}))});
    if (fund[0].Code != 0) return state.SkipWithError(fund[0].Log.c_str());
    const uint64_t firstNumber = f.Number(senders[0].addr);  // the senders were numbered in message order
    std::vector<platform::Bytes> txs;
    for (int i = 0; i < kTransfers; ++i) {
      txs.push_back(f.Encode(tu::SignedTx({tu::SendMsg(senders[i].addr, to.addr, 1)}, at::NewStdFee(200000, {}),
                                          {{&senders[i], firstNumber + uint64_t(i), 0}})));
    }
    // Every round delivers the same bytes on a new chain: none may find its signature verified.
    engine::crypto::secp256k1::ForgetVerifiedSignatures();
    state.ResumeTiming();
    seconds += DeliverInBlocks(state, f, txs, 3);
    delivered += int64_t(txs.size());
    state.PauseTiming();
    if (f.Balance(to.addr) != kTransfers) return state.SkipWithError("the recipient did not get every transfer");
    state.ResumeTiming();
  }
  state.counters["transfers_per_second"] = delivered / seconds;
}
BENCHMARK(BM_TransfersDeliverTxAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransfersDeliverTxAloneOneSender(benchmark::State& state) {
  tu::TestKey val(1), a(2);
  double seconds = 0;
  int64_t delivered = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new recipient each round, so no round repeats the signed bytes of another (the node
    // remembers signatures it has verified; nothing here may be verified before it is delivered).
    tu::TestKey b(3 + round++);
    ct::AppFixture f;
    f.InitChain(ct::AppState(f.app->Codec(), {{&val, 1'000'000'000'000}, {&a, 1'000'000'000'000}}, &val, 500'000'000));
    f.Block(1, {});
    auto txs = Transfers(f.app->Codec(), a, f.Number(a.addr), b.addr, kTransfers);
    state.ResumeTiming();
    seconds += DeliverInBlocks(state, f, txs, 2);
    delivered += int64_t(txs.size());
  }
  state.counters["transfers_per_second"] = delivered / seconds;
}
BENCHMARK(BM_TransfersDeliverTxAloneOneSender)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransfersBroadcastTxSync(benchmark::State& state) {
  engine::crypto::cryptoamino::InitCodecs();
  framework::codec::InitCdc();
  platform::testing::TempDir dir;
  const std::string data = (dir.path / ".data").string();
  auto logger = chain::node::CreateLogger(data, "*:error", false);
  if (!logger) return state.SkipWithError(logger.error().Text().c_str());
  auto n = chain::node::NewNode("bench", "copyright", data, "", "0", "0", "tcp://127.0.0.1:0", "127.0.0.1:0", *logger);
  if (!n) return state.SkipWithError(n.error().Text().c_str());
  auto& cs = *(*n)->config->Consensus;
  cs.TimeoutCommit = std::chrono::milliseconds(state.range(0));
  cs.TimeoutPropose = 1s;
  (*n)->config->P2P->ListenAddress = "tcp://127.0.0.1:0";
  if (auto r = (*n)->DoStart(false, false); !r) return state.SkipWithError(r.error().Text().c_str());
  while ((*n)->GetBlockHeight() < 2) std::this_thread::sleep_for(10ms);

  // The genesis account's key from the mnemonic the first start stored.
  std::ifstream secretFile(data + "/config/genesis_account.txt");
  std::string line, mnemonic;
  while (std::getline(secretFile, line)) {
    if (line.rfind("mnemonic: ", 0) == 0) mnemonic = line.substr(10);
  }
  auto secret = framework::crypto::keys::StdDeriveKey(mnemonic, "", ft::GetConfig().GetFullFundraiserPath(), "secp256k1");
  if (!secret) return state.SkipWithError(secret.error().Text().c_str());
  GenesisKey from(*secret);
  auto addrs = (*n)->GetNode()->RPCListenAddresses();
  if (addrs.empty()) return state.SkipWithError("no RPC listener");
  auto client = engine::rpc::client::HTTP::New("tcp://" + addrs[0], "/websocket");
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  auto acc = (*client)->ABCIQuery(
      "custom/acc/account",
      engine::libs::bytes::HexBytes(platform::ToBytes(R"({"Address":")" + from.addr.String() + R"("})")));
  if (!acc || (*acc)->Response.Code != 0) return state.SkipWithError("account query failed");
  auto accJSON = nlohmann::json::parse(platform::AsStringView((*acc)->Response.Value), nullptr, false);
  auto field = [&](const char* name) {
    const auto& f = accJSON["value"][name];
    return std::stoull(f.is_string() ? f.get<std::string>() : f.dump());
  };
  const uint64_t number = field("account_number");
  const uint64_t sequence = field("sequence");  // the genesis transaction used the first
  tu::TestKey to(9);

  // The engine takes one transaction per account and block (a second one with the next sequence
  // is refused until the first is committed), so every transfer has a sender of its own: one
  // committed transaction first funds them all.
  auto cdc = chain::node::MakeCodec();
  std::vector<IndexedKey> senders;
  std::vector<ft::MsgPtr> funding;
  for (int i = 0; i < kTransfers; ++i) {
    senders.emplace_back(uint32_t(i));
    funding.push_back(tu::SendMsg(from.addr, senders.back().addr, 10));
  }
  auto fund = Encode(*cdc, tu::SignedTx(funding, at::NewStdFee(100'000'000, {}), {{&from, number, sequence}}));
  auto funded = (*client)->BroadcastTxSync(fund);
  if (!funded || (*funded)->Code != 0) {
    return state.SkipWithError(funded ? (*funded)->Log.c_str() : funded.error().Text().c_str());
  }
  const platform::Bytes fundHash = engine::crypto::tmhash::Sum(fund);
  while (!(*client)->Tx(fundHash, false)) std::this_thread::sleep_for(5ms);
  auto first = (*client)->ABCIQuery(
      "custom/acc/account",
      engine::libs::bytes::HexBytes(platform::ToBytes(R"({"Address":")" + senders[0].addr.String() + R"("})")));
  if (!first || (*first)->Response.Code != 0) return state.SkipWithError("account query failed");
  accJSON = nlohmann::json::parse(platform::AsStringView((*first)->Response.Value), nullptr, false);
  const uint64_t firstNumber = field("account_number");  // the senders were numbered in message order

  double seconds = 0, broadcasting = 0;
  int64_t committed = 0, blocks = 0;
  for (auto _ : state) {  // one round: the senders' sequences are used up after it
    state.PauseTiming();
    std::vector<platform::Bytes> txs;
    for (int i = 0; i < kTransfers; ++i) {
      txs.push_back(Encode(*cdc, tu::SignedTx({tu::SendMsg(senders[i].addr, to.addr, 1)}, at::NewStdFee(200000, {}),
                                              {{&senders[i], firstNumber + uint64_t(i), 0}})));
    }
    const int64_t startHeight = (*n)->GetBlockHeight();
    // Each commit time-out's round sends the same bytes (the senders and their account numbers
    // are the same on every new node), and the memory of verified signatures is the process's:
    // without this, the second round's admissions would find the first round's signatures
    // verified. Emptied here as for the DeliverTx-alone rounds, so each round verifies its own.
    engine::crypto::secp256k1::ForgetVerifiedSignatures();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // Sender k sends transfers k, k + kSenders, ... one after another on its own connection.
    std::vector<std::string> failures(kSenders);
    {
      std::vector<std::jthread> workers;
      for (int k = 0; k < kSenders; ++k) {
        workers.emplace_back([&, k] {
          auto c = engine::rpc::client::HTTP::New("tcp://" + addrs[0], "/websocket");
          if (!c) {
            failures[k] = c.error().Text();
            return;
          }
          for (size_t i = size_t(k); i < txs.size(); i += kSenders) {
            auto r = (*c)->BroadcastTxSync(txs[i]);
            if (!r || (*r)->Code != 0) {
              failures[k] = "transfer " + std::to_string(i) + ": " + (r ? (*r)->Log : r.error().Text());
              return;
            }
          }
        });
      }
    }
    for (const auto& f : failures) {
      if (!f.empty()) return state.SkipWithError(f.c_str());
    }
    broadcasting += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The mempool hands transactions to blocks in the order it took them, and each sender's
    // transfers arrived in its order, so the round is committed when every sender's last
    // transfer is in a block; the clock stops there. Then (untimed) every transfer must be in a
    // block no later than the last of those, and delivered without error.
    int64_t lastHeight = 0;
    for (int k = 0; k < kSenders; ++k) {
      size_t i = size_t(k) + (txs.size() - 1 - size_t(k)) / kSenders * kSenders;
      auto found = (*client)->Tx(engine::crypto::tmhash::Sum(txs[i]), false);
      while (!found) {
        std::this_thread::sleep_for(1ms);
        found = (*client)->Tx(engine::crypto::tmhash::Sum(txs[i]), false);
      }
      lastHeight = std::max(lastHeight, int64_t((*found)->Height));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    for (size_t i = 0; i < txs.size(); ++i) {
      auto found = (*client)->Tx(engine::crypto::tmhash::Sum(txs[i]), false);
      if (!found || int64_t((*found)->Height) > lastHeight || (*found)->TxResult.Code != 0) {
        const std::string why = "transfer " + std::to_string(i) + " was not committed with the last one";
        return state.SkipWithError(why.c_str());
      }
    }
    state.ResumeTiming();
    committed += int64_t(txs.size());
    blocks += lastHeight - startHeight;
  }
  state.counters["transfers_per_second"] = committed / seconds;
  // Where the time went: handing the transfers over, and the wait for the last blocks after it.
  state.counters["broadcast_share"] = broadcasting / seconds;
  // How many transfers a block took: the per-block work (commit, synced writes, begin and end
  // block) is shared by this many.
  state.counters["transfers_per_block"] = blocks > 0 ? double(committed) / double(blocks) : 0;
  (*n)->Stop();
}
BENCHMARK(BM_TransfersBroadcastTxSync)->Arg(0)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
