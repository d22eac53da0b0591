// This endpoint's own connection IDs for one session (the ones the peer puts in the destination
// field): issued to the peer in NEW_CONNECTION_ID frames up to the peer's limit (at most 6),
// registered with the packet handler map through the session's callbacks, retired when the
// peer asks, and removed or handed to a closed-session handler when the session closes.
//
// Threads: only the owning session uses it; no lock.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "quic/packet_handler_map.h"

namespace quic {

class connIDGenerator {
 public:
  // What the session wires to the packet handler map and its framer.
  struct callbacks {
    // Registers an ID for this session; returns its stateless reset token.
    std::function<StatelessResetToken(const ConnectionID&)> addConnectionID;
    std::function<void(const ConnectionID&)> removeConnectionID;
    std::function<void(const ConnectionID&)> retireConnectionID;
    std::function<void(const ConnectionID&, std::shared_ptr<packetHandler>)> replaceWithClosed;
    std::function<void(wire::FramePtr)> queueControlFrame;
  };

  connIDGenerator(ConnectionID initialConnectionID, ConnectionID initialClientDestConnID,
                  callbacks cb);

  // The peer's active connection ID limit, once its transport parameters arrived.
  Result<void> SetMaxActiveConnIDs(uint64_t limit);
  // A received RETIRE_CONNECTION_ID; PROTOCOL_VIOLATION for a number never issued.
  Result<void> Retire(uint64_t seq);
  // From now on the client's first destination ID goes (after the map's delay).
  void SetHandshakeComplete();
  void RemoveAll();
  void ReplaceWithClosed(std::shared_ptr<packetHandler> handler);

 private:
  Result<void> issueNewConnID();

  size_t connIDLen_;
  uint64_t highestSeq_ = 0;
  std::unordered_map<uint64_t, ConnectionID> activeSrcConnIDs_;
  ConnectionID initialClientDestConnID_;  // empty: none (client side, or after the handshake)
  callbacks cb_;
};

std::unique_ptr<connIDGenerator> newConnIDGenerator(ConnectionID initialConnectionID,
                                                    ConnectionID initialClientDestConnID,
                                                    connIDGenerator::callbacks cb);

}  // namespace quic
