// Want lists: wanted blocks by CID, each with a priority (larger is served first).
//
// `Wantlist` is what the decision engine keeps per partner: the blocks that peer wants from
// this node. `SessionTrackedWantlist` also records which sessions want each block, so a want
// stays while any session still wants it; Add and Remove report the transitions of the set of
// wanted CIDs (Add true only for the first session, Remove true only when the last session
// gives a CID up), which is when a sender puts a want or a cancel on the wire. On both kinds
// a CID keeps the priority it was first added with.
//
// The lists have no lock: their owner (a ledger, a message queue, the want manager's loop)
// uses one at a time.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/cid/cid.h"

namespace ipfs::bitswap::wantlist {

using platform::cid::Cid;

struct Entry {
  platform::cid::Cid Cid;
  int64_t Priority = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Highest priority first; equal priorities keep the order they came in (a stable sort).
void SortEntries(std::vector<Entry>& entries);

class Wantlist {
 public:
  // Adds the CID unless present (an entry present keeps its priority); true when added.
  bool Add(const Cid& c, int64_t priority);
  bool AddEntry(const Entry& e) { return Add(e.Cid, e.Priority); }
  // True when the CID was present.
  bool Remove(const Cid& c);
  // The entry and true, or an empty entry and false.
  std::pair<Entry, bool> Contains(const Cid& c) const;
  std::vector<Entry> Entries() const;
  std::vector<Entry> SortedEntries() const;
  size_t Len() const { return set_.size(); }

 private:
  std::unordered_map<Cid, Entry> set_;
};

class SessionTrackedWantlist {
 public:
  // CID absent: adds it wanted by `ses`, true. Present: adds `ses` to its sessions, false.
  bool Add(const Cid& c, int64_t priority, uint64_t ses);
  bool AddEntry(const Entry& e, uint64_t ses) { return Add(e.Cid, e.Priority, ses); }
  // Takes `ses` off the CID; true only when that leaves no session and the entry goes.
  bool Remove(const Cid& c, uint64_t ses);
  std::pair<Entry, bool> Contains(const Cid& c) const;
  std::vector<Entry> Entries() const;
  std::vector<Entry> SortedEntries() const;
  // CIDs, not sessions.
  size_t Len() const { return set_.size(); }
  // Adds every (CID, session) pair of this list to `target`; CIDs it holds keep its priority.
  void CopyWants(SessionTrackedWantlist& target) const;

 private:
  struct sessionTrackedEntry {
    Entry entry;
    std::unordered_set<uint64_t> sesTrk;
  };
  std::unordered_map<Cid, sessionTrackedEntry> set_;
};

}  // namespace ipfs::bitswap::wantlist
