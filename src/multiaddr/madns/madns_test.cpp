#include "multiaddr/madns/madns.h"

#include <arpa/nameser.h>

#include <map>
#include <optional>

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

// A DNS answer to a TXT question for "a.example": `answers` is the answer count the header
// gives, `records` each record's type and rdata, its owner a pointer to the question's name.
std::vector<uint8_t> Answer(uint16_t answers, const std::vector<std::pair<uint16_t, std::string>>& records) {
  std::string m("\x12\x34\x81\x80\x00\x01", 6);
  m += char(answers >> 8);
  m += char(answers);
  m += std::string("\x00\x00\x00\x00\x01" "a\x07" "example\x00\x00\x10\x00\x01", 19);
  for (const auto& [type, rdata] : records) {
    m += std::string("\xc0\x0c", 2);
    m += char(type >> 8);
    m += char(type);
    m += std::string("\x00\x01\x00\x00\x01\x2c", 6);
    m += char(rdata.size() >> 8);
    m += char(rdata.size());
    m += rdata;
  }
  return std::vector<uint8_t>(m.begin(), m.end());
}

TEST(Madns, TXTAnswerTexts) {
  const std::string a("\x05hello", 6), split("\x03" "dns" "\x04" "addr", 9), empty;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    std::optional<std::vector<std::string>> want;  // nullopt: an error
  } cases[] = {
      {"one text", Answer(1, {{ns_t_txt, a}}), std::vector<std::string>{"hello"}},
      {"strings join", Answer(1, {{ns_t_txt, split}}), std::vector<std::string>{"dnsaddr"}},
      {"an empty record is an empty text", Answer(1, {{ns_t_txt, empty}}), std::vector<std::string>{""}},
      {"other types skipped", Answer(2, {{ns_t_a, std::string("\x7f\x00\x00\x01", 4)}, {ns_t_txt, a}}),
       std::vector<std::string>{"hello"}},
      // The first record's string claims 9 bytes of its 6: that record goes, the next one stays.
      {"overrunning string skips its record",
       Answer(2, {{ns_t_txt, std::string("\x09hello", 6)}, {ns_t_txt, split}}), std::vector<std::string>{"dnsaddr"}},
      {"no answers", Answer(0, {}), std::vector<std::string>{}},
      {"more answers counted than present", Answer(3, {{ns_t_txt, a}}), std::nullopt},
      {"cut header", std::vector<uint8_t>{0x12, 0x34, 0x81}, std::nullopt},
      {"nothing", std::vector<uint8_t>{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = TXTAnswerTexts(c.message);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
  // A record whose data runs past the message's end is refused by the parse, not read past.
  auto cut = Answer(1, {{ns_t_txt, a}});
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(TXTAnswerTexts(cut));
}

}  // namespace
}  // namespace multiaddr::madns
