#include "platform/concurrency/select.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/error.h"

namespace platform::concurrency {
namespace detail {
namespace {

// A per-thread generator for the order in which ready cases are tried.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    return s ? s : 0x9e3779b97f4a7c15ULL;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dULL;
}

// Holds the locks of a set of channels, taken in address order so that two Selects over the
// same channels cannot deadlock.
class LockSet {
 public:
  explicit LockSet(std::vector<ChanCore*> chans) : chans_(std::move(chans)) {
    std::sort(chans_.begin(), chans_.end());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
  }
  ~LockSet() { Unlock(); }
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    for (ChanCore* c : chans_) c->mutex().lock();
    locked_ = true;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (!locked_) return;
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->mutex().unlock();
    locked_ = false;
  }

 private:
  std::vector<ChanCore*> chans_;
  bool locked_ = false;
};

}  // namespace

std::pair<int, bool> RunSelect(std::vector<SelectCase>& cases, bool hasDefault,
                               std::optional<std::chrono::steady_clock::time_point> deadline)
    NO_THREAD_SAFETY_ANALYSIS {
  std::vector<int> order;
  std::vector<ChanCore*> chans;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].chan) {
      order.push_back(static_cast<int>(i));
      chans.push_back(cases[i].chan);
    }
  }
  if (order.empty()) {
    if (hasDefault) return {kSelectDefault, false};
    if (!deadline) throw Panic("select with no channel, timeout or default can never proceed");
    std::this_thread::sleep_until(*deadline);
    return {kSelectTimeout, false};
  }
  // Trying the cases in a random order picks uniformly among the ready ones.
  for (size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }

  LockSet locks(std::move(chans));
  locks.Lock();
  for (int i : order) {
    SelectCase& c = cases[i];
    PendingWake wake;
    bool ok = true;
    OpState st = c.isSend ? c.chan->TrySendLocked(c.elem, &wake)
                          : c.chan->TryRecvLocked(c.elem, &ok, &wake);
    if (st == OpState::kClosed) {
      locks.Unlock();
      throw Panic("send on closed channel");
    }
    if (st == OpState::kDone) {
      locks.Unlock();
      wake.Fire();
      return {i, ok};
    }
  }
  if (hasDefault) return {kSelectDefault, false};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return {kSelectTimeout, false};

  Waiter waiter;
  std::vector<Sudog> sudogs(cases.size());
  for (int i : order) {
    Sudog& s = sudogs[i];
    s.waiter = &waiter;
    s.index = i;
    s.elem = cases[i].elem;
    s.isSend = cases[i].isSend;
    cases[i].chan->EnqueueLocked(&s);
  }
  locks.Unlock();

  bool timedOut = false;
  if (deadline) {
    if (!waiter.ParkUntil(*deadline)) {
      // Claiming ourselves keeps every counterpart away; when that fails one of them has
      // claimed us and is about to wake us.
      if (waiter.TryClaim()) {
        timedOut = true;
      } else {
        waiter.Park();
      }
    }
  } else {
    waiter.Park();
  }

  locks.Lock();
  for (int i : order) cases[i].chan->DequeueLocked(&sudogs[i]);
  locks.Unlock();

  if (timedOut) return {kSelectTimeout, false};
  int fired = waiter.fired();
  if (cases[fired].isSend && !waiter.success()) throw Panic("send on closed channel");
  return {fired, waiter.success()};
}

}  // namespace detail

Select& Select::Add(detail::ChanCore* chan, bool isSend,
                    std::unique_ptr<detail::CaseHolder> holder) {
  detail::SelectCase op{chan, isSend, holder->Elem()};
  entries_.push_back(Entry{op, std::move(holder)});
  positions_.push_back(next_++);
  return *this;
}

void Select::ClaimSpecial(std::optional<size_t>* index, const char* what) {
  if (*index) throw std::logic_error(std::string("Select: a second ") + what + " case");
  *index = next_++;
}

size_t Select::Run() {
  if (ran_) throw std::logic_error("Select: Run called twice");
  ran_ = true;
  std::vector<detail::SelectCase> ops;
  ops.reserve(entries_.size());
  for (const auto& e : entries_) ops.push_back(e.op);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_) deadline = std::chrono::steady_clock::now() + *timeout_;

  auto [index, ok] = detail::RunSelect(ops, defaultIndex_.has_value(), deadline);
  if (index == detail::kSelectDefault) {
    if (onDefault_) onDefault_();
    return *defaultIndex_;
  }
  if (index == detail::kSelectTimeout) {
    if (onTimeout_) onTimeout_();
    return *timeoutIndex_;
  }
  entries_[index].holder->Invoke(ok);
  return positions_[index];
}

}  // namespace platform::concurrency
