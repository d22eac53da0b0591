#include "ipfs/bitswap/notifications/notifications.h"

#include <atomic>
#include <string>

#include "platform/concurrency/once.h"
#include "platform/concurrency/topic_hub.h"
#include "platform/concurrency/waitgroup.h"

namespace ipfs::bitswap::notifications {

using cc::Chan;
using cc::Empty;
using cc::Task;

namespace {

std::vector<std::string> Topics(const std::vector<Cid>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const Cid& c : keys) out.push_back(c.KeyString());
  return out;
}

class impl final : public PubSub {
 public:
  impl() : closed_(Chan<Empty>::Make()) {}
  ~impl() override {
    Shutdown();
    // Forwarders stop at the shutdown; the hub must outlive their last Unsub.
    forwarders_.Wait();
  }

  void Publish(const Block& b) override {
    if (Closed()) return;
    wrapped_.Publish(b.Cid().KeyString(), b);
  }
  Task<void> AsyncPublish(const Block& b) override {
    if (Closed()) return Nothing();
    return wrapped_.AsyncPublish(b.Cid().KeyString(), b);
  }

  Chan<Block> Subscribe(const cc::Context& ctx, const std::vector<Cid>& keys) override {
    auto [out, q] = Streams(keys.size());
    if (keys.empty() || Closed()) {
      out.Close();
      return out;
    }
    wrapped_.SubOnceEach(q, Topics(keys));
    StartForwarder(ctx, q, out);
    return out;
  }
  Task<Chan<Block>> AsyncSubscribe(const cc::Context& ctx, const std::vector<Cid>& keys) override {
    return AsyncSubscribeImpl(this, ctx, keys);
  }

  void Shutdown() override {
    once_.Do([this] {
      closed_.Close();
      wrapped_.Shutdown();
    });
  }

 private:
  // closed_ only ever closes: a ready receive means shut down.
  bool Closed() const { return closed_.TryRecv().has_value(); }

  static Task<void> Nothing() { co_return; }

  static std::pair<Chan<Block>, Chan<Block>> Streams(size_t n) {
    return {Chan<Block>::Make(n), Chan<Block>::Make(n)};
  }

  static Task<Chan<Block>> AsyncSubscribeImpl(impl* self, cc::Context ctx, std::vector<Cid> keys) {
    auto [out, q] = Streams(keys.size());
    if (keys.empty() || self->Closed()) {
      out.Close();
      co_return out;
    }
    auto op = self->wrapped_.AsyncSubOnceEach(q, Topics(keys));
    co_await std::move(op);
    self->StartForwarder(ctx, q, out);
    co_return out;
  }

  void StartForwarder(const cc::Context& ctx, Chan<Block> q, Chan<Block> out) {
    forwarders_.Add(1);
    cc::Spawn(cc::ExecutorPool::Network().Executor(), Forward(this, ctx, std::move(q), std::move(out)));
  }

  // Moves the subscription's blocks to its stream until all came, the context ended or the
  // point shut down.
  static Task<void> Forward(impl* self, cc::Context ctx, Chan<Block> q, Chan<Block> out) {
    for (;;) {
      bool stop = false;
      Block got;
      cc::Select sel;
      sel.Done(ctx, [&stop] { stop = true; })
          .Recv(self->closed_, [&stop] { stop = true; })
          .Recv(q, [&](Block b, bool ok) {
            if (!ok) {
              stop = true;
              return;
            }
            got = std::move(b);
          });
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
      if (stop) break;
      // The stream holds a place for every key and each topic delivers once: never full.
      out.TrySend(std::move(got));
    }
    out.Close();
    if (!self->Closed()) {
      auto op = self->wrapped_.AsyncUnsub(q);
      co_await std::move(op);
    }
    self->forwarders_.Done();
  }

  Chan<Empty> closed_;
  cc::Once once_;
  cc::WaitGroup forwarders_;
  cc::TopicHub<Block> wrapped_;
};

}  // namespace

std::unique_ptr<PubSub> New() { return std::make_unique<impl>(); }

}  // namespace ipfs::bitswap::notifications
