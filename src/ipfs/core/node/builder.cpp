#include "ipfs/core/node/builder.h"

#include <mutex>
#include <sstream>

#include "ipfs/core/node/libp2p/host.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/mfs/root.h"
#include "ipfs/namesys/republisher/republisher.h"
#include "ipfs/p2pfwd/p2pfwd.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/host/routed/routed_host.h"
#include "p2p/ipns/validator.h"
#include "p2p/routing/offline/offline.h"
#include "ipfs/unixfs/io/directory.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "platform/encoding/base64.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::node {

namespace bs = platform::blockstore;
namespace ds = platform::datastore;
namespace crypto = p2p::core::crypto;
namespace peer = p2p::core::peer;
using platform::cid::Cid;

namespace {

// A datastore that keeps nothing: writes are dropped, reads find nothing.
class NullDatastore final : public ds::Datastore {
 public:
  Result<platform::Bytes> Get(const ds::Key&) override { return std::unexpected(ds::ErrNotFound()); }
  Result<bool> Has(const ds::Key&) override { return false; }
  Result<int64_t> GetSize(const ds::Key&) override { return std::unexpected(ds::ErrNotFound()); }
  Result<std::unique_ptr<ds::Results>> Query(const ds::Query&) override {
    return ds::ResultsFromEntries({});
  }
  Result<void> Put(const ds::Key&, platform::ByteView) override { return {}; }
  Result<void> Delete(const ds::Key&) override { return {}; }
  Result<void> Sync(const ds::Key&) override { return {}; }
  Result<void> Close() override { return {}; }
};

const ds::Key& FilesRootKey() {
  static const auto* k = new ds::Key("/local/filesroot");
  return *k;
}

// Makes what the pinner wrote durable: the blocks of its pin sets and the file store's
// references, before its flush reports success.
Result<void> SyncBlocks(ds::Datastore& d) {
  if (auto r = d.Sync(ds::Key("/blocks")); !r) return r;
  return d.Sync(ds::Key("/filestore"));
}

// The pinner, with its flush followed by the sync of the blocks it wrote.
class SyncedPinner final : public pinner::Pinner {
 public:
  SyncedPinner(std::shared_ptr<pinner::Pinner> inner, std::shared_ptr<ds::Datastore> d)
      : inner_(std::move(inner)), ds_(std::move(d)) {}
  Result<std::vector<pinner::Pinned>> CheckIfPinned(const Context& ctx,
                                                    const std::vector<Cid>& cids) override {
    return inner_->CheckIfPinned(ctx, cids);
  }
  std::vector<Cid> DirectKeys(const Context& ctx) override { return inner_->DirectKeys(ctx); }
  Result<void> Flush(const Context& ctx) override {
    if (auto r = inner_->Flush(ctx); !r) return r;
    return SyncBlocks(*ds_);
  }
  std::vector<Cid> InternalPins(const Context& ctx) override { return inner_->InternalPins(ctx); }
  Result<std::pair<std::string, bool>> IsPinned(const Context& ctx, const Cid& c) override {
    return inner_->IsPinned(ctx, c);
  }
  Result<std::pair<std::string, bool>> IsPinnedWithType(const Context& ctx, const Cid& c,
                                                        pinner::Mode mode) override {
    return inner_->IsPinnedWithType(ctx, c, mode);
  }
  Result<void> Pin(const Context& ctx, const platform::ipld::Node& n, bool recurse) override {
    return inner_->Pin(ctx, n, recurse);
  }
  void PinWithMode(const Cid& c, pinner::Mode mode) override { inner_->PinWithMode(c, mode); }
  std::vector<Cid> RecursiveKeys(const Context& ctx) override { return inner_->RecursiveKeys(ctx); }
  void RemovePinWithMode(const Cid& c, pinner::Mode mode) override {
    inner_->RemovePinWithMode(c, mode);
  }
  Result<void> Unpin(const Context& ctx, const Cid& c, bool recursive) override {
    return inner_->Unpin(ctx, c, recursive);
  }
  Result<void> Update(const Context& ctx, const Cid& from, const Cid& to, bool unpin) override {
    return inner_->Update(ctx, from, to, unpin);
  }

 private:
  std::shared_ptr<pinner::Pinner> inner_;
  std::shared_ptr<ds::Datastore> ds_;
};

class SimpleRoot final : public FilesRoot {
 public:
  SimpleRoot(Context ctx, platform::cid::Cid c, PubFunc pub)
      : ctx_(std::move(ctx)), cid_(std::move(c)), pub_(std::move(pub)) {}
  platform::cid::Cid Cid() const override {
    std::lock_guard l(mu_);
    return cid_;
  }
  Result<void> Update(const platform::cid::Cid& c) override {
    {
      std::lock_guard l(mu_);
      cid_ = c;
    }
    return pub_(ctx_, c);
  }
  Result<void> Close() override { return pub_(ctx_, Cid()); }

 private:
  Context ctx_;
  mutable std::mutex mu_;
  platform::cid::Cid cid_;  // guarded by mu_
  PubFunc pub_;
};

// Everything the checks decide, before any component exists.
struct Plan {
  std::shared_ptr<config::Config> cfg;
  peer::ID id;
  crypto::PrivKeyPtr key;  // null when the configuration holds none
  IpnsSettings ipns;
  std::optional<libp2p::LibP2PGroup> net;
  libp2p::RoutingKind routing = libp2p::RoutingKind::kDHT;
  ProviderSettings providers;
};

// Identity: "identity was not set in config (was 'ipfs init' run?)", "peer ID invalid: %s",
// the key decoder's error, "private key in config does not match id: %s != %s".
Result<void> PlanIdentity(const config::Config& cfg, Plan& p) {
  if (cfg.Identity.PeerID.empty()) {
    return platform::Err("identity was not set in config (was 'ipfs init' run?)");
  }
  auto id = peer::Decode(cfg.Identity.PeerID);
  if (!id) return platform::Err("peer ID invalid: " + id.error().Text());
  p.id = *id;
  if (cfg.Identity.PrivKey.empty()) return {};
  auto key = cfg.Identity.DecodePrivateKey("passphrase todo!");
  if (!key) return std::unexpected(key.error());
  auto derived = peer::IDFromPrivateKey(**key);
  if (!derived) return std::unexpected(derived.error());
  if (!(*derived == p.id)) {
    return platform::Err("private key in config does not match id: " + p.id.String() +
                         " != " + derived->String());
  }
  p.key = *key;
  return {};
}

}  // namespace

FilesRootFactory SimpleFilesRoot() {
  return [](const Context& ctx, std::shared_ptr<bs::DAGService>,
            std::shared_ptr<platform::ipld::Node> root,
            PubFunc publish) -> Result<std::shared_ptr<FilesRoot>> {
    return std::shared_ptr<FilesRoot>(std::make_shared<SimpleRoot>(ctx, root->Cid(), std::move(publish)));
  };
}

namespace {

class MfsRoot final : public FilesRoot {
 public:
  MfsRoot(Context ctx, std::shared_ptr<bs::DAGService> dag, std::shared_ptr<ipfs::mfs::Root> root,
          PubFunc pub)
      : ctx_(std::move(ctx)), dag_(std::move(dag)), root_(std::move(root)), pub_(std::move(pub)) {}
  platform::cid::Cid Cid() const override {
    auto r = Root();
    auto n = r->GetDirectory()->GetNode();
    return n ? (*n)->Cid() : platform::cid::Cid();
  }
  Result<void> Update(const platform::cid::Cid& c) override {
    auto got = dag_->Get(ctx_, c);
    if (!got) return std::unexpected(got.error());
    auto proto = std::dynamic_pointer_cast<platform::ipld::ProtoNode>(*got);
    if (!proto) return platform::Err(platform::ipld::ErrNotProtobuf());
    auto next = ipfs::mfs::Root::NewRoot(ctx_, dag_, proto, pub_);
    if (!next) return std::unexpected(next.error());
    {
      std::lock_guard l(mu_);
      root_ = *next;
    }
    return pub_(ctx_, c);
  }
  Result<void> Close() override { return Root()->Close(); }
  std::shared_ptr<ipfs::mfs::Root> Mfs() const override { return Root(); }

 private:
  std::shared_ptr<ipfs::mfs::Root> Root() const {
    std::lock_guard l(mu_);
    return root_;
  }
  Context ctx_;
  std::shared_ptr<bs::DAGService> dag_;
  mutable std::mutex mu_;
  std::shared_ptr<ipfs::mfs::Root> root_;  // guarded by mu_
  PubFunc pub_;
};

}  // namespace

FilesRootFactory MfsFilesRoot() {
  return [](const Context& ctx, std::shared_ptr<bs::DAGService> dag,
            std::shared_ptr<platform::ipld::Node> root,
            PubFunc publish) -> Result<std::shared_ptr<FilesRoot>> {
    auto proto = std::dynamic_pointer_cast<platform::ipld::ProtoNode>(root);
    if (!proto) return platform::Err(platform::ipld::ErrNotProtobuf());
    auto r = ipfs::mfs::Root::NewRoot(ctx, dag, proto, publish);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<FilesRoot>(std::make_shared<MfsRoot>(ctx, dag, *r, std::move(publish)));
  };
}

Result<std::shared_ptr<repo::Repo>> defaultRepo(std::shared_ptr<ds::Datastore> d) {
  auto kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_RSA), 2048);
  if (!kp) return std::unexpected(kp.error());
  auto id = peer::IDFromPublicKey(*kp->second);
  if (!id) return std::unexpected(id.error());
  auto raw = crypto::MarshalPrivateKey(*kp->first);
  if (!raw) return std::unexpected(raw.error());
  config::Config c;
  c.Bootstrap = config::DefaultBootstrapAddresses();
  c.Addresses.Swarm = std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"};
  c.Identity.PeerID = id->String();
  c.Identity.PrivKey = platform::encoding::Base64Encode(*raw);
  return std::shared_ptr<repo::Repo>(std::make_shared<repo::Mock>(std::move(c), std::move(d)));
}

Result<void> BuildCfg::fillDefaults() {
  if (Repo && NilRepo) return platform::Err("cannot set a Repo and specify nilrepo at the same time");
  if (!Repo) {
    // MapDatastore serialises every operation under its own mutex.
    std::shared_ptr<ds::Datastore> d;
    if (NilRepo) {
      d = std::make_shared<NullDatastore>();
    } else {
      d = std::make_shared<ds::MapDatastore>();
    }
    auto r = defaultRepo(std::move(d));
    if (!r) return std::unexpected(r.error());
    Repo = *r;
  }
  if (!Files) Files = MfsFilesRoot();
  return {};
}

namespace {
const auto& NodeLog() {
  static const auto* log = new auto(ipfs::log::Logger("core"));
  return *log;
}
}  // namespace

IpfsNode::~IpfsNode() {
  if (cancel_) cancel_();
  watcher_.Join();
}

Result<void> IpfsNode::Close() {
  platform::concurrency::CancelFunc cancel;
  Result<void> result;
  {
    std::lock_guard l(stopMu_);
    if (!stopped_) {
      stopped_ = true;
      if (LC) stopResult_ = LC->Stop();
    }
    result = stopResult_;
    cancel = cancel_;
  }
  // The node's context ends with it (and its watcher with the context).
  if (cancel) cancel();
  return result;
}

platform::concurrency::Context IpfsNode::Context() {
  std::lock_guard l(ctxMu_);
  if (!ctx_) ctx_ = platform::concurrency::Background();
  return *ctx_;
}

Result<std::vector<p2p::core::peer::AddrInfo>> IpfsNode::loadBootstrapPeers() {
  auto c = Repo->Config();
  if (!c) return std::unexpected(c.error());
  return (*c)->BootstrapPeers();
}

Result<void> IpfsNode::Bootstrap(bootstrap::BootstrapConfig cfg) {
  if (!Routing) return {};
  if (Bootstrapper) {
    (void)Bootstrapper->Close();
    Bootstrapper.reset();
  }
  if (!cfg.BootstrapPeers) {
    cfg.BootstrapPeers = [this]() -> std::vector<p2p::core::peer::AddrInfo> {
      auto peers = loadBootstrapPeers();
      if (!peers) {
        NodeLog()->Warn("failed to parse bootstrap peers from config");
        return {};
      }
      return *peers;
    };
  }
  auto b = bootstrap::Bootstrap(Process, PeerHost, Routing, std::move(cfg));
  if (!b) return std::unexpected(b.error());
  Bootstrapper = *b;
  return {};
}

const platform::concurrency::ContextKey<std::string>& MetricsScopeKey() {
  static const platform::concurrency::ContextKey<std::string> k("ipfs.metrics.scope");
  return k;
}

Result<std::shared_ptr<IpfsNode>> NewNode(const Context& callerCtx, BuildCfg cfg) {
  const Context ctx = platform::concurrency::WithValue(callerCtx, MetricsScopeKey(), std::string("ipfs"));
  // ---- settings ----
  if (auto r = cfg.fillDefaults(); !r) return std::unexpected(r.error());
  auto cfgp = cfg.Repo->Config();
  if (!cfgp) return std::unexpected(cfgp.error());
  const config::Config& c = **cfgp;
  auto extra = [&](const char* k) {
    auto it = cfg.ExtraOpts.find(k);
    return it != cfg.ExtraOpts.end() && it->second;
  };

  // ---- every check, before anything is built ----
  Plan plan;
  plan.cfg = *cfgp;
  if (auto r = PlanIdentity(c, plan); !r) return std::unexpected(r.error());
  if (cfg.Online && !plan.key) {
    // The republisher signs the node's name records with it.
    return platform::Err("an online node needs the private key of its identity, and the configuration has none");
  }
  if (cfg.Online) {
    auto ipns = CheckNaming(c.Ipns);
    if (!ipns) return std::unexpected(ipns.error());
    plan.ipns = *ipns;
    auto routing = libp2p::RoutingOptionFor(cfg.Routing);
    if (!routing) return std::unexpected(routing.error());
    plan.routing = *routing;
    auto net = libp2p::LibP2P({extra("pubsub"), extra("ipnsps"), extra("mplex")},
                              cfg.DisableEncryptedConnections, c, *cfg.Repo);
    if (!net) return std::unexpected(net.error());
    plan.net = std::move(*net);
  } else {
    plan.ipns.ResolveCacheSize = 0;  // an offline name system keeps no resolve cache
  }
  auto providers = CheckProviders(c);
  if (!providers) return std::unexpected(providers.error());
  plan.providers = *providers;
  if (cfg.Online && !cfg.Host) cfg.Host = libp2p::ConstructOnline;

  // The last node built decides the process-wide sharding switch, and only a node whose
  // repository keeps data does: the hash-only node over nothing leaves it alone.
  if (!cfg.NilRepo) unixfs::io::UseHAMTSharding = c.Experimental.ShardingEnabled;

  // ---- build, in order ----
  auto n = std::make_shared<IpfsNode>();
  n->LC = std::make_unique<Lifecycle>();
  Lifecycle& lc = *n->LC;
  auto fail = [&](Error e) -> Result<std::shared_ptr<IpfsNode>> {
    (void)lc.Stop();
    return std::unexpected(std::move(e));
  };
  n->Repo = cfg.Repo;
  lc.Append(Hook{nullptr, [r = cfg.Repo]() { return r->Close(); }});
  n->Config = plan.cfg;
  n->Process = baseProcess(lc);

  auto storage = Storage(cfg.Permanent, cfg.NilRepo, ctx, *cfg.Repo, lc);
  if (!storage) return fail(storage.error());
  n->Datastore = storage->Datastore;
  n->BaseBlocks = storage->BaseBlocks;
  n->GCLocker = storage->Blocks.GCLocker;
  n->Blockstore = storage->Blocks.Blockstore;
  n->Filestore = storage->Blocks.Filestore;

  n->Identity = plan.id;
  n->PrivateKey = plan.key;
  auto pstore = std::make_shared<p2p::peerstore::pstoremem::Peerstore>();
  lc.Append(Hook{nullptr, [pstore]() { return pstore->Close(); }});
  n->Peerstore = pstore;
  if (plan.key) {
    if (auto r = pstore->AddPubKey(plan.id, plan.key->GetPublic()); !r) return fail(r.error());
    if (auto r = pstore->AddPrivKey(plan.id, plan.key); !r) return fail(r.error());
  }
  n->Ipns = plan.ipns;
  std::shared_ptr<Validator> ipnsValidator = cfg.IpnsValidator;
  if (!ipnsValidator) {
    ipnsValidator = std::make_shared<p2p::ipns::Validator>(
        [ps = std::weak_ptr<p2p::core::peerstore::Peerstore>(pstore)](const peer::ID& id) -> crypto::PubKeyPtr {
          auto p = ps.lock();
          return p ? p->PubKey(id) : nullptr;
        });
  }
  n->RecordValidator = RecordValidator(ipnsValidator);

  std::shared_ptr<platform::provider::ContentRouting> router;
  if (cfg.Online) {
    auto hs = libp2p::ApplyHostOptions(plan.net->HostOpts);
    HostInputs in;
    in.Settings = &hs;
    in.Group = &*plan.net;
    in.LifecycleCtx = LifecycleCtx(ctx, lc);
    in.ID = plan.id;
    in.Peerstore = pstore;
    in.Repo = cfg.Repo;
    in.Datastore = n->Datastore;
    in.Validator = n->RecordValidator;
    in.Blockstore = n->Blockstore;
    in.Process = n->Process;
    in.Routing = plan.routing;
    in.Provide = !plan.providers.Strategic;
    in.AutoNAT = cfg.AutoNAT;
    auto parts = cfg.Host(in, lc);
    if (!parts) return fail(parts.error());
    n->PeerHostP2P = parts->Host;
    n->ContentRouter = parts->ContentRouter;
    n->DHT = parts->DHT;
    n->PubSub = parts->PubSub;
    n->TopicDiscovery = parts->TopicDiscovery;
    n->PSRouter = parts->PSRouter;
    n->Exchange = parts->Exchange;
    router = parts->Router;
    n->PeerHost = parts->PeerHost;
    n->Routing = parts->Routing;
    n->Values = parts->Values;
    n->Networking = std::move(plan.net);
    n->IsOnline = true;
    if (n->PeerHostP2P) {
      // Made after the host and so stopped before it: its streams end while the host still runs.
      std::shared_ptr<p2p::core::connmgr::ConnManager> cm;
      p2p::core::host::Host* h = n->PeerHostP2P.get();
      if (auto* routed = dynamic_cast<p2p::host::routed::RoutedHost*>(h)) h = &routed->Wrapped();
      if (auto* basic = dynamic_cast<p2p::host::basic::BasicHost*>(h)) {
        cm = std::shared_ptr<p2p::core::connmgr::ConnManager>(n->PeerHostP2P, &basic->ConnManager());
      }
      n->P2P = std::make_shared<p2pfwd::P2P>(n->Identity, n->PeerHostP2P, std::move(cm));
      lc.Append(Hook{nullptr, [f = n->P2P]() -> Result<void> {
                       f->Close();
                       return {};
                     }});
    }
  }
  if (!n->Values) n->Values = std::make_shared<p2p::routing::offline::OfflineRouter>(n->Datastore, n->RecordValidator);
  n->Namesys = namesys::NewNameSystem(n->Values, n->Datastore, static_cast<int>(plan.ipns.ResolveCacheSize));
  if (cfg.Online) {
    std::shared_ptr<Republisher> rp;
    if (cfg.MakeRepublisher) {
      auto made = cfg.MakeRepublisher();
      if (!made) return fail(made.error());
      rp = *made;
    } else {
      rp = std::make_shared<namesys::republisher::Republisher>(n->Namesys, n->Repo->Datastore(), n->PrivateKey,
                                                               n->Repo->Keystore());
    }
    if (auto r = IpnsRepublisher(plan.ipns, lcProcess{&lc, n->Process}, rp); !r) return fail(r.error());
  }

  // ---- core ----
  n->Blocks = std::make_shared<bs::BlockService>(n->Blockstore, n->Exchange);
  lc.Append(Hook{nullptr, [b = n->Blocks]() { return b->Close(); }});
  n->DAG = std::make_shared<bs::DAGService>(n->Blocks);

  // The pinner's own set nodes are never fetched from peers.
  auto internal = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(n->Blockstore, nullptr));
  auto hasPins = n->Datastore->Has(pinner::pinDatastoreKey());
  if (!hasPins) return fail(hasPins.error());
  std::shared_ptr<pinner::Pinner> pins;
  if (*hasPins) {
    auto loaded = pinner::LoadPinner(n->Datastore, n->DAG, internal);
    if (!loaded) return fail(loaded.error());  // never replaced by an empty pinner
    pins = *loaded;
  } else {
    pins = pinner::NewPinner(n->Datastore, n->DAG, internal);
  }
  n->Pinning = std::make_shared<SyncedPinner>(pins, n->Datastore);

  // The file-system root.
  Context filesCtx = LifecycleCtx(ctx, lc);
  std::shared_ptr<platform::ipld::Node> rootNode;
  auto stored = n->Datastore->Get(FilesRootKey());
  if (!stored && !stored.error().Is(ds::ErrNotFound())) return fail(stored.error());
  if (!stored || stored->empty()) {
    auto empty = platform::unixfs::EmptyDirNode();
    if (auto r = n->DAG->Add(filesCtx, *empty); !r) {
      return fail(Error::Wrap(r.error(), "failure writing to dagstore"));
    }
    rootNode = empty;
  } else {
    auto rootCid = platform::cid::Cast(*stored);
    if (!rootCid) return fail(rootCid.error());
    auto got = n->DAG->Get(filesCtx, *rootCid);
    if (!got) return fail(Error::Wrap(got.error(), "error loading filesroot from DAG"));
    if (!std::dynamic_pointer_cast<platform::ipld::ProtoNode>(*got)) {
      return fail(platform::ipld::ErrNotProtobuf());
    }
    rootNode = *got;
  }
  std::shared_ptr<ds::Datastore> dstore = n->Datastore;
  PubFunc publish = [dstore](const Context&, const Cid& root) -> Result<void> {
    if (auto r = SyncBlocks(*dstore); !r) return r;
    if (auto r = dstore->Put(FilesRootKey(), root.ToBytes()); !r) return r;
    return dstore->Sync(FilesRootKey());
  };
  auto files = cfg.Files(filesCtx, n->DAG, rootNode, publish);
  if (!files) return fail(files.error());
  n->FilesRoot = *files;
  lc.Append(Hook{nullptr, [f = n->FilesRoot]() { return f->Close(); }});

  // Providers: after the pinner, which the pin strategies read.
  if (!router) {
    // Offline: announcements go nowhere; the queue keeps them for a later online start.
    struct NoRouting final : platform::provider::ContentRouting {
      Result<void> Provide(const Context&, const Cid&, bool) override { return {}; }
    };
    router = std::make_shared<NoRouting>();
  }
  auto prov = Providers(cfg.Online, plan.providers,
                        ProviderInputs{ctx, n->Datastore, router, n->Blockstore, n->Pinning, n->DAG},
                        lc);
  if (!prov) return fail(prov.error());
  n->Provider = *prov;

  if (auto r = lc.Start(); !r) return fail(r.error());

  // The node's life ends with the caller's context or the first Close, whichever comes first.
  auto [nodeCtx, cancel] = platform::concurrency::WithCancel(ctx);
  {
    std::lock_guard l(n->ctxMu_);
    n->ctx_ = nodeCtx;
  }
  n->cancel_ = cancel;
  IpfsNode* raw = n.get();
  n->watcher_ = platform::concurrency::Thread("node-watcher", [raw, nodeCtx = nodeCtx]() {
    nodeCtx.Done().Recv();
    if (auto r = raw->Close(); !r) NodeLog()->Errorf("failure on stop: {}", r.error().Text());
  });
  if (cfg.Online) {
    if (auto r = n->Bootstrap(bootstrap::DefaultBootstrapConfig()); !r) {
      (void)n->Close();
      return std::unexpected(r.error());
    }
  }
  return n;
}

}  // namespace ipfs::core::node
