// An asynchronous listing of links: one producer task sends results on an unbuffered channel
// and closes it at the end. The stream owns the task: dropping the stream cancels the task's
// context (a pending send gives up) and joins it, so a consumer that stops early leaves nothing
// running behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/concurrency/chan.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs {

using platform::unixfs::LinkResult;

class LinkStream {
 public:
  using Emit = std::function<bool(LinkResult)>;
  // Starts `produce` on a task of its own under a context derived from `ctx`. `produce` hands
  // each result to the emit function, which answers false once the context has ended (the
  // result is then dropped and the producer should stop).
  LinkStream(const platform::concurrency::Context& ctx, std::string name,
             std::function<void(const platform::concurrency::Context&, const Emit&)> produce) {
    auto [c, cancel] = platform::concurrency::WithCancel(ctx);
    cancel_ = cancel;
    ch_ = platform::concurrency::Chan<LinkResult>::Make(0);
    auto ch = ch_;
    thread_ = platform::concurrency::Thread(
        std::move(name), [ch, c = c, cancel = cancel, produce = std::move(produce)] {
          Emit emit = [&](LinkResult r) {
            if (c.Err()) return false;
            bool sent = false;
            platform::concurrency::Select()
                .Send(ch, std::move(r), [&] { sent = true; })
                .Done(c)
                .Run();
            return sent;
          };
          produce(c, emit);
          cancel();
          ch.Close();
        });
  }
  ~LinkStream() {
    cancel_();
    thread_.Join();
  }
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // The results; closed after the last one.
  const platform::concurrency::Chan<LinkResult>& Results() const { return ch_; }

 private:
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Chan<LinkResult> ch_;
  platform::concurrency::Thread thread_;
};

}  // namespace ipfs::unixfs
