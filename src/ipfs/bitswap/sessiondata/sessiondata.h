// What a session and its helpers hand each other: the ranked peers of a session, the groups of
// wants it deals out to them, and the interfaces through which a session reaches the want
// manager and its peer manager, and through which a session's peer manager finds providers.
// Every waiting call is a coroutine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/core/peer/peer.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"

namespace ipfs::bitswap::sessiondata {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::cid::Cid;

struct OptimizedPeer {
  ID Peer;
  double OptimizationRating = 0;
};

struct PartialRequest {
  std::vector<ID> Peers;
  std::vector<Cid> Keys;
};

// The want manager as a session sees it; no peers means every connected peer.
class WantManager {
 public:
  virtual ~WantManager() = default;
  virtual cc::Task<void> WantBlocks(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) = 0;
  virtual cc::Task<void> CancelWants(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) = 0;
  // The session has received the blocks of `ks`: its wants for them go, as a broadcast cancel.
  // A want manager that knows the other sessions' wants also hands the keys some other session
  // still wants to the path that offers stored blocks to sessions (see the want manager).
  virtual cc::Task<void> CancelReceived(cc::Context ctx, std::vector<Cid> ks, uint64_t ses) {
    return CancelWants(std::move(ctx), std::move(ks), {}, ses);
  }
};

// A session's peer manager. `peers` absent (nullopt) is a broadcast, present and empty is not.
class PeerManager {
 public:
  virtual ~PeerManager() = default;
  virtual void FindMorePeers(const cc::Context& ctx, const Cid& c) = 0;
  virtual cc::Task<std::vector<OptimizedPeer>> GetOptimizedPeers() = 0;
  virtual cc::Task<void> RecordCancels(std::vector<Cid> ks) = 0;
  virtual cc::Task<void> RecordPeerRequests(std::optional<std::vector<ID>> peers, std::vector<Cid> ks) = 0;
  virtual cc::Task<void> RecordPeerResponse(ID p, std::vector<Cid> ks) = 0;
  // `p` has no connection left: it leaves the session's peers until it answers again.
  virtual cc::Task<void> RemovePeer(ID p) { co_return; }
  // Whether `p` is one of the session's peers (all of them, not only the ranked ones).
  virtual cc::Task<bool> HasPeer(ID p) {
    auto t = GetOptimizedPeers();
    for (const auto& op : co_await std::move(t))
      if (op.Peer == p) co_return true;
    co_return false;
  }
};

// Where a session's peer manager finds providers: a stream of connected providers of `c`.
class PeerProviderFinder {
 public:
  virtual ~PeerProviderFinder() = default;
  virtual cc::Task<cc::Chan<ID>> FindProvidersAsync(cc::Context ctx, Cid c) = 0;
};

}  // namespace ipfs::bitswap::sessiondata
