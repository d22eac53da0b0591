// The DHT view of the core API: a peer's addresses, the providers of a path's block, and
// announcing local blocks. Every call runs the node's online check first; an offline view of
// an online node has no routing and refuses with "routing system in offline mode".
#pragma once

#include "ipfs/core/coreapi/coreapi.h"
#include "p2p/core/peer/peer.h"

namespace ipfs::core::coreapi {

// "routing system in offline mode"
const Error& ErrOfflineRouting();

class DhtAPI {
 public:
  explicit DhtAPI(const CoreAPI& api) : api_(api) {}
  Result<p2p::core::peer::AddrInfo> FindPeer(const Context& ctx,
                                             const p2p::core::peer::ID& p) const;
  // The providers of the block `p` names, as the routing finds them: the channel closes after
  // `numProviders` of them, at the search's end or when `ctx` ends. A number below 1 fails
  // (after the path was resolved) with "number of providers must be greater than 0".
  Result<cc::Chan<p2p::core::peer::AddrInfo>> FindProviders(const Context& ctx, const Path& p,
                                                            int numProviders = 20) const;
  // Announces the block `p` names, which must be held locally ("block %s not found locally,
  // cannot provide"); with `recursive` every block of the local DAG below it, each once, each
  // announced before its block is read (a missing block ends it with the read's failure).
  Result<void> Provide(const Context& ctx, const Path& p, bool recursive = false) const;

 private:
  Result<p2p::core::routing::Routing*> routing() const;
  const CoreAPI& api_;
};

}  // namespace ipfs::core::coreapi
