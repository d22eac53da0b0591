// A network of engine nodes in one process, for tests and benchmarks: each node is assembled
// from its parts (LevelDB state, block and evidence stores, the key-value test application, the
// mempool, the evidence pool, the consensus machine with its reactor, the mempool and evidence
// reactors, optionally fast sync) over a switch listening on 127.0.0.1 at a port chosen at run
// time. Stores, keys and the application survive a node's stop, so a stopped node can be
// started again on them. Nothing here depends on a test framework.
//
// Threads: the network's calls come from one test thread; the nodes run their own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/abci/example/kvstore.h"
#include "engine/blockchain/v0/reactor.h"
#include "engine/config/config.h"
#include "engine/consensus/handshake.h"
#include "engine/consensus/reactor.h"
#include "engine/consensus/state.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/evidence/pool.h"
#include "engine/evidence/reactor.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/mempool/clist_mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/transport.h"
#include "engine/privval/file_pv.h"
#include "engine/proxy/client_creator.h"
#include "engine/proxy/multi_app_conn.h"
#include "engine/state/state.h"
#include "engine/state/store.h"
#include "engine/store/store.h"
#include "engine/types/genesis.h"
#include "platform/kv/db.h"
#include "platform/testing/temp_dir.h"

namespace engine::consensus::nettest {

using namespace std::chrono_literals;

// Sanitizer builds run several times slower: consensus time-outs and waits stretch with them,
// or rounds would time out faster than a block can travel.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

// Polls `cond` every 2 ms until it holds or `timeout` passes; the default is a guard against
// hangs, generous enough for a machine whose every core is busy.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 90s * kSlowdown) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

inline crypto::ed25519::PrivKeyEd25519 ValidatorKey(uint8_t seed) {
  return crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, seed));
}

// Validators with key seeds 1..n, power 10 each.
inline engine::types::GenesisDoc NetGenesis(int n) {
  state::InitCodec();
  engine::types::GenesisDoc doc;
  doc.ChainID = "net-chain";
  doc.GenesisTime = platform::gotext::Time::Unix(1600000000, 0);
  // The key-value application's hash with no keys: eight zero bytes.
  doc.AppHash = platform::Bytes(8, 0);
  for (int i = 0; i < n; ++i) {
    engine::types::GenesisValidator v;
    v.PubKey = ValidatorKey(static_cast<uint8_t>(i + 1)).PubKey();
    v.Power = 10;
    doc.Validators.push_back(v);
  }
  return doc;
}

struct NetOptions {
  // Consensus time-outs, short for tests. Round 0 is quick on an idle machine; each failed
  // round adds a good share of the base (as the defaults do), so a starved machine, where a
  // round needs seconds, reaches workable time-outs within a few rounds. With 50 ms steps a
  // height took some forty rounds there, longer than any wait of the tests.
  std::chrono::milliseconds propose = 300ms * kSlowdown, proposeDelta = 250ms * kSlowdown, vote = 50ms * kSlowdown,
                            voteDelta = 150ms * kSlowdown, commit = 10ms;
  std::chrono::milliseconds gossipSleep = 5ms, maj23Sleep = 100ms;
};

// What survives a node's stop: its folder with the stores, its keys and its application.
struct NodeDisk {
  platform::testing::TempDir dir;
  engine::types::GenesisDoc genesis;
  std::shared_ptr<platform::kv::DB> stateDB, blockDB, evidenceDB;
  std::shared_ptr<store::BlockStore> blockStore;
  std::shared_ptr<abci::example::KVStoreApplication> app = std::make_shared<abci::example::KVStoreApplication>();
  std::shared_ptr<privval::FilePV> pv;  // null for a node that does not validate
  p2p::NodeKey nodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())};

  NodeDisk(engine::types::GenesisDoc gen, uint8_t seed) : genesis(std::move(gen)) {
    auto open = [&](const char* name) {
      auto db = platform::kv::NewDB(name, platform::kv::kGoLevelDBBackend, dir.path.string());
      if (!db) throw platform::Panic(db.error().Text());
      return *db;
    };
    stateDB = open("state");
    blockDB = open("blockstore");
    evidenceDB = open("evidence");
    blockStore = store::NewBlockStore(blockDB);
    if (seed != 0) {
      auto key = ValidatorKey(seed);
      pv = std::make_shared<privval::FilePV>(
          privval::GenFilePV((dir.path / "pv_key.json").string(), (dir.path / "pv_state.json").string()));
      pv->Key.PrivKey = key;
      pv->Key.PubKey = *std::dynamic_pointer_cast<const crypto::ed25519::PubKeyEd25519>(key.PubKey());
      pv->Key.Address = key.PubKey()->Address();
      pv->Save();
    }
  }
};

// The running part of a node, built over its disk; destroying it stops everything.
class NetNode {
 public:
  NetNode(NodeDisk& disk, const NetOptions& opt, bool fastSync, const std::string& name) : disk_(disk) {
    auto st = state::LoadStateFromDBOrGenesisDoc(*disk.stateDB, disk.genesis);
    if (!st) throw platform::Panic(st.error().Text());
    state::SaveState(*disk.stateDB, *st);

    if (std::getenv("ZULN_TEST_LOG")) {
      logger_ = libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(2)))->With({"node", name});
    } else {
      logger_ = libs::log::NewNopLogger();
    }

    conns_ = proxy::NewAppConns(proxy::NewLocalClientCreator(disk.app));
    if (auto r = conns_->Start(); !r) throw platform::Panic(r.error().Text());
    {
      Handshaker hs(disk.stateDB, *st, disk.blockStore, disk.genesis);
      if (auto r = hs.Handshake(*conns_); !r) throw platform::Panic(r.error().Text());
    }
    auto state = state::LoadState(*disk.stateDB);

    auto mcfg = config::DefaultMempoolConfig();
    mempoolConfig_ = std::make_shared<config::MempoolConfig>(mcfg);
    mempool_ = mempool::NewCListMempool(mempoolConfig_, conns_->Mempool(), state.LastBlockHeight);
    evpool_ = std::make_shared<evidence::Pool>(disk.stateDB, disk.evidenceDB);
    exec_ = std::make_shared<state::BlockExecutor>(disk.stateDB, logger_, conns_->Consensus(), mempool_, evpool_);

    auto cfg = std::make_shared<config::ConsensusConfig>(config::DefaultConsensusConfig());
    cfg->TimeoutPropose = opt.propose;
    cfg->TimeoutProposeDelta = opt.proposeDelta;
    cfg->TimeoutPrevote = opt.vote;
    cfg->TimeoutPrevoteDelta = opt.voteDelta;
    cfg->TimeoutPrecommit = opt.vote;
    cfg->TimeoutPrecommitDelta = opt.voteDelta;
    cfg->TimeoutCommit = opt.commit;
    cfg->PeerGossipSleepDuration = opt.gossipSleep;
    cfg->PeerQueryMaj23SleepDuration = opt.maj23Sleep;
    cfg->SetWalFile((disk.dir.path / "data" / "cs.wal" / "wal").string());

    cs_ = std::make_shared<State>(cfg, state.Copy(), exec_, disk.blockStore, mempool_, evpool_);
    cs_->SetLogger(logger_);
    if (disk.pv) cs_->SetPrivValidator(disk.pv);
    eventBus_ = std::make_shared<engine::types::EventBus>();
    (void)eventBus_->Start();

    csReactor_ = NewReactor(cs_, fastSync);
    csReactor_->SetLogger(logger_);
    csReactor_->SetEventBus(eventBus_);
    memReactor_ = mempool::NewReactor(mempoolConfig_, mempool_);
    evReactor_ = std::make_shared<evidence::Reactor>(evpool_);
    // Every node serves blocks; only a fast-syncing one asks for them.
    bcReactor_ = std::make_shared<blockchain::v0::BlockchainReactor>(state, exec_, disk.blockStore, fastSync);
    bcReactor_->SetLogger(logger_);

    // Peer layer on a loopback port chosen now.
    auto l = p2p::conn::TcpListener::Listen("127.0.0.1:0");
    if (!l) throw platform::Panic(l.error().Text());
    p2p::DefaultNodeInfo info;
    info.ProtocolVersion = p2p::NewProtocolVersion(7, 10, 0);
    info.DefaultNodeID = disk.nodeKey.ID();
    info.ListenAddr = "tcp://127.0.0.1:" + std::to_string((*l)->Port());
    info.Network = disk.genesis.ChainID;
    info.Version = "0.33.3";
    info.Channels = {0x40, 0x20, 0x21, 0x22, 0x23, 0x30, 0x38};
    info.Moniker = name;
    info.Other = {"off", ""};
    p2p::conn::MConnConfig mc;
    mc.SendRate = mc.RecvRate = 50'000'000;
    mc.FlushThrottle = 2ms;
    transport_ = std::make_shared<p2p::MultiplexTransport>(info, disk.nodeKey, mc);
    p2p::MultiplexTransport::Timeouts t;
    t.handshake = 2000ms;
    t.filter = 500ms;
    transport_->SetTimeouts(t);
    addr_ = *info.NetAddress();
    if (auto r = transport_->Listen(std::move(*l), *addr_); !r) throw platform::Panic(r.error().Text());
    auto p2pcfg = std::make_shared<config::P2PConfig>(config::DefaultP2PConfig());
    p2pcfg->AllowDuplicateIP = true;
    sw_ = std::make_unique<p2p::Switch>(p2pcfg, transport_);
    sw_->SetLogger(logger_);
    sw_->AddReactor("MEMPOOL", memReactor_.get());
    sw_->AddReactor("BLOCKCHAIN", bcReactor_.get());
    sw_->AddReactor("CONSENSUS", csReactor_.get());
    sw_->AddReactor("EVIDENCE", evReactor_.get());
    sw_->SetNodeInfo(info);
    sw_->SetNodeKey(disk.nodeKey);
    if (auto r = sw_->Start(); !r) throw platform::Panic(r.error().Text());
  }

  ~NetNode() {
    (void)sw_->Stop();
    (void)transport_->Close();
    sw_.reset();
    bcReactor_.reset();
    csReactor_.reset();
    memReactor_.reset();
    evReactor_.reset();
    cs_.reset();
    (void)eventBus_->Stop();
  }

  void Dial(const NetNode& other) { (void)sw_->DialPeerWithAddress(other.addr_); }
  bool ConnectedTo(const NetNode& other) const { return sw_->Peers().Has(other.disk_.nodeKey.ID()); }
  // Stops every peer: the node is cut off until someone dials again.
  void CutPeers() {
    const auto peers = sw_->Peers().List();  // the list must outlive the loop
    for (const auto& p : *peers) sw_->StopPeerGracefully(p);
  }
  int NumPeers() const { return sw_->Peers().Size(); }
  int64_t Height() const { return disk_.blockStore->Height(); }
  State& ConS() { return *cs_; }
  Reactor& ConsensusReactor() { return *csReactor_; }
  mempool::CListMempool& Mempool() { return *mempool_; }
  p2p::Switch& Switch() { return *sw_; }

 private:
  NodeDisk& disk_;
  libs::log::LoggerPtr logger_;
  std::shared_ptr<proxy::AppConns> conns_;
  std::shared_ptr<config::MempoolConfig> mempoolConfig_;
  std::shared_ptr<mempool::CListMempool> mempool_;
  std::shared_ptr<evidence::Pool> evpool_;
  std::shared_ptr<state::BlockExecutor> exec_;
  std::shared_ptr<State> cs_;
  std::shared_ptr<engine::types::EventBus> eventBus_;
  std::shared_ptr<Reactor> csReactor_;
  std::shared_ptr<mempool::Reactor> memReactor_;
  std::shared_ptr<evidence::Reactor> evReactor_;
  std::shared_ptr<blockchain::v0::BlockchainReactor> bcReactor_;
  std::shared_ptr<p2p::MultiplexTransport> transport_;
  p2p::NetAddressPtr addr_;
  std::unique_ptr<p2p::Switch> sw_;
};

// `validators` validators (plus any nodes added later), all dialled to each other.
class Network {
 public:
  explicit Network(int validators, NetOptions opt = {}) : opt_(opt), genesis_(NetGenesis(validators)) {
    for (int i = 0; i < validators; ++i) {
      disks_.push_back(std::make_unique<NodeDisk>(genesis_, static_cast<uint8_t>(i + 1)));
    }
    nodes_.resize(disks_.size());
    for (size_t i = 0; i < disks_.size(); ++i) nodes_[i] = Build(i, false);
    (void)Mesh();
  }
  ~Network() {
    for (auto& n : nodes_) n.reset();
  }

  size_t Size() const { return nodes_.size(); }
  NetNode* Node(size_t i) { return nodes_[i].get(); }
  NodeDisk& Disk(size_t i) { return *disks_[i]; }

  // A node that does not validate, starting at height 0; with fast sync it first catches up.
  size_t AddNode(bool fastSync) {
    disks_.push_back(std::make_unique<NodeDisk>(genesis_, 0));
    nodes_.push_back(Build(disks_.size() - 1, fastSync));
    (void)Mesh();
    return nodes_.size() - 1;
  }

  void Stop(size_t i) { nodes_[i].reset(); }
  void Restart(size_t i) {
    nodes_[i] = Build(i, false);
    (void)Mesh();
  }
  // Connects every pair of running nodes, dialling again where a dial failed; false when some
  // pair is still apart after `timeout`. A pair is always dialled by its later node: two nodes
  // dialling each other at the same moment would both be refused as duplicates.
  bool Mesh(std::chrono::milliseconds timeout = 60s * kSlowdown) {
    return WaitUntil(
        [&] {
          bool all = true;
          for (size_t i = 1; i < nodes_.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
              if (!nodes_[i] || !nodes_[j]) continue;
              if (nodes_[i]->ConnectedTo(*nodes_[j]) && nodes_[j]->ConnectedTo(*nodes_[i])) continue;
              all = false;
              if (!nodes_[i]->ConnectedTo(*nodes_[j])) nodes_[i]->Dial(*nodes_[j]);
            }
          }
          return all;
        },
        timeout);
  }

  // The lowest height among running nodes (or among `only` when given).
  int64_t MinHeight(std::vector<size_t> only = {}) {
    if (only.empty()) {
      for (size_t i = 0; i < nodes_.size(); ++i) if (nodes_[i]) only.push_back(i);
    }
    int64_t h = INT64_MAX;
    for (size_t i : only) h = std::min(h, disks_[i]->blockStore->Height());
    return h;
  }

  // Every block every node ever stored, height by height, must be the same block: returns the
  // first disagreement ("" when none). Heights already compared are remembered, so a call costs
  // only the new heights.
  std::string CheckAgreement() {
    for (size_t i = 0; i < disks_.size(); ++i) {
      auto& bs = *disks_[i]->blockStore;
      int64_t top = bs.Height();
      for (int64_t h = checked_[i] + 1; h <= top; ++h) {
        auto meta = bs.LoadBlockMeta(h);
        if (!meta) return "node " + std::to_string(i) + " lacks the meta of block " + std::to_string(h);
        std::string hash(meta->BlockID.Hash.begin(), meta->BlockID.Hash.end());
        auto [it, fresh] = hashes_.emplace(h, hash);
        if (!fresh && it->second != hash) {
          return "node " + std::to_string(i) + " committed another block at height " + std::to_string(h);
        }
        checked_[i] = h;
      }
    }
    return "";
  }

 private:
  std::unique_ptr<NetNode> Build(size_t i, bool fastSync) {
    return std::make_unique<NetNode>(*disks_[i], opt_, fastSync, "n" + std::to_string(i));
  }

  NetOptions opt_;
  engine::types::GenesisDoc genesis_;
  std::vector<std::unique_ptr<NodeDisk>> disks_;
  std::vector<std::unique_ptr<NetNode>> nodes_;
  std::map<int64_t, std::string> hashes_;
  std::map<size_t, int64_t> checked_;
};

}  // namespace engine::consensus::nettest
