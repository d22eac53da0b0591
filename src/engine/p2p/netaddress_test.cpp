#include "engine/p2p/netaddress.h"

#include <gtest/gtest.h>

#include <thread>

namespace engine::p2p {
namespace {

const std::string kID = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";

TEST(NetAddress, ParsesTextForms) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {kID + "@127.0.0.1:8080", kID + "@127.0.0.1:8080", true},
      {"tcp://" + kID + "@127.0.0.1:8080", kID + "@127.0.0.1:8080", true},
      {"tcp://" + kID + "@127.0.0.1:8080://x", kID + "@127.0.0.1:8080", true},
      {"DEADBEEFDEADBEEFDEADBEEFDEADBEEFDEADBEEF@1.2.3.4:0", "DEADBEEFDEADBEEFDEADBEEFDEADBEEFDEADBEEF@1.2.3.4:0", true},
      {kID + "@[2001:470::1]:26656", kID + "@[2001:470::1]:26656", true},
      {kID + "@localhost:80", kID + "@127.0.0.1:80", true},
      {"127.0.0.1:8080", "address (127.0.0.1:8080) does not contain ID", false},
      {"tcp://a@b@127.0.0.1:8080", "address (tcp://a@b@127.0.0.1:8080) does not contain ID", false},
      {kID + "e@1.2.3.4:1", "invalid address (" + kID + "e@1.2.3.4:1): encoding/hex: odd length hex string", false},
      {kID + "ee@1.2.3.4:1", "invalid address (" + kID + "ee@1.2.3.4:1): invalid hex length - got 21, expected 20", false},
      {"@1.2.3.4:1", "invalid address (@1.2.3.4:1): no ID", false},
      {kID + "@:26656", "invalid address (:26656): host is empty", false},
      {kID + "@1.2.3.4", "invalid address (1.2.3.4): address 1.2.3.4: missing port in address", false},
      {kID + "@1.2.3.4:65536", "invalid address (65536): strconv.ParseUint: parsing \"65536\": value out of range", false},
      {kID + "@1.2.3.4:abc", "invalid address (abc): strconv.ParseUint: parsing \"abc\": invalid syntax", false},
  };
  for (const auto& c : cases) {
    auto r = NewNetAddressString(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ((*r)->String(), c.want) << c.in;
      auto back = NewNetAddressString((*r)->String());
      ASSERT_TRUE(back);
      EXPECT_TRUE((*back)->Equals(**r));
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.in;
    }
  }
}

TEST(NetAddress, LookupFailuresAreToldApartFromOtherFailures) {
  auto [good, bad] = NewNetAddressStrings({kID + "@1.2.3.4:1", kID + "@no-such-host.invalid:1", "x"});
  ASSERT_EQ(good.size(), 1u);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_TRUE(IsErrNetAddressLookup(bad[0]));
  EXPECT_EQ(bad[0].Text().rfind("error looking up host (no-such-host.invalid): ", 0), 0u);
  EXPECT_FALSE(IsErrNetAddressLookup(bad[1]));
}

TEST(NetAddress, Texts) {
  EXPECT_EQ(NetAddress("", IP::V4(1, 2, 3, 4), 26656).String(), "1.2.3.4:26656");
  EXPECT_EQ(NetAddress("", IP(), 26656).String(), "<nil>:26656");
  EXPECT_EQ(NetAddressString(nullptr), "<nil-NetAddress>");
  // A 16-byte IPv4-mapped address prints dotted.
  EXPECT_EQ(IP(IP::V4(10, 0, 0, 1).To16()).String(), "10.0.0.1");
  struct V6 {
    const char* in;
    const char* out;
  };
  for (auto c : std::vector<V6>{{"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                                 {"::", "::"},
                                 {"::1", "::1"},
                                 {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
                                 {"FE80::1", "fe80::1"}}) {
    EXPECT_EQ(IP::Parse(c.in)->String(), c.out) << c.in;
  }
}

TEST(NetAddress, ValidAndRoutable) {
  struct Case {
    std::string id;
    const char* ip;
    const char* valid;  // null when valid
    bool routable;
  };
  const std::vector<Case> cases = {
      {kID, "0.0.0.0", "invalid IP", false},
      {kID, "::", "invalid IP", false},
      {kID, "255.255.255.255", "invalid IP", false},
      {kID, "2001:db8::1", "invalid IP", false},
      {kID, nullptr, "no IP", false},
      {"", "5.6.7.8", "invalid ID: no ID", false},
      {kID, "127.5.5.5", nullptr, false},
      {kID, "0.1.2.3", nullptr, false},
      {kID, "10.1.2.3", nullptr, false},
      {kID, "172.31.255.255", nullptr, false},
      {kID, "192.168.1.1", nullptr, false},
      {kID, "169.254.1.1", nullptr, false},
      {kID, "fe80::1", nullptr, false},
      {kID, "fd00::1", nullptr, false},
      {kID, "2001:10::1", nullptr, false},
      {kID, "172.32.0.1", nullptr, true},
      {kID, "5.6.7.8", nullptr, true},
      {kID, "::ffff:5.6.7.8", nullptr, true},
  };
  for (const auto& c : cases) {
    NetAddress a(c.id, c.ip ? *IP::Parse(c.ip) : IP(), 1);
    auto v = a.Valid();
    if (c.valid) {
      ASSERT_TRUE(v) << c.ip;
      EXPECT_EQ(v->Text(), c.valid);
    } else {
      EXPECT_FALSE(v) << c.ip << ": " << v->Text();
    }
    EXPECT_EQ(a.Routable(), c.routable) << (c.ip ? c.ip : "nil");
  }
}

TEST(NetAddress, SameAndEquals) {
  const std::string other = "0123456789012345678901234567890123456789";
  NetAddress a(kID, IP::V4(1, 2, 3, 4), 5), b(other, IP::V4(1, 2, 3, 4), 5), c(kID, IP::V4(9, 9, 9, 9), 5);
  EXPECT_TRUE(a.Same(b));
  EXPECT_TRUE(a.Same(c));
  EXPECT_FALSE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  NetAddress d(kID, IP::V4(1, 2, 3, 4), 5);
  EXPECT_TRUE(a.Equals(d));
}

TEST(NetAddress, Reachability) {
  auto A = [](const char* ip) { return NetAddress(kID, *IP::Parse(ip), 1); };
  EXPECT_EQ(A("10.0.0.1").ReachabilityTo(A("5.6.7.8")), 0);
  EXPECT_EQ(A("5.6.7.8").ReachabilityTo(A("1.2.3.4")), 4);
  EXPECT_EQ(A("5.6.7.8").ReachabilityTo(A("2a00::1")), 1);
  EXPECT_EQ(A("2001::1").ReachabilityTo(A("2001::2")), 2);
  EXPECT_EQ(A("2001::1").ReachabilityTo(A("2a00::2")), 3);
  EXPECT_EQ(A("2a00::1").ReachabilityTo(A("2002::1")), 3);
  EXPECT_EQ(A("2a00::1").ReachabilityTo(A("2a00::2")), 5);
  EXPECT_EQ(A("2a00::1").ReachabilityTo(A("1.2.3.4")), 4);
}

TEST(NetAddress, IPv4EqualsItsMappedForm) {
  EXPECT_EQ(IP::V4(1, 2, 3, 4), *IP::Parse("::ffff:1.2.3.4"));
  EXPECT_FALSE(IP::V4(1, 2, 3, 4) == *IP::Parse("1.2.3.5"));
}

TEST(NetAddress, TextIsSafeToComputeFromManyThreads) {
  NetAddress a(kID, IP::V4(1, 2, 3, 4), 5);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_EQ(a.String(), kID + "@1.2.3.4:5"); });
  for (auto& t : ts) t.join();
}

TEST(NetAddress, NewNetAddressRefusesABadID) {
  EXPECT_THROW(NewNetAddress("zz", IP::V4(1, 2, 3, 4), 1), platform::Panic);
  EXPECT_EQ(NewNetAddress(kID, IP::V4(1, 2, 3, 4), 1)->String(), kID + "@1.2.3.4:1");
}

TEST(NetAddress, SplitHostPortErrors) {
  EXPECT_EQ(SplitHostPort("a:b:c").error().Text(), "address a:b:c: too many colons in address");
  EXPECT_EQ(SplitHostPort("[::1").error().Text(), "address [::1: missing ']' in address");
  auto ok = SplitHostPort("[::1]:80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "::1");
}

}  // namespace
}  // namespace engine::p2p
