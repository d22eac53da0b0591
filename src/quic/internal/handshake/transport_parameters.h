// The transport parameters each endpoint announces in TLS extension 0xffa5: the record, its
// draft-24 encoding (16-bit IDs and lengths), the validation of a received block and the
// defaults for absent parameters. Pure values; `Marshal` draws its reserved parameter from a
// process-wide seeded generator that is safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

using namespace quic::protocol;  // NOLINT

inline constexpr uint16_t TransportParametersExtension = 0xffa5;

struct PreferredAddress {
  std::array<uint8_t, 16> IPv4{};  // the address in 16-byte (IPv4-mapped) or 4-byte form
  size_t ipv4Len = 4;
  uint16_t IPv4Port = 0;
  std::array<uint8_t, 16> IPv6{};
  uint16_t IPv6Port = 0;
  ConnectionID ConnectionID_;
  std::array<uint8_t, 16> StatelessResetToken{};
  bool operator==(const PreferredAddress&) const = default;
};

struct TransportParameters {
  ByteCount InitialMaxStreamDataBidiLocal = 0;
  ByteCount InitialMaxStreamDataBidiRemote = 0;
  ByteCount InitialMaxStreamDataUni = 0;
  ByteCount InitialMaxData = 0;
  Duration MaxAckDelay{0};
  uint8_t AckDelayExponent = 0;
  bool DisableMigration = false;
  ByteCount MaxPacketSize = 0;
  StreamNum MaxUniStreamNum = 0;
  StreamNum MaxBidiStreamNum = 0;
  Duration IdleTimeout{0};
  std::optional<PreferredAddress> PreferredAddress_;
  std::optional<std::array<uint8_t, 16>> StatelessResetToken;
  ConnectionID OriginalConnectionID;
  uint64_t ActiveConnectionIDLimit = 0;

  Bytes Marshal() const;
  // Fills the record from a block sent by `sentBy`; failures are TRANSPORT_PARAMETER_ERRORs.
  Result<void> Unmarshal(ByteView data, Perspective sentBy);
  std::string String() const;
};

}  // namespace quic::handshake
