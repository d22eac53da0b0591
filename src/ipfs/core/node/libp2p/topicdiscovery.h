// The node's topic discovery, handed to its publish-subscribe service: discovery by the
// routing's content routing (a topic's namespace becomes a content identifier that is provided
// and looked up), behind a backoff discovery so that a namespace is searched at most once per
// backoff delay (60 s to 1 h, full jitter, time unit 1 s, base 5, no offset, with a random
// source of its own seeded from the process-wide one).
//
// Close ends the searches still running and waits for them: call it after the service that
// uses the discovery has closed, from a thread outside the network pool.
#pragma once

#include <memory>

#include "p2p/core/routing/routing.h"
#include "p2p/discovery/backoffcache.h"
#include "p2p/discovery/discovery.h"
#include "platform/error.h"

namespace ipfs::core::node::libp2p {

class TopicDiscovery final : public p2p::discovery::Discovery {
 public:
  // `routing` stays alive with the discovery.
  static platform::Result<std::shared_ptr<TopicDiscovery>> New(
      std::shared_ptr<p2p::core::routing::ContentRouting> routing);
  ~TopicDiscovery() override;

  platform::Result<p2p::discovery::Duration> Advertise(const platform::concurrency::Context& ctx, const std::string& ns,
                                                       const std::vector<p2p::discovery::Option>& opts) override;
  platform::Result<platform::concurrency::Chan<p2p::core::peer::AddrInfo>> FindPeers(
      const platform::concurrency::Context& ctx, const std::string& ns,
      const std::vector<p2p::discovery::Option>& opts) override;
  void Close();

 private:
  explicit TopicDiscovery(std::shared_ptr<p2p::core::routing::ContentRouting> routing);
  std::shared_ptr<p2p::core::routing::ContentRouting> routing_;
  p2p::discovery::RoutingDiscovery byRouting_;
  std::shared_ptr<p2p::discovery::BackoffDiscovery> backoff_;
};

}  // namespace ipfs::core::node::libp2p
