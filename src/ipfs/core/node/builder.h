// Node construction: the build settings and the typed assembly of an IPFS node from a
// repository. The parts are built in a fixed order (settings, base process, storage,
// identity, naming, online or offline networking, core: block service, DAG service, path
// resolver, pinner, file-system root) by plain code, each registering its start and stop hooks
// on the node's life cycle as it is built.
//
// Every configuration check runs first, while the node is planned (settings, identity, naming,
// connection manager, publish-subscribe router, providers), so a bad setting fails with its
// text before any component exists; then the components are built; then Start runs the start
// hooks in build order (a failure stops what started). Close runs the stop hooks in reverse.
//
// An online node gets the libp2p host, its routing and the block exchange from
// `HostConstructor`: the node's own (libp2p::ConstructOnline) unless the caller gives another.
//
// A node is built, started and closed on one thread; its components are then safe from any.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "ipfs/config/config.h"
#include "ipfs/core/bootstrap/bootstrap.h"
#include "ipfs/core/node/libp2p/libp2p.h"
#include "ipfs/core/node/lifecycle.h"
#include "ipfs/core/node/naming.h"
#include "ipfs/core/node/provider.h"
#include "ipfs/core/node/storage.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/pinner/pin.h"
#include "ipfs/repo/repo.h"
#include "p2p/autonat/svc_settings.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/core/routing/routing.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/thread.h"
#include "platform/ipld/node.h"

namespace ipfs::mfs {
class Root;
}
namespace p2p::core::host {
class Host;
}
namespace p2p::kaddht {
class IpfsDHT;
}
namespace p2p::discovery {
class Discovery;
}
namespace p2p::pubsub {
class PubSub;
class PubsubValueStore;
}
namespace ipfs::p2pfwd {
class P2P;
}

namespace ipfs::core::node {

// The root of the mutable file system. The node keeps its CID under "/local/filesroot" through
// the publish function it hands the root; Close flushes the tree and publishes once more.
class FilesRoot {
 public:
  virtual ~FilesRoot() = default;
  virtual platform::cid::Cid Cid() const = 0;
  // Makes `c` the new root and publishes it.
  virtual Result<void> Update(const platform::cid::Cid& c) = 0;
  virtual Result<void> Close() = 0;
  // The mutable file system's tree, when this root is one.
  virtual std::shared_ptr<ipfs::mfs::Root> Mfs() const { return nullptr; }
};
using PubFunc = std::function<Result<void>(const Context&, const platform::cid::Cid&)>;
using FilesRootFactory = std::function<Result<std::shared_ptr<FilesRoot>>(
    const Context& ctx, std::shared_ptr<platform::blockstore::DAGService> dag,
    std::shared_ptr<platform::ipld::Node> root, PubFunc publish)>;
// A root that holds its node's CID and publishes it on every update and at Close.
FilesRootFactory SimpleFilesRoot();
// The mutable file system over the root directory (the default): changes made through its
// directory tree are published as they are flushed, and Close flushes the whole tree. Update
// starts a new tree at another directory. The root must be a UnixFS directory.
FilesRootFactory MfsFilesRoot();

// What an online node needs from the network layers: built after the checks from the host
// settings and the libp2p group, over the node's identity, blockstore and datastore.
struct OnlineParts {
  std::shared_ptr<platform::blockstore::Exchange> Exchange;
  std::shared_ptr<platform::provider::ContentRouting> Router;
  // What bootstrapping dials through and the routing it starts; a node without routing does
  // not bootstrap.
  std::shared_ptr<bootstrap::Host> PeerHost;
  std::shared_ptr<bootstrap::Router> Routing;
  // The value store the name system publishes to and resolves from; the node's own offline
  // router over its datastore when empty.
  std::shared_ptr<p2p::core::routing::ValueStore> Values;
  // The network parts themselves, when the constructor built them (for the node record).
  std::shared_ptr<p2p::core::host::Host> Host;
  std::shared_ptr<p2p::core::routing::Routing> ContentRouter;
  std::shared_ptr<p2p::kaddht::IpfsDHT> DHT;
  std::shared_ptr<p2p::pubsub::PubSub> PubSub;
  // How publish-subscribe finds its topics' peers: over the DHT, when pubsub is on.
  std::shared_ptr<p2p::discovery::Discovery> TopicDiscovery;
  // The IPNS value store over publish-subscribe, when the node resolves names over pubsub.
  std::shared_ptr<p2p::pubsub::PubsubValueStore> PSRouter;
};

// What the host constructor builds over: the plan's host settings and libp2p group, and the
// parts of the node built before it.
struct HostInputs {
  const libp2p::HostSettings* Settings = nullptr;
  const libp2p::LibP2PGroup* Group = nullptr;
  Context LifecycleCtx;
  p2p::core::peer::ID ID;
  std::shared_ptr<p2p::core::peerstore::Peerstore> Peerstore;
  std::shared_ptr<repo::Repo> Repo;
  // The repository's datastore (the DHT keeps its records there).
  std::shared_ptr<platform::datastore::Datastore> Datastore;
  std::shared_ptr<NamespacedValidator> Validator;
  // The blockstore the exchange stores what it receives in.
  std::shared_ptr<platform::blockstore::Blockstore> Blockstore;
  std::shared_ptr<platform::concurrency::Process> Process;
  libp2p::RoutingKind Routing = libp2p::RoutingKind::kDHT;
  // Whether the exchange announces the blocks it receives (off with strategic providing).
  bool Provide = true;
  // The AutoNAT answering service's limits.
  p2p::autonat::ServiceSettings AutoNAT;
};
using HostConstructor = std::function<Result<OnlineParts>(const HostInputs& in, Lifecycle& lc)>;

struct BuildCfg {
  bool Online = false;
  // "pubsub", "ipnsps", "mplex"; a missing key reads as false.
  std::map<std::string, bool> ExtraOpts;
  bool Permanent = false;
  bool DisableEncryptedConnections = false;
  bool NilRepo = false;
  // "dht" (also empty), "dhtclient", "none": the routing the host constructor builds.
  std::string Routing;
  // The network side of an online node; the node's own (libp2p::ConstructOnline) when empty.
  HostConstructor Host;
  std::shared_ptr<repo::Repo> Repo;
  // The mutable file system's root; MfsFilesRoot() when empty.
  FilesRootFactory Files;
  // The name system's pieces: the validator of "/ipns/" records (the IPNS record validator over
  // the node's peer store when empty) and, online, the republisher (the name system's own,
  // over the node's key and the repository's keystore, when empty).
  std::shared_ptr<Validator> IpnsValidator;
  std::function<Result<std::shared_ptr<Republisher>>()> MakeRepublisher;
  // The limits of the AutoNAT answering service every online node runs (tests on loopback let
  // it dial private addresses).
  p2p::autonat::ServiceSettings AutoNAT;

  // Completes the settings: "cannot set a Repo and specify nilrepo at the same time"; without a
  // repository, an in-memory one (a store that keeps nothing with NilRepo) with a new 2048-bit
  // RSA identity.
  Result<void> fillDefaults();
};

// The in-memory repository of a node built without one: a new RSA identity, the default
// bootstrap list and the single swarm address "/ip4/0.0.0.0/tcp/4001".
Result<std::shared_ptr<repo::Repo>> defaultRepo(std::shared_ptr<platform::datastore::Datastore> ds);

// The built node. Fields that this build has no producer for stay empty.
//
// A node stops once: at the first Close or when the context given to NewNode ends, whichever
// comes first (a watcher thread, owned by the node and joined when it is destroyed, waits for
// the context). Later Close calls return the first stop's result. Bootstrap is called from the
// thread that built the node.
struct IpfsNode {
  IpfsNode() = default;
  IpfsNode(const IpfsNode&) = delete;
  IpfsNode& operator=(const IpfsNode&) = delete;
  ~IpfsNode();

  std::shared_ptr<repo::Repo> Repo;
  std::shared_ptr<config::Config> Config;
  p2p::core::peer::ID Identity;
  p2p::core::crypto::PrivKeyPtr PrivateKey;
  std::shared_ptr<p2p::core::peerstore::Peerstore> Peerstore;
  std::shared_ptr<platform::datastore::Datastore> Datastore;
  std::shared_ptr<platform::blockstore::Blockstore> BaseBlocks;
  std::shared_ptr<platform::blockstore::GCLocker> GCLocker;
  std::shared_ptr<platform::blockstore::Blockstore> Blockstore;
  std::shared_ptr<platform::filestore::Filestore> Filestore;
  std::shared_ptr<platform::blockstore::Exchange> Exchange;
  std::shared_ptr<platform::blockstore::BlockService> Blocks;
  std::shared_ptr<platform::blockstore::DAGService> DAG;
  std::shared_ptr<pinner::Pinner> Pinning;
  std::shared_ptr<node::FilesRoot> FilesRoot;
  std::shared_ptr<ProviderSys> Provider;
  std::shared_ptr<NamespacedValidator> RecordValidator;
  // The value store of names: the network's when online, else the offline router.
  std::shared_ptr<p2p::core::routing::ValueStore> Values;
  std::shared_ptr<namesys::NameSystem> Namesys;
  std::shared_ptr<platform::concurrency::Process> Process;
  IpnsSettings Ipns;
  std::optional<libp2p::LibP2PGroup> Networking;
  std::shared_ptr<bootstrap::Host> PeerHost;
  std::shared_ptr<bootstrap::Router> Routing;
  // The network parts of an online node built by the node's own constructor.
  std::shared_ptr<p2p::core::host::Host> PeerHostP2P;
  std::shared_ptr<p2p::core::routing::Routing> ContentRouter;
  std::shared_ptr<p2p::kaddht::IpfsDHT> DHT;
  std::shared_ptr<p2p::pubsub::PubSub> PubSub;
  // How publish-subscribe finds its topics' peers; empty without pubsub or without the DHT.
  std::shared_ptr<p2p::discovery::Discovery> TopicDiscovery;
  // The IPNS value store over publish-subscribe (its subscriptions are the names this node
  // follows there); empty unless the node runs IPNS over pubsub.
  std::shared_ptr<p2p::pubsub::PubsubValueStore> PSRouter;
  // Stream forwarding over the host (the "p2p" commands); online nodes only.
  std::shared_ptr<p2pfwd::P2P> P2P;
  // The running bootstrap service; empty until Bootstrap succeeds.
  std::shared_ptr<platform::concurrency::Process> Bootstrapper;
  bool IsOnline = false;
  bool IsDaemon = false;

  // Runs the stop hooks, once; every call returns that stop's result.
  Result<void> Close();
  // The node's context (a fresh empty one, kept, for a record built without one).
  platform::concurrency::Context Context();
  // (Re)starts bootstrapping: closes the running service, then starts one whose peer list is
  // read from the repository's configuration at every round (so changes to "Bootstrap" apply
  // from the next round on). Does nothing for a node without routing. The service is a child of
  // the node's process and stops with the node.
  Result<void> Bootstrap(bootstrap::BootstrapConfig cfg);
  // The configuration's bootstrap list, parsed.
  Result<std::vector<p2p::core::peer::AddrInfo>> loadBootstrapPeers();

  std::unique_ptr<Lifecycle> LC;

 private:
  friend Result<std::shared_ptr<IpfsNode>> NewNode(const platform::concurrency::Context& ctx,
                                                   BuildCfg cfg);
  // Not under stopMu_: Close holds that lock while the node's services stop, and a service's
  // stop may wait for requests in flight that ask for the node's context.
  std::mutex ctxMu_;
  std::optional<platform::concurrency::Context> ctx_;  // guarded by ctxMu_
  platform::concurrency::CancelFunc cancel_;
  std::mutex stopMu_;
  bool stopped_ = false;             // guarded by stopMu_
  Result<void> stopResult_;          // guarded by stopMu_
  platform::concurrency::Thread watcher_;
};

// The context key under which a node's context names its metrics scope ("ipfs").
const platform::concurrency::ContextKey<std::string>& MetricsScopeKey();

// Plans, builds and starts a node under a context carrying the metrics scope "ipfs"; the node
// stops when `ctx` ends. An online node then starts bootstrapping with the default settings; a
// bootstrap that cannot start stops the node and is returned. A failure of any step is returned
// after whatever was built has been stopped again.
Result<std::shared_ptr<IpfsNode>> NewNode(const Context& ctx, BuildCfg cfg);

}  // namespace ipfs::core::node
