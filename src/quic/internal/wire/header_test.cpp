#include "quic/internal/wire/header.h"

#include <gtest/gtest.h>

#include "quic/internal/utils/varint.h"

namespace quic::wire {
namespace {

Bytes longHeader(uint8_t first, uint32_t version, Bytes dcid, Bytes scid) {
  Bytes b{first};
  utils::BigEndian.WriteUint32(b, version);
  b.push_back(static_cast<uint8_t>(dcid.size()));
  platform::Append(b, dcid);
  b.push_back(static_cast<uint8_t>(scid.size()));
  platform::Append(b, scid);
  return b;
}

TEST(ParsePacket, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    Bytes data;
    std::string err;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"short without fixed bit", {0x00, 1, 2, 3, 4}, "not a QUIC packet"},
      {"short too short for the ID", {0x40, 1, 2}, "EOF"},
      {"long without fixed bit", longHeader(0x80, VersionTLS, {1}, {2}), "not a QUIC packet"},
      {"VN empty list", longHeader(0x80, 0, {1}, {2}),
       "Version Negotiation packet has empty version list"},
      {"truncated IDs", {0xc0, 0xff, 0, 0, 0x18, 8, 1, 2}, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParsePacket(c.data, 4);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
  Bytes vn6 = longHeader(0x80, 0, {1}, {2});
  vn6.insert(vn6.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ParsePacket(vn6, 4).error().Text(),
            "Version Negotiation packet has a version list with an invalid length");
  Bytes initial = longHeader(0xc0, VersionTLS, Bytes(8, 1), {});
  utils::WriteVarInt(initial, 1000);  // token length beyond the datagram
  initial.resize(100, 0);
  EXPECT_EQ(ParsePacket(initial, 4).error(), ErrEOF());
}

TEST(ParsePacket, VersionNegotiationAndUnsupportedVersion) {
  Bytes vn = longHeader(0x80, 0, {1, 2}, {3});
  utils::BigEndian.WriteUint32(vn, VersionTLS);
  utils::BigEndian.WriteUint32(vn, 0x1a2a3a4a);
  auto p = ParsePacket(vn, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hdr.SupportedVersions, (std::vector<VersionNumber>{VersionTLS, 0x1a2a3a4a}));
  EXPECT_EQ(p->packet.size(), vn.size());
  EXPECT_TRUE(p->rest.empty());

  Bytes grease = longHeader(0xc0, 0x1a2a3a4a, {9, 9}, {8});
  grease.resize(40, 0);
  auto g = ParsePacket(grease, 4);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->hdr.Version, 0x1a2a3a4au);
  EXPECT_EQ(g->hdr.DestConnectionID, ConnectionID(Bytes{9, 9}));
  EXPECT_TRUE(g->packet.empty());
}

TEST(ParsePacket, SplitsCoalescedPackets) {
  ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = PacketTypeInitial;
  h.Version = VersionTLS;
  h.DestConnectionID = ConnectionID(Bytes(8, 7));
  h.SrcConnectionID = ConnectionID(Bytes{1, 2, 3, 4});
  h.Length = 100;
  h.PacketNumberLen_ = PacketNumberLen2;
  Bytes dg;
  ASSERT_TRUE(h.Write(dg, VersionTLS));
  size_t hdrLen = dg.size() - 2;  // without the packet number
  dg.resize(hdrLen + 100, 0xaa);
  ExtendedHeader hs = h;
  hs.Type = PacketTypeHandshake;
  hs.Length = 20;
  ASSERT_TRUE(hs.Write(dg, VersionTLS));
  dg.resize(dg.size() + 18, 0xbb);
  auto p = ParsePacket(dg, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hdr.Type, PacketTypeInitial);
  EXPECT_EQ(p->packet.size(), hdrLen + 100);
  auto q = ParsePacket(p->rest, 4);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->hdr.Type, PacketTypeHandshake);
  EXPECT_TRUE(q->rest.empty());

  Bytes shortDg(dg.begin(), dg.begin() + static_cast<ptrdiff_t>(hdrLen + 99));
  EXPECT_EQ(ParsePacket(shortDg, 4).error().Text(),
            "packet length (99 bytes) is smaller than the expected length (100 bytes)");
}

TEST(ParsePacket, Retry) {
  ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = PacketTypeRetry;
  h.Version = VersionTLS;
  h.DestConnectionID = ConnectionID(Bytes{1});
  h.SrcConnectionID = ConnectionID(Bytes{2});
  h.OrigDestConnectionID = ConnectionID(Bytes{3, 3});
  h.Token = {'t', 'o', 'k'};
  Bytes b;
  ASSERT_TRUE(h.Write(b, VersionTLS));
  EXPECT_EQ(b, (Bytes{0xf0, 0xff, 0, 0, 0x18, 1, 1, 1, 2, 2, 3, 3, 't', 'o', 'k'}));
  auto p = ParsePacket(b, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hdr.Type, PacketTypeRetry);
  EXPECT_EQ(p->hdr.Token, h.Token);
  EXPECT_EQ(p->hdr.OrigDestConnectionID, h.OrigDestConnectionID);
  EXPECT_EQ(p->hdr.Length, 0u);
  EXPECT_EQ(p->packet.size(), b.size());
}

TEST(Header, LongConnectionIDsParseButDoNotWrite) {
  Bytes b = longHeader(0xe0, VersionTLS, Bytes(21, 1), {});
  utils::WriteVarInt(b, 2);
  b.insert(b.end(), {0, 0});
  auto p = ParsePacket(b, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hdr.DestConnectionID.Len(), 21u);
  ExtendedHeader h;
  static_cast<Header&>(h) = p->hdr;
  h.PacketNumberLen_ = PacketNumberLen1;
  Bytes out;
  EXPECT_EQ(h.Write(out, VersionTLS).error().Text(), "invalid connection ID length: 21 bytes");
  EXPECT_TRUE(out.empty());
}

TEST(Header, ShortHeaderWriteAndExtendedParse) {
  ExtendedHeader h;
  h.DestConnectionID = ConnectionID(Bytes{0xde, 0xad, 0xbe, 0xef});
  h.PacketNumberLen_ = PacketNumberLen2;
  h.KeyPhase = KeyPhaseOne;
  h.PacketNumber_ = 0x1234567;
  Bytes b;
  ASSERT_TRUE(h.Write(b, VersionTLS));
  EXPECT_EQ(b, (Bytes{0x45, 0xde, 0xad, 0xbe, 0xef, 0x45, 0x67}));
  EXPECT_EQ(h.GetLength(VersionTLS), b.size());

  struct Case {
    uint8_t first;
    KeyPhaseBit kp;
    int pnLen;
    bool reserved;
  } cases[] = {{0x5c, KeyPhaseOne, 1, true}, {0x44, KeyPhaseOne, 1, false}, {0x43, KeyPhaseZero, 4, false}};
  for (const auto& c : cases) {
    Bytes pkt{c.first, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44};
    auto p = ParsePacket(pkt, 4);
    ASSERT_TRUE(p.has_value());
    auto e = ParseExtended(p->hdr, pkt, VersionTLS);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->hdr.KeyPhase, c.kp);
    EXPECT_EQ(e->hdr.PacketNumberLen_, c.pnLen);
    EXPECT_EQ(e->reservedBitsSet, c.reserved);
  }
  h.PacketNumberLen_ = PacketNumberLenInvalid;
  Bytes bad;
  EXPECT_EQ(h.Write(bad, VersionTLS).error().Text(), "invalid packet number length: 0");
}

TEST(Header, VersionNegotiationHelpers) {
  EXPECT_FALSE(IsVersionNegotiationPacket(Bytes{0x80, 0, 0, 0}));
  EXPECT_TRUE(IsVersionNegotiationPacket(Bytes{0xff, 0, 0, 0, 0}));
  ConnectionID d(Bytes{1, 2, 3}), s(Bytes{4, 5});
  Bytes vn = ComposeVersionNegotiation(d, s, {VersionTLS});
  EXPECT_EQ(vn.size(), 7 + 3 + 2 + 8u);
  EXPECT_EQ(vn[0] & 0xc0, 0xc0);
  EXPECT_TRUE(IsVersionNegotiationPacket(vn));
  auto p = ParsePacket(vn, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hdr.SupportedVersions.size(), 2u);

  Bytes shortPkt{0x40, 9, 8, 7, 6, 5};
  EXPECT_EQ(platform::ToString(*ParseConnectionID(shortPkt, 4)), platform::ToString(Bytes{9, 8, 7, 6}));
  EXPECT_FALSE(ParseConnectionID(Bytes{0x40, 1}, 4).has_value());
  EXPECT_FALSE(ParseConnectionID(Bytes{0xc0, 0, 0, 0, 1}, 4).has_value());
  EXPECT_FALSE(ParseConnectionID(Bytes{0xc0, 0, 0, 0, 1, 3, 1}, 4).has_value());
  EXPECT_EQ(ParseConnectionID(Bytes{0xc0, 0, 0, 0, 1, 2, 7, 7}, 4)->size(), 2u);
}

}  // namespace
}  // namespace quic::wire
