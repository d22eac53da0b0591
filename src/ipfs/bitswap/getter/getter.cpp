#include "ipfs/bitswap/getter/getter.h"

#include <unordered_set>

#include "ipfs/log/eventlog.h"
#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::getter {

using cc::Chan;
using cc::Task;

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap"));
  return *log;
}

// Waits on the fetch's stream; `sel` semantics shared by both forms.
struct Outcome {
  Block block;
  bool got = false;
  bool closed = false;
  bool parentDone = false;
};

Result<Block> Resolve(const Outcome& o, const cc::Context& p, const cc::Context& derived) {
  if (o.got) return o.block;
  if (o.closed) {
    if (auto err = derived.Err()) return std::unexpected(*err);
    return std::unexpected(ErrPromiseClosed());
  }
  return std::unexpected(p.Err().value_or(cc::Canceled()));
}

void Wait(cc::Select& sel, Outcome& o, const Chan<Block>& promise, const cc::Context& p) {
  sel.Recv(promise, [&o](Block b, bool ok) {
       if (ok) {
         o.block = std::move(b);
         o.got = true;
       } else {
         o.closed = true;
       }
     })
      .Done(p, [&o] { o.parentDone = true; });
}
}  // namespace

const platform::Error& ErrPromiseClosed() {
  static const auto* e = new platform::Error("promise channel was closed");
  return *e;
}

Result<Block> SyncGetBlock(const cc::Context& p, const Cid& k, const GetBlocksFunc& fget) {
  if (!k.Defined()) {
    Log()->Error("undefined cid in GetBlock");
    return std::unexpected(platform::blockstore::ErrNotFound());
  }
  auto [ctx, cancel] = cc::WithCancel(p);
  struct Cancel {
    cc::CancelFunc& f;
    ~Cancel() { f(); }
  } atEnd{cancel};
  auto promise = fget(ctx, {k});
  if (!promise) return std::unexpected(promise.error());
  Outcome o;
  cc::Select sel;
  Wait(sel, o, *promise, p);
  sel.Run();
  return Resolve(o, p, ctx);
}

namespace {
Task<Result<Block>> AsyncSyncGetBlockImpl(cc::Context p, Cid k, AsyncGetBlocksFunc fget) {
  if (!k.Defined()) {
    Log()->Error("undefined cid in GetBlock");
    co_return std::unexpected(platform::blockstore::ErrNotFound());
  }
  auto [ctx, cancel] = cc::WithCancel(p);
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } atEnd{cancel};
  auto op = fget(ctx, {k});
  auto promise = co_await std::move(op);
  if (!promise) co_return std::unexpected(promise.error());
  Outcome o;
  {
    cc::Select sel;
    Wait(sel, o, *promise, p);
    auto run = cc::AsyncRun(sel);
    co_await std::move(run);
  }
  co_return Resolve(o, p, ctx);
}

// Forwards the subscription's blocks to `out` until it closes or a context ends, then cancels
// the wants still open.
Task<void> handleIncoming(cc::Context ctx, cc::Context sessctx, std::unordered_set<Cid> remaining,
                          Chan<Block> in, Chan<Block> out, CancelWantsFunc cancelWants) {
  auto [derived, cancel] = cc::WithCancel(ctx);
  for (;;) {
    bool stop = false;
    Block got;
    {
      cc::Select sel;
      sel.Recv(in, [&](Block b, bool ok) {
           if (!ok) {
             stop = true;
             return;
           }
           got = std::move(b);
         })
          .Done(derived, [&stop] { stop = true; })
          .Done(sessctx, [&stop] { stop = true; });
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (stop) break;
    remaining.erase(got.Cid());
    {
      cc::Select sel;
      sel.Send(out, std::move(got)).Done(derived, [&stop] { stop = true; }).Done(sessctx, [&stop] {
        stop = true;
      });
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (stop) break;
  }
  cancel();
  out.Close();
  if (cancelWants) cancelWants(std::vector<Cid>(remaining.begin(), remaining.end()));
}

Task<Result<Chan<Block>>> AsyncGetBlocksImpl(cc::Context ctx, cc::Context sessctx, std::vector<Cid> keys,
                                             notifications::PubSub* ps, WantFunc want,
                                             CancelWantsFunc cancelWants) {
  auto out = Chan<Block>::Make();
  if (keys.empty()) {
    out.Close();
    co_return out;
  }
  // Subscribed before any want leaves, so a block that comes at once is not missed.
  auto sub = ps->AsyncSubscribe(ctx, keys);
  Chan<Block> promise = co_await std::move(sub);
  std::unordered_set<Cid> remaining;
  for (const Cid& k : keys) {
    Log()->Event(ctx, "Bitswap.GetBlockRequest.Start",
                 {ipfs::log::Loggable([k] { return ipfs::log::Metadata{{"cid", k.String()}}; })});
    remaining.insert(k);
  }
  if (want) want(ctx, keys);
  // On the caller's own loop, where the task that reads the stream usually runs too: each
  // block the handler hands over then wakes no other thread.
  auto here = co_await cc::CurrentExecutor();
  cc::Spawn(here, handleIncoming(ctx, sessctx, std::move(remaining), promise, out, std::move(cancelWants)));
  co_return out;
}
}  // namespace

Task<Result<Block>> AsyncSyncGetBlock(const cc::Context& p, const Cid& k, AsyncGetBlocksFunc fget) {
  return AsyncSyncGetBlockImpl(p, k, std::move(fget));
}

Task<Result<Chan<Block>>> AsyncGetBlocks(const cc::Context& ctx, const cc::Context& sessctx,
                                         const std::vector<Cid>& keys, notifications::PubSub& ps,
                                         WantFunc want, CancelWantsFunc cancelWants) {
  return AsyncGetBlocksImpl(ctx, sessctx, keys, &ps, std::move(want), std::move(cancelWants));
}

}  // namespace ipfs::bitswap::getter
