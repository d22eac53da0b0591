#include "ipfs/core/node/libp2p/host.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>

#include <mutex>

#include <fmt/format.h>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/bitswap/network/network.h"
#include "ipfs/core/node/libp2p/quic_option.h"
#include "ipfs/core/node/libp2p/topicdiscovery.h"
#include "ipfs/log/eventlog.h"
#include "p2p/autonat/pb/autonat.h"
#include "p2p/autonat/svc.h"
#include "p2p/circuit/relay.h"
#include "p2p/config/options.h"
#include "p2p/config/through.h"
#include "p2p/connmgr/connmgr.h"
#include "p2p/discovery/mdns/mdns.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/host/routed/routed_host.h"
#include "p2p/kaddht/dht.h"
#include "p2p/muxer/mplex/mplex.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/pnet/protector.h"
#include "p2p/pubsub/pubsub.h"
#include "p2p/pubsub/valuestore.h"
#include "p2p/routing/compose.h"
#include "p2p/routing/tiered.h"
#include "p2p/security/secio/secio.h"
#include "p2p/through/pb/through.h"
#include "quic/libp2ptls/transport.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/net/errors.h"

namespace ipfs::core::node::libp2p {

namespace cc = platform::concurrency;
namespace config = p2p::config;
namespace host = p2p::core::host;
namespace proute = p2p::core::routing;
using multiaddr::Multiaddr;

namespace {

// Whether any interface other than loopback is up and takes multicast: without one, local
// discovery has nothing to announce on (a machine or a container without a network).
bool HasMulticastInterface() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return true;  // unknown: take the search's own result as it is
  bool found = false;
  for (ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    found = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) && !(i->ifa_flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(all);
  return found;
}

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("p2pnode"));
  return *log;
}

std::mutex& initMu() {
  static std::mutex mu;
  return mu;
}
// The traversal registered by InitOnlineNode; the node releases its host's parts through it.
std::shared_ptr<config::ThroughAssembly>& throughAssembly() {
  static std::shared_ptr<config::ThroughAssembly> t;
  return t;
}

std::shared_ptr<config::ThroughAssembly> currentAssembly() {
  std::lock_guard l(initMu());
  return throughAssembly();
}

// The host as bootstrapping sees it.
class BootstrapHost final : public bootstrap::Host {
 public:
  explicit BootstrapHost(std::shared_ptr<host::Host> h) : h_(std::move(h)) {}
  p2p::core::peer::ID ID() const override { return h_->ID(); }
  std::vector<p2p::core::peer::ID> ConnectedPeers() override { return h_->Network().Peers(); }
  bool IsConnected(const p2p::core::peer::ID& p) override {
    return h_->Network().Connectedness(p) == p2p::core::network::Connected;
  }
  void AddPermanentAddrs(const p2p::core::peer::ID& p, const std::vector<Multiaddr>& addrs) override {
    h_->Peerstore().AddAddrs(p, addrs, p2p::core::peerstore::PermanentAddrTTL);
  }
  Result<void> Connect(const Context& ctx, const p2p::core::peer::AddrInfo& pi) override {
    return cc::BlockOn(h_->Connect(ctx, pi));
  }

 private:
  std::shared_ptr<host::Host> h_;
};

class BootstrapRouter final : public bootstrap::Router {
 public:
  explicit BootstrapRouter(std::shared_ptr<proute::Routing> r) : r_(std::move(r)) {}
  // A DHT that knows no peer yet has nothing to refresh: that is the normal state of a node
  // without seeds, which the DHT's own periodic refresh and later connections fill, so it does
  // not stop the node.
  Result<void> Bootstrap(const Context& ctx) override {
    auto r = r_->Bootstrap(ctx);
    if (!r && r.error().Is(p2p::kaddht::ErrLookupFailure())) {
      Log()->Debug("routing bootstrap: no peer in the table yet");
      return {};
    }
    return r;
  }

 private:
  std::shared_ptr<proute::Routing> r_;
};

// What the provider system announces through.
class ProvideRouter final : public platform::provider::ContentRouting {
 public:
  explicit ProvideRouter(std::shared_ptr<proute::Routing> r) : r_(std::move(r)) {}
  Result<void> Provide(const Context& ctx, const platform::cid::Cid& c, bool announce) override {
    return r_->Provide(ctx, c, announce);
  }

 private:
  std::shared_ptr<proute::Routing> r_;
};

// The routing of Routing.Type over the host: the DHT (server or client) or nil routing.
Result<std::shared_ptr<proute::Routing>> constructRouting(RoutingKind kind, std::shared_ptr<host::Host> h,
                                                          const HostInputs& in,
                                                          std::shared_ptr<p2p::kaddht::IpfsDHT>* dhtOut) {
  if (kind == RoutingKind::kNone) return std::shared_ptr<proute::Routing>(std::make_shared<p2p::routing::NilRouting>());
  p2p::kaddht::Config c;
  c.Mode = kind == RoutingKind::kDHTClient ? p2p::kaddht::ModeOpt::ModeClient : p2p::kaddht::ModeOpt::ModeServer;
  c.Datastore = in.Datastore;
  c.Validator = in.Validator;
  auto d = p2p::kaddht::IpfsDHT::New(std::move(h), std::move(c));
  if (!d) return std::unexpected(d.error());
  *dhtOut = *d;
  return std::shared_ptr<proute::Routing>(*d);
}

// The host's base routing, filled by the builder's routing constructor.
struct RoutingSlot {
  std::shared_ptr<proute::Routing> routing;
  std::shared_ptr<p2p::kaddht::IpfsDHT> dht;
  std::shared_ptr<p2p::host::basic::BasicHost> basic;
};

std::string JoinAddrs(const std::vector<Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i].String();
  return out + "]";
}

// Every 30 s after the first minute, while the node of a private network has no peer.
void PNetWatchdog(std::shared_ptr<host::Host> h, Context ctx) {
  cc::Ticker ticker(std::chrono::seconds(30));
  bool first = true;
  for (;;) {
    bool done = false;
    cc::Select sel;
    sel.Recv(ticker.C(), [] {});
    sel.Done(ctx, [&done] { done = true; });
    sel.Run();
    if (done) break;
    if (first) {
      first = false;
      continue;
    }
    if (h->Network().Peers().empty()) {
      Log()->Warn(kPNetNoPeers);
      Log()->Warn(kPNetMistake);
    }
  }
  ticker.Stop();
}

// Feeds the DHT the peers the node connects to (by bootstrapping, by a user's connect, by any
// other part): once identify says a peer speaks the DHT, it joins the routing table. A task per
// new connection on the network pool, each bounded by five seconds; Close ends and awaits them.
class DHTPeerFeeder final : public p2p::core::network::Notifiee {
 public:
  DHTPeerFeeder(std::shared_ptr<host::Host> h, std::shared_ptr<p2p::kaddht::IpfsDHT> d, const Context& parent)
      : h_(std::move(h)), d_(std::move(d)) {
    auto [c, cancel] = cc::WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
    h_->Network().Notify(this);
  }
  ~DHTPeerFeeder() override { Close(); }

  void Close() {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    h_->Network().StopNotify(this);
    cancel_();
    tasks_.Wait();
  }

  void Connected(p2p::core::network::Network&, p2p::core::network::Conn& c) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      tasks_.Add(1);
    }
    cc::Spawn(cc::ExecutorPool::Network().Executor(), feed(c.RemotePeer()));
  }
  void ClosedStream(p2p::core::network::Network&, p2p::core::network::Stream&) override {}
  void Disconnected(p2p::core::network::Network&, p2p::core::network::Conn&) override {}
  void Listen(p2p::core::network::Network&, const Multiaddr&) override {}
  void ListenClose(p2p::core::network::Network&, const Multiaddr&) override {}
  void OpenedStream(p2p::core::network::Network&, p2p::core::network::Stream&) override {}

 private:
  cc::Task<void> feed(p2p::core::peer::ID p) {
    struct Done {
      DHTPeerFeeder* f;
      ~Done() { f->tasks_.Done(); }
    } done{this};
    for (int i = 0; i < 20; ++i) {
      auto protos = h_->Peerstore().SupportsProtocols(p, {p2p::kaddht::ProtocolDHT});
      if (protos && !protos->empty()) {
        d_->RoutingTable().TryAddPeer(p);
        co_return;
      }
      auto sl = cc::AsyncSleep(ctx_, std::chrono::milliseconds(250));
      if (!co_await std::move(sl)) co_return;
    }
  }

  std::shared_ptr<host::Host> h_;
  std::shared_ptr<p2p::kaddht::IpfsDHT> d_;
  Context ctx_;
  cc::CancelFunc cancel_;
  cc::WaitGroup tasks_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

class DiscoveryHandler final : public p2p::discovery::mdns::Notifee {
 public:
  DiscoveryHandler(Context ctx, std::shared_ptr<host::Host> h) : ctx_(std::move(ctx)), h_(std::move(h)) {}
  cc::Task<void> HandlePeerFound(p2p::core::peer::AddrInfo pi) override {
    Log()->Debugf("connecting to discovered peer: {}", pi.String());
    auto [ctx, cancel] = cc::WithTimeout(ctx_, std::chrono::seconds(30));
    auto r = co_await h_->Connect(ctx, pi);
    cancel();
    if (!r) {
      // Local discovery hears every node that announces itself on the link, including ones this
      // node cannot reach (another network namespace, a stale announcement, a firewall): an
      // expected state, told as information.
      Log()->Infof("failed to connect to peer {} found by discovery: {}", pi.ID.String(), r.error().Text());
    }
  }

 private:
  const Context ctx_;
  const std::shared_ptr<host::Host> h_;
};

}  // namespace

std::shared_ptr<p2p::discovery::mdns::Notifee> NewDiscoveryHandler(const Context& ctx, std::shared_ptr<host::Host> h) {
  return std::make_shared<DiscoveryHandler>(ctx, std::move(h));
}

void InitOnlineNode() {
  std::lock_guard l(initMu());
  if (throughAssembly()) return;
  p2p::through::pb::RegisterTypes();
  p2p::autonat::pb::RegisterTypes();
  throughAssembly() = std::make_shared<config::ThroughAssembly>();
  config::RegisterThroughTraversal(throughAssembly());
}

Result<std::vector<config::Option>> HostBuilderOptions(const HostSettings& s) {
  std::vector<config::Option> o;
  if (!s.UserAgent.empty()) o.push_back(config::UserAgent(s.UserAgent));
  if (s.PrivateNetwork) o.push_back(config::PrivateNetwork(std::make_shared<p2p::pnet::PSKProtector>(*s.PrivateNetwork)));
  if (s.ConnManager) {
    o.push_back(config::ConnectionManager(std::make_shared<p2p::connmgr::BasicConnMgr>(
        static_cast<int>(s.ConnManager->LowWater), static_cast<int>(s.ConnManager->HighWater),
        std::chrono::duration_cast<p2p::connmgr::Clock::duration>(s.ConnManager->GracePeriod))));
  }
  if (s.DefaultTransports) o.push_back(config::DefaultTransports());
  if (s.QUICTransport) o.push_back(QUICTransportOption());
  if (!s.Filters.empty()) o.push_back(config::FilterAddresses(s.Filters));
  if (s.AddrsFactory) o.push_back(config::AddrsFactory(s.AddrsFactory));
  if (!s.Muxers.empty()) {
    std::vector<config::Option> muxers;
    for (const auto& id : s.Muxers) {
      if (id == "/yamux/1.0.0") {
        auto yc = p2p::muxer::yamux::DefaultConfig();
        yc.AcceptBacklog = s.YamuxAcceptBacklog > 0 ? s.YamuxAcceptBacklog : yc.AcceptBacklog;
        if (s.YamuxLogToStderr) yc.LogOutput = p2p::muxer::yamux::NodeConfig().LogOutput;
        muxers.push_back(config::Muxer(id, std::make_shared<p2p::muxer::yamux::Transport>(yc)));
      } else if (id == p2p::muxer::mplex::ID) {
        muxers.push_back(config::Muxer(id, std::make_shared<p2p::muxer::mplex::Transport>()));
      }
    }
    o.push_back(config::ChainOptions(std::move(muxers)));
  }
  if (s.RelayDisabled) {
    o.push_back(config::DisableRelay());
  } else if (s.RelayEnabled) {
    std::vector<int> relayOpts;
    if (s.RelayDiscovery) relayOpts.push_back(p2p::circuit::OptDiscovery);
    if (s.RelayHop) relayOpts.push_back(p2p::circuit::OptHop);
    o.push_back(config::EnableRelay(relayOpts));
  }
  if (s.AutoRelay) {
    o.push_back(config::EnableAutoRelay());
    if (s.DefaultStaticRelays) o.push_back(config::DefaultStaticRelays());
  }
  if (s.Through) o.push_back(*s.Through ? config::EnableThrough() : config::DisableThrough());
  if (s.NoSecurity) {
    o.push_back(config::NoSecurity());
  } else if (!s.Security.empty()) {
    std::vector<config::Option> sec;
    for (const auto& id : s.Security) {
      if (id == p2p::security::secio::ID) {
        sec.push_back(config::Security(id, config::MakeFactory<p2p::core::sec::SecureTransport>(
                                               "secio.New", [](p2p::core::crypto::PrivKeyPtr key) {
                                                 return std::make_shared<p2p::security::secio::Transport>(std::move(key));
                                               })));
      } else if (id == quic::libp2ptls::ID) {
        sec.push_back(config::Security(id, config::MakeFactory<p2p::core::sec::SecureTransport>(
                                               "libp2ptls.New", [](p2p::core::crypto::PrivKeyPtr key) {
                                                 return quic::libp2ptls::Transport::New(key);
                                               })));
      } else {
        Log()->Warnf("security transport {} is not part of this build; left out", id);
      }
    }
    if (sec.empty()) return platform::Err("no security transport of this build was asked for");
    o.push_back(config::ChainOptions(std::move(sec)));
  }
  if (s.BandwidthReporter) o.push_back(config::BandwidthReporter(s.BandwidthReporter));
  if (s.NATPortMap) o.push_back(config::NATPortMap());
  return o;
}

Result<OnlineParts> ConstructOnline(const HostInputs& in, Lifecycle& lc) {
  InitOnlineNode();
  const HostSettings& settings = *in.Settings;
  const LibP2PGroup& group = *in.Group;
  const Context& ctx = in.LifecycleCtx;

  // constructPeerHost: the node's key from its peer store.
  auto key = in.Peerstore->PrivKey(in.ID);
  if (!key) return platform::Err("missing private key for node ID: " + in.ID.String());

  auto built = HostBuilderOptions(settings);
  if (!built) return std::unexpected(built.error());
  auto slot = std::make_shared<RoutingSlot>();
  std::vector<config::Option> opts{config::Identity(key), config::Peerstore(in.Peerstore)};
  if (settings.NoListenAddrs) opts.push_back(config::NoListenAddrs());
  for (auto& o : *built) opts.push_back(std::move(o));
  HostInputs routingIn = in;
  opts.push_back(config::Routing([slot, routingIn](std::shared_ptr<host::Host> h)
                                     -> Result<std::shared_ptr<proute::PeerRouting>> {
    slot->basic = std::dynamic_pointer_cast<p2p::host::basic::BasicHost>(h);
    auto r = constructRouting(routingIn.Routing, h, routingIn, &slot->dht);
    if (!r) return std::unexpected(r.error());
    slot->routing = *r;
    return std::shared_ptr<proute::PeerRouting>(*r);
  }));
  opts.push_back(config::FallbackDefaults());

  auto assembly = currentAssembly();
  const p2p::core::peer::ID self = in.ID;
  auto made = config::NewWithoutDefaults(ctx, opts);
  if (!made) {
    if (slot->dht) slot->dht->Close();
    if (assembly) assembly->Release(self);
    return std::unexpected(made.error());
  }
  std::shared_ptr<host::Host> h = *made;
  if (!slot->routing) {
    // A builder that never ran the routing constructor: route over the host now.
    auto r = constructRouting(in.Routing, h, in, &slot->dht);
    if (!r) {
      (void)h->Close();
      return std::unexpected(r.error());
    }
    slot->routing = *r;
    h = std::make_shared<p2p::host::routed::RoutedHost>(h, slot->routing);
  }
  lc.Append(Hook{nullptr, [h, assembly, self]() -> Result<void> {
                   // The through client uses the host: it goes first.
                   if (assembly) assembly->Release(self);
                   return h->Close();
                 }});

  // StartListening.
  if (auto r = h->Network().Listen(group.Listen); !r) return std::unexpected(r.error());
  auto listening = h->Network().InterfaceListenAddresses();
  if (!listening) return std::unexpected(listening.error());
  Log()->Infof("Swarm listening at: {}", JoinAddrs(*listening));

  if (group.Discovery.Enabled) {
    // Local discovery is a convenience: when it cannot start, the node goes on without it.
    auto [dctx, stopDiscovery] = cc::WithCancel(ctx);
    auto svc = p2p::discovery::mdns::NewMdnsService(dctx, h, std::chrono::seconds(group.Discovery.Interval),
                                                    group.Discovery.ServiceTag);
    if (!svc) {
      stopDiscovery();
      // A host with no interface but loopback that takes multicast, or with no route for the
      // group (no default route: the join finds no device), has no local network to search: an
      // expected state, told as information.
      const std::string why = svc.error().Text();
      if (!HasMulticastInterface() || platform::net::IsErrno(svc.error(), ENODEV)) {
        Log()->Infof("local discovery (mDNS) is off: no network interface takes the multicast group ({})", why);
      } else {
        Log()->Errorf("mdns error: {}", why);
      }
    } else {
      (*svc)->RegisterNotifee(NewDiscoveryHandler(dctx, h));
      // Before the host closes: the service's tasks, its connects included, end with its context,
      // and dropping the service waits for them.
      auto held = std::make_shared<std::shared_ptr<p2p::discovery::mdns::Service>>(*svc);
      lc.Append(Hook{nullptr, [held, stopDiscovery]() -> Result<void> {
                       auto closed = (*held)->Close();
                       stopDiscovery();
                       held->reset();
                       return closed;
                     }});
    }
  }
  if (group.PNetChecker && in.Process) {
    lcProcess{&lc, in.Process}.Append("pnet-watchdog", [h](Context c) { PNetWatchdog(h, std::move(c)); });
  }

  // BaseRouting.
  OnlineParts out;
  out.Host = h;
  std::vector<p2p::routing::Router> routers{{slot->routing, 1000}};
  if (slot->dht) {
    out.DHT = slot->dht;
    lc.Append(Hook{nullptr, [d = slot->dht]() -> Result<void> {
                     d->Close();
                     return {};
                   }});
    auto feeder = std::make_shared<DHTPeerFeeder>(h, slot->dht, ctx);
    lc.Append(Hook{nullptr, [feeder]() -> Result<void> {
                     feeder->Close();
                     return {};
                   }});
  }

  // Publish-subscribe and the IPNS value store over it.
  if (group.Pubsub) {
    p2p::pubsub::Options po;
    po.SignMessages = group.Pubsub->MessageSigning;
    po.StrictVerification = group.Pubsub->StrictSignatureVerification;
    // Topic discovery goes through the DHT: a node routing "none" has none.
    if (group.TopicDiscovery && slot->dht) {
      auto td = TopicDiscovery::New(slot->dht);
      if (!td) return std::unexpected(td.error());
      out.TopicDiscovery = *td;
      // Registered before the service, so closed after it.
      lc.Append(Hook{nullptr, [t = *td]() -> Result<void> {
                       t->Close();
                       return {};
                     }});
      po.Discovery.Discovery = *td;
      po.Discovery.Log = ipfs::log::Logger("discovery")->Leveled().Desugar();
    }
    auto ps = group.Pubsub->Router == "floodsub" ? p2p::pubsub::PubSub::NewFloodSub(h, po)
                                                 : p2p::pubsub::PubSub::NewGossipSub(h, po);
    if (!ps) return std::unexpected(ps.error());
    out.PubSub = *ps;
    lc.Append(Hook{nullptr, [p = *ps]() -> Result<void> {
                     p->Close();
                     return {};
                   }});
    if (group.IpnsPubsubRouter) {
      auto store = p2p::pubsub::PubsubValueStore::New(*ps, in.Validator, std::chrono::minutes(1));
      if (!store) return std::unexpected(store.error());
      out.PSRouter = *store;
      lc.Append(Hook{nullptr, [st = *store]() -> Result<void> {
                       st->Close();
                       return {};
                     }});
      auto limited = std::make_shared<p2p::routing::Compose>();
      limited->ValueStore = std::make_shared<p2p::routing::LimitedValueStore>(
          *store, std::vector<std::string>{"ipns"});
      routers.push_back({limited, 100});
    }
  }
  auto tiered = std::make_shared<p2p::routing::Tiered>(std::move(routers), in.Validator);
  out.ContentRouter = tiered;

  // The AutoNAT answering service, dialling back from its own host.
  {
    HostSettings ds = ApplyHostOptions({group.AutoNAT});
    auto dopts = HostBuilderOptions(ds);
    if (!dopts) return std::unexpected(dopts.error());
    std::vector<config::Option> all;
    if (ds.NoListenAddrs) all.push_back(config::NoListenAddrs());
    for (auto& o : *dopts) all.push_back(std::move(o));
    all.push_back(config::FallbackDefaults());
    auto dialer = config::NewWithoutDefaults(ctx, all);
    if (!dialer) return std::unexpected(dialer.error());
    auto svc = p2p::autonat::AutoNATService::New(ctx, h, *dialer, in.AutoNAT);
    lc.Append(Hook{nullptr, [svc]() -> Result<void> {
                     svc->Close();
                     return {};
                   }});
  }

  // The block exchange over the host and the routing.
  std::shared_ptr<ipfs::bitswap::decision::PeerTagger> tagger;
  if (slot->basic) {
    tagger = std::make_shared<ipfs::bitswap::decision::ConnManagerTagger>(slot->basic->ConnManager());
  }
  auto bsnet = ipfs::bitswap::network::NewFromIpfsHost(*h, tiered.get(), tagger);
  auto exchange = ipfs::bitswap::Bitswap::New(ctx, bsnet, in.Blockstore, {ipfs::bitswap::ProvideEnabled(in.Provide)});
  // The exchange holds the host and the routing by reference: its hook keeps them alive.
  lc.Append(Hook{nullptr, [exchange, h, tiered, bsnet]() { return exchange->Close(); }});

  out.Exchange = exchange;
  out.Router = std::make_shared<ProvideRouter>(tiered);
  out.PeerHost = std::make_shared<BootstrapHost>(h);
  out.Routing = std::make_shared<BootstrapRouter>(tiered);
  out.Values = tiered;
  return out;
}

}  // namespace ipfs::core::node::libp2p
