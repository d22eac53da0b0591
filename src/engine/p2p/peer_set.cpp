#include "engine/p2p/peer_set.h"

namespace engine::p2p {

using platform::concurrency::ScopedLock;

namespace {
constexpr const char* kSwitchCodespace = "p2p/switch";
constexpr uint32_t kDuplicatePeerID = 1;
}  // namespace

platform::Error ErrSwitchDuplicatePeerID(const ID& id) {
  return platform::Error(kSwitchCodespace, kDuplicatePeerID, "duplicate peer ID " + id);
}
bool IsErrSwitchDuplicatePeerID(const platform::Error& e) {
  return e.Codespace() == kSwitchCodespace && e.Code() == kDuplicatePeerID;
}

PeerSet::PeerSet() {
  auto l = std::make_shared<std::vector<PeerPtr>>();
  l->reserve(256);
  list_ = std::move(l);
}

platform::Result<void> PeerSet::Add(const PeerPtr& peer) {
  ScopedLock lock(mtx_);
  if (lookup_.count(peer->ID())) return platform::Err(ErrSwitchDuplicatePeerID(peer->ID()));
  // Appending to a list that others may hold would change it under them: copy once.
  auto next = std::make_shared<std::vector<PeerPtr>>();
  next->reserve(std::max<size_t>(256, list_->size() + 1));
  *next = *list_;
  next->push_back(peer);
  lookup_[peer->ID()] = Item{peer, next->size() - 1};
  list_ = std::move(next);
  return {};
}

PeerPtr PeerSet::Get(const ID& id) const {
  ScopedLock lock(mtx_);
  auto it = lookup_.find(id);
  return it == lookup_.end() ? nullptr : it->second.peer;
}

bool PeerSet::Has(const ID& id) const {
  ScopedLock lock(mtx_);
  return lookup_.count(id) != 0;
}

bool PeerSet::HasIP(const IP& ip) const {
  ScopedLock lock(mtx_);
  for (const auto& [id, item] : lookup_) {
    if (item.peer->RemoteIP() == ip) return true;
  }
  return false;
}

PeerList PeerSet::List() const {
  ScopedLock lock(mtx_);
  return list_;
}

int PeerSet::Size() const {
  ScopedLock lock(mtx_);
  return static_cast<int>(list_->size());
}

bool PeerSet::Remove(const PeerPtr& peer) {
  ScopedLock lock(mtx_);
  auto it = lookup_.find(peer->ID());
  if (it == lookup_.end()) return false;
  size_t index = it->second.index;
  // A late stop of an earlier connection of the same node (its receive routine failing after
  // the peer was stopped and the node had connected again) must not drop the peer now listed.
  if ((*list_)[index] != peer) return false;
  auto next = std::make_shared<std::vector<PeerPtr>>(list_->begin(), list_->end() - 1);
  if (index != list_->size() - 1) {
    const PeerPtr& last = list_->back();
    (*next)[index] = last;
    lookup_[last->ID()].index = index;
  }
  lookup_.erase(it);
  list_ = std::move(next);
  return true;
}

}  // namespace engine::p2p
