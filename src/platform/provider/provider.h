// The provider machinery: announcing to the network which blocks this node can serve.
//
// - `Queue`: a persistent FIFO of CIDs waiting to be announced, kept in the repository's
//   datastore under "/<name>/" (the node names it "provider-v1"). A CID leaves the queue only
//   once it has been announced, so CIDs not yet announced survive a crash or a restart.
// - `Provider`: a thread that drains the queue through the content router.
// - `Reprovider`: a thread that announces every key of a key provider each interval and on
//   request. An interval of 0 means requests only (no timer), which is what the "lowpower"
//   profile writes.
// - `System`: runs a provider and a reprovider together.
// - Key providers: every block of a blockstore ("all"), and the pin-based strategies ("pinned":
//   direct pins, then every block under each recursive pin; "roots": direct pins, then the
//   recursive roots), fed by the pinner's lists which the node hands in.
//
// Every class is safe for use from any thread; each owns its thread and joins it in Close (or
// its destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/blockstore/blockstore.h"
#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/datastore/datastore.h"
#include "platform/log/logger.h"

namespace platform::provider {

// What the provider needs of the content router.
class ContentRouting {
 public:
  virtual ~ContentRouting() = default;
  // Announces that this node provides `c`.
  virtual Result<void> Provide(const concurrency::Context& ctx, const cid::Cid& c,
                               bool announce) = 0;
};

// "provider queue closed", what a wait on a closed queue answers.
const Error& ErrQueueClosed();

class Queue {
 public:
  // Opens the queue kept under "/<name>" of `ds`, with the CIDs left from earlier runs at its
  // front in their order.
  static Result<std::shared_ptr<Queue>> NewQueue(const concurrency::Context& ctx,
                                                 std::string name,
                                                 std::shared_ptr<datastore::Datastore> ds);
  ~Queue();

  // Appends `c`; durable once the datastore's put is.
  Result<void> Enqueue(const cid::Cid& c);
  // The CID at the front, waiting until there is one; ErrQueueClosed once closed, the
  // context's error when it ends first. The CID stays queued until Remove.
  Result<cid::Cid> Peek(const concurrency::Context& ctx);
  // Removes the front CID (after it has been announced).
  Result<void> Remove();
  // The number of queued CIDs.
  size_t Len() const;
  // Wakes every waiter with ErrQueueClosed.
  void Close();

 private:
  Queue(std::string name, std::shared_ptr<datastore::Datastore> ds)
      : name_(std::move(name)), ds_(std::move(ds)) {}
  datastore::Key KeyOf(uint64_t seq) const;

  const std::string name_;
  std::shared_ptr<datastore::Datastore> ds_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Entries not yet removed, front first, with their sequence numbers; guarded by mu_.
  std::vector<std::pair<uint64_t, cid::Cid>> entries_;
  size_t head_ = 0;       // guarded by mu_
  uint64_t next_ = 0;     // the next sequence number; guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

// Drains the queue: each CID is announced through the router, then removed. A failed
// announcement is logged and the CID dropped; the reprovider announces it again later.
class Provider {
 public:
  Provider(concurrency::Context ctx, std::shared_ptr<Queue> queue,
           std::shared_ptr<ContentRouting> router, log::Logger logger = {});
  ~Provider();
  // Starts the draining thread (once).
  void Run();
  // Queues `c` for announcement.
  Result<void> Provide(const cid::Cid& c);
  // Stops and joins the thread; queued CIDs stay in the datastore.
  void Close();

 private:
  void Loop();

  concurrency::Context ctx_;
  concurrency::CancelFunc cancel_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<ContentRouting> router_;
  log::Logger logger_;
  std::mutex runMu_;
  concurrency::Thread thread_;  // guarded by runMu_
};

// A key provider: calls `fn` with each CID to announce, until it returns false or the keys end.
using KeyChanFunc = std::function<Result<void>(const concurrency::Context&,
                                               const std::function<bool(const cid::Cid&)>&)>;

// "all": every block of the blockstore.
KeyChanFunc NewBlockstoreProvider(std::shared_ptr<blockstore::Blockstore> bs);

// The pin lists a pin-based strategy reads (the pinner's DirectKeys and RecursiveKeys).
using PinListFunc = std::function<Result<std::vector<cid::Cid>>(const concurrency::Context&)>;
// "roots" (onlyRoots) and "pinned": the direct pins, then the recursive roots, or every block
// reachable from each recursive pin (each block once, the root first). A failure to list or to
// walk is logged and ends the keys.
KeyChanFunc NewPinnedProvider(bool onlyRoots, PinListFunc direct, PinListFunc recursive,
                              std::shared_ptr<blockstore::DAGService> dag,
                              log::Logger logger = {});

class Reprovider {
 public:
  // `interval` 0: no timer, only Trigger.
  Reprovider(concurrency::Context ctx, std::shared_ptr<ContentRouting> router,
             KeyChanFunc keys, std::chrono::milliseconds interval, log::Logger logger = {});
  ~Reprovider();
  // Starts the thread (once); with an interval, the first round runs at once.
  void Run();
  // Asks for a round now and waits for its result; the context's error when it ends first,
  // "reprovider closed" once closed.
  Result<void> Trigger(const concurrency::Context& ctx);
  // Announces every key once on the calling thread.
  Result<void> Reprovide();
  void Close();
  // Rounds completed, for tests and metrics.
  uint64_t Rounds() const;

 private:
  void Loop();

  concurrency::Context ctx_;
  concurrency::CancelFunc cancel_;
  std::shared_ptr<ContentRouting> router_;
  KeyChanFunc keys_;
  std::chrono::milliseconds interval_;
  log::Logger logger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;   // trigger requests so far; guarded by mu_
  uint64_t served_ = 0;      // requests covered by a finished round; guarded by mu_
  uint64_t rounds_ = 0;      // guarded by mu_
  std::optional<Error> lastError_;  // of the last round; guarded by mu_
  bool closed_ = false;      // guarded by mu_
  std::mutex runMu_;
  concurrency::Thread thread_;  // guarded by runMu_
};

// The provider and the reprovider together.
class System {
 public:
  System(std::shared_ptr<Provider> p, std::shared_ptr<Reprovider> r)
      : p_(std::move(p)), r_(std::move(r)) {}
  void Run() {
    p_->Run();
    r_->Run();
  }
  void Close() {
    p_->Close();
    r_->Close();
  }
  Result<void> Provide(const cid::Cid& c) { return p_->Provide(c); }
  Result<void> Reprovide(const concurrency::Context& ctx) { return r_->Trigger(ctx); }

 private:
  std::shared_ptr<Provider> p_;
  std::shared_ptr<Reprovider> r_;
};

}  // namespace platform::provider
