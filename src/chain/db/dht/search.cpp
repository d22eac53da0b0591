#include "chain/db/dht/search.h"

#include <mutex>
#include <set>

#include "platform/error.h"

namespace chain::db::dht {

namespace {

struct SearchState {
  std::mutex mu;
  std::set<std::string> searched;                       // guarded by mu
  std::map<std::string, std::set<std::string>> peers;   // guarded by mu
};

SearchState& State() {
  static SearchState s;
  return s;
}

// The crawler's peer request; refused while no crawler runs.
platform::Result<void> GetPeers(const std::string& /*hash*/) {
  return platform::Err("dht is not ready");
}

}  // namespace

void SeachHash(const std::vector<std::string>& hashes) {
  SearchState& s = State();
  std::lock_guard lock(s.mu);
  for (const auto& h : hashes) {
    s.searched.insert(h);
    (void)GetPeers(h);  // the refusal is ignored: peers arrive when a crawler runs
  }
}

std::map<std::string, int64_t> QueryHashSearchInfor(const std::vector<std::string>& hashes) {
  SearchState& s = State();
  std::lock_guard lock(s.mu);
  std::map<std::string, int64_t> out;
  for (const auto& h : hashes) {
    auto it = s.peers.find(h);
    out[h] = it == s.peers.end() ? 0 : int64_t(it->second.size());
  }
  return out;
}

}  // namespace chain::db::dht
