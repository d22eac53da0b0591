// The DHT wire records against hand-assembled bytes (proto3: zero values left out, the request
// type PUT_VALUE among them), unknown fields kept, and refusals of truncated, garbage and
// oversized input.
#include "p2p/kaddht/pb/dht.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace p2p::kaddht::pb {
namespace {

platform::Bytes Hex(std::string_view h) { return *platform::encoding::HexDecode(h); }

Message FindNode() {
  Message m = Message::New(MessageType::FIND_NODE, platform::AsBytes("hi"));
  Peer p;
  p.id = {0x00, 0x02, 0xaa, 0xbb};
  p.addrs.push_back(std::string("\x04\x7f\x00\x00\x01", 5));
  p.connection = ConnectionType::CONNECTED;
  m.closerPeers.push_back(p);
  return m;
}

TEST(DhtMessage, GoldenBytes) {
  struct Case {
    const char* name;
    Message msg;
    const char* hex;
  };
  Message put = Message::New(MessageType::PUT_VALUE, platform::AsBytes("k"));
  put.record.emplace();
  put.record->key = platform::ToBytes("k");
  put.record->value = platform::ToBytes("v");
  put.record->timeReceived = "t";
  Message prov = Message::New(MessageType::ADD_PROVIDER, platform::AsBytes("c"));
  Peer self;
  self.id = {0x00, 0x01, 0x09};
  prov.providerPeers.push_back(self);
  prov.clusterLevelRaw = 3;
  Message ping = Message::New(MessageType::PING, {});
  Case cases[] = {
      // type 4, key "hi", closer peer {id, one /ip4/127.0.0.1 address, CONNECTED}
      {"find node", FindNode(), "0804" "12026869" "420f" "0a040002aabb" "1205047f000001" "1801"},
      // PUT_VALUE is 0 and not written; the record nests key, value and timeReceived (field 5)
      {"put value", put, "12016b" "1a09" "0a016b" "120176" "2a0174"},
      // provider peer with no addresses and NOT_CONNECTED; cluster level in field 10
      {"add provider", prov, "0802" "120163" "4a05" "0a03000109" "5003"},
      {"ping", ping, "0805"},
  };
  for (const auto& c : cases) {
    auto enc = c.msg.Marshal();
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ(platform::encoding::HexEncode(*enc), c.hex) << c.name;
    Message back;
    ASSERT_TRUE(Decode(back, Hex(c.hex))) << c.name;
    EXPECT_TRUE(back.Equal(c.msg)) << c.name << ": " << back.String();
  }
}

TEST(DhtMessage, PeerEntriesConvertBothWays) {
  auto info = FindNode().closerPeers[0].ToAddrInfo();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Addrs.size(), 1u);
  EXPECT_EQ(info->Addrs[0].String(), "/ip4/127.0.0.1");
  EXPECT_TRUE(Peer::FromAddrInfo(*info, ConnectionType::CONNECTED).Equal(FindNode().closerPeers[0]));

  // A bad address is skipped; a bad ID drops the entry.
  Peer bad = FindNode().closerPeers[0];
  bad.addrs.push_back("\xff\xff");
  EXPECT_EQ(bad.ToAddrInfo()->Addrs.size(), 1u);
  bad.id = {0x12};  // a multihash cut short
  EXPECT_FALSE(bad.ToAddrInfo());
  EXPECT_TRUE(PBPeersToPeerInfos({bad, FindNode().closerPeers[0]}).size() == 1);
}

TEST(DhtMessage, UnknownFieldsSurviveAndBadInputIsRefused) {
  // Field 15 (varint 7) is nobody's: kept and written back.
  Message m;
  ASSERT_TRUE(Decode(m, Hex("08057807")));
  EXPECT_EQ(m.type, MessageType::PING);
  EXPECT_EQ(platform::encoding::HexEncode(*m.Marshal()), "08057807");

  struct Bad {
    const char* name;
    platform::Bytes in;
  } cases[] = {
      {"truncated length", Hex("1205616263")},
      {"truncated nested", Hex("4210" "0a02")},
      {"varint runs off", Hex("08ffffffffffffffffffff01")},
      {"wrong wire type for key", Hex("1001")},
      {"garbage", Hex("ffffffff0f")},
  };
  for (const auto& c : cases) {
    Message out = FindNode();
    EXPECT_FALSE(Decode(out, c.in)) << c.name;
    EXPECT_TRUE(out.Equal(Message())) << c.name << " leaves the record empty";
  }
  platform::Bytes huge(MaxMessageSize + 1, 0);
  EXPECT_FALSE(Decode(m, huge));
}

}  // namespace
}  // namespace p2p::kaddht::pb
