// Helpers shared by the chain state, block execution and evidence tests: a temporary LevelDB,
// a small in-process key-value application, a genesis of deterministic validators, signed
// commits, and a chain that makes, signs and applies blocks. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/abci/client/local_client.h"
#include "engine/abci/types/application.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/mempool/mock/mempool.h"
#include "engine/proxy/app_conn.h"
#include "engine/state/execution.h"
#include "engine/state/state.h"
#include "engine/state/store.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/genesis.h"
#include "engine/types/test_util.h"
#include "engine/types/vote.h"
#include "platform/kv/db.h"
#include "platform/testing/temp_dir.h"

namespace engine::state::testing {

using platform::testing::TempDir;

inline std::shared_ptr<platform::kv::DB> OpenDB(const TempDir& dir, std::string_view name) {
  auto db = platform::kv::NewDB(name, platform::kv::kGoLevelDBBackend, dir.path.string());
  if (!db) throw platform::Panic(db.error().Text());
  return *db;
}

// Transactions are "key=value" (or any bytes, stored under themselves). A transaction starting
// with "bad" is refused with code 5; "valset:<seed>:<power>" is answered at end block with that
// validator update; "params:<max bytes>" with a block parameter update. Commit answers an
// 8-byte big-endian count of committed transactions. Records every request it sees.
class KVApp final : public abci::types::BaseApplication {
 public:
  abci::types::ResponseBeginBlock BeginBlock(const abci::types::RequestBeginBlock& req) override {
    std::lock_guard lock(mu);
    beginBlocks.push_back(req);
    updates.clear();
    paramUpdate.reset();
    return {};
  }
  abci::types::ResponseDeliverTx DeliverTx(const abci::types::RequestDeliverTx& req) override {
    std::lock_guard lock(mu);
    std::string tx(req.Tx.begin(), req.Tx.end());
    delivered.push_back(tx);
    abci::types::ResponseDeliverTx res;
    if (tx.starts_with("bad")) {
      res.Code = 5;
      res.Log = "refused";
      return res;
    }
    if (tx.starts_with("valset:")) {
      auto a = tx.find(':', 7);
      auto key = types::testing::Key(static_cast<uint8_t>(std::stoi(tx.substr(7, a - 7))));
      abci::types::ValidatorUpdate u;
      u.PubKey.Type = "ed25519";
      auto pk = key.PubKey()->Bytes();
      u.PubKey.Data = platform::Bytes(pk.end() - 32, pk.end());
      u.Power = std::stoll(tx.substr(a + 1));
      updates.push_back(u);
    }
    if (tx.starts_with("params:")) {
      abci::types::ConsensusParams p;
      p.Block.emplace();
      p.Block->MaxBytes = std::stoll(tx.substr(7));
      p.Block->MaxGas = -1;
      paramUpdate = p;
    }
    ++txCount;
    res.Data = platform::ToBytes(tx.substr(0, 1));
    abci::types::Event ev;
    ev.Type = "app";
    libs::kv::Pair p;
    p.Key = platform::ToBytes("tx");
    p.Value = req.Tx;
    ev.Attributes.push_back(p);
    res.Events.push_back(ev);
    return res;
  }
  abci::types::ResponseEndBlock EndBlock(const abci::types::RequestEndBlock& req) override {
    std::lock_guard lock(mu);
    endBlockHeights.push_back(req.Height);
    statuses.push_back(req.Status ? *req.Status : abci::types::StatusMap{});
    abci::types::ResponseEndBlock res;
    res.ValidatorUpdates = updates;
    res.ConsensusParamUpdates = paramUpdate;
    return res;
  }
  abci::types::ResponseCommit Commit() override {
    std::lock_guard lock(mu);
    ++commits;
    abci::types::ResponseCommit res;
    for (int i = 7; i >= 0; --i) res.Data.push_back(static_cast<uint8_t>(txCount >> (8 * i)));
    return res;
  }

  std::mutex mu;
  std::vector<abci::types::RequestBeginBlock> beginBlocks;
  std::vector<std::string> delivered;
  std::vector<int64_t> endBlockHeights;
  std::vector<abci::types::StatusMap> statuses;
  std::vector<abci::types::ValidatorUpdate> updates;
  std::optional<abci::types::ConsensusParams> paramUpdate;
  int64_t txCount = 0;
  int commits = 0;
};

// The application's hash after `n` committed transactions.
inline platform::Bytes AppHashAfter(int64_t n) {
  platform::Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return b;
}

inline std::shared_ptr<proxy::AppConnConsensus> ConsensusConn(std::shared_ptr<abci::types::Application> app) {
  auto client = std::make_shared<abci::client::LocalClient>(
      std::make_shared<platform::concurrency::Mutex>(), std::move(app));
  return std::make_shared<proxy::AppConnConsensus>(client);
}

inline const platform::gotext::Time& GenesisTime() {
  static const auto t = platform::gotext::Time::Unix(1600000000, 0);
  return t;
}

// A genesis of validators made from key seeds 1..n with the given powers (10 each when empty).
inline types::GenesisDoc Genesis(int n, std::vector<int64_t> powers = {}) {
  InitCodec();
  types::GenesisDoc doc;
  doc.ChainID = "test-chain";
  doc.GenesisTime = GenesisTime();
  for (int i = 0; i < n; ++i) {
    types::GenesisValidator v;
    v.PubKey = types::testing::Key(static_cast<uint8_t>(i + 1)).PubKey();
    v.Power = powers.empty() ? 10 : powers[i];
    doc.Validators.push_back(v);
  }
  return doc;
}

// The key of the validator with `address` among seeds 1..32.
inline crypto::ed25519::PrivKeyEd25519 KeyOf(platform::ByteView address) {
  for (int s = 1; s <= 32; ++s) {
    auto k = types::testing::Key(static_cast<uint8_t>(s));
    if (platform::Bytes(k.PubKey()->Address()) == platform::Bytes(address.begin(), address.end())) return k;
  }
  throw platform::Panic("unknown test validator");
}

// A commit of `vals` for block `id` at `height`: every member precommits at time `t` + its
// index in milliseconds, except the members whose indexes are in `absent`.
inline types::CommitPtr SignCommit(const types::ValidatorSet& vals, const std::string& chainID,
                                   int64_t height, const types::BlockID& id,
                                   const platform::gotext::Time& t, std::vector<int> absent = {}) {
  std::vector<types::CommitSig> sigs;
  for (size_t i = 0; i < vals.Validators.size(); ++i) {
    if (std::find(absent.begin(), absent.end(), static_cast<int>(i)) != absent.end()) {
      sigs.push_back(types::CommitSig::NewAbsent());
      continue;
    }
    auto key = KeyOf(vals.Validators[i]->Address);
    types::Vote v;
    v.Type = types::SignedMsgType::kPrecommit;
    v.Height = height;
    v.Round = 0;
    v.BlockID = id;
    v.Timestamp = t.Add(static_cast<int64_t>(i) * 1000000);
    v.ValidatorAddress = vals.Validators[i]->Address;
    v.ValidatorIndex = static_cast<int64_t>(i);
    v.Signature = *key.Sign(v.SignBytes(chainID));
    sigs.push_back(types::CommitSigFromVote(&v));
  }
  return std::make_shared<types::Commit>(height, 0, id, std::move(sigs));
}

// Two conflicting signed prevotes of the validator with key seed `seed` at `height`.
inline types::EvidencePtr DuplicateVote(uint8_t seed, int64_t height, const std::string& chainID,
                                        const platform::gotext::Time& t) {
  auto key = types::testing::Key(seed);
  auto vote = [&](uint8_t fill) {
    auto v = std::make_shared<types::Vote>();
    v->Type = types::SignedMsgType::kPrevote;
    v->Height = height;
    v->Round = 0;
    v->BlockID = types::testing::MakeBlockID(fill);
    v->Timestamp = t;
    v->ValidatorAddress = key.PubKey()->Address();
    v->ValidatorIndex = 0;
    v->Signature = *key.Sign(v->SignBytes(chainID));
    return v;
  };
  return types::NewDuplicateVoteEvidence(key.PubKey(), vote(1), vote(2));
}

// A chain over a state database and an executor: makes the next block on top of the current
// state, applies it and signs its commit, one second after the previous block.
struct Chain {
  std::shared_ptr<platform::kv::DB> db;
  std::shared_ptr<KVApp> app = std::make_shared<KVApp>();
  std::shared_ptr<proxy::AppConnConsensus> conn = ConsensusConn(app);
  std::shared_ptr<mempool::Mempool> mempool = std::make_shared<mempool::mock::Mempool>();
  std::shared_ptr<EvidencePool> evpool = std::make_shared<MockEvidencePool>();
  std::unique_ptr<BlockExecutor> exec;
  State state;
  types::CommitPtr lastCommit = std::make_shared<types::Commit>();

  Chain(std::shared_ptr<platform::kv::DB> d, types::GenesisDoc doc) : db(std::move(d)) {
    auto s = LoadStateFromDBOrGenesisDoc(*db, doc);
    if (!s) throw platform::Panic(s.error().Text());
    state = std::move(*s);
    exec = std::make_unique<BlockExecutor>(db, nullptr, conn, mempool, evpool);
  }

  void Reset() { exec = std::make_unique<BlockExecutor>(db, nullptr, conn, mempool, evpool); }

  // The next block, valid on top of the state.
  std::shared_ptr<types::Block> Next(types::Txs txs = {}, types::EvidenceList ev = {}) {
    const int64_t h = state.LastBlockHeight + 1;
    auto proposer = state.Validators->Validators.front()->Address;
    return state.MakeBlock(h, std::move(txs), lastCommit, std::move(ev), proposer).first;
  }

  static types::BlockID IDOf(types::Block& b) {
    auto parts = b.MakePartSet(types::kBlockPartSizeBytes);
    return types::BlockID{b.Hash(), parts->Header()};
  }

  // Applies `block` and signs its commit; the error of ApplyBlock, if any.
  platform::Result<void> Apply(const std::shared_ptr<types::Block>& block) {
    auto id = IDOf(*block);
    auto next = exec->ApplyBlock(state, id, block);
    if (!next) return std::unexpected(next.error());
    state = std::move(*next);
    lastCommit = SignCommit(*state.LastValidators, state.ChainID, block->Header.Height, id,
                            block->Header.Time.Add(1000000000));
    return {};
  }

  void ApplyNext(types::Txs txs = {}) {
    auto r = Apply(Next(std::move(txs)));
    if (!r) throw platform::Panic(r.error().Text());
  }
};

inline types::Txs Txs(std::initializer_list<std::string_view> list) {
  types::Txs out;
  for (auto s : list) out.push_back(platform::ToBytes(s));
  return out;
}

}  // namespace engine::state::testing
