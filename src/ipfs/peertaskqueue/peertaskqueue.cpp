#include "ipfs/peertaskqueue/peertaskqueue.h"

#include <algorithm>

namespace ipfs::peertaskqueue {

using platform::concurrency::ScopedLock;

Option Options(PeerTaskQueue& q, const std::vector<Option>& opts) {
  if (opts.empty()) return Option{};
  Option firstUndo = opts.front().apply(q);
  if (opts.size() == 1) return firstUndo;
  Option restUndo = Options(q, std::vector<Option>(opts.begin() + 1, opts.end()));
  return Option{[firstUndo, restUndo](PeerTaskQueue& q) {
    Option redoRest = restUndo ? restUndo.apply(q) : Option{};
    Option redoFirst = firstUndo ? firstUndo.apply(q) : Option{};
    // Undoing hands back what redoes: the first option again, then the rest.
    return Option{[redoFirst, redoRest](PeerTaskQueue& q) {
      std::vector<Option> again;
      if (redoFirst) again.push_back(redoFirst);
      if (redoRest) again.push_back(redoRest);
      return Options(q, again);
    }};
  }};
}

Option PeerTaskQueue::AddHook(HookPtr h) {
  return Option{[h](PeerTaskQueue& q) {
    q.hooks_.push_back(h);
    return Option{[h](PeerTaskQueue& q) {
      std::erase(q.hooks_, h);
      return AddHook(h);
    }};
  }};
}

Option OnPeerAddedHook(std::function<void(const ID&)> fn) {
  return PeerTaskQueue::AddHook(std::make_shared<const PeerTaskQueue::hookFunc>(
      [fn = std::move(fn)](const ID& p, PeerEvent e) {
        if (e == PeerEvent::kAdded) fn(p);
      }));
}

Option OnPeerRemovedHook(std::function<void(const ID&)> fn) {
  return PeerTaskQueue::AddHook(std::make_shared<const PeerTaskQueue::hookFunc>(
      [fn = std::move(fn)](const ID& p, PeerEvent e) {
        if (e == PeerEvent::kRemoved) fn(p);
      }));
}

PeerTaskQueue::PeerTaskQueue(const std::vector<Option>& opts) : pQueue_(&peertracker::PeerCompare) {
  Options(*this, opts);
}

void PeerTaskQueue::callHooks(const ID& p, PeerEvent e) {
  for (const auto& h : hooks_) (*h)(p, e);
}

void PeerTaskQueue::PushBlock(const ID& to, const std::vector<Task>& tasks) {
  ScopedLock l(lock_);
  auto it = peerTrackers_.find(to);
  if (it == peerTrackers_.end()) {
    auto t = std::make_shared<peertracker::PeerTracker>(to);
    pQueue_.Push(t);
    it = peerTrackers_.emplace(to, std::move(t)).first;
    callHooks(to, PeerEvent::kAdded);
  }
  peertracker::PeerTrackerPtr tracker = it->second;
  std::weak_ptr<peertracker::PeerTracker> weak = tracker;
  tracker->PushBlock(to, tasks, [this, weak](const std::vector<Task>& done) {
    ScopedLock l(lock_);
    auto t = weak.lock();
    if (!t) return;
    for (const Task& task : done) t->TaskDone(task.Identifier);
    pQueue_.Update(t->Index());
  });
  pQueue_.Update(tracker->Index());
}

TaskBlockPtr PeerTaskQueue::PopBlock() {
  ScopedLock l(lock_);
  if (pQueue_.Len() == 0) return nullptr;
  peertracker::PeerTrackerPtr tracker = pQueue_.Pop();
  TaskBlockPtr out = tracker->PopBlock();
  if (tracker->IsIdle()) {
    const ID target = tracker->Target();
    peerTrackers_.erase(target);
    frozenPeers_.erase(target);
    callHooks(target, PeerEvent::kRemoved);
  } else {
    pQueue_.Push(tracker);
  }
  return out;
}

void PeerTaskQueue::Remove(const peertask::Identifier& id, const ID& p) {
  ScopedLock l(lock_);
  auto it = peerTrackers_.find(p);
  if (it == peerTrackers_.end() || !it->second->Remove(id)) return;
  if (!it->second->IsFrozen()) frozenPeers_.insert(p);
  it->second->Freeze();
  pQueue_.Update(it->second->Index());
}

void PeerTaskQueue::ThawRound() {
  ScopedLock l(lock_);
  for (auto it = frozenPeers_.begin(); it != frozenPeers_.end();) {
    auto t = peerTrackers_.find(*it);
    if (t == peerTrackers_.end()) {
      ++it;
      continue;
    }
    const bool thawed = t->second->Thaw();
    pQueue_.Update(t->second->Index());
    it = thawed ? frozenPeers_.erase(it) : std::next(it);
  }
}

void PeerTaskQueue::FullThaw() {
  ScopedLock l(lock_);
  for (auto it = frozenPeers_.begin(); it != frozenPeers_.end();) {
    auto t = peerTrackers_.find(*it);
    if (t == peerTrackers_.end()) {
      ++it;
      continue;
    }
    t->second->FullThaw();
    pQueue_.Update(t->second->Index());
    it = frozenPeers_.erase(it);
  }
}

}  // namespace ipfs::peertaskqueue
