#include "ipfs/peertaskqueue/peertask/peertask.h"

#include <algorithm>
#include <atomic>

namespace ipfs::peertaskqueue::peertask {

namespace {
std::atomic<uint64_t> nextSeq{0};
}

void TaskBlock::PruneTasks() {
  if (toPrune.empty()) return;
  std::erase_if(Tasks, [this](const Task& t) { return toPrune.contains(t.Identifier); });
}

TaskBlockPtr NewTaskBlock(std::vector<Task> tasks, int64_t priority, const p2p::core::peer::ID& target,
                          std::function<void(const std::vector<Task>&)> done) {
  auto b = std::make_shared<TaskBlock>();
  b->Tasks = std::move(tasks);
  b->Priority = priority;
  b->Target = target;
  b->Done = std::move(done);
  b->created = std::chrono::steady_clock::now();
  b->seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
  return b;
}

bool FIFOCompare(const TaskBlock& a, const TaskBlock& b) {
  if (a.created != b.created) return a.created < b.created;
  return a.seq < b.seq;
}

bool PriorityCompare(const TaskBlock& a, const TaskBlock& b) {
  if (a.Target == b.Target && a.Priority != b.Priority) return a.Priority > b.Priority;
  return FIFOCompare(a, b);
}

std::function<bool(const TaskBlockPtr&, const TaskBlockPtr&)> WrapCompare(
    bool (*f)(const TaskBlock&, const TaskBlock&)) {
  return [f](const TaskBlockPtr& a, const TaskBlockPtr& b) { return f(*a, *b); };
}

}  // namespace ipfs::peertaskqueue::peertask
