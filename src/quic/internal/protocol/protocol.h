// The value types every layer of the QUIC transport passes around (connection IDs, packet
// numbers, stream IDs, versions, levels), the arithmetic on them, the supported versions with
// version greasing, and the transport's named constants. Pure functions only; the random draws
// use the system's secure random source. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace quic {

using platform::Bytes;
using platform::ByteView;
// Durations are signed nanosecond counts; the zero time point means "unset".
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::steady_clock::time_point;
inline constexpr Duration InfDuration = Duration::max();
inline bool IsZero(Time t) { return t == Time{}; }

}  // namespace quic

namespace quic::protocol {

using PacketNumber = int64_t;
inline constexpr PacketNumber InvalidPacketNumber = -1;

enum PacketNumberLen : uint8_t {
  PacketNumberLenInvalid = 0,
  PacketNumberLen1 = 1,
  PacketNumberLen2 = 2,
  PacketNumberLen3 = 3,
  PacketNumberLen4 = 4,
};

using ByteCount = uint64_t;
inline constexpr ByteCount MaxByteCount = (uint64_t{1} << 62) - 1;

enum EncryptionLevel : int {
  EncryptionUnspecified = 0,
  EncryptionInitial = 1,
  EncryptionHandshake = 2,
  Encryption1RTT = 3,
};
std::string String(EncryptionLevel l);

enum Perspective : int { PerspectiveServer = 1, PerspectiveClient = 2 };
std::string String(Perspective p);
inline Perspective Opposite(Perspective p) { return static_cast<Perspective>(3 - p); }

enum PacketType : uint8_t {
  PacketTypeInitial = 1,
  PacketTypeRetry = 2,
  PacketTypeHandshake = 3,
  PacketType0RTT = 4,
};
std::string String(PacketType t);

enum StreamType : uint8_t { StreamTypeUni = 0, StreamTypeBidi = 1 };

using StreamID = int64_t;
using StreamNum = int64_t;
inline constexpr StreamID InvalidStreamID = -1;
inline constexpr StreamNum InvalidStreamNum = -1;
inline constexpr StreamNum MaxStreamCount = StreamNum{1} << 60;

Perspective InitiatedBy(StreamID id);
StreamType TypeOf(StreamID id);
StreamNum StreamNumOf(StreamID id);
StreamID StreamIDOf(StreamNum num, StreamType t, Perspective opener);

using VersionNumber = uint32_t;
inline constexpr VersionNumber VersionTLS = 0xff000018;
inline constexpr VersionNumber VersionMilestone0_14 = 0xff000018;
inline constexpr VersionNumber VersionWhatever = 0x1;
inline constexpr VersionNumber VersionUnknown = 0xffffffff;
inline constexpr VersionNumber gquicVersion0 = 0x51303030;
inline constexpr VersionNumber maxGquicVersion = 0x51303439;
// The versions spoken, most preferred first: draft-24 only.
const std::vector<VersionNumber>& SupportedVersions();
std::string VersionString(VersionNumber v);
bool IsSupportedVersion(const std::vector<VersionNumber>& list, VersionNumber v);
bool IsValidVersion(VersionNumber v);
// The first of `ours` (in our order) that `theirs` also holds; {0, false} when none.
std::pair<VersionNumber, bool> ChooseSupportedVersion(const std::vector<VersionNumber>& ours,
                                                      const std::vector<VersionNumber>& theirs);
// A copy of `list` with one reserved version (every byte 0x?a) at a random position.
std::vector<VersionNumber> GetGreasedVersions(const std::vector<VersionNumber>& list);
VersionNumber generateReservedVersion();

using KeyPhase = uint64_t;
enum KeyPhaseBit : bool { KeyPhaseZero = false, KeyPhaseOne = true };
inline KeyPhaseBit Bit(KeyPhase p) { return static_cast<KeyPhaseBit>(p & 1); }
inline std::string String(KeyPhaseBit b) { return b ? "1" : "0"; }

using ApplicationErrorCode = uint64_t;

// A connection ID: at most 20 bytes are issued or written; a received long header may carry up
// to 255. Empty is valid.
class ConnectionID {
 public:
  ConnectionID() = default;
  explicit ConnectionID(ByteView b) : b_(b.begin(), b.end()) {}
  explicit ConnectionID(Bytes b) : b_(std::move(b)) {}
  bool Equal(const ConnectionID& o) const { return b_ == o.b_; }
  bool operator==(const ConnectionID& o) const { return b_ == o.b_; }
  size_t Len() const { return b_.size(); }
  const Bytes& bytes() const { return b_; }
  ByteView Bytes_() const { return b_; }
  // "(empty)" or "0x" and lower-case hex.
  std::string String() const;

 private:
  Bytes b_;
};

ConnectionID GenerateConnectionID(size_t len);
// A random ID of 8 to 18 bytes for a client's first Initial.
ConnectionID GenerateConnectionIDForInitial();

PacketNumber DecodePacketNumber(PacketNumberLen len, PacketNumber last, PacketNumber wire);
PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber leastUnacked);

// Packet sizes and connection IDs.
inline constexpr ByteCount MaxPacketSizeIPv4 = 1252;
inline constexpr ByteCount MaxPacketSizeIPv6 = 1232;
inline constexpr ByteCount MinInitialPacketSize = 1200;
inline constexpr ByteCount MaxReceivePacketSize = 1452;
inline constexpr ByteCount MinStatelessResetSize = 42;
inline constexpr int MaxConnIDLen = 20;
inline constexpr int maxConnectionIDLen = 18;
inline constexpr int MinConnectionIDLenInitial = 8;
inline constexpr int DefaultConnectionIDLength = 4;
inline constexpr int MaxActiveConnectionIDs = 4;
inline constexpr int MaxIssuedConnectionIDs = 6;
inline constexpr int PacketsPerConnectionID = 10000;
inline constexpr Duration RetiredConnectionIDDeleteTimeout = std::chrono::seconds(5);
// Acknowledgements, loss detection and timers.
inline constexpr ByteCount MaxAckFrameSize = 1000;
inline constexpr int MaxNumAckRanges = 500;
inline constexpr int MaxNonAckElicitingAcks = 19;
inline constexpr uint8_t AckDelayExponent = 3;
inline constexpr uint8_t DefaultAckDelayExponent = 3;
inline constexpr uint8_t MaxAckDelayExponent = 20;
inline constexpr Duration MaxAckDelay = std::chrono::milliseconds(25);
inline constexpr Duration DefaultMaxAckDelay = std::chrono::milliseconds(25);
inline constexpr Duration MaxAckDelayInclGranularity = std::chrono::milliseconds(26);
inline constexpr Duration MaxMaxAckDelay = std::chrono::milliseconds(16384);
inline constexpr Duration TimerGranularity = std::chrono::milliseconds(1);
inline constexpr int MaxOutstandingSentPackets = 2000;
inline constexpr int MaxTrackedSentPackets = 2500;
inline constexpr int MaxTrackedSkippedPackets = 10;
inline constexpr PacketNumber SkipPacketAveragePeriodLength = 500;
inline constexpr uint64_t KeyUpdateInterval = 100000;
// Congestion control.
inline constexpr ByteCount DefaultTCPMSS = 1460;
inline constexpr ByteCount InitialCongestionWindow = 32 * DefaultTCPMSS;
inline constexpr ByteCount DefaultMaxCongestionWindow = 1000 * DefaultTCPMSS;
inline constexpr int defaultMaxCongestionWindowPackets = 1000;
inline constexpr Duration MinPacingDelay = std::chrono::microseconds(100);
// Streams and flow control.
inline constexpr ByteCount InitialMaxStreamData = 512 * 1024;
inline constexpr ByteCount DefaultMaxReceiveStreamFlowControlWindow = 6 * 1024 * 1024;
inline constexpr ByteCount DefaultMaxReceiveConnectionFlowControlWindow = 15 * 1024 * 1024;
inline constexpr int DefaultMaxIncomingStreams = 100;
inline constexpr int DefaultMaxIncomingUniStreams = 100;
inline constexpr int MaxStreamFrameSorterGaps = 1000;
inline constexpr ByteCount MinStreamFrameSize = 128;
inline constexpr ByteCount MinStreamFrameBufferSize = 128;
inline constexpr ByteCount MaxCryptoStreamOffset = 16 * 1024;
inline constexpr ByteCount MaxPostHandshakeCryptoFrameSize = 1000;
// Sessions and the server.
inline constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration DefaultIdleTimeout = std::chrono::seconds(30);
inline constexpr Duration MinRemoteIdleTimeout = std::chrono::seconds(5);
inline constexpr Duration MaxKeepAliveInterval = std::chrono::seconds(20);
inline constexpr int MaxSessionUnprocessedPackets = 1000;
inline constexpr int MaxUndecryptablePackets = 10;
inline constexpr int MaxAcceptQueueSize = 32;
inline constexpr Duration RetryTokenValidity = std::chrono::seconds(10);
inline constexpr Duration TokenValidity = std::chrono::hours(24);

}  // namespace quic::protocol
