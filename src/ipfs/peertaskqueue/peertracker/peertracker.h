// The task state of one peer: its queued task blocks (highest priority first), the tasks in
// flight, and its freeze level. A tracker belongs to a PeerTaskQueue and is changed only under
// the queue's lock; `activelk` guards the task counters as well, since the owner's Done calls
// reach TaskDone through the queue.
#pragma once

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipfs/peertaskqueue/peertask/peertask.h"
#include "ipfs/peertaskqueue/pq/pq.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::peertaskqueue::peertracker {

using peertask::Identifier;
using peertask::Task;
using peertask::TaskBlockPtr;

class PeerTracker {
 public:
  explicit PeerTracker(const p2p::core::peer::ID& target);

  // Queues the tasks not already queued or in flight as one new block; a queued task pushed
  // again only raises its block's priority (and one removed while queued is queued again).
  void PushBlock(const p2p::core::peer::ID& target, const std::vector<Task>& tasks,
                 std::function<void(const std::vector<Task>&)> done);
  // The next block with tasks left after pruning, its tasks now in flight; null when the
  // peer is frozen or has none.
  TaskBlockPtr PopBlock();
  // Marks a queued task as removed; false when it is not queued (or already removed).
  bool Remove(const Identifier& id);
  void StartTask(const Identifier& id);
  // Raises platform::Panic "more tasks finished than started!" when nothing is in flight.
  void TaskDone(const Identifier& id);
  bool IsIdle();

  void Freeze() { ++freezeVal_; }
  // Lowers a level n to n - ceil(n/2); true when it reaches 0.
  bool Thaw();
  void FullThaw() { freezeVal_ = 0; }
  bool IsFrozen() const { return freezeVal_ > 0; }
  int FreezeVal() const { return freezeVal_; }

  const p2p::core::peer::ID& Target() const { return target_; }
  int Index() const { return index_; }
  void SetIndex(int i) { index_ = i; }

  int Active();
  int NumTasks();
  size_t NumBlocks();

 private:
  p2p::core::peer::ID target_;
  platform::concurrency::Mutex activelk_;
  int active_ GUARDED_BY(activelk_) = 0;
  std::unordered_set<Identifier> activeTasks_ GUARDED_BY(activelk_);
  int numTasks_ GUARDED_BY(activelk_) = 0;
  int index_ = -1;
  int freezeVal_ = 0;
  std::unordered_map<Identifier, TaskBlockPtr> taskMap_ GUARDED_BY(activelk_);
  pq::PQ<TaskBlockPtr> taskBlockQueue_ GUARDED_BY(activelk_);
};

using PeerTrackerPtr = std::shared_ptr<PeerTracker>;

// Does peer a come before peer b: one with queued tasks before one without, then the lower
// freeze level, then fewer tasks in flight, then more queued blocks.
bool PeerCompare(const PeerTrackerPtr& a, const PeerTrackerPtr& b);

}  // namespace ipfs::peertaskqueue::peertracker
