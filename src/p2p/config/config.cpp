#include "p2p/config/config.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "p2p/core/sec/insecure/insecure.h"
#include "p2p/host/routed/routed_host.h"
#include "p2p/security/csms/csms.h"
#include "p2p/swarm/swarm.h"

namespace p2p::config {

namespace cc = platform::concurrency;
using multiaddr::Multiaddr;

namespace {

std::mutex throughMu;
std::shared_ptr<ThroughTraversal> throughTraversal;  // guarded by throughMu

std::shared_ptr<ThroughTraversal> currentThrough() {
  std::lock_guard<std::mutex> lk(throughMu);
  return throughTraversal;
}

// A routing discovery that holds the router whose content routing it uses.
struct heldDiscovery {
  std::shared_ptr<core::routing::PeerRouting> router;
  discovery::RoutingDiscovery d;
};

// The security negotiator offering only the plaintext transport.
core::sec::SecureTransportPtr makeInsecureTransport(const core::peer::ID& id, const core::crypto::PrivKeyPtr& key) {
  auto secmuxer = std::make_shared<security::csms::SSMuxer>();
  secmuxer->AddTransport(core::sec::insecure::ID, std::make_shared<core::sec::insecure::Transport>(id, key));
  return secmuxer;
}

Result<core::sec::SecureTransportPtr> makeSecurityTransport(const Args& a, const std::vector<MsSecC>& tpts) {
  std::set<std::string> seen;
  for (const auto& t : tpts) {
    if (!seen.insert(t.ID).second) return platform::Err("duplicate security transport: " + t.ID);
  }
  auto secmuxer = std::make_shared<security::csms::SSMuxer>();
  for (const auto& t : tpts) {
    auto tpt = t.SecC(a);
    if (!tpt) return std::unexpected(tpt.error());
    if (dynamic_cast<core::sec::insecure::Transport*>(tpt->get())) {
      return platform::Err("cannot construct libp2p with an insecure transport, set the Insecure config option instead");
    }
    secmuxer->AddTransport(t.ID, *tpt);
  }
  return core::sec::SecureTransportPtr(secmuxer);
}

Result<std::shared_ptr<muxer::msmux::Transport>> makeMuxer(const Args& a, const std::vector<MsMuxC>& tpts) {
  std::set<std::string> seen;
  for (const auto& t : tpts) {
    if (!seen.insert(t.ID).second) return platform::Err("duplicate muxer transport: " + t.ID);
  }
  auto muxMuxer = std::make_shared<muxer::msmux::Transport>();
  muxMuxer->NegotiateTimeout = std::chrono::seconds(60);
  for (const auto& t : tpts) {
    auto tpt = t.MuxC(a);
    if (!tpt) return std::unexpected(tpt.error());
    muxMuxer->AddTransport(t.ID, *tpt);
  }
  return muxMuxer;
}

Result<std::vector<std::shared_ptr<core::transport::Transport>>> makeTransports(const Args& a,
                                                                                const std::vector<TptC>& tpts) {
  std::vector<std::shared_ptr<core::transport::Transport>> out;
  out.reserve(tpts.size());
  for (const auto& c : tpts) {
    auto t = c(a);
    if (!t) return std::unexpected(t.error());
    out.push_back(*t);
  }
  return out;
}

}  // namespace

void RegisterThroughTraversal(std::shared_ptr<ThroughTraversal> t) {
  std::lock_guard<std::mutex> lk(throughMu);
  throughTraversal = std::move(t);
}

const platform::Error& ErrNoThroughTraversal() {
  static const auto* e = new platform::Error("through NAT traversal is not available");
  return *e;
}

Result<void> Config::Apply(const std::vector<Option>& opts) {
  for (const auto& opt : opts) {
    if (!opt) continue;
    if (auto r = opt(*this); !r) return r;
  }
  return {};
}

Result<std::shared_ptr<core::host::Host>> Config::NewNode(const cc::Context& ctx, platform::log::Logger log) {
  const platform::log::Logger plog = log.Named("p2p-config");
  if (core::pnet::ForcePrivateNetwork() && !Protector) {
    plog.Error(
        "tried to create a libp2p node with no Private Network Protector but usage of Private Networks is forced by "
        "the enviroment");
    return std::unexpected(core::pnet::ErrNotInPrivateNetwork());
  }
  if (!PeerKey) return platform::Err("no peer key specified");
  auto pid = core::peer::IDFromPublicKey(*PeerKey->GetPublic());
  if (!pid) return std::unexpected(pid.error());
  if (!Peerstore) return platform::Err("no peerstore specified");
  if (auto r = Peerstore->AddPrivKey(*pid, PeerKey); !r) return std::unexpected(r.error());
  if (auto r = Peerstore->AddPubKey(*pid, PeerKey->GetPublic()); !r) return std::unexpected(r.error());

  std::shared_ptr<swarm::Swarm> swrm = swarm::Swarm::NewSwarm(ctx, *pid, Peerstore, Reporter);
  swrm->SetLogger(log.Named("swarm2"));
  if (Filters) {
    // The record's set replaces the swarm's own: same default, same networks in the same order.
    swrm->Filters.SetDefaultAction(Filters->DefaultAction());
    for (auto action : {multiaddr::net::Action::Accept, multiaddr::net::Action::Deny}) {
      for (const auto& n : Filters->FiltersForAction(action)) swrm->Filters.AddFilter(n, action);
    }
  }

  // The through filter goes in front of the host's own factory before the host reads it.
  std::shared_ptr<ThroughTraversal> through;
  host::basic::AddrsFactory factory = AddrsFactory ? AddrsFactory : host::basic::AddrsFactory(host::basic::DefaultAddrsFactory);
  if (Through) {
    through = currentThrough();
    if (!through) {
      (void)swrm->Close();
      return std::unexpected(ErrNoThroughTraversal());
    }
    factory = [through, inner = std::move(factory)](std::vector<Multiaddr> addrs) {
      return inner(through->Filter(std::move(addrs)));
    };
    factory = through->HostAddrsFactory(*pid, std::move(factory));
  }

  host::basic::HostOpts hopts;
  hopts.AddrsFactory = std::move(factory);
  hopts.NATManager = NATManager;
  hopts.ConnManager = ConnManager;
  hopts.EnablePing = !DisablePing;
  hopts.UserAgent = UserAgent;
  auto hr = host::basic::BasicHost::NewHost(ctx, swrm, std::move(hopts), log.Named("basichost"));
  if (!hr) {
    (void)swrm->Close();
    return std::unexpected(hr.error());
  }
  std::shared_ptr<host::basic::BasicHost> h = *hr;
  // From here on a failure closes the host, which closes the swarm and its listeners.
  auto fail = [&h](platform::Error e) -> Result<std::shared_ptr<core::host::Host>> {
    (void)h->Close();
    return std::unexpected(std::move(e));
  };

  auto upgrader = std::make_shared<transport::upgrader::Upgrader>();
  upgrader->Protector = Protector;
  std::weak_ptr<swarm::Swarm> weakSwarm = swrm;
  upgrader->Filters = [weakSwarm](const Multiaddr& a) {
    auto s = weakSwarm.lock();
    return s && s->Filters.AddrBlocked(a);
  };

  // Security and multiplexer constructors see no upgrader: their families do not take it.
  Args args{nullptr, h, swrm, Peerstore, &swrm->Filters};
  if (Insecure) {
    upgrader->Secure = makeInsecureTransport(*pid, PeerKey);
  } else {
    auto sec = makeSecurityTransport(args, SecurityTransports.value_or(std::vector<MsSecC>{}));
    if (!sec) return fail(sec.error());
    upgrader->Secure = *sec;
  }
  auto mux = makeMuxer(args, Muxers.value_or(std::vector<MsMuxC>{}));
  if (!mux) return fail(mux.error());
  upgrader->Muxer = *mux;

  args.Upgrader = upgrader;
  auto tpts = makeTransports(args, Transports.value_or(std::vector<TptC>{}));
  if (!tpts) return fail(tpts.error());
  for (const auto& t : *tpts) {
    if (auto r = swrm->AddTransport(t); !r) return fail(r.error());
  }
  if (Through) {
    if (auto r = through->AddThroughTransport(*swrm, h, upgrader); !r) return fail(r.error());
  }

  if (auto r = h->Network().Listen(ListenAddrs.value_or(std::vector<Multiaddr>{})); !r) return fail(r.error());

  std::shared_ptr<core::routing::PeerRouting> router;
  if (Routing) {
    auto r = Routing(h);
    if (!r) return fail(r.error());
    router = *r;
  }

  if (Through) {
    plog.Info("Enable through ----------");
    if (!router) return fail(platform::Error("cannot enable autoThrough; no routing for discovery"));
    auto crouter = std::dynamic_pointer_cast<core::routing::ContentRouting>(router);
    if (!crouter) return fail(platform::Error("cannot enable autoThrough; no suitable routing for discovery"));
    auto held = std::make_shared<heldDiscovery>(heldDiscovery{router, discovery::RoutingDiscovery(*crouter)});
    std::shared_ptr<discovery::Discovery> disc(held, &held->d);
    if (auto r = through->NewThroughClient(swrm->Context(), h, std::move(disc), router, StaticThroughs); !r) {
      return fail(r.error());
    }
  }

  h->Start();
  if (!router) return std::shared_ptr<core::host::Host>(h);
  return std::shared_ptr<core::host::Host>(
      std::make_shared<host::routed::RoutedHost>(h, router, log.Named("routedhost")));
}

}  // namespace p2p::config
