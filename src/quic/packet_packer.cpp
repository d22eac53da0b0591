#include "quic/packet_packer.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/error.h"

namespace quic {

using handshake::ErrKeysDropped;
using handshake::ErrKeysNotYetAvailable;
using namespace protocol;  // NOLINT

EncryptionLevel packedPacket::EncryptionLevel_() const {
  if (!header.IsLongHeader) return Encryption1RTT;
  switch (header.Type) {
    case PacketTypeInitial: return EncryptionInitial;
    case PacketTypeHandshake: return EncryptionHandshake;
    default: return EncryptionUnspecified;
  }
}

bool packedPacket::IsAckEliciting() const { return ackhandler::HasAckElicitingFrames(frames); }

ackhandler::Packet packedPacket::ToAckHandlerPacket(retransmissionQueue* q) const {
  ackhandler::Packet p;
  p.PacketNumber_ = header.PacketNumber_;
  p.LargestAcked = ack ? ack->LargestAcked() : InvalidPacketNumber;
  p.EncryptionLevel_ = EncryptionLevel_();
  p.Frames = frames;
  // Frames with a handler of their own (STREAM frames: their stream) keep it; the others go
  // back to the retransmission queue of their level when lost.
  ackhandler::FrameHandler* lost = q->LossHandler(p.EncryptionLevel_);
  for (auto& f : p.Frames) {
    if (!f.handler) f.handler = lost;
  }
  p.Length = raw.size();
  p.SendTime = std::chrono::steady_clock::now();
  return p;
}

ByteCount getMaxPacketSize(const Addr& remote) {
  if (!remote.udp) return MinInitialPacketSize;
  if (remote.ip.size() == 4) return MaxPacketSizeIPv4;
  if (remote.ip.size() == 16) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), remote.ip.begin()))
      return MaxPacketSizeIPv4;
  }
  return MaxPacketSizeIPv6;
}

size_t packetPacker::sealer::Overhead() const {
  return longHeader ? longHeader->Overhead() : shortHeader->Overhead();
}

packetPacker::packetPacker(ConnectionID srcConnID, std::function<ConnectionID()> getDestConnID,
                           cryptoStream* initialStream, cryptoStream* handshakeStream,
                           ackhandler::packetNumberManager* pnManager,
                           retransmissionQueue* retransmissionQueue, const Addr& remoteAddr,
                           handshake::sealingManager* cryptoSetup, frameSource* framer,
                           ackhandler::ackFrameSource* acks, Perspective perspective,
                           VersionNumber version)
    : srcConnID_(std::move(srcConnID)),
      getDestConnID_(std::move(getDestConnID)),
      perspective_(perspective),
      version_(version),
      cryptoSetup_(cryptoSetup),
      initialStream_(initialStream),
      handshakeStream_(handshakeStream),
      pnManager_(pnManager),
      framer_(framer),
      acks_(acks),
      retransmissionQueue_(retransmissionQueue),
      maxPacketSize_(getMaxPacketSize(remoteAddr)) {}

std::unique_ptr<packetPacker> newPacketPacker(
    ConnectionID srcConnID, std::function<ConnectionID()> getDestConnID,
    cryptoStream* initialStream, cryptoStream* handshakeStream,
    ackhandler::packetNumberManager* pnManager, retransmissionQueue* retransmissionQueue,
    const Addr& remoteAddr, handshake::sealingManager* cryptoSetup, frameSource* framer,
    ackhandler::ackFrameSource* acks, Perspective perspective, VersionNumber version) {
  return std::make_unique<packetPacker>(std::move(srcConnID), std::move(getDestConnID),
                                        initialStream, handshakeStream, pnManager,
                                        retransmissionQueue, remoteAddr, cryptoSetup, framer,
                                        acks, perspective, version);
}

void packetPacker::HandleTransportParameters(const handshake::TransportParameters& p) {
  if (p.MaxPacketSize != 0) maxPacketSize_ = std::min(maxPacketSize_, p.MaxPacketSize);
}

wire::ExtendedHeader packetPacker::getLongHeader(EncryptionLevel level) {
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(level);
  wire::ExtendedHeader hdr;
  hdr.PacketNumber_ = pn;
  hdr.PacketNumberLen_ = pnLen;
  hdr.DestConnectionID = getDestConnID_();
  hdr.IsLongHeader = true;
  if (level == EncryptionInitial) {
    hdr.Type = PacketTypeInitial;
    hdr.Token = token_;
  } else {
    hdr.Type = PacketTypeHandshake;
  }
  hdr.Version = version_;
  hdr.SrcConnectionID = srcConnID_;
  hdr.PacketNumberLen_ = PacketNumberLen4;
  // Counted at its largest until the real length is known.
  hdr.Length = maxPacketSize_;
  return hdr;
}

wire::ExtendedHeader packetPacker::getShortHeader(KeyPhaseBit kp) {
  auto [pn, pnLen] = pnManager_->PeekPacketNumber(Encryption1RTT);
  wire::ExtendedHeader hdr;
  hdr.PacketNumber_ = pn;
  hdr.PacketNumberLen_ = pnLen;
  hdr.DestConnectionID = getDestConnID_();
  hdr.KeyPhase = kp;
  return hdr;
}

Result<packedPacketPtr> packetPacker::PackPacket() {
  if (!droppedInitial_) {
    auto r = maybePackCryptoPacket(EncryptionInitial);
    if (!r && r.error() == ErrKeysDropped()) {
      droppedInitial_ = true;
    } else if (!r || *r) {
      return r;
    }
  }
  if (!droppedHandshake_) {
    auto r = maybePackCryptoPacket(EncryptionHandshake);
    if (!r && r.error() == ErrKeysDropped()) {
      droppedHandshake_ = true;
    } else if (!r && r.error() == ErrKeysNotYetAvailable()) {
      // nothing to send at this level yet
    } else if (!r || *r) {
      return r;
    }
  }
  return maybePackAppDataPacket();
}

Result<packedPacketPtr> packetPacker::maybePackCryptoPacket(EncryptionLevel level) {
  const bool initial = level == EncryptionInitial;
  auto sl = initial ? cryptoSetup_->GetInitialSealer() : cryptoSetup_->GetHandshakeSealer();
  if (!sl) return Fail(sl.error());
  cryptoStream* str = initial ? initialStream_ : handshakeStream_;
  const bool hasRetransmission =
      initial ? retransmissionQueue_->HasInitialData() : retransmissionQueue_->HasHandshakeData();
  const bool hasData = str->HasData();
  auto ack = acks_->GetAckFrame(level, std::chrono::steady_clock::now());
  if (!hasData && !hasRetransmission && !ack) return packedPacketPtr{};

  sealer s{*sl, nullptr};
  auto hdr = getLongHeader(level);
  const ByteCount hdrLen = hdr.GetLength(version_);
  payload pl;
  if (ack) {
    pl.ack = ack;
    pl.length = ack->Length(version_);
  }
  // A client's Initial must fit into 1200 bytes with its padding, so it takes no more than that
  // (a larger first flight continues in the next Initial).
  const ByteCount limit =
      (initial && (hasRetransmission || perspective_ == PerspectiveClient)) ? MinInitialPacketSize
                                                                            : maxPacketSize_;
  auto room = [&]() -> ByteCount {
    ByteCount used = hdrLen + s.Overhead() + pl.length;
    return used >= limit ? 0 : limit - used;
  };
  if (hasRetransmission) {
    for (;;) {
      auto f = initial ? retransmissionQueue_->GetInitialFrame(room())
                       : retransmissionQueue_->GetHandshakeFrame(room());
      if (!f) break;
      pl.length += f->Length(version_);
      pl.frames.push_back(ackhandler::Frame{std::move(f)});
    }
  } else if (hasData) {
    if (auto cf = str->PopCryptoFrame(room())) {
      pl.length += cf->Length(version_);
      pl.frames.push_back(ackhandler::Frame{std::move(cf)});
    }
  }
  if (pl.frames.empty() && !pl.ack) return packedPacketPtr{};
  return writeAndSealPacket(std::move(hdr), std::move(pl), level, s);
}

packetPacker::payload packetPacker::composeNextPacket(ByteCount maxFrameSize) {
  payload pl;
  if (auto ack = acks_->GetAckFrame(Encryption1RTT, std::chrono::steady_clock::now())) {
    pl.length = ack->Length(version_);
    pl.ack = std::move(ack);
  }
  while (pl.length < maxFrameSize && maxFrameSize - pl.length >= MinStreamFrameSize) {
    auto f = retransmissionQueue_->GetAppDataFrame(maxFrameSize - pl.length);
    if (!f) break;
    pl.length += f->Length(version_);
    pl.frames.push_back(ackhandler::Frame{std::move(f)});
  }
  ByteCount added = 0;
  std::tie(pl.frames, added) = framer_->AppendControlFrames(
      std::move(pl.frames), maxFrameSize > pl.length ? maxFrameSize - pl.length : 0);
  pl.length += added;
  std::tie(pl.frames, added) = framer_->AppendStreamFrames(
      std::move(pl.frames), maxFrameSize > pl.length ? maxFrameSize - pl.length : 0);
  pl.length += added;
  return pl;
}

Result<packedPacketPtr> packetPacker::maybePackAppDataPacket() {
  auto sl = cryptoSetup_->Get1RTTSealer();
  if (!sl) return packedPacketPtr{};
  sealer s{nullptr, *sl};
  auto hdr = getShortHeader((*sl)->KeyPhase());
  const ByteCount hdrLen = hdr.GetLength(version_);
  const ByteCount used = s.Overhead() + hdrLen;
  auto pl = composeNextPacket(maxPacketSize_ > used ? maxPacketSize_ - used : 0);
  if (pl.frames.empty() && !pl.ack) return packedPacketPtr{};
  if (pl.frames.empty()) {
    // A peer need not acknowledge ACK-only packets; now and then one must be ack-eliciting so
    // that our own ACKs are known to have arrived.
    if (numNonAckElicitingAcks_ >= MaxNonAckElicitingAcks) {
      pl.frames.push_back(ackhandler::Frame{std::make_shared<wire::PingFrame>()});
      pl.length++;
      numNonAckElicitingAcks_ = 0;
    } else {
      numNonAckElicitingAcks_++;
    }
  } else {
    numNonAckElicitingAcks_ = 0;
  }
  return writeAndSealPacket(std::move(hdr), std::move(pl), Encryption1RTT, s);
}

Result<packedPacketPtr> packetPacker::MaybePackAckPacket() {
  std::shared_ptr<wire::AckFrame> ack;
  EncryptionLevel level = EncryptionUnspecified;
  const Time now = std::chrono::steady_clock::now();
  if (!droppedInitial_ || !droppedHandshake_) {
    if ((ack = acks_->GetAckFrame(EncryptionInitial, now))) {
      level = EncryptionInitial;
    } else if ((ack = acks_->GetAckFrame(EncryptionHandshake, now))) {
      level = EncryptionHandshake;
    }
  }
  if (!ack) {
    ack = acks_->GetAckFrame(Encryption1RTT, now);
    if (!ack) return packedPacketPtr{};
    level = Encryption1RTT;
  }
  auto sh = getSealerAndHeader(level);
  if (!sh) return Fail(sh.error());
  payload pl;
  pl.length = ack->Length(version_);
  pl.ack = std::move(ack);
  return writeAndSealPacket(std::move(sh->second), std::move(pl), level, sh->first);
}

Result<packedPacketPtr> packetPacker::MaybePackProbePacket(EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial:
    case EncryptionHandshake: return maybePackCryptoPacket(level);
    case Encryption1RTT: return maybePackAppDataPacket();
    default: throw platform::Panic("unknown encryption level");
  }
}

Result<packedPacketPtr> packetPacker::PackConnectionClose(
    std::shared_ptr<wire::ConnectionCloseFrame> f) {
  EncryptionLevel level = EncryptionInitial;
  if (cryptoSetup_->Get1RTTSealer()) {
    level = Encryption1RTT;
  } else if (cryptoSetup_->GetHandshakeSealer()) {
    level = EncryptionHandshake;
  }
  return PackConnectionCloseAt(level, std::move(f));
}

Result<packedPacketPtr> packetPacker::PackConnectionCloseAt(
    EncryptionLevel level, std::shared_ptr<wire::ConnectionCloseFrame> f) {
  auto sh = getSealerAndHeader(level);
  if (!sh) return Fail(sh.error());
  payload pl;
  pl.length = f->Length(version_);
  pl.frames.push_back(ackhandler::Frame{std::move(f)});
  return writeAndSealPacket(std::move(sh->second), std::move(pl), level, sh->first);
}

Result<std::pair<packetPacker::sealer, wire::ExtendedHeader>> packetPacker::getSealerAndHeader(
    EncryptionLevel level) {
  switch (level) {
    case EncryptionInitial: {
      auto s = cryptoSetup_->GetInitialSealer();
      if (!s) return Fail(s.error());
      return std::pair{sealer{*s, nullptr}, getLongHeader(level)};
    }
    case EncryptionHandshake: {
      auto s = cryptoSetup_->GetHandshakeSealer();
      if (!s) return Fail(s.error());
      return std::pair{sealer{*s, nullptr}, getLongHeader(level)};
    }
    case Encryption1RTT: {
      auto s = cryptoSetup_->Get1RTTSealer();
      if (!s) return Fail(s.error());
      return std::pair{sealer{nullptr, *s}, getShortHeader((*s)->KeyPhase())};
    }
    default: return Fail(fmt::format("unexpected encryption level: {}", String(level)));
  }
}

Result<packedPacketPtr> packetPacker::writeAndSealPacket(wire::ExtendedHeader hdr, payload pl,
                                                         EncryptionLevel level, sealer s) {
  const ByteCount pnLen = hdr.PacketNumberLen_;
  const ByteCount overhead = s.Overhead();
  ByteCount paddingLen = 0;
  if (!hdr.IsLongHeader) {
    // The header protection sample needs packet number and payload to span 4 bytes.
    if (pl.length < 4 - pnLen) paddingLen = 4 - pnLen - pl.length;
    // A probe of a connection the peer may have forgotten is made longer than a stateless
    // reset, since a peer answers only such a packet with one.
    if (padPastReset_ && !pl.frames.empty()) {
      padPastReset_ = false;
      const ByteCount total = hdr.GetLength(version_) + pl.length + paddingLen + overhead;
      if (total <= MinStatelessResetSize) paddingLen += MinStatelessResetSize + 1 - total;
    }
  } else if (perspective_ == PerspectiveClient && hdr.Type == PacketTypeInitial) {
    const ByteCount hdrLen = hdr.GetLength(version_);
    if (hdrLen + overhead + pl.length <= MinInitialPacketSize) {
      hdr.Length = pnLen + MinInitialPacketSize - hdrLen;
      paddingLen = MinInitialPacketSize - overhead - hdrLen - pl.length;
    } else {
      hdr.Length = pnLen + overhead + pl.length;
    }
  } else {
    hdr.Length = pnLen + overhead + pl.length;
  }

  packetBuffer* buffer = getPacketBuffer();
  Bytes& b = buffer->Slice;
  b.clear();
  auto fail = [&](Error e) -> Result<packedPacketPtr> {
    buffer->Release();
    return Fail(std::move(e));
  };
  if (auto r = hdr.Write(b, version_); !r) return fail(r.error());
  const size_t payloadOffset = b.size();
  if (pl.ack) {
    if (auto r = pl.ack->Write(b, version_); !r) return fail(r.error());
  }
  b.insert(b.end(), paddingLen, 0);
  for (const auto& f : pl.frames) {
    if (auto r = f.frame->Write(b, version_); !r) return fail(r.error());
  }
  const ByteCount written = b.size() - payloadOffset - paddingLen;
  if (written != pl.length) {
    std::string desc;
    if (pl.ack) desc += pl.ack->Describe() + " ";
    for (const auto& f : pl.frames) desc += f.frame->Describe() + " ";
    std::fprintf(stdout, "%s\n", desc.c_str());
    return fail(Error(fmt::format(
        "PacketPacker BUG: payload size inconsistent (expected {}, got {} bytes)", pl.length,
        written)));
  }
  if (b.size() + overhead > maxPacketSize_) {
    return fail(Error(fmt::format("PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)",
                                  b.size() + overhead, maxPacketSize_)));
  }

  // Sealing appends the ciphertext behind the header; the buffer's capacity (1452 bytes) is
  // never exceeded, so nothing moves.
  Bytes scratch(b.begin(), b.end());
  ByteView header(scratch.data(), payloadOffset);
  ByteView plaintext(scratch.data() + payloadOffset, scratch.size() - payloadOffset);
  b.resize(payloadOffset);
  if (s.longHeader) {
    s.longHeader->Seal(b, plaintext, hdr.PacketNumber_, header);
  } else {
    s.shortHeader->Seal(b, plaintext, hdr.PacketNumber_, header);
  }
  const size_t pnOffset = payloadOffset - pnLen;
  ByteView sample(b.data() + pnOffset + 4, 16);
  std::span<uint8_t> pnBytes(b.data() + pnOffset, pnLen);
  if (s.longHeader) {
    s.longHeader->EncryptHeader(sample, b.data(), pnBytes);
  } else {
    s.shortHeader->EncryptHeader(sample, b.data(), pnBytes);
  }

  if (pnManager_->PopPacketNumber(level) != hdr.PacketNumber_)
    return fail(Error("packetPacker BUG: Peeked and Popped packet numbers do not match"));

  auto p = std::make_shared<packedPacket>();
  p->header = std::move(hdr);
  p->raw = ByteView(b.data(), b.size());
  p->ack = std::move(pl.ack);
  p->frames = std::move(pl.frames);
  p->buffer = buffer;
  return p;
}

}  // namespace quic
