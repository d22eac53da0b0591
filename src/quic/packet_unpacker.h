// Turns one received packet, whose invariant header the session has parsed, into its full
// header, its packet number and its decrypted payload: picks the opener by packet type,
// removes header protection, completes the header, restores the payload bytes the 4-byte mask
// touched beyond a shorter packet number, and opens the payload in place.
//
// Offsets come from the bytes as received (the parsed header length), never from a
// re-computed length, so a sender that encodes the Length field longer than needed is read
// correctly.
//
// Threads: only the session's run loop calls an unpacker.
#pragma once

#include <memory>
#include <span>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/wire/header.h"

namespace quic {

struct unpackedPacket {
  protocol::PacketNumber packetNumber = 0;
  wire::ExtendedHeader hdr;
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionUnspecified;
  ByteView data;  // a view into the packet's own bytes
};

class unpacker {
 public:
  virtual ~unpacker() = default;
  // `data` is the whole packet from its first byte; it is changed in place.
  virtual Result<unpackedPacket> Unpack(const wire::Header& hdr, Time rcvTime,
                                        std::span<uint8_t> data) = 0;
};

class packetUnpacker final : public unpacker {
 public:
  packetUnpacker(handshake::openingManager* cs, protocol::VersionNumber version)
      : cs_(cs), version_(version) {}
  Result<unpackedPacket> Unpack(const wire::Header& hdr, Time rcvTime,
                                std::span<uint8_t> data) override;

 private:
  template <class Opener>
  Result<wire::ExtendedResult> unpack(Opener* hd, const wire::Header& hdr,
                                      std::span<uint8_t> data);

  handshake::openingManager* cs_;
  protocol::PacketNumber largestRcvdPacketNumber_ = 0;
  protocol::VersionNumber version_;
  Bytes scratch_;
};

std::unique_ptr<packetUnpacker> newPacketUnpacker(handshake::openingManager* cs,
                                                  protocol::VersionNumber version);

}  // namespace quic
