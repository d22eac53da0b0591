#include "multiaddr/madns/madns.h"

#include <map>

#include <gtest/gtest.h>

namespace multiaddr::madns {
namespace {

using platform::concurrency::Background;
using platform::concurrency::Context;

const std::string kPeerA = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
const std::string kPeerB = "QmVaqf5ic3srV8kfoxuFpyBmXW8EHUFCJapxWbB4b2upyw";

class FakeBackend final : public Backend {
 public:
  std::map<std::string, std::vector<IPAddr>> ips;
  std::map<std::string, std::vector<std::string>> txts;
  std::vector<std::string> asked;

  platform::Result<std::vector<IPAddr>> LookupIPAddr(const Context&, std::string_view host) override {
    asked.emplace_back(host);
    auto it = ips.find(std::string(host));
    if (it == ips.end()) return platform::Err("lookup " + std::string(host) + ": no such host");
    return it->second;
  }
  platform::Result<std::vector<std::string>> LookupTXT(const Context&, std::string_view name) override {
    asked.emplace_back(name);
    auto it = txts.find(std::string(name));
    if (it == txts.end()) return std::vector<std::string>{};
    return it->second;
  }
};

IPAddr V6(const char* text) {
  IPAddr a;
  auto m = StringCast(std::string("/ip6/") + text);
  auto raw = Split(m)[0].RawValue();
  std::copy(raw.begin(), raw.end(), a.ip.begin());
  return a;
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.String());
  return out;
}

TEST(Madns, ResolvesThroughTheBackend) {
  auto fake = std::make_shared<FakeBackend>();
  fake->ips["example.com"] = {IPAddr::V4(192, 0, 2, 1), V6("2001:db8::1"), IPAddr::V4(192, 0, 2, 2)};
  fake->ips["v6only.com"] = {V6("2001:db8::2")};
  fake->ips["empty.com"] = {};
  fake->txts["_dnsaddr.boot.net"] = {
      "dnsaddr=/ip4/1.2.3.4/tcp/4001/p2p/" + kPeerA,
      "dnsaddr=/ip4/5.6.7.8/tcp/4001/p2p/" + kPeerB,
      "v=spf1 -all",
      "dnsaddr=/not/an/address",
      "DNSADDR=/ip4/9.9.9.9/tcp/1/p2p/" + kPeerA,
      "dnsaddr=/dns4/nested.net/tcp/1/p2p/" + kPeerA,
  };
  Resolver r(fake);

  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"/dns4/example.com/tcp/4001", {"/ip4/192.0.2.1/tcp/4001", "/ip4/192.0.2.2/tcp/4001"}},
      {"/dns6/example.com/tcp/4001", {"/ip6/2001:db8::1/tcp/4001"}},
      {"/dns/example.com", {"/ip4/192.0.2.1", "/ip6/2001:db8::1", "/ip4/192.0.2.2"}},
      {"/dns4/v6only.com", {}},
      {"/dns4/empty.com/tcp/1", {}},
      {"/dnsaddr/boot.net/p2p/" + kPeerA,
       {"/ip4/1.2.3.4/tcp/4001/p2p/" + kPeerA, "/dns4/nested.net/tcp/1/p2p/" + kPeerA}},
      {"/dnsaddr/boot.net",
       {"/ip4/1.2.3.4/tcp/4001/p2p/" + kPeerA, "/ip4/5.6.7.8/tcp/4001/p2p/" + kPeerB,
        "/dns4/nested.net/tcp/1/p2p/" + kPeerA}},
      {"/dnsaddr/nothing.net", {}},
      {"/ip4/10.0.0.1/tcp/1/p2p/" + kPeerA, {"/ip4/10.0.0.1/tcp/1/p2p/" + kPeerA}},
      {"/ip4/10.0.0.1/tcp/1/dns4/example.com",
       {"/ip4/10.0.0.1/tcp/1/ip4/192.0.2.1", "/ip4/10.0.0.1/tcp/1/ip4/192.0.2.2"}},
      {"/dns4/example.com/dns6/example.com/udp/1",
       {"/ip4/192.0.2.1/ip6/2001:db8::1/udp/1", "/ip4/192.0.2.2/ip6/2001:db8::1/udp/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = r.Resolve(Background(), StringCast(c.in));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Texts(*got), c.out);
  }
  fake->asked.clear();
  ASSERT_TRUE(r.Resolve(Background(), StringCast("/dnsaddr/boot.net")));
  EXPECT_EQ(fake->asked, std::vector<std::string>{"_dnsaddr.boot.net"});
  fake->asked.clear();
  ASSERT_TRUE(r.Resolve(Background(), StringCast("/ip4/1.1.1.1/tcp/2")));
  EXPECT_TRUE(fake->asked.empty());

  auto err = r.Resolve(Background(), StringCast("/dns4/unknown.example/tcp/1"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "lookup unknown.example: no such host");
}

TEST(Madns, Matches) {
  EXPECT_FALSE(Matches(StringCast("/ip4/10.0.0.1/tcp/1")));
  EXPECT_TRUE(Matches(StringCast("/ip4/10.0.0.1/tcp/1/dnsaddr/x.net")));
  EXPECT_TRUE(Matches(StringCast("/dns6/x.net")));
}

TEST(Madns, SystemResolverFindsLocalhost) {
  auto got = DefaultResolver().Resolve(Background(), StringCast("/dns4/localhost/tcp/4001"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ((*got)[0].String(), "/ip4/127.0.0.1/tcp/4001");

  auto [ctx, cancel] = platform::concurrency::WithCancel(Background());
  cancel();
  auto cancelled = DefaultResolver().Resolve(ctx, StringCast("/dns4/localhost"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

}  // namespace
}  // namespace multiaddr::madns
