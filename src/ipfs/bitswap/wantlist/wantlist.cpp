#include "ipfs/bitswap/wantlist/wantlist.h"

#include <algorithm>

namespace ipfs::bitswap::wantlist {

void SortEntries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Priority > b.Priority; });
}

bool Wantlist::Add(const Cid& c, int64_t priority) {
  return set_.try_emplace(c, Entry{c, priority}).second;
}

bool Wantlist::Remove(const Cid& c) { return set_.erase(c) > 0; }

std::pair<Entry, bool> Wantlist::Contains(const Cid& c) const {
  auto it = set_.find(c);
  if (it == set_.end()) return {Entry{}, false};
  return {it->second, true};
}

std::vector<Entry> Wantlist::Entries() const {
  std::vector<Entry> out;
  out.reserve(set_.size());
  for (const auto& [c, e] : set_) out.push_back(e);
  return out;
}

std::vector<Entry> Wantlist::SortedEntries() const {
  auto out = Entries();
  SortEntries(out);
  return out;
}

bool SessionTrackedWantlist::Add(const Cid& c, int64_t priority, uint64_t ses) {
  auto [it, added] = set_.try_emplace(c);
  if (added) it->second.entry = Entry{c, priority};
  it->second.sesTrk.insert(ses);
  return added;
}

bool SessionTrackedWantlist::Remove(const Cid& c, uint64_t ses) {
  auto it = set_.find(c);
  if (it == set_.end()) return false;
  it->second.sesTrk.erase(ses);
  if (!it->second.sesTrk.empty()) return false;
  set_.erase(it);
  return true;
}

std::pair<Entry, bool> SessionTrackedWantlist::Contains(const Cid& c) const {
  auto it = set_.find(c);
  if (it == set_.end()) return {Entry{}, false};
  return {it->second.entry, true};
}

std::vector<Entry> SessionTrackedWantlist::Entries() const {
  std::vector<Entry> out;
  out.reserve(set_.size());
  for (const auto& [c, e] : set_) out.push_back(e.entry);
  return out;
}

std::vector<Entry> SessionTrackedWantlist::SortedEntries() const {
  auto out = Entries();
  SortEntries(out);
  return out;
}

void SessionTrackedWantlist::CopyWants(SessionTrackedWantlist& target) const {
  for (const auto& [c, e] : set_) {
    for (uint64_t ses : e.sesTrk) target.AddEntry(e.entry, ses);
  }
}

}  // namespace ipfs::bitswap::wantlist
