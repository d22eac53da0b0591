#include "quic/internal/ackhandler/sent_packet_history.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/random.h"

namespace quic::ackhandler {

bool HasAckElicitingFrames(const std::vector<Frame>& fs) {
  return std::any_of(fs.begin(), fs.end(),
                     [](const Frame& f) { return f.frame && f.frame->Kind() != wire::FrameKind::Ack; });
}

void sentPacketHistory::SentPacket(Packet p) {
  PacketNumber pn = p.PacketNumber_;
  packetList_.push_back(std::move(p));
  packetMap_[pn] = std::prev(packetList_.end());
}

Packet* sentPacketHistory::GetPacket(PacketNumber pn) {
  auto it = packetMap_.find(pn);
  return it == packetMap_.end() ? nullptr : &*it->second;
}

Result<void> sentPacketHistory::Iterate(const std::function<Result<bool>(Packet&)>& cb) {
  for (auto& p : packetList_) {
    auto r = cb(p);
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  return {};
}

Packet* sentPacketHistory::FirstOutstanding() {
  return packetList_.empty() ? nullptr : &packetList_.front();
}

Result<void> sentPacketHistory::Remove(PacketNumber pn) {
  auto it = packetMap_.find(pn);
  if (it == packetMap_.end()) return Fail(fmt::format("packet {} not found in sent packet history", pn));
  packetList_.erase(it->second);
  packetMap_.erase(it);
  return {};
}

packetNumberGenerator::packetNumberGenerator(PacketNumber initial, PacketNumber averagePeriod)
    : averagePeriod_(averagePeriod), next_(initial) {
  generateNewSkip();
}

PacketNumber packetNumberGenerator::Pop() {
  PacketNumber n = next_;
  next_++;
  if (next_ == nextToSkip_) {
    if (history_.size() >= static_cast<size_t>(MaxTrackedSkippedPackets)) history_.pop_front();
    history_.push_back(next_);
    next_++;
    generateNewSkip();
  }
  return n;
}

void packetNumberGenerator::generateNewSkip() {
  uint8_t b[2];
  platform::crypto::RandomFill(b);
  int64_t r = (int64_t{b[0]} << 8) | b[1];
  nextToSkip_ = next_ + 2 + r * (averagePeriod_ - 1) / 32767;
}

bool packetNumberGenerator::Validate(const wire::AckFrame& ack) const {
  for (PacketNumber pn : history_)
    if (ack.AcksPacket(pn)) return false;
  return true;
}

std::string String(SendMode m) {
  switch (m) {
    case SendNone: return "none";
    case SendAck: return "ack";
    case SendPTOInitial: return "pto (Initial)";
    case SendPTOHandshake: return "pto (Handshake)";
    case SendPTOAppData: return "pto (Application Data)";
    case SendAny: return "any";
    default: return fmt::format("invalid send mode: {}", static_cast<int>(m));
  }
}

}  // namespace quic::ackhandler
