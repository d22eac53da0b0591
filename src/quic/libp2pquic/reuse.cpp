#include "quic/libp2pquic/reuse.h"

#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "quic/conn.h"

namespace quic::libp2pquic {

using platform::concurrency::ExecutorPool;
using platform::net::UdpEndpoint;
using platform::net::UdpSocket;

std::atomic<Duration> garbageCollectInterval{std::chrono::seconds(30)};
std::atomic<Duration> maxUnusedDuration{std::chrono::seconds(10)};

reuseConn::reuseConn(std::shared_ptr<UdpSocket> s) : socket_(s), inner_(newUDPPacketConn(std::move(s))) {}

void reuseConn::IncreaseCount() {
  std::lock_guard l(mutex_);
  refCount_++;
  unusedSince_ = Time{};
}

void reuseConn::DecreaseCount() {
  std::lock_guard l(mutex_);
  refCount_--;
  if (refCount_ == 0) unusedSince_ = std::chrono::steady_clock::now();
}

bool reuseConn::ShouldGarbageCollect(Time now) {
  std::lock_guard l(mutex_);
  return !IsZero(unusedSince_) && unusedSince_ + maxUnusedDuration.load() < now;
}

int reuseConn::refCount() {
  std::lock_guard l(mutex_);
  return refCount_;
}

reuse::reuse() {
  std::tie(ctx_, cancel_) = platform::concurrency::WithCancel(platform::concurrency::Background());
}

reuse::~reuse() { Close(); }

void reuse::Close() {
  std::vector<std::shared_ptr<reuseConn>> sockets;
  std::vector<platform::concurrency::Chan<platform::concurrency::Empty>> collectors;
  platform::concurrency::Chan<platform::concurrency::Empty> done;
  bool first = false;
  {
    std::lock_guard l(mutex_);
    done = closeDone_;
    if (!closed_) {
      first = true;
      closed_ = true;
      for (auto& [port, c] : global_) sockets.push_back(c);
      for (auto& [ip, m] : unicast_) {
        for (auto& [port, c] : m) sockets.push_back(c);
      }
      global_.clear();
      unicast_.clear();
      garbageCollectorRunning_ = false;
      collectors = std::move(collectorsDone_);
      collectorsDone_.clear();
    }
  }
  if (!first) {
    // A later call looks at no executor (at exit they may be gone). Off the pools it waits
    // for the first call's end; on a pool thread it must not, as the first may wait for it.
    if (!ExecutorPool::OnPoolThread()) {
      while (done.Recv().ok) {
      }
    }
    return;
  }
  cancel_();
  const bool mayWait = !ExecutorPool::Network().InPool();
  for (auto& c : sockets) {
    // The multiplexer closes the socket and waits for its map's read loop, which ends on the
    // socket's close.
    if (mayWait) {
      (void)getMultiplexer().CloseConn(*c);
    } else {
      (void)c->Close();
    }
  }
  if (mayWait) {
    for (auto& collector : collectors) {
      while (collector.Recv().ok) {
      }
    }
  }
  done.Close();
}

namespace {
Error errClosed() { return Error("use of closed network connection"); }

Result<std::shared_ptr<UdpSocket>> bind(const UdpEndpoint& at) {
  auto s = UdpSocket::Bind(at);
  if (!s) return Fail(s.error().Text());
  return *s;
}
}  // namespace

Result<std::shared_ptr<reuseConn>> reuse::Listen(const std::string&, const UdpEndpoint& laddr) {
  if (std::lock_guard l(mutex_); closed_) return Fail(errClosed());
  auto s = bind(laddr);
  if (!s) return Fail(s.error());
  auto c = std::make_shared<reuseConn>(*s);
  c->IncreaseCount();
  std::lock_guard l(mutex_);
  if (closed_) {
    (void)c->Close();
    return Fail(errClosed());
  }
  maybeStartGarbageCollector();
  UdpEndpoint local = c->LocalEndpoint();
  if (local.address().is_unspecified()) {
    global_[local.port()] = c;
  } else {
    unicast_[local.address().to_string()][local.port()] = c;
  }
  return c;
}

Result<std::shared_ptr<reuseConn>> reuse::Dial(const std::string& network, const UdpEndpoint&) {
  std::lock_guard l(mutex_);
  if (closed_) return Fail(errClosed());
  std::shared_ptr<reuseConn> c;
  // No preferred source addresses on this platform: sockets bound to one address never dial.
  if (!global_.empty()) {
    c = global_.begin()->second;
  } else {
    UdpEndpoint any = network == "udp6" ? UdpEndpoint(boost::asio::ip::address_v6::any(), 0)
                                        : UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
    auto s = bind(any);
    if (!s) return Fail(s.error());
    c = std::make_shared<reuseConn>(*s);
    global_[c->LocalEndpoint().port()] = c;
  }
  c->IncreaseCount();
  maybeStartGarbageCollector();
  return c;
}

size_t reuse::numSockets() {
  std::lock_guard l(mutex_);
  size_t n = global_.size();
  for (auto& [ip, m] : unicast_) n += m.size();
  return n;
}

void reuse::maybeStartGarbageCollector() {
  if (garbageCollectorRunning_) return;
  garbageCollectorRunning_ = true;
  // Collectors that have ended are forgotten; only running ones are waited for at Close.
  std::erase_if(collectorsDone_, [](auto& done) {
    auto r = done.TryRecv();
    return r && !r->ok;
  });
  auto done = platform::concurrency::Chan<platform::concurrency::Empty>::Make(0);
  collectorsDone_.push_back(done);
  platform::concurrency::Spawn(ExecutorPool::Network().Executor(),
                               runGarbageCollector(weak_from_this(), ctx_, std::move(done)));
}

bool reuse::collect(Time now) {
  std::lock_guard l(mutex_);
  for (auto it = global_.begin(); it != global_.end();) {
    if (it->second->ShouldGarbageCollect(now)) {
      (void)it->second->Close();
      it = global_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto ipIt = unicast_.begin(); ipIt != unicast_.end();) {
    auto& m = ipIt->second;
    for (auto it = m.begin(); it != m.end();) {
      if (it->second->ShouldGarbageCollect(now)) {
        (void)it->second->Close();
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    ipIt = m.empty() ? unicast_.erase(ipIt) : std::next(ipIt);
  }
  if (global_.empty() && unicast_.empty()) {
    garbageCollectorRunning_ = false;
    return true;
  }
  return false;
}

Task<void> reuse::runGarbageCollector(std::weak_ptr<reuse> weak, platform::concurrency::Context ctx,
                                      platform::concurrency::Chan<platform::concurrency::Empty> done) {
  for (;;) {
    if (!co_await platform::concurrency::AsyncSleep(ctx, garbageCollectInterval.load())) break;
    auto self = weak.lock();
    // The reference goes before the loop does: the reuse object may then close (and wait for
    // this collector) on whatever thread drops it last.
    const bool finished = !self || self->collect(std::chrono::steady_clock::now());
    self.reset();
    if (finished) break;
  }
  done.Close();
}

Result<std::shared_ptr<reuse>> connManager::getReuse(const std::string& network) {
  if (network == "udp4") return reuseUDP4_;
  if (network == "udp6") return reuseUDP6_;
  return Fail("invalid network: must be either udp4 or udp6");
}

Result<std::shared_ptr<reuseConn>> connManager::Listen(const std::string& network, const UdpEndpoint& laddr) {
  auto r = getReuse(network);
  if (!r) return Fail(r.error());
  return (*r)->Listen(network, laddr);
}

Result<std::shared_ptr<reuseConn>> connManager::Dial(const std::string& network, const UdpEndpoint& raddr) {
  auto r = getReuse(network);
  if (!r) return Fail(r.error());
  return (*r)->Dial(network, raddr);
}

}  // namespace quic::libp2pquic
