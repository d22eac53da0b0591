#include "quic/internal/protocol/protocol.h"

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace quic::protocol {

std::string String(EncryptionLevel l) {
  switch (l) {
    case EncryptionInitial: return "Initial";
    case EncryptionHandshake: return "Handshake";
    case Encryption1RTT: return "1-RTT";
    default: return "unknown";
  }
}

std::string String(Perspective p) {
  switch (p) {
    case PerspectiveServer: return "Server";
    case PerspectiveClient: return "Client";
    default: return "invalid perspective";
  }
}

std::string String(PacketType t) {
  switch (t) {
    case PacketTypeInitial: return "Initial";
    case PacketTypeRetry: return "Retry";
    case PacketTypeHandshake: return "Handshake";
    case PacketType0RTT: return "0-RTT Protected";
    default: return fmt::format("unknown packet type: {}", static_cast<int>(t));
  }
}

Perspective InitiatedBy(StreamID id) { return (id & 1) ? PerspectiveServer : PerspectiveClient; }
StreamType TypeOf(StreamID id) { return (id % 4) < 2 ? StreamTypeBidi : StreamTypeUni; }
StreamNum StreamNumOf(StreamID id) { return id / 4 + 1; }

StreamID StreamIDOf(StreamNum num, StreamType t, Perspective opener) {
  if (num == 0) return InvalidStreamID;
  StreamID first = 0;
  if (t == StreamTypeBidi && opener == PerspectiveClient) first = 0;
  else if (t == StreamTypeBidi && opener == PerspectiveServer) first = 1;
  else if (t == StreamTypeUni && opener == PerspectiveClient) first = 2;
  else if (t == StreamTypeUni && opener == PerspectiveServer) first = 3;
  return first + 4 * (num - 1);
}

const std::vector<VersionNumber>& SupportedVersions() {
  // Never destroyed: a session's loop on a pool thread parses packets while the process exits.
  static const auto* v = new std::vector<VersionNumber>{VersionTLS};
  return *v;
}

std::string VersionString(VersionNumber v) {
  if (v == VersionWhatever) return "whatever";
  if (v == VersionTLS) return "QUIC WG draft-24";
  if (v == VersionUnknown) return "unknown";
  if (v > gquicVersion0 && v <= maxGquicVersion) {
    uint32_t n = static_cast<uint32_t>(10u * v - 0x2BE1E1E0u) / 256u + (v % 16u);
    return fmt::format("gQUIC {}", n);
  }
  return fmt::format("{:#x}", v);
}

bool IsSupportedVersion(const std::vector<VersionNumber>& list, VersionNumber v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

bool IsValidVersion(VersionNumber v) {
  return v == VersionTLS || IsSupportedVersion(SupportedVersions(), v);
}

std::pair<VersionNumber, bool> ChooseSupportedVersion(const std::vector<VersionNumber>& ours,
                                                      const std::vector<VersionNumber>& theirs) {
  for (auto v : ours)
    if (IsSupportedVersion(theirs, v)) return {v, true};
  return {0, false};
}

VersionNumber generateReservedVersion() {
  uint8_t b[4];
  platform::crypto::RandomFill(b);
  uint32_t r = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return (r | 0x0a0a0a0au) & 0xfafafafau;
}

std::vector<VersionNumber> GetGreasedVersions(const std::vector<VersionNumber>& list) {
  uint8_t b[1];
  platform::crypto::RandomFill(b);
  size_t p = b[0] % (list.size() + 1);
  std::vector<VersionNumber> out;
  out.reserve(list.size() + 1);
  out.insert(out.end(), list.begin(), list.begin() + static_cast<ptrdiff_t>(p));
  out.push_back(generateReservedVersion());
  out.insert(out.end(), list.begin() + static_cast<ptrdiff_t>(p), list.end());
  return out;
}

std::string ConnectionID::String() const {
  if (b_.empty()) return "(empty)";
  return "0x" + platform::encoding::HexEncode(b_);
}

ConnectionID GenerateConnectionID(size_t len) {
  return ConnectionID(platform::crypto::RandomBytes(len));
}

ConnectionID GenerateConnectionIDForInitial() {
  uint8_t b[1];
  platform::crypto::RandomFill(b);
  size_t len = MinConnectionIDLenInitial + b[0] % (maxConnectionIDLen - MinConnectionIDLenInitial + 1);
  return GenerateConnectionID(len);
}

namespace {
PacketNumber delta(PacketNumber a, PacketNumber b) { return a > b ? a - b : b - a; }
PacketNumber closestTo(PacketNumber target, PacketNumber a, PacketNumber b) {
  return delta(target, a) < delta(target, b) ? a : b;
}
}  // namespace

PacketNumber DecodePacketNumber(PacketNumberLen len, PacketNumber last, PacketNumber wire) {
  PacketNumber epochDelta = 0;
  switch (len) {
    case PacketNumberLen1: epochDelta = PacketNumber{1} << 8; break;
    case PacketNumberLen2: epochDelta = PacketNumber{1} << 16; break;
    case PacketNumberLen3: epochDelta = PacketNumber{1} << 24; break;
    case PacketNumberLen4: epochDelta = PacketNumber{1} << 32; break;
    default: break;
  }
  PacketNumber epoch = last & ~(epochDelta - 1);
  PacketNumber prevEpochBegin = epoch > epochDelta ? epoch - epochDelta : 0;
  PacketNumber nextEpochBegin = epoch + epochDelta;
  PacketNumber target = last + 1;
  PacketNumber candidate = closestTo(target, prevEpochBegin + wire, nextEpochBegin + wire);
  return closestTo(target, epoch + wire, candidate);
}

PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber leastUnacked) {
  uint64_t d = static_cast<uint64_t>(pn - leastUnacked);
  if (d < 0x8000) return PacketNumberLen2;
  if (d < 0x800000) return PacketNumberLen3;
  return PacketNumberLen4;
}

}  // namespace quic::protocol
