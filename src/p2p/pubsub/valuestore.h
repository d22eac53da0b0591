// A value store over publish-subscribe: each key has the topic "/record/" followed by the
// unpadded base64url of the key. Putting a value publishes it there; every node subscribed to
// the topic checks it with the validator and keeps it when it is better than what it holds
// (the validator's choice). Reading a key subscribes to its topic, so later publications reach
// this node; until one arrives the key is not found here. Values held for subscribed topics are
// published again every Rebroadcast period, so nodes that subscribe later learn them.
//
// Each subscribed topic is read by one coroutine on the network pool; Close ends them and the
// rebroadcasting, and waits. The router must outlive the store. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/core/routing/routing.h"
#include "p2p/pubsub/pubsub.h"
#include "p2p/record/validator.h"

namespace p2p::pubsub {

// "/record/" + unpadded base64url of `key`.
std::string KeyToTopic(std::string_view key);

class PubsubValueStore final : public core::routing::ValueStore,
                               public std::enable_shared_from_this<PubsubValueStore> {
 public:
  static platform::Result<std::shared_ptr<PubsubValueStore>> New(
      std::shared_ptr<PubSub> ps, std::shared_ptr<record::Validator> validator,
      std::chrono::nanoseconds rebroadcast = std::chrono::minutes(1), platform::log::Logger log = {});
  ~PubsubValueStore() override;

  platform::Result<platform::Bytes> GetValue(const platform::concurrency::Context& ctx, std::string_view key,
                                             const std::vector<core::routing::Option>& opts = {}) override;
  platform::Result<void> PutValue(const platform::concurrency::Context& ctx, std::string_view key,
                                  platform::ByteView value,
                                  const std::vector<core::routing::Option>& opts = {}) override;
  // The value held now, if any, then the channel closes.
  platform::Result<platform::concurrency::Chan<platform::Bytes>> SearchValue(
      const platform::concurrency::Context& ctx, std::string_view key,
      const std::vector<core::routing::Option>& opts = {}) override;

  // Whether the key's topic is subscribed.
  bool Subscribed(std::string_view key);
  // The keys whose topics are subscribed, in key order.
  std::vector<std::string> GetSubscriptions();
  // Leaves the key's topic: its reader ends and its value is no longer published again (a
  // later read subscribes anew). False when the key was not subscribed; fails once closed.
  platform::Result<bool> Cancel(std::string_view key);
  void Close();

 private:
  PubsubValueStore(std::shared_ptr<PubSub> ps, std::shared_ptr<record::Validator> validator,
                   std::chrono::nanoseconds rebroadcast, platform::log::Logger log);
  platform::Result<void> subscribe(const std::string& key);
  // Keeps `value` for `key` when it is valid and better than the one held; true when kept.
  bool offer(const std::string& key, const platform::Bytes& value);
  platform::concurrency::Task<void> readTopic(std::string key, std::shared_ptr<Subscription> sub);
  platform::concurrency::Task<void> rebroadcastLoop();
  void spawn(platform::concurrency::Task<void> task);

  std::shared_ptr<PubSub> ps_;
  std::shared_ptr<record::Validator> validator_;
  std::chrono::nanoseconds rebroadcast_;
  platform::log::Logger log_;
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::WaitGroup tasks_;

  std::mutex mu_;
  bool closed_ = false;                                          // guarded by mu_
  std::map<std::string, std::shared_ptr<Subscription>> subs_;   // guarded by mu_; by key
  std::map<std::string, platform::Bytes> values_;               // guarded by mu_
};

}  // namespace p2p::pubsub
