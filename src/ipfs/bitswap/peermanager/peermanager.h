// The peer manager: one peer queue per peer, made on demand, counting the peer's open
// connections. A peer's first connection hands its queue the broadcast wants; its last
// disconnection shuts the queue down. Wants sent to chosen peers reach (and if need be make)
// their queues; a queue made that way for a peer that has no connection is removed again as
// soon as it holds no want, so a target that never connects leaves nothing running.
//
// Owned by the want manager's loop: one caller at a time, no lock.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/bitswap/wantlist/wantlist.h"
#include "p2p/core/peer/peer.h"
#include "platform/concurrency/context.h"

namespace ipfs::bitswap::peermanager {

using p2p::core::peer::ID;

class PeerQueue {
 public:
  virtual ~PeerQueue() = default;
  virtual void AddMessage(const std::vector<message::Entry>& entries, uint64_t ses) = 0;
  virtual void AddWantlist(const wantlist::SessionTrackedWantlist& initialWants) = 0;
  virtual void Shutdown() = 0;
  virtual void Startup() = 0;
  // CIDs the queue has told its peer it wants.
  virtual size_t WantCount() = 0;
};

using PeerQueueFactory =
    std::function<std::shared_ptr<PeerQueue>(const platform::concurrency::Context&, const ID&)>;

class PeerManager {
 public:
  PeerManager(const platform::concurrency::Context& ctx, PeerQueueFactory createPeerQueue)
      : createPeerQueue_(std::move(createPeerQueue)), ctx_(ctx) {}
  ~PeerManager();

  void Connected(const ID& p, const wantlist::SessionTrackedWantlist& initialWants);
  // True when that was the peer's last connection (its queue is gone).
  bool Disconnected(const ID& p);
  void SendMessage(const std::vector<message::Entry>& entries, const std::vector<ID>& targets, uint64_t from);
  std::vector<ID> ConnectedPeers() const;
  // Shuts every queue down (the exchange is stopping).
  void ShutdownAll();

 private:
  struct peerQueueInstance {
    int refcnt = 0;
    std::shared_ptr<PeerQueue> pq;
  };
  peerQueueInstance& getOrCreate(const ID& p);
  // Removes a queue whose peer has no connection once it holds no want.
  void dropIfIdle(const ID& p);

  std::unordered_map<ID, peerQueueInstance, p2p::core::peer::IDHash> peerQueues_;
  PeerQueueFactory createPeerQueue_;
  platform::concurrency::Context ctx_;
};

}  // namespace ipfs::bitswap::peermanager
