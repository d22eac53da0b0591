#include "ipfs/peertaskqueue/peertracker/peertracker.h"

#include <algorithm>

#include "platform/error.h"

namespace ipfs::peertaskqueue::peertracker {

using platform::concurrency::ScopedLock;

PeerTracker::PeerTracker(const p2p::core::peer::ID& target)
    : target_(target), taskBlockQueue_(peertask::WrapCompare(&peertask::PriorityCompare)) {}

void PeerTracker::PushBlock(const p2p::core::peer::ID& target, const std::vector<Task>& tasks,
                            std::function<void(const std::vector<Task>&)> done) {
  ScopedLock l(activelk_);
  std::vector<Task> fresh;
  int64_t priority = 0;
  for (const Task& t : tasks) {
    if (activeTasks_.contains(t.Identifier)) continue;
    if (auto it = taskMap_.find(t.Identifier); it != taskMap_.end()) {
      // Removed (cancelled) while queued and wanted again before its block popped: it counts
      // again and is served with that block. Left marked, the new want would be filed by the
      // ledger but never served.
      if (it->second->toPrune.erase(t.Identifier)) ++numTasks_;
      if (t.Priority > it->second->Priority) {
        it->second->Priority = t.Priority;
        taskBlockQueue_.Update(it->second->Index());
      }
      continue;
    }
    fresh.push_back(t);
    priority = std::max(priority, t.Priority);
  }
  if (fresh.empty()) return;
  auto block = peertask::NewTaskBlock(std::move(fresh), priority, target, std::move(done));
  taskBlockQueue_.Push(block);
  for (const Task& t : block->Tasks) taskMap_[t.Identifier] = block;
  numTasks_ += static_cast<int>(block->Tasks.size());
}

TaskBlockPtr PeerTracker::PopBlock() {
  ScopedLock l(activelk_);
  while (taskBlockQueue_.Len() > 0 && freezeVal_ == 0) {
    TaskBlockPtr block = taskBlockQueue_.Pop();
    for (const Task& t : block->Tasks) taskMap_.erase(t.Identifier);
    block->PruneTasks();
    if (block->Tasks.empty()) continue;
    for (const Task& t : block->Tasks) {
      --numTasks_;
      activeTasks_.insert(t.Identifier);
      ++active_;
    }
    return block;
  }
  return nullptr;
}

bool PeerTracker::Remove(const Identifier& id) {
  ScopedLock l(activelk_);
  auto it = taskMap_.find(id);
  if (it == taskMap_.end()) return false;
  // A second cancel of the same queued task must not count it off twice: the tracker would
  // then look idle with a block still queued and be dropped with it.
  if (it->second->toPrune.contains(id)) return false;
  it->second->MarkPrunable(id);
  --numTasks_;
  return true;
}

void PeerTracker::StartTask(const Identifier& id) {
  ScopedLock l(activelk_);
  activeTasks_.insert(id);
  ++active_;
}

void PeerTracker::TaskDone(const Identifier& id) {
  ScopedLock l(activelk_);
  activeTasks_.erase(id);
  --active_;
  if (active_ < 0) throw platform::Panic("more tasks finished than started!");
}

bool PeerTracker::IsIdle() {
  ScopedLock l(activelk_);
  return numTasks_ == 0 && active_ == 0;
}

bool PeerTracker::Thaw() {
  freezeVal_ -= (freezeVal_ + 1) / 2;
  return freezeVal_ <= 0;
}

int PeerTracker::Active() {
  ScopedLock l(activelk_);
  return active_;
}

int PeerTracker::NumTasks() {
  ScopedLock l(activelk_);
  return numTasks_;
}

size_t PeerTracker::NumBlocks() {
  ScopedLock l(activelk_);
  return taskBlockQueue_.Len();
}

bool PeerCompare(const PeerTrackerPtr& a, const PeerTrackerPtr& b) {
  const int an = a->NumTasks(), bn = b->NumTasks();
  if (an == 0) return false;
  if (bn == 0) return true;
  if (a->FreezeVal() != b->FreezeVal()) return a->FreezeVal() < b->FreezeVal();
  const int aa = a->Active(), ba = b->Active();
  if (aa != ba) return aa < ba;
  return a->NumBlocks() > b->NumBlocks();
}

}  // namespace ipfs::peertaskqueue::peertracker
