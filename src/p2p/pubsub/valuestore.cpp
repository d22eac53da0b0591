#include "p2p/pubsub/valuestore.h"

#include "platform/concurrency/executor.h"
#include "platform/encoding/base64.h"

namespace p2p::pubsub {

namespace cc = platform::concurrency;
namespace rt = core::routing;
using platform::Bytes;
using platform::Result;

std::string KeyToTopic(std::string_view key) {
  return "/record/" + platform::encoding::Base64Encode(platform::AsBytes(key), platform::encoding::Base64Kind::RawURL);
}

PubsubValueStore::PubsubValueStore(std::shared_ptr<PubSub> ps, std::shared_ptr<record::Validator> validator,
                                   std::chrono::nanoseconds rebroadcast, platform::log::Logger log)
    : ps_(std::move(ps)), validator_(std::move(validator)), rebroadcast_(rebroadcast), log_(std::move(log)) {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Result<std::shared_ptr<PubsubValueStore>> PubsubValueStore::New(std::shared_ptr<PubSub> ps,
                                                                std::shared_ptr<record::Validator> validator,
                                                                std::chrono::nanoseconds rebroadcast,
                                                                platform::log::Logger log) {
  if (!ps) return platform::Err("pubsub value store: no router");
  if (!validator) return platform::Err("pubsub value store: no validator");
  if (rebroadcast <= std::chrono::nanoseconds::zero()) return platform::Err("pubsub value store: rebroadcast period must be positive");
  std::shared_ptr<PubsubValueStore> vs(new PubsubValueStore(std::move(ps), std::move(validator), rebroadcast, std::move(log)));
  vs->spawn(vs->rebroadcastLoop());
  return vs;
}

PubsubValueStore::~PubsubValueStore() { Close(); }

void PubsubValueStore::Close() {
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subs_);
  }
  cancel_();
  for (auto& [k, s] : subs) s->Cancel();
  tasks_.Wait();
}

void PubsubValueStore::spawn(cc::Task<void> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.Add(1);
  }
  auto run = [](PubsubValueStore* vs, cc::Task<void> t) -> cc::Task<void> {
    struct Done {
      PubsubValueStore* vs;
      ~Done() { vs->tasks_.Done(); }
    } done{vs};
    co_await std::move(t);
  };
  cc::Spawn(cc::ExecutorPool::Network().Executor(), run(this, std::move(task)));
}

Result<void> PubsubValueStore::subscribe(const std::string& key) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mu_);
    if (closed_) return platform::Err("pubsub value store: closed");
    if (subs_.count(key)) return {};
    auto s = ps_->Subscribe(KeyToTopic(key));
    if (!s) return std::unexpected(s.error());
    sub = *s;
    subs_.emplace(key, sub);
  }
  spawn(readTopic(key, sub));
  return {};
}

bool PubsubValueStore::Subscribed(std::string_view key) {
  std::lock_guard lock(mu_);
  return subs_.count(std::string(key)) > 0;
}

std::vector<std::string> PubsubValueStore::GetSubscriptions() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(subs_.size());
  for (const auto& [k, s] : subs_) keys.push_back(k);
  return keys;
}

Result<bool> PubsubValueStore::Cancel(std::string_view key) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mu_);
    if (closed_) return platform::Err("pubsub value store: closed");
    auto it = subs_.find(std::string(key));
    if (it == subs_.end()) return false;
    sub = std::move(it->second);
    subs_.erase(it);
  }
  // Outside the lock: the subscription's end closes its channel, which ends the topic's reader.
  sub->Cancel();
  return true;
}

bool PubsubValueStore::offer(const std::string& key, const Bytes& value) {
  if (auto v = validator_->Validate(key, value); !v) {
    log_.Debug("pubsub value store: dropping an invalid value", {{"error", v.error().Text()}});
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it != values_.end()) {
    if (it->second == value) return false;
    auto best = validator_->Select(key, {it->second, value});
    if (!best || *best != 1) return false;
    it->second = value;
    return true;
  }
  values_.emplace(key, value);
  return true;
}

cc::Task<void> PubsubValueStore::readTopic(std::string key, std::shared_ptr<Subscription> sub) {
  auto in = sub->Out();
  for (;;) {
    MessagePtr m;
    bool ok = false;
    cc::Select sel;
    sel.Recv(in, [&](MessagePtr v, bool more) {
      m = std::move(v);
      ok = more;
    });
    sel.Done(ctx_);
    co_await cc::AsyncRun(sel);
    if (!ok) co_return;
    offer(key, m->Msg.data);
  }
}

cc::Task<void> PubsubValueStore::rebroadcastLoop() {
  for (;;) {
    auto sl = cc::AsyncSleep(ctx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(rebroadcast_));
    if (!co_await std::move(sl)) co_return;
    std::vector<std::pair<std::string, Bytes>> held;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : values_)
        if (subs_.count(k)) held.emplace_back(k, v);
    }
    for (const auto& [k, v] : held) {
      if (auto r = ps_->Publish(KeyToTopic(k), v); !r)
        log_.Debug("pubsub value store: rebroadcast failed", {{"error", r.error().Text()}});
    }
  }
}

Result<Bytes> PubsubValueStore::GetValue(const cc::Context&, std::string_view key, const std::vector<rt::Option>& opts) {
  rt::Options o;
  if (auto r = o.Apply(opts); !r) return std::unexpected(r.error());
  std::string k(key);
  if (auto r = subscribe(k); !r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  auto it = values_.find(k);
  if (it == values_.end()) return std::unexpected(rt::ErrNotFound());
  return it->second;
}

Result<void> PubsubValueStore::PutValue(const cc::Context&, std::string_view key, platform::ByteView value,
                                        const std::vector<rt::Option>& opts) {
  rt::Options o;
  if (auto r = o.Apply(opts); !r) return r;
  std::string k(key);
  Bytes v(value.begin(), value.end());
  if (auto ok = validator_->Validate(k, v); !ok) return std::unexpected(ok.error());
  if (auto r = subscribe(k); !r) return r;
  if (!offer(k, v)) {
    // An older value than the one held is not spread; the same one is published again.
    std::lock_guard lock(mu_);
    auto it = values_.find(k);
    if (it == values_.end() || it->second != v) return {};
  }
  return ps_->Publish(KeyToTopic(k), v);
}

Result<cc::Chan<Bytes>> PubsubValueStore::SearchValue(const cc::Context& ctx, std::string_view key,
                                                      const std::vector<rt::Option>& opts) {
  auto out = cc::Chan<Bytes>::Make(1);
  auto v = GetValue(ctx, key, opts);
  if (!v && !v.error().Is(rt::ErrNotFound())) return std::unexpected(v.error());
  if (v) out.TrySend(std::move(*v));
  out.Close();
  return out;
}

}  // namespace p2p::pubsub
