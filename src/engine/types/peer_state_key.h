// The peer data slot in which the consensus reactor keeps its picture of each peer's progress.
// The mempool and evidence reactors read the same slot for the peer's consensus height, so the
// slot holds the narrow reader below (a std::shared_ptr<const PeerHeightReader>), not the
// consensus type itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::types {

inline constexpr std::string_view PeerStateKey = "ConsensusReactor.peerState";

class PeerHeightReader {
 public:
  virtual ~PeerHeightReader() = default;
  // The peer's consensus height as last reported by the peer.
  virtual int64_t GetHeight() const = 0;
};

}  // namespace engine::types
