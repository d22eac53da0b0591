#include "p2p/autonat/autonat.h"

#include <fmt/format.h>

#include "multiaddr/net/classes.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"

namespace p2p::autonat {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::AddrInfo;
using core::peer::ID;
using multiaddr::Multiaddr;
using platform::Result;
using cc::Task;

const platform::Error& ErrNotPublic() {
  static const auto* e = new platform::Error("NAT Status is not public");
  return *e;
}

struct AmbientAutoNAT::Tally {
  cc::Mutex mu;
  int privateCount GUARDED_BY(mu) = 0;
  int publicCount GUARDED_BY(mu) = 0;
  std::optional<Multiaddr> pubaddr GUARDED_BY(mu);
};

class AmbientAutoNAT::Watcher final : public network::Notifiee {
 public:
  explicit Watcher(AmbientAutoNAT& a) : a_(a) {}
  void Connected(network::Network&, network::Conn& c) override { a_.onConnected(c.RemotePeer()); }
  void Disconnected(network::Network&, network::Conn&) override {}
  void ClosedStream(network::Network&, network::Stream&) override {}
  void Listen(network::Network&, const Multiaddr&) override {}
  void ListenClose(network::Network&, const Multiaddr&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}

 private:
  AmbientAutoNAT& a_;
};

AmbientAutoNAT::AmbientAutoNAT(const cc::Context& ctx, core::host::Host& h, GetAddrs getAddrs, Settings settings,
                               platform::log::Logger log)
    : host_(h),
      net_(&h.Network()),
      getAddrs_(getAddrs ? std::move(getAddrs) : GetAddrs([&h] { return h.Addrs(); })),
      settings_(settings),
      log_(std::move(log)) {
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

std::shared_ptr<AmbientAutoNAT> AmbientAutoNAT::NewAutoNAT(const cc::Context& ctx, core::host::Host& h,
                                                           GetAddrs getAddrs, Settings settings,
                                                           platform::log::Logger log) {
  std::shared_ptr<AmbientAutoNAT> a(new AmbientAutoNAT(ctx, h, std::move(getAddrs), settings, log.Named("autonat")));
  a->watcher_ = std::make_unique<Watcher>(*a);
  a->net_->Notify(a->watcher_.get());
  a->tasks_.Add(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(), a->background());
  return a;
}

AmbientAutoNAT::~AmbientAutoNAT() { Close(); }

void AmbientAutoNAT::Close() {
  {
    cc::ScopedLock l(mx_);
    if (closed_) return;
    closed_ = true;
  }
  net_->StopNotify(watcher_.get());
  cancel_();
  tasks_.Wait();
}

NATStatus AmbientAutoNAT::Status() {
  cc::ScopedLock l(mx_);
  return status_;
}

int AmbientAutoNAT::Confidence() {
  cc::ScopedLock l(mx_);
  return confidence_;
}

Result<Multiaddr> AmbientAutoNAT::PublicAddr() {
  cc::ScopedLock l(mx_);
  if (status_ != NATStatusPublic || !addr_) return std::unexpected(ErrNotPublic());
  return *addr_;
}

void AmbientAutoNAT::onConnected(const ID& p) {
  {
    cc::ScopedLock l(mx_);
    if (closed_) return;
  }
  // The notification must return at once: the wait for identify runs on a task.
  tasks_.Add(1);
  cc::Spawn(cc::ExecutorPool::Network().Executor(), identified(p));
}

Task<void> AmbientAutoNAT::identified(ID p) {
  auto sleep = cc::AsyncSleep(ctx_, settings_.AutoNATIdentifyDelay);
  const bool slept = co_await std::move(sleep);
  if (slept) {
    auto protos = host_.Peerstore().SupportsProtocols(p, {AutoNATProto});
    if (!protos) {
      log_.Debug(fmt::format("error retrieving supported protocols for peer {}: {}", p.String(), protos.error().Text()));
    } else if (!protos->empty()) {
      log_.Info(fmt::format("Discovered AutoNAT peer {}", p.String()));
      auto addrs = host_.Peerstore().Addrs(p);
      cc::ScopedLock l(mx_);
      peers_[p] = std::move(addrs);
    }
  }
  tasks_.Done();
}

Task<void> AmbientAutoNAT::background() {
  auto boot = cc::AsyncSleep(ctx_, settings_.AutoNATBootDelay);
  bool go = co_await std::move(boot);
  while (go) {
    auto pass = autodetect();
    co_await std::move(pass);
    const auto wait = Status() == NATStatusUnknown ? settings_.AutoNATRetryInterval : settings_.AutoNATRefreshInterval;
    auto sleep = cc::AsyncSleep(ctx_, wait);
    go = co_await std::move(sleep);
  }
  tasks_.Done();
}

std::vector<AddrInfo> AmbientAutoNAT::getPeers() {
  cc::ScopedLock l(mx_);
  std::vector<AddrInfo> connected, unconnected;
  for (const auto& [id, addrs] : peers_) {
    (net_->Connectedness(id) == network::Connected ? connected : unconnected).push_back({id, addrs});
  }
  core::peer::ShuffleAddrInfos(connected);
  if (connected.size() >= 3) return connected;
  core::peer::ShuffleAddrInfos(unconnected);
  connected.insert(connected.end(), unconnected.begin(), unconnected.end());
  return connected;
}

Task<void> AmbientAutoNAT::dialBack(std::shared_ptr<AutoNATClient> c, cc::Context ctx, AddrInfo pi,
                                    std::shared_ptr<Tally> tally) {
  host_.Peerstore().AddAddrs(pi.ID, pi.Addrs, core::peerstore::TempAddrTTL);
  auto op = c->DialBack(ctx, pi.ID);
  Result<Multiaddr> r = co_await std::move(op);
  if (r && !settings_.AllowNonPublicAddrs && !multiaddr::net::IsPublicAddr(*r)) {
    // A peer on our own network reaching us says nothing about the public one.
    log_.Debug(fmt::format("Dialback error nat detect {}: {}", pi.ID.String(),
                           "reached at a non-public address " + r->String()));
  } else if (r) {
    log_.Debug(fmt::format("Dialback nat detect {} successful; public address is {}", pi.ID.String(), r->String()));
    cc::ScopedLock l(tally->mu);
    ++tally->publicCount;
    tally->pubaddr = *r;
  } else if (IsDialError(r.error())) {
    log_.Debug(fmt::format("Dialback nat detect {} failed", pi.ID.String()));
    cc::ScopedLock l(tally->mu);
    ++tally->privateCount;
  } else {
    log_.Debug(fmt::format("Dialback error nat detect {}: {}", pi.ID.String(), r.error().Text()));
  }
}

Task<void> AmbientAutoNAT::autodetect() {
  std::vector<AddrInfo> peers = getPeers();
  if (peers.empty()) {
    log_.Debug("skipping NAT auto detection; no autonat peers");
    co_return;
  }
  auto client = NewAutoNATClient(host_, getAddrs_, settings_.EOFTimeout);
  auto [pctx, cancel] = cc::WithTimeout(ctx_, settings_.AutoNATRequestTimeout);
  auto tally = std::make_shared<Tally>();
  size_t n = 0;
  {
    cc::ScopedLock l(mx_);
    n = size_t(std::max(1, 3 - confidence_));
  }
  n = std::min(n, peers.size());
  // The asked peers answer in parallel; the pass waits for every one of them.
  std::vector<cc::Chan<bool>> done;
  for (size_t i = 0; i < n; ++i) {
    auto ch = cc::Chan<bool>::Make(1);
    done.push_back(ch);
    struct Run {
      static Task<void> One(AmbientAutoNAT* self, std::shared_ptr<AutoNATClient> c, cc::Context ctx, AddrInfo pi,
                            std::shared_ptr<Tally> tally, cc::Chan<bool> ch) {
        auto op = self->dialBack(std::move(c), std::move(ctx), std::move(pi), std::move(tally));
        co_await std::move(op);
        (void)ch.TrySend(true);
      }
    };
    cc::Spawn(cc::ExecutorPool::Network().Executor(), Run::One(this, client, pctx, peers[i], tally, ch));
  }
  for (auto& ch : done) {
    auto r = cc::AsyncRecv(ch);
    (void)co_await std::move(r);
  }
  cancel();

  int pub = 0, priv = 0;
  std::optional<Multiaddr> pubaddr;
  {
    cc::ScopedLock l(tally->mu);
    pub = tally->publicCount;
    priv = tally->privateCount;
    pubaddr = tally->pubaddr;
  }
  cc::ScopedLock l(mx_);
  if (pub > 0) {
    log_.Debug("NAT status is public");
    if (status_ == NATStatusPrivate)
      confidence_ = 0;
    else if (confidence_ < 3)
      ++confidence_;
    status_ = NATStatusPublic;
    addr_ = pubaddr;
  } else if (priv > 0) {
    log_.Debug("NAT status is private");
    if (status_ == NATStatusPublic)
      confidence_ = 0;
    else if (confidence_ < 3)
      ++confidence_;
    status_ = NATStatusPrivate;
    addr_.reset();
  } else if (confidence_ > 0) {
    --confidence_;
  } else {
    log_.Debug("NAT status is unknown");
    status_ = NATStatusUnknown;
    addr_.reset();
  }
}

}  // namespace p2p::autonat
