#include "platform/concurrency/serial_queue.h"

#include <boost/asio/post.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/concurrency/mutex.h"
#include "platform/concurrency/select.h"

namespace asio = boost::asio;

namespace platform::concurrency {

using detail::SerialTask;

namespace {

// Functions run per drain before the queue hands the thread to other owners.
constexpr size_t kBatch = 256;

constexpr size_t kLine = 64;

// Units per block: 2 KiB of tasks, written and read in order.
constexpr size_t kUnits = 64;
constexpr size_t kUnit = SerialTask::kUnit;

// A block of tasks: raw units, a task's head at the start of its first unit.
struct Block {
  Block() { Reset(); }
  // Every unit a head not written yet (a task's function may have covered some).
  void Reset() {
    for (size_t u = 0; u < kUnits; ++u) ::new (static_cast<void*>(mem + u * kUnit)) SerialTask;
  }
  SerialTask* At(size_t u) { return std::launder(reinterpret_cast<SerialTask*>(mem + u * kUnit)); }

  // Set by the poster that writes the task that ends this block, before it marks that task
  // ready.
  Block* next = nullptr;
  // Line-aligned: a one-unit task never straddles two lines.
  alignas(kLine) unsigned char mem[kUnits * kUnit];
};

// How far ahead (in units) a poster asks for the line it will write: far enough for a line
// that another core holds to arrive before it is needed.
constexpr size_t kAhead = 16;

// A head's `state`: not written yet; a task; no task, the rest of the block is unused (the
// next task did not fit in it).
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kReady = 1;
constexpr uint32_t kSkip = 2;

// The posters' turn: a lock that only posters ever wait for. Its word also carries the
// drainer's mark "stopped at a task not written yet, start me again", so that the poster
// who gives the turn back after writing that task learns it in the same atomic step: one
// atomic operation to take the turn and one to give it back is all a post costs.
class PostersTurn {
 public:
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;
  static constexpr uint32_t kDrainStopped = 4;

  void Lock() {
    uint32_t w = word_.load(std::memory_order_relaxed);
    if (!(w & kHeld) &&
        word_.compare_exchange_weak(w, w | kHeld, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }

  // Gives the turn back and takes the drainer's mark with it: true when the drainer had
  // stopped, and the caller must start it.
  bool Unlock() {
    const uint32_t old = word_.exchange(0, std::memory_order_acq_rel);
    if (old & kContended) word_.notify_one();
    return old & kDrainStopped;
  }

  // Gives the turn back and leaves the drainer's mark for the next poster.
  void UnlockKeepMark() {
    const uint32_t old = word_.fetch_and(kDrainStopped, std::memory_order_release);
    if (old & kContended) word_.notify_one();
  }

  // The drainer's side: it marks that it stops, then looks at its task once more; finding it
  // written, it takes the mark back unless a poster took it first (and started a drain).
  void MarkStopped() { word_.fetch_or(kDrainStopped, std::memory_order_acq_rel); }
  bool TakeMarkBack() {
    return word_.fetch_and(~kDrainStopped, std::memory_order_acq_rel) & kDrainStopped;
  }

 private:
  void LockSlow() {
    uint32_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (!(w & kHeld)) {
        // Whoever waited once takes the turn as contended, so that its own Unlock wakes the
        // next waiter.
        if (word_.compare_exchange_weak(w, w | kHeld | kContended, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (!(w & kContended)) {
        if (!word_.compare_exchange_weak(w, w | kContended, std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
          continue;
        }
        w |= kContended;
      }
      word_.wait(w, std::memory_order_relaxed);
      w = word_.load(std::memory_order_relaxed);
    }
  }

  // The drainer has not started yet: the first poster starts it.
  std::atomic<uint32_t> word_{kDrainStopped};
};

}  // namespace

// Functions wait in a chain of blocks, in order. Posters take turns (`turn`, which the
// drainer never waits for) to write the next task and mark it kReady; the drainer, one at a
// time on the strand, runs the ready tasks in order without a lock. At a task not written
// yet it leaves its mark in the turn and stops; the poster that gives the turn back next
// finds the mark and starts the next drain. So a drain is handed to the strand once per
// idle-to-busy change, not once per task, and posters and drainer share no line per task
// but those the task is written in.
//
// What the capacity bounds is counted without a counter that both sides write: functions
// posted (`pushed`) minus those the drainer finished (`taken`, its own), plus coroutines
// admitted and not ended. Posters admit in their turn, so two never take the last room at
// once. Only the rare paths take `mu`: a caller waiting for room (`watched`: finishers then
// wake `room`) and Close (`closing`: the finisher that leaves nothing running closes `idle`).
struct SerialQueue::State {
  State(platform::concurrency::Context ctx, Strand strand, size_t capacity)
      : capacity(capacity ? capacity : 1), ctx(std::move(ctx)), strand(std::move(strand)) {}

  // Nothing else holds the state now: the functions still queued (a stopped pool dropped
  // their drain) are dropped unrun.
  ~State() {
    Block* b = head ? head : first;
    size_t u = headUnit;
    while (b) {
      if (u == kUnits) {
        b = b->next;
        u = 0;
        continue;
      }
      SerialTask* t = b->At(u);
      const uint32_t state = t->state.load(std::memory_order_acquire);
      if (state == kSkip) {
        u = kUnits;
        continue;
      }
      if (state != kReady) break;
      t->op(t, false);
      u += t->units;
    }
    for (b = head ? head : first; b;) delete std::exchange(b, b->next);
    delete spare.load(std::memory_order_acquire);
  }

  enum class Admit { kTaken, kFull, kRefused };

  // Tasks admitted and not finished. `taken` is read first: it never passes `pushedCount`.
  uint64_t InFlight() const {
    const uint64_t t = taken.load(std::memory_order_seq_cst);
    const uint64_t p = pushedCount.load(std::memory_order_seq_cst);
    return p - t + coros.load(std::memory_order_seq_cst);
  }

  // Whether one more task may come in; the caller holds the posters' turn. `ticket` is null
  // for a caller that will not wait (TryPost, TrySpawn); a caller that waits keeps its ticket
  // there (0 before its first refusal, which hands it the next one): callers that wait get
  // in in the order of their tickets, and nobody takes room while one waits.
  Admit CheckAdmit(uint64_t* ticket) {
    if (closed || ctx.Err()) return Admit::kRefused;
    const bool myTurn = ticket && *ticket != 0 && *ticket == served + 1;
    if ((served != ticketsOut && !myTurn) || !HasRoom()) {
      if (ticket && *ticket == 0) *ticket = ++ticketsOut;
      return Admit::kFull;
    }
    if (myTurn) {
      ++served;
      SkipAbandoned();
    }
    return Admit::kTaken;
  }

  // A caller that stops waiting before its turn came (its coroutine was destroyed) gives its
  // ticket up, so that those behind it are not held up for ever.
  void GiveUpTicket(uint64_t ticket) {
    turn.Lock();
    abandoned.push_back(ticket);
    SkipAbandoned();
    turn.UnlockKeepMark();
    WakeRoom();
  }

  // With the turn held: the turn passes over tickets given up.
  void SkipAbandoned() {
    for (auto it = abandoned.begin(); it != abandoned.end();) {
      if (*it != served + 1) {
        ++it;
        continue;
      }
      ++served;
      abandoned.erase(it);
      it = abandoned.begin();
    }
  }

  // `taken` only grows, so the count last read from it errs towards full; it is read again
  // only when that says full, and the drainer's line stays its own while there is room.
  bool HasRoom() {
    const uint64_t c = coros.load(std::memory_order_seq_cst);
    if (pushed - knownTaken + c < capacity) return true;
    knownTaken = taken.load(std::memory_order_seq_cst);
    return pushed - knownTaken + coros.load(std::memory_order_seq_cst) < capacity;
  }

  // The head of the next task (of `units` units) to write, with the turn held; null and no
  // turn held when refused.
  SerialTask* BeginPush(uint32_t units, Admit* why, uint64_t* ticket = nullptr) {
    turn.Lock();
    *why = CheckAdmit(ticket);
    if (*why != Admit::kTaken) {
      turn.UnlockKeepMark();
      return nullptr;
    }
    // A failed allocation gives the turn back (and leaves the queue as it was).
    try {
      if (!tail) tail = first = new Block;
      LinkNextBlock(units);
    } catch (...) {
      turn.UnlockKeepMark();
      throw;
    }
    if (tailUnit + units > kUnits) {
      // The rest of this block is too short: the drainer goes on to the next one.
      tail->At(tailUnit)->state.store(kSkip, std::memory_order_release);
      tail = tail->next;
      tailUnit = 0;
      LinkNextBlock(units);
    }
    // The drainer read these units last, a lap ago: ask for the line ahead now, so that a
    // later poster does not wait for it (giving the turn back waits for what was written).
    if (tailUnit + kAhead < kUnits) {
      __builtin_prefetch(tail->mem + (tailUnit + kAhead) * kUnit, 1);
    } else if (tail->next) {
      __builtin_prefetch(tail->next->mem + (tailUnit + kAhead - kUnits) * kUnit, 1);
    }
    SerialTask* t = tail->At(tailUnit);
    t->units = units;
    return t;
  }

  // The next block is linked before a task that ends this one (or a skip) is marked ready, so
  // that the drainer, done with this block, always finds the next one; and a little earlier,
  // so that its first lines can be asked for ahead.
  void LinkNextBlock(uint32_t units) {
    if (tailUnit + units + kAhead < kUnits || tail->next) return;
    Block* b = spare.exchange(nullptr, std::memory_order_acquire);
    if (b) {
      b->next = nullptr;
      b->Reset();
    } else {
      b = new Block;
    }
    tail->next = b;
  }

  // Marks the task BeginPush gave ready and gives the turn back; true when the drainer had
  // stopped (the caller starts a drain).
  bool EndPush() {
    SerialTask* t = tail->At(tailUnit);
    // Counted before it is ready: whoever sees the drainer's `taken` sees at least as many
    // pushed.
    pushedCount.store(++pushed, std::memory_order_release);
    t->state.store(kReady, std::memory_order_release);
    tailUnit += t->units;
    if (tailUnit == kUnits) {
      tail = tail->next;
      tailUnit = 0;
    }
    return turn.Unlock();
  }

  // The function may have written part of itself before its constructor raised, over the
  // heads of the units past its first: those are made unwritten again, or the drainer would
  // take what was left there for a task once the next poster writes a one-unit task in front.
  // The drainer reads no unit past the first before the first is ready, so nothing else
  // looks at them now.
  void AbortPush() {
    SerialTask* t = tail->At(tailUnit);
    for (uint32_t u = 1; u < t->units; ++u) {
      ::new (static_cast<void*>(tail->mem + (tailUnit + u) * kUnit)) SerialTask;
    }
    t->units = 1;
    turn.UnlockKeepMark();
  }

  Admit AdmitCoroutine(uint64_t* ticket = nullptr) {
    turn.Lock();
    Admit r = CheckAdmit(ticket);
    if (r == Admit::kTaken) coros.fetch_add(1, std::memory_order_seq_cst);
    turn.UnlockKeepMark();
    return r;
  }

  // The signal to wait on for room. From here on every finisher wakes it; the caller tries
  // once more before waiting, which sees a task that finished just before.
  Chan<Empty> WatchRoom() EXCLUDES(mu) {
    ScopedLock lock(mu);
    if (!room) room = Chan<Empty>::Make();
    watched.store(true, std::memory_order_seq_cst);
    return room;
  }

  // After tasks finished: wakes every caller waiting for room (each tries again; those that
  // find the queue full once more wait on a fresh signal), and the closer once nothing runs.
  // Wakes the posters waiting for room, if any.
  void WakeRoom() EXCLUDES(mu) {
    Chan<Empty> wake;
    {
      ScopedLock lock(mu);
      if (!watched.load(std::memory_order_relaxed)) return;
      wake = std::exchange(room, Chan<Empty>());
      watched.store(false, std::memory_order_relaxed);
    }
    wake.Close();
  }

  void AfterFinish() EXCLUDES(mu) {
    if (!watched.load(std::memory_order_seq_cst) && !closing.load(std::memory_order_seq_cst)) {
      return;
    }
    Chan<Empty> wake;
    Chan<Empty> done;
    {
      ScopedLock lock(mu);
      if (watched.load(std::memory_order_relaxed)) {
        wake = std::exchange(room, Chan<Empty>());
        watched.store(false, std::memory_order_relaxed);
      }
      if (idle && !idleClosed && InFlight() == 0) {
        idleClosed = true;
        done = idle;
      }
    }
    if (wake) wake.Close();
    if (done) done.Close();
  }

  void FinishCoroutine() {
    coros.fetch_sub(1, std::memory_order_seq_cst);
    AfterFinish();
  }

  const size_t capacity;
  // The queue's context: ends with the owner or at Close. Checked before every task.
  const platform::concurrency::Context ctx;
  const Strand strand;

  // The posters' side, on lines of its own: a line the drainer writes often would cost
  // posters a miss per task.
  // Held by `turn`.
  alignas(kLine) PostersTurn turn;
  Block* first = nullptr;
  Block* tail = nullptr;
  size_t tailUnit = 0;
  uint64_t pushed = 0;
  uint64_t knownTaken = 0;
  bool closed = false;
  // Tickets handed to callers that wait for room, and how many of them got in.
  uint64_t ticketsOut = 0;
  uint64_t served = 0;
  std::vector<uint64_t> abandoned;
  // `pushed`, for readers without the turn.
  std::atomic<uint64_t> pushedCount{0};

  // A block the drainer is done with, for the next poster that needs one.
  alignas(kLine) std::atomic<Block*> spare{nullptr};
  // Coroutines admitted and not ended.
  alignas(kLine) std::atomic<uint64_t> coros{0};
  std::atomic<bool> watched{false};
  std::atomic<bool> closing{false};
  // Functions the drainer has finished, published after each one.
  alignas(kLine) std::atomic<uint64_t> taken{0};

  // The drainer's own (one drain at a time, on the strand): where it reads next, and how
  // many functions it has finished.
  alignas(kLine) Block* head = nullptr;
  size_t headUnit = 0;
  uint64_t consumed = 0;

  Mutex mu;
  // Made by a caller that found the queue full; closed when a task ends.
  Chan<Empty> room GUARDED_BY(mu);
  // Made by Close; closed once nothing is queued or running.
  Chan<Empty> idle GUARDED_BY(mu);
  bool idleClosed GUARDED_BY(mu) = false;
};

namespace {

using State = SerialQueue::State;

void Drain(std::shared_ptr<State> st);

void ScheduleDrain(const std::shared_ptr<State>& st) {
  asio::post(st->strand, [st] { Drain(st); });
}

void Drain(std::shared_ptr<State> st) NO_THREAD_SAFETY_ANALYSIS {
  State& s = *st;
  size_t ran = 0;
  bool idle = false;
  // `first` is written before the first drain is started, and never again.
  Block* head = s.head ? s.head : s.first;
  size_t unit = s.headUnit;
  while (ran < kBatch) {
    if (unit == kUnits) {
      Block* done = std::exchange(head, head->next);
      unit = 0;
      delete s.spare.exchange(done, std::memory_order_acq_rel);
    }
    SerialTask* t = head->At(unit);
    uint32_t state = t->state.load(std::memory_order_acquire);
    if (state == kEmpty) {
      // A poster that gives the turn back after this mark sees it; one that gave it back
      // before made its task visible to the second look.
      s.turn.MarkStopped();
      state = t->state.load(std::memory_order_acquire);
      if (state == kEmpty || !s.turn.TakeMarkBack()) {
        idle = true;
        break;
      }
    }
    if (state == kSkip) {
      unit = kUnits;
      continue;
    }
    unit += t->units;
    ++ran;
    // Queued before the owner ended, due after: dropped unrun. Checked per task, since the
    // owner may end while an earlier task of this batch runs.
    try {
      t->op(t, !s.ctx.Err());
    } catch (...) {
      // The task is over (and destroyed): the queue goes on after it, from a drain of its own,
      // whatever becomes of the failure.
      s.head = head;
      s.headUnit = unit;
      s.taken.store(++s.consumed, std::memory_order_seq_cst);
      ScheduleDrain(st);
      s.AfterFinish();
      throw;
    }
    // Its room is free at once, not at the end of the batch, for posters that try and for
    // posters that wait: a waiter seen here is woken now (a task later in the batch may be
    // waiting for what that poster brings). One that starts waiting just as this task ends
    // and is not seen here is woken by the end of the batch, whose store pairs with WatchRoom.
    s.taken.store(++s.consumed, std::memory_order_release);
    if (s.watched.load(std::memory_order_relaxed)) {
      s.taken.store(s.consumed, std::memory_order_seq_cst);
      s.WakeRoom();
    }
  }
  s.head = head;
  s.headUnit = unit;
  // Ordered before AfterFinish looks for waiters and a closer (see WatchRoom, BeginClose).
  s.taken.store(s.consumed, std::memory_order_seq_cst);
  // Other owners' tasks get the pool between two batches.
  if (!idle) ScheduleDrain(st);
  s.AfterFinish();
}

// The completion of a queue's coroutine. It counts the coroutine as ended when it is
// destroyed, which is after the coroutine's frame (and the arguments kept there) is gone, and
// also when a stopping pool drops a coroutine that never started.
class CoroutineEnd {
 public:
  explicit CoroutineEnd(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CoroutineEnd(CoroutineEnd&&) noexcept = default;
  CoroutineEnd& operator=(CoroutineEnd&&) = delete;
  ~CoroutineEnd() {
    if (st_) st_->FinishCoroutine();
  }
  void operator()(std::exception_ptr e) const {
    if (e) detail::Panic(e);
  }

 private:
  std::shared_ptr<State> st_;
};

void StartCoroutine(const std::shared_ptr<State>& st, Task<void> task) {
  asio::co_spawn(
      st->strand,
      [](platform::concurrency::Context ctx, Task<void> t) -> Task<void> {
        if (!ctx.Err()) co_await std::move(t);
      }(st->ctx, std::move(task)),
      CoroutineEnd(st));
}

// Tries `admit` until it takes the task, or the queue refuses it or its context ends
// while waiting for room.
template <class Admit>
Task<bool> WaitForRoom(std::shared_ptr<State> st, Admit admit) {
  uint64_t ticket = 0;
  // A caller destroyed while it waits gives its ticket up.
  struct Held {
    State* st;
    const uint64_t* ticket;
    bool done = false;
    ~Held() {
      if (!done && *ticket) st->GiveUpTicket(*ticket);
    }
  } held{st.get(), &ticket};
  // Taken, refused, or not yet. A caller that got in in its turn lets the next one try.
  auto attempt = [&st, &admit, &ticket, &held]() -> std::optional<bool> {
    const bool waited = ticket != 0;
    switch (admit(&ticket)) {
      case State::Admit::kTaken:
        held.done = true;
        if (waited) st->WakeRoom();
        return true;
      case State::Admit::kRefused:
        held.done = true;
        return false;
      case State::Admit::kFull:
        break;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto r = attempt()) co_return *r;
    Chan<Empty> room = st->WatchRoom();
    if (auto r = attempt()) co_return *r;
    bool ended = false;
    Select sel;
    sel.Recv(room).Done(st->ctx, [&ended] { ended = true; });
    co_await AsyncRun(sel);
    if (ended) co_return false;
  }
}

// The task of a Post, once it is in.
struct RunErased {
  std::unique_ptr<detail::ErasedTask> task;
  void operator()() { task->Run(); }
};

// Plain coroutines over the shared state only: a waiter that resumes after the queue was
// destroyed finds everything it touches still alive.
Task<bool> PostOn(std::shared_ptr<State> st, std::unique_ptr<detail::ErasedTask> task) {
  auto op = WaitForRoom(st, [&st, &task](uint64_t* ticket) {
    State::Admit why;
    SerialTask* slot = st->BeginPush(SerialTask::UnitsFor<RunErased>(), &why, ticket);
    if (slot) {
      slot->Set(RunErased{std::move(task)});
      if (st->EndPush()) ScheduleDrain(st);
    }
    return why;
  });
  co_return co_await std::move(op);
}

Task<bool> SpawnOn(std::shared_ptr<State> st, Task<void> task) {
  auto op = WaitForRoom(st, [&st](uint64_t* ticket) { return st->AdmitCoroutine(ticket); });
  if (!co_await std::move(op)) co_return false;
  StartCoroutine(st, std::move(task));
  co_return true;
}

}  // namespace

SerialQueue::SerialQueue(const platform::concurrency::Context& owner, size_t capacity,
                         ExecutorPool& pool)
    : strand_(asio::make_strand(pool.IoContext()), std::make_shared<detail::QueueGate>()) {
  auto [ctx, cancel] = WithCancel(owner);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  state_ = std::make_shared<State>(ctx_, strand_, capacity);
}

size_t SerialQueue::Pending() const { return state_->InFlight(); }

SerialTask* SerialQueue::BeginPush(uint32_t units) {
  State::Admit why;
  return state_->BeginPush(units, &why);
}

void SerialQueue::EndPush() {
  if (state_->EndPush()) ScheduleDrain(state_);
}

void SerialQueue::AbortPush() { state_->AbortPush(); }

Task<bool> SerialQueue::PostErased(std::unique_ptr<detail::ErasedTask> task) {
  return PostOn(state_, std::move(task));
}

bool SerialQueue::TrySpawn(Task<void> task) {
  if (state_->AdmitCoroutine() != State::Admit::kTaken) return false;
  StartCoroutine(state_, std::move(task));
  return true;
}

Task<bool> SerialQueue::Spawn(Task<void> task) { return SpawnOn(state_, std::move(task)); }

namespace {
// Ends the queue's context and returns the signal closed once nothing runs.
Chan<Empty> BeginClose(State& st, const CancelFunc& cancel) {
  cancel();
  st.turn.Lock();
  st.closed = true;
  st.turn.UnlockKeepMark();
  st.closing.store(true, std::memory_order_seq_cst);
  ScopedLock lock(st.mu);
  if (!st.idle) st.idle = Chan<Empty>::Make(1);
  // With nothing left, idle at once; else the finisher that leaves nothing says so.
  if (!st.idleClosed && st.InFlight() == 0) {
    st.idleClosed = true;
    st.idle.Close();
  }
  return st.idle;
}

bool PoolStopped(const SerialQueue::Strand& strand) {
  return strand.inner().get_inner_executor().context().stopped();
}

// Waits until no handler of the queue runs on another thread (the caller runs none).
void WaitOutRunning(detail::QueueGate& gate) {
  gate.waited.store(true, std::memory_order_seq_cst);
  for (uint32_t r; (r = gate.running.load(std::memory_order_seq_cst)) != 0;) {
    gate.running.wait(r, std::memory_order_seq_cst);
  }
}

}  // namespace

SerialQueue::~SerialQueue() {
  // Closed already: nothing is left to end or wait for.
  if (ended_) return;
  Chan<Empty> idle = BeginClose(*state_, cancel_);
  // A stopped pool runs no task of the queue again: what it still holds goes when it drops
  // its work (which may be what destroys the queue, on a thread of no pool).
  const bool stopped = PoolStopped(strand_);
  if (stopped) strand_.Gate().sealed.store(true, std::memory_order_seq_cst);
  // Gone from inside one of its own tasks (the task held the owner's last reference), the
  // queue cannot wait for its tasks: it would wait for the very task running it. Nothing else
  // of the queue runs meanwhile; the task finishes over the shared state.
  if (strand_.running_in_this_thread()) return;
  // On a pool's thread, what is queued or suspended may need this very thread to end: only
  // a task running right now elsewhere, which may use the owner, is waited for. The rest is
  // dropped on the strand, or resumes there with the context ended.
  if (stopped || ExecutorPool::OnPoolThread()) {
    WaitOutRunning(strand_.Gate());
    return;
  }
  idle.Recv();
}

void SerialQueue::Close() {
  Chan<Empty> idle = BeginClose(*state_, cancel_);
  // A pool that is stopping (the process exits) runs no task again, and what it drops may
  // end the queue's owner from inside one of the queue's tasks: only a task that is running
  // right now on another thread is left to wait for.
  const bool stopped = PoolStopped(strand_);
  if (stopped) strand_.Gate().sealed.store(true, std::memory_order_seq_cst);
  ended_ = true;
  if (strand_.running_in_this_thread()) return;
  if (stopped) {
    WaitOutRunning(strand_.Gate());
    return;
  }
  idle.Recv();
}

Task<void> SerialQueue::AsyncClose() {
  Chan<Empty> idle = BeginClose(*state_, cancel_);
  co_await AsyncRecv(idle);
  ended_ = true;
}

}  // namespace platform::concurrency
