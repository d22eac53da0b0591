// An asynchronous listing of links: one producer task sends results on an unbuffered channel
// and closes it at the end. The producer runs on the shared blocking-work pool (it reads
// blocks, which may wait on disk), not on a thread of its own. The stream owns the task:
// dropping the stream cancels the task's context (a pending send gives up) and waits for it
// to return, so a consumer that stops early leaves nothing running behind it and gives the
// pool's thread back at once.
//
// A producer holds a pool thread while its consumer has not taken the next result; a
// consumer that keeps many listings open at once without reading them (more than the pool
// has threads) makes further listings, and other blocking work, wait until it reads or drops
// one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs {

using platform::unixfs::LinkResult;

class LinkStream {
 public:
  using Emit = std::function<bool(LinkResult)>;
  // Starts `produce` on the blocking pool under a context derived from `ctx`. `produce`
  // hands each result to the emit function, which answers false once the context has ended
  // (the result is then dropped and the producer should stop). Call from a thread outside
  // the shared pools.
  LinkStream(const platform::concurrency::Context& ctx,
             std::function<void(const platform::concurrency::Context&, const Emit&)> produce) {
    namespace cc = platform::concurrency;
    auto [c, cancel] = cc::WithCancel(ctx);
    cancel_ = cancel;
    ch_ = cc::Chan<LinkResult>::Make(0);
    done_ = cc::Chan<cc::Empty>::Make();
    cc::PostBlocking([ch = ch_, done = done_, c = c, cancel = cancel, produce = std::move(produce)] {
      Emit emit = [&](LinkResult r) {
        if (c.Err()) return false;
        bool sent = false;
        cc::Select().Send(ch, std::move(r), [&] { sent = true; }).Done(c).Run();
        return sent;
      };
      produce(c, emit);
      cancel();
      ch.Close();
      done.Close();
    });
  }
  ~LinkStream() {
    cancel_();
    done_.Recv();
  }
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // The results; closed after the last one.
  const platform::concurrency::Chan<LinkResult>& Results() const { return ch_; }

 private:
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Chan<LinkResult> ch_;
  // Closed once the producer has returned.
  platform::concurrency::Chan<platform::concurrency::Empty> done_;
};

}  // namespace ipfs::unixfs
