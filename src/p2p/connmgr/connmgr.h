// The basic connection manager: keeps the number of open connections between a low and a high
// mark. Peers carry tags with weights (their value is the sum); peers may be protected. When
// more than `highWater` connections are open, the manager closes connections of the
// least-valued unprotected peers until `lowWater` remain, never touching a peer first seen, or
// a connection opened, less than `gracePeriod` ago. A trim runs on the manager's own thread:
// once a minute when above the high mark, and soon after a connection that crosses it; two
// trims are at least kSilencePeriod apart. TrimOpenConns trims at once (same rules; while
// another trim runs it waits for that one first).
//
// The manager learns connections through its notifiee (Connected, Disconnected), which the
// swarm calls; connections are owned by shared pointers and the manager keeps weak ones.
// Tags set on a peer without a connection are ignored, and a peer's tags go with its last
// connection. A low or high mark of 0 turns trimming off.
//
// Close stops and joins the manager's thread. Every method is safe from any thread; the
// notifiee never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <unordered_map>

#include "p2p/core/connmgr/connmgr.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace p2p::connmgr {

namespace core = p2p::core;
using Clock = std::chrono::steady_clock;

// The node's defaults when its configuration names none.
inline constexpr int kDefaultLowWater = 600;
inline constexpr int kDefaultHighWater = 900;
inline constexpr std::chrono::seconds kDefaultGracePeriod{20};
// The least time between two trims.
inline constexpr std::chrono::seconds kSilencePeriod{10};

struct Options {
  // How often the manager's thread looks at the connection count.
  Clock::duration tick = std::chrono::minutes(1);
  Clock::duration silencePeriod = kSilencePeriod;
  // The time source (tests move time by hand).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class BasicConnMgr final : public core::connmgr::ConnManager {
 public:
  BasicConnMgr(int lowWater, int highWater, Clock::duration gracePeriod, Options opts = {});
  ~BasicConnMgr() override;

  platform::Result<void> Close() override;
  core::connmgr::TagInfo GetTagInfo(const core::peer::ID& p) override;
  core::network::Notifiee& Notifee() override { return notifee_; }
  void Protect(const core::peer::ID& p, std::string_view tag) override;
  void TagPeer(const core::peer::ID& p, std::string_view tag, int weight) override;
  void TrimOpenConns(const platform::concurrency::Context& ctx) override;
  bool Unprotect(const core::peer::ID& p, std::string_view tag) override;
  void UntagPeer(const core::peer::ID& p, std::string_view tag) override;
  void UpsertTag(const core::peer::ID& p, std::string_view tag, const std::function<int(int)>& update) override;

  // Open connections the manager knows of.
  int ConnCount() const { return connCount_.load(); }

 private:
  struct PeerInfo {
    Clock::time_point firstSeen;
    std::chrono::system_clock::time_point firstSeenWall;
    int value = 0;
    std::map<std::string, int, std::less<>> tags;
    std::map<const core::network::Conn*, std::pair<std::weak_ptr<core::network::Conn>, Clock::time_point>> conns;
  };

  class NotifeeImpl final : public core::network::Notifiee {
   public:
    explicit NotifeeImpl(BasicConnMgr& cm) : cm_(cm) {}
    void Connected(core::network::Network&, core::network::Conn& c) override;
    void Disconnected(core::network::Network&, core::network::Conn& c) override;
    void ClosedStream(core::network::Network&, core::network::Stream&) override {}
    void Listen(core::network::Network&, const multiaddr::Multiaddr&) override {}
    void ListenClose(core::network::Network&, const multiaddr::Multiaddr&) override {}
    void OpenedStream(core::network::Network&, core::network::Stream&) override {}

   private:
    BasicConnMgr& cm_;
  };

  // The connections to close now (empty when below the marks or all are too young).
  std::vector<std::shared_ptr<core::network::Conn>> ConnsToClose() EXCLUDES(mu_);

  const int lowWater_;
  const int highWater_;
  const Clock::duration gracePeriod_;
  const Options opts_;
  NotifeeImpl notifee_{*this};
  std::atomic<int> connCount_{0};

  platform::concurrency::Mutex mu_;
  std::unordered_map<core::peer::ID, PeerInfo, core::peer::IDHash> peers_ GUARDED_BY(mu_);
  std::unordered_map<core::peer::ID, std::set<std::string, std::less<>>, core::peer::IDHash> protected_
      GUARDED_BY(mu_);

  platform::concurrency::Mutex trimMu_;
  std::optional<Clock::time_point> lastTrim_ GUARDED_BY(trimMu_);

  std::atomic<bool> closed_{false};
  platform::concurrency::Chan<platform::concurrency::Empty> wake_;
  platform::concurrency::Chan<platform::concurrency::Empty> stop_;
  platform::concurrency::Thread background_;
};

}  // namespace p2p::connmgr
