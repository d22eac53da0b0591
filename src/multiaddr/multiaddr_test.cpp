#include "multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace multiaddr {
namespace {

using platform::Bytes;

const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

std::string Hex(platform::ByteView b) { return platform::encoding::HexEncode(b); }

TEST(Multiaddr, TextAndBinaryFormsRoundTrip) {
  struct Case {
    std::string text;
    std::string hex;  // empty: only the round trip is checked
    std::string printed = "";  // empty: the text itself
  };
  const std::vector<Case> cases = {
      {"/ip4/192.0.2.1/udp/4001/quic", "04c000020191020fa1cc03"},
      {"/p2p-through", "a602"},
      {"/ip4/127.0.0.1/tcp/0", "047f000001060000"},
      {"/ip4/1.2.3.4/tcp/65535", "040102030406ffff"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/ip6/2001:db8::ff00:42:8329", ""},
      {"/ip6/1.2.3.4", "2900000000000000000000ffff01020304", "/ip6/::ffff:1.2.3.4"},
      {"/ip4/::ffff:1.2.3.4", "0401020304", "/ip4/1.2.3.4"},
      {"/ip6/fe80::1/ip6zone/eth0", ""},
      {"/ip6zone/x/ip6/fe80::1", ""},
      {"/dns4/example.com/tcp/443/https", "360b6578616d706c652e636f6d0601bbbb03"},
      {"/dns/a/dns6/b/dnsaddr/c", ""},
      {"/sctp/1/dccp/2/udp/3/utp/udt/ws/http/p2p-circuit/p2p-webrtc-direct", ""},
      {"/unix/tmp/a.sock", ""},
      {"/unix/tmp/a.sock/ws", "", "/unix/tmp/a.sock/ws"},
      {"/onion/timaq4ygg2iegci7:1234", "bc039a18087306369043091f04d2"},
      {"/onion/TIMAQ4YGG2IEGCI7:1234", "", "/onion/timaq4ygg2iegci7:1234"},
      {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234", ""},
      {"/garlic32/566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzuq", ""},
      {std::string("/ip4/10.0.0.1/udp/4001/quic/p2p/") + kPeer + "/p2p-through", ""},
      {std::string("/ipfs/") + kPeer, "", std::string("/p2p/") + kPeer},
      {"/ip4/1.2.3.4///", "0401020304", "/ip4/1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = NewMultiaddr(c.text);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    if (!c.hex.empty()) {
      EXPECT_EQ(Hex(m->Bytes()), c.hex);
    }
    EXPECT_EQ(m->String(), c.printed.empty() ? c.text : c.printed);
    auto back = NewMultiaddrBytes(m->Bytes());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(back->Equal(*m));
    EXPECT_EQ(back->String(), m->String());
  }
  // The unix path value is stored with its leading slash, length-prefixed.
  auto u = NewMultiaddr("/unix/tmp/a.sock");
  ASSERT_TRUE(u);
  EXPECT_EQ(Hex(u->Bytes()), "90030b" + Hex(platform::AsBytes("/tmp/a.sock")));
  EXPECT_EQ(*u->ValueForProtocol(P_UNIX), "/tmp/a.sock");
}

TEST(Multiaddr, GarlicAddressesOfFullLength) {
  std::string g64(516, 'A');
  g64.replace(0, 4, "-~AB");
  auto m = NewMultiaddr("/garlic64/" + g64);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->String(), "/garlic64/" + g64);
  auto short64 = NewMultiaddr("/garlic64/" + std::string(515, 'A'));
  ASSERT_FALSE(short64);
  EXPECT_NE(short64.error().Text().find("not an i2p base64 address. len: 515\n"), std::string::npos);
}

TEST(Multiaddr, TextRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "failed to parse multiaddr \"\": empty multiaddr"},
      {"/", "failed to parse multiaddr \"\": empty multiaddr"},
      {"ip4/1.2.3.4", "failed to parse multiaddr \"ip4/1.2.3.4\": must begin with /"},
      {"/ip4", "failed to parse multiaddr \"/ip4\": unexpected end of multiaddr"},
      {"//ip4/1.2.3.4", "failed to parse multiaddr \"//ip4/1.2.3.4\": unknown protocol "},
      {"/p2p-through/x", "failed to parse multiaddr \"/p2p-through/x\": unknown protocol x"},
      {"/tcp/65536",
       "failed to parse multiaddr \"/tcp/65536\": invalid value \"65536\" for protocol tcp: failed to "
       "parse port addr: greater than 65536"},
      {"/tcp/-1",
       "failed to parse multiaddr \"/tcp/-1\": invalid value \"-1\" for protocol tcp: failed to parse "
       "port addr: less than 0"},
      {"/udp/x",
       "failed to parse multiaddr \"/udp/x\": invalid value \"x\" for protocol udp: failed to parse port "
       "addr: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"/ip4/1.2.3", "failed to parse multiaddr \"/ip4/1.2.3\": invalid value \"1.2.3\" for protocol ip4: "
                     "failed to parse ip4 addr: 1.2.3"},
      {"/ip4/::1", "failed to parse multiaddr \"/ip4/::1\": invalid value \"::1\" for protocol ip4: "
                   "failed to parse ip4 addr: ::1"},
      {"/ip6/zz", "failed to parse multiaddr \"/ip6/zz\": invalid value \"zz\" for protocol ip6: failed "
                  "to parse ip6 addr: zz"},
      {"/onion/timaq4ygg2iegci7:0",
       "failed to parse multiaddr \"/onion/timaq4ygg2iegci7:0\": invalid value \"timaq4ygg2iegci7:0\" for "
       "protocol onion: failed to parse onion addr: port less than 1"},
      {"/onion/timaq4ygg2iegci7:65536",
       "failed to parse multiaddr \"/onion/timaq4ygg2iegci7:65536\": invalid value "
       "\"timaq4ygg2iegci7:65536\" for protocol onion: failed to parse onion addr: port greater than 65536"},
      {"/onion/timaq4ygg2iegci7",
       "failed to parse multiaddr \"/onion/timaq4ygg2iegci7\": invalid value \"timaq4ygg2iegci7\" for "
       "protocol onion: failed to parse onion addr: timaq4ygg2iegci7 does not contain a port number."},
      {"/onion/timaq4ygg2iegci:80",
       "failed to parse multiaddr \"/onion/timaq4ygg2iegci:80\": invalid value \"timaq4ygg2iegci:80\" for "
       "protocol onion: failed to parse onion addr: timaq4ygg2iegci:80 not a Tor onion address."},
      {"/onion3/abc:80",
       "failed to parse multiaddr \"/onion3/abc:80\": invalid value \"abc:80\" for protocol onion3: "
       "failed to parse onion addr: abc:80 not a Tor onionv3 address. len == 3"},
      {"/garlic32/" + std::string(53, 'a'),
       "failed to parse multiaddr \"/garlic32/" + std::string(53, 'a') + "\": invalid value \"" +
           std::string(53, 'a') + "\" for protocol garlic32: failed to parse garlic addr: " +
           std::string(53, 'a') + " not a i2p base32 address. len: 53"},
      {"/p2p/Qm0", "failed to parse multiaddr \"/p2p/Qm0\": invalid value \"Qm0\" for protocol p2p: failed "
                   "to parse p2p addr: Qm0 invalid base58 digit ('0')"},
      {"/ip6zone/a/b", "failed to parse multiaddr \"/ip6zone/a/b\": unknown protocol b"},
      {"/nope", "failed to parse multiaddr \"/nope\": unknown protocol nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = NewMultiaddr(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.error);
  }
  // Garlic32 texts of 53 and 54 characters are refused, 52 are padded and decoded.
  EXPECT_FALSE(NewMultiaddr("/garlic32/" + std::string(54, 'a')));
  EXPECT_TRUE(NewMultiaddr("/garlic32/" + std::string(52, 'a')));
  // The I2P base32 alphabet is lower case only.
  EXPECT_FALSE(NewMultiaddr("/garlic32/" + std::string(52, 'A')));
}

TEST(Multiaddr, BinaryRefusals) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "empty multiaddr"},
      {"80", "varints malformed, could not reach the end"},
      {"8000", "varint not minimally encoded"},
      {"ffffffff0f", "varints larger than uint64 not yet supported"},
      {"ffffffffffffffffff02", "varints larger than uint64 not yet supported"},
      {"ffffffffffffffffffff01", "varints larger than uint64 not yet supported"},
      {"07", "no protocol with code 7"},
      {"04c00002", "invalid value for size 3"},
      {"3505616263", "invalid value for size 3"},
      {"a503", "varints malformed, could not reach the end"},
      {"3603612f62", "domain name \"a/b\" contains a slash"},
      {"2a00", "invalid length (should be > 0)"},
      {"2a03612f62", "IPv6 zone ID contains '/': a/b"},
      {"a5030100", "multihash too short. must be >= 2 bytes"},
      {"bf0301ff", "failed to validate garlic addr: \xff not an i2p base32 address. len: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto raw = platform::encoding::HexDecode(c.hex);
    ASSERT_TRUE(raw);
    auto m = NewMultiaddrBytes(*raw);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.error);
  }
  EXPECT_EQ(ReadVarintCode(Bytes{0xff, 0xff, 0xff, 0xff, 0x07})->code, 0x7fffffff);
  EXPECT_THROW(CodeToVarint(-1), platform::Panic);
}

TEST(Multiaddr, PeerIdAliasAndThroughMarker) {
  auto a = NewMultiaddr(std::string("/ipfs/") + kPeer);
  auto b = NewMultiaddr(std::string("/p2p/") + kPeer);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(ProtocolWithName("ipfs").Code, 421);
  EXPECT_EQ(ProtocolWithName("ipfs").Name, "p2p");
  EXPECT_EQ(ProtocolWithName("nothing").Code, 0);
  EXPECT_EQ(ProtocolWithName("nothing").Name, "");
  EXPECT_EQ(ProtocolWithCode(P_THROUGH).Name, "p2p-through");
  EXPECT_EQ(Protocols().size(), 26u);

  auto through = NewMultiaddr(std::string("/ip4/10.0.0.1/udp/4001/quic/p2p/") + kPeer + "/p2p-through");
  ASSERT_TRUE(through);
  auto [rest, last] = SplitLast(*through);
  ASSERT_TRUE(rest && last);
  EXPECT_EQ(Hex(last->Bytes()), "a602");
  EXPECT_EQ(last->String(), "/p2p-through");
  EXPECT_EQ(last->Value(), "");
  EXPECT_EQ(rest->String(), std::string("/ip4/10.0.0.1/udp/4001/quic/p2p/") + kPeer);
}

TEST(Multiaddr, Registration) {
  auto dup = AddProtocol(Protocol{"tcp", 9999, CodeToVarint(9999), 0, false, nullptr});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "protocol by the name \"tcp\" already exists");
  auto code = AddProtocol(Protocol{"newproto", 6, CodeToVarint(6), 0, false, nullptr});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Text(), "protocol code 6 already taken by \"tcp\"");
  auto nt = AddProtocol(Protocol{"newproto", 9998, CodeToVarint(9998), 16, false, nullptr});
  ASSERT_FALSE(nt);
  EXPECT_EQ(nt.error().Text(), "protocols with arguments must define transcoders");
  auto path = AddProtocol(Protocol{"newproto", 9998, CodeToVarint(9998), 16, true, TranscoderUnix()});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "path protocols must have variable-length sizes");
  EXPECT_EQ(ProtocolWithName("newproto").Code, 0);
}

TEST(Multiaddr, SplitJoinEncapsulate) {
  auto m = StringCast("/ip4/1.2.3.4/tcp/1234/ws");
  auto parts = Split(m);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].String(), "/ip4/1.2.3.4");
  EXPECT_EQ(parts[1].Value(), "1234");
  EXPECT_EQ(parts[2].Protocol().Name, "ws");
  std::vector<Multiaddr> back(parts.begin(), parts.end());
  EXPECT_TRUE(Join(back).Equal(m));
  EXPECT_TRUE(Join({m}).Equal(m));
  EXPECT_TRUE(Join({}).Bytes().empty());
  EXPECT_EQ(Join({}).String(), "");

  auto [first, rest] = SplitFirst(m);
  ASSERT_TRUE(first && rest);
  EXPECT_EQ(first->String(), "/ip4/1.2.3.4");
  EXPECT_EQ(rest->String(), "/tcp/1234/ws");
  auto [f1, r1] = SplitFirst(parts[2]);
  EXPECT_TRUE(f1 && !r1);
  auto [none1, none2] = SplitFirst(Multiaddr());
  EXPECT_FALSE(none1 || none2);

  auto is_tcp = [](const Component& c) { return c.Protocol().Code == P_TCP; };
  auto [before, from] = SplitFunc(m, is_tcp);
  ASSERT_TRUE(before && from);
  EXPECT_EQ(before->String(), "/ip4/1.2.3.4");
  EXPECT_EQ(from->String(), "/tcp/1234/ws");
  auto [b2, f2] = SplitFunc(m, [](const Component&) { return false; });
  EXPECT_TRUE(b2 && b2->Equal(m) && !f2);
  auto [b3, f3] = SplitFunc(m, [](const Component&) { return true; });
  EXPECT_TRUE(!b3 && f3 && f3->Equal(m));

  int visited = 0;
  ForEach(m, [&](const Component&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);

  auto enc = StringCast("/ip4/1.2.3.4").Encapsulate(StringCast("/udp/1"));
  EXPECT_EQ(enc.String(), "/ip4/1.2.3.4/udp/1");
  auto protos = m.Protocols();
  ASSERT_EQ(protos.size(), 3u);
  EXPECT_EQ(protos[1].Name, "tcp");
}

TEST(Multiaddr, DecapsulateAndValueForProtocol) {
  auto m = StringCast("/ip4/1.2.3.4/tcp/1234");
  EXPECT_EQ(m.Decapsulate(StringCast("/tcp/1234"))->String(), "/ip4/1.2.3.4");
  // Textual, not per component.
  EXPECT_EQ(m.Decapsulate(StringCast("/tcp/123"))->String(), "/ip4/1.2.3.4");
  EXPECT_FALSE(m.Decapsulate(m).has_value());
  EXPECT_TRUE(m.Decapsulate(StringCast("/udp/1"))->Equal(m));
  EXPECT_THROW(StringCast("/dns4/ws").Decapsulate(StringCast("/ws")), platform::Panic);

  auto c = *NewComponent("tcp", "80");
  EXPECT_FALSE(c.Decapsulate(StringCast("/tcp/80")).has_value());
  EXPECT_TRUE(c.Decapsulate(StringCast("/tcp/81"))->Equal(c));

  auto two = StringCast("/ip4/1.1.1.1/tcp/1/ip4/2.2.2.2");
  EXPECT_EQ(*two.ValueForProtocol(P_IP4), "1.1.1.1");
  auto missing = two.ValueForProtocol(P_UDP);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrProtocolNotFound()));
  EXPECT_EQ(*StringCast("/ip4/1.1.1.1/quic").ValueForProtocol(P_QUIC), "");
}

TEST(Multiaddr, Components) {
  struct Case {
    std::string name, value, error;
  };
  const std::vector<Case> refusals = {
      {"nope", "", "unsupported protocol: nope"},
      {"quic", "x", "protocol quic doesn't take a value"},
      {"tcp", "70000", "failed to parse port addr: greater than 65536"},
  };
  for (const auto& c : refusals) {
    auto r = NewComponent(c.name, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto p2p = NewComponent("ipfs", kPeer);
  ASSERT_TRUE(p2p);
  EXPECT_EQ(p2p->String(), std::string("/p2p/") + kPeer);
  EXPECT_EQ(p2p->RawValue().size(), 34u);

  Component c;
  auto two = StringCast("/udp/1/quic");
  ASSERT_TRUE(c.UnmarshalBinary(two.Bytes()));
  EXPECT_EQ(c.String(), "/udp/1");
  ASSERT_TRUE(c.UnmarshalText("/tcp/2/ws"));
  EXPECT_EQ(c.String(), "/tcp/2");
  ASSERT_TRUE(c.UnmarshalJSON("\"/ip4/9.9.9.9\""));
  EXPECT_EQ(c.MarshalJSON(), "\"/ip4/9.9.9.9\"");
  EXPECT_FALSE(c.UnmarshalBinary(Bytes{0x07}));
  EXPECT_EQ(c.String(), "/ip4/9.9.9.9");

  // UnmarshalBinary does not validate: rendering the value then raises.
  ASSERT_TRUE(c.UnmarshalBinary(Bytes{0xa5, 0x03, 0x01, 0x00}));
  EXPECT_THROW(c.String(), platform::Panic);
}

TEST(Multiaddr, MarshalledForms) {
  auto m = StringCast("/ip4/1.2.3.4/tcp/80");
  EXPECT_EQ(m.MarshalJSON(), "\"/ip4/1.2.3.4/tcp/80\"");
  Multiaddr r;
  ASSERT_TRUE(r.UnmarshalJSON(m.MarshalJSON()));
  EXPECT_TRUE(r.Equal(m));
  EXPECT_FALSE(r.UnmarshalJSON("\"/ip4/bad\""));
  EXPECT_FALSE(r.UnmarshalJSON("12"));
  EXPECT_FALSE(r.UnmarshalBinary(Bytes{0x04, 0x01}));
  EXPECT_FALSE(r.UnmarshalText("/x"));
  EXPECT_TRUE(r.Equal(m));
  ASSERT_TRUE(r.UnmarshalText("/udp/5"));
  EXPECT_EQ(r.String(), "/udp/5");
  ASSERT_TRUE(r.UnmarshalBinary(m.MarshalBinary()));
  EXPECT_TRUE(r == m);
  EXPECT_THROW(Cast(Bytes{0x07}), platform::Panic);
  EXPECT_THROW(StringCast("/x"), platform::Panic);
}

TEST(Multiaddr, HostileBinaryNeverCrashes) {
  // Truncations of a valid address and byte flips must each give an address or an error.
  auto m = StringCast(std::string("/dns4/example.com/tcp/1/p2p/") + kPeer + "/p2p-through");
  Bytes b = m.MarshalBinary();
  for (size_t n = 0; n < b.size(); ++n) {
    auto t = NewMultiaddrBytes(platform::ByteView(b).first(n));
    if (t) (void)t->String();
  }
  for (size_t i = 0; i < b.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      Bytes c = b;
      c[i] ^= x;
      auto t = NewMultiaddrBytes(c);
      if (t) {
        (void)t->String();
        (void)t->Protocols();
        (void)Split(*t);
      }
    }
  }
  // A length prefix that promises far more than is there.
  auto big = NewMultiaddrBytes(Bytes{0x35, 0xff, 0xff, 0xff, 0x07, 'a'});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "invalid value for size 1");
}

}  // namespace
}  // namespace multiaddr
