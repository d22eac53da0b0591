#include <gtest/gtest.h>

#include "multiaddr/net/classes.h"
#include "multiaddr/net/convert.h"
#include "multiaddr/net/filter.h"
#include "multiaddr/net/ip.h"

namespace multiaddr::net {
namespace {

Multiaddr M(std::string_view s) { return StringCast(s); }

Bytes IP16(const char* text) {
  auto ip = ParseIP(text);
  return Bytes(ip->begin(), ip->end());
}

TEST(AddressClasses, PrivatePublicAndUnroutableTables) {
  struct Case {
    const char* addr;
    bool isPrivate;
    bool isPublic;
  };
  const Case cases[] = {
      // Every private range, at its edges.
      {"/ip4/127.0.0.1/tcp/1", true, false},
      {"/ip4/10.0.0.0", true, false},
      {"/ip4/10.255.255.255", true, false},
      {"/ip4/100.64.0.1", true, false},
      {"/ip4/100.127.255.255", true, false},
      {"/ip4/100.128.0.0", false, true},
      {"/ip4/172.16.0.1", true, false},
      {"/ip4/172.31.255.255", true, false},
      {"/ip4/172.32.0.0", false, true},
      {"/ip4/192.168.1.1/udp/4001/quic", true, false},
      {"/ip4/169.254.3.4", true, false},
      {"/ip6/::1/tcp/1", true, false},
      {"/ip6/fc00::1", true, false},
      {"/ip6/fdff::1", true, false},
      {"/ip6/fe80::1", true, false},
      {"/ip6/febf::1", true, false},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", true, false},
      // Unroutable: neither private nor public.
      {"/ip4/0.1.2.3", false, false},
      {"/ip4/192.0.0.63", false, false},
      {"/ip4/192.0.0.64", false, true},
      {"/ip4/192.0.2.7", false, false},
      {"/ip4/192.88.99.1", false, false},
      {"/ip4/198.18.0.1", false, false},
      {"/ip4/198.19.255.255", false, false},
      {"/ip4/198.51.100.1", false, false},
      {"/ip4/203.0.113.9", false, false},
      {"/ip4/224.0.0.1", false, false},
      {"/ip4/239.255.255.255", false, false},
      {"/ip4/240.0.0.1", false, false},
      {"/ip4/255.255.255.255", false, false},
      {"/ip6/ff02::1", false, false},
      // Public.
      {"/ip4/1.2.3.4/tcp/4001", false, true},
      {"/ip4/8.8.8.8", false, true},
      {"/ip6/2001:db8::1", false, true},
      {"/ip6/fec0::1", false, true},
      // Not an IP first: neither.
      {"/dns4/example.com/tcp/1", false, false},
      {"/unix/tmp/sock", false, false},
      {"/p2p-circuit", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsPrivateAddr(M(c.addr)), c.isPrivate);
    EXPECT_EQ(IsPublicAddr(M(c.addr)), c.isPublic);
  }
  EXPECT_FALSE(IsPrivateAddr(Multiaddr()));
  EXPECT_FALSE(IsPublicAddr(Multiaddr()));
}

TEST(AddressClasses, ThinWaistAndLinkLocal) {
  struct Case {
    const char* addr;
    bool thin;
    bool linkLocal;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4", true, false},
      {"/ip4/1.2.3.4/tcp/80", true, false},
      {"/ip4/1.2.3.4/udp/80/quic", true, false},
      {"/ip6/::1/tcp/80/ws", true, false},
      {"/ip4/1.2.3.4/ip6/::1", true, false},
      {"/ip4/1.2.3.4/p2p-circuit", false, false},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/80", true, false},
      {"/ip6/fe80::1/tcp/80", true, true},
      {"/ip6/ff02::1", true, true},
      {"/ip6/ff12::1", true, true},   // transient, link-local scope
      {"/ip6/ff32::1", true, true},
      {"/ip6/ff05::1", true, false},
      {"/ip6/ff15::1", true, false},  // transient, site-local scope
      {"/ip6/fec0::1", true, false},
      {"/ip4/169.254.0.1", true, false},  // link-local, but the test is about IPv6
      {"/dns4/example.com/tcp/80", false, false},
      {"/tcp/80", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsThinWaist(M(c.addr)), c.thin);
    EXPECT_EQ(IsIP6LinkLocal(M(c.addr)), c.linkLocal);
  }
  EXPECT_FALSE(IsThinWaist(Multiaddr()));
}

// One remote host, however many addresses of its own it may use: an IPv4 address, an IPv6 /64.
TEST(AddressClasses, HostGroupsStandForOneHostEach) {
  struct Case {
    const char* addr;
    const char* group;      // with loopback grouped
    const char* noLoopback;  // with loopback left out
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/80", "1.2.3.4", "1.2.3.4"},
      {"/ip4/1.2.3.4/udp/9/quic", "1.2.3.4", "1.2.3.4"},
      {"/ip6/2001:db8::1/tcp/1", "2001:db8::/64", "2001:db8::/64"},
      {"/ip6/2001:db8::ffff:1:2/udp/5", "2001:db8::/64", "2001:db8::/64"},
      {"/ip6/2001:db8:0:1::7/tcp/1", "2001:db8:0:1::/64", "2001:db8:0:1::/64"},
      {"/ip6/::ffff:5.6.7.8/tcp/1", "5.6.7.8", "5.6.7.8"},
      {"/ip4/127.0.0.1/tcp/1", "127.0.0.1", ""},
      {"/ip4/127.0.0.2/tcp/1", "127.0.0.2", ""},
      {"/ip6/::1/tcp/1", "::/64", ""},
      {"/ip6/::ffff:127.0.0.1/tcp/1", "127.0.0.1", ""},
      {"/dns4/example.com/tcp/80", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(HostGroup(M(c.addr), true), c.group);
    EXPECT_EQ(HostGroup(M(c.addr), false), c.noLoopback);
  }
  EXPECT_EQ(HostGroup(Multiaddr(), true), "");
}

TEST(Convert, SocketAddressesBothWays) {
  struct Case {
    const char* addr;
    const char* network;
    const char* text;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "tcp4", "127.0.0.1:4001"},
      {"/ip4/1.2.3.4/udp/0", "udp4", "1.2.3.4:0"},
      {"/ip6/::1/tcp/65535", "tcp6", "[::1]:65535"},
      {"/ip6/2001:db8::5/udp/53", "udp6", "[2001:db8::5]:53"},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/80", "tcp6", "[fe80::1%eth0]:80"},
      {"/ip4/10.1.2.3", "ip4", "10.1.2.3"},
      {"/ip6/::", "ip6", "::"},
      {"/unix/tmp/a.sock", "unix", "/tmp/a.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ToNetAddr(M(c.addr));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Network, c.network);
    EXPECT_EQ(a->String(), c.text);
    auto back = FromNetAddr(*a);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->String(), c.addr);
    auto args = DialArgs(M(c.addr));
    ASSERT_TRUE(args);
    EXPECT_EQ(args->first, c.network);
    EXPECT_EQ(args->second, c.text);
  }
  // What follows the port does not matter to the socket.
  EXPECT_EQ(ToNetAddr(M("/ip4/1.2.3.4/tcp/80/ws"))->String(), "1.2.3.4:80");
  // An IPv4-mapped IPv6 socket address is an IPv4 multiaddress.
  NetAddr mapped{"tcp6", IP16("1.2.3.4"), "", 7, ""};
  EXPECT_EQ(FromNetAddr(mapped)->String(), "/ip4/1.2.3.4/tcp/7");
}

TEST(Convert, RefusesWhatIsNoSocketAddress) {
  for (const char* s : {"/dns4/example.com/tcp/80", "/ip4/1.2.3.4/p2p-circuit", "/tcp/80", "/ip4/1.2.3.4/sctp/9"}) {
    SCOPED_TRACE(s);
    auto a = ToNetAddr(M(s));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), std::string(s) + " is not a 'thin waist' address");
  }
  EXPECT_FALSE(ToNetAddr(Multiaddr()));
  EXPECT_EQ(FromNetAddr(NetAddr{"sctp4", {1, 2, 3, 4}, "", 1, ""}).error().Text(), "unknown network sctp4");
  EXPECT_EQ(FromNetAddr(NetAddr{"tcp4", {1, 2, 3}, "", 1, ""}).error().Text(), "invalid ip address");
  EXPECT_EQ(*ToIP(M("/ip6zone/x/ip6/fe80::2/udp/1")), IP16("fe80::2"));
  EXPECT_EQ(*ToIP(M("/ip4/9.8.7.6/tcp/1")), (Bytes{9, 8, 7, 6}));
}

TEST(Masks, ParseAndPrint) {
  struct Case {
    const char* mask;
    const char* net;  // nullptr: refused
  };
  const Case cases[] = {
      {"/ip4/10.0.0.0/ipcidr/8", "10.0.0.0/8"},
      {"/ip4/10.1.2.3/ipcidr/8", "10.0.0.0/8"},  // the host bits are masked off
      {"/ip4/0.0.0.0/ipcidr/0", "0.0.0.0/0"},
      {"/ip4/1.2.3.4/ipcidr/32", "1.2.3.4/32"},
      {"/ip6/fe80::/ipcidr/10", "fe80::/10"},
      {"/ip6/2001:db8::1/ipcidr/128", "2001:db8::1/128"},
      {"/ip4/10.0.0.0/ipcidr/33", nullptr},
      {"/ip4/10.0.0.0/ipcidr/-1", nullptr},
      {"/ip4/10.0.0.0/ipcidr/", nullptr},
      {"/ip4/10.0.0/ipcidr/8", nullptr},
      {"/ip4/::/ipcidr/0", nullptr},
      {"/ip6/10.0.0.0/ipcidr/8", nullptr},
      {"/ip4/10.0.0.0/tcp/8", nullptr},
      {"ip4/10.0.0.0/ipcidr/8", nullptr},
      {"/ip4/10.0.0.0/ipcidr/8/x", nullptr},
      {"/dns4/10.0.0.0/ipcidr/8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto n = NewMask(c.mask);
    if (!c.net) {
      EXPECT_FALSE(n);
      continue;
    }
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->String(), c.net);
    EXPECT_EQ(*NewMask(ConvertIPNet(*n)), *n);
  }
  EXPECT_TRUE(NewMask("/ip4/10.0.0.0/tcp/8").error().Is(ErrInvalidFormat()));
}

TEST(Filters, LastMatchingNetworkDecidesElseTheDefault) {
  Filters f;
  EXPECT_EQ(f.DefaultAction(), Action::Accept);
  EXPECT_FALSE(f.AddrBlocked(M("/ip4/10.1.1.1/tcp/1")));
  f.AddFilter(*NewMask("/ip4/10.0.0.0/ipcidr/8"), Action::Deny);
  f.AddFilter(*NewMask("/ip4/10.1.0.0/ipcidr/16"), Action::Accept);
  f.AddFilter(*NewMask("/ip6/fe80::/ipcidr/10"), Action::Deny);
  struct Case {
    const char* addr;
    bool blocked;
  };
  const Case cases[] = {
      {"/ip4/10.2.3.4/tcp/1", true},
      {"/ip4/10.1.3.4/tcp/1", false},  // the later, narrower accept wins
      {"/ip4/11.0.0.1", false},
      {"/ip6/::ffff:10.2.3.4/tcp/1", true},  // IPv4-mapped counts as IPv4
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", true},
      {"/ip6/2001:db8::1", false},
      {"/dns4/example.com/tcp/1", false},  // no IP: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(f.AddrBlocked(M(c.addr)), c.blocked);
  }
  // Re-adding a network changes its action instead of adding a second entry.
  f.AddFilter(*NewMask("/ip4/10.0.0.0/ipcidr/8"), Action::Accept);
  EXPECT_FALSE(f.AddrBlocked(M("/ip4/10.2.3.4")));
  EXPECT_EQ(f.FiltersForAction(Action::Accept).size(), 2u);
  EXPECT_EQ(f.FiltersForAction(Action::Deny).size(), 1u);
  EXPECT_EQ(f.ActionForFilter(*NewMask("/ip4/10.1.0.0/ipcidr/16")), Action::Accept);
  EXPECT_TRUE(f.RemoveLiteral(*NewMask("/ip6/fe80::/ipcidr/10")));
  EXPECT_FALSE(f.RemoveLiteral(*NewMask("/ip6/fe80::/ipcidr/10")));
  EXPECT_FALSE(f.ActionForFilter(*NewMask("/ip6/fe80::/ipcidr/10")));
  EXPECT_FALSE(f.AddrBlocked(M("/ip6/fe80::1")));
  // A deny-by-default set blocks what no network accepts, addresses without an IP included.
  f.SetDefaultAction(Action::Deny);
  EXPECT_TRUE(f.AddrBlocked(M("/ip4/11.0.0.1")));
  EXPECT_TRUE(f.AddrBlocked(M("/dns4/example.com/tcp/1")));
  EXPECT_FALSE(f.AddrBlocked(M("/ip4/10.1.0.1")));
}

}  // namespace
}  // namespace multiaddr::net
