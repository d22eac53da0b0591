#include "engine/p2p/peer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"

namespace engine::p2p {

using platform::Bytes;
using platform::Error;
using platform::Result;

namespace {

class peerImpl final : public Peer {
 public:
  peerImpl(peerConn pc, DefaultNodeInfo nodeInfo, Metrics metrics)
      : pc_(std::move(pc)), nodeInfo_(std::move(nodeInfo)), metrics_(std::move(metrics)) {
    channels_ = Bytes(nodeInfo_.Channels.begin(), nodeInfo_.Channels.end());
  }

  ~peerImpl() override {
    if (mconn_) {
      (void)mconn_->Stop();
      mconn_->Join();
    }
    quitMetrics_.TrySend(platform::concurrency::Empty{});
    metricsThread_.Join();
  }

  void Init(const conn::MConnConfig& cfg, std::shared_ptr<const std::map<uint8_t, Reactor*>> reactorsByCh,
            const std::vector<conn::ChannelDescriptor>& chDescs,
            std::function<void(const PeerPtr&, const Error&)> onPeerError) {
    std::weak_ptr<Peer> weak = weak_from_this();
    auto onReceive = [weak, reactorsByCh, this](uint8_t chID, platform::ByteView msg) {
      auto it = reactorsByCh->find(chID);
      if (it == reactorsByCh->end()) throw platform::Panic(fmt::format("Unknown channel {:X}", chID));
      metrics_.PeerReceiveBytesAdd(nodeInfo_.ID(), chID, static_cast<double>(msg.size()));
      // The switch keeps the peer alive while its threads run; the reference here only
      // bridges the call.
      if (auto self = weak.lock()) it->second->Receive(chID, self, msg);
    };
    auto onError = [weak, onPeerError](const Error& e) {
      if (auto self = weak.lock()) {
        if (onPeerError) onPeerError(self, e);
      }
    };
    mconn_ = std::make_unique<conn::MConnection>(pc_.conn, chDescs, onReceive, onError, cfg);
  }

  // Service.
  Result<void> OnStart() override {
    // The connection may fail as soon as it runs and the switch may then join this peer on
    // its reaper: Join waits until the metrics thread's handle is stored.
    std::lock_guard<std::mutex> lock(joinMtx_);
    if (auto r = mconn_->Start(); !r) return r;
    metricsThread_ = platform::concurrency::Thread("peer-metrics", [this] { metricsReporter(); });
    return {};
  }
  void OnStop() override {
    quitMetrics_.TrySend(platform::concurrency::Empty{});
    (void)mconn_->Stop();
  }
  void SetLogger(libs::log::LoggerPtr l) override {
    mconn_->SetLogger(l);
    BaseService::SetLogger(std::move(l));
  }
  std::string String() const override {
    return "Peer{" + mconn_->String() + " " + nodeInfo_.ID() + (pc_.outbound ? " out}" : " in}");
  }

  const p2p::ID& ID() const override { return nodeInfo_.ID(); }
  bool IsOutbound() const override { return pc_.outbound; }
  bool IsPersistent() const override { return pc_.persistent; }
  const DefaultNodeInfo& NodeInfo() const override { return nodeInfo_; }
  NetAddressPtr SocketAddr() const override { return pc_.socketAddr; }
  std::string RemoteAddr() const override { return pc_.conn->RemoteAddr(); }
  p2p::IP RemoteIP() const override {
    if (!pc_.ip.Empty()) return pc_.ip;
    auto hp = SplitHostPort(pc_.conn->RemoteAddr());
    if (!hp) return {};
    auto ips = LookupIP(hp->first);
    if (!ips) return {};
    return (*ips)[0];
  }
  conn::ConnectionStatus Status() const override { return mconn_->Status(); }

  bool Send(uint8_t chID, Bytes msg) override { return send(chID, std::move(msg), true); }
  bool TrySend(uint8_t chID, Bytes msg) override { return send(chID, std::move(msg), false); }
  bool CanSend(uint8_t chID) const override { return IsRunning() && mconn_->CanSend(chID); }

  std::optional<std::any> Get(const std::string& key) const override { return data_.Get(key); }
  void Set(const std::string& key, std::any value) override { data_.Set(key, std::move(value)); }

  Result<void> CloseConn() override { return pc_.conn->Close(); }
  void FlushStop() override {
    quitMetrics_.TrySend(platform::concurrency::Empty{});
    mconn_->FlushStop();
  }
  void Join() override {
    std::lock_guard<std::mutex> lock(joinMtx_);
    mconn_->Join();
    metricsThread_.Join();
  }

 private:
  bool hasChannel(uint8_t chID) const {
    if (std::find(channels_.begin(), channels_.end(), chID) != channels_.end()) return true;
    Logger()->Debug("Unknown channel for peer", {"channel", chID, "channels", channels_});
    return false;
  }

  bool send(uint8_t chID, Bytes msg, bool block) {
    if (!IsRunning()) return false;
    if (!hasChannel(chID)) return false;
    size_t n = msg.size();
    bool ok = block ? mconn_->Send(chID, std::move(msg)) : mconn_->TrySend(chID, std::move(msg));
    if (ok) metrics_.PeerSendBytesAdd(nodeInfo_.ID(), chID, static_cast<double>(n));
    return ok;
  }

  void metricsReporter() {
    platform::concurrency::Ticker ticker(metricsTickerDuration);
    for (;;) {
      bool quit = false;
      platform::concurrency::Select()
          .Recv(ticker.C(), [&] {
            double sum = 0;
            for (const auto& ch : mconn_->Status().Channels) sum += ch.SendQueueSize;
            metrics_.PeerPendingSendBytesSet(nodeInfo_.ID(), sum);
          })
          .Recv(quitMetrics_, [&] { quit = true; })
          .Recv(Quit(), [&] { quit = true; })
          .Run();
      if (quit) return;
    }
  }

  peerConn pc_;
  DefaultNodeInfo nodeInfo_;
  Bytes channels_;
  libs::cmap::CMap data_;
  Metrics metrics_;
  std::unique_ptr<conn::MConnection> mconn_;
  // Ends the metrics thread (also after FlushStop, which leaves the service running).
  platform::concurrency::Chan<platform::concurrency::Empty> quitMetrics_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make(1);
  std::mutex joinMtx_;
  platform::concurrency::Thread metricsThread_;  // guarded by joinMtx_
};

}  // namespace

PeerPtr newPeer(peerConn pc, const conn::MConnConfig& mConfig, DefaultNodeInfo nodeInfo,
                std::shared_ptr<const std::map<uint8_t, Reactor*>> reactorsByCh,
                const std::vector<conn::ChannelDescriptor>& chDescs,
                std::function<void(const PeerPtr&, const Error&)> onPeerError, Metrics metrics) {
  auto p = std::make_shared<peerImpl>(std::move(pc), std::move(nodeInfo), std::move(metrics));
  p->Init(mConfig, std::move(reactorsByCh), chDescs, std::move(onPeerError));
  return p;
}

}  // namespace engine::p2p
