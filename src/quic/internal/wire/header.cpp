#include "quic/internal/wire/header.h"

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "quic/internal/utils/varint.h"

namespace quic::wire {

// Never destroyed: a packet still being read on a network thread while the process exits
// compares against them after the static objects have begun to go.
const Error& errUnsupportedVersion() {
  static const auto* e = new Error("unsupported version");
  return *e;
}
const Error& ErrInvalidReservedBits() {
  static const auto* e = new Error("invalid reserved bits");
  return *e;
}

std::string Header::PacketType_() const {
  if (IsLongHeader) return String(Type);
  return "1-RTT";
}

namespace {

Result<ConnectionID> readConnID(utils::Reader& r, size_t len) {
  if (len == 0) return ConnectionID();
  auto v = r.Take(len);
  if (!v) return Fail(ErrEOF());
  return ConnectionID(*v);
}

// Parses the unprotected part; on errUnsupportedVersion `h` holds the partial header.
Result<void> parseHeader(utils::Reader& r, size_t shortLen, Header& h) {
  auto tb = r.ReadByte();
  if (!tb) return Fail(tb.error());
  h.typeByte = *tb;
  h.IsLongHeader = (*tb & 0x80) != 0;
  if (!h.IsLongHeader) {
    if ((*tb & 0x40) == 0) return Fail("not a QUIC packet");
    auto id = readConnID(r, shortLen);
    if (!id) return Fail(id.error());
    h.DestConnectionID = std::move(*id);
    h.parsedLen = r.Pos();
    return {};
  }
  auto v = utils::BigEndian.ReadUint32(r);
  if (!v) return Fail(v.error());
  h.Version = *v;
  if (h.Version != 0 && (*tb & 0x40) == 0) return Fail("not a QUIC packet");
  auto dl = r.ReadByte();
  if (!dl) return Fail(dl.error());
  auto d = readConnID(r, *dl);
  if (!d) return Fail(d.error());
  h.DestConnectionID = std::move(*d);
  auto sl = r.ReadByte();
  if (!sl) return Fail(sl.error());
  auto s = readConnID(r, *sl);
  if (!s) return Fail(s.error());
  h.SrcConnectionID = std::move(*s);
  if (h.Version == 0) {
    if (r.Len() == 0) return Fail("Version Negotiation packet has empty version list");
    if (r.Len() % 4 != 0)
      return Fail("Version Negotiation packet has a version list with an invalid length");
    while (r.Len() > 0) h.SupportedVersions.push_back(*utils::BigEndian.ReadUint32(r));
    h.parsedLen = r.Pos();
    return {};
  }
  if (!IsSupportedVersion(SupportedVersions(), h.Version)) return Fail(errUnsupportedVersion());
  switch ((*tb & 0x30) >> 4) {
    case 0: h.Type = PacketTypeInitial; break;
    case 1: h.Type = PacketType0RTT; break;
    case 2: h.Type = PacketTypeHandshake; break;
    default: h.Type = PacketTypeRetry; break;
  }
  if (h.Type == PacketTypeRetry) {
    auto ol = r.ReadByte();
    if (!ol) return Fail(ol.error());
    auto o = readConnID(r, *ol);
    if (!o) return Fail(o.error());
    h.OrigDestConnectionID = std::move(*o);
    ByteView rest = r.Rest();
    h.Token.assign(rest.begin(), rest.end());
    r.Seek(r.Size());
    h.parsedLen = r.Pos();
    return {};
  }
  if (h.Type == PacketTypeInitial) {
    auto tl = utils::ReadVarInt(r);
    if (!tl) return Fail(tl.error());
    if (*tl > r.Len()) return Fail(ErrEOF());
    ByteView t = *r.Take(static_cast<size_t>(*tl));
    h.Token.assign(t.begin(), t.end());
  }
  auto l = utils::ReadVarInt(r);
  if (!l) return Fail(l.error());
  h.Length = *l;
  h.parsedLen = r.Pos();
  return {};
}

void writePacketNumberRaw(Bytes& b, PacketNumber pn, int len) {
  for (int i = len - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(pn >> (8 * i)));
}

}  // namespace

Result<ParsedPacket> ParsePacket(ByteView data, size_t shortLen) {
  utils::Reader r(data);
  ParsedPacket p;
  auto res = parseHeader(r, shortLen, p.hdr);
  if (!res) {
    if (res.error() == errUnsupportedVersion()) return p;
    return Fail(res.error());
  }
  if (!p.hdr.IsLongHeader) {
    p.packet = data;
    return p;
  }
  if (p.hdr.Version == 0 || p.hdr.Type == PacketTypeRetry) {
    p.packet = data;
    return p;
  }
  ByteCount have = data.size() - p.hdr.parsedLen;
  if (have < p.hdr.Length)
    return Fail(fmt::format("packet length ({} bytes) is smaller than the expected length ({} bytes)",
                            have, p.hdr.Length));
  size_t n = static_cast<size_t>(p.hdr.parsedLen + p.hdr.Length);
  p.packet = data.subspan(0, n);
  p.rest = data.subspan(n);
  return p;
}

Result<ExtendedResult> ParseExtended(const Header& h, ByteView packet, VersionNumber) {
  ExtendedResult out;
  static_cast<Header&>(out.hdr) = h;
  utils::Reader r(packet);
  auto tb = r.ReadByte();
  if (!tb) return Fail(tb.error());
  out.hdr.typeByte_ = *tb;
  r.Seek(static_cast<size_t>(h.parsedLen));
  int len = (*tb & 0x03) + 1;
  out.hdr.PacketNumberLen_ = static_cast<PacketNumberLen>(len);
  auto pn = utils::BigEndian.ReadUintN(r, static_cast<size_t>(len));
  if (!pn) return Fail(pn.error());
  out.hdr.PacketNumber_ = static_cast<PacketNumber>(*pn);
  uint8_t reserved;
  if (h.IsLongHeader) {
    reserved = 0x0c;
  } else {
    out.hdr.KeyPhase = (*tb & 0x04) ? KeyPhaseOne : KeyPhaseZero;
    reserved = 0x18;
  }
  out.reservedBitsSet = (*tb & reserved) != 0;
  return out;
}

Result<void> ExtendedHeader::Write(Bytes& b, VersionNumber) const {
  for (const ConnectionID* id : {&DestConnectionID, &SrcConnectionID, &OrigDestConnectionID})
    if (id->Len() > MaxConnIDLen)
      return Fail(fmt::format("invalid connection ID length: {} bytes", id->Len()));
  int pnl = static_cast<int>(PacketNumberLen_);
  if (IsLongHeader) {
    uint8_t code = 0;
    switch (Type) {
      case PacketType0RTT: code = 1; break;
      case PacketTypeHandshake: code = 2; break;
      case PacketTypeRetry: code = 3; break;
      default: code = 0; break;
    }
    uint8_t first = Type == PacketTypeRetry
                        ? 0xf0
                        : static_cast<uint8_t>(0xc0 | (code << 4) | ((pnl - 1) & 0x03));
    b.push_back(first);
    utils::BigEndian.WriteUint32(b, Version);
    b.push_back(static_cast<uint8_t>(DestConnectionID.Len()));
    platform::Append(b, DestConnectionID.bytes());
    b.push_back(static_cast<uint8_t>(SrcConnectionID.Len()));
    platform::Append(b, SrcConnectionID.bytes());
    if (Type == PacketTypeRetry) {
      b.push_back(static_cast<uint8_t>(OrigDestConnectionID.Len()));
      platform::Append(b, OrigDestConnectionID.bytes());
      platform::Append(b, Token);
      return {};
    }
    if (Type == PacketTypeInitial) {
      utils::WriteVarInt(b, Token.size());
      platform::Append(b, Token);
    }
    utils::WriteVarInt(b, Length);
  } else {
    uint8_t first = 0x40;
    if (KeyPhase == KeyPhaseOne) first |= 0x04;
    first |= static_cast<uint8_t>((pnl - 1) & 0x03);
    b.push_back(first);
    platform::Append(b, DestConnectionID.bytes());
  }
  if (pnl < 1 || pnl > 4) return Fail(fmt::format("invalid packet number length: {}", pnl));
  writePacketNumberRaw(b, PacketNumber_, pnl);
  return {};
}

ByteCount ExtendedHeader::GetLength(VersionNumber) const {
  if (IsLongHeader) {
    ByteCount l = 1 + 4 + 1 + DestConnectionID.Len() + 1 + SrcConnectionID.Len() +
                  PacketNumberLen_ + utils::VarIntLen(Length);
    if (Type == PacketTypeInitial) l += utils::VarIntLen(Token.size()) + Token.size();
    return l;
  }
  return 1 + DestConnectionID.Len() + PacketNumberLen_;
}

void ExtendedHeader::Log(const utils::Logger& logger) const {
  if (!logger.Debug()) return;
  if (!IsLongHeader) {
    logger.Debugf(fmt::format(
        "\tShort Header{{DestConnectionID: {}, PacketNumber: {:#x}, PacketNumberLen: {}, KeyPhase: {}}}",
        DestConnectionID.String(), PacketNumber_, static_cast<int>(PacketNumberLen_),
        String(KeyPhase)));
    return;
  }
  std::string token;
  if (Type == PacketTypeInitial || Type == PacketTypeRetry)
    token = Token.empty() ? "Token: (empty), "
                          : "Token: 0x" + platform::encoding::HexEncode(Token) + ", ";
  if (Type == PacketTypeRetry) {
    logger.Debugf(fmt::format(
        "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}OrigDestConnectionID: {}, Version: {}}}",
        String(Type), DestConnectionID.String(), SrcConnectionID.String(), token,
        OrigDestConnectionID.String(), VersionString(Version)));
    return;
  }
  logger.Debugf(fmt::format(
      "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}PacketNumber: {:#x}, PacketNumberLen: {}, Length: {}, Version: {}}}",
      String(Type), DestConnectionID.String(), SrcConnectionID.String(), token, PacketNumber_,
      static_cast<int>(PacketNumberLen_), Length, VersionString(Version)));
}

Bytes ComposeVersionNegotiation(const ConnectionID& dest, const ConnectionID& src,
                                const std::vector<VersionNumber>& versions) {
  auto greased = GetGreasedVersions(versions);
  Bytes b;
  b.reserve(1 + 4 + 2 + dest.Len() + src.Len() + 4 * greased.size());
  uint8_t r[1];
  platform::crypto::RandomFill(r);
  b.push_back(r[0] | 0xc0);
  utils::BigEndian.WriteUint32(b, 0);
  b.push_back(static_cast<uint8_t>(dest.Len()));
  platform::Append(b, dest.bytes());
  b.push_back(static_cast<uint8_t>(src.Len()));
  platform::Append(b, src.bytes());
  for (auto v : greased) utils::BigEndian.WriteUint32(b, v);
  return b;
}

Result<ByteView> ParseConnectionID(ByteView data, size_t shortLen) {
  if (data.empty()) return Fail(ErrEOF());
  if ((data[0] & 0x80) == 0) {
    if (data.size() < shortLen + 1) return Fail(ErrEOF());
    return data.subspan(1, shortLen);
  }
  if (data.size() < 6) return Fail(ErrEOF());
  size_t l = data[5];
  if (data.size() < 6 + l) return Fail(ErrEOF());
  return data.subspan(6, l);
}

bool IsVersionNegotiationPacket(ByteView b) {
  return b.size() >= 5 && (b[0] & 0x80) && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0;
}

}  // namespace quic::wire
