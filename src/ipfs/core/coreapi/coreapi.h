// The core API: the programmatic interface of the embedded IPFS node. A `CoreAPI` holds shared
// references to the services of a built node and offers them as views (files, blocks, DAG,
// pins, objects) plus path resolution. It owns none of the services and frees nothing; its life
// is bounded by the node's.
//
// Two settings shape an API: `Offline` (routing, name system and announcements are replaced by
// local-only ones, and the host is dropped) and `FetchBlocks` (off: reads never ask peers).
// `WithOptions` derives a new API and never changes the receiver, so an API is immutable once
// built and may be used from any number of threads; the services do their own locking.
//
// The name system is not built here: the node's own one and the factory of the offline one
// come in through `NameHooks`; what the caller leaves empty is taken from the node (its name
// system, its value routing, and the node's name-system factory for offline APIs).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/core/node/builder.h"
#include "ipfs/files/files.h"
#include "ipfs/httpapi/views.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/pinner/pin.h"
#include "p2p/core/routing/routing.h"
#include "p2p/routing/offline/offline.h"
#include "platform/blockstore/dagservice.h"
#include "platform/blockstore/gc.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/ipld/protobuf.h"

namespace p2p::core::host {
class Host;
}
namespace p2p::core::connmgr {
class ConnManager;
}
namespace p2p::core::metrics {
class Reporter;
}
namespace p2p::pubsub {
class PubSub;
}
namespace p2p::kaddht {
class IpfsDHT;
}
namespace ipfs::p2pfwd {
class P2P;
}

namespace ipfs::core::coreapi {

namespace cc = platform::concurrency;
namespace bs = platform::blockstore;
namespace ipld = platform::ipld;
using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::cid::Cid;
using Context = platform::concurrency::Context;
using httpapi::Path;
using httpapi::ResolvedPath;

// "this action must be run in online mode, try running 'ipfs daemon' first".
const Error& ErrOffline();
// "cannot write to readonly DAGService".
const Error& ErrReadOnly();

// ---- the name system, as far as the core API uses it ----

// Resolves "/ipns/<name>" paths to what they point to ("/ipfs/..." or another path).
class NameSystem {
 public:
  virtual ~NameSystem() = default;
  virtual Result<std::string> Resolve(const Context& ctx, const std::string& name) = 0;
};

// Makes a name system over a value store (where IPNS records are looked up), a datastore and a
// resolve cache size.
using NameSystemFactory = std::function<Result<std::shared_ptr<NameSystem>>(
    std::shared_ptr<p2p::core::routing::ValueStore> router,
    std::shared_ptr<platform::datastore::Datastore> ds, int cacheSize)>;

// What the node's owner supplies beside the node: its name system and value router (absent
// until networking provides them), the maker of offline name systems, and whether an IPNS
// mount is active.
struct NameHooks {
  std::shared_ptr<NameSystem> Namesys;
  std::shared_ptr<p2p::core::routing::ValueStore> Routing;
  NameSystemFactory NewNameSystem;
  std::function<bool()> IpnsMounted;
};

// The hooks of `nd`'s own name system: `hooks` with each empty member filled from the node.
NameHooks NodeNameHooks(const node::IpfsNode& nd, NameHooks hooks = {});

// The process-wide registrations the core API reads: the default DAG input parsers, entered in
// the node's table (coredag::DefaultInputEncParsers) for every pair that has no parser yet, so
// a plugin's parser of the same pair stays. Explicit, at start; later calls do nothing.
void InitCoreAPI();
// The network services of an online node that the swarm, DHT and publish-subscribe views reach.
// Every member may be empty: the views then refuse as an offline node does. An offline view
// drops all of them.
struct NetServices {
  std::shared_ptr<p2p::core::host::Host> Host;
  std::shared_ptr<p2p::core::connmgr::ConnManager> ConnMgr;
  std::shared_ptr<p2p::core::metrics::Reporter> Reporter;
  // Peer and content routing (the DHT, or the node's tiered routing).
  std::shared_ptr<p2p::core::routing::Routing> Routing;
  // The node's DHT itself, when it runs one.
  std::shared_ptr<p2p::kaddht::IpfsDHT> DHT;
  // Only when the node runs with the experimental publish-subscribe feature.
  std::shared_ptr<p2p::pubsub::PubSub> PubSub;
  // The stream-forwarding service of an online node.
  std::shared_ptr<p2pfwd::P2P> P2P;
};

// `net` with each empty member filled from `nd`'s own network parts (an offline node has none):
// its host, the host's connection manager, the bandwidth counter, DHT, routing and pubsub.
NetServices NodeNetServices(const node::IpfsNode& nd, NetServices net = {});

// ---- platform pieces the API swaps in ----

// Serves only what the local store holds and never asks peers.
class OfflineExchange final : public bs::Exchange {
 public:
  explicit OfflineExchange(std::shared_ptr<bs::Blockstore> store) : bs_(std::move(store)) {}
  Result<ipld::Block> GetBlock(const Context& ctx, const Cid& c) override;
  Result<std::vector<ipld::Block>> GetBlocks(const Context& ctx,
                                             const std::vector<Cid>& cids) override;
  Result<void> HasBlock(const ipld::Block&) override { return {}; }
  bool IsOnline() const override { return false; }
  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<bs::Blockstore> bs_;
};

// The offline views route values through the node's own offline router, so a record that an
// offline node stored is found by an offline view over the same repository and the reverse.
using OfflineRouter = p2p::routing::offline::OfflineRouter;

// Announces nothing and always succeeds.
class NullProvider final : public node::ProviderSys {
 public:
  void Run() override {}
  void Close() override {}
  Result<void> Provide(const Cid&) override { return {}; }
  Result<void> Reprovide(const Context&) override { return {}; }
};

// A DAG service that reads through `blocks`' store and exchange and refuses every write with
// ErrReadOnly.
std::shared_ptr<bs::DAGService> ReadOnlyDag(std::shared_ptr<bs::Blockstore> store,
                                            std::shared_ptr<bs::Exchange> exchange);

// ---- settings ----

struct ApiSettings {
  bool Offline = false;
  bool FetchBlocks = true;
};
using ApiOption = std::function<Result<void>(ApiSettings&)>;
ApiOption Offline(bool offline);
ApiOption FetchBlocks(bool fetch);

class CoreAPI;
class UnixfsAPI;
class BlockAPI;
class DagAPI;
class PinAPI;
class ObjectAPI;
class SwarmAPI;
class DhtAPI;
class PubSubAPI;
class KeyAPI;
class NameAPI;

// ---- the API record ----

class CoreAPI {
 public:
  // An API over `nd` with the default settings (online, fetching), then `opts`; the name hooks
  // the caller leaves empty come from the node (NodeNameHooks).
  static Result<std::shared_ptr<CoreAPI>> NewCoreAPI(std::shared_ptr<node::IpfsNode> nd,
                                                     const std::vector<ApiOption>& opts = {},
                                                     NameHooks hooks = {},
                                                     NetServices net = {});
  // A new API from this one's settings with `opts` applied; this one is left unchanged.
  Result<std::shared_ptr<CoreAPI>> WithOptions(const std::vector<ApiOption>& opts) const;

  UnixfsAPI Unixfs() const;
  BlockAPI Block() const;
  DagAPI Dag() const;
  PinAPI Pin() const;
  ObjectAPI Object() const;
  SwarmAPI Swarm() const;    // swarm.h
  DhtAPI Dht() const;        // dht.h
  PubSubAPI PubSub() const;  // pubsub.h
  KeyAPI Key() const;
  NameAPI Name() const;
  // The node this API is built over.
  const std::shared_ptr<node::IpfsNode>& Node() const { return nd_; }

  // Resolves a path to the last node it reaches and what is left of it inside that node.
  Result<ResolvedPath> ResolvePath(const Context& ctx, const Path& p) const;
  // A resolved path is returned unchanged.
  Result<ResolvedPath> ResolvePath(const Context& ctx, const ResolvedPath& p) const { return p; }
  Result<std::shared_ptr<ipld::Node>> ResolveNode(const Context& ctx, const Path& p) const;

  // No error when the node is online or `allowOffline`; else ErrOffline. Tests the node, not
  // this API's Offline setting.
  Result<void> checkOnline(bool allowOffline) const;
  // "cannot manually publish while IPNS is mounted" while an IPNS mount is active.
  Result<void> checkPublishAllowed() const;
  // A copy of this API that reads through a read-only DAG service for one operation.
  std::shared_ptr<CoreAPI> getSession(const Context& ctx) const;

  const ApiSettings& Settings() const { return parentOpts_; }

  // The services, as the views use them.
  Context nctx;
  p2p::core::peer::ID identity;
  p2p::core::crypto::PrivKeyPtr privateKey;
  std::shared_ptr<repo::Repo> repo;
  std::shared_ptr<bs::Blockstore> blockstore;
  std::shared_ptr<bs::GCLocker> gcLocker;  // the locks of `blockstore`
  std::shared_ptr<bs::Blockstore> baseBlocks;
  std::shared_ptr<pinner::Pinner> pinning;
  std::shared_ptr<bs::BlockService> blocks;
  std::shared_ptr<bs::DAGService> dag;
  std::shared_ptr<p2p::core::peerstore::Peerstore> peerstore;
  std::shared_ptr<bootstrap::Host> peerHost;
  std::shared_ptr<p2p::record::Validator> recordValidator;
  std::shared_ptr<bs::Exchange> exchange;
  std::shared_ptr<NameSystem> namesys;
  std::shared_ptr<p2p::core::routing::ValueStore> routing;
  std::shared_ptr<node::ProviderSys> provider;
  NetServices net;

 private:
  std::shared_ptr<node::IpfsNode> nd_;
  ApiSettings parentOpts_;
  NameHooks hooks_;
  NetServices net_;
};

// ---- paths ----

// Parses a path text: a bare CID becomes "/ipfs/<cid>", a text beginning with a CID gets the
// "/ipfs/" front; errors "invalid path %q: %s".
Result<Path> ParsePath(std::string_view txt);
// The segments of the cleaned path, without the empty one before the leading "/".
std::vector<std::string> Segments(std::string_view p);
// Replaces an "/ipns/" front by what the name system says; other paths come back unchanged.
Result<Path> ResolveIPNS(const Context& ctx, NameSystem* ns, const Path& p);
// The node at the end of `p`: its IPNS front resolved, then walked by UnixFS steps through
// `dag`. Without a name system an "/ipns/" path fails with "core/resolve: no Namesys on IpfsNode
// - can't resolve ipns entry".
Result<std::shared_ptr<ipld::Node>> Resolve(const Context& ctx, NameSystem* ns,
                                            const std::shared_ptr<bs::DAGService>& dag,
                                            const Path& p);

// ---- file view ----

class UnixfsAPI {
 public:
  explicit UnixfsAPI(const CoreAPI& api) : api_(api) {}
  // Imports a file tree; the resolved path of its root.
  Result<ResolvedPath> Add(const Context& ctx, std::shared_ptr<files::Node> node,
                           httpapi::AddSettings settings = {}) const;
  // The node at `p` as a file tree node whose blocks are read as the caller reads.
  Result<std::shared_ptr<files::Node>> Get(const Context& ctx, const Path& p) const;
  // The entries of a directory, or the links of any other node. Entries arrive on the stream's
  // channel, which is closed after the last; dropping the stream stops the listing.
  class LsStream;
  Result<std::unique_ptr<LsStream>> Ls(const Context& ctx, const Path& p,
                                       httpapi::LsSettings s = {}) const;

 private:
  const CoreAPI& api_;
};

class UnixfsAPI::LsStream {
 public:
  LsStream(cc::Chan<httpapi::DirEntry> ch, cc::CancelFunc cancel, cc::Thread t)
      : ch_(std::move(ch)), cancel_(std::move(cancel)), thread_(std::move(t)) {}
  ~LsStream() {
    if (cancel_) cancel_();
    thread_.Join();
  }
  LsStream(const LsStream&) = delete;
  LsStream& operator=(const LsStream&) = delete;
  const cc::Chan<httpapi::DirEntry>& Entries() const { return ch_; }

 private:
  cc::Chan<httpapi::DirEntry> ch_;
  cc::CancelFunc cancel_;
  cc::Thread thread_;
};

// ---- block view ----

struct BlockStat {
  ResolvedPath path;
  int64_t size = 0;
  const ResolvedPath& Path() const { return path; }
  int64_t Size() const { return size; }
};

struct BlockRmSettings {
  bool Force = false;
};

// One result of a block removal: the CID text (empty for a failure of no single block) and
// the error text (empty on success).
struct RemovedBlock {
  std::string Hash;
  std::string Error;
};

struct RmBlocksOptions {
  bool Quiet = false;
  bool Force = false;
};

// A running removal: records arrive on the channel, which is closed after the last.
class RmBlocksStream {
 public:
  RmBlocksStream(cc::Chan<RemovedBlock> ch, cc::Thread t)
      : ch_(std::move(ch)), thread_(std::move(t)) {}
  ~RmBlocksStream() { thread_.Join(); }
  RmBlocksStream(const RmBlocksStream&) = delete;
  RmBlocksStream& operator=(const RmBlocksStream&) = delete;
  const cc::Chan<RemovedBlock>& Results() const { return ch_; }

 private:
  cc::Chan<RemovedBlock> ch_;
  cc::Thread thread_;
};

// Removes the unpinned ones of `cids` under the exclusive GC lock, one record per CID. The
// channel has room for a record per CID, so the removal never waits on its reader.
std::unique_ptr<RmBlocksStream> RmBlocks(const Context& ctx, std::shared_ptr<bs::Blockstore> store,
                                         std::shared_ptr<bs::GCLocker> locker,
                                         std::shared_ptr<pinner::Pinner> pins,
                                         std::vector<Cid> cids, RmBlocksOptions opts);
// The CIDs that are not pinned; a record for each one that is.
std::vector<Cid> FilterPinned(const Context& ctx, pinner::Pinner& pins,
                              const cc::Chan<RemovedBlock>& out, const std::vector<Cid>& cids);
// Prints removal records: "removed %s\n" to `out`, "cannot remove %s: %s\n" to `err`; "some
// blocks not removed" when any failed, "aborted: %s" for a failure of no single block.
Result<void> ProcRmOutput(const std::function<std::optional<RemovedBlock>()>& next,
                          std::ostream& out, std::ostream& err);

class BlockAPI {
 public:
  explicit BlockAPI(const CoreAPI& api) : api_(api) {}
  Result<BlockStat> Put(const Context& ctx, platform::http::BodyReader& data,
                        httpapi::BlockPutSettings s = {}) const;
  Result<Bytes> Get(const Context& ctx, const Path& p) const;
  Result<BlockStat> Stat(const Context& ctx, const Path& p) const;
  Result<void> Rm(const Context& ctx, const Path& p, BlockRmSettings s = {}) const;

 private:
  const CoreAPI& api_;
};

// ---- DAG view ----

class DagAPI {
 public:
  DagAPI(std::shared_ptr<bs::DAGService> dag, const CoreAPI& api) : dag_(std::move(dag)), api_(api) {}
  Result<std::shared_ptr<ipld::Node>> Get(const Context& ctx, const Cid& c) const {
    return dag_->Get(ctx, c);
  }
  std::vector<Result<std::shared_ptr<ipld::Node>>> GetMany(const Context& ctx,
                                                           const std::vector<Cid>& cids) const {
    return dag_->GetMany(ctx, cids);
  }
  Result<void> Add(const Context& ctx, const ipld::Node& n) const { return dag_->Add(ctx, n); }
  Result<void> AddMany(const Context& ctx,
                       const std::vector<std::shared_ptr<ipld::Node>>& ns) const {
    return dag_->AddMany(ctx, ns);
  }
  Result<void> Remove(const Context& ctx, const Cid& c) const { return dag_->Remove(ctx, c); }
  Result<void> RemoveMany(const Context& ctx, const std::vector<Cid>& cs) const {
    return dag_->RemoveMany(ctx, cs);
  }

  // Adds that also pin each node recursively, under the pin lock.
  class PinningAdder {
   public:
    explicit PinningAdder(const CoreAPI& api) : api_(api) {}
    Result<void> Add(const Context& ctx, const ipld::Node& n) const;
    Result<void> AddMany(const Context& ctx,
                         const std::vector<std::shared_ptr<ipld::Node>>& ns) const;

   private:
    const CoreAPI& api_;
  };
  PinningAdder Pinning() const { return PinningAdder(api_); }

 private:
  std::shared_ptr<bs::DAGService> dag_;
  const CoreAPI& api_;
};

// ---- pin view ----

struct PinInfo {
  std::string pinType;
  ResolvedPath path;
  const ResolvedPath& Path() const { return path; }
  const std::string& Type() const { return pinType; }
};

struct BadNode {
  ResolvedPath path;
  Error err;
  const ResolvedPath& Path() const { return path; }
  const Error& Err() const { return err; }
};

struct PinStatus {
  Cid cid;
  bool ok = true;
  std::vector<BadNode> badNodes;
  bool Ok() const { return ok; }
  const std::vector<BadNode>& BadNodes() const { return badNodes; }
};

// A running pin listing: records on `Pins` (room for 32), at most one failure on `Errors`;
// both closed when the work ends (failures first). Dropping the stream stops the work.
class PinLsStream {
 public:
  PinLsStream(cc::Chan<PinInfo> pins, cc::Chan<std::optional<Error>> errs, cc::CancelFunc cancel, cc::Thread t)
      : pins_(std::move(pins)), errs_(std::move(errs)), cancel_(std::move(cancel)),
        thread_(std::move(t)) {}
  ~PinLsStream() {
    cancel_();
    thread_.Join();
  }
  PinLsStream(const PinLsStream&) = delete;
  PinLsStream& operator=(const PinLsStream&) = delete;
  const cc::Chan<PinInfo>& Pins() const { return pins_; }
  const cc::Chan<std::optional<Error>>& Errors() const { return errs_; }

 private:
  cc::Chan<PinInfo> pins_;
  cc::Chan<std::optional<Error>> errs_;
  cc::CancelFunc cancel_;
  cc::Thread thread_;
};

// Streams the pins of `typ` ("direct", "recursive", "indirect" or "all"), each CID once, under
// the first of direct, recursive, indirect that applies.
std::unique_ptr<PinLsStream> PinLsAll(const Context& ctx, const std::string& typ,
                                      std::shared_ptr<pinner::Pinner> pins,
                                      std::shared_ptr<bs::DAGService> dag);

// A running verification: one status per recursive pin, then the channel closes. The channel
// has no buffer: the caller reads it to its end (or drops the stream, which stops it).
class PinVerifyStream {
 public:
  PinVerifyStream(cc::Chan<PinStatus> ch, cc::CancelFunc cancel, cc::Thread t)
      : ch_(std::move(ch)), cancel_(std::move(cancel)), thread_(std::move(t)) {}
  ~PinVerifyStream() {
    cancel_();
    thread_.Join();
  }
  PinVerifyStream(const PinVerifyStream&) = delete;
  PinVerifyStream& operator=(const PinVerifyStream&) = delete;
  const cc::Chan<PinStatus>& Results() const { return ch_; }

 private:
  cc::Chan<PinStatus> ch_;
  cc::CancelFunc cancel_;
  cc::Thread thread_;
};

class PinAPI {
 public:
  explicit PinAPI(const CoreAPI& api) : api_(api) {}
  Result<void> Add(const Context& ctx, const Path& p, bool recursive = true) const;
  Result<std::vector<PinInfo>> Ls(const Context& ctx, const std::string& type = "all") const;
  Result<void> Rm(const Context& ctx, const Path& p, bool recursive = true) const;
  Result<void> Update(const Context& ctx, const Path& from, const Path& to,
                      bool unpin = true) const;
  Result<std::unique_ptr<PinVerifyStream>> Verify(const Context& ctx) const;

 private:
  const CoreAPI& api_;
};

// ---- object view ----

struct ObjectStat {
  Cid cid;
  int64_t NumLinks = 0;
  int64_t BlockSize = 0;
  int64_t LinksSize = 0;
  int64_t DataSize = 0;
  int64_t CumulativeSize = 0;
};

// The most input Put reads: 2 MiB of node plus a little room.
inline constexpr size_t kObjectInputLimit = 2097152 + 10;

class ObjectAPI {
 public:
  explicit ObjectAPI(const CoreAPI& api) : api_(api) {}
  // "empty" or "unixfs-dir".
  Result<std::shared_ptr<ipld::ProtoNode>> New(const Context& ctx,
                                               const std::string& type = "empty") const;
  Result<ResolvedPath> Put(const Context& ctx, platform::http::BodyReader& r,
                           httpapi::ObjectPutSettings s = {}) const;
  Result<std::shared_ptr<ipld::Node>> Get(const Context& ctx, const Path& p) const;
  Result<Bytes> Data(const Context& ctx, const Path& p) const;
  Result<std::vector<ipld::Link>> Links(const Context& ctx, const Path& p) const;
  Result<ObjectStat> Stat(const Context& ctx, const Path& p) const;
  Result<ResolvedPath> AddLink(const Context& ctx, const Path& base, const std::string& name,
                               const Path& child, bool create = false) const;
  Result<ResolvedPath> RmLink(const Context& ctx, const Path& base,
                              const std::string& name) const;
  Result<ResolvedPath> AppendData(const Context& ctx, const Path& p,
                                  platform::http::BodyReader& r) const;
  Result<ResolvedPath> SetData(const Context& ctx, const Path& p,
                               platform::http::BodyReader& r) const;
  Result<std::vector<httpapi::ObjectChange>> Diff(const Context& ctx, const Path& before,
                                                  const Path& after) const;

 private:
  Result<ResolvedPath> patchData(const Context& ctx, const Path& p, platform::http::BodyReader& r,
                                 bool append) const;
  const CoreAPI& api_;
};

// ---- key view ----

// One key: its name ("self" for the node's identity key) and the peer ID of its public half.
struct Key {
  std::string name;
  p2p::core::peer::ID peerID;
  const std::string& Name() const { return name; }
  const p2p::core::peer::ID& ID() const { return peerID; }
  // "/ipns/" and the peer ID's text.
  std::string Path() const { return "/ipns/" + peerID.String(); }
};

struct KeyGenerateSettings {
  std::string Type = "rsa";  // "rsa" or "ed25519"
  int Size = -1;             // -1: 2048 for "rsa"; ignored for "ed25519"
};

struct KeyRenameResult {
  Key key;
  bool overwritten = false;
  // The failure to delete the old name, after the key was stored under the new one.
  std::optional<Error> err;
};

// The named keys of the repository's keystore beside the node's own key, which is always "self"
// and never stored there.
class KeyAPI {
 public:
  explicit KeyAPI(const CoreAPI& api) : api_(api) {}
  Result<Key> Generate(const Context& ctx, const std::string& name, KeyGenerateSettings s = {}) const;
  // "self" first, then the keystore's names in ascending byte order.
  Result<std::vector<Key>> List(const Context& ctx) const;
  Result<KeyRenameResult> Rename(const Context& ctx, const std::string& oldName,
                                 const std::string& newName, bool force = false) const;
  // The removed key, with an empty name.
  Result<Key> Remove(const Context& ctx, const std::string& name) const;
  Result<Key> Self(const Context& ctx) const;

 private:
  const CoreAPI& api_;
};

// ---- name view ----

struct NamePublishSettings {
  std::string Key = "self";  // a key name or a peer ID text
  std::chrono::nanoseconds ValidTime = std::chrono::hours(24);
  bool AllowOffline = false;
  std::optional<std::chrono::nanoseconds> TTL;
};

struct NameResolveSettings {
  bool Cache = true;
  std::vector<namesys::ResolveOpt> ResolveOpts;
};

struct IpnsEntry {
  std::string name;   // the signing key's peer ID text
  std::string value;  // the path as given
  const std::string& Name() const { return name; }
  const std::string& Value() const { return value; }
};

struct IpnsResult {
  std::string Path;
  std::optional<Error> Err;
};

// A running resolution: results arrive on the channel, which is closed at the end; dropping the
// stream stops the resolution.
class NameSearchStream {
 public:
  NameSearchStream(cc::Chan<IpnsResult> ch, cc::CancelFunc cancel, cc::Thread t)
      : ch_(std::move(ch)), cancel_(std::move(cancel)), thread_(std::move(t)) {}
  ~NameSearchStream() {
    cancel_();
    thread_.Join();
  }
  NameSearchStream(const NameSearchStream&) = delete;
  NameSearchStream& operator=(const NameSearchStream&) = delete;
  const cc::Chan<IpnsResult>& Results() const { return ch_; }

 private:
  cc::Chan<IpnsResult> ch_;
  cc::CancelFunc cancel_;
  cc::Thread thread_;
};

class NameAPI {
 public:
  explicit NameAPI(const CoreAPI& api) : api_(api) {}
  Result<IpnsEntry> Publish(const Context& ctx, const std::string& path,
                            NamePublishSettings s = {}) const;
  Result<std::unique_ptr<NameSearchStream>> Search(const Context& ctx, const std::string& name,
                                                   NameResolveSettings s = {}) const;
  // The last path of the search; its first failure ends it ("could not resolve name" when
  // nothing came).
  std::pair<std::string, std::optional<Error>> Resolve(const Context& ctx, const std::string& name,
                                                       NameResolveSettings s = {}) const;

 private:
  // The name system the view resolves and publishes with.
  Result<std::shared_ptr<namesys::NameSystem>> nameSystem(bool cache) const;
  const CoreAPI& api_;
};

}  // namespace ipfs::core::coreapi
