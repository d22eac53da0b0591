#include "quic/conn_id_generator.h"

#include <fmt/format.h>

namespace quic {

std::unique_ptr<connIDGenerator> newConnIDGenerator(ConnectionID initialConnectionID,
                                                    ConnectionID initialClientDestConnID,
                                                    connIDGenerator::callbacks cb) {
  return std::make_unique<connIDGenerator>(std::move(initialConnectionID),
                                           std::move(initialClientDestConnID), std::move(cb));
}

connIDGenerator::connIDGenerator(ConnectionID initialConnectionID,
                                 ConnectionID initialClientDestConnID, callbacks cb)
    : connIDLen_(initialConnectionID.Len()),
      initialClientDestConnID_(std::move(initialClientDestConnID)),
      cb_(std::move(cb)) {
  activeSrcConnIDs_.emplace(0, std::move(initialConnectionID));
}

Result<void> connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  if (connIDLen_ == 0) return {};
  uint64_t n = std::min<uint64_t>(limit, protocol::MaxIssuedConnectionIDs);
  for (uint64_t i = 0; i < n; i++) {
    if (auto r = issueNewConnID(); !r) return r;
  }
  return {};
}

Result<void> connIDGenerator::Retire(uint64_t seq) {
  if (seq > highestSeq_) {
    return Fail(qerr::Error(qerr::ProtocolViolation,
                            fmt::format("tried to retire connection ID {}. Highest issued: {}", seq,
                                        highestSeq_)));
  }
  auto it = activeSrcConnIDs_.find(seq);
  if (it == activeSrcConnIDs_.end()) return {};  // retired already: a duplicate frame
  cb_.retireConnectionID(it->second);
  activeSrcConnIDs_.erase(it);
  // The initial ID is never replaced.
  if (seq == 0) return {};
  return issueNewConnID();
}

Result<void> connIDGenerator::issueNewConnID() {
  ConnectionID connID = protocol::GenerateConnectionID(connIDLen_);
  activeSrcConnIDs_[highestSeq_ + 1] = connID;
  StatelessResetToken token = cb_.addConnectionID(connID);
  auto f = std::make_shared<wire::NewConnectionIDFrame>();
  f->SequenceNumber = highestSeq_ + 1;
  f->RetirePriorTo = 0;
  f->ConnectionID_ = std::move(connID);
  f->StatelessResetToken = token;
  cb_.queueControlFrame(std::move(f));
  highestSeq_++;
  return {};
}

void connIDGenerator::SetHandshakeComplete() {
  if (initialClientDestConnID_.Len() > 0) {
    cb_.retireConnectionID(initialClientDestConnID_);
    initialClientDestConnID_ = ConnectionID();
  }
}

void connIDGenerator::RemoveAll() {
  if (initialClientDestConnID_.Len() > 0) cb_.removeConnectionID(initialClientDestConnID_);
  for (auto& [seq, id] : activeSrcConnIDs_) cb_.removeConnectionID(id);
}

void connIDGenerator::ReplaceWithClosed(std::shared_ptr<packetHandler> handler) {
  if (initialClientDestConnID_.Len() > 0) cb_.replaceWithClosed(initialClientDestConnID_, handler);
  for (auto& [seq, id] : activeSrcConnIDs_) cb_.replaceWithClosed(id, handler);
}

}  // namespace quic
