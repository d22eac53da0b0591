#include "ipfs/core/node/libp2p/libp2p.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "ipfs/log/eventlog.h"
#include "multiaddr/net/filter.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"

namespace ipfs::core::node::libp2p {

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("p2pnode"));
  return *log;
}

Libp2pOpts One(std::string name, std::function<void(HostSettings&)> apply) {
  return Libp2pOpts{{HostOption{std::move(name), std::move(apply)}}};
}

}  // namespace

const std::string& UserAgentText() {
  static const auto* agent = new std::string("/zuln/0.5.0-dev/");
  return *agent;
}

HostSettings ApplyHostOptions(const std::vector<Libp2pOpts>& lists) {
  HostSettings s;
  s.NoListenAddrs = true;
  for (const auto& l : lists) {
    for (const auto& o : l.Opts) o.Apply(s);
  }
  return s;
}

Libp2pOpts UserAgent() {
  return One("UserAgent", [](HostSettings& s) { s.UserAgent = UserAgentText(); });
}
Libp2pOpts DefaultTransports() {
  return One("DefaultTransports", [](HostSettings& s) { s.DefaultTransports = true; });
}
Libp2pOpts NatPortMap() {
  return One("NATPortMap", [](HostSettings& s) { s.NATPortMap = true; });
}
Libp2pOpts AutoRelay() {
  return One("ChainOptions", [](HostSettings& s) {
    s.AutoRelay = true;
    s.DefaultStaticRelays = true;
  });
}
Libp2pOpts QUIC() {
  return One("Transport", [](HostSettings& s) { s.QUICTransport = true; });
}

Result<Libp2pOpts> AddrFilters(const std::vector<std::string>& filters) {
  Libp2pOpts out;
  for (const auto& f : filters) {
    auto mask = multiaddr::net::NewMask(f);
    if (!mask) {
      return platform::Err("incorrectly formatted address filter in config: " + f);
    }
    out.Opts.push_back(HostOption{"FilterAddresses", [m = *mask](HostSettings& s) {
                                    s.Filters.push_back(m);
                                  }});
  }
  return out;
}

Result<AddrsFactoryFunc> makeAddrsFactory(const std::vector<std::string>& announce,
                                          const std::vector<std::string>& noAnnounce) {
  std::vector<multiaddr::Multiaddr> annAddrs;
  for (const auto& a : announce) {
    auto m = multiaddr::NewMultiaddr(a);
    if (!m) return std::unexpected(m.error());
    annAddrs.push_back(std::move(*m));
  }
  auto filters = std::make_shared<multiaddr::net::Filters>();
  auto exact = std::make_shared<std::set<std::string>>();
  for (const auto& a : noAnnounce) {
    if (auto mask = multiaddr::net::NewMask(a)) {
      filters->AddFilter(*mask, multiaddr::net::Action::Deny);
      continue;
    }
    auto m = multiaddr::NewMultiaddr(a);
    if (!m) return std::unexpected(m.error());
    exact->insert(platform::ToString(m->Bytes()));
  }
  return AddrsFactoryFunc([annAddrs, filters, exact](const std::vector<multiaddr::Multiaddr>& all) {
    const auto& addrs = annAddrs.empty() ? all : annAddrs;
    std::vector<multiaddr::Multiaddr> out;
    for (const auto& m : addrs) {
      if (exact->count(platform::ToString(m.Bytes())) != 0) continue;
      if (filters->AddrBlocked(m)) continue;
      out.push_back(m);
    }
    return out;
  });
}

Result<Libp2pOpts> AddrsFactory(const std::vector<std::string>& announce,
                                const std::vector<std::string>& noAnnounce) {
  auto f = makeAddrsFactory(announce, noAnnounce);
  if (!f) return std::unexpected(f.error());
  return One("AddrsFactory", [f = *f](HostSettings& s) { s.AddrsFactory = f; });
}

HostOption makeSmuxTransportOption(bool mplex, std::vector<std::string>* warnings) {
  const char* dbg = std::getenv("YAMUX_DEBUG");
  const bool yamuxLog = dbg != nullptr && *dbg != '\0';
  std::set<std::string> available = {"/yamux/1.0.0"};
  if (mplex) available.insert("/mplex/6.7.0");
  std::vector<std::string> order;
  const char* prefs = std::getenv("LIBP2P_MUX_PREFS");
  if (prefs != nullptr && *prefs != '\0') {
    std::istringstream in(prefs);
    for (std::string w; in >> w;) order.push_back(w);
  } else {
    order = {"/yamux/1.0.0", "/mplex/6.7.0"};
  }
  std::vector<std::string> chosen;
  for (const auto& name : order) {
    if (available.erase(name) == 1) {
      chosen.push_back(name);
    } else {
      Log()->Warnf("unknown or duplicate muxer in LIBP2P_MUX_PREFS: {}", name);
      if (warnings) warnings->push_back(name);
    }
  }
  return HostOption{"ChainOptions", [chosen, yamuxLog](HostSettings& s) {
                      s.Muxers = chosen;
                      s.YamuxAcceptBacklog = 512;
                      s.YamuxLogToStderr = yamuxLog;
                    }};
}

Libp2pOpts SmuxTransport(bool mplex, std::vector<std::string>* warnings) {
  return Libp2pOpts{{makeSmuxTransportOption(mplex, warnings)}};
}

Libp2pOpts Relay(bool disable, bool enableHop) {
  if (disable) return One("DisableRelay", [](HostSettings& s) { s.RelayDisabled = true; });
  return One("EnableRelay", [enableHop](HostSettings& s) {
    s.RelayEnabled = true;
    s.RelayDiscovery = true;
    s.RelayHop = enableHop;
  });
}

Libp2pOpts EnableThroughCheck(bool disableThrough) {
  if (disableThrough) return One("DisableThrough", [](HostSettings& s) { s.Through = false; });
  return One("EnableThrough", [](HostSettings& s) { s.Through = true; });
}

Libp2pOpts Security(bool enabled, bool preferTLS) {
  if (!enabled) {
    Log()->Warn(
        "Your IPFS node has been configured to run WITHOUT ENCRYPTED CONNECTIONS.\n\t\tYou will "
        "not be able to connect to any nodes configured to use encrypted connections");
    return One("NoSecurity", [](HostSettings& s) { s.NoSecurity = true; });
  }
  std::vector<std::string> order = preferTLS
                                       ? std::vector<std::string>{"/tls/1.0.0", "/secio/1.0.0"}
                                       : std::vector<std::string>{"/secio/1.0.0", "/tls/1.0.0"};
  return One("ChainOptions", [order](HostSettings& s) { s.Security = order; });
}

Libp2pOpts ConnectionManager(int64_t low, int64_t high, std::chrono::nanoseconds grace) {
  return One("ConnectionManager", [c = ConnMgrSettings{low, high, grace}](HostSettings& s) {
    s.ConnManager = c;
  });
}

std::pair<Libp2pOpts, std::shared_ptr<p2p::core::metrics::BandwidthCounter>> BandwidthCounter() {
  auto counter = std::make_shared<p2p::core::metrics::BandwidthCounter>();
  return {One("BandwidthReporter", [counter](HostSettings& s) { s.BandwidthReporter = counter; }),
          counter};
}

Result<PNetResult> PNet(repo::Repo& r) {
  auto key = r.SwarmKey();
  if (!key) return std::unexpected(key.error());
  if (!*key) return PNetResult{};
  auto psk = p2p::pnet::DecodeV1PSK(**key);
  if (!psk) return platform::Err(Error::Wrap(psk.error(), "failed to configure private network"));
  PNetResult out;
  out.Fingerprint = p2p::pnet::Fingerprint(*psk);
  out.Opts = One("PrivateNetwork", [p = *psk](HostSettings& s) { s.PrivateNetwork = p; });
  return out;
}

Result<std::vector<multiaddr::Multiaddr>> listenAddresses(const std::vector<std::string>& addrs) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& a : addrs) {
    auto m = multiaddr::NewMultiaddr(a);
    if (!m) {
      std::string list = "[";
      for (size_t i = 0; i < addrs.size(); ++i) list += (i ? " " : "") + addrs[i];
      list += "]";
      return platform::Err("failure to parse config.Addresses.Swarm: " + list);
    }
    out.push_back(std::move(*m));
  }
  return out;
}

DiscoverySettings SetupDiscovery(bool enabled, int64_t interval) {
  if (!enabled) return DiscoverySettings{};
  return DiscoverySettings{true, interval == 0 ? 5 : interval, kMdnsServiceTag};
}

Result<Libp2pOpts> AutoNATServiceOptions(repo::Repo& r, bool quic) {
  auto pn = PNet(r);
  if (!pn) return std::unexpected(pn.error());
  Libp2pOpts out = std::move(pn->Opts);
  if (quic) {
    for (auto& o : DefaultTransports().Opts) out.Opts.push_back(std::move(o));
    for (auto& o : QUIC().Opts) out.Opts.push_back(std::move(o));
  }
  return out;
}

Result<PubsubSettings> PubsubRouter(const std::string& router, bool disableSigning,
                                    bool strictVerification) {
  PubsubSettings s;
  s.MessageSigning = !disableSigning;
  s.StrictSignatureVerification = strictVerification;
  if (router.empty() || router == "gossipsub") {
    s.Router = "gossipsub";
  } else if (router == "floodsub") {
    s.Router = "floodsub";
  } else {
    return platform::Err("unknown pubsub router " + router);
  }
  return s;
}

Result<RoutingKind> RoutingOptionFor(const std::string& type) {
  if (type.empty() || type == "dht") return RoutingKind::kDHT;
  if (type == "dhtclient") return RoutingKind::kDHTClient;
  if (type == "none") return RoutingKind::kNone;
  return platform::Err("unrecognized routing option: " + type);
}

Result<std::optional<ConnMgrSettings>> ConnMgrFor(const config::ConnMgr& c) {
  if (c.Type == "none") return std::optional<ConnMgrSettings>{};
  if (c.Type.empty()) {
    return std::optional<ConnMgrSettings>(ConnMgrSettings{600, 900, std::chrono::seconds(20)});
  }
  if (c.Type == "basic") {
    auto grace = platform::gotext::ParseDuration(c.GracePeriod);
    if (!grace) {
      return platform::Err("parsing Swarm.ConnMgr.GracePeriod: " + grace.error().Text());
    }
    return std::optional<ConnMgrSettings>(
        ConnMgrSettings{c.LowWater, c.HighWater, std::chrono::nanoseconds(*grace)});
  }
  return platform::Err("unrecognized ConnMgr.Type: " + platform::gotext::Quote(c.Type));
}

Result<LibP2PGroup> LibP2P(const ExtraOpts& extra, bool disableEncryptedConnections,
                           const config::Config& cfg, repo::Repo& r,
                           std::vector<std::string>* muxWarnings) {
  // The settings checked before the group exists, in this order.
  auto connmgr = ConnMgrFor(cfg.Swarm.ConnMgr);
  if (!connmgr) return std::unexpected(connmgr.error());
  std::optional<PubsubSettings> pubsub;
  if (extra.pubsub || extra.ipnsps) {
    auto ps = PubsubRouter(cfg.Pubsub.Router, cfg.Pubsub.DisableSigning,
                           cfg.Pubsub.StrictSignatureVerification);
    if (!ps) return std::unexpected(ps.error());
    pubsub = *ps;
  }

  LibP2PGroup g;
  auto add = [&](std::string member, Libp2pOpts opts) {
    g.Members.push_back(std::move(member));
    g.HostOpts.push_back(std::move(opts));
  };
  auto note = [&](std::string member) { g.Members.push_back(std::move(member)); };

  // 1: the base networking set.
  auto pn = PNet(r);
  if (!pn) return std::unexpected(pn.error());
  add("UserAgent", UserAgent());
  add("PNet", std::move(pn->Opts));
  g.PNetFingerprint = pn->Fingerprint;
  g.PNetChecker = pn->Fingerprint.has_value();
  add("DefaultTransports", DefaultTransports());
  note("Host");
  note("DiscoveryHandler");
  note("PNetChecker");
  // 2, 3
  auto filters = AddrFilters(cfg.Swarm.AddrFilters.value_or(std::vector<std::string>{}));
  if (!filters) return std::unexpected(filters.error());
  add("AddrFilters", std::move(*filters));
  auto factory = AddrsFactory(cfg.Addresses.Announce.value_or(std::vector<std::string>{}),
                              cfg.Addresses.NoAnnounce.value_or(std::vector<std::string>{}));
  if (!factory) return std::unexpected(factory.error());
  add("AddrsFactory", std::move(*factory));
  // 4 to 7
  add("SmuxTransport", SmuxTransport(extra.mplex, muxWarnings));
  add("Relay", Relay(cfg.Swarm.DisableRelay, cfg.Swarm.EnableRelayHop));
  if (cfg.Swarm.EnableAutoRelay) add("AutoRelay", AutoRelay());
  add("EnableThroughCheck", EnableThroughCheck(cfg.Swarm.DisableThrough));
  // 8, 9
  auto listen = listenAddresses(cfg.Addresses.Swarm.value_or(std::vector<std::string>{}));
  if (!listen) return std::unexpected(listen.error());
  g.Listen = std::move(*listen);
  note("StartListening");
  g.Discovery = SetupDiscovery(cfg.Discovery.MDNS.Enabled, cfg.Discovery.MDNS.Interval);
  note("SetupDiscovery");
  // 10 to 13
  add("Security", Security(!disableEncryptedConnections, cfg.Experimental.PreferTLS));
  note("Routing");
  note("BaseRouting");
  if (extra.ipnsps) {
    g.IpnsPubsubRouter = true;
    note("PubsubRouter");
  }
  // 14 to 18
  if (!cfg.Swarm.DisableBandwidthMetrics) {
    auto [opts, counter] = BandwidthCounter();
    g.Bandwidth = counter;
    add("BandwidthCounter", std::move(opts));
  }
  if (!cfg.Swarm.DisableNatPortMap) add("NatPortMap", NatPortMap());
  if (cfg.Experimental.QUIC) add("QUIC", QUIC());
  auto autonat = AutoNATServiceOptions(r, cfg.Experimental.QUIC);
  if (!autonat) return std::unexpected(autonat.error());
  g.AutoNAT = std::move(*autonat);
  note("AutoNATService");
  if (*connmgr) {
    add("ConnectionManager",
        ConnectionManager((*connmgr)->LowWater, (*connmgr)->HighWater, (*connmgr)->GracePeriod));
  }
  // 19, 20
  if (pubsub) {
    g.Pubsub = pubsub;
    note(pubsub->Router == "floodsub" ? "FloodSub" : "GossipSub");
    g.TopicDiscovery = true;
    note("TopicDiscovery");
  }
  return g;
}

}  // namespace ipfs::core::node::libp2p
