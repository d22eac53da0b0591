// Packet headers. `Header` is what can be read before packet protection is removed (first byte
// as received, version, connection IDs, token, length; all of Retry and Version Negotiation
// packets); `ExtendedHeader` adds what header protection hides (reserved bits, key phase,
// packet number). Parsing never reads past the datagram; IDs and tokens are copied, packets are
// views into the datagram.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/reader.h"

namespace quic::wire {

using namespace quic::protocol;  // NOLINT: the wire format speaks the protocol's types

const Error& errUnsupportedVersion();
const Error& ErrInvalidReservedBits();

struct Header {
  bool IsLongHeader = false;
  uint8_t typeByte = 0;
  PacketType Type = static_cast<PacketType>(0);
  VersionNumber Version = 0;
  ConnectionID SrcConnectionID;
  ConnectionID DestConnectionID;
  ByteCount Length = 0;
  Bytes Token;
  std::vector<VersionNumber> SupportedVersions;
  ConnectionID OrigDestConnectionID;
  ByteCount parsedLen = 0;

  ByteCount ParsedLen() const { return parsedLen; }
  std::string PacketType_() const;
};

struct ExtendedHeader : Header {
  uint8_t typeByte_ = 0;  // the first byte with header protection removed
  KeyPhaseBit KeyPhase = KeyPhaseZero;
  PacketNumberLen PacketNumberLen_ = PacketNumberLenInvalid;
  PacketNumber PacketNumber_ = 0;

  // Appends the header. Fails with "invalid connection ID length: %d bytes" (nothing written)
  // or "invalid packet number length: %d" (the rest already written).
  Result<void> Write(Bytes& b, VersionNumber v) const;
  ByteCount GetLength(VersionNumber v) const;
  void Log(const utils::Logger& logger) const;
};

struct ParsedPacket {
  Header hdr;
  ByteView packet;  // the first packet of the datagram (empty for an unsupported version)
  ByteView rest;    // the coalesced packets that follow
};
// Splits off the first packet of a datagram. An unsupported version comes back as a partial
// header (IDs and version) with no packet bytes and no error.
Result<ParsedPacket> ParsePacket(ByteView data, size_t shortHeaderConnIDLen);

// Completes a header after header protection was removed from `packet` (which starts at the
// first byte). Reserved bits that are set give the complete header AND ErrInvalidReservedBits in
// `reservedBitsErr`, since the caller still needs the packet number to decrypt.
struct ExtendedResult {
  ExtendedHeader hdr;
  bool reservedBitsSet = false;
};
Result<ExtendedResult> ParseExtended(const Header& h, ByteView packet, VersionNumber v);

// The whole Version Negotiation datagram, one greased version included.
Bytes ComposeVersionNegotiation(const ConnectionID& dest, const ConnectionID& src,
                                const std::vector<VersionNumber>& versions);
// The destination connection ID as a view into the datagram; EOF when too short.
Result<ByteView> ParseConnectionID(ByteView data, size_t shortHeaderConnIDLen);
bool IsVersionNegotiationPacket(ByteView b);

}  // namespace quic::wire
