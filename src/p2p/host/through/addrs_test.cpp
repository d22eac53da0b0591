// The through address filter and the cleanup of a service peer's addresses.
#include "p2p/host/through/addrs.h"

#include <gtest/gtest.h>

namespace p2p::host::through {
namespace {

using multiaddr::Multiaddr;
using multiaddr::StringCast;

std::vector<Multiaddr> List(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  for (const char* t : texts) out.push_back(StringCast(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

constexpr char kPeer[] = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

TEST(ThroughAddrs, FilterAndClassifiers) {
  const std::string through = std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer + "/p2p-through";
  const std::string middle = std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer + "/p2p-through/ip4/10.0.0.1/tcp/1";
  auto plain = List({"/ip4/1.2.3.4/tcp/4001", "/dns4/example.com/tcp/4001"});
  EXPECT_EQ(Filter(plain), plain);
  auto mixed = plain;
  mixed.insert(mixed.begin() + 1, StringCast(through));
  mixed.push_back(StringCast(middle));
  EXPECT_EQ(Filter(mixed), plain);
  EXPECT_TRUE(isDNSAddr(StringCast("/dnsaddr/example.com")));
  EXPECT_FALSE(isDNSAddr(StringCast("/ip4/1.2.3.4")));
  EXPECT_FALSE(isDNSAddr(Multiaddr()));

  auto [key, port] = addrKeyAndPort(StringCast("/ip4/1.2.3.4/udp/4001/quic"));
  EXPECT_EQ(key, "/1.2.3.4/udp/quic");
  EXPECT_EQ(port, 4001);
}

TEST(ThroughAddrs, CleanupOfAServicePeersAddresses) {
  struct Case {
    const char* name;
    std::vector<Multiaddr> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"private, loopback and unroutable contribute nothing",
       List({"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.2/tcp/4001", "/ip4/0.0.0.0/tcp/4001", "/ip4/203.0.113.5/tcp/1"}),
       {}},
      {"a DNS address stays", List({"/dns4/relay.example.com/tcp/4001", "/ip4/10.0.0.1/tcp/4001"}),
       {"/dns4/relay.example.com/tcp/4001"}},
      {"of many ports the default one stays", List({"/ip4/1.2.3.4/udp/4001/quic", "/ip4/1.2.3.4/udp/60000/quic"}),
       {"/ip4/1.2.3.4/udp/4001/quic"}},
      {"a private port keeps its public twin",
       List({"/ip4/1.2.3.4/udp/4001/quic", "/ip4/1.2.3.4/udp/60000/quic", "/ip4/192.168.1.2/udp/60000/quic"}),
       {"/ip4/1.2.3.4/udp/4001/quic", "/ip4/1.2.3.4/udp/60000/quic"}},
      {"no default and no private port keeps them all", List({"/ip4/1.2.3.4/tcp/5000", "/ip4/1.2.3.4/tcp/6000"}),
       {"/ip4/1.2.3.4/tcp/5000", "/ip4/1.2.3.4/tcp/6000"}},
      {"one address per base address is never sanitised",
       List({"/ip4/1.2.3.4/tcp/5000", "/ip4/5.6.7.8/tcp/6000", "/ip4/5.6.7.8/tcp/4002", "/ip4/5.6.7.8/tcp/7000"}),
       {"/ip4/1.2.3.4/tcp/5000", "/ip4/5.6.7.8/tcp/4002"}},
      {"through addresses are skipped", {StringCast(std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer + "/p2p-through")},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(cleanupAddressSet(c.in)), c.out) << c.name;
  }
  EXPECT_EQ(Texts(cleanupAddressSet(List({"/ip4/127.0.0.1/tcp/4001"}), true)),
            std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"});
}

}  // namespace
}  // namespace p2p::host::through
