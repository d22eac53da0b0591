#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipfs/core/node/builder.h"
#include "ipfs/mfs/ops.h"
#include "ipfs/mfs/root.h"
#include "ipfs/unixfs/io/directory.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"

namespace ipfs::core::node {
namespace {

using namespace platform;
namespace crypto = p2p::core::crypto;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (polling, generously) until the process has no more threads than `limit`.
bool ThreadsBackTo(size_t limit) {
  for (int i = 0; i < 2000; ++i) {
    if (ThreadCount() <= limit) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

crypto::PrivKeyPtr Key(uint8_t seed) {
  return crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> out) {
           for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i);
           return Result<void>{};
         })
      .value()
      .first;
}

config::Config Cfg(uint8_t seed = 1) {
  std::ostringstream out;
  return config::InitWithKey(out, Key(seed)).value();
}

// A repository over a datastore that outlives it, so a second node can open the same data.
std::shared_ptr<repo::Mock> RepoOver(std::shared_ptr<datastore::Datastore> d, config::Config c) {
  return std::make_shared<repo::Mock>(std::move(c), std::move(d));
}

TEST(NodeConstruction, DefaultOfflineNodeStoresPinsAndStopsCleanly) {
  // A runtime may start a helper thread of its own on the process's first thread creation (the
  // race detector does) and keep it: one thread started and joined first puts that helper among
  // the threads counted before.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  auto n = NewNode(concurrency::Background(), BuildCfg{});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto& node = **n;
  EXPECT_FALSE(node.IsOnline);
  EXPECT_NE(dynamic_cast<repo::Mock*>(node.Repo.get()), nullptr);
  ASSERT_NE(node.PrivateKey, nullptr);
  EXPECT_EQ(node.PrivateKey->Type(), crypto::KeyType_RSA);
  EXPECT_EQ(node.Config->Addresses.Swarm, std::optional(std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"}));

  auto ctx = concurrency::Background();
  auto leaf = ipld::RawNode(ToBytes("leaf"));
  auto dir = std::make_shared<ipld::ProtoNode>();
  ASSERT_TRUE(dir->AddNodeLink("leaf", leaf).has_value());
  ASSERT_TRUE(node.DAG->Add(ctx, leaf).has_value());
  ASSERT_TRUE(node.Pinning->Pin(ctx, *dir, true).has_value());
  ASSERT_TRUE(node.Pinning->Flush(ctx).has_value());
  auto back = node.DAG->Get(ctx, leaf.Cid());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(ToString((*back)->RawData()), "leaf");
  EXPECT_TRUE(node.Pinning->IsPinned(ctx, dir->Cid()).value().second);
  ASSERT_TRUE(node.Provider->Provide(leaf.Cid()).has_value());

  ASSERT_TRUE(node.Close().has_value());
  n->reset();
  EXPECT_TRUE(ThreadsBackTo(before)) << ThreadCount() << " threads, " << before << " before";
}

TEST(NodeConstruction, RebuildLoadsPinsAndFilesRoot) {
  auto d = std::make_shared<datastore::MapDatastore>();
  const config::Config c = Cfg();
  auto ctx = concurrency::Background();
  auto leaf = ipld::RawNode(ToBytes("kept"));
  cid::Cid root;
  {
    auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, c)}).value();
    ASSERT_TRUE(n->DAG->Add(ctx, leaf).has_value());
    ASSERT_TRUE(n->Pinning->Pin(ctx, leaf, false).has_value());
    ASSERT_TRUE(n->Pinning->Flush(ctx).has_value());
    // A new files root, published through the node's publish function.
    auto dir = std::make_shared<ipld::ProtoNode>(*std::dynamic_pointer_cast<ipld::ProtoNode>(
        n->DAG->Get(ctx, n->FilesRoot->Cid()).value()));
    ASSERT_TRUE(dir->AddNodeLink("kept", leaf).has_value());
    ASSERT_TRUE(n->DAG->Add(ctx, *dir).has_value());
    ASSERT_TRUE(n->FilesRoot->Update(dir->Cid()).has_value());
    root = dir->Cid();
    ASSERT_TRUE(n->Close().has_value());
  }
  auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, c)});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ((*n)->FilesRoot->Cid(), root);
  EXPECT_EQ((*n)->Pinning->DirectKeys(ctx), std::vector<cid::Cid>{leaf.Cid()});
  ASSERT_TRUE((*n)->Close().has_value());
}

// Every refused setting fails with its text before any component writes anything.
TEST(NodeConstruction, BadSettingsFailBeforeAnyBuild) {
  struct Case {
    std::string name;
    std::function<void(BuildCfg&, config::Config&)> edit;
    std::string err;
  };
  const std::string own = Cfg(1).Identity.PeerID;
  const std::string foreign = Cfg(2).Identity.PeerID;
  const Case cases[] = {
      {"repository and no repository", [](BuildCfg& b, config::Config&) { b.NilRepo = true; },
       "cannot set a Repo and specify nilrepo at the same time"},
      {"no identity", [](BuildCfg&, config::Config& c) { c.Identity.PeerID.clear(); },
       "identity was not set in config (was 'ipfs init' run?)"},
      {"foreign peer id", [&](BuildCfg&, config::Config& c) { c.Identity.PeerID = foreign; },
       "private key in config does not match id: " + foreign + " != " + own},
      {"connection manager", [](BuildCfg& b, config::Config& c) {
         b.Online = true;
         c.Swarm.ConnMgr.Type = "fancy";
       },
       "unrecognized ConnMgr.Type: \"fancy\""},
      {"republish period", [](BuildCfg& b, config::Config& c) {
         b.Online = true;
         c.Ipns.RepublishPeriod = "30s";
       },
       "config setting IPNS.RepublishPeriod is not between 1min and 1day: 30s"},
      {"negative cache", [](BuildCfg& b, config::Config& c) {
         b.Online = true;
         c.Ipns.ResolveCacheSize = -1;
       },
       "cannot specify negative resolve cache size"},
      {"strategy", [](BuildCfg&, config::Config& c) { c.Reprovider.Strategy = "Pinned"; },
       "unknown reprovider strategy 'Pinned'"},
      {"interval before strategy", [](BuildCfg&, config::Config& c) {
         c.Reprovider.Interval = "abc";
         c.Reprovider.Strategy = "Pinned";
       },
       "time: invalid duration \"abc\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = std::make_shared<datastore::MapDatastore>();
    config::Config c = Cfg(1);
    BuildCfg b;
    tc.edit(b, c);
    b.Repo = RepoOver(d, c);
    auto n = NewNode(concurrency::Background(), b);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), tc.err);
    EXPECT_EQ(d->DiskUsage().value(), 0u);  // nothing was written
  }
  auto bad = Cfg(1);
  bad.Identity.PeerID = "not-a-peer";
  auto n = NewNode(concurrency::Background(), BuildCfg{.Repo = RepoOver(std::make_shared<datastore::MapDatastore>(), bad)});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text().rfind("peer ID invalid: ", 0), 0u) << n.error().Text();
}

TEST(NodeConstruction, NilRepoKeepsNothingAndLeavesShardingAlone) {
  auto d = std::make_shared<datastore::MapDatastore>();
  config::Config c = Cfg();
  c.Experimental.ShardingEnabled = true;
  auto n = NewNode(concurrency::Background(), BuildCfg{.Repo = RepoOver(d, c)}).value();
  EXPECT_TRUE(unixfs::io::UseHAMTSharding.load());
  ASSERT_TRUE(n->Close().has_value());

  auto nil = NewNode(concurrency::Background(), BuildCfg{.NilRepo = true});
  ASSERT_TRUE(nil.has_value()) << nil.error().Text();
  // The hash-only node's configuration has sharding off, yet the switch stays.
  EXPECT_TRUE(unixfs::io::UseHAMTSharding.load());
  auto b = ipld::RawNode(ToBytes("gone"));
  ASSERT_TRUE((*nil)->Blocks->AddBlock(b.AsBlock()).has_value());
  EXPECT_FALSE((*nil)->Blockstore->Has(b.Cid()).value());
  ASSERT_TRUE((*nil)->Close().has_value());
  unixfs::io::UseHAMTSharding = false;
}

TEST(NodeConstruction, StoredStateThatCannotBeLoadedIsNeverReplaced) {
  auto ctx = concurrency::Background();
  {
    auto d = std::make_shared<datastore::MapDatastore>();
    auto raw = ipld::RawNode(ToBytes("raw root"));
    ASSERT_TRUE(d->Put(blockstore::CidToDsKey(raw.Cid()), raw.RawData()).has_value());
    ASSERT_TRUE(d->Put(datastore::Key("/local/filesroot"), raw.Cid().ToBytes()).has_value());
    auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, Cfg())});
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), "expected protobuf dag node");
    EXPECT_EQ(d->Get(datastore::Key("/local/filesroot")).value(), raw.Cid().ToBytes());
  }
  {
    auto d = std::make_shared<datastore::MapDatastore>();
    ASSERT_TRUE(d->Put(pinner::pinDatastoreKey(), ToBytes("garbage")).has_value());
    auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, Cfg())});
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(ToString(d->Get(pinner::pinDatastoreKey()).value()), "garbage");
  }
}

// An online node with a host constructor of the test's: the host settings reach it, and the
// provider system runs from start to stop.
TEST(NodeConstruction, OnlineNodeGetsItsHostSettings) {
  libp2p::HostSettings seen;
  BuildCfg b;
  b.Online = true;
  b.Repo = RepoOver(std::make_shared<datastore::MapDatastore>(), Cfg());
  b.Host = [&](const HostInputs& in, Lifecycle&) -> Result<OnlineParts> {
    seen = *in.Settings;
    return OnlineParts{};
  };
  auto n = NewNode(concurrency::Background(), b);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_TRUE((*n)->IsOnline);
  EXPECT_EQ(seen.UserAgent, "/zuln/0.5.0-dev/");
  EXPECT_EQ((*n)->Ipns.ResolveCacheSize, 128);
  ASSERT_TRUE((*n)->Close().has_value());
}


// The files root is the mutable file system: a folder made through it is in the root that a
// rebuilt node loads.
TEST(NodeConstruction, FilesRootIsTheMutableFileSystem) {
  auto d = std::make_shared<datastore::MapDatastore>();
  const config::Config c = Cfg();
  auto ctx = concurrency::Background();
  {
    auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, c)}).value();
    auto tree = n->FilesRoot->Mfs();
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(ipfs::mfs::Mkdir(*tree, "/docs", ipfs::mfs::MkdirOpts{.Mkparents = true, .Flush = true}).has_value());
    ASSERT_TRUE(n->Close().has_value());
  }
  auto n = NewNode(ctx, BuildCfg{.Repo = RepoOver(d, c)}).value();
  auto root = n->DAG->Get(ctx, n->FilesRoot->Cid()).value();
  ASSERT_EQ(root->Links().size(), 1u);
  EXPECT_EQ(root->Links()[0].Name, "docs");
  EXPECT_TRUE(ipfs::mfs::Lookup(*n->FilesRoot->Mfs(), "/docs").has_value());
  ASSERT_TRUE(n->Close().has_value());
}

// A repository whose Close is counted and may fail.
class CountingRepo final : public repo::Repo {
 public:
  explicit CountingRepo(std::shared_ptr<repo::Mock> inner, bool failClose = false)
      : inner_(std::move(inner)), failClose_(failClose), cfg_(inner_->C) {}
  // The record is replaced, never changed in place, as the on-disk repository does.
  Result<std::shared_ptr<config::Config>> Config() override {
    std::lock_guard l(mu_);
    return cfg_;
  }
  Result<void> SetConfig(const config::Config& c) override {
    auto next = std::make_shared<config::Config>(c);
    std::lock_guard l(mu_);
    cfg_ = std::move(next);
    return {};
  }
  Result<std::string> BackupConfig(const std::string& p) override { return inner_->BackupConfig(p); }
  Result<void> SetConfigKey(const std::string& k, const nlohmann::ordered_json& v) override {
    return inner_->SetConfigKey(k, v);
  }
  Result<nlohmann::ordered_json> GetConfigKey(const std::string& k) override {
    return inner_->GetConfigKey(k);
  }
  std::shared_ptr<datastore::Datastore> Datastore() override { return inner_->Datastore(); }
  Result<uint64_t> GetStorageUsage() override { return uint64_t{0}; }
  std::shared_ptr<keystore::Keystore> Keystore() override { return nullptr; }
  std::shared_ptr<filestore::FileManager> FileManager() override { return nullptr; }
  Result<void> SetAPIAddr(const multiaddr::Multiaddr& a) override { return inner_->SetAPIAddr(a); }
  Result<std::optional<Bytes>> SwarmKey() override { return std::nullopt; }
  Result<void> Close() override {
    ++closes;
    if (failClose_) return Err("disk on fire");
    return {};
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<repo::Mock> inner_;
  bool failClose_;
  std::mutex mu_;
  std::shared_ptr<config::Config> cfg_;
};

TEST(NodeEntry, StopsOnceByCloseOrByTheContext) {
  for (bool failClose : {false, true}) {
    SCOPED_TRACE(failClose);
    auto r = std::make_shared<CountingRepo>(RepoOver(std::make_shared<datastore::MapDatastore>(), Cfg()),
                                            failClose);
    auto n = NewNode(concurrency::Background(), BuildCfg{.Repo = r});
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    auto first = (*n)->Close();
    auto second = (*n)->Close();
    EXPECT_EQ(first.has_value(), !failClose);
    EXPECT_EQ(second.has_value(), !failClose);
    if (failClose) {
      EXPECT_EQ(second.error().Text(), first.error().Text());
    }
    EXPECT_EQ(r->closes.load(), 1);
    EXPECT_TRUE((*n)->Context().Err().has_value());  // the node's context ended with it
  }

  // The end of the caller's context stops the node without a Close.
  auto r = std::make_shared<CountingRepo>(RepoOver(std::make_shared<datastore::MapDatastore>(), Cfg()));
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  auto n = NewNode(ctx, BuildCfg{.Repo = r});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_FALSE((*n)->Context().Err().has_value());
  EXPECT_EQ((*n)->Context().Value(MetricsScopeKey()), std::optional<std::string>("ipfs"));
  cancel();
  for (int i = 0; i < 2000 && r->closes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r->closes.load(), 1);
  EXPECT_TRUE((*n)->Close().has_value());
  EXPECT_EQ(r->closes.load(), 1);

  // A record built by hand has a usable context, the same at every call.
  IpfsNode bare;
  auto c1 = bare.Context();
  EXPECT_FALSE(c1.Err().has_value());
  EXPECT_EQ(bare.Context().Done(), c1.Done());
  EXPECT_TRUE(bare.Bootstrap(bootstrap::DefaultBootstrapConfig()).has_value());  // no routing
  EXPECT_EQ(bare.Bootstrapper, nullptr);
}

// A service of the node whose stop waits for work that asks for the node's context (an API
// server's stop waits for its requests in flight, and a command handler asks for the context)
// must not wait on the stop itself.
TEST(NodeEntry, TheContextIsAnsweredWhileTheNodeStops) {
  auto n = NewNode(concurrency::Background(), BuildCfg{});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto node = *n;
  std::future<void> asked;
  std::thread inFlight;
  bool answered = false;
  auto child = node->Process->NewChild([&]() -> Result<void> {
    auto done = std::make_shared<std::promise<void>>();
    asked = done->get_future();
    inFlight = std::thread([node, done] {
      (void)node->Context();
      done->set_value();
    });
    answered = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return {};
  });
  ASSERT_TRUE(child);
  EXPECT_TRUE(node->Close().has_value());
  if (inFlight.joinable()) inFlight.join();
  EXPECT_TRUE(answered) << "the context waited for the node's stop";
}

// A host that connects to nobody and records whom it was asked to dial.
class DialRecorder final : public bootstrap::Host {
 public:
  explicit DialRecorder(p2p::core::peer::ID self) : self_(std::move(self)) {}
  p2p::core::peer::ID ID() const override { return self_; }
  std::vector<p2p::core::peer::ID> ConnectedPeers() override { return {}; }
  bool IsConnected(const p2p::core::peer::ID&) override { return false; }
  void AddPermanentAddrs(const p2p::core::peer::ID&, const std::vector<multiaddr::Multiaddr>&) override {}
  Result<void> Connect(const Context&, const p2p::core::peer::AddrInfo& pi) override {
    std::lock_guard l(mu);
    dialed.push_back(pi.ID.String());
    return Err("refused");
  }
  bool Dialed(const std::string& id) {
    std::lock_guard l(mu);
    return std::find(dialed.begin(), dialed.end(), id) != dialed.end();
  }
  std::mutex mu;
  std::vector<std::string> dialed;

 private:
  p2p::core::peer::ID self_;
};

struct NoRouter final : bootstrap::Router {
  Result<void> Bootstrap(const Context&) override { return {}; }
};

std::string PeerAddr(uint8_t seed) {
  auto id = p2p::core::peer::IDFromPrivateKey(*Key(seed)).value();
  return "/ip4/127.0.0.1/tcp/4001/p2p/" + id.String();
}

TEST(NodeEntry, BootstrapReadsTheConfigurationEveryRoundAndStopsWithTheNode) {
  auto c = Cfg();
  c.Bootstrap = std::vector<std::string>{PeerAddr(50)};
  auto mock = std::make_shared<CountingRepo>(RepoOver(std::make_shared<datastore::MapDatastore>(), c));
  std::shared_ptr<DialRecorder> host;
  BuildCfg b;
  b.Online = true;
  b.Repo = mock;
  b.Host = [&](const HostInputs&, Lifecycle&) -> Result<OnlineParts> {
    host = std::make_shared<DialRecorder>(p2p::core::peer::IDFromPrivateKey(*Key(1)).value());
    return OnlineParts{.PeerHost = host, .Routing = std::make_shared<NoRouter>()};
  };
  auto n = NewNode(concurrency::Background(), b);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_NE((*n)->Bootstrapper, nullptr);
  const std::string first = p2p::core::peer::IDFromPrivateKey(*Key(50)).value().String();
  EXPECT_TRUE(host->Dialed(first));  // the first round ran before NewNode returned

  auto firstService = (*n)->Bootstrapper;
  auto cfg = bootstrap::DefaultBootstrapConfig();
  cfg.Period = std::chrono::milliseconds(20);
  ASSERT_TRUE((*n)->Bootstrap(cfg).has_value());
  EXPECT_TRUE(firstService->Closing());  // a second Bootstrap closes the first service

  // A change of the configuration's list reaches the next rounds.
  auto changed = *mock->Config().value();
  changed.Bootstrap = std::vector<std::string>{PeerAddr(60)};
  ASSERT_TRUE(mock->SetConfig(changed).has_value());
  const std::string second = p2p::core::peer::IDFromPrivateKey(*Key(60)).value().String();
  for (int i = 0; i < 2000 && !host->Dialed(second); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(host->Dialed(second));

  auto running = (*n)->Bootstrapper;
  ASSERT_TRUE((*n)->Close().has_value());
  EXPECT_TRUE(running->Closing());  // the bootstrap service ends with the node
}

}  // namespace
}  // namespace ipfs::core::node
