// Protection of 1-RTT (short-header) packets in both directions, with QUIC key updates: the
// next generation of keys is prepared in advance, an update the peer started is detected by the
// key phase bit, a local update starts after a set number of packets once the peer has
// acknowledged a packet of the current phase, and the previous receive key is kept for three
// probe timeouts so that reordered packets still open. Used from the session's thread only
// (secrets are installed under the handshake driver's lock before the keys are handed out).
#pragma once

#include <memory>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/utils/log.h"

namespace quic::handshake {

// "CryptoSetup: keys were already dropped".
const Error& ErrKeysDropped();
// Packets per key phase; VELOX_KEY_UPDATE_INTERVAL when set (read once; an unparsable value
// raises "Cannot parse VELOX_KEY_UPDATE_INTERVAL: ...").
uint64_t KeyUpdateIntervalSetting();
// The interval a VELOX_KEY_UPDATE_INTERVAL value selects (empty: the default), or the start-up
// failure text for a value that is not an unsigned decimal number.
Result<uint64_t> parseKeyUpdateInterval(std::string_view value);

class updatableAEAD {
 public:
  updatableAEAD(const congestion::RTTStats* rttStats, std::shared_ptr<utils::Logger> logger);
  void SetReadKey(const CipherSuite& suite, ByteView trafficSecret);
  void SetWriteKey(const CipherSuite& suite, ByteView trafficSecret);

  void Seal(Bytes& dst, ByteView src, PacketNumber pn, ByteView ad);
  // May start a key update; returns the bit for the next short header.
  KeyPhaseBit KeyPhase();
  size_t Overhead() const { return aeadOverhead_; }
  void EncryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes);

  Result<void> Open(Bytes& dst, ByteView src, Time rcvTime, PacketNumber pn, KeyPhaseBit kp,
                    ByteView ad);
  void DecryptHeader(ByteView sample, uint8_t* firstByte, std::span<uint8_t> pnBytes);
  void SetLargestAcked(PacketNumber pn) { largestAcked_ = pn; }

  // For tests: overrides the packets-per-phase setting.
  void setKeyUpdateInterval(uint64_t n) { keyUpdateInterval_ = n; }
  protocol::KeyPhase keyPhase() const { return keyPhase_; }

 private:
  void rollKeys(Time now);
  bool shouldInitiateKeyUpdate();
  Bytes nextSecret(ByteView s) const;

  bool haveSuite_ = false;
  CipherSuite suite_;
  protocol::KeyPhase keyPhase_ = 0;
  PacketNumber largestAcked_ = InvalidPacketNumber;
  uint64_t keyUpdateInterval_;
  Time prevRcvAEADExpiry_{};
  std::unique_ptr<AEAD> prevRcvAEAD_;
  PacketNumber firstRcvdWithCurrentKey_ = InvalidPacketNumber;
  PacketNumber firstSentWithCurrentKey_ = InvalidPacketNumber;
  uint64_t numRcvdWithCurrentKey_ = 0;
  uint64_t numSentWithCurrentKey_ = 0;
  std::unique_ptr<AEAD> rcvAEAD_, sendAEAD_, nextRcvAEAD_, nextSendAEAD_;
  size_t aeadOverhead_ = 0;
  Bytes nextRcvTrafficSecret_, nextSendTrafficSecret_;
  std::unique_ptr<headerProtector> headerDecrypter_, headerEncrypter_;
  const congestion::RTTStats* rttStats_;
  std::shared_ptr<utils::Logger> logger_;
  std::array<uint8_t, 12> nonceBuf_{};
};

}  // namespace quic::handshake
