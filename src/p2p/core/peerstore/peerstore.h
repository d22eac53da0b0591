// Peer store constants: how long an address of a peer is kept, by where it came from.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/error.h"

namespace p2p::core::peerstore {

const platform::Error& ErrNotFound();  // "item not found"

using Duration = std::chrono::nanoseconds;

inline constexpr Duration AddressTTL = std::chrono::hours(1);
inline constexpr Duration TempAddrTTL = std::chrono::minutes(2);
inline constexpr Duration ProviderAddrTTL = std::chrono::minutes(10);
inline constexpr Duration RecentlyConnectedAddrTTL = std::chrono::minutes(10);
inline constexpr Duration OwnObservedAddrTTL = std::chrono::minutes(10);
// Effectively forever.
inline constexpr Duration PermanentAddrTTL = Duration(INT64_MAX);
inline constexpr Duration ConnectedAddrTTL = Duration(INT64_MAX - 1);

}  // namespace p2p::core::peerstore
