#include "engine/libs/parallel/parallel.h"

#include <atomic>
#include <exception>
#include <string>

namespace engine::libs::parallel {

using platform::concurrency::Chan;

TaskResultSet::TaskResultSet(std::vector<TaskResultCh> chz, std::shared_ptr<platform::concurrency::ThreadGroup> threads)
    : chz_(std::move(chz)), results_(chz_.size()), threads_(std::move(threads)) {}

std::pair<TaskResult, bool> TaskResultSet::LatestResult(size_t index) const {
  if (index >= results_.size()) return {TaskResult{}, false};
  return {results_[index].result, results_[index].OK};
}

TaskResultSet& TaskResultSet::Reap() {
  for (size_t i = 0; i < chz_.size(); ++i) {
    auto r = chz_[i].TryRecv();
    if (r && r->ok) results_[i] = Stored{std::move(r->value), true};
  }
  return *this;
}

TaskResultSet& TaskResultSet::Wait() {
  for (size_t i = 0; i < chz_.size(); ++i) {
    auto r = chz_[i].Recv();
    if (r.ok) results_[i] = Stored{std::move(r.value), true};
  }
  return *this;
}

std::any TaskResultSet::FirstValue() const {
  for (const auto& s : results_) {
    if (s.result.Value.has_value()) return s.result.Value;
  }
  return {};
}

std::optional<platform::Error> TaskResultSet::FirstError() const {
  for (const auto& s : results_) {
    if (s.result.Error) return s.result.Error;
  }
  return std::nullopt;
}

std::pair<TaskResultSet, bool> Parallel(const std::vector<Task>& tasks) {
  const size_t n = tasks.size();
  std::vector<TaskResultCh> chz;
  chz.reserve(n);
  for (size_t i = 0; i < n; ++i) chz.push_back(TaskResultCh::Make(1));
  auto done = Chan<bool>::Make(n);
  auto panics = std::make_shared<std::atomic<int>>(0);
  auto threads = std::make_shared<platform::concurrency::ThreadGroup>();
  for (size_t i = 0; i < n; ++i) {
    threads->Go("parallel-task", [task = tasks[i], ch = chz[i], done, panics, i] {
      TaskOutcome out;
      std::optional<std::string> fault;
      try {
        out = task(static_cast<int>(i));
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown failure";
      }
      if (fault) {
        panics->fetch_add(1);
        ch.Send(TaskResult{{}, platform::Error("panic in task " + *fault)});
        ch.Close();
        done.Send(false);
        return;
      }
      ch.Send(TaskResult{std::move(out.value), std::move(out.error)});
      ch.Close();
      done.Send(out.abort);
    });
  }
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    auto [abort, _] = done.Recv();
    if (abort) {
      ok = false;
      break;
    }
  }
  ok = ok && panics->load() == 0;
  TaskResultSet set(std::move(chz), std::move(threads));
  set.Reap();
  return {std::move(set), ok};
}

}  // namespace engine::libs::parallel
