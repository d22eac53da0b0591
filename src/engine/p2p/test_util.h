// Test helpers: whole nodes of the peer layer (key, handshake record, transport, switch and a
// recording reactor) listening on loopback ports chosen at run time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/transport.h"
#include "platform/concurrency/mutex.h"

namespace engine::p2p::testing {

using namespace std::chrono_literals;

// Records what the switch tells it; answers nothing.
class RecordingReactor : public BaseReactor {
 public:
  explicit RecordingReactor(std::vector<conn::ChannelDescriptor> chs, std::string name = "TEST")
      : BaseReactor(std::move(name)), chs_(std::move(chs)) {}
  std::vector<conn::ChannelDescriptor> GetChannels() override { return chs_; }
  void AddPeer(const PeerPtr& p) override {
    platform::concurrency::ScopedLock l(mu);
    added.push_back(p->ID());
    cv.NotifyAll();
  }
  void RemovePeer(const PeerPtr& p, const std::optional<platform::Error>& reason) override {
    platform::concurrency::ScopedLock l(mu);
    removed.push_back(p->ID());
    reasons.push_back(reason ? reason->Text() : "");
    cv.NotifyAll();
  }
  void Receive(uint8_t ch, const PeerPtr& p, platform::ByteView msg) override {
    platform::concurrency::ScopedLock l(mu);
    received.push_back({ch, p->ID(), platform::Bytes(msg.begin(), msg.end())});
    cv.NotifyAll();
  }
  // Waits (60 s at most, a guard against hangs on a busy machine) until `pred` holds under
  // the lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    platform::concurrency::ScopedLock l(mu);
    return cv.WaitUntil(mu, std::chrono::steady_clock::now() + 60s, pred);
  }

  struct Msg {
    uint8_t ch;
    ID from;
    platform::Bytes bytes;
  };
  platform::concurrency::Mutex mu;
  platform::concurrency::CondVar cv;
  std::vector<ID> added, removed;
  std::vector<std::string> reasons;
  std::vector<Msg> received;

 private:
  std::vector<conn::ChannelDescriptor> chs_;
};

inline std::shared_ptr<config::P2PConfig> TestP2PConfig() {
  auto c = std::make_shared<config::P2PConfig>(config::DefaultP2PConfig());
  c->MaxNumInboundPeers = 40;
  c->MaxNumOutboundPeers = 10;
  c->AllowDuplicateIP = true;
  return c;
}

inline conn::MConnConfig TestMConnConfig() {
  conn::MConnConfig c;
  c.SendRate = c.RecvRate = 5'120'000;
  c.FlushThrottle = 10ms;
  return c;
}

// One node: transport listening on 127.0.0.1 at a port chosen at run time, a switch with a
// recording reactor on channels 0x40 and 0x41, not started.
struct Node {
  NodeKey key;
  DefaultNodeInfo info;
  std::shared_ptr<config::P2PConfig> cfg;
  std::shared_ptr<MultiplexTransport> transport;
  std::unique_ptr<RecordingReactor> reactor;
  std::unique_ptr<Switch> sw;

  explicit Node(std::string network = "copyright", std::shared_ptr<config::P2PConfig> c = TestP2PConfig(),
                NodeKey k = NodeKey{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())},
                std::vector<conn::ChannelDescriptor> chs = {{0x40, 1, 10}, {0x41, 5, 10}},
                std::vector<uint8_t> moreInfoChannels = {})
      : key(std::move(k)), cfg(std::move(c)) {
    auto l = conn::TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    info.ProtocolVersion = NewProtocolVersion(7, 10, 0);
    info.DefaultNodeID = key.ID();
    info.ListenAddr = "tcp://127.0.0.1:" + std::to_string((*l)->Port());
    info.Network = std::move(network);
    info.Version = "0.33.3";
    for (const auto& d : chs) info.Channels.push_back(d.ID);
    for (uint8_t ch : moreInfoChannels) info.Channels.push_back(ch);
    info.Moniker = "test";
    info.Other = {"off", ""};
    transport = std::make_shared<MultiplexTransport>(info, key, TestMConnConfig());
    MultiplexTransport::Timeouts t;
    t.handshake = 2000ms;
    t.filter = 500ms;
    transport->SetTimeouts(t);
    EXPECT_TRUE(transport->Listen(std::move(*l), *Addr()));
    reactor = std::make_unique<RecordingReactor>(chs);
    sw = std::make_unique<Switch>(cfg, transport);
    sw->AddReactor("TEST", reactor.get());
    sw->SetNodeInfo(info);
    sw->SetNodeKey(key);
  }
  ~Node() {
    (void)sw->Stop();
    (void)transport->Close();
    sw.reset();
  }
  NetAddressPtr Addr() const { return *info.NetAddress(); }
};

}  // namespace engine::p2p::testing
