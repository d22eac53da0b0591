// Builds a session's outgoing packets. For each packet it picks the encryption level and the
// header, draws frames in a fixed order (ACK, retransmissions, new control frames, stream data)
// into the room left by header and authentication tag, pads where the protocol asks, writes
// everything into one pooled datagram buffer, seals the payload and protects the header. Every
// packet is one datagram; levels are never coalesced.
//
// Threads: only the session's run loop calls a packer. The framer and crypto streams it reads
// lock themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quic/buffer_pool.h"
#include "quic/config.h"
#include "quic/crypto_stream.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/wire/header.h"
#include "quic/retransmission_queue.h"

namespace quic {

using protocol::ConnectionID;
using protocol::EncryptionLevel;
using protocol::PacketNumber;

// One packed packet. `raw` views the start of `buffer`'s bytes; whoever holds the record owns
// the buffer's one reference and releases it once `raw` has been written (or dropped).
struct packedPacket {
  wire::ExtendedHeader header;
  ByteView raw;
  std::shared_ptr<wire::AckFrame> ack;
  std::vector<ackhandler::Frame> frames;
  packetBuffer* buffer = nullptr;

  EncryptionLevel EncryptionLevel_() const;
  bool IsAckEliciting() const;
  // The sent-packet record; frames without a loss callback go back to `q` when lost.
  ackhandler::Packet ToAckHandlerPacket(retransmissionQueue* q) const;
};
using packedPacketPtr = std::shared_ptr<packedPacket>;

// What the session uses of the packer.
class packer {
 public:
  virtual ~packer() = default;
  virtual Result<packedPacketPtr> PackPacket() = 0;
  virtual Result<packedPacketPtr> MaybePackAckPacket() = 0;
  virtual Result<packedPacketPtr> MaybePackProbePacket(EncryptionLevel level) = 0;
  virtual Result<packedPacketPtr> PackConnectionClose(
      std::shared_ptr<wire::ConnectionCloseFrame> f) = 0;
  // The close at `level`; fails when there are no keys for it.
  virtual Result<packedPacketPtr> PackConnectionCloseAt(
      EncryptionLevel level, std::shared_ptr<wire::ConnectionCloseFrame> f) = 0;
  virtual void SetToken(Bytes token) = 0;
  // The next short-header packet that carries frames is made longer than a stateless reset: a
  // peer answers only such a packet with one, so a probe of a connection the peer may have
  // forgotten can draw its reset. Every other packet keeps its usual padding.
  virtual void PadNextPastResetSize() {}
  virtual void HandleTransportParameters(const handshake::TransportParameters& p) = 0;
};

// 1252 for a UDP peer with an IPv4 (or IPv4-mapped) address, 1232 for another UDP peer, 1200
// for anything else.
ByteCount getMaxPacketSize(const Addr& remote);

class packetPacker final : public packer {
 public:
  packetPacker(ConnectionID srcConnID, std::function<ConnectionID()> getDestConnID,
               cryptoStream* initialStream, cryptoStream* handshakeStream,
               ackhandler::packetNumberManager* pnManager, retransmissionQueue* retransmissionQueue,
               const Addr& remoteAddr, handshake::sealingManager* cryptoSetup,
               frameSource* framer, ackhandler::ackFrameSource* acks,
               protocol::Perspective perspective, protocol::VersionNumber version);

  // A null packet (and no error) means there was nothing to send.
  Result<packedPacketPtr> PackPacket() override;
  Result<packedPacketPtr> MaybePackAckPacket() override;
  Result<packedPacketPtr> MaybePackProbePacket(EncryptionLevel level) override;
  void PadNextPastResetSize() override { padPastReset_ = true; }
  Result<packedPacketPtr> PackConnectionClose(
      std::shared_ptr<wire::ConnectionCloseFrame> f) override;
  Result<packedPacketPtr> PackConnectionCloseAt(
      EncryptionLevel level, std::shared_ptr<wire::ConnectionCloseFrame> f) override;
  void SetToken(Bytes token) override { token_ = std::move(token); }
  void HandleTransportParameters(const handshake::TransportParameters& p) override;

  ByteCount maxPacketSize() const { return maxPacketSize_; }

  // The sealer of one level as the writer needs it.
  struct sealer {
    handshake::LongHeaderSealer* longHeader = nullptr;
    handshake::updatableAEAD* shortHeader = nullptr;
    size_t Overhead() const;
  };

 private:
  struct payload {
    std::vector<ackhandler::Frame> frames;
    std::shared_ptr<wire::AckFrame> ack;
    ByteCount length = 0;
  };

  Result<packedPacketPtr> maybePackCryptoPacket(EncryptionLevel level);
  Result<packedPacketPtr> maybePackAppDataPacket();
  payload composeNextPacket(ByteCount maxFrameSize);
  wire::ExtendedHeader getLongHeader(EncryptionLevel level);
  wire::ExtendedHeader getShortHeader(protocol::KeyPhaseBit kp);
  Result<std::pair<sealer, wire::ExtendedHeader>> getSealerAndHeader(EncryptionLevel level);
  Result<packedPacketPtr> writeAndSealPacket(wire::ExtendedHeader hdr, payload pl,
                                             EncryptionLevel level, sealer s);

  ConnectionID srcConnID_;
  std::function<ConnectionID()> getDestConnID_;
  protocol::Perspective perspective_;
  protocol::VersionNumber version_;
  handshake::sealingManager* cryptoSetup_;
  bool droppedInitial_ = false;
  bool droppedHandshake_ = false;
  cryptoStream* initialStream_;
  cryptoStream* handshakeStream_;
  Bytes token_;
  ackhandler::packetNumberManager* pnManager_;
  frameSource* framer_;
  ackhandler::ackFrameSource* acks_;
  retransmissionQueue* retransmissionQueue_;
  ByteCount maxPacketSize_;
  int numNonAckElicitingAcks_ = 0;
  bool padPastReset_ = false;
};

std::unique_ptr<packetPacker> newPacketPacker(
    ConnectionID srcConnID, std::function<ConnectionID()> getDestConnID,
    cryptoStream* initialStream, cryptoStream* handshakeStream,
    ackhandler::packetNumberManager* pnManager, retransmissionQueue* retransmissionQueue,
    const Addr& remoteAddr, handshake::sealingManager* cryptoSetup, frameSource* framer,
    ackhandler::ackFrameSource* acks, protocol::Perspective perspective,
    protocol::VersionNumber version);

}  // namespace quic
