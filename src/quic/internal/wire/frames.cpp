#include "quic/internal/wire/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/encoding/hex.h"
#include "platform/error.h"
#include "platform/gotext/strconv.h"
#include "quic/buffer_pool.h"
#include "quic/internal/utils/varint.h"

namespace quic::wire {

using utils::ReadVarInt;
using utils::VarIntLen;
using utils::WriteVarInt;

const Error& errInvalidAckRanges() {
  static const auto* e = new Error("AckFrame: ACK frame contains invalid ACK ranges");
  return *e;
}

namespace {

// Reads the type byte and then `n` variable-length integers into `out`.
Result<void> readTypeAnd(utils::Reader& r, uint64_t* out, int n, uint8_t* type = nullptr) {
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  if (type) *type = *t;
  for (int i = 0; i < n; ++i) {
    auto v = ReadVarInt(r);
    if (!v) return Fail(v.error());
    out[i] = *v;
  }
  return {};
}

std::string hex(ByteView b) { return "0x" + platform::encoding::HexEncode(b); }

// An 8-byte array as a full record dump shows it: [8]uint8{0x1, 0xab, ...}.
std::string byteArray(ByteView b) {
  std::string s = fmt::format("[{}]uint8{{", b.size());
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:#x}", i ? ", " : "", b[i]);
  return s + "}";
}

}  // namespace

// PING
Result<void> PingFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x01);
  return {};
}
Result<std::shared_ptr<PingFrame>> parsePingFrame(utils::Reader& r, VersionNumber) {
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  return std::make_shared<PingFrame>();
}

// ACK
namespace {
uint64_t encodeAckDelay(Duration d) { return static_cast<uint64_t>(d.count() / 8000); }
uint64_t gapOf(const std::vector<AckRange>& r, size_t i) {
  return static_cast<uint64_t>(r[i - 1].Smallest - r[i].Largest - 2);
}
uint64_t lenOf(const std::vector<AckRange>& r, size_t i) {
  return static_cast<uint64_t>(r[i].Largest - r[i].Smallest);
}
}  // namespace

size_t AckFrame::numEncodableAckRanges() const {
  ByteCount length = 1 + VarIntLen(static_cast<uint64_t>(LargestAcked())) +
                     VarIntLen(encodeAckDelay(DelayTime)) + 2;
  for (size_t i = 1; i < AckRanges.size(); ++i) {
    length += VarIntLen(gapOf(AckRanges, i)) + VarIntLen(lenOf(AckRanges, i));
    if (length > MaxAckFrameSize) return i - 1;
  }
  return AckRanges.size();
}

ByteCount AckFrame::Length(VersionNumber) const {
  size_t k = numEncodableAckRanges();
  ByteCount l = 1 + VarIntLen(static_cast<uint64_t>(LargestAcked())) +
                VarIntLen(encodeAckDelay(DelayTime)) + VarIntLen(k - 1) +
                VarIntLen(static_cast<uint64_t>(AckRanges[0].Largest - AckRanges[0].Smallest));
  for (size_t i = 1; i < k; ++i) l += VarIntLen(gapOf(AckRanges, i)) + VarIntLen(lenOf(AckRanges, i));
  return l;
}

Result<void> AckFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x02);
  WriteVarInt(b, static_cast<uint64_t>(LargestAcked()));
  WriteVarInt(b, encodeAckDelay(DelayTime));
  size_t k = numEncodableAckRanges();
  WriteVarInt(b, k - 1);
  WriteVarInt(b, static_cast<uint64_t>(AckRanges[0].Largest - AckRanges[0].Smallest));
  for (size_t i = 1; i < k; ++i) {
    WriteVarInt(b, gapOf(AckRanges, i));
    WriteVarInt(b, lenOf(AckRanges, i));
  }
  return {};
}

bool AckFrame::AcksPacket(PacketNumber p) const {
  if (p < LowestAcked() || p > LargestAcked()) return false;
  // Ranges run from the highest down: the first with p >= Smallest decides.
  auto it = std::partition_point(AckRanges.begin(), AckRanges.end(),
                                 [p](const AckRange& r) { return p < r.Smallest; });
  return it != AckRanges.end() && p <= it->Largest;
}

std::string AckFrame::Describe() const {
  std::string s = fmt::format("&wire.AckFrame{{LargestAcked: {:#x}, LowestAcked: {:#x}",
                              LargestAcked(), LowestAcked());
  if (HasMissingRanges()) {
    s += ", AckRanges: {";
    for (size_t i = 0; i < AckRanges.size(); ++i) {
      if (i) s += ", ";
      s += fmt::format("{{Largest: {:#x}, Smallest: {:#x}}}", AckRanges[i].Largest,
                       AckRanges[i].Smallest);
    }
    s += "}";
  }
  return s;
}

namespace {
Result<void> validateAckRanges(const std::vector<AckRange>& r) {
  if (r.empty()) return Fail(errInvalidAckRanges());
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].Smallest > r[i].Largest) return Fail(errInvalidAckRanges());
    if (i == 0) continue;
    if (r[i - 1].Smallest <= r[i].Smallest || r[i - 1].Smallest <= r[i].Largest + 1)
      return Fail(errInvalidAckRanges());
  }
  return {};
}
}  // namespace

Result<std::shared_ptr<AckFrame>> parseAckFrame(utils::Reader& r, uint8_t exp, VersionNumber) {
  uint64_t v[4];
  uint8_t type = 0;
  if (auto e = readTypeAnd(r, v, 4, &type); !e) return Fail(e.error());
  uint64_t largest = v[0], delay = v[1], count = v[2], first = v[3];
  auto f = std::make_shared<AckFrame>();
  uint64_t us = exp >= 64 ? 0 : (delay << exp);
  int64_t ns = static_cast<int64_t>(us * 1000);
  if (ns < 0) ns = INT64_MAX;
  f->DelayTime = Duration(ns);
  if (first > largest) return Fail("invalid first ACK range");
  PacketNumber smallest = static_cast<PacketNumber>(largest - first);
  f->AckRanges.push_back({smallest, static_cast<PacketNumber>(largest)});
  for (uint64_t i = 0; i < count; ++i) {
    auto g = ReadVarInt(r);
    if (!g) return Fail(g.error());
    if (static_cast<uint64_t>(smallest) < *g + 2) return Fail(errInvalidAckRanges());
    PacketNumber l = smallest - static_cast<PacketNumber>(*g) - 2;
    auto len = ReadVarInt(r);
    if (!len) return Fail(len.error());
    if (*len > static_cast<uint64_t>(l)) return Fail(errInvalidAckRanges());
    smallest = l - static_cast<PacketNumber>(*len);
    f->AckRanges.push_back({smallest, l});
  }
  if (auto e = validateAckRanges(f->AckRanges); !e) return Fail(e.error());
  if (type == 0x03) {
    for (int i = 0; i < 3; ++i)
      if (auto c = ReadVarInt(r); !c) return Fail(c.error());
  }
  return f;
}

// RESET_STREAM
ByteCount ResetStreamFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(StreamID_)) + VarIntLen(ErrorCode) + VarIntLen(ByteOffset);
}
Result<void> ResetStreamFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x04);
  WriteVarInt(b, static_cast<uint64_t>(StreamID_));
  WriteVarInt(b, ErrorCode);
  WriteVarInt(b, ByteOffset);
  return {};
}
std::string ResetStreamFrame::Describe() const {
  return fmt::format("&wire.ResetStreamFrame{{StreamID:{}, ErrorCode:0x{:x}, ByteOffset:0x{:x}}}",
                     StreamID_, ErrorCode, ByteOffset);
}
Result<std::shared_ptr<ResetStreamFrame>> parseResetStreamFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[3];
  if (auto e = readTypeAnd(r, v, 3); !e) return Fail(e.error());
  auto f = std::make_shared<ResetStreamFrame>();
  f->StreamID_ = static_cast<StreamID>(v[0]);
  f->ErrorCode = v[1];
  f->ByteOffset = v[2];
  return f;
}

// STOP_SENDING
ByteCount StopSendingFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(StreamID_)) + VarIntLen(ErrorCode);
}
Result<void> StopSendingFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x05);
  WriteVarInt(b, static_cast<uint64_t>(StreamID_));
  WriteVarInt(b, ErrorCode);
  return {};
}
std::string StopSendingFrame::Describe() const {
  return fmt::format("&wire.StopSendingFrame{{StreamID:{}, ErrorCode:0x{:x}}}", StreamID_, ErrorCode);
}
Result<std::shared_ptr<StopSendingFrame>> parseStopSendingFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[2];
  if (auto e = readTypeAnd(r, v, 2); !e) return Fail(e.error());
  auto f = std::make_shared<StopSendingFrame>();
  f->StreamID_ = static_cast<StreamID>(v[0]);
  f->ErrorCode = v[1];
  return f;
}

// CRYPTO
ByteCount CryptoFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(Offset) + VarIntLen(Data.size()) + Data.size();
}
Result<void> CryptoFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x06);
  WriteVarInt(b, Offset);
  WriteVarInt(b, Data.size());
  platform::Append(b, Data);
  return {};
}
std::string CryptoFrame::Describe() const {
  return fmt::format("&wire.CryptoFrame{{Offset: 0x{:x}, Data length: 0x{:x}, Offset + Data length: 0x{:x}}}",
                     Offset, Data.size(), Offset + Data.size());
}
ByteCount CryptoFrame::MaxDataLen(ByteCount s) const {
  ByteCount header = 1 + VarIntLen(Offset) + 1;
  if (header > s) return 0;
  ByteCount n = s - header;
  if (VarIntLen(n) != 1) n--;
  return n;
}
Result<std::shared_ptr<CryptoFrame>> parseCryptoFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[2];
  if (auto e = readTypeAnd(r, v, 2); !e) return Fail(e.error());
  if (v[1] > r.Len()) return Fail(ErrEOF());
  auto f = std::make_shared<CryptoFrame>();
  f->Offset = v[0];
  ByteView d = *r.Take(static_cast<size_t>(v[1]));
  f->Data.assign(d.begin(), d.end());
  return f;
}

// NEW_TOKEN
ByteCount NewTokenFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(Token.size()) + Token.size();
}
Result<void> NewTokenFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x07);
  WriteVarInt(b, Token.size());
  platform::Append(b, Token);
  return {};
}
std::string NewTokenFrame::Describe() const {
  return fmt::format("&wire.NewTokenFrame{{Token: {}}}", hex(Token));
}
Result<std::shared_ptr<NewTokenFrame>> parseNewTokenFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[1];
  if (auto e = readTypeAnd(r, v, 1); !e) return Fail(e.error());
  if (v[0] > r.Len()) return Fail(ErrEOF());
  if (v[0] == 0) return Fail("token must not be empty");
  auto f = std::make_shared<NewTokenFrame>();
  ByteView d = *r.Take(static_cast<size_t>(v[0]));
  f->Token.assign(d.begin(), d.end());
  return f;
}

// STREAM
namespace {
std::mutex poolMu;
std::vector<std::shared_ptr<StreamFrame>>& pool() {
  static auto* p = new std::vector<std::shared_ptr<StreamFrame>>();
  return *p;
}

// The thread's own frames; `localFrames` points here from the thread's first pool call on
// until the thread ends (after which its frames go to the shared pool).
struct ownLocalFrames : detail::localStreamFrames {
  ~ownLocalFrames() {
    detail::localFrames = nullptr;
    ended = true;
  }
  static thread_local bool ended;
};
thread_local bool ownLocalFrames::ended = false;
thread_local ownLocalFrames ownFrames;

detail::localStreamFrames* setUpLocalFrames() {
  if (!detail::localFrames && !ownLocalFrames::ended) detail::localFrames = &ownFrames;
  return detail::localFrames;
}
}  // namespace

namespace detail {
std::shared_ptr<StreamFrame> getStreamFrameSlow() {
  if (localStreamFrames* local = setUpLocalFrames(); local && local->n > 0) {
    return std::move(local->frames[--local->n]);
  }
  {
    std::lock_guard<std::mutex> l(poolMu);
    if (!pool().empty()) {
      auto f = std::move(pool().back());
      pool().pop_back();
      return f;
    }
  }
  auto f = std::make_shared<StreamFrame>();
  f->Data.reserve(MaxReceivePacketSize);
  f->fromPool = true;
  return f;
}

void putBackSlow(std::shared_ptr<StreamFrame> f) {
  if (localStreamFrames* local = setUpLocalFrames(); local && local->n < localStreamFrames::kMax) {
    local->frames[local->n++] = std::move(f);
    return;
  }
  std::lock_guard<std::mutex> l(poolMu);
  // The pool may drop frames; it keeps enough for a few full receive windows.
  if (pool().size() < 4096) pool().push_back(std::move(f));
}

void wrongStreamFrameSize() { throw platform::Panic("wire.PutStreamFrame called with packet of wrong size!"); }
}  // namespace detail

size_t sharedStreamFrames() {
  std::lock_guard<std::mutex> l(poolMu);
  return pool().size();
}

ByteCount StreamFrame::Length(VersionNumber) const {
  const size_t n = DataLen();
  ByteCount l = 1 + VarIntLen(static_cast<uint64_t>(StreamID_));
  if (Offset != 0) l += VarIntLen(Offset);
  if (DataLenPresent) l += VarIntLen(n);
  return l + n;
}

Result<void> StreamFrame::Write(Bytes& b, VersionNumber) const {
  ByteView data = Payload();
  if (data.empty() && !FinBit) return Fail("StreamFrame: attempting to write empty frame without FIN");
  uint8_t t = 0x08;
  if (FinBit) t |= 0x01;
  if (DataLenPresent) t |= 0x02;
  if (Offset != 0) t |= 0x04;
  b.push_back(t);
  WriteVarInt(b, static_cast<uint64_t>(StreamID_));
  if (Offset != 0) WriteVarInt(b, Offset);
  if (DataLenPresent) WriteVarInt(b, data.size());
  platform::Append(b, data);
  return {};
}

std::string StreamFrame::Describe() const {
  return fmt::format(
      "&wire.StreamFrame{{StreamID: {}, FinBit: {}, Offset: 0x{:x}, Data length: 0x{:x}, Offset + Data length: 0x{:x}}}",
      StreamID_, FinBit, Offset, DataLen(), Offset + DataLen());
}

std::pair<std::shared_ptr<StreamFrame>, bool> StreamFrame::MaybeSplitOffFrame(ByteCount s,
                                                                             VersionNumber v) {
  if (s >= Length(v)) return {nullptr, false};
  ByteCount n = MaxDataLen(s, v);
  if (n == 0) return {nullptr, true};
  auto f = GetStreamFrame();
  f->StreamID_ = StreamID_;
  f->Offset = Offset;
  f->FinBit = false;
  f->DataLenPresent = DataLenPresent;
  std::swap(f->Data, Data);
  std::swap(f->fromPool, fromPool);
  Data.assign(f->Data.begin() + static_cast<ptrdiff_t>(n), f->Data.end());
  f->Data.resize(static_cast<size_t>(n));
  Offset += n;
  return {f, true};
}

Result<std::shared_ptr<StreamFrame>> parseStreamFrame(utils::Reader& r, VersionNumber,
                                                      quic::packetBuffer* packet) {
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  bool hasOffset = *t & 0x04, hasLen = *t & 0x02, fin = *t & 0x01;
  auto sid = ReadVarInt(r);
  if (!sid) return Fail(sid.error());
  uint64_t offset = 0;
  if (hasOffset) {
    auto o = ReadVarInt(r);
    if (!o) return Fail(o.error());
    offset = *o;
  }
  uint64_t len = r.Len();
  if (hasLen) {
    auto l = ReadVarInt(r);
    if (!l) return Fail(l.error());
    len = *l;
  }
  std::shared_ptr<StreamFrame> f;
  if (len < MinStreamFrameBufferSize) {
    f = std::make_shared<StreamFrame>();
    f->Data.resize(static_cast<size_t>(len));
  } else {
    if (len > MaxReceivePacketSize) return Fail(ErrEOF());
    f = GetStreamFrame();
    ByteView rest = r.Rest();
    const Bytes* in = packet ? &packet->Slice : nullptr;
    if (in && len >= MinPacketViewLen && rest.size() >= len && rest.data() >= in->data() &&
        rest.data() + len <= in->data() + in->size()) {
      // The bytes stay in the packet, which the frame keeps until the reader is done. Only a
      // frame of at least half a buffer does so: one packet then has at most one such frame,
      // and a held buffer is never more than twice the unread bytes that hold it.
      f->AttachPacket(packet, *r.Take(static_cast<size_t>(len)));
    } else {
      f->Data.resize(static_cast<size_t>(len));
    }
  }
  f->StreamID_ = static_cast<StreamID>(*sid);
  f->Offset = offset;
  f->FinBit = fin;
  f->DataLenPresent = hasLen;
  if (len != 0 && !f->Data.empty())
    if (auto e = r.ReadFull(f->Data.data(), f->Data.size()); !e) return Fail(e.error());
  if (offset + len > MaxByteCount)
    return Fail(qerr::Error(qerr::FrameEncodingError, "stream data overflows maximum offset"));
  return f;
}

// MAX_DATA and friends
ByteCount MaxDataFrame::Length(VersionNumber) const { return 1 + VarIntLen(ByteOffset); }
Result<void> MaxDataFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x10);
  WriteVarInt(b, ByteOffset);
  return {};
}
std::string MaxDataFrame::Describe() const {
  return fmt::format("&wire.MaxDataFrame{{ByteOffset:0x{:x}}}", ByteOffset);
}
Result<std::shared_ptr<MaxDataFrame>> parseMaxDataFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[1];
  if (auto e = readTypeAnd(r, v, 1); !e) return Fail(e.error());
  auto f = std::make_shared<MaxDataFrame>();
  f->ByteOffset = v[0];
  return f;
}

ByteCount MaxStreamDataFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(StreamID_)) + VarIntLen(ByteOffset);
}
Result<void> MaxStreamDataFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x11);
  WriteVarInt(b, static_cast<uint64_t>(StreamID_));
  WriteVarInt(b, ByteOffset);
  return {};
}
std::string MaxStreamDataFrame::Describe() const {
  return fmt::format("&wire.MaxStreamDataFrame{{StreamID:{}, ByteOffset:0x{:x}}}", StreamID_, ByteOffset);
}
Result<std::shared_ptr<MaxStreamDataFrame>> parseMaxStreamDataFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[2];
  if (auto e = readTypeAnd(r, v, 2); !e) return Fail(e.error());
  auto f = std::make_shared<MaxStreamDataFrame>();
  f->StreamID_ = static_cast<StreamID>(v[0]);
  f->ByteOffset = v[1];
  return f;
}

ByteCount MaxStreamsFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(MaxStreamNum));
}
Result<void> MaxStreamsFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(Type == StreamTypeBidi ? 0x12 : 0x13);
  WriteVarInt(b, static_cast<uint64_t>(MaxStreamNum));
  return {};
}
std::string MaxStreamsFrame::Describe() const {
  return fmt::format("&wire.MaxStreamsFrame{{Type: {}, MaxStreamNum: {}}}",
                     Type == StreamTypeUni ? "uni" : "bidi", MaxStreamNum);
}
Result<std::shared_ptr<MaxStreamsFrame>> parseMaxStreamsFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[1];
  uint8_t t = 0;
  if (auto e = readTypeAnd(r, v, 1, &t); !e) return Fail(e.error());
  if (v[0] > static_cast<uint64_t>(MaxStreamCount))
    return Fail(fmt::format("{} exceeds the maximum stream count", v[0]));
  auto f = std::make_shared<MaxStreamsFrame>();
  f->Type = t == 0x12 ? StreamTypeBidi : StreamTypeUni;
  f->MaxStreamNum = static_cast<StreamNum>(v[0]);
  return f;
}

ByteCount DataBlockedFrame::Length(VersionNumber) const { return 1 + VarIntLen(DataLimit); }
Result<void> DataBlockedFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x14);
  WriteVarInt(b, DataLimit);
  return {};
}
std::string DataBlockedFrame::Describe() const {
  return fmt::format("&wire.DataBlockedFrame{{DataLimit:0x{:x}}}", DataLimit);
}
Result<std::shared_ptr<DataBlockedFrame>> parseDataBlockedFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[1];
  if (auto e = readTypeAnd(r, v, 1); !e) return Fail(e.error());
  auto f = std::make_shared<DataBlockedFrame>();
  f->DataLimit = v[0];
  return f;
}

ByteCount StreamDataBlockedFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(StreamID_)) + VarIntLen(DataLimit);
}
Result<void> StreamDataBlockedFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x15);
  WriteVarInt(b, static_cast<uint64_t>(StreamID_));
  WriteVarInt(b, DataLimit);
  return {};
}
std::string StreamDataBlockedFrame::Describe() const {
  return fmt::format("&wire.StreamDataBlockedFrame{{StreamID:{}, DataLimit:0x{:x}}}", StreamID_, DataLimit);
}
Result<std::shared_ptr<StreamDataBlockedFrame>> parseStreamDataBlockedFrame(utils::Reader& r,
                                                                            VersionNumber) {
  uint64_t v[2];
  if (auto e = readTypeAnd(r, v, 2); !e) return Fail(e.error());
  auto f = std::make_shared<StreamDataBlockedFrame>();
  f->StreamID_ = static_cast<StreamID>(v[0]);
  f->DataLimit = v[1];
  return f;
}

ByteCount StreamsBlockedFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(static_cast<uint64_t>(StreamLimit));
}
Result<void> StreamsBlockedFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(Type == StreamTypeBidi ? 0x16 : 0x17);
  WriteVarInt(b, static_cast<uint64_t>(StreamLimit));
  return {};
}
std::string StreamsBlockedFrame::Describe() const {
  return fmt::format("&wire.StreamsBlockedFrame{{Type: {}, MaxStreams: {}}}",
                     Type == StreamTypeUni ? "uni" : "bidi", StreamLimit);
}
Result<std::shared_ptr<StreamsBlockedFrame>> parseStreamsBlockedFrame(utils::Reader& r, VersionNumber) {
  uint64_t v[1];
  uint8_t t = 0;
  if (auto e = readTypeAnd(r, v, 1, &t); !e) return Fail(e.error());
  if (v[0] > static_cast<uint64_t>(MaxStreamCount))
    return Fail(fmt::format("{} exceeds the maximum stream count", v[0]));
  auto f = std::make_shared<StreamsBlockedFrame>();
  f->Type = t == 0x16 ? StreamTypeBidi : StreamTypeUni;
  f->StreamLimit = static_cast<StreamNum>(v[0]);
  return f;
}

// NEW_CONNECTION_ID
ByteCount NewConnectionIDFrame::Length(VersionNumber) const {
  return 1 + VarIntLen(SequenceNumber) + VarIntLen(RetirePriorTo) + 1 + ConnectionID_.Len() + 16;
}
Result<void> NewConnectionIDFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x18);
  WriteVarInt(b, SequenceNumber);
  WriteVarInt(b, RetirePriorTo);
  if (ConnectionID_.Len() > MaxConnIDLen)
    return Fail(fmt::format("invalid connection ID length: {}", ConnectionID_.Len()));
  b.push_back(static_cast<uint8_t>(ConnectionID_.Len()));
  platform::Append(b, ConnectionID_.bytes());
  platform::Append(b, StatelessResetToken);
  return {};
}
std::string NewConnectionIDFrame::Describe() const {
  return fmt::format("&wire.NewConnectionIDFrame{{SequenceNumber: {}, ConnectionID: {}, StatelessResetToken: {}}}",
                     SequenceNumber, ConnectionID_.String(), hex(StatelessResetToken));
}
Result<std::shared_ptr<NewConnectionIDFrame>> parseNewConnectionIDFrame(utils::Reader& r,
                                                                        VersionNumber) {
  uint64_t v[2];
  if (auto e = readTypeAnd(r, v, 2); !e) return Fail(e.error());
  if (v[1] > v[0])
    return Fail(fmt::format("Retire Prior To value ({}) larger than Sequence Number ({})", v[1], v[0]));
  auto l = r.ReadByte();
  if (!l) return Fail(l.error());
  if (*l > MaxConnIDLen) return Fail(fmt::format("invalid connection ID length: {}", *l));
  auto f = std::make_shared<NewConnectionIDFrame>();
  f->SequenceNumber = v[0];
  f->RetirePriorTo = v[1];
  auto id = r.Take(*l);
  if (!id) return Fail(ErrEOF());
  f->ConnectionID_ = ConnectionID(*id);
  // A short token ends the frame like any other truncation: plain end of data.
  if (auto e = r.ReadFull(f->StatelessResetToken.data(), 16); !e) return Fail(ErrEOF());
  return f;
}

// RETIRE_CONNECTION_ID
ByteCount RetireConnectionIDFrame::Length(VersionNumber) const { return 1 + VarIntLen(SequenceNumber); }
Result<void> RetireConnectionIDFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x19);
  WriteVarInt(b, SequenceNumber);
  return {};
}
std::string RetireConnectionIDFrame::Describe() const {
  return fmt::format("&wire.RetireConnectionIDFrame{{SequenceNumber:0x{:x}}}", SequenceNumber);
}
Result<std::shared_ptr<RetireConnectionIDFrame>> parseRetireConnectionIDFrame(utils::Reader& r,
                                                                              VersionNumber) {
  uint64_t v[1];
  if (auto e = readTypeAnd(r, v, 1); !e) return Fail(e.error());
  auto f = std::make_shared<RetireConnectionIDFrame>();
  f->SequenceNumber = v[0];
  return f;
}

// PATH_CHALLENGE / PATH_RESPONSE
Result<void> PathChallengeFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x1a);
  platform::Append(b, Data);
  return {};
}
std::string PathChallengeFrame::Describe() const {
  return fmt::format("&wire.PathChallengeFrame{{Data:{}}}", byteArray(Data));
}
Result<void> PathResponseFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(0x1b);
  platform::Append(b, Data);
  return {};
}
std::string PathResponseFrame::Describe() const {
  return fmt::format("&wire.PathResponseFrame{{Data:{}}}", byteArray(Data));
}
namespace {
template <class F>
Result<std::shared_ptr<F>> parsePath(utils::Reader& r) {
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  auto f = std::make_shared<F>();
  if (auto e = r.ReadFull(f->Data.data(), 8); !e) return Fail(ErrEOF());
  return f;
}
}  // namespace
Result<std::shared_ptr<PathChallengeFrame>> parsePathChallengeFrame(utils::Reader& r, VersionNumber) {
  return parsePath<PathChallengeFrame>(r);
}
Result<std::shared_ptr<PathResponseFrame>> parsePathResponseFrame(utils::Reader& r, VersionNumber) {
  return parsePath<PathResponseFrame>(r);
}

// CONNECTION_CLOSE
ByteCount ConnectionCloseFrame::Length(VersionNumber) const {
  ByteCount l = 1 + VarIntLen(ErrorCode) + VarIntLen(ReasonPhrase.size()) + ReasonPhrase.size();
  if (!IsApplicationError) l += VarIntLen(FrameType);
  return l;
}
Result<void> ConnectionCloseFrame::Write(Bytes& b, VersionNumber) const {
  b.push_back(IsApplicationError ? 0x1d : 0x1c);
  WriteVarInt(b, ErrorCode);
  if (!IsApplicationError) WriteVarInt(b, FrameType);
  WriteVarInt(b, ReasonPhrase.size());
  platform::Append(b, platform::AsBytes(ReasonPhrase));
  return {};
}
std::string ConnectionCloseFrame::Describe() const {
  return fmt::format(
      "&wire.ConnectionCloseFrame{{IsApplicationError:{}, ErrorCode:0x{:x}, FrameType:0x{:x}, ReasonPhrase:{}}}",
      IsApplicationError, ErrorCode, FrameType, platform::gotext::Quote(ReasonPhrase));
}
Result<std::shared_ptr<ConnectionCloseFrame>> parseConnectionCloseFrame(utils::Reader& r,
                                                                        VersionNumber) {
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  auto f = std::make_shared<ConnectionCloseFrame>();
  f->IsApplicationError = *t == 0x1d;
  auto code = ReadVarInt(r);
  if (!code) return Fail(code.error());
  f->ErrorCode = *code;
  if (!f->IsApplicationError) {
    auto ft = ReadVarInt(r);
    if (!ft) return Fail(ft.error());
    f->FrameType = *ft;
  }
  auto l = ReadVarInt(r);
  if (!l) return Fail(l.error());
  if (*l > r.Len()) return Fail(ErrEOF());
  f->ReasonPhrase = platform::ToString(*r.Take(static_cast<size_t>(*l)));
  return f;
}

}  // namespace quic::wire
