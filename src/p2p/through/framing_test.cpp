// The through message codec, its frames and the peer record conversions.
#include "p2p/through/framing.h"

#include <gtest/gtest.h>

#include "p2p/through/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/hex.h"

namespace p2p::through {
namespace {

namespace cc = platform::concurrency;
using platform::Bytes;
using platform::encoding::HexDecode;
using platform::encoding::HexEncode;

Bytes Hex(std::string_view h) { return *HexDecode(h); }

// An identity multihash: a well-formed peer id without a key behind it.
pb::Through_Peer PeerRecord() {
  pb::Through_Peer p;
  p.id = Bytes{0x00, 0x03, 'a', 'b', 'c'};
  p.addrs.push_back(Bytes{0x04, 1, 2, 3, 4});  // /ip4/1.2.3.4
  return p;
}

TEST(ThroughCodec, GoldenBytes) {
  struct Case {
    const char* name;
    pb::Through msg;
    const char* hex;
  };
  pb::Through service;
  service.type = pb::Through_SERVICE;
  service.srcPeer = PeerRecord();
  service.code = pb::Through_SUCCESS;
  pb::Through unknownKept = service;
  unknownKept.XXX_unrecognized = Bytes{0x28, 0x07};
  pb::Through negative;
  negative.code = -1;
  const Case cases[] = {
      {"empty", pb::Through{}, ""},
      {"fields in number order", service, "0804120e0a0500036162631205040102030420" "64"},
      {"unknown field after the known ones", unknownKept, "0804120e0a05000361626312050401020304206428" "07"},
      {"negative enumeration in ten bytes", negative, "20ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    auto b = c.msg.Marshal();
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(HexEncode(*b), c.hex) << c.name;
    pb::Through back;
    ASSERT_TRUE(back.Unmarshal(*b)) << c.name;
    EXPECT_EQ(back, c.msg) << c.name;
    auto again = back.Marshal();
    EXPECT_EQ(HexEncode(*again), c.hex) << c.name;
  }
}

TEST(ThroughCodec, DefaultsAndOutOfTableValues) {
  pb::Through empty;
  EXPECT_EQ(empty.GetType(), pb::Through_REGISTER);
  EXPECT_EQ(empty.GetCode(), pb::Through_SUCCESS);
  EXPECT_EQ(empty.GetSrcPeer(), nullptr);
  pb::Through odd;
  ASSERT_TRUE(odd.Unmarshal(Hex("0863" "20e707")));  // type 99, code 999
  EXPECT_EQ(odd.GetType(), 99);
  EXPECT_EQ(odd.GetCode(), 999);
  EXPECT_NE(odd.GetCode(), pb::Through_SUCCESS);
  EXPECT_EQ(pb::StatusName(999), "");
  EXPECT_EQ(pb::StatusString(999), "999");
  EXPECT_EQ(pb::StatusString(410), "PING_UNREGISTER");
  EXPECT_EQ(pb::TypeString(6), "CAN_SERVICE");
  EXPECT_EQ(*pb::ParseStatus("\"SERVICE_TARGET_UNREGISTERED\""), 290);
  EXPECT_EQ(*pb::ParseType("5"), 5);
  EXPECT_FALSE(pb::ParseType("NOPE"));
}

TEST(ThroughCodec, Refusals) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"peer without id", "12021200", "proto: required field \"id\" not set"},
      {"dst peer without id", "1a00", "proto: required field \"id\" not set"},
      {"truncated key value", "08", "unexpected EOF"},
      {"length past the end", "12050a", "unexpected EOF"},
      {"enum sent as bytes", "0a00", "proto: wrong wireType = 2 for field Type"},
      {"peer sent as varint", "1001", "proto: wrong wireType = 0 for field SrcPeer"},
      {"field number zero", "0001", "proto: Through: illegal tag 0 (wire type 0)"},
      {"end group", "0c", "proto: Through: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    pb::Through m;
    m.type = 3;
    auto r = m.Unmarshal(Hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_EQ(m, pb::Through{}) << c.name;
  }
  pb::Through noId;
  noId.srcPeer = pb::Through_Peer{};
  EXPECT_FALSE(noId.Marshal());
}

// Reads one frame from `in`, handed out `piece` bytes at a time.
struct Read {
  platform::Result<void> result;
  pb::Through msg;
  size_t consumed = 0;
};
Read ReadFrame(const Bytes& in, size_t piece = 1 << 20) {
  testing::MemStream s(in, piece);
  delimitedReader r(s);
  Read out;
  out.result = cc::BlockOn(r.ReadMsg(out.msg));
  out.consumed = s.consumed();
  r.Close();
  r.Close();  // a second close does nothing
  return out;
}

TEST(ThroughFrames, SizeLimitAndEmptyFrame) {
  // An unknown length-delimited field fills a body of exactly 4096 bytes.
  Bytes body{0x2a, 0xfd, 0x1f};  // field 5, 4093 bytes
  body.resize(4096, 0x5a);
  Bytes frame{0x80, 0x20};  // 4096
  frame.insert(frame.end(), body.begin(), body.end());
  auto ok = ReadFrame(frame, 700);
  ASSERT_TRUE(ok.result) << ok.result.error().Text();
  EXPECT_EQ(*ok.msg.Marshal(), body);

  Bytes tooLarge{0x81, 0x20};  // 4097
  tooLarge.resize(2 + 4097, 0);
  auto big = ReadFrame(tooLarge);
  ASSERT_FALSE(big.result);
  EXPECT_EQ(big.result.error().Text(), "Message too large");
  EXPECT_EQ(big.consumed, 2u);  // no body byte read

  auto empty = ReadFrame(Bytes{0x00});
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.msg.GetType(), pb::Through_REGISTER);
  EXPECT_EQ(empty.msg.GetCode(), pb::Through_SUCCESS);
}

TEST(ThroughFrames, TruncationAndOverflow) {
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
    size_t consumed;
  };
  Bytes tenHigh(10, 0xff);
  tenHigh.push_back(0x01);
  Bytes tenthTooBig(9, 0xff);
  tenthTooBig.push_back(0x02);
  tenthTooBig.push_back(0x00);
  Bytes halfBody{0x14};
  halfBody.resize(11, 0x00);
  Bytes undecodable{0x02, 0x12, 0x00};
  const Case cases[] = {
      {"nothing at all", {}, "EOF", 0},
      {"end inside the varint", {0x81}, "EOF", 1},
      {"end before the body", {0x05}, "EOF", 1},
      {"end inside the body", halfBody, "unexpected EOF", 11},
      {"ten high bytes", tenHigh, "binary: varint overflows a 64-bit integer", 10},
      {"tenth byte above one", tenthTooBig, "binary: varint overflows a 64-bit integer", 10},
      {"body that does not decode", undecodable, "proto: required field \"id\" not set", 3},
  };
  for (const auto& c : cases) {
    auto r = ReadFrame(c.in, 1);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().Text(), c.error) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
}

TEST(ThroughFrames, WriterSendsPrefixThenBody) {
  pb::Through m;
  m.type = pb::Through_STATUS;
  m.code = pb::Through_PING_UNREGISTER;
  testing::MemStream s({});
  ASSERT_TRUE(cc::BlockOn(WriteMsg(s, m)));
  EXPECT_EQ(s.writes, 2);
  EXPECT_EQ(HexEncode(s.written), "05" "0807209a03");

  testing::MemStream failing({});
  failing.failWrites = true;
  EXPECT_FALSE(cc::BlockOn(WriteMsg(failing, m)));
  EXPECT_EQ(failing.writes, 1);  // nothing after the failed prefix

  // Written frames read back.
  testing::MemStream back(s.written);
  delimitedReader r(back);
  pb::Through got;
  ASSERT_TRUE(cc::BlockOn(r.ReadMsg(got)));
  EXPECT_EQ(got, m);
}

TEST(ThroughPeerInfo, Conversions) {
  EXPECT_EQ(peerToPeerInfo(nullptr).error().Text(), "nil peer");

  pb::Through_Peer noId;
  noId.id = Bytes{};
  EXPECT_FALSE(peerToPeerInfo(&noId));

  pb::Through_Peer mixed = PeerRecord();
  mixed.addrs.push_back(Bytes{0xff, 0xff, 0x03});  // garbled
  auto info = peerToPeerInfo(&mixed);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->second.size(), 1u);
  EXPECT_EQ(info->second[0].String(), "/ip4/1.2.3.4");

  auto record = peerInfoToPeer(info->first, info->second);
  EXPECT_EQ(record, PeerRecord());
}

}  // namespace
}  // namespace p2p::through
