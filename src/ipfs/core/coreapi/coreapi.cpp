#include "ipfs/core/coreapi/coreapi.h"

#include "p2p/host/basic/basic_host.h"
#include "p2p/kaddht/dht.h"

#include <mutex>

#include "ipfs/core/coreapi/dagparsers.h"
#include "ipfs/core/coreapi/resolve.h"
#include "ipfs/files/multipart.h"
#include "ipfs/log/log.h"
#include "ipfs/namesys/namesys.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/host/routed/routed_host.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "platform/gotext/strconv.h"

namespace ipfs::core::coreapi {

const Error& ErrOffline() {
  static const auto* e =
      new Error("this action must be run in online mode, try running 'ipfs daemon' first");
  return *e;
}

const Error& ErrReadOnly() {
  static const auto* e = new Error("cannot write to readonly DAGService");
  return *e;
}

// ---- offline pieces ----

Result<ipld::Block> OfflineExchange::GetBlock(const Context&, const Cid& c) { return bs_->Get(c); }

Result<std::vector<ipld::Block>> OfflineExchange::GetBlocks(const Context&,
                                                            const std::vector<Cid>& cids) {
  std::vector<ipld::Block> out;
  for (const Cid& c : cids) {
    if (auto b = bs_->Get(c)) out.push_back(std::move(*b));
  }
  return out;
}

namespace {

// Reads through a store and refuses every change: the store under a session's DAG service.
class ReadOnlyBlockstore final : public bs::Blockstore {
 public:
  explicit ReadOnlyBlockstore(std::shared_ptr<bs::Blockstore> b) : b_(std::move(b)) {}
  Result<void> DeleteBlock(const Cid&) override { return platform::Err(ErrReadOnly()); }
  Result<bool> Has(const Cid& c) override { return b_->Has(c); }
  Result<ipld::Block> Get(const Cid& c) override { return b_->Get(c); }
  Result<ipld::Block> GetCached(const Cid& c) override { return b_->GetCached(c); }
  Result<uint64_t> GetCachedInto(const Cid& c, platform::datastore::Pieces into) override {
    return b_->GetCachedInto(c, into);
  }
  Result<platform::datastore::ValueFile> OpenCachedFile(const Cid& c) override {
    return b_->OpenCachedFile(c);
  }
  Result<int64_t> GetSize(const Cid& c) override { return b_->GetSize(c); }
  Result<void> Put(const ipld::Block&) override { return platform::Err(ErrReadOnly()); }
  Result<void> PutMany(const std::vector<ipld::Block>&) override {
    return platform::Err(ErrReadOnly());
  }
  Result<void> AllKeys(const std::function<bool(const Cid&)>& fn) override {
    return b_->AllKeys(fn);
  }
  void HashOnRead(bool) override {}

 private:
  std::shared_ptr<bs::Blockstore> b_;
};

// The exchange behind one operation's DAG service: the exchange's session is started by the
// first block the store lacks, not up front. Most operations on a node find every block locally
// (a gateway answering its own files), and a session is a coroutine, channels and timers: started
// for every request it was most of what such a request cost. Without sessions in the exchange the
// exchange itself fetches.
class LazySession final : public bs::Exchange {
 public:
  LazySession(Context ctx, std::shared_ptr<bs::Exchange> base)
      : ctx_(std::move(ctx)), base_(std::move(base)) {}

  Result<ipld::Block> GetBlock(const Context& ctx, const Cid& c) override {
    return fetcher().GetBlock(ctx, c);
  }
  Result<std::vector<ipld::Block>> GetBlocks(const Context& ctx,
                                             const std::vector<Cid>& cids) override {
    return fetcher().GetBlocks(ctx, cids);
  }
  Result<void> HasBlock(const ipld::Block& b) override { return base_->HasBlock(b); }
  bool IsOnline() const override { return base_->IsOnline(); }
  Result<void> Close() override { return {}; }
  void Want(const std::vector<Cid>& cids) override { fetcher().Want(cids); }
  // Whether the session was started (for tests).
  bool Started() {
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  bs::Exchange& fetcher() {
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      session_ = base_->SessionFetcher(ctx_);
    }
    return session_ ? *session_ : *base_;
  }

  const Context ctx_;
  const std::shared_ptr<bs::Exchange> base_;
  std::mutex mu_;
  bool started_ = false;
  std::shared_ptr<bs::Exchange> session_;
};

}  // namespace

std::shared_ptr<bs::DAGService> ReadOnlyDag(std::shared_ptr<bs::Blockstore> store,
                                            std::shared_ptr<bs::Exchange> exchange) {
  // Without the check-first shortcut, so a write of a block already stored is refused too.
  auto svc = std::make_shared<bs::BlockService>(
      std::make_shared<ReadOnlyBlockstore>(std::move(store)), std::move(exchange), false);
  return std::make_shared<bs::DAGService>(std::move(svc));
}

// ---- settings ----

ApiOption Offline(bool offline) {
  return [offline](ApiSettings& s) -> Result<void> {
    s.Offline = offline;
    return {};
  };
}

ApiOption FetchBlocks(bool fetch) {
  return [fetch](ApiSettings& s) -> Result<void> {
    s.FetchBlocks = fetch;
    return {};
  };
}

// ---- the API record ----

namespace {

// The node's name system as the core API asks it.
class NodeNames final : public NameSystem {
 public:
  explicit NodeNames(std::shared_ptr<namesys::NameSystem> ns) : ns_(std::move(ns)) {}
  Result<std::string> Resolve(const Context& ctx, const std::string& name) override {
    auto [path, err] = ns_->Resolve(ctx, name);
    if (err) return std::unexpected(*err);
    return path;
  }

 private:
  std::shared_ptr<namesys::NameSystem> ns_;
};

}  // namespace

NameHooks NodeNameHooks(const node::IpfsNode& nd, NameHooks hooks) {
  if (!hooks.Namesys && nd.Namesys) hooks.Namesys = std::make_shared<NodeNames>(nd.Namesys);
  if (!hooks.Routing) hooks.Routing = nd.Values;
  if (!hooks.NewNameSystem) {
    hooks.NewNameSystem = [](std::shared_ptr<p2p::core::routing::ValueStore> router,
                             std::shared_ptr<platform::datastore::Datastore> ds,
                             int cacheSize) -> Result<std::shared_ptr<NameSystem>> {
      return std::shared_ptr<NameSystem>(
          std::make_shared<NodeNames>(namesys::NewNameSystem(std::move(router), std::move(ds), cacheSize)));
    };
  }
  return hooks;
}

NetServices NodeNetServices(const node::IpfsNode& nd, NetServices net) {
  if (!net.Host) net.Host = nd.PeerHostP2P;
  if (!net.Routing) net.Routing = nd.ContentRouter;
  if (!net.PubSub) net.PubSub = nd.PubSub;
  if (!net.Reporter && nd.Networking) net.Reporter = nd.Networking->Bandwidth;
  if (!net.ConnMgr && net.Host) {
    p2p::core::host::Host* h = net.Host.get();
    if (auto* routed = dynamic_cast<p2p::host::routed::RoutedHost*>(h)) h = &routed->Wrapped();
    // The manager lives as long as its host: the pointer shares the host's ownership.
    if (auto* basic = dynamic_cast<p2p::host::basic::BasicHost*>(h)) {
      net.ConnMgr = std::shared_ptr<p2p::core::connmgr::ConnManager>(net.Host, &basic->ConnManager());
    }
  }
  if (!net.DHT) net.DHT = nd.DHT;
  if (!net.P2P) net.P2P = nd.P2P;
  if (!net.Routing) net.Routing = nd.DHT;
  return net;
}

void InitCoreAPI() {
  static std::once_flag once;
  std::call_once(once, [] {
    coredag::InputEncParsers defaults;
    RegisterDefaultInputEncParsers(defaults);
    auto& table = coredag::DefaultInputEncParsers();
    // The pairs RegisterDefaultInputEncParsers fills.
    static const std::pair<const char*, const char*> kPairs[] = {
        {"json", "cbor"}, {"json", "dag-cbor"}, {"json", "protobuf"}, {"json", "dag-pb"},
        {"raw", "cbor"},  {"raw", "dag-cbor"},  {"raw", "protobuf"},  {"raw", "dag-pb"},
        {"raw", "raw"},   {"cbor", "cbor"},     {"cbor", "dag-cbor"}, {"protobuf", "protobuf"},
        {"protobuf", "dag-pb"}};
    for (const auto& [ienc, format] : kPairs) {
      const coredag::DagParser* p = defaults.Find(ienc, format);
      if (p && !table.Find(ienc, format)) table.AddParser(ienc, format, *p);
    }
  });
}

Result<std::shared_ptr<CoreAPI>> CoreAPI::NewCoreAPI(std::shared_ptr<node::IpfsNode> nd,
                                                     const std::vector<ApiOption>& opts,
                                                     NameHooks hooks, NetServices net) {
  InitCoreAPI();
  CoreAPI base;
  if (nd) {
    hooks = NodeNameHooks(*nd, std::move(hooks));
    net = NodeNetServices(*nd, std::move(net));
  }
  base.nd_ = std::move(nd);
  base.hooks_ = std::move(hooks);
  base.net_ = std::move(net);
  return base.WithOptions(opts);
}

Result<std::shared_ptr<CoreAPI>> CoreAPI::WithOptions(const std::vector<ApiOption>& opts) const {
  ApiSettings settings = parentOpts_;
  for (const auto& o : opts) {
    if (auto r = o(settings); !r) return std::unexpected(r.error());
  }
  if (!nd_) return platform::Err("cannot apply options to api without node");
  node::IpfsNode& n = *nd_;

  auto api = std::make_shared<CoreAPI>();
  api->nctx = n.Context();
  api->identity = n.Identity;
  api->privateKey = n.PrivateKey;
  api->repo = n.Repo;
  api->blockstore = n.Blockstore;
  api->gcLocker = n.GCLocker;
  api->baseBlocks = n.BaseBlocks;
  api->pinning = n.Pinning;
  api->blocks = n.Blocks;
  api->dag = n.DAG;
  api->peerstore = n.Peerstore;
  api->peerHost = n.PeerHost;
  api->recordValidator = n.RecordValidator;
  api->exchange = n.Exchange;
  api->namesys = hooks_.Namesys;
  api->routing = hooks_.Routing;
  api->provider = n.Provider;
  api->nd_ = nd_;
  api->parentOpts_ = settings;
  api->hooks_ = hooks_;
  api->net_ = net_;
  api->net = net_;

  if (settings.Offline) {
    auto cfg = n.Repo->Config();
    if (!cfg) return std::unexpected(cfg.error());
    int64_t cacheSize = (*cfg)->Ipns.ResolveCacheSize;
    if (cacheSize == 0) cacheSize = 128;
    if (cacheSize < 0) return platform::Err("cannot specify negative resolve cache size");
    auto ds = n.Repo->Datastore();
    api->routing = std::make_shared<OfflineRouter>(ds, n.RecordValidator);
    api->namesys = nullptr;
    if (hooks_.NewNameSystem) {
      auto ns = hooks_.NewNameSystem(api->routing, ds, static_cast<int>(cacheSize));
      if (!ns) return std::unexpected(ns.error());
      api->namesys = std::move(*ns);
    }
    api->provider = std::make_shared<NullProvider>();
    api->peerstore = nullptr;
    api->peerHost = nullptr;
    api->recordValidator = nullptr;
    api->net = {};
  }
  if (settings.Offline || !settings.FetchBlocks) {
    api->exchange = std::make_shared<OfflineExchange>(api->blockstore);
    api->blocks = std::make_shared<bs::BlockService>(api->blockstore, api->exchange);
    api->dag = std::make_shared<bs::DAGService>(api->blocks);
  }
  return api;
}

Result<void> CoreAPI::checkOnline(bool allowOffline) const {
  if (!nd_->IsOnline && !allowOffline) return platform::Err(ErrOffline());
  return {};
}

Result<void> CoreAPI::checkPublishAllowed() const {
  if (hooks_.IpnsMounted && hooks_.IpnsMounted()) {
    return platform::Err("cannot manually publish while IPNS is mounted");
  }
  return {};
}

std::shared_ptr<CoreAPI> CoreAPI::getSession(const Context& ctx) const {
  auto s = std::make_shared<CoreAPI>(*this);
  // The blocks one operation misses come through one session of the exchange, when it has
  // sessions: a fetch per block would start a session per block, each asking every peer. The
  // session starts with the first missing block, and reads through the API's store and can
  // never write.
  std::shared_ptr<bs::Exchange> fetcher =
      exchange ? std::make_shared<LazySession>(ctx, exchange) : nullptr;
  s->dag = ReadOnlyDag(blockstore, fetcher);
  return s;
}

// ---- paths ----

namespace {

using files::CleanPath;

Error PathError(std::string_view txt, const std::string& detail) {
  return Error("invalid path " + platform::gotext::Quote(txt) + ": " + detail);
}

std::vector<std::string> SplitAll(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      parts.emplace_back(s.substr(i));
      break;
    }
    parts.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& v, size_t from) {
  std::string s;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) s += "/";
    s += v[i];
  }
  return s;
}

}  // namespace

Result<Path> ParsePath(std::string_view txt) {
  auto p = namesys::ParsePath(txt);
  if (!p) return std::unexpected(p.error());
  return Path{std::move(*p)};
}

std::vector<std::string> Segments(std::string_view p) {
  std::vector<std::string> parts = SplitAll(CleanPath(p));
  if (!parts.empty() && parts[0].empty()) parts.erase(parts.begin());
  return parts;
}

Result<Path> ResolveIPNS(const Context& ctx, NameSystem* ns, const Path& p) {
  if (!p.text.starts_with("/ipns/")) return p;
  if (!ns) return platform::Err("core/resolve: no Namesys on IpfsNode - can't resolve ipns entry");
  std::vector<std::string> seg = Segments(p.text);
  if (seg.size() < 2 || seg[1].empty()) {
    return platform::Err(PathError(p.text, "ipns path missing IPNS ID"));
  }
  auto front = ParsePath("/" + seg[0] + "/" + seg[1]);
  if (!front) return std::unexpected(front.error());
  auto answer = ns->Resolve(ctx, front->text);
  if (!answer) return std::unexpected(answer.error());
  std::vector<std::string> out = Segments(*answer);
  out.insert(out.end(), seg.begin() + 2, seg.end());
  return ParsePath("/" + Join(out, 0));
}

namespace {

// The messages by which a node tells that the rest of a path is a value inside it, not a link.
bool IsNonLinkValue(const Error& e) { return e.Text() == "found non-link at given path"; }
bool IsMissingLink(const Error& e) {
  return e.Is(ipld::ErrLinkNotFound()) || e.Text() == "no such link";
}

Error NoLink(const std::string& name, const Cid& under) {
  return Error("no link named " + platform::gotext::Quote(name) + " under " + under.String());
}

}  // namespace

namespace {

struct LastNode {
  Cid cid;
  std::vector<std::string> remainder;
};

// Walks `names` from `root`, one step at a time (UnixFS steps or the nodes' own links), to the
// last node reached; names left inside that node are the remainder.
// The CIDs of the nodes read go to `read` when it is given.
Result<LastNode> ResolveToLastNode(const Context& ctx, const std::shared_ptr<bs::DAGService>& dag,
                                   bool unixfs, const Cid& root, std::vector<std::string> names,
                                   std::vector<Cid>* read = nullptr) {
  if (names.empty()) return LastNode{root, {}};
  auto nd = dag->Get(ctx, root);
  if (!nd) return std::unexpected(nd.error());
  if (read) read->push_back(root);
  std::shared_ptr<ipld::Node> cur = *nd;
  while (!names.empty()) {
    Result<ipld::ResolvedLink> step =
        unixfs ? unixfs::io::ResolveUnixfsOnce(ctx, dag, cur, names, read) : cur->ResolveLink(names);
    // A step that finds no link leaves the rest to the node itself below.
    if (!step) break;
    auto next = dag->Get(ctx, step->link.Cid);
    if (!next) return std::unexpected(next.error());
    if (read) read->push_back(step->link.Cid);
    cur = *next;
    names = step->rest;
  }
  if (names.empty()) return LastNode{cur->Cid(), {}};
  auto val = cur->ResolveLink(names);
  if (!val) {
    if (IsNonLinkValue(val.error())) return LastNode{cur->Cid(), names};
    if (IsMissingLink(val.error())) return platform::Err(NoLink(names[0], cur->Cid()));
    return std::unexpected(val.error());
  }
  if (!val->rest.empty()) return platform::Err("path failed to resolve fully");
  return platform::Err("inconsistent ResolveOnce / nd.Resolve");
}

// The namespace, root and names of a path without an IPNS front.
struct SplitPath {
  std::string ns;
  Cid root;
  std::vector<std::string> names;
};

Result<SplitPath> SplitAbsPath(const Path& p) {
  std::vector<std::string> seg = Segments(p.text);
  SplitPath out;
  out.ns = seg.empty() ? "" : seg[0];
  if (seg.size() < 2) return platform::Err("empty");
  auto root = platform::cid::Decode(seg[1]);
  if (!root) return platform::Err("invalid CID: " + root.error().Text());
  out.root = *root;
  out.names.assign(seg.begin() + 2, seg.end());
  return out;
}

}  // namespace

Result<ResolvedPath> CoreAPI::ResolvePath(const Context& ctx, const Path& in) const {
  std::vector<Cid> read;
  return ResolvePathReading(*this, ctx, in, read);
}

Result<ResolvedPath> ResolvePathReading(const CoreAPI& api, const Context& ctx, const Path& in,
                                        std::vector<Cid>& read) {
  auto parsed = ParsePath(in.text);
  if (!parsed) return std::unexpected(parsed.error());
  auto ipath = ResolveIPNS(ctx, api.namesys.get(), *parsed);
  if (!ipath) {
    if (ipath.error().Text() == "core/resolve: no Namesys on IpfsNode - can't resolve ipns entry") {
      return platform::Err(ErrOffline());
    }
    return std::unexpected(ipath.error());
  }
  auto sp = SplitAbsPath(*ipath);
  if (sp && sp->ns != "ipfs" && sp->ns != "ipld") {
    return platform::Err("unsupported path namespace: " + in.Namespace());
  }
  if (!sp) return std::unexpected(sp.error());
  auto last = ResolveToLastNode(ctx, api.dag, sp->ns == "ipfs", sp->root, sp->names, &read);
  if (!last) return std::unexpected(last.error());
  ResolvedPath rp;
  rp.text = ipath->text;
  rp.cid = last->cid;
  rp.root = sp->root;
  rp.remainder = Join(last->remainder, 0);
  return rp;
}

Result<std::shared_ptr<ipld::Node>> Resolve(const Context& ctx, NameSystem* ns,
                                            const std::shared_ptr<bs::DAGService>& dag,
                                            const Path& p) {
  auto ipath = ResolveIPNS(ctx, ns, p);
  if (!ipath) return std::unexpected(ipath.error());
  auto sp = SplitAbsPath(*ipath);
  if (!sp) return std::unexpected(sp.error());
  auto last = ResolveToLastNode(ctx, dag, true, sp->root, sp->names);
  if (!last) return std::unexpected(last.error());
  if (!last->remainder.empty()) return platform::Err("path failed to resolve fully");
  return dag->Get(ctx, last->cid);
}

Result<std::shared_ptr<ipld::Node>> CoreAPI::ResolveNode(const Context& ctx, const Path& p) const {
  auto rp = ResolvePath(ctx, p);
  if (!rp) return std::unexpected(rp.error());
  return dag->Get(ctx, rp->cid);
}

UnixfsAPI CoreAPI::Unixfs() const { return UnixfsAPI(*this); }
BlockAPI CoreAPI::Block() const { return BlockAPI(*this); }
DagAPI CoreAPI::Dag() const { return DagAPI(dag, *this); }
PinAPI CoreAPI::Pin() const { return PinAPI(*this); }
ObjectAPI CoreAPI::Object() const { return ObjectAPI(*this); }

}  // namespace ipfs::core::coreapi
