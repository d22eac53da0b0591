// The pre-shared-key protector over real loopback sockets: what goes on the wire, both ends
// with the same key, and a wrong key failing the first read on both ends.
#include "p2p/pnet/protector.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "p2p/core/transport/testing.h"
#include "p2p/transport/testing.h"

namespace p2p::pnet {
namespace {

using core::transport::RawConnPtr;
using platform::Bytes;

std::pair<RawConnPtr, RawConnPtr> Pair() { return transport::testing::RawPair(); }

const std::string kHeader = "\x13/multistream/1.0.0\n";

Bytes ReadN(core::transport::RawConn& c, size_t n) {
  auto r = core::transport::testing::ReadExactly(c, n);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Bytes{};
}

PSK Key(uint8_t b) {
  PSK k;
  k.fill(b);
  return k;
}

TEST(PSKProtector, SameKeyCarriesBytesBothWaysAndTheWireHoldsNonceAndCiphertext) {
  auto [rawA, rawB] = Pair();
  PSKProtector prot(Key(5));
  auto a = *prot.Protect(rawA);
  // b reads the wire as it is.
  const std::string msg = kHeader + "hello, private network";
  ASSERT_TRUE(a->Write(platform::AsBytes(msg)));
  Bytes wire = ReadN(*rawB, 24 + msg.size());
  std::array<uint8_t, 24> nonce;
  std::copy_n(wire.begin(), 24, nonce.begin());
  Bytes body(wire.begin() + 24, wire.end());
  EXPECT_NE(platform::ToString(body), msg);
  XSalsa20Stream s(Key(5), nonce);
  s.XORKeyStream(body, body);
  EXPECT_EQ(platform::ToString(body), msg);
  // A second write continues the stream without a new nonce.
  ASSERT_TRUE(a->Write(platform::AsBytes(std::string("more"))));
  Bytes more = ReadN(*rawB, 4);
  s.XORKeyStream(more, more);
  EXPECT_EQ(platform::ToString(more), "more");

  // Both ends protected: reads of any size, in both directions.
  auto [rawC, rawD] = Pair();
  auto c = *prot.Protect(rawC);
  auto d = *PSKProtector(Key(5)).Protect(rawD);
  std::string big = kHeader + std::string(100000, 'x');
  for (size_t i = kHeader.size(); i < big.size(); i += 97) big[i] = char(i);
  ASSERT_TRUE(c->Write(platform::AsBytes(big)));
  ASSERT_TRUE(d->Write(platform::AsBytes(kHeader + "back")));
  uint8_t one = 0;
  auto first = d->Read(std::span(&one, 1));  // the first byte alone, as multistream reads
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(*first, 1u);
  EXPECT_EQ(one, 0x13);
  Bytes rest = ReadN(*d, big.size() - 1);
  EXPECT_EQ(platform::ToString(rest), big.substr(1));
  EXPECT_EQ(platform::ToString(ReadN(*c, kHeader.size() + 4)), kHeader + "back");
  EXPECT_EQ(prot.Fingerprint(), Fingerprint(Key(5)));
}

TEST(PSKProtector, WrongKeyFailsTheFirstReadOnBothEnds) {
  auto [rawA, rawB] = Pair();
  auto a = *PSKProtector(Key(1)).Protect(rawA);
  auto b = *PSKProtector(Key(2)).Protect(rawB);
  ASSERT_TRUE(a->Write(platform::AsBytes(kHeader + "/secio/1.0.0\n")));
  ASSERT_TRUE(b->Write(platform::AsBytes(kHeader)));
  uint8_t buf[64];
  for (auto* c : {a.get(), b.get()}) {
    auto r = c->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), ErrWrongKey().Text());
    EXPECT_TRUE(core::pnet::IsPNetError(r.error()));
    // The connection stays failed.
    EXPECT_EQ(c->Read(buf).error().Text(), ErrWrongKey().Text());
  }
}

// A peer with another key, or none, may send less than a header and wait for our answer:
// the bytes it did send already show the key is not ours, so the read fails then and there,
// not at the deadline. With our key the header may come in pieces.
TEST(PSKProtector, FewerBytesThanAHeaderAreCheckedAsTheyCome) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<uint8_t> key;  // the peer's key; none: it speaks plain text
    std::vector<std::string> pieces;
    bool ours;
  };
  const std::string plain = kHeader + "/secio/1.0.0\n";
  const Case cases[] = {
      {"no key, a proposal shorter than nonce and header", std::nullopt, {plain.substr(0, 30)}, false},
      {"another key, part of a header", uint8_t(2), {kHeader.substr(0, 5)}, false},
      {"our key, the header in three pieces", uint8_t(1), {kHeader.substr(0, 1), kHeader.substr(1, 9), kHeader.substr(10)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rawA, rawB] = Pair();
    auto a = *PSKProtector(Key(1)).Protect(rawA);
    // The peer's end stays open until we are done: it waits for an answer.
    RawConnPtr out = rawB;
    if (c.key) out = *PSKProtector(Key(*c.key)).Protect(rawB);
    std::thread peer([&] {
      for (const auto& p : c.pieces) {
        ASSERT_TRUE(out->Write(platform::AsBytes(p)));
        std::this_thread::sleep_for(20ms);
      }
    });
    // Far enough for the pieces to arrive on a loaded machine; the peer never sends more.
    ASSERT_TRUE(a->SetReadDeadline(std::chrono::system_clock::now() + 5s));
    uint8_t buf[64];
    size_t got = 0;
    platform::Result<size_t> r = platform::Err("unread");
    while (got < kHeader.size() && (r = a->Read(std::span(buf + got, sizeof buf - got)))) got += *r;
    peer.join();
    if (c.ours) {
      EXPECT_EQ(std::string(buf, buf + got), kHeader);
    } else {
      ASSERT_FALSE(r);
      // Every privnet error matches every other by Is(): the text tells them apart.
      EXPECT_EQ(r.error().Text(), ErrWrongKey().Text());
    }
  }
}

TEST(PSKProtector, PeerThatEndsBeforeItsNonceIsAPrivnetError) {
  auto [rawA, rawB] = Pair();
  auto a = *PSKProtector(Key(3)).Protect(rawA);
  ASSERT_TRUE(rawB->Write(platform::AsBytes(std::string("short"))));
  ASSERT_TRUE(rawB->Close());
  uint8_t buf[8];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrShortNonce())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "privnet: could not read full nonce");

  auto bad = PSKProtector::FromSwarmKey(platform::AsBytes(std::string("not a key")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::pnet::IsPNetError(bad.error()));
  auto good = PSKProtector::FromSwarmKey(platform::AsBytes(EncodeV1PSK(Key(3))));
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->Fingerprint(), Fingerprint(Key(3)));
}

// Through the upgrader, as every connection of a private node goes: the same key carries a
// secured, multiplexed connection; another key fails both ends with a privnet error.
TEST(PSKProtector, UpgraderWithSameKeyConnectsAndWithAnotherKeyFailsBothSides) {
  for (bool sameKey : {true, false}) {
    SCOPED_TRACE(sameKey ? "same key" : "another key");
    auto a = transport::testing::NewPeer();
    auto b = transport::testing::NewPeer();
    a.up->Protector = std::make_shared<PSKProtector>(Key(9));
    b.up->Protector = std::make_shared<PSKProtector>(Key(sameKey ? 9 : 10));
    auto [ra, rb] = Pair();
    platform::Result<std::shared_ptr<core::transport::CapableConn>> in{std::unexpected(platform::Error("unset"))};
    std::thread t([&] { in = platform::concurrency::BlockOn(b.up->UpgradeInbound({}, *b.tpt, rb)); });
    auto out = platform::concurrency::BlockOn(a.up->UpgradeOutbound({}, *a.tpt, ra, b.id));
    t.join();
    if (sameKey) {
      ASSERT_TRUE(out) << out.error().Text();
      ASSERT_TRUE(in) << in.error().Text();
      std::thread echo([&] {
        auto s = (*in)->AcceptStream();
        ASSERT_TRUE(s) << s.error().Text();
        auto data = transport::testing::ReadAll(**s);
        ASSERT_TRUE(data);
        ASSERT_TRUE((*s)->Write(*data));
        ASSERT_TRUE((*s)->Close());
      });
      auto s = (*out)->OpenStream();
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->Write(transport::testing::Pattern(100000, 4)));
      ASSERT_TRUE((*s)->Close());
      auto back = transport::testing::ReadAll(**s);
      echo.join();
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, transport::testing::Pattern(100000, 4));
      continue;
    }
    for (auto* r : {&out, &in}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(core::pnet::IsPNetError(r->error())) << r->error().Text();
      EXPECT_NE(r->error().Text().find("privnet: "), std::string::npos) << r->error().Text();
    }
  }
}

}  // namespace
}  // namespace p2p::pnet
