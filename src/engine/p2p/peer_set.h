// The table of connected peers, by node ID and as a list. `List` hands out an immutable
// snapshot without copying; a change replaces the snapshot, so a list once handed out never
// changes under its holder (it may still hold peers that have stopped since). Every operation
// takes the set's lock for its whole run; any thread may call them.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/p2p/peer.h"
#include "platform/concurrency/mutex.h"

namespace engine::p2p {

using PeerList = std::shared_ptr<const std::vector<PeerPtr>>;

// The read-only view given to peer filters and returned by the switch.
class IPeerSet {
 public:
  virtual ~IPeerSet() = default;
  virtual PeerPtr Get(const ID& id) const = 0;
  virtual bool Has(const ID& id) const = 0;
  virtual bool HasIP(const IP& ip) const = 0;
  virtual PeerList List() const = 0;
  virtual int Size() const = 0;
};

// "duplicate peer ID %v".
platform::Error ErrSwitchDuplicatePeerID(const ID& id);
bool IsErrSwitchDuplicatePeerID(const platform::Error& e);

class PeerSet final : public IPeerSet {
 public:
  PeerSet();
  // ErrSwitchDuplicatePeerID when a peer with the ID is present.
  platform::Result<void> Add(const PeerPtr& peer);
  PeerPtr Get(const ID& id) const override;
  bool Has(const ID& id) const override;
  // Whether a present peer's remote IP equals `ip` (IPv4 equals its mapped form).
  bool HasIP(const IP& ip) const override;
  PeerList List() const override;
  int Size() const override;
  // False when no peer with its ID is present. The last peer moves into the gap.
  bool Remove(const PeerPtr& peer);

 private:
  struct Item {
    PeerPtr peer;
    size_t index;
  };
  mutable platform::concurrency::Mutex mtx_;
  std::unordered_map<ID, Item> lookup_ GUARDED_BY(mtx_);
  PeerList list_ GUARDED_BY(mtx_);
};

}  // namespace engine::p2p
