// Dial synchronisation: at most one dial per peer runs at a time, and every caller that asks
// for the same peer waits for that one dial and receives its outcome (the same connection or
// the same error).
//
// A merged dial runs as one coroutine on the network pool under a context of its own (derived
// from the background context, never from a caller's), so a caller leaving early never ends
// the dial for the others. A caller whose context ends first gets its context's error; when
// the last caller has left, the dial's context is cancelled and the entry is dropped, so the
// next DialLock starts afresh. A caller that joins while an earlier one still holds a finished
// dial gets the stored outcome at once.
//
// Any thread or coroutine may call. The destructor cancels every dial and waits until their
// coroutines have ended (call it outside the network pool).
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "p2p/core/network/network.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/error.h"

namespace p2p::swarm {

using platform::concurrency::Task;
using SwarmConnPtr = std::shared_ptr<core::network::Conn>;
// Dials one peer; ends with its context.
using DialFunc = std::function<Task<platform::Result<SwarmConnPtr>>(platform::concurrency::Context,
                                                                     core::peer::ID)>;

class DialSync {
 public:
  explicit DialSync(DialFunc dialFunc);
  ~DialSync();
  DialSync(const DialSync&) = delete;
  DialSync& operator=(const DialSync&) = delete;

  // Joins or starts the peer's dial and waits for it or for `ctx`.
  Task<platform::Result<SwarmConnPtr>> DialLock(platform::concurrency::Context ctx, core::peer::ID p);
  // Cancels the peer's running dial, if any; its waiters receive what the dial function
  // returns after the cancellation.
  void CancelDial(const core::peer::ID& p);
  // Cancels every running dial (the swarm is closing).
  void CancelAll();

  // Number of peers with a merged dial held by some caller (for tests).
  size_t ActiveDials() const;
  // Number of callers holding the peer's merged dial (for tests).
  int Holders(const core::peer::ID& p) const;

 private:
  struct ActiveDial;
  std::shared_ptr<ActiveDial> getActiveDial(const core::peer::ID& p);
  void decref(const std::shared_ptr<ActiveDial>& ad);

  DialFunc dialFunc_;
  mutable platform::concurrency::Mutex dialsLk_;
  std::unordered_map<core::peer::ID, std::shared_ptr<ActiveDial>, core::peer::IDHash> dials_
      GUARDED_BY(dialsLk_);
  // Dial coroutines still running; the destructor waits for them.
  platform::concurrency::WaitGroup running_;
};

}  // namespace p2p::swarm
