// The QUIC draft-24 frames. Every frame measures itself (`Length`, computed without encoding)
// and appends itself (`Write`); one parse function per type reads it from a reader positioned
// on its type byte. Lengths read from the wire are checked against the bytes left before any
// allocation. Frames belong to one thread at a time; the STREAM frame pool is thread-safe.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quic/buffer_pool.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/reader.h"
#include "quic/internal/utils/varint.h"

namespace quic::wire {

using namespace quic::protocol;  // NOLINT

enum class FrameKind {
  Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData, MaxStreamData,
  MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked, NewConnectionID,
  RetireConnectionID, PathChallenge, PathResponse, ConnectionClose,
};

class Frame {
 public:
  virtual ~Frame() = default;
  virtual FrameKind Kind() const = 0;
  // The record's type name, as error texts and logs show it ("StreamFrame").
  virtual const char* TypeName() const = 0;
  virtual ByteCount Length(VersionNumber v) const = 0;
  virtual Result<void> Write(Bytes& b, VersionNumber v) const = 0;
  // The record with every field, for debug lines.
  virtual std::string Describe() const = 0;
};
using FramePtr = std::shared_ptr<Frame>;

const Error& errInvalidAckRanges();

struct PingFrame : Frame {
  FrameKind Kind() const override { return FrameKind::Ping; }
  const char* TypeName() const override { return "PingFrame"; }
  ByteCount Length(VersionNumber) const override { return 1; }
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override { return "&wire.PingFrame{}"; }
};

struct AckRange {
  PacketNumber Smallest = 0;
  PacketNumber Largest = 0;
  PacketNumber Len() const { return Largest - Smallest + 1; }
  bool operator==(const AckRange&) const = default;
};

struct AckFrame : Frame {
  std::vector<AckRange> AckRanges;  // highest first
  Duration DelayTime{0};

  FrameKind Kind() const override { return FrameKind::Ack; }
  const char* TypeName() const override { return "AckFrame"; }
  ByteCount Length(VersionNumber v) const override;
  Result<void> Write(Bytes& b, VersionNumber v) const override;
  std::string Describe() const override;
  PacketNumber LargestAcked() const { return AckRanges.front().Largest; }
  PacketNumber LowestAcked() const { return AckRanges.back().Smallest; }
  bool HasMissingRanges() const { return AckRanges.size() > 1; }
  bool AcksPacket(PacketNumber p) const;
  // Ranges that fit into MaxAckFrameSize; the rest are left out of the encoding.
  size_t numEncodableAckRanges() const;
};

struct ResetStreamFrame : Frame {
  StreamID StreamID_ = 0;
  ApplicationErrorCode ErrorCode = 0;
  ByteCount ByteOffset = 0;
  FrameKind Kind() const override { return FrameKind::ResetStream; }
  const char* TypeName() const override { return "ResetStreamFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct StopSendingFrame : Frame {
  StreamID StreamID_ = 0;
  ApplicationErrorCode ErrorCode = 0;
  FrameKind Kind() const override { return FrameKind::StopSending; }
  const char* TypeName() const override { return "StopSendingFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct CryptoFrame : Frame {
  ByteCount Offset = 0;
  Bytes Data;
  FrameKind Kind() const override { return FrameKind::Crypto; }
  const char* TypeName() const override { return "CryptoFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
  ByteCount MaxDataLen(ByteCount maxSize) const;
};

struct NewTokenFrame : Frame {
  Bytes Token;
  FrameKind Kind() const override { return FrameKind::NewToken; }
  const char* TypeName() const override { return "NewTokenFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct StreamFrame : Frame {
  StreamID StreamID_ = 0;
  ByteCount Offset = 0;
  // The frame's own bytes: those of a frame being sent, and of a received frame that was
  // copied out of its packet.
  Bytes Data;
  bool FinBit = false;
  bool DataLenPresent = false;
  bool fromPool = false;

  StreamFrame() = default;
  // A frame that points into a packet holds one reference on it; copies would share it.
  StreamFrame(const StreamFrame&) = delete;
  StreamFrame& operator=(const StreamFrame&) = delete;
  ~StreamFrame() override { DetachPacket(); }

  FrameKind Kind() const override { return FrameKind::Stream; }
  const char* TypeName() const override { return "StreamFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
  // The data bytes, wherever they lie: in Data, or in the buffer of the packet the frame was
  // parsed from. Readers of a frame's bytes go through here.
  ByteView Payload() const { return packet_ ? inPacket_ : ByteView(Data); }
  ByteCount DataLen() const { return Payload().size(); }
  // Makes `bytes`, which lie in `packet`'s buffer, the frame's data (Data stays empty) and
  // takes a reference on the buffer, held until DetachPacket, PutBack or the frame's end.
  void AttachPacket(quic::packetBuffer* packet, ByteView bytes) {
    DetachPacket();
    Data.clear();
    packet->Split();
    packet_ = packet;
    inPacket_ = bytes;
  }
  // Drops the packet reference, if any, on whichever thread is done with the bytes.
  void DetachPacket() {
    if (!packet_) return;
    inPacket_ = {};
    std::exchange(packet_, nullptr)->Drop();
  }
  // Hands the packet reference over to the caller, who drops it when done with *bytes (the
  // frame's data); null, and *bytes untouched, for a frame that holds its own bytes.
  quic::packetBuffer* TakePacket(ByteView* bytes) {
    if (!packet_) return nullptr;
    *bytes = inPacket_;
    inPacket_ = {};
    return std::exchange(packet_, nullptr);
  }
  // Inline: the send stream asks once per frame it pops.
  ByteCount MaxDataLen(ByteCount maxSize, VersionNumber) const {
    ByteCount header = 1 + utils::VarIntLen(static_cast<uint64_t>(StreamID_));
    if (Offset != 0) header += utils::VarIntLen(Offset);
    if (DataLenPresent) header += 1;
    if (header > maxSize) return 0;
    ByteCount n = maxSize - header;
    if (DataLenPresent && utils::VarIntLen(n) != 1) n--;
    return n;
  }
  // (null, false): fits whole; (null, true): not one data byte fits; else the first part.
  std::pair<std::shared_ptr<StreamFrame>, bool> MaybeSplitOffFrame(ByteCount maxSize,
                                                                   VersionNumber v);

 private:
  quic::packetBuffer* packet_ = nullptr;
  ByteView inPacket_;
};

namespace detail {
// Each thread keeps a few frames of its own, so the frame-per-packet round trip of a busy
// stream (taken and returned on the same task) never touches the shared pool's lock. They are
// taken and given back inline (the data path does both twice per packet), through a plain
// thread-local pointer that needs no initialisation check per use: the thread's first call
// of the out-of-line steps below points it at the thread's own stack of frames, which lets
// them go when the thread ends.
struct localStreamFrames {
  static constexpr size_t kMax = 64;
  std::shared_ptr<StreamFrame> frames[kMax];
  size_t n = 0;
};
inline thread_local localStreamFrames* localFrames = nullptr;
// The thread's own frames are out (or not set up yet): the shared pool, or a new frame.
std::shared_ptr<StreamFrame> getStreamFrameSlow();
// The thread's own stack is full (or not set up yet): there, or the shared pool.
void putBackSlow(std::shared_ptr<StreamFrame> f);
[[noreturn]] void wrongStreamFrameSize();
}  // namespace detail

// Frames currently in the shared pool (for tests).
size_t sharedStreamFrames();

// The process-wide pool of STREAM frames with 1452-byte buffers. PutBack drops a frame's
// packet reference; any thread may call both.
inline std::shared_ptr<StreamFrame> GetStreamFrame() {
  if (detail::localStreamFrames* local = detail::localFrames; local && local->n > 0) {
    return std::move(local->frames[--local->n]);
  }
  return detail::getStreamFrameSlow();
}
inline void PutBack(std::shared_ptr<StreamFrame> f) {
  if (!f) return;
  // The packet goes back even when the frame object is dropped (not pooled, or still shared).
  f->DetachPacket();
  if (!f->fromPool) return;
  if (f->Data.capacity() != MaxReceivePacketSize) detail::wrongStreamFrameSize();
  if (detail::localStreamFrames* local = detail::localFrames;
      local && local->n < detail::localStreamFrames::kMax) {
    local->frames[local->n++] = std::move(f);
    return;
  }
  detail::putBackSlow(std::move(f));
}

struct MaxDataFrame : Frame {
  ByteCount ByteOffset = 0;
  FrameKind Kind() const override { return FrameKind::MaxData; }
  const char* TypeName() const override { return "MaxDataFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct MaxStreamDataFrame : Frame {
  StreamID StreamID_ = 0;
  ByteCount ByteOffset = 0;
  FrameKind Kind() const override { return FrameKind::MaxStreamData; }
  const char* TypeName() const override { return "MaxStreamDataFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct MaxStreamsFrame : Frame {
  StreamType Type = StreamTypeBidi;
  StreamNum MaxStreamNum = 0;
  FrameKind Kind() const override { return FrameKind::MaxStreams; }
  const char* TypeName() const override { return "MaxStreamsFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct DataBlockedFrame : Frame {
  ByteCount DataLimit = 0;
  FrameKind Kind() const override { return FrameKind::DataBlocked; }
  const char* TypeName() const override { return "DataBlockedFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct StreamDataBlockedFrame : Frame {
  StreamID StreamID_ = 0;
  ByteCount DataLimit = 0;
  FrameKind Kind() const override { return FrameKind::StreamDataBlocked; }
  const char* TypeName() const override { return "StreamDataBlockedFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct StreamsBlockedFrame : Frame {
  StreamType Type = StreamTypeBidi;
  StreamNum StreamLimit = 0;
  FrameKind Kind() const override { return FrameKind::StreamsBlocked; }
  const char* TypeName() const override { return "StreamsBlockedFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct NewConnectionIDFrame : Frame {
  uint64_t SequenceNumber = 0;
  uint64_t RetirePriorTo = 0;
  ConnectionID ConnectionID_;
  std::array<uint8_t, 16> StatelessResetToken{};
  FrameKind Kind() const override { return FrameKind::NewConnectionID; }
  const char* TypeName() const override { return "NewConnectionIDFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct RetireConnectionIDFrame : Frame {
  uint64_t SequenceNumber = 0;
  FrameKind Kind() const override { return FrameKind::RetireConnectionID; }
  const char* TypeName() const override { return "RetireConnectionIDFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct PathChallengeFrame : Frame {
  std::array<uint8_t, 8> Data{};
  FrameKind Kind() const override { return FrameKind::PathChallenge; }
  const char* TypeName() const override { return "PathChallengeFrame"; }
  ByteCount Length(VersionNumber) const override { return 9; }
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct PathResponseFrame : Frame {
  std::array<uint8_t, 8> Data{};
  FrameKind Kind() const override { return FrameKind::PathResponse; }
  const char* TypeName() const override { return "PathResponseFrame"; }
  ByteCount Length(VersionNumber) const override { return 9; }
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

struct ConnectionCloseFrame : Frame {
  bool IsApplicationError = false;
  uint64_t ErrorCode = 0;
  uint64_t FrameType = 0;
  std::string ReasonPhrase;
  FrameKind Kind() const override { return FrameKind::ConnectionClose; }
  const char* TypeName() const override { return "ConnectionCloseFrame"; }
  ByteCount Length(VersionNumber) const override;
  Result<void> Write(Bytes& b, VersionNumber) const override;
  std::string Describe() const override;
};

// Parse functions: the reader is positioned on the type byte.
Result<std::shared_ptr<PingFrame>> parsePingFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<AckFrame>> parseAckFrame(utils::Reader& r, uint8_t ackDelayExponent,
                                                VersionNumber v);
Result<std::shared_ptr<ResetStreamFrame>> parseResetStreamFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<StopSendingFrame>> parseStopSendingFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<CryptoFrame>> parseCryptoFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<NewTokenFrame>> parseNewTokenFrame(utils::Reader& r, VersionNumber v);
// Received STREAM frames of at least this many data bytes point into their packet's buffer
// instead of copying: half a buffer, so that a peer's small frames never pin whole packets.
inline constexpr ByteCount MinPacketViewLen = MaxReceivePacketSize / 2;
// With `packet`, the buffer whose bytes the reader reads, a frame of MinPacketViewLen data
// bytes or more points into it (AttachPacket) instead of copying them.
Result<std::shared_ptr<StreamFrame>> parseStreamFrame(utils::Reader& r, VersionNumber v,
                                                      quic::packetBuffer* packet = nullptr);
Result<std::shared_ptr<MaxDataFrame>> parseMaxDataFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<MaxStreamDataFrame>> parseMaxStreamDataFrame(utils::Reader& r,
                                                                    VersionNumber v);
Result<std::shared_ptr<MaxStreamsFrame>> parseMaxStreamsFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<DataBlockedFrame>> parseDataBlockedFrame(utils::Reader& r, VersionNumber v);
Result<std::shared_ptr<StreamDataBlockedFrame>> parseStreamDataBlockedFrame(utils::Reader& r,
                                                                            VersionNumber v);
Result<std::shared_ptr<StreamsBlockedFrame>> parseStreamsBlockedFrame(utils::Reader& r,
                                                                      VersionNumber v);
Result<std::shared_ptr<NewConnectionIDFrame>> parseNewConnectionIDFrame(utils::Reader& r,
                                                                        VersionNumber v);
Result<std::shared_ptr<RetireConnectionIDFrame>> parseRetireConnectionIDFrame(utils::Reader& r,
                                                                              VersionNumber v);
Result<std::shared_ptr<PathChallengeFrame>> parsePathChallengeFrame(utils::Reader& r,
                                                                    VersionNumber v);
Result<std::shared_ptr<PathResponseFrame>> parsePathResponseFrame(utils::Reader& r,
                                                                  VersionNumber v);
Result<std::shared_ptr<ConnectionCloseFrame>> parseConnectionCloseFrame(utils::Reader& r,
                                                                        VersionNumber v);

}  // namespace quic::wire
