// The publish-subscribe view of the core API. Every call first needs the node's
// publish-subscribe service ("experimental pubsub feature not enabled. Run daemon with
// --enable-pubsub-experiment to use.") and then an online node (ErrOffline()).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/core/coreapi/coreapi.h"
#include "p2p/core/peer/peer.h"

namespace p2p::pubsub {
class Subscription;
struct Message;
}  // namespace p2p::pubsub

namespace ipfs::core::coreapi {

const Error& ErrPubsubDisabled();

// One received message.
class PubSubMessage {
 public:
  explicit PubSubMessage(std::shared_ptr<const p2p::pubsub::Message> m) : msg_(std::move(m)) {}
  // The author's ID bytes taken as a peer ID.
  p2p::core::peer::ID From() const;
  Bytes Data() const;
  Bytes Seq() const;
  std::vector<std::string> Topics() const;

 private:
  std::shared_ptr<const p2p::pubsub::Message> msg_;
};

// A subscription; its discovery (when asked for) runs on a thread the subscription owns, which
// Close (or destruction) stops and joins.
class PubSubSubscription {
 public:
  PubSubSubscription(std::shared_ptr<p2p::pubsub::Subscription> sub, cc::CancelFunc cancel);
  ~PubSubSubscription();
  PubSubSubscription(const PubSubSubscription&) = delete;
  PubSubSubscription& operator=(const PubSubSubscription&) = delete;
  // The next message; "subscription cancelled" after Close, the context's error when it ends.
  Result<PubSubMessage> Next(const Context& ctx);
  Result<void> Close();

 private:
  friend class PubSubAPI;
  std::shared_ptr<p2p::pubsub::Subscription> sub_;
  cc::CancelFunc cancel_;
  cc::Thread discovery_;
};

class PubSubAPI {
 public:
  explicit PubSubAPI(const CoreAPI& api) : api_(api) {}
  // The subscribed topics.
  Result<std::vector<std::string>> Ls(const Context& ctx) const;
  // The peers of the service; only those subscribed to `topic` when it is not empty.
  Result<std::vector<p2p::core::peer::ID>> Peers(const Context& ctx,
                                                 const std::string& topic = "") const;
  Result<void> Publish(const Context& ctx, const std::string& topic, ByteView data) const;
  // With `discover`, also looks for other subscribers in the background: stores the block
  // "floodsub:<topic>", finds up to 10 of its providers and connects to each (10 s a
  // connection). The search works under the node's context, not the caller's.
  Result<std::unique_ptr<PubSubSubscription>> Subscribe(const Context& ctx,
                                                        const std::string& topic,
                                                        bool discover = false) const;

 private:
  Result<void> checkNode() const;
  const CoreAPI& api_;
};

}  // namespace ipfs::core::coreapi
