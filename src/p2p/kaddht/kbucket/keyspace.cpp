#include "p2p/kaddht/kbucket/keyspace.h"

#include <algorithm>
#include <bit>

#include "platform/crypto/hash.h"

namespace p2p::kaddht::kbucket {

Key ConvertKey(std::string_view key) { return platform::crypto::Sha256(platform::AsBytes(key)); }

Key Xor(const Key& a, const Key& b) {
  Key out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t d = a[i] ^ b[i];
    if (d != 0) return int(i * 8) + std::countl_zero(d);
  }
  return int(a.size() * 8);
}

bool Closer(const Key& a, const Key& b, const Key& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

void SortByDistance(std::vector<core::peer::ID>& peers, const Key& target) {
  std::vector<std::pair<Key, core::peer::ID>> keyed;
  keyed.reserve(peers.size());
  for (auto& p : peers) keyed.emplace_back(Xor(ConvertPeerID(p), target), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < peers.size(); ++i) peers[i] = std::move(keyed[i].second);
}

}  // namespace p2p::kaddht::kbucket
