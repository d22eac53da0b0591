#include "p2p/discovery/backoffconnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/concurrency/executor.h"

namespace p2p::discovery {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;

// A host that only counts the connects it is asked for.
struct CountingHost final : core::host::Host {
  cc::Mutex mu;
  std::map<std::string, int> connects;
  int Count(const std::string& raw) {
    cc::ScopedLock l(mu);
    return connects[raw];
  }
  core::peer::ID ID() const override { return core::peer::ID::FromRaw("self"); }
  std::vector<multiaddr::Multiaddr> Addrs() const override { return {}; }
  core::peerstore::Peerstore& Peerstore() override { std::abort(); }
  core::network::Network& Network() override { std::abort(); }
  core::host::ProtocolMux& Mux() override { std::abort(); }
  core::event::Bus& EventBus() override { std::abort(); }
  void SetStreamHandler(const core::protocol::ID&, core::network::StreamHandler) override {}
  void SetStreamHandlerMatch(const core::protocol::ID&, std::function<bool(const std::string&)>,
                             core::network::StreamHandler) override {}
  void RemoveStreamHandler(const core::protocol::ID&) override {}
  core::network::Task<platform::Result<core::network::StreamPtr>> NewStream(cc::Context, core::peer::ID,
                                                                           std::vector<core::protocol::ID>) override {
    co_return platform::Err("no streams");
  }
  core::network::Task<platform::Result<void>> Connect(cc::Context, core::peer::AddrInfo pi) override {
    {
      cc::ScopedLock l(mu);
      ++connects[pi.ID.raw()];
    }
    co_return platform::Err("unreachable");
  }
  platform::Result<void> Close() override { return {}; }
};

BackoffFactory Fixed(Duration d) {
  struct S final : BackoffStrategy {
    Duration d;
    explicit S(Duration d) : d(d) {}
    Duration Delay() override { return d; }
    void Reset() override {}
  };
  return [d]() -> std::unique_ptr<BackoffStrategy> { return std::make_unique<S>(d); };
}

TEST(BackoffConnector, EachPeerOncePerDelaySkippingSelfAndEmpty) {
  CountingHost h;
  EXPECT_EQ(BackoffConnector::New(h, 0, 1s, Fixed(1h)).error().Text(), "invalid size");
  auto c = *BackoffConnector::New(h, 100, 1s, Fixed(1h));
  auto peers = cc::Chan<core::peer::AddrInfo>::Make(16);
  for (const char* id : {"a", "self", "", "a", "b", "a"}) peers.Send({core::peer::ID::FromRaw(id), {}});
  peers.Close();
  cc::BlockOn(c->Connect(cc::Background(), peers));
  c->Close();  // joins the attempts
  EXPECT_EQ(h.Count("a"), 1);
  EXPECT_EQ(h.Count("b"), 1);
  EXPECT_EQ(h.Count("self"), 0);
  EXPECT_EQ(h.Count(""), 0);
}

TEST(BackoffConnector, TriesAgainAfterTheDelayAndEndsWithTheContext) {
  CountingHost h;
  auto c = *BackoffConnector::New(h, 100, 1s, Fixed(0ns));
  auto peers = cc::Chan<core::peer::AddrInfo>::Make(4);
  for (int i = 0; i < 3; ++i) peers.Send({core::peer::ID::FromRaw("a"), {}});
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  std::thread feeder([&] {
    for (int i = 0; i < 2000 && h.Count("a") < 3; ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  cc::BlockOn(c->Connect(ctx, peers));  // returns when the context ends, the queue still open
  feeder.join();
  c->Close();
  EXPECT_EQ(h.Count("a"), 3);
}

}  // namespace
}  // namespace p2p::discovery
