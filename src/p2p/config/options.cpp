#include "p2p/config/options.h"

#include "p2p/muxer/mplex/mplex.h"
#include "p2p/muxer/yamux/yamux.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/security/secio/secio.h"
#include "p2p/transport/tcp/tcp.h"
#include "p2p/transport/websocket/websocket.h"

namespace p2p::config {

using multiaddr::Multiaddr;

std::optional<platform::Error> traceError(std::optional<platform::Error> err, const std::source_location& where) {
  if (!err) return std::nullopt;
  const char* file = where.file_name();
  // A position the compiler could not give leaves the error as it was.
  if (file == nullptr || *file == '\0' || where.line() == 0) return err;
  return platform::Error(std::string(file) + ":" + std::to_string(where.line()) + ": " + err->Text());
}

namespace {

// An option that refuses with `err` when applied.
Option carried(platform::Error err) {
  return [err = std::move(err)](Config&) -> Result<void> { return std::unexpected(err); };
}

}  // namespace

Result<std::shared_ptr<core::host::Host>> NewWithoutDefaults(const platform::concurrency::Context& ctx,
                                                             const std::vector<Option>& opts,
                                                             platform::log::Logger log) {
  Config cfg;
  if (auto r = cfg.Apply(opts); !r) return std::unexpected(r.error());
  return cfg.NewNode(ctx, std::move(log));
}

Option ChainOptions(std::vector<Option> opts) {
  return [opts = std::move(opts)](Config& cfg) -> Result<void> { return cfg.Apply(opts); };
}

Option ListenAddrs(std::vector<Multiaddr> addrs) {
  return [addrs = std::move(addrs)](Config& cfg) -> Result<void> {
    if (!cfg.ListenAddrs) cfg.ListenAddrs.emplace();
    cfg.ListenAddrs->insert(cfg.ListenAddrs->end(), addrs.begin(), addrs.end());
    return {};
  };
}

Option Security(std::string name, ComponentOr<core::sec::SecureTransport> tpt, std::source_location where) {
  auto stpt = SecurityConstructor(std::move(tpt));
  if (!stpt) return carried(*traceError(stpt.error(), where));
  return [name = std::move(name), c = std::move(*stpt)](Config& cfg) -> Result<void> {
    if (cfg.Insecure) return platform::Err("cannot use security transports with an insecure libp2p configuration");
    if (!cfg.SecurityTransports) cfg.SecurityTransports.emplace();
    cfg.SecurityTransports->push_back(MsSecC{c, name});
    return {};
  };
}

Option Muxer(std::string name, ComponentOr<core::mux::Multiplexer> tpt, std::source_location where) {
  auto mtpt = MuxerConstructor(std::move(tpt));
  if (!mtpt) return carried(*traceError(mtpt.error(), where));
  return [name = std::move(name), c = std::move(*mtpt)](Config& cfg) -> Result<void> {
    if (!cfg.Muxers) cfg.Muxers.emplace();
    cfg.Muxers->push_back(MsMuxC{c, name});
    return {};
  };
}

Option Transport(ComponentOr<core::transport::Transport> tpt, std::source_location where) {
  auto tptc = TransportConstructor(std::move(tpt));
  if (!tptc) return carried(*traceError(tptc.error(), where));
  return [c = std::move(*tptc)](Config& cfg) -> Result<void> {
    if (!cfg.Transports) cfg.Transports.emplace();
    cfg.Transports->push_back(c);
    return {};
  };
}

Option Peerstore(std::shared_ptr<core::peerstore::Peerstore> ps) {
  return [ps = std::move(ps)](Config& cfg) -> Result<void> {
    if (cfg.Peerstore) return platform::Err("cannot specify multiple peerstore options");
    cfg.Peerstore = ps;
    return {};
  };
}

Option PrivateNetwork(core::pnet::ProtectorPtr prot) {
  return [prot = std::move(prot)](Config& cfg) -> Result<void> {
    if (cfg.Protector) return platform::Err("cannot specify multiple private network options");
    cfg.Protector = prot;
    return {};
  };
}

Option BandwidthReporter(std::shared_ptr<core::metrics::Reporter> rep) {
  return [rep = std::move(rep)](Config& cfg) -> Result<void> {
    if (cfg.Reporter) return platform::Err("cannot specify multiple bandwidth reporter options");
    cfg.Reporter = rep;
    return {};
  };
}

Option Identity(core::crypto::PrivKeyPtr sk) {
  return [sk = std::move(sk)](Config& cfg) -> Result<void> {
    if (cfg.PeerKey) return platform::Err("cannot specify multiple identities");
    cfg.PeerKey = sk;
    return {};
  };
}

Option ConnectionManager(std::shared_ptr<core::connmgr::ConnManager> connman) {
  return [connman = std::move(connman)](Config& cfg) -> Result<void> {
    if (cfg.ConnManager) return platform::Err("cannot specify multiple connection managers");
    cfg.ConnManager = connman;
    return {};
  };
}

Option AddrsFactory(host::basic::AddrsFactory factory) {
  return [factory = std::move(factory)](Config& cfg) -> Result<void> {
    if (cfg.AddrsFactory) return platform::Err("cannot specify multiple address factories");
    cfg.AddrsFactory = factory;
    return {};
  };
}

Option EnableRelay(std::vector<int> options) {
  return [options = std::move(options)](Config& cfg) -> Result<void> {
    cfg.RelayCustom = true;
    cfg.Relay = true;
    cfg.RelayOpts = options;
    return {};
  };
}

Option DisableRelay() {
  return [](Config& cfg) -> Result<void> {
    cfg.RelayCustom = true;
    cfg.Relay = false;
    return {};
  };
}

Option EnableThrough() {
  return [](Config& cfg) -> Result<void> {
    cfg.Through = true;
    return {};
  };
}

Option DisableThrough() {
  return [](Config& cfg) -> Result<void> {
    cfg.Through = false;
    return {};
  };
}

Option EnableAutoRelay() {
  return [](Config& cfg) -> Result<void> {
    cfg.EnableAutoRelay = true;
    return {};
  };
}

const std::vector<std::string>& DefaultRelays() {
  // Documentation addresses: the assembled host never dials them (no relay is built).
  static const auto* relays = new std::vector<std::string>{
      "/ip4/192.0.2.10/tcp/4001/p2p/QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ",
      "/ip4/192.0.2.11/tcp/4001/p2p/QmdYjyASJiaqX74ADjkCsKLib8cJ1K2VY8AVzBD67vbyHJ",
  };
  return *relays;
}

Option DefaultStaticRelays() {
  return [](Config& cfg) -> Result<void> {
    for (const auto& addr : DefaultRelays()) {
      auto a = multiaddr::NewMultiaddr(addr);
      if (!a) return std::unexpected(a.error());
      auto pi = core::peer::AddrInfoFromP2pAddr(*a);
      if (!pi) return std::unexpected(pi.error());
      cfg.StaticRelays.push_back(*pi);
    }
    return {};
  };
}

Option FilterAddresses(std::vector<multiaddr::net::IPNet> filters) {
  return [filters = std::move(filters)](Config& cfg) -> Result<void> {
    if (!cfg.Filters) cfg.Filters = std::make_shared<multiaddr::net::Filters>();
    for (const auto& f : filters) cfg.Filters->AddFilter(f, multiaddr::net::Action::Deny);
    return {};
  };
}

Option NATPortMap() {
  return NATManager([](core::network::Network& net, const platform::log::Logger& log) {
    return host::basic::NewNATManager(net, {}, log);
  });
}

Option NATManager(NATManagerC nm) {
  return [nm = std::move(nm)](Config& cfg) -> Result<void> {
    if (cfg.NATManager) return platform::Err("cannot specify multiple NATManagers");
    cfg.NATManager = nm;
    return {};
  };
}

Option Routing(RoutingC rt) {
  return [rt = std::move(rt)](Config& cfg) -> Result<void> {
    if (cfg.Routing) return platform::Err("cannot specify multiple routing options");
    cfg.Routing = rt;
    return {};
  };
}

Option UserAgent(std::string userAgent) {
  return [userAgent = std::move(userAgent)](Config& cfg) -> Result<void> {
    cfg.UserAgent = userAgent;
    return {};
  };
}

Option NoSecurity() {
  return [](Config& cfg) -> Result<void> {
    if (cfg.SecurityTransports && !cfg.SecurityTransports->empty()) {
      return platform::Err("cannot use security transports with an insecure libp2p configuration");
    }
    cfg.Insecure = true;
    return {};
  };
}

Option NoListenAddrs() {
  return [](Config& cfg) -> Result<void> {
    cfg.ListenAddrs.emplace();
    if (!cfg.RelayCustom) {
      cfg.RelayCustom = true;
      cfg.Relay = false;
    }
    return {};
  };
}

Option DefaultSecurity() {
  return Security(std::string(security::secio::ID),
                  MakeFactory<core::sec::SecureTransport>("secio.New", [](core::crypto::PrivKeyPtr key) {
                    return std::make_shared<security::secio::Transport>(std::move(key));
                  }));
}

Option DefaultMuxers() {
  return ChainOptions({Muxer("/yamux/1.0.0", std::make_shared<muxer::yamux::Transport>()),
                       Muxer(std::string(muxer::mplex::ID), std::make_shared<muxer::mplex::Transport>())});
}

Option DefaultTransports() {
  return ChainOptions(
      {Transport(MakeFactory<core::transport::Transport>(
           "tcp.NewTCPTransport",
           [](std::shared_ptr<transport::upgrader::Upgrader> u) {
             return std::make_shared<transport::tcp::TcpTransport>(std::move(u));
           })),
       Transport(MakeFactory<core::transport::Transport>(
           "websocket.New", [](std::shared_ptr<transport::upgrader::Upgrader> u) {
             return std::make_shared<transport::websocket::WebsocketTransport>(std::move(u));
           }))});
}

Option DefaultListenAddrs() {
  return [](Config& cfg) -> Result<void> {
    std::vector<Multiaddr> addrs;
    for (const char* s : {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}) {
      auto a = multiaddr::NewMultiaddr(s);
      if (!a) return std::unexpected(a.error());
      addrs.push_back(*a);
    }
    return ListenAddrs(std::move(addrs))(cfg);
  };
}

Option RandomIdentity() {
  return [](Config& cfg) -> Result<void> {
    auto kp = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_RSA), 2048);
    if (!kp) return std::unexpected(kp.error());
    return Identity(kp->first)(cfg);
  };
}

Option DefaultPeerstore() {
  return [](Config& cfg) -> Result<void> {
    return Peerstore(std::make_shared<peerstore::pstoremem::Peerstore>())(cfg);
  };
}

Option DefaultEnableRelay() {
  return [](Config& cfg) -> Result<void> { return EnableRelay()(cfg); };
}

Option FallbackDefaults() {
  return [](Config& cfg) -> Result<void> {
    // Each row looks at the record as the rows before it left it.
    struct Row {
      bool (*fallback)(const Config&);
      Option (*opt)();
    };
    static constexpr Row rows[] = {
        {[](const Config& c) { return !c.Transports && !c.ListenAddrs; }, &DefaultListenAddrs},
        {[](const Config& c) { return !c.Transports; }, &DefaultTransports},
        {[](const Config& c) { return !c.Muxers; }, &DefaultMuxers},
        {[](const Config& c) { return !c.Insecure && !c.SecurityTransports; }, &DefaultSecurity},
        {[](const Config& c) { return !c.PeerKey; }, &RandomIdentity},
        {[](const Config& c) { return !c.Peerstore; }, &DefaultPeerstore},
        {[](const Config& c) { return !c.RelayCustom; }, &DefaultEnableRelay},
    };
    for (const auto& row : rows) {
      if (!row.fallback(cfg)) continue;
      if (auto r = row.opt()(cfg); !r) return r;
    }
    return {};
  };
}

}  // namespace p2p::config
