// The DNS message codec: a service announcement round trip, compressed names, and the refusals
// of truncated, oversized and looping input.
#include "p2p/discovery/mdns/dns.h"

#include <gtest/gtest.h>

namespace p2p::discovery::mdns {
namespace {

using platform::Bytes;

Message Announcement() {
  Message m;
  m.response = true;
  m.authoritative = true;
  const Name svc = ParseName("_ipfs-discovery._udp.local.");
  Name inst = svc;
  inst.insert(inst.begin(), "QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ");
  RR ptr{svc, TypePTR, ClassINET, false, 120};
  ptr.target = inst;
  RR srv{inst, TypeSRV, ClassINET, true, 120};
  srv.target = ParseName("box");
  srv.port = 4001;
  RR txt{inst, TypeTXT, ClassINET, true, 120};
  txt.txt = {"QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ", ""};
  RR a{ParseName("box"), TypeA, ClassINET, true, 120};
  a.ip = {127, 0, 0, 1};
  RR aaaa{ParseName("box"), TypeAAAA, ClassINET, true, 120};
  aaaa.ip = Bytes(16, 0);
  aaaa.ip[15] = 1;
  RR other{ParseName("box"), 99, ClassINET, false, 7};
  other.rdata = {1, 2, 3};
  m.questions.push_back({svc, TypePTR, ClassINET, true});
  m.answers = {ptr};
  m.additionals = {srv, txt, a, aaaa, other};
  return m;
}

TEST(DNS, AnnouncementRoundTrip) {
  auto packed = Pack(Announcement());
  ASSERT_TRUE(packed) << packed.error().Text();
  auto m = Unpack(*packed);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->response);
  EXPECT_TRUE(m->authoritative);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_TRUE(m->questions[0].unicastResponse);
  EXPECT_EQ(NameString(m->questions[0].name), "_ipfs-discovery._udp.local.");
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(NameString(m->answers[0].target), "QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ._ipfs-discovery._udp.local.");
  ASSERT_EQ(m->additionals.size(), 5u);
  EXPECT_EQ(m->additionals[0].port, 4001);
  EXPECT_TRUE(m->additionals[0].cacheFlush);
  EXPECT_EQ(NameString(m->additionals[0].target), "box.");
  EXPECT_EQ(m->additionals[1].txt, (std::vector<std::string>{"QmRoVUeimmJVbrdD7z5bpyB6LXZASqSKoP8QQki8urRaXZ", ""}));
  EXPECT_EQ(m->additionals[2].ip, (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(m->additionals[3].ip.size(), 16u);
  EXPECT_EQ(m->additionals[4].rdata, (Bytes{1, 2, 3}));
  EXPECT_TRUE(NameEqual(ParseName("A.Local"), ParseName("a.local.")));
  EXPECT_FALSE(NameEqual(ParseName("a.local"), ParseName("b.local")));
}

// A header with the given counts, then `body`.
Bytes Packet(uint16_t qd, uint16_t an, Bytes body) {
  Bytes b = {0, 0, 0x84, 0, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an), 0, 0, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(DNS, CompressedNamesFollowBackwardPointers) {
  // Question "a.local." at offset 12; the answer's name points at offset 14 ("local.").
  Bytes body = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,
                0xC0, 14, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 1};
  auto m = Unpack(Packet(1, 1, body));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(NameString(m->answers.at(0).name), "local.");
  EXPECT_EQ(m->answers[0].ip, (Bytes{10, 0, 0, 1}));
}

TEST(DNS, MalformedInputIsRefused) {
  const Bytes rrTail = {0, 1, 0, 1, 0, 0, 0, 5};  // type A, class IN, ttl
  auto withRR = [&](Bytes name, Bytes rdlenAndData) {
    Bytes b = name;
    b.insert(b.end(), rrTail.begin(), rrTail.end());
    b.insert(b.end(), rdlenAndData.begin(), rdlenAndData.end());
    return b;
  };
  Bytes longLabel = {64};
  longLabel.resize(65, 'x');
  longLabel.push_back(0);
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'y');
  }
  longName.push_back(0);
  struct Case {
    const char* what;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0, 0, 0}},
      {"counts beyond the bytes", Packet(0xFFFF, 0xFFFF, {0, 0, 1, 0, 1})},
      {"question truncated", Packet(1, 0, {0, 0, 1, 0})},
      {"name without end", Packet(1, 0, {3, 'a', 'b', 'c', 4, 'd'})},
      {"pointer to itself", Packet(1, 0, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", Packet(1, 0, {0xC0, 14, 0, 1, 0, 1, 0})},
      {"pointer loop", Packet(2, 0, {1, 'a', 0xC0, 16, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1})},
      {"reserved label type", Packet(1, 0, {0x40, 0, 1, 0, 1})},
      {"label too long", Packet(1, 0, [&] {
         Bytes b = longLabel;
         b.insert(b.end(), {0, 1, 0, 1});
         return b;
       }())},
      {"name too long", Packet(1, 0, [&] {
         Bytes b = longName;
         b.insert(b.end(), {0, 1, 0, 1});
         return b;
       }())},
      {"record data past the end", Packet(0, 1, withRR({0}, {0, 200, 1, 2, 3, 4}))},
      {"address of the wrong length", Packet(0, 1, withRR({0}, {0, 3, 1, 2, 3}))},
      {"record header truncated", Packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 5, 0})},
      {"text past its record", Packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 5, 0, 2, 9, 'a'})},
      {"service record truncated", Packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 5, 0, 3, 0, 0, 0})},
      {"pointer record name past its data", Packet(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 5, 0, 2, 3, 'a', 'b', 'c', 0})},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.packet);
    EXPECT_FALSE(m) << c.what;
    if (!m) { EXPECT_EQ(m.error().Text().rfind("dns: ", 0), 0u) << c.what; }
  }
  // What Pack refuses instead of writing a packet no one could read.
  Message bad;
  bad.questions.push_back({Name{std::string(64, 'x')}, TypePTR});
  EXPECT_FALSE(Pack(bad));
  Message badIP;
  RR a{ParseName("x"), TypeA};
  a.ip = {1, 2, 3};
  badIP.answers.push_back(a);
  EXPECT_FALSE(Pack(badIP));
}

}  // namespace
}  // namespace p2p::discovery::mdns
