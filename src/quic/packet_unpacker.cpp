#include "quic/packet_unpacker.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace quic {

using namespace protocol;  // NOLINT

std::unique_ptr<packetUnpacker> newPacketUnpacker(handshake::openingManager* cs,
                                                  VersionNumber version) {
  return std::make_unique<packetUnpacker>(cs, version);
}

template <class Opener>
Result<wire::ExtendedResult> packetUnpacker::unpack(Opener* hd, const wire::Header& hdr,
                                                    std::span<uint8_t> data) {
  const size_t hdrLen = hdr.ParsedLen();
  std::array<uint8_t, 4> origPNBytes;
  std::memcpy(origPNBytes.data(), data.data() + hdrLen, 4);
  // The mask is removed as if the packet number took 4 bytes.
  hd->DecryptHeader(ByteView(data.data() + hdrLen + 4, 16), data.data(),
                    std::span<uint8_t>(data.data() + hdrLen, 4));
  auto ext = wire::ParseExtended(hdr, ByteView(data.data(), data.size()), version_);
  if (!ext) return Fail(ext.error());
  const size_t pnLen = ext->hdr.PacketNumberLen_;
  // What the mask touched beyond the real packet number is payload: put it back.
  if (pnLen < 4) std::memcpy(data.data() + hdrLen + pnLen, origPNBytes.data() + pnLen, 4 - pnLen);
  ext->hdr.PacketNumber_ =
      DecodePacketNumber(ext->hdr.PacketNumberLen_, largestRcvdPacketNumber_, ext->hdr.PacketNumber_);
  return ext;
}

Result<unpackedPacket> packetUnpacker::Unpack(const wire::Header& hdr, Time rcvTime,
                                              std::span<uint8_t> data) {
  unpackedPacket out;
  Result<wire::ExtendedResult> ext = Fail("");
  const size_t hdrLen = hdr.ParsedLen();
  scratch_.clear();
  // The header protection sample ends 20 bytes after the packet number's start.
  auto tooSmall = [&]() -> std::optional<Error> {
    if (data.size() >= hdrLen + 20) return std::nullopt;
    return Error(fmt::format("Packet too small. Expected at least 20 bytes after the header, got {}",
                             data.size() < hdrLen ? 0 : data.size() - hdrLen));
  };
  if (hdr.IsLongHeader) {
    Result<handshake::LongHeaderOpener*> opener = Fail("");
    switch (hdr.Type) {
      case PacketTypeInitial:
        out.encryptionLevel = EncryptionInitial;
        opener = cs_->GetInitialOpener();
        break;
      case PacketTypeHandshake:
        out.encryptionLevel = EncryptionHandshake;
        opener = cs_->GetHandshakeOpener();
        break;
      default: return Fail(fmt::format("unknown packet type: {}", String(hdr.Type)));
    }
    if (!opener) return Fail(opener.error());
    if (auto e = tooSmall()) return Fail(*e);
    ext = unpack(*opener, hdr, data);
    if (!ext) return Fail(fmt::format("error parsing extended header: {}", ext.error().Text()));
    const size_t extHdrLen = hdrLen + ext->hdr.PacketNumberLen_;
    auto r = (*opener)->Open(scratch_, ByteView(data.data() + extHdrLen, data.size() - extHdrLen),
                             ext->hdr.PacketNumber_, ByteView(data.data(), extHdrLen));
    if (!r) return Fail(r.error());
  } else {
    out.encryptionLevel = Encryption1RTT;
    auto opener = cs_->Get1RTTOpener();
    if (!opener) return Fail(opener.error());
    if (auto e = tooSmall()) return Fail(*e);
    ext = unpack(*opener, hdr, data);
    if (!ext) return Fail(ext.error());
    const size_t extHdrLen = hdrLen + ext->hdr.PacketNumberLen_;
    auto r = (*opener)->Open(scratch_, ByteView(data.data() + extHdrLen, data.size() - extHdrLen),
                             rcvTime, ext->hdr.PacketNumber_, ext->hdr.KeyPhase,
                             ByteView(data.data(), extHdrLen));
    if (!r) return Fail(r.error());
  }
  if (ext->reservedBitsSet) return Fail(wire::ErrInvalidReservedBits());
  const size_t extHdrLen = hdrLen + ext->hdr.PacketNumberLen_;
  // An authentic packet may carry no payload at all (the session refuses it); the opened
  // buffer then has no storage, and copying from it is not allowed even for zero bytes.
  if (!scratch_.empty()) std::memcpy(data.data() + extHdrLen, scratch_.data(), scratch_.size());
  out.data = ByteView(data.data() + extHdrLen, scratch_.size());
  out.packetNumber = ext->hdr.PacketNumber_;
  out.hdr = std::move(ext->hdr);
  largestRcvdPacketNumber_ = std::max(largestRcvdPacketNumber_, out.packetNumber);
  return out;
}

}  // namespace quic
