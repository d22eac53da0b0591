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

// A peer entry with `n` addresses /ip4/10.x.y.z, each its own.
Peer ManyAddrs(size_t n, uint8_t idByte) {
  Peer p;
  p.id = {0x00, 0x02, idByte, 0xbb};
  for (size_t i = 0; i < n; ++i) {
    p.addrs.push_back(std::string("\x04\x0a", 2) + char(i >> 16) + char(i >> 8) + char(i));
  }
  p.connection = ConnectionType::CONNECTED;
  return p;
}

TEST(DhtMessage, PeerEntriesNamingEndlessAddressesDecodeToTheirFirst64) {
  struct Case {
    const char* name;
    size_t providerAddrs, closerAddrs;
  } cases[] = {
      {"a provider entry of a 4 MiB request", 300000, 3},
      {"a closer entry", 2, 70000},
      {"just the most kept", kMaxPeerAddrs, kMaxPeerAddrs},
      {"one past it", kMaxPeerAddrs + 1, 1},
  };
  for (const auto& c : cases) {
    Message m = Message::New(MessageType::ADD_PROVIDER, platform::AsBytes("key"));
    m.providerPeers.push_back(ManyAddrs(c.providerAddrs, 1));
    m.closerPeers.push_back(ManyAddrs(c.closerAddrs, 2));
    m.closerPeers.push_back(ManyAddrs(2, 3));
    m.clusterLevelRaw = 5;
    platform::Bytes in = *m.Marshal();
    ASSERT_LE(in.size(), MaxMessageSize) << c.name;
    in.insert(in.end(), {0x78, 0x07});  // field 15, nobody's: kept
    Message out;
    ASSERT_TRUE(Decode(out, in)) << c.name;
    // Every entry and field as sent, the addresses cut to the first kMaxPeerAddrs in order.
    Message want = m;
    for (auto* list : {&want.providerPeers, &want.closerPeers}) {
      for (auto& p : *list) p.addrs.resize(std::min(p.addrs.size(), kMaxPeerAddrs));
    }
    want.XXX_unrecognized = {0x78, 0x07};
    EXPECT_TRUE(out.Equal(want)) << c.name;
    // What it decodes to encodes to itself.
    Message again;
    ASSERT_TRUE(Decode(again, *out.Marshal())) << c.name;
    EXPECT_TRUE(again.Equal(out)) << c.name;
  }
  // Input the decoder refuses is refused also when an entry before the fault names too many.
  Message m = Message::New(MessageType::ADD_PROVIDER, platform::AsBytes("key"));
  m.providerPeers.push_back(ManyAddrs(1000, 1));
  for (const auto& tail : {Hex("ffffffff0f"), Hex("1205616263"), Hex("4a10" "0a02")}) {
    platform::Bytes in = *m.Marshal();
    in.insert(in.end(), tail.begin(), tail.end());
    Message out = FindNode();
    EXPECT_FALSE(Decode(out, in)) << platform::encoding::HexEncode(tail);
    EXPECT_TRUE(out.Equal(Message()));
  }
  // A fault inside the long entry itself is refused as well.
  platform::Bytes peer = *ManyAddrs(1000, 1).Marshal();
  peer.insert(peer.end(), {0x12, 0x09, 0x01});  // an address that claims 9 bytes and has 1
  platform::Bytes in = {0x4a};
  platform::Bytes len(10);
  len.resize(platform::proto::SizeVarint(peer.size()));
  platform::proto::EncodeVarint(len.data(), len.size(), peer.size());
  in.insert(in.end(), len.begin(), len.end());
  in.insert(in.end(), peer.begin(), peer.end());
  Message out;
  EXPECT_FALSE(Decode(out, in));
}

}  // namespace
}  // namespace p2p::kaddht::pb
