#include "chain/db/dht/search.h"

#include <mutex>
#include <set>

#include "chain/db/dht/krpc.h"

namespace chain::db::dht {

namespace {

struct SearchState {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> hashPeerMap;  // guarded by mu; never written
};

SearchState& State() {
  static SearchState s;
  return s;
}

}  // namespace

// The package's crawler would be asked for each hash; nothing in this system starts one, so a
// search does nothing and every hash reads 0 peers.
void SeachHash(const std::vector<std::string>& hashes) { (void)hashes; }

std::map<std::string, int64_t> QueryHashSearchInfor(const std::vector<std::string>& hashes) {
  SearchState& s = State();
  std::lock_guard lock(s.mu);
  std::map<std::string, int64_t> out;
  for (const auto& h : hashes) {
    auto it = s.hashPeerMap.find(h);
    out[h] = it == s.hashPeerMap.end() ? 0 : int64_t(it->second.size());
  }
  return out;
}

}  // namespace chain::db::dht
