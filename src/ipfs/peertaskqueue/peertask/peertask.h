// Tasks and blocks of tasks for one peer, and their orderings. A task names one thing to send
// (the block exchange uses the block's CID) with a priority; a task block groups the tasks
// that go out together in one envelope. Blocks are owned by their peer's tracker and touched
// only under the task queue's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "p2p/core/peer/peer.h"
#include "platform/cid/cid.h"

namespace ipfs::peertaskqueue::peertask {

// Compared by value.
using Identifier = platform::cid::Cid;

struct Task {
  peertask::Identifier Identifier;
  int64_t Priority = 0;  // larger is more urgent
  friend bool operator==(const Task&, const Task&) = default;
};

struct TaskBlock {
  std::vector<Task> Tasks;
  // The largest priority of its tasks when made, never below 0; raised by later pushes.
  int64_t Priority = 0;
  p2p::core::peer::ID Target;
  // Set by the queue; the owner calls it with the block's tasks once they are finished.
  std::function<void(const std::vector<Task>&)> Done;

  std::unordered_set<Identifier> toPrune;
  std::chrono::steady_clock::time_point created;
  // Order of making, so blocks made in the same instant still have a first.
  uint64_t seq = 0;
  int index = -1;

  void MarkPrunable(const Identifier& id) { toPrune.insert(id); }
  // Drops the tasks marked prunable, keeping the others' order.
  void PruneTasks();
  int Index() const { return index; }
  void SetIndex(int i) { index = i; }
};

using TaskBlockPtr = std::shared_ptr<TaskBlock>;

TaskBlockPtr NewTaskBlock(std::vector<Task> tasks, int64_t priority, const p2p::core::peer::ID& target,
                          std::function<void(const std::vector<Task>&)> done);

// a made before b.
bool FIFOCompare(const TaskBlock& a, const TaskBlock& b);
// Same target: higher priority first, equal priorities in the order made; different targets:
// FIFOCompare.
bool PriorityCompare(const TaskBlock& a, const TaskBlock& b);
// A block ordering as the heap's element ordering.
std::function<bool(const TaskBlockPtr&, const TaskBlockPtr&)> WrapCompare(
    bool (*f)(const TaskBlock&, const TaskBlock&));

}  // namespace ipfs::peertaskqueue::peertask
