#include "quic/conn_id_manager.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace quic {

std::unique_ptr<connIDManager> newConnIDManager(
    ConnectionID initialDestConnID,
    std::function<void(const StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const StatelessResetToken&)> removeStatelessResetToken,
    std::function<void(const StatelessResetToken&)> retireStatelessResetToken,
    std::function<void(wire::FramePtr)> queueControlFrame) {
  return std::make_unique<connIDManager>(
      std::move(initialDestConnID), std::move(addStatelessResetToken),
      std::move(removeStatelessResetToken), std::move(retireStatelessResetToken),
      std::move(queueControlFrame));
}

connIDManager::connIDManager(
    ConnectionID initialDestConnID,
    std::function<void(const StatelessResetToken&)> addStatelessResetToken,
    std::function<void(const StatelessResetToken&)> removeStatelessResetToken,
    std::function<void(const StatelessResetToken&)> retireStatelessResetToken,
    std::function<void(wire::FramePtr)> queueControlFrame)
    : activeConnectionID_(std::move(initialDestConnID)),
      addStatelessResetToken_(std::move(addStatelessResetToken)),
      removeStatelessResetToken_(std::move(removeStatelessResetToken)),
      retireStatelessResetToken_(std::move(retireStatelessResetToken)),
      queueControlFrame_(std::move(queueControlFrame)) {
  uint8_t b[8] = {};
  RAND_bytes(b, sizeof b);
  uint64_t seed = 0;
  for (uint8_t x : b) seed = (seed << 8) | x;
  rand_.seed(seed);
}

void connIDManager::queueRetire(uint64_t seq) {
  auto f = std::make_shared<wire::RetireConnectionIDFrame>();
  f->SequenceNumber = seq;
  queueControlFrame_(std::move(f));
}

Result<void> connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (auto r = add(f); !r) return r;
  if (queue_.size() >= static_cast<size_t>(protocol::MaxActiveConnectionIDs)) updateConnectionID();
  return {};
}

Result<void> connIDManager::add(const wire::NewConnectionIDFrame& f) {
  // A reordered frame for an ID that is obsolete already.
  if (f.SequenceNumber < highestRetired_) {
    queueRetire(f.SequenceNumber);
    return {};
  }
  if (f.RetirePriorTo > highestRetired_) {
    while (!queue_.empty() && queue_.front().SequenceNumber < f.RetirePriorTo) {
      queueRetire(queue_.front().SequenceNumber);
      queue_.pop_front();
    }
    highestRetired_ = f.RetirePriorTo;
  }
  if (f.SequenceNumber == activeSequenceNumber_) return {};

  NewConnectionID n{f.SequenceNumber, f.ConnectionID_, f.StatelessResetToken};
  if (queue_.empty() || queue_.back().SequenceNumber < f.SequenceNumber) {
    queue_.push_back(std::move(n));
  } else {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->SequenceNumber == f.SequenceNumber) {
        if (!(it->ConnectionID_ == f.ConnectionID_)) {
          return Fail(fmt::format("received conflicting connection IDs for sequence number {}",
                                  f.SequenceNumber));
        }
        if (it->StatelessResetToken_ != f.StatelessResetToken) {
          return Fail(fmt::format(
              "received conflicting stateless reset tokens for sequence number {}",
              f.SequenceNumber));
        }
        break;  // a duplicate
      }
      if (it->SequenceNumber > f.SequenceNumber) {
        queue_.insert(it, std::move(n));
        break;
      }
    }
  }
  if (activeSequenceNumber_ < f.RetirePriorTo) updateConnectionID();
  return {};
}

void connIDManager::updateConnectionID() {
  queueRetire(activeSequenceNumber_);
  highestRetired_ = std::max(highestRetired_, activeSequenceNumber_);
  if (activeStatelessResetToken_) retireStatelessResetToken_(*activeStatelessResetToken_);
  NewConnectionID front = std::move(queue_.front());
  queue_.pop_front();
  activeSequenceNumber_ = front.SequenceNumber;
  activeConnectionID_ = std::move(front.ConnectionID_);
  activeStatelessResetToken_ = front.StatelessResetToken_;
  packetsSinceLastChange_ = 0;
  packetsPerConnectionID_ = protocol::PacketsPerConnectionID / 2 +
                            rand_() % static_cast<uint64_t>(protocol::PacketsPerConnectionID);
  addStatelessResetToken_(*activeStatelessResetToken_);
}

ConnectionID connIDManager::Get() {
  bool first = !queue_.empty() && activeSequenceNumber_ == 0;
  bool due = 2 * queue_.size() >= static_cast<size_t>(protocol::MaxActiveConnectionIDs) &&
             packetsSinceLastChange_ >= packetsPerConnectionID_;
  if (first || due) updateConnectionID();
  return activeConnectionID_;
}

void connIDManager::ChangeInitialConnID(ConnectionID newConnID) {
  if (activeSequenceNumber_ != 0) {
    throw platform::Panic("expected first connection ID to have sequence number 0");
  }
  activeConnectionID_ = std::move(newConnID);
}

void connIDManager::SetStatelessResetToken(const StatelessResetToken& token) {
  if (activeSequenceNumber_ != 0) {
    throw platform::Panic("expected first connection ID to have sequence number 0");
  }
  activeStatelessResetToken_ = token;
  addStatelessResetToken_(token);
}

void connIDManager::Close() {
  if (activeStatelessResetToken_) removeStatelessResetToken_(*activeStatelessResetToken_);
}

}  // namespace quic
