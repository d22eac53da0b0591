#include "engine/p2p/conn/secret_connection.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/p2p/conn/framing.h"
#include "engine/p2p/conn/packet.h"
#include "engine/p2p/conn/test_util.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/crypto/hkdf.h"

namespace engine::p2p::conn {
namespace {

using crypto::ed25519::GenPrivKey;
using platform::Bytes;
using testing::TcpPair;

struct Pair {
  std::shared_ptr<SecretConnection> a, b;
};

// Two secret connections over one loopback TCP connection, handshaken concurrently.
Pair Handshaken(const crypto::PrivKey& ka, const crypto::PrivKey& kb) {
  auto [ca, cb] = TcpPair();
  auto fb = std::async(std::launch::async, [&, cb = cb] { return SecretConnection::Make(cb, kb); });
  auto ra = SecretConnection::Make(ca, ka);
  auto rb = fb.get();
  EXPECT_TRUE(ra) << ra.error().Text();
  EXPECT_TRUE(rb) << rb.error().Text();
  return {ra ? *ra : nullptr, rb ? *rb : nullptr};
}

TEST(SecretConnection, HandshakeAuthenticatesBothEnds) {
  auto ka = GenPrivKey(), kb = GenPrivKey();
  auto p = Handshaken(ka, kb);
  ASSERT_TRUE(p.a && p.b);
  EXPECT_TRUE(p.a->RemotePubKey()->Equals(*kb.PubKey()));
  EXPECT_TRUE(p.b->RemotePubKey()->Equals(*ka.PubKey()));

  // Both directions at once.
  Bytes ab(5000, 'x'), ba(3000, 'y');
  std::thread w([&] { ASSERT_TRUE(p.b->Write(ba)); });
  ASSERT_TRUE(p.a->Write(ab));
  Bytes got(ab.size());
  ASSERT_TRUE(ReadFull(*p.b, got.data(), got.size()));
  EXPECT_EQ(got, ab);
  got.resize(ba.size());
  ASSERT_TRUE(ReadFull(*p.a, got.data(), got.size()));
  EXPECT_EQ(got, ba);
  w.join();
}

TEST(SecretConnection, SameKeyOnBothEndsHandshakes) {
  auto k = GenPrivKey();
  auto p = Handshaken(k, k);
  ASSERT_TRUE(p.a && p.b);
  EXPECT_TRUE(p.a->RemotePubKey()->Equals(*k.PubKey()));
}

TEST(SecretConnection, ReadsReturnAtMostOneFrame) {
  auto ka = GenPrivKey(), kb = GenPrivKey();
  auto p = Handshaken(ka, kb);
  ASSERT_TRUE(p.a && p.b);
  ASSERT_TRUE(p.a->Write(Bytes(2500, 7)));
  Bytes buf(4096);
  std::vector<size_t> sizes;
  for (size_t total = 0; total < 2500;) {
    auto n = p.b->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    sizes.push_back(*n);
    total += *n;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));

  // A small buffer drains one frame without touching the stream.
  ASSERT_TRUE(p.a->Write(Bytes(100, 9)));
  for (int i = 0; i < 10; ++i) {
    auto n = p.b->Read(buf.data(), 10);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
  }
  // Nothing was left: the next read must wait for a new frame.
  ASSERT_TRUE(p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)));
  auto n = p.b->Read(buf.data(), 10);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrTimeout()));
}

TEST(SecretConnection, WireRecords) {
  // The ephemeral key: 0x21 0x20 and the 32 key bytes.
  std::array<uint8_t, 32> eph{};
  eph.fill(0xAB);
  auto e = *Cdc().MarshalBinaryLengthPrefixed(eph);
  ASSERT_EQ(e.size(), 34u);
  EXPECT_EQ(e[0], 0x21);
  EXPECT_EQ(e[1], 0x20);

  // The authentication record of an ed25519 key: 106 bytes.
  auto k = GenPrivKey();
  authSigMessage m{k.PubKey(), Bytes(64, 0x55)};
  auto bz = *Cdc().MarshalBinaryLengthPrefixed(m);
  ASSERT_EQ(bz.size(), 106u);
  auto prefix = platform::amino::NameToDisfix(crypto::cryptoamino::PubKeyEd25519AminoName).prefix;
  Bytes head{0x69, 0x0A, 0x25};
  head.insert(head.end(), prefix.begin(), prefix.end());
  head.push_back(0x20);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bz.begin()));
  EXPECT_EQ((Bytes(bz.begin(), bz.begin() + 8)), (Bytes{0x69, 0x0A, 0x25, 0xB9, 0xDE, 0x5C, 0xAB, 0x20}));
  EXPECT_EQ(bz[40], 0x12);
  EXPECT_EQ(bz[41], 0x40);
}

TEST(SecretConnection, BothEndsDeriveMatchingSecrets) {
  std::array<uint8_t, 32> pa{}, pb{}, qa{}, qb{};
  randombytes_buf(pa.data(), 32);
  randombytes_buf(pb.data(), 32);
  crypto_scalarmult_base(qa.data(), pa.data());
  crypto_scalarmult_base(qb.data(), pb.data());
  auto a = DeriveSecrets(pa, qa, qb);
  auto b = DeriveSecrets(pb, qb, qa);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sendKey, b->recvKey);
  EXPECT_EQ(a->recvKey, b->sendKey);
  EXPECT_NE(a->sendKey, a->recvKey);
  EXPECT_EQ(a->challenge, b->challenge);
  // The lower end sends with the second half of the derived bytes.
  bool aLower = std::memcmp(qa.data(), qb.data(), 32) < 0;
  auto okm = *platform::crypto::HkdfSha256(
      [&] {
        std::array<uint8_t, 32> dh{};
        EXPECT_EQ(crypto_scalarmult(dh.data(), pa.data(), qb.data()), 0);
        return Bytes(dh.begin(), dh.end());
      }(),
      {}, platform::AsBytes("ZIDUDODARO_SECRET_CONNECTION_KEY_AND_CHALLENGE_GEN"), 64);
  const auto& lowerSend = aLower ? a->sendKey : b->sendKey;
  EXPECT_TRUE(std::equal(lowerSend.begin(), lowerSend.end(), okm.begin() + 32));
}

TEST(SecretConnection, NonceCountsFramesAndRefusesOverflow) {
  std::array<uint8_t, 12> n{};
  ASSERT_TRUE(incrNonce(n));
  EXPECT_EQ(n[4], 1);
  n = {0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(incrNonce(n));
  EXPECT_EQ(n[4], 0);
  EXPECT_EQ(n[5], 1);
  n.fill(0xff);
  n[0] = n[1] = n[2] = n[3] = 0;
  EXPECT_EQ(incrNonce(n).error().Text(), "can't increase nonce without overflow");
}

// A sender and a receiver keyed as the two ends of one connection, over separate sockets, so
// the test can change the sealed bytes in between.
struct Keyed {
  std::array<uint8_t, 32> k1{}, k2{};
  Keyed() {
    randombytes_buf(k1.data(), 32);
    randombytes_buf(k2.data(), 32);
  }
};

TEST(SecretConnection, TamperedFramesAndNonceReuseAreDetected) {
  Keyed k;
  auto [s1, raw1] = TcpPair();
  SecretConnection sender(s1, k.k2, k.k1);
  Bytes data(1024, 3);
  ASSERT_TRUE(sender.Write(data));
  ASSERT_TRUE(sender.Write(data));
  Bytes f1(sealedFrameSize), f2(sealedFrameSize);
  ASSERT_TRUE(ReadFull(*raw1, f1.data(), f1.size()));
  ASSERT_TRUE(ReadFull(*raw1, f2.data(), f2.size()));
  EXPECT_NE(f1, f2);  // the nonce advanced

  struct Case {
    std::function<void(Bytes&, Bytes&)> change;
    bool firstOpens;
  };
  const std::vector<Case> cases = {
      {[](Bytes&, Bytes&) {}, true},
      {[](Bytes& a, Bytes&) { a[100] ^= 1; }, false},
      {[](Bytes& a, Bytes&) { a[sealedFrameSize - 1] ^= 0x80; }, false},  // the tag
      {[](Bytes& a, Bytes& b) { std::swap(a, b); }, false},                // replayed out of order
  };
  for (const auto& c : cases) {
    Bytes a = f1, b = f2;
    c.change(a, b);
    auto [raw2, r2] = TcpPair();
    SecretConnection receiver(r2, k.k1, k.k2);
    ASSERT_TRUE(raw2->Write(a));
    Bytes out(2048);
    auto n = receiver.Read(out.data(), out.size());
    ASSERT_EQ(n.has_value(), c.firstOpens);
    if (!c.firstOpens) {
      EXPECT_EQ(n.error().Text(), "failed to decrypt SecretConnection");
      // The stream stays unusable.
      EXPECT_FALSE(receiver.Read(out.data(), out.size()));
    } else {
      EXPECT_EQ(*n, 1024u);
    }
  }
}

TEST(SecretConnection, OversizedLengthInsideAFrameIsRefused) {
  Keyed k;
  auto [raw, r] = TcpPair();
  // Seal a frame by hand whose length field says 1025.
  std::array<uint8_t, totalFrameSize> frame{};
  frame[0] = 0x01;
  frame[1] = 0x04;
  Bytes sealed(sealedFrameSize);
  std::array<uint8_t, 12> nonce{};
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, frame.data(), frame.size(), nullptr, 0, nullptr,
                                            nonce.data(), k.k1.data());
  ASSERT_TRUE(raw->Write(sealed));
  SecretConnection receiver(r, k.k1, k.k2);
  Bytes out(2048);
  EXPECT_EQ(receiver.Read(out.data(), out.size()).error().Text(), "chunkLength is greater than dataMaxSize");
}

// A peer that speaks raw bytes during the handshake.
TEST(SecretConnection, BadPeersAreRefused) {
  auto local = GenPrivKey();
  struct Case {
    const char* name;
    std::function<void(NetConn&)> peer;
    std::string wantPrefix;
  };
  auto sendEph = [](NetConn& c, const Bytes& body) {
    Bytes rec{static_cast<uint8_t>(body.size())};
    platform::Append(rec, body);
    (void)c.Write(rec);
  };
  const std::vector<Case> cases = {
      {"33-byte key",
       [&](NetConn& c) {
         Bytes body{33};
         body.resize(34, 1);
         sendEph(c, body);
       },
       "mismatched byte array length"},
      {"small-order key",
       [&](NetConn& c) {
         Bytes body{32};
         body.resize(33, 0);  // the identity point
         sendEph(c, body);
       },
       "shared secret is all zeroes"},
      {"oversized record", [&](NetConn& c) { (void)c.Write(Bytes{0x80, 0x80, 0x80, 0x01}); }, "read overflow"},
      {"end of stream", [&](NetConn& c) { (void)c.Close(); }, ""},
      {"garbage after the key exchange",
       [&](NetConn& c) {
         std::array<uint8_t, 32> p{}, q{};
         randombytes_buf(p.data(), 32);
         crypto_scalarmult_base(q.data(), p.data());
         sendEph(c, [&] {
           Bytes b{32};
           b.insert(b.end(), q.begin(), q.end());
           return b;
         }());
         (void)c.Write(Bytes(sealedFrameSize, 0x5A));
       },
       "failed to decrypt SecretConnection"},
  };
  for (const auto& c : cases) {
    auto [mine, theirs] = TcpPair();
    std::thread t([&, theirs = theirs] {
      c.peer(*theirs);
      // Keep reading until the other side gives up, so its writes never block.
      Bytes sink(4096);
      while (theirs->Read(sink.data(), sink.size())) {
      }
    });
    ASSERT_TRUE(mine->SetDeadline(Clock::now() + std::chrono::seconds(10)));
    auto r = SecretConnection::Make(mine, local);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << r.error().Text();
    (void)theirs->Close();
    t.join();
  }
}

// A peer that completes the key exchange and then sends an authentication record of its
// choice, built with the same derivation as a real end.
TEST(SecretConnection, BadAuthenticationRecordsAreRefused) {
  auto local = GenPrivKey();
  struct Case {
    const char* name;
    std::function<authSigMessage(const std::array<uint8_t, 32>& challenge)> record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"secp256k1 key",
       [](const auto& ch) {
         auto k = crypto::secp256k1::GenPrivKey();
         return authSigMessage{k.PubKey(), *k.Sign(ch)};
       },
       "expected ed25519 pubkey, got zidudodaro/PubKeySecp256k1"},
      {"signature over something else",
       [](const auto&) {
         auto k = GenPrivKey();
         return authSigMessage{k.PubKey(), *k.Sign(platform::AsBytes("other"))};
       },
       "challenge verification failed"},
      {"short signature",
       [](const auto& ch) {
         auto k = GenPrivKey();
         auto sig = *k.Sign(ch);
         sig.pop_back();
         return authSigMessage{k.PubKey(), sig};
       },
       "challenge verification failed"},
  };
  for (const auto& c : cases) {
    auto [mine, theirs] = TcpPair();
    std::thread t([&, theirs = theirs] {
      std::array<uint8_t, 32> p{}, q{};
      randombytes_buf(p.data(), 32);
      crypto_scalarmult_base(q.data(), p.data());
      Bytes rec{0x21, 0x20};
      rec.insert(rec.end(), q.begin(), q.end());
      ASSERT_TRUE(theirs->Write(rec));
      Bytes in(34);
      ASSERT_TRUE(ReadFull(*theirs, in.data(), in.size()));
      std::array<uint8_t, 32> rem{};
      std::copy(in.begin() + 2, in.end(), rem.begin());
      auto s = DeriveSecrets(p, q, rem);
      ASSERT_TRUE(s);
      SecretConnection sc(theirs, s->recvKey, s->sendKey);
      ASSERT_TRUE(sc.Write(*Cdc().MarshalBinaryLengthPrefixed(c.record(s->challenge))));
      Bytes sink(4096);
      while (sc.Read(sink.data(), sink.size())) {
      }
    });
    auto r = SecretConnection::Make(mine, local);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    (void)theirs->Close();
    t.join();
  }
}

TEST(Framing, LengthPrefixedRecordsKeepToTheirLimit) {
  struct Case {
    Bytes in;
    size_t max;
    std::string want;  // empty: reads the body
  };
  const std::vector<Case> cases = {
      {{0x02, 'a', 'b'}, 3, ""},
      {{0x03, 'a', 'b', 'c'}, 3, "read overflow, maxSize is 3 but this length-prefixed amino binary object is 1+3 bytes"},
      {{0x05}, 3, "read overflow, maxSize is 3 but this amino binary object is 5 bytes"},
      {{0x80, 0x80}, 1, "read overflow, maxSize is 1 but uvarint(length-prefix) is itself greater than maxSize"},
      {{0x02, 'a'}, 10, "unexpected EOF"},
      {{}, 10, "EOF"},
  };
  for (const auto& c : cases) {
    auto [w, r] = TcpPair();
    ASSERT_TRUE(w->Write(c.in) || c.in.empty());
    (void)w->Close();
    struct Rd {
      NetConn& c;
      platform::Result<void> ReadFull(uint8_t* b, size_t n) { return conn::ReadFull(c, b, n); }
    } rd{*r};
    auto got = ReadLengthPrefixed(rd, c.max);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), c.in.size() - 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// The declared length of a record is only a claim: bytes are asked for (and held) in pieces as
// they arrive, so a peer that announces almost a mebibyte and sends ten bytes costs us little.
TEST(Framing, MemoryFollowsTheBytesReceived) {
  struct Rd {
    Bytes in;
    size_t pos = 0;
    size_t largest = 0;
    platform::Result<void> ReadFull(uint8_t* b, size_t n) {
      largest = std::max(largest, n);
      if (in.size() - pos < n) {
        pos = in.size();
        return platform::Err(ErrUnexpectedEOF());
      }
      std::memcpy(b, in.data() + pos, n);
      pos += n;
      return {};
    }
  };
  // 1048573 bytes declared: with the three prefix bytes exactly the handshake limit.
  Rd cut{{0xFD, 0xFF, 0x3F}};
  cut.in.resize(13, 7);
  auto got = ReadLengthPrefixed(cut, maxHandshakeRecordSize);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnexpectedEOF()));
  EXPECT_LE(cut.largest, 64u * 1024);

  // A whole record larger than one piece still arrives intact.
  Rd whole{{0xC0, 0x9A, 0x0C}};  // 200000
  for (size_t i = 0; i < 200000; ++i) whole.in.push_back(static_cast<uint8_t>(i * 31));
  auto body = ReadLengthPrefixed(whole, maxHandshakeRecordSize);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, Bytes(whole.in.begin() + 3, whole.in.end()));
}

}  // namespace
}  // namespace engine::p2p::conn
