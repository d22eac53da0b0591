// The peer task queue: which peer is served next and which of its task blocks goes first.
// The next block comes from the peer with queued tasks, the lowest freeze level and the fewest
// tasks in flight (then the most queued blocks); within a peer, the block of highest priority.
// Removing a queued task (a cancel) freezes its peer, which then yields nothing until thaw
// passes bring its level back to 0. Hooks tell the owner when the queue starts and stops
// tracking a peer.
//
// Every operation takes the queue's lock; the hooks are called with it held and must not call
// back into the queue. The `Done` of a popped block takes the lock too: call it without
// holding it. The queue must outlive every block it handed out.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipfs/peertaskqueue/peertask/peertask.h"
#include "ipfs/peertaskqueue/peertracker/peertracker.h"
#include "ipfs/peertaskqueue/pq/pq.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::peertaskqueue {

using p2p::core::peer::ID;
using peertask::Task;
using peertask::TaskBlockPtr;

enum class PeerEvent { kAdded = 1, kRemoved = 2 };

class PeerTaskQueue;

// Configures a queue and returns the option that undoes it.
struct Option {
  std::function<Option(PeerTaskQueue&)> apply;
  explicit operator bool() const { return static_cast<bool>(apply); }
};

// Applies the options in order; the result undoes them in reverse order.
Option Options(PeerTaskQueue& q, const std::vector<Option>& opts);
Option OnPeerAddedHook(std::function<void(const ID&)> fn);
Option OnPeerRemovedHook(std::function<void(const ID&)> fn);

class PeerTaskQueue {
 public:
  explicit PeerTaskQueue(const std::vector<Option>& opts = {});

  // Queues a block of tasks for the peer (tracking the peer first, even for no tasks).
  void PushBlock(const ID& to, const std::vector<Task>& tasks);
  // The next block, or null. Only the first peer in order is asked.
  TaskBlockPtr PopBlock();
  // Removes a queued task and freezes its peer; nothing for a task not queued.
  void Remove(const peertask::Identifier& id, const ID& p);
  // One thaw pass over the frozen peers.
  void ThawRound();
  void FullThaw();

 private:
  friend Option OnPeerAddedHook(std::function<void(const ID&)> fn);
  friend Option OnPeerRemovedHook(std::function<void(const ID&)> fn);
  using hookFunc = std::function<void(const ID&, PeerEvent)>;
  using HookPtr = std::shared_ptr<const hookFunc>;
  static Option AddHook(HookPtr h);

  void callHooks(const ID& p, PeerEvent e) REQUIRES(lock_);

  platform::concurrency::Mutex lock_;
  pq::PQ<peertracker::PeerTrackerPtr> pQueue_ GUARDED_BY(lock_);
  std::unordered_map<ID, peertracker::PeerTrackerPtr, p2p::core::peer::IDHash> peerTrackers_ GUARDED_BY(lock_);
  std::unordered_set<ID, p2p::core::peer::IDHash> frozenPeers_ GUARDED_BY(lock_);
  // Changed only while options are applied (before use).
  std::vector<HookPtr> hooks_;
};

}  // namespace ipfs::peertaskqueue
