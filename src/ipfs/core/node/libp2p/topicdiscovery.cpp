#include "ipfs/core/node/libp2p/topicdiscovery.h"

namespace ipfs::core::node::libp2p {

namespace discovery = p2p::discovery;
using namespace std::chrono_literals;

TopicDiscovery::TopicDiscovery(std::shared_ptr<p2p::core::routing::ContentRouting> routing)
    : routing_(std::move(routing)), byRouting_(*routing_) {}

platform::Result<std::shared_ptr<TopicDiscovery>> TopicDiscovery::New(
    std::shared_ptr<p2p::core::routing::ContentRouting> routing) {
  if (!routing) return platform::Err("topic discovery: no content routing");
  std::shared_ptr<TopicDiscovery> t(new TopicDiscovery(std::move(routing)));
  auto factory = discovery::NewExponentialBackoff(60s, 1h, discovery::FullJitter, 1s, 5.0, 0ns,
                                                  std::make_shared<discovery::Rand>(discovery::NewSeed()));
  auto b = discovery::BackoffDiscovery::New(t->byRouting_, std::move(factory));
  if (!b) return std::unexpected(b.error());
  t->backoff_ = *b;
  return t;
}

TopicDiscovery::~TopicDiscovery() { Close(); }

void TopicDiscovery::Close() {
  if (backoff_) backoff_->Close();
}

platform::Result<discovery::Duration> TopicDiscovery::Advertise(const platform::concurrency::Context& ctx,
                                                                const std::string& ns,
                                                                const std::vector<discovery::Option>& opts) {
  return backoff_->Advertise(ctx, ns, opts);
}

platform::Result<platform::concurrency::Chan<p2p::core::peer::AddrInfo>> TopicDiscovery::FindPeers(
    const platform::concurrency::Context& ctx, const std::string& ns, const std::vector<discovery::Option>& opts) {
  return backoff_->FindPeers(ctx, ns, opts);
}

}  // namespace ipfs::core::node::libp2p
