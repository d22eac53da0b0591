// The DHT keyspace: every key and every peer ID is placed by the SHA-256 of its bytes, and the
// distance between two places is their XOR read as a 256-bit big-endian number. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/core/peer/peer.h"

namespace p2p::kaddht::kbucket {

using Key = std::array<uint8_t, 32>;

// The place of a key (raw bytes) or of a peer ID (its multihash bytes).
Key ConvertKey(std::string_view key);
inline Key ConvertPeerID(const core::peer::ID& id) { return ConvertKey(id.raw()); }

Key Xor(const Key& a, const Key& b);
// The number of leading bits `a` and `b` share (256 when equal).
int CommonPrefixLen(const Key& a, const Key& b);
// True when `a` is strictly closer to `target` than `b`.
bool Closer(const Key& a, const Key& b, const Key& target);

// `peers` ordered by distance to `target`, nearest first; ties keep their order.
void SortByDistance(std::vector<core::peer::ID>& peers, const Key& target);

}  // namespace p2p::kaddht::kbucket
