// Test helpers for reactors over real switches: a stand-in for the consensus reactor that
// gives every peer a consensus height the test controls, polling waits, and connecting two
// nodes of p2p::testing::Node over loopback. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "engine/p2p/test_util.h"
#include "engine/types/peer_state.h"
#include "platform/concurrency/mutex.h"

namespace engine::p2p::testing {

// Polls `pred` every 5 ms until it holds or `timeout` passes. The default is a guard against
// hangs, generous enough for a machine whose every core is busy.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class FixedHeight final : public types::PeerHeightReader {
 public:
  explicit FixedHeight(int64_t h) : h_(h) {}
  int64_t GetHeight() const override { return h_.load(); }
  void Set(int64_t h) { h_.store(h); }

 private:
  std::atomic<int64_t> h_;
};

// Stands where the consensus reactor stands: stores a peer state under PeerStateKey for every
// peer (when `give` is set) with the height `height`. Owns no channel.
class PeerStateReactor : public BaseReactor {
 public:
  explicit PeerStateReactor(int64_t h = 1'000'000, bool give = true)
      : BaseReactor("CONSENSUS"), height(h), give_(give) {}
  PeerPtr InitPeer(PeerPtr peer) override {
    if (give_) {
      auto ps = std::make_shared<FixedHeight>(height.load());
      {
        platform::concurrency::ScopedLock l(mu_);
        states_[peer->ID()] = ps;
      }
      peer->Set(types::PeerStateKey, types::PeerStatePtr(ps));
    }
    return peer;
  }
  // The state given to the peer with `id` (null when none).
  std::shared_ptr<FixedHeight> StateOf(const ID& id) {
    platform::concurrency::ScopedLock l(mu_);
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : it->second;
  }
  std::atomic<int64_t> height;

 private:
  bool give_;
  platform::concurrency::Mutex mu_;
  std::map<ID, std::shared_ptr<FixedHeight>> states_;
};

// Dials b from a and waits until each has the other as a peer.
inline void Connect(Node& a, Node& b) {
  ASSERT_TRUE(a.sw->DialPeerWithAddress(b.Addr()));
  const bool both =
      Eventually([&] { return a.sw->Peers().Has(b.key.ID()) && b.sw->Peers().Has(a.key.ID()); });
  if (!both) {
    // Say what each side saw: the peers it added and why it dropped them.
    auto seen = [](Node& n) {
      platform::concurrency::ScopedLock l(n.reactor->mu);
      std::string s = std::to_string(n.reactor->added.size()) + " added, " +
                      std::to_string(n.reactor->removed.size()) + " removed";
      for (size_t i = n.reactor->reasons.size() > 3 ? n.reactor->reasons.size() - 3 : 0; i < n.reactor->reasons.size(); ++i) {
        s += "; \"" + n.reactor->reasons[i] + "\"";
      }
      return s;
    };
    ADD_FAILURE() << "not connected both ways: dialer " << seen(a) << " (has peer " << a.sw->Peers().Has(b.key.ID())
                  << "); listener " << seen(b) << " (has peer " << b.sw->Peers().Has(a.key.ID()) << ")";
  }
  ASSERT_TRUE(both);
}

}  // namespace engine::p2p::testing
