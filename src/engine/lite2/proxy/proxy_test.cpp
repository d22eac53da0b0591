// The light client end to end: four validators on loopback ports chosen at run time, each a
// whole node with its RPC server, running a small key-value application whose queries carry
// Merkle proofs of its application hash. Light clients follow the network through the proxy by
// sequential and by skipping verification, verified answers come back through the proxy, and
// forged answers (from a node or from the light client's provider) are refused.
#include "engine/lite2/proxy/proxy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/abci/types/application.h"
#include "engine/crypto/merkle/proof_simple_value.h"
#include "engine/crypto/merkle/simple_tree.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "engine/lite2/provider/http/http.h"
#include "engine/lite2/store/db/db.h"
#include "engine/node/test_util.h"
#include "engine/rpc/jsonrpc/server/local_caller.h"
#include "platform/concurrency/select.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"

namespace engine::lite2::proxy {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::ToBytes;
namespace merkle = engine::crypto::merkle;
namespace abcit = engine::abci::types;
namespace ctypes = ::engine::rpc::core::types;
using NodeClient = ::engine::rpc::client::HTTP;
using node::testing::Eventually;

// Transactions "key=value" write the store "kv"; the application hash is the simple map root
// of {"kv": root of the store's map}. A query of /store/kv/key answers the value of its data at
// the asked height (0: the newest) with a proof of two simple value operations: the key in the
// store, then the store in the application hash.
class ProofApp final : public abcit::BaseApplication {
 public:
  using KV = std::map<std::string, std::string>;

  static Bytes HashOf(const KV& kv) { return Proofs(kv, "").second; }

  abcit::ResponseInfo Info(const abcit::RequestInfo&) override {
    std::lock_guard l(mu_);
    abcit::ResponseInfo r;
    r.LastBlockHeight = height_;
    r.LastBlockAppHash = HashOf(height_ > 0 ? versions_.at(height_) : KV{});
    return r;
  }
  abcit::ResponseCheckTx CheckTx(const abcit::RequestCheckTx&) override { return {}; }
  abcit::ResponseDeliverTx DeliverTx(const abcit::RequestDeliverTx& req) override {
    std::string tx = platform::ToString(req.Tx);
    std::lock_guard l(mu_);
    auto eq = tx.find('=');
    pending_[tx.substr(0, eq)] = eq == std::string::npos ? tx : tx.substr(eq + 1);
    return {};
  }
  abcit::ResponseCommit Commit() override {
    std::lock_guard l(mu_);
    versions_[++height_] = pending_;
    abcit::ResponseCommit r;
    r.Data = HashOf(pending_);
    return r;
  }
  abcit::ResponseQuery Query(const abcit::RequestQuery& req) override {
    std::lock_guard l(mu_);
    abcit::ResponseQuery r;
    r.Height = req.Height == 0 ? height_ : req.Height;
    auto v = versions_.find(r.Height);
    if (v == versions_.end()) {
      r.Code = 2;
      r.Log = "no such height";
      return r;
    }
    const std::string key = platform::ToString(req.Data);
    r.Key = req.Data;
    if (auto it = v->second.find(key); it != v->second.end()) r.Value = ToBytes(it->second);
    if (req.Prove) r.Proof = Proofs(v->second, key).first;
    return r;
  }

 private:
  // The proof of `key` (no operations for an absent key) and the application hash.
  static std::pair<merkle::Proof, Bytes> Proofs(const KV& kv, const std::string& key) {
    std::vector<Bytes> items;
    int64_t index = -1;
    for (const auto& [k, v] : kv) {
      if (k == key) index = static_cast<int64_t>(items.size());
      items.push_back(merkle::KVPairBytes(ToBytes(k), platform::crypto::Sha256(ToBytes(v))));
    }
    auto store = merkle::SimpleProofsFromByteSlices(items);
    auto app = merkle::SimpleProofsFromByteSlices({merkle::KVPairBytes(ToBytes("kv"), platform::crypto::Sha256(store.rootHash))});
    merkle::Proof p;
    if (index >= 0) {
      p.Ops.push_back(merkle::NewSimpleValueOp(ToBytes(key), store.proofs[index]).ProofOp());
      p.Ops.push_back(merkle::NewSimpleValueOp(ToBytes("kv"), app.proofs[0]).ProofOp());
    }
    return {p, app.rootHash};
  }

  std::mutex mu_;
  int64_t height_ = 0;
  KV pending_;
  std::map<int64_t, KV> versions_;
};

struct ProofNode {
  platform::testing::TempDir dir;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<ProofApp> app = std::make_shared<ProofApp>();
  std::shared_ptr<node::Node> node;
  std::string rpcAddr;
  ~ProofNode() {
    if (node) (void)node->Stop();
  }
};

platform::Result<std::unique_ptr<ProofNode>> StartProofNode(const engine::types::GenesisDoc& genesis, uint8_t seed,
                                                           const std::string& peers) {
  auto n = std::make_unique<ProofNode>();
  n->config = node::testing::TestConfig(n->dir.path.string());
  n->config->FastSyncMode = false;
  n->config->P2P->PersistentPeers = peers;
  auto pv = consensus::testing::TestPV(n->dir.path.string(), seed);
  uint8_t nodeSeed[32] = {};
  nodeSeed[0] = seed;
  nodeSeed[1] = 0x6b;
  p2p::NodeKey key{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKeyFromSeed(nodeSeed))};
  auto nd = node::NewNode(n->config, pv, key, ::engine::proxy::NewLocalClientCreator(n->app),
                          [genesis]() -> platform::Result<engine::types::GenesisDoc> { return genesis; },
                          node::DefaultDBProvider, node::DefaultMetricsProvider(n->config->Instrumentation), nullptr);
  if (!nd) return std::unexpected(nd.error());
  n->node = *nd;
  if (auto s = n->node->Start(); !s) return std::unexpected(s.error());
  n->rpcAddr = n->node->RPCListenAddresses().front();
  return n;
}

std::shared_ptr<NodeClient> ClientOf(const std::string& hostPort) {
  auto c = NodeClient::New("tcp://" + hostPort, "/websocket");
  if (!c) throw platform::Panic(c.error().Text());
  return std::move(*c);
}

const std::string kChain = "test-chain";
const std::string kNewBlock = "tm.event = 'NewBlock'";

// A light client over node 0, its verifying client and a proxy serving it, and a client of the
// proxy.
struct LiteStack {
  std::shared_ptr<NodeClient> node;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<lite2::Client> lc;
  std::shared_ptr<rpc::Client> vc;
  std::unique_ptr<Proxy> proxy;
  std::thread serving;
  std::shared_ptr<NodeClient> through;

  ~LiteStack() {
    through.reset();
    if (proxy) proxy->Close();
    if (serving.joinable()) serving.join();
    if (vc) (void)vc->Stop();
    if (lc) lc->Stop();
  }
  std::vector<int64_t> Stored(int64_t upTo) {
    std::vector<int64_t> hs;
    for (int64_t h = 1; h <= upTo; ++h) {
      if (*st->SignedHeader(h)) hs.push_back(h);
    }
    return hs;
  }
};

class Lite2Network : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto genesis = node::testing::TestGenesis(4);
    genesis.AppHash = libs::bytes::HexBytes(ProofApp::HashOf({}));
    // Blocks come faster than one a second: with the default minimum step of a second between
    // block times, header times would run ahead of the clock, and a light client refuses
    // headers from the future.
    if (!genesis.ConsensusParams) genesis.ConsensusParams = engine::types::DefaultConsensusParams();
    genesis.ConsensusParams->Block.TimeIotaMs = 1;
    std::string peers;
    for (uint8_t i = 0; i < 4; ++i) {
      auto n = StartProofNode(genesis, i + 1, peers);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (!peers.empty()) peers += ",";
      peers += (*n)->node->NodeInfo().ID() + "@" + (*n)->node->P2PListenAddress();
      nodes_.push_back(std::move(*n));
    }
    honest_ = ClientOf(nodes_[0]->rpcAddr);
    ASSERT_TRUE(WaitHeight(4));
  }
  static void TearDownTestSuite() {
    honest_.reset();
    nodes_.clear();
  }

  static int64_t Height() {
    auto s = honest_->Status();
    return s ? (*s)->SyncInfo.LatestBlockHeight : -1;
  }
  static bool WaitHeight(int64_t h) { return Eventually([&] { return Height() >= h; }); }

  std::unique_ptr<LiteStack> MakeStack(std::vector<Option> opts = {},
                                       std::shared_ptr<provider::Provider> primary = nullptr, int64_t trustAt = 2) {
    auto s = std::make_unique<LiteStack>();
    s->node = ClientOf(nodes_[0]->rpcAddr);
    if (!primary) primary = std::make_shared<provider::http::http>(kChain, provider::http::FromRPCClient(s->node));
    s->st = std::shared_ptr<store::Store>(
        store::db::New(*platform::kv::NewDB("lite-client-db", platform::kv::kGoLevelDBBackend, dir_.path.string() + "/" +
                                                                                                 std::to_string(++made_)),
                       kChain));
    auto trusted = honest_->Commit(trustAt);
    EXPECT_TRUE(trusted.has_value());
    auto lc = NewClient(kChain, TrustOptions{24h, trustAt, (*trusted)->SignedHeader.Header->Hash()}, primary, s->st,
                        std::move(opts));
    EXPECT_TRUE(lc.has_value()) << lc.error().Text();
    s->lc = std::move(*lc);
    if (std::getenv("ZULN_TEST_LOG")) {
      auto log = libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(2)));
      s->node->SetLogger(log->With({"who", "node-client"}));
      s->lc->SetLogger(log->With({"who", "lite"}));
    }
    s->vc = std::make_shared<rpc::Client>(s->node, s->lc);
    s->proxy = std::make_unique<Proxy>();
    s->proxy->Addr = "tcp://127.0.0.1:0";
    s->proxy->Config = ::engine::rpc::jsonrpc::server::DefaultConfig();
    s->proxy->Client = s->vc;
    if (std::getenv("ZULN_TEST_LOG")) {
      s->proxy->Logger = libs::log::NewTMLogger(libs::log::NewSyncWriter(libs::log::NewFdWriter(2)))->With({"who", "proxy"});
    }
    auto l = s->proxy->Listen();
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    s->serving = std::thread([p = s->proxy.get()] { (void)p->Serve(); });
    s->through = ClientOf(s->proxy->ListenAddr());
    return s;
  }

  static inline std::vector<std::unique_ptr<ProofNode>> nodes_;
  static inline std::shared_ptr<NodeClient> honest_;
  platform::testing::TempDir dir_;
  int made_ = 0;
};

TEST_F(Lite2Network, FollowsBySequentialAndSkippingVerification) {
  auto seq = MakeStack({SequentialVerification()});
  auto skip = MakeStack();
  ASSERT_TRUE(WaitHeight(12));
  const int64_t top = Height();
  const auto want = (*honest_->Commit(top))->SignedHeader.Header->Hash();
  for (auto* s : {seq.get(), skip.get()}) {
    // A commit above the newest trusted height makes the light client verify up to it first.
    auto c = s->through->Commit(top);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ((*c)->SignedHeader.Header->Hash(), want);
    EXPECT_EQ(*s->lc->LastTrustedHeight(), top);
    auto b = s->through->Block(top);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(Bytes((*b)->BlockID.Hash), want);
  }
  // Sequential verification stored every height; skipping needed one step (the validators
  // never change).
  EXPECT_EQ(seq->Stored(top).size(), static_cast<size_t>(top - 1));
  EXPECT_EQ(skip->Stored(top), (std::vector<int64_t>{2, top}));

  // Heights the skipping client never stored are linked by hashes to the trusted ones.
  auto mid = skip->through->Block(top - 3);
  ASSERT_TRUE(mid.has_value()) << mid.error().Text();
  EXPECT_EQ((*mid)->Block->Header.Height, top - 3);
  auto metas = skip->through->BlockchainInfo(3, top);
  ASSERT_TRUE(metas.has_value()) << metas.error().Text();
  EXPECT_EQ((*metas)->BlockMetas.size(), static_cast<size_t>(top - 2));

  // Passed-through routes answer as the node does.
  auto st = skip->through->Status();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ((*st)->NodeInfo.ID(), nodes_[0]->node->NodeInfo().ID());
  EXPECT_EQ((*st)->NodeInfo.Network, kChain);
  EXPECT_FALSE(skip->through->Validators(top, 1, 100).value()->Validators.empty());
}

TEST_F(Lite2Network, VerifiedApplicationQuery) {
  auto s = MakeStack();
  auto res = s->through->BroadcastTxCommit(engine::types::Tx(ToBytes("name=satoshi")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  const int64_t h = (*res)->Height;
  ASSERT_GT(h, 0);
  ASSERT_TRUE(WaitHeight(h + 1));
  // The route's own argument names carry height and prove through the proxy.
  auto q = s->through->ABCIQueryWithOptions("/store/kv/key", libs::bytes::HexBytes(ToBytes("name")), {h, true});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(platform::ToString((*q)->Response.Value), "satoshi");
  EXPECT_EQ((*q)->Response.Height, h);
  EXPECT_GE(*s->lc->LastTrustedHeight(), h + 1);

  // The transaction, asked for with its proof, is checked against the trusted data hash.
  auto tx = s->through->Tx((*res)->Hash, true);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(tx.value()->Height, h);
  EXPECT_TRUE(s->through->Tx((*res)->Hash, false).has_value());

  // Without a proof nothing can be verified.
  auto bare = s->through->ABCIQuery("/store/kv/key", libs::bytes::HexBytes(ToBytes("name")));
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().Text().find("empty tree"), std::string::npos) << bare.error().Text();
  // An absent key comes without operations for its absence.
  auto none = s->through->ABCIQueryWithOptions("/store/kv/key", libs::bytes::HexBytes(ToBytes("nobody")), {h, true});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("empty tree"), std::string::npos) << none.error().Text();
}

// A node that answers through the honest one and forges what `tamper` changes.
struct ForgingNode {
  std::shared_ptr<NodeClient> honest;
  std::function<void(ctypes::ResultABCIQuery&)> query;
  std::function<void(ctypes::ResultBlock&)> block;
  std::function<void(ctypes::ResultCommit&)> commit;
  std::function<void(ctypes::ResultTx&)> tx;
  ::engine::rpc::jsonrpc::server::FuncMap routes;
  platform::amino::Codec cdc;

  explicit ForgingNode(std::shared_ptr<NodeClient> h) : honest(std::move(h)) {
    using ::engine::rpc::jsonrpc::server::Context;
    using ::engine::rpc::jsonrpc::server::NewRPCFunc;
    using platform::Result;
    ctypes::RegisterAmino(cdc);
    routes["abci_query"] = NewRPCFunc(
        std::function<Result<std::shared_ptr<ctypes::ResultABCIQuery>>(Context&, std::string, libs::bytes::HexBytes,
                                                                       int64_t, bool)>(
            [this](Context&, std::string path, libs::bytes::HexBytes data, int64_t height, bool prove) {
              auto r = honest->ABCIQueryWithOptions(path, data, {height, prove});
              if (r && query) query(**r);
              return r;
            }),
        "path,data,height,prove");
    routes["block"] = NewRPCFunc(std::function<Result<std::shared_ptr<ctypes::ResultBlock>>(Context&, std::optional<int64_t>)>(
                                     [this](Context&, std::optional<int64_t> h) {
                                       auto r = honest->Block(h);
                                       if (r && block) block(**r);
                                       return r;
                                     }),
                                 "height");
    routes["commit"] = NewRPCFunc(std::function<Result<std::shared_ptr<ctypes::ResultCommit>>(Context&, std::optional<int64_t>)>(
                                      [this](Context&, std::optional<int64_t> h) {
                                        auto r = honest->Commit(h);
                                        if (r && commit) commit(**r);
                                        return r;
                                      }),
                                  "height");
  }
  void AddTx() {
    using ::engine::rpc::jsonrpc::server::Context;
    using ::engine::rpc::jsonrpc::server::NewRPCFunc;
    routes["tx"] = NewRPCFunc(std::function<platform::Result<std::shared_ptr<ctypes::ResultTx>>(Context&, Bytes, bool)>(
                                  [this](Context&, Bytes hash, bool prove) {
                                    auto r = honest->Tx(hash, prove);
                                    if (r && tx) tx(**r);
                                    return r;
                                  }),
                              "hash,prove");
  }
  std::shared_ptr<NodeClient> Client(const std::string& remote) {
    auto caller = std::make_shared<::engine::rpc::jsonrpc::server::LocalCaller>(nullptr, routes, cdc);
    auto c = NodeClient::NewWithCaller("tcp://" + remote, "/websocket", std::make_shared<platform::http::Client>(), caller);
    if (!c) throw platform::Panic(c.error().Text());
    return std::move(*c);
  }
};

// A stand-in for a store's absence proof: proves that its key is absent from a store whose root
// is its data.
class AbsentOp final : public merkle::ProofOperator {
 public:
  AbsentOp(Bytes key, Bytes root) : key_(std::move(key)), root_(std::move(root)) {}
  Bytes GetKey() const override { return key_; }
  merkle::ProofOp ProofOp() const override { return merkle::ProofOp{"test:absent", key_, root_}; }
  platform::Result<std::vector<Bytes>> Run(const std::vector<Bytes>& args) const override {
    if (!args.empty()) return platform::Err("an absence takes no value");
    return std::vector<Bytes>{root_};
  }

 private:
  Bytes key_, root_;
};

// Forged or malformed answers of the node are refused with the verifying client's errors.
TEST_F(Lite2Network, ForgedNodeAnswersAreRefused) {
  auto s = MakeStack();
  // A second key in the store, committed first, for answers about another key than the one asked.
  auto other = honest_->BroadcastTxCommit(engine::types::Tx(ToBytes("shape=round")));
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto res = honest_->BroadcastTxCommit(engine::types::Tx(ToBytes("color=blue")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  const int64_t h = (*res)->Height;
  ASSERT_TRUE(WaitHeight(h + 2));
  ForgingNode forging(honest_);
  forging.AddTx();
  rpc::Client vc(forging.Client(nodes_[0]->rpcAddr), s->lc);
  const libs::bytes::HexBytes key(ToBytes("color"));
  auto query = [&] { return vc.ABCIQueryWithOptions("/store/kv/key", key, {h, true}); };
  ASSERT_TRUE(query().has_value());

  struct QueryCase {
    std::string name;
    std::function<void(ctypes::ResultABCIQuery&)> tamper;
    std::string err;  // prefix of the error text
  } queryCases[] = {
      {"changed value", [](auto& r) { r.Response.Value = ToBytes("red"); }, "verify value proof: "},
      {"truncated proof", [](auto& r) { r.Response.Proof->Ops.pop_back(); }, "verify value proof: "},
      {"truncated operation data", [](auto& r) { r.Response.Proof->Ops[0].Data.resize(3); }, "verify value proof: "},
      {"garbage operation data", [](auto& r) { r.Response.Proof->Ops[1].Data = Bytes(40, 0xFF); }, "verify value proof: "},
      {"unknown operation", [](auto& r) { r.Response.Proof->Ops[0].Type = "iavl:v"; }, "verify value proof: "},
      {"proof for another key", [](auto& r) { r.Response.Key = ToBytes("colour"); }, "verify value proof: "},
      {"true answer for another key",
       [this, h](auto& r) {
         auto shape = honest_->ABCIQueryWithOptions("/store/kv/key", libs::bytes::HexBytes(ToBytes("shape")), {h, true});
         ASSERT_TRUE(shape.has_value());
         r = **shape;
       },
       "query answered for key "},
      {"error code", [](auto& r) { r.Response.Code = 1; }, "err response code: 1"},
      {"no proof", [](auto& r) { r.Response.Proof.reset(); }, "empty tree"},
      {"no key", [](auto& r) { r.Response.Key.clear(); }, "empty tree"},
      {"height 0", [](auto& r) { r.Response.Height = 0; }, "negative or zero height"},
  };
  for (auto& c : queryCases) {
    SCOPED_TRACE(c.name);
    forging.query = c.tamper;
    auto r = query();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << r.error().Text();
  }
  forging.query = nullptr;

  // An absence is proved along the same store-and-key path as a value (the key alone as the
  // path could never match the store's operations).
  vc.RegisterOpDecoder("test:absent", [](const merkle::ProofOp& op) -> platform::Result<merkle::ProofOperatorPtr> {
    return std::make_shared<const AbsentOp>(op.Key, op.Data);
  });
  auto absentWithRoot = [](bool rightRoot) {
    return [rightRoot](ctypes::ResultABCIQuery& r) {
      auto inStore = merkle::SimpleValueOpDecoder(r.Response.Proof->Ops[0]).value();
      Bytes root = inStore->Run({r.Response.Value}).value()[0];
      if (!rightRoot) root[0] ^= 1;
      r.Response.Value.clear();
      r.Response.Proof->Ops[0] = merkle::ProofOp{"test:absent", r.Response.Key, root};
    };
  };
  forging.query = absentWithRoot(true);
  auto absent = query();
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  EXPECT_TRUE((*absent)->Response.Value.empty());
  forging.query = absentWithRoot(false);
  auto wrongAbsent = query();
  ASSERT_FALSE(wrongAbsent.has_value());
  EXPECT_EQ(wrongAbsent.error().Text().rfind("verify absence proof: ", 0), 0u) << wrongAbsent.error().Text();
  forging.query = nullptr;
  EXPECT_EQ(vc.ABCIQueryWithOptions("/custom/kv/key", key, {h, true}).error().Text(),
            "expected format like /store/<storeName>/key");
  EXPECT_EQ(vc.ABCIQueryWithOptions("store/kv/key", key, {h, true}).error().Text(), "expected path to start with /");

  // Blocks: a header changed under its block id, and a consistently re-hashed forgery.
  ASSERT_TRUE(vc.Block(h).has_value());
  forging.block = [](ctypes::ResultBlock& r) { r.Block->Header.AppHash = libs::bytes::HexBytes(Bytes(32, 1)); };
  auto b1 = vc.Block(h);
  ASSERT_FALSE(b1.has_value());
  EXPECT_EQ(b1.error().Text().rfind("BlockID ", 0), 0u) << b1.error().Text();
  EXPECT_NE(b1.error().Text().find(" does not match with Block "), std::string::npos);
  forging.block = [](ctypes::ResultBlock& r) {
    r.Block->Header.AppHash = libs::bytes::HexBytes(Bytes(32, 1));
    r.BlockID.Hash = libs::bytes::HexBytes(r.Block->Hash());
  };
  auto b2 = vc.Block(h);
  ASSERT_FALSE(b2.has_value());
  EXPECT_EQ(b2.error().Text().rfind("Block#Header ", 0), 0u) << b2.error().Text();
  forging.block = nullptr;

  // Commits: another chain id, and a header changed with its commit's block id to match.
  ASSERT_TRUE(vc.Commit(h).has_value());
  forging.commit = [](ctypes::ResultCommit& r) {
    auto hd = std::make_shared<engine::types::Header>(*r.SignedHeader.Header);
    hd->ChainID = "other-chain";
    r.SignedHeader.Header = hd;
  };
  EXPECT_EQ(vc.Commit(h).error().Text(), "signedHeader belongs to another chain 'other-chain' not 'test-chain'");
  forging.commit = [](ctypes::ResultCommit& r) {
    auto hd = std::make_shared<engine::types::Header>(*r.SignedHeader.Header);
    hd->AppHash = libs::bytes::HexBytes(Bytes(32, 9));
    auto cm = std::make_shared<engine::types::Commit>(*r.SignedHeader.Commit);
    cm->BlockID.Hash = libs::bytes::HexBytes(hd->Hash());
    r.SignedHeader.Header = hd;
    r.SignedHeader.Commit = cm;
  };
  auto c2 = vc.Commit(h);
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().Text().rfind("header ", 0), 0u) << c2.error().Text();
  EXPECT_NE(c2.error().Text().find(" does not match with trusted header "), std::string::npos);
  forging.commit = nullptr;

  // Transactions with a proof: another transaction under the proof, a proof of another root,
  // no height, no proof.
  const Bytes txHash = (*res)->Hash;
  ASSERT_TRUE(vc.Tx(txHash, true).has_value());
  forging.tx = [](ctypes::ResultTx& r) { r.Proof->Data = engine::types::Tx(ToBytes("color=red")); };
  EXPECT_FALSE(vc.Tx(txHash, true).has_value());
  forging.tx = [](ctypes::ResultTx& r) { r.Proof->RootHash = libs::bytes::HexBytes(Bytes(32, 3)); };
  EXPECT_FALSE(vc.Tx(txHash, true).has_value());
  // A true proof beside another transaction, and a true proof of another transaction than
  // the one asked for.
  forging.tx = [](ctypes::ResultTx& r) { r.Tx = engine::types::Tx(ToBytes("color=red")); };
  auto uncovered = vc.Tx(txHash, true);
  ASSERT_FALSE(uncovered.has_value());
  EXPECT_EQ(uncovered.error().Text(), "invalid ResultTx: the transaction is not the one its proof covers");
  {
    const Bytes otherHash = (*other)->Hash;
    forging.tx = [this, otherHash](ctypes::ResultTx& r) {
      auto swapped = honest_->Tx(otherHash, true);
      ASSERT_TRUE(swapped.has_value());
      r = **swapped;
    };
    auto swapped = vc.Tx(txHash, true);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().Text().rfind("invalid ResultTx: the proven transaction has hash ", 0), 0u)
        << swapped.error().Text();
    forging.tx = nullptr;
  }
  forging.tx = [](ctypes::ResultTx& r) { r.Height = 0; };
  EXPECT_EQ(vc.Tx(txHash, true).error().Text().rfind("invalid ResultTx: ", 0), 0u);
  forging.tx = [](ctypes::ResultTx& r) { r.Proof.reset(); };
  EXPECT_EQ(vc.Tx(txHash, true).error().Text(), "invalid ResultTx: no proof in the node's answer");
  // Without prove the node's answer comes back unchecked.
  forging.tx = [](ctypes::ResultTx& r) { r.Height = 0; };
  EXPECT_TRUE(vc.Tx(txHash, false).has_value());
}

// A provider that serves a forged header at one height.
class ForgingProvider final : public provider::Provider {
 public:
  ForgingProvider(std::shared_ptr<provider::Provider> inner, int64_t at) : inner_(std::move(inner)), at_(at) {}
  std::string ChainID() const override { return inner_->ChainID(); }
  platform::Result<std::shared_ptr<engine::types::SignedHeader>> SignedHeader(int64_t height) override {
    auto h = inner_->SignedHeader(height);
    if (!h || height != at_) return h;
    auto forged = std::make_shared<engine::types::SignedHeader>(**h);
    auto hd = std::make_shared<engine::types::Header>(*forged->Header);
    hd->AppHash = libs::bytes::HexBytes(Bytes(32, 0x66));
    forged->Header = hd;
    return forged;
  }
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(int64_t height) override {
    return inner_->ValidatorSet(height);
  }
  std::string String() const override { return "forging"; }

 private:
  std::shared_ptr<provider::Provider> inner_;
  int64_t at_;
};

TEST_F(Lite2Network, ForgedHeaderFromTheProviderIsRefused) {
  ASSERT_TRUE(WaitHeight(8));
  auto primary = std::make_shared<ForgingProvider>(
      std::make_shared<provider::http::http>(kChain, provider::http::FromRPCClient(honest_)), 7);
  auto s = MakeStack({}, primary);
  auto c = s->through->Commit(7);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("failed to verify the header #7: h2.ValidateBasic failed: signedHeader commit signs block"),
            std::string::npos)
      << c.error().Text();
  EXPECT_EQ(*s->st->SignedHeader(7), nullptr);
  EXPECT_EQ(*s->lc->LastTrustedHeight(), 2);
  // The honest height after it still verifies.
  EXPECT_TRUE(s->through->Commit(8).has_value());
}

TEST_F(Lite2Network, WebsocketSubscriptionsPerConnection) {
  auto s = MakeStack();
  auto c1 = ClientOf(s->proxy->ListenAddr()), c2 = ClientOf(s->proxy->ListenAddr());
  ASSERT_TRUE(c1->Start().has_value());
  ASSERT_TRUE(c2->Start().has_value());
  auto ch1 = c1->Events().Subscribe(platform::concurrency::Background(), "", kNewBlock, 100);
  auto ch2 = c2->Events().Subscribe(platform::concurrency::Background(), "", kNewBlock, 100);
  ASSERT_TRUE(ch1.has_value()) << ch1.error().Text();
  ASSERT_TRUE(ch2.has_value()) << ch2.error().Text();
  // The client sends its requests without waiting for the replies.
  EXPECT_TRUE(Eventually([&] { return s->vc->Subscribers(kNewBlock) == 2; }));
  auto next = [](platform::concurrency::Chan<ctypes::ResultEvent>& ch) {
    bool got = false;
    platform::concurrency::Select()
        .Recv(ch, [&](ctypes::ResultEvent ev, bool ok) { got = ok && ev.Query == kNewBlock && ev.Data; })
        .Timeout(20s, [] {})
        .Run();
    return got;
  };
  // Both connections, subscribed to the same query, receive its events.
  EXPECT_TRUE(next(*ch1));
  EXPECT_TRUE(next(*ch2));

  // Closing the first connection drops its subscription only: the second keeps receiving.
  ASSERT_TRUE(c1->Stop().has_value());
  ASSERT_TRUE(Eventually([&] { return s->vc->Subscribers(kNewBlock) == 1; }));
  while (ch2->TryRecv()) {
  }
  EXPECT_TRUE(next(*ch2));
  EXPECT_TRUE(next(*ch2));

  // Subscriptions are websocket-only routes.
  node::testing::RPC plain(s->proxy->ListenAddr());
  auto j = plain.Call("subscribe", {{"query", kNewBlock}});
  EXPECT_EQ(j["error"]["message"], "Method not found") << j.dump();
  // An unsubscribe of the last connection ends the node subscription.
  ASSERT_TRUE(c2->Events().Unsubscribe(platform::concurrency::Background(), "", kNewBlock).has_value());
  EXPECT_TRUE(Eventually([&] { return s->vc->Subscribers(kNewBlock) == 0; }));
  (void)c2->Stop();
}

}  // namespace
}  // namespace engine::lite2::proxy
