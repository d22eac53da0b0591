#include "p2p/host/basic/natmgr.h"

#include <map>

#include "multiaddr/net/convert.h"
#include "multiaddr/protocol.h"
#include "p2p/core/network/closure.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/process_tree.h"

namespace p2p::host::basic {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using network::Task;

bool IsGlobalUnicast(platform::ByteView ip) {
  if (ip.size() == 16) {
    static const uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(ip.begin(), ip.begin() + 12, v4prefix)) return IsGlobalUnicast(ip.subspan(12));
    if (std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; })) return false;  // ::
    if (std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] == 1) return false;
    if (ip[0] == 0xff) return false;                          // multicast
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
    return true;
  }
  if (ip.size() != 4) return false;
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) return false;
  if (ip[0] == 127) return false;
  if (ip[0] >= 224 && ip[0] <= 239) return false;
  if (ip[0] == 169 && ip[1] == 254) return false;
  if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) return false;
  return true;
}

namespace {

bool isUnspecified(platform::ByteView ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

class natManager final : public NATManager, public network::Notifiee, public std::enable_shared_from_this<natManager> {
 public:
  natManager(network::Network& net, platform::log::Logger log)
      : net_(net), ready_(cc::Chan<cc::Empty>::Make()), log_(std::move(log)) {
    proc_ = cc::Process::New([this]() -> platform::Result<void> {
      bool notified;
      {
        cc::ScopedLock l(natmu_);
        notified = notified_;
      }
      if (notified) net_.StopNotify(this);
      return {};
    });
  }
  ~natManager() override { (void)proc_->Close(); }

  void Start(nat::DiscoverOptions opts) {
    std::weak_ptr<natManager> w = shared_from_this();
    proc_->Go(network::Hold([w, opts](cc::Context ctx) -> Task<void> {
      auto self = w.lock();
      if (!self) co_return;
      auto op = self->discover(ctx, opts);
      co_await std::move(op);
    }));
  }

  platform::Result<void> Close() override { return proc_->Close(); }
  std::shared_ptr<nat::NAT> NAT() override {
    cc::ScopedLock l(natmu_);
    return nat_;
  }
  cc::Chan<cc::Empty> Ready() override { return ready_; }

  void Listen(network::Network&, const Multiaddr&) override { sync(); }
  void ListenClose(network::Network&, const Multiaddr&) override { sync(); }
  void Connected(network::Network&, network::Conn&) override {}
  void Disconnected(network::Network&, network::Conn&) override {}
  void OpenedStream(network::Network&, network::Stream&) override {}
  void ClosedStream(network::Network&, network::Stream&) override {}

 private:
  Task<void> discover(cc::Context ctx, nat::DiscoverOptions opts) {
    auto op = nat::DiscoverNAT(ctx, std::move(opts), log_.Named("nat"));
    platform::Result<std::shared_ptr<nat::NAT>> n = co_await std::move(op);
    if (!n) {
      log_.Info("DiscoverNAT error: " + n.error().Text());
      ready_.Close();
      co_return;
    }
    auto found = *n;
    // Closing the manager closes the NAT and so deletes every mapping.
    if (!proc_->NewChild([found]() { return found->Close(); })) {
      (void)found->Close();
      ready_.Close();
      co_return;
    }
    {
      cc::ScopedLock l(natmu_);
      nat_ = found;
      notified_ = true;
    }
    ready_.Close();
    net_.Notify(this);
    sync();
  }

  void sync() {
    if (!NAT()) return;
    std::weak_ptr<natManager> w = weak_from_this();
    proc_->Go(network::Hold([w](cc::Context) -> Task<void> {
      auto self = w.lock();
      if (!self) co_return;
      auto op = self->doSync();
      co_await std::move(op);
    }));
  }

  Task<void> doSync() {
    // One synchronisation at a time, without holding a thread.
    co_await syncMu_.Acquire();
    struct Release {
      cc::AsyncSemaphore& s;
      ~Release() { s.Release(); }
    } release{syncMu_};
    auto n = NAT();
    std::map<std::pair<std::string, int>, bool> ports;
    for (const auto& maddr : net_.ListenAddresses()) {
      auto [ipc, rest] = multiaddr::SplitFirst(maddr);
      if (!ipc || !rest) continue;
      const int code = ipc->Protocol().Code;
      if (code != multiaddr::P_IP4 && code != multiaddr::P_IP6) continue;
      auto raw = ipc->RawValue();
      if (!IsGlobalUnicast(raw) && !isUnspecified(raw)) continue;
      auto [proto, _] = multiaddr::SplitFirst(*rest);
      if (!proto) continue;
      std::string name;
      if (proto->Protocol().Code == multiaddr::P_TCP) {
        name = "tcp";
      } else if (proto->Protocol().Code == multiaddr::P_UDP) {
        name = "udp";
      } else {
        continue;
      }
      const std::string v = proto->Value();
      if (v.empty() || v.size() > 5) continue;
      const int port = std::stoi(v);
      if (port > 65535) continue;
      ports[{name, port}] = false;
    }
    for (const auto& m : n->Mappings()) {
      auto it = ports.find({m->Protocol(), m->InternalPort()});
      if (it != ports.end()) {
        it->second = true;
        continue;
      }
      auto close = cc::RunBlocking([m]() { (void)m->Close(); });
      co_await std::move(close);
    }
    for (const auto& [key, mapped] : ports) {
      if (mapped) continue;
      auto op = n->NewMapping(key.first, key.second);
      platform::Result<std::shared_ptr<nat::Mapping>> r = co_await std::move(op);
      if (!r) {
        log_.Error("failed to port-map " + key.first + " port " + std::to_string(key.second) + ": " +
                   r.error().Text());
      }
    }
  }

  network::Network& net_;
  cc::Mutex natmu_;
  std::shared_ptr<nat::NAT> nat_ GUARDED_BY(natmu_);
  bool notified_ GUARDED_BY(natmu_) = false;
  cc::Chan<cc::Empty> ready_;
  cc::AsyncSemaphore syncMu_{1};
  std::shared_ptr<cc::Process> proc_;
  platform::log::Logger log_;
};

}  // namespace

std::shared_ptr<NATManager> NewNATManager(network::Network& net, nat::DiscoverOptions opts,
                                          platform::log::Logger log) {
  auto m = std::make_shared<natManager>(net, std::move(log));
  m->Start(std::move(opts));
  return m;
}

}  // namespace p2p::host::basic
