// The through client on real loopback hosts: a private target finds a public service peer
// through discovery, registers and keeps the registration alive, advertises through addresses
// that a source dials; a failed keep-alive withdraws them; a candidate that never answers
// stalls neither the search nor the host's addresses. Reachability comes from a stand-in
// detector and candidates from a stand-in discovery.
#include "p2p/host/through/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/swarm/testing.h"
#include "p2p/through/transport.h"
#include "platform/concurrency/executor.h"
#include "platform/testing/log_capture.h"

namespace p2p::host::through {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
namespace pt = p2p::through;
using core::peer::AddrInfo;
using core::peer::ID;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class FakeAutoNAT final : public autonat::AutoNAT {
 public:
  explicit FakeAutoNAT(autonat::NATStatus s) : status(s) {}
  platform::Result<Multiaddr> PublicAddr() override { return std::unexpected(autonat::ErrNotPublic()); }
  autonat::NATStatus Status() override { return status.load(); }
  std::atomic<autonat::NATStatus> status;
};

class FakeDiscovery final : public discovery::Discovery {
 public:
  platform::Result<discovery::Duration> Advertise(const cc::Context&, const std::string& ns,
                                                  const std::vector<discovery::Option>&) override {
    if (ns == Namespace) advertised.fetch_add(1);
    return std::chrono::minutes(30);
  }
  platform::Result<cc::Chan<AddrInfo>> FindPeers(const cc::Context&, const std::string& ns,
                                                 const std::vector<discovery::Option>&) override {
    searches.fetch_add(1);
    std::vector<AddrInfo> list;
    {
      std::lock_guard<std::mutex> l(mu);
      if (ns == Namespace) list = peers;
    }
    auto ch = cc::Chan<AddrInfo>::Make(list.size());
    for (auto& p : list) ch.Send(p);
    ch.Close();
    return ch;
  }
  void Set(std::vector<AddrInfo> p) {
    std::lock_guard<std::mutex> l(mu);
    peers = std::move(p);
  }
  std::mutex mu;
  std::vector<AddrInfo> peers;
  std::atomic<int> advertised{0};
  std::atomic<int> searches{0};
};

ClientSettings Quick() {
  ClientSettings s;
  s.BootDelay = 0s;
  s.AutoNAT.AutoNATBootDelay = 100ms;
  s.AutoNAT.AutoNATRetryInterval = 200ms;
  s.AutoNAT.AutoNATRefreshInterval = 1h;
  s.SearchRetry = 200ms;
  s.RequestTimeout = 1s;
  s.KeepAliveInterval = 200ms;
  s.AdvertiseBootDelay = 100ms;
  s.KeepPrivateServiceAddrs = true;  // loopback service peers
  return s;
}

// A basic host whose address factory goes through the client, with the through transport.
struct Node {
  explicit Node(std::optional<autonat::NATStatus> status = std::nullopt)
      : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)), hook(std::make_shared<AddrsHook>()) {
    host::basic::HostOpts opts;
    opts.AddrsFactory = hook->Factory();
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, opts);
    pt::Settings ts;
    ts.HopConnectTimeout = 5s;
    ts.RequestTimeout = 5s;
    service = *pt::AddThroughTransport(*n.sw, *h, nullptr, ts, serviceLog.Logger());
    if (status) {
      nat = std::make_shared<FakeAutoNAT>(*status);
      client = ThroughClient::NewThroughClient(n.sw->Context(), *h, hook, service, &disc, nullptr, Quick(), log.Logger(),
                                               nat);
    }
  }
  ~Node() {
    if (client) client->Close();
    client.reset();
    service.reset();
    (void)h->Close();
  }
  ID id() const { return n.id; }
  std::vector<Multiaddr> tcpAddrs() const { return Filter(n.sw->ListenAddresses()); }
  AddrInfo info() const { return {n.id, tcpAddrs()}; }
  std::vector<Multiaddr> throughAdvertised() {
    std::vector<Multiaddr> out;
    for (auto& a : h->Addrs())
      if (isThroughAddr(a)) out.push_back(a);
    return out;
  }

  swarm::testing::Node n;
  std::shared_ptr<AddrsHook> hook;
  std::shared_ptr<host::basic::BasicHost> h;
  platform::testing::LogCapture serviceLog, log;
  std::shared_ptr<pt::Through> service;
  FakeDiscovery disc;
  std::shared_ptr<FakeAutoNAT> nat;
  std::shared_ptr<ThroughClient> client;
};

TEST(ThroughClient, PrivateNodeIsReachedThroughItsServicePeer) {
  Node p(autonat::NATStatusPublic);
  Node t(autonat::NATStatusPrivate);
  Node s;
  ASSERT_TRUE(Eventually([&] { return p.service->ServiceStatus(); }));
  EXPECT_TRUE(Eventually([&] { return p.disc.advertised.load() == 1; }));
  EXPECT_TRUE(p.throughAdvertised().empty());

  t.disc.Set({p.info()});
  ASSERT_TRUE(Eventually([&] { return t.client->usingThrough(p.id()); }));
  EXPECT_TRUE(p.service->HasClient(t.id()));
  EXPECT_FALSE(t.service->ServiceStatus());
  const std::string suffix = "/p2p/" + p.id().String() + "/p2p-through";
  ASSERT_TRUE(Eventually([&] { return !t.throughAdvertised().empty(); }));
  const auto advertised = t.throughAdvertised();
  EXPECT_EQ(advertised.at(0).String(), p.tcpAddrs().at(0).String() + suffix);
  EXPECT_TRUE(t.log.Has("connect to through service " + p.id().String()));

  // The source dials what the target advertises and ends up connected to the target.
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto dial = cc::BlockOn(s.h->Connect(ctx, {t.id(), advertised}));
  cancel();
  (void)dial;
  EXPECT_TRUE(Eventually([&] { return s.n.sw->Connectedness(t.id()) == network::Connected; }));

  // Keep-alive pings keep it registered; once the service peer stops serving, a ping fails, the
  // through addresses go and a new search starts.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(t.client->usingThrough(p.id()));
  const int searches = t.disc.searches.load();
  p.service->SetServiceStatus(false);
  ASSERT_TRUE(Eventually([&] { return !t.client->usingThrough(p.id()); }));
  EXPECT_TRUE(Eventually([&] { return t.throughAdvertised().empty(); }));
  EXPECT_TRUE(Eventually([&] { return t.disc.searches.load() > searches; }));
  EXPECT_TRUE(t.log.Has("error client ping:"));
}

// Reads the request and then says nothing until the test ends.
cc::Task<void> Silent(cc::Context ctx, network::StreamPtr s) {
  auto sleep = cc::AsyncSleep(ctx, 1h);
  (void)co_await std::move(sleep);
  (void)s->Reset();
}

TEST(ThroughClient, SilentCandidateStallsNothing) {
  auto [quiet, stop] = cc::WithCancel(cc::Background());
  Node p(autonat::NATStatusPublic);
  Node q;
  Node t(autonat::NATStatusPrivate);
  q.h->SetStreamHandler(pt::ProtoID, [quiet](network::StreamPtr s) { return Silent(quiet, std::move(s)); });
  ASSERT_TRUE(Eventually([&] { return p.service->ServiceStatus(); }));

  t.disc.Set({q.info()});
  // The search gives up on the silent candidate and tries again.
  ASSERT_TRUE(Eventually([&] { return t.log.Has("error can service querying:"); })) << t.log.sink->Text();
  EXPECT_TRUE(Eventually([&] { return t.log.Count("search through server from 1 peer") >= 2; }));
  EXPECT_TRUE(t.log.Has("through service not available; retrying"));
  // Meanwhile the host's addresses come at once: the private ones only, nothing to wait for.
  EXPECT_TRUE(t.throughAdvertised().empty());
  EXPECT_FALSE(t.h->Addrs().empty());

  t.disc.Set({q.info(), p.info()});
  EXPECT_TRUE(Eventually([&] { return t.client->usingThrough(p.id()); }));
  stop();
}

TEST(ThroughClient, UnknownReachabilityLeavesAddressesAlone) {
  Node t(autonat::NATStatusUnknown);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.client->Status(), autonat::NATStatusUnknown);
  EXPECT_EQ(t.h->Addrs(), t.tcpAddrs());
  EXPECT_EQ(t.disc.searches.load(), 0);
  EXPECT_FALSE(t.service->ServiceStatus());
}

}  // namespace
}  // namespace p2p::host::through
