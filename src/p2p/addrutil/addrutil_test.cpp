#include "p2p/addrutil/addrutil.h"

#include <gtest/gtest.h>

#include "multiaddr/net/classes.h"

namespace p2p::addrutil {
namespace {

using multiaddr::Multiaddr;

std::vector<Multiaddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (auto* t : texts) out.push_back(multiaddr::StringCast(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(AddrUtil, FilterKeepsOrderAndNeedsEveryPredicate) {
  auto in = Addrs({"/ip4/1.2.3.4/tcp/1", "/ip6/fe80::1/tcp/1", "/ip4/10.0.0.1/udp/1/quic",
                   "/ip6/2001:db8::1/tcp/2", "/ip4/8.8.8.8/tcp/3"});
  EXPECT_EQ(Texts(FilterAddrs(in, {})), Texts(in));
  auto kept = FilterAddrs(in, {FilterNeg(multiaddr::net::IsIP6LinkLocal), IsFDCostlyTransport,
                               [](const Multiaddr& a) { return !multiaddr::net::IsPrivateAddr(a); }});
  EXPECT_EQ(Texts(kept), (std::vector<std::string>{"/ip4/1.2.3.4/tcp/1", "/ip6/2001:db8::1/tcp/2", "/ip4/8.8.8.8/tcp/3"}));
  EXPECT_TRUE(FilterAddrs({}, {IsFDCostlyTransport}).empty());
}

TEST(AddrUtil, SubtractComparesByteForms) {
  auto a = Addrs({"/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/2", "/ip4/1.2.3.4/tcp/1", "/ip6/::1/tcp/1"});
  // "/ip6/::ffff:1.2.3.4" is another byte form than "/ip4/1.2.3.4": not subtracted.
  auto b = Addrs({"/ip4/1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/2", "/ip4/9.9.9.9/tcp/9"});
  EXPECT_EQ(Texts(Subtract(a, b)), (std::vector<std::string>{"/ip4/1.2.3.4/tcp/2", "/ip6/::1/tcp/1"}));
  EXPECT_EQ(Texts(Subtract(a, {})), Texts(a));
  EXPECT_TRUE(Subtract({}, b).empty());
}

TEST(AddrUtil, FileDescriptorCostIsPlainTcpOnly) {
  struct Case {
    const char* addr;
    bool costly;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1", true},         {"/ip6/::1/tcp/4001", true},
      {"/ip4/1.2.3.4/udp/1/quic", false},   {"/ip4/1.2.3.4/tcp/1/ws", false},
      {"/dns4/example.com/tcp/1", false},   {"/ip4/1.2.3.4", false},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsFDCostlyTransport(multiaddr::StringCast(c.addr)), c.costly);
  }
}

}  // namespace
}  // namespace p2p::addrutil
