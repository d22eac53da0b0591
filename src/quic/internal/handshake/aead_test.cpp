#include "quic/internal/handshake/aead.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"
#include "quic/internal/handshake/updatable_aead.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;

Bytes H(std::string_view s) { return *platform::encoding::HexDecode(s); }
std::string X(ByteView b) { return platform::encoding::HexEncode(b); }

// The Initial secrets and keys published with QUIC draft 23/24 for the connection ID
// 0x8394c8f03e515708.
TEST(InitialKeys, PublishedVector) {
  ConnectionID cid(H("8394c8f03e515708"));
  auto [client, server] = computeSecrets(cid);
  EXPECT_EQ(X(client), "fda3953aecc040e48b34e27ef87de3a6098ecf0e38b7e032c5c57bcbd5975b84");
  EXPECT_EQ(X(server), "554366b81912ff90be41f17e8022213090ab17d8149179bcadf222f29ff2ddd5");
  auto [ck, civ] = computeInitialKeyAndIV(client);
  EXPECT_EQ(X(ck), "af7fd7efebd21878ff66811248983694");
  EXPECT_EQ(X(civ), "8681359410a70bb9c92f0420");
  EXPECT_EQ(X(HkdfExpandLabel(Hash::SHA256, client, "quic hp", 16)), "a980b8b4fb7d9fbc13e814c23164253d");
  auto [sk, siv] = computeInitialKeyAndIV(server);
  EXPECT_EQ(X(sk), "5d51da9ee897a21b2659ccc7e5bfa577");
  EXPECT_EQ(X(siv), "5e5ae651fd1e8495af13508b");
  EXPECT_EQ(X(HkdfExpandLabel(Hash::SHA256, server, "quic hp", 16)), "a8ed82e6664f865aedf6106943f95fb8");
}

// A server may choose a zero-length connection ID in its Retry: the client's next Initial keys
// come from it, so extraction takes an empty input (and an empty salt) like any other.
TEST(InitialKeys, EmptyInputsExtractAndZeroLengthIDsSealAndOpen) {
  EXPECT_EQ(X(HkdfExtract(Hash::SHA256, H("c3eef712c72ebb5a11a7d2432bb46365bef9f502"), {})),
            "05513ca94f0b6c684cb8c6946487a4206b2641079f0e632e1f673ca084dbb3a4");
  EXPECT_EQ(X(HkdfExtract(Hash::SHA384, {}, {})),
            "6c1f2ee938fad2e24bd91298474382ca218c75db3d83e114b3d4367776d14d3551289e75e8209cd4b792302840234adc");
  const ConnectionID empty;
  auto [cs, co] = NewInitialAEAD(empty, PerspectiveClient);
  auto [ss, so] = NewInitialAEAD(empty, PerspectiveServer);
  const Bytes ad = H("c3ff00001800000000");
  const Bytes payload(40, 0x01);
  Bytes sealed, opened;
  cs->Seal(sealed, payload, 1, ad);
  ASSERT_TRUE(so->Open(opened, sealed, 1, ad));
  EXPECT_EQ(opened, payload);
}

// Header-protection masks of the published AES and ChaCha20 samples.
TEST(HeaderProtection, PublishedMasks) {
  struct Case {
    uint16_t suite;
    std::string secret, sample, mask;
  };
  // Secrets whose "quic hp" keys are the published ones are not printed; the ChaCha20 case
  // derives everything from its published secret.
  Case chacha{0x1303, "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b",
              "5e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03"};
  auto hp = newHeaderProtector(CipherSuiteByID(chacha.suite), H(chacha.secret), false);
  uint8_t first = 0;
  Bytes pn(4, 0);
  hp->EncryptHeader(H(chacha.sample), &first, pn);
  Bytes mask = H(chacha.mask);
  EXPECT_EQ(first, mask[0] & 0x1f);
  EXPECT_EQ(X(pn), X(ByteView(mask).subspan(1, 4)));
}

// The client Initial of the published example (packet number 2, a CRYPTO frame carrying the
// ClientHello, padded): sealing reproduces the published start of the protected payload, which
// is also the header-protection sample; that sample masks the first byte's low nibble and the
// four packet-number bytes with the client's Initial header-protection key, and the server's
// Initial opener removes the mask again.
TEST(HeaderProtection, PublishedClientInitialHeader) {
  ConnectionID cid(H("8394c8f03e515708"));
  auto [sealer, unused] = NewInitialAEAD(cid, PerspectiveClient);
  auto [unused2, opener] = NewInitialAEAD(cid, PerspectiveServer);
  Bytes hdr = H("c3ff000018088394c8f03e5157080000449e00000002");
  Bytes payload = H("060040c4010000c003036660261ff947");
  payload.resize(1162, 0);  // the rest of the ClientHello does not reach the first block
  Bytes sealed;
  sealer->Seal(sealed, payload, 2, hdr);
  Bytes sample(sealed.begin(), sealed.begin() + 16);
  EXPECT_EQ(X(sample), "535064a4268a0d9d7b1c9d250ae35516");
  std::span<uint8_t> pn = std::span<uint8_t>(hdr).subspan(hdr.size() - 4);
  sealer->EncryptHeader(sample, &hdr[0], pn);
  EXPECT_EQ(X(hdr), "c0ff000018088394c8f03e5157080000449e3b343aa8");
  opener->DecryptHeader(sample, &hdr[0], pn);
  EXPECT_EQ(X(hdr), "c3ff000018088394c8f03e5157080000449e00000002");
}

// The ChaCha20-Poly1305 short-header packet published for QUIC version 1, whose key schedule
// ("quic key", "quic iv", "quic hp", "quic ku") is the one draft 24 uses.
TEST(UpdatableAEAD, ChaChaPublishedPacket) {
  congestion::RTTStats rtt;
  updatableAEAD a(&rtt, nullptr);
  Bytes secret = H("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  a.SetWriteKey(CipherSuiteByID(0x1303), secret);
  a.SetReadKey(CipherSuiteByID(0x1303), secret);
  Bytes header = H("4200bff4");
  Bytes out;
  a.Seal(out, H("01"), 654360564, header);
  EXPECT_EQ(X(out), "655e5cd55c41f69080575d7999c25a5bfb");
  Bytes hdr = header;
  a.EncryptHeader(ByteView(out).subspan(1, 16), &hdr[0], std::span<uint8_t>(hdr).subspan(1, 3));
  EXPECT_EQ(X(hdr) + X(out), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  EXPECT_EQ(X(HkdfExpandLabel(Hash::SHA256, secret, "quic ku", 32)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  Bytes plain;
  ASSERT_TRUE(a.Open(plain, out, Time{} + 1s, 654360564, KeyPhaseZero, header));
  EXPECT_EQ(plain, H("01"));
}

TEST(PacketProtection, InitialPairsSealOpenAndRefuseTampering) {
  ConnectionID cid(H("8394c8f03e515708"));
  auto [cs, co] = NewInitialAEAD(cid, PerspectiveClient);
  auto [ss, so] = NewInitialAEAD(cid, PerspectiveServer);
  Bytes ad = H("c3ff000018088394c8f03e5157080000449e00000002");
  Bytes payload(1162, 0x06);
  Bytes sealed;
  cs->Seal(sealed, payload, 2, ad);
  EXPECT_EQ(sealed.size(), payload.size() + cs->Overhead());
  Bytes opened;
  ASSERT_TRUE(so->Open(opened, sealed, 2, ad));
  EXPECT_EQ(opened, payload);
  Bytes back;
  EXPECT_EQ(co->Open(back, sealed, 2, ad).error(), ErrDecryptionFailed());  // the other direction's key
  for (size_t pos : {size_t{0}, sealed.size() - 1}) {
    Bytes t = sealed;
    t[pos] ^= 1;
    Bytes o;
    EXPECT_EQ(so->Open(o, t, 2, ad).error(), ErrDecryptionFailed());
  }
  Bytes adT = ad;
  adT[3] ^= 1;
  Bytes o;
  EXPECT_EQ(so->Open(o, sealed, 2, adT).error(), ErrDecryptionFailed());
  EXPECT_EQ(so->Open(o, sealed, 3, ad).error(), ErrDecryptionFailed());
}

TEST(PacketProtection, HeaderMasksKeepTheirBits) {
  auto suite = CipherSuiteByID(0x1301);
  Bytes secret(32, 7);
  for (bool isLong : {true, false}) {
    auto hp = newHeaderProtector(suite, secret, isLong);
    for (int s = 0; s < 50; ++s) {
      Bytes sample(16, static_cast<uint8_t>(s));
      uint8_t first = 0xff;
      Bytes pn{1, 2, 3, 4};
      hp->EncryptHeader(sample, &first, std::span<uint8_t>(pn).subspan(0, 1));
      EXPECT_EQ(first & (isLong ? 0xf0 : 0xe0), isLong ? 0xf0 : 0xe0);
      EXPECT_EQ(Bytes(pn.begin() + 1, pn.end()), (Bytes{2, 3, 4}));  // one pn byte: mask byte 1 only
      hp->DecryptHeader(sample, &first, std::span<uint8_t>(pn).subspan(0, 1));
      EXPECT_EQ(first, 0xff);
      EXPECT_EQ(pn, (Bytes{1, 2, 3, 4}));
    }
  }
  EXPECT_THROW(newHeaderProtector(CipherSuite{0x1304, 16, Hash::SHA256}, secret, true), platform::Panic);
}

TEST(PacketProtection, HandshakeWrappersDropInitialKeysOnce) {
  auto suite = CipherSuiteByID(0x1301);
  Bytes secret(32, 9);
  int clientDrops = 0, serverDrops = 0;
  auto sealer = newHandshakeSealer(createAEAD(suite, secret), newHeaderProtector(suite, secret, true),
                                   [&] { clientDrops++; }, PerspectiveClient);
  auto opener = newHandshakeOpener(createAEAD(suite, secret), newHeaderProtector(suite, secret, true),
                                   [&] { serverDrops++; }, PerspectiveServer);
  Bytes p1, p2;
  sealer->Seal(p1, Bytes{1, 2, 3}, 0, {});
  sealer->Seal(p2, Bytes{4, 5, 6}, 1, {});
  EXPECT_EQ(clientDrops, 1);
  Bytes bad = p1, out;
  bad[0] ^= 1;
  EXPECT_FALSE(opener->Open(out, bad, 0, {}));
  EXPECT_EQ(serverDrops, 0);
  EXPECT_TRUE(opener->Open(out, p1, 0, {}));
  EXPECT_TRUE(opener->Open(out, p2, 1, {}));
  EXPECT_EQ(serverDrops, 1);
}

// Two endpoints sharing secrets: A sends with the client's secret, B with the server's.
struct Pair {
  congestion::RTTStats rtt;
  updatableAEAD a{&rtt, nullptr}, b{&rtt, nullptr};
  Pair(uint64_t interval, uint16_t suiteID = 0x1301) {
    auto suite = CipherSuiteByID(suiteID);
    Bytes c(suite.HashLen(), 1), s(suite.HashLen(), 2);
    a.SetWriteKey(suite, c);
    a.SetReadKey(suite, s);
    b.SetWriteKey(suite, s);
    b.SetReadKey(suite, c);
    a.setKeyUpdateInterval(interval);
    b.setKeyUpdateInterval(interval);
  }
};

Bytes seal(updatableAEAD& x, PacketNumber pn, KeyPhaseBit* kp) {
  *kp = x.KeyPhase();
  Bytes out;
  x.Seal(out, Bytes{0xaa}, pn, {});
  return out;
}

TEST(UpdatableAEAD, KeyPhaseRules) {
  Pair p(1);
  Bytes out;
  // A first packet with phase 1 while no update has happened.
  Bytes junk(20, 0);
  EXPECT_EQ(p.b.Open(out, junk, Time{} + 1s, 0, KeyPhaseOne, {}).error().Text(),
            "PROTOCOL_VIOLATION: wrong initial keyphase");

  KeyPhaseBit kp;
  Bytes a0 = seal(p.a, 0, &kp);
  EXPECT_EQ(kp, KeyPhaseZero);
  ASSERT_TRUE(p.b.Open(out, a0, Time{} + 1s, 0, kp, {}));
  // A may update only once the peer acknowledged a packet of the current phase.
  EXPECT_EQ(p.a.KeyPhase(), KeyPhaseZero);
  p.a.SetLargestAcked(0);
  Bytes a1 = seal(p.a, 1, &kp);
  EXPECT_EQ(kp, KeyPhaseOne);
  // B has not sealed anything with its current keys yet: too quick.
  EXPECT_EQ(p.b.Open(out, a1, Time{} + 1s, 1, kp, {}).error().Text(),
            "PROTOCOL_VIOLATION: keys updated too quickly");
  Bytes b0 = seal(p.b, 0, &kp);
  ASSERT_TRUE(p.a.Open(out, b0, Time{} + 1s, 0, kp, {}));  // A still holds the previous key
  ASSERT_TRUE(p.b.Open(out, a1, Time{} + 2s, 1, KeyPhaseOne, {}));
  EXPECT_EQ(p.b.keyPhase(), 1u);
  // A reordered packet of the old phase opens with the previous key until 3 PTO (600 ms).
  Pair q(1);
  Bytes q0 = seal(q.a, 0, &kp);
  ASSERT_TRUE(q.b.Open(out, q0, Time{} + 1s, 0, kp, {}));
  Bytes qOld;
  q.a.Seal(qOld, Bytes{0xcc}, 1, {});  // phase 0, number 1
  q.a.SetLargestAcked(0);
  Bytes q2 = seal(q.a, 2, &kp);
  (void)seal(q.b, 0, &kp);
  ASSERT_TRUE(q.b.Open(out, q2, Time{} + 10s, 2, KeyPhaseOne, {}));
  EXPECT_TRUE(q.b.Open(out, qOld, Time{} + 10s + 500ms, 1, KeyPhaseZero, {}));
  EXPECT_EQ(q.b.Open(out, qOld, Time{} + 10s + 700ms, 1, KeyPhaseZero, {}).error(), ErrKeysDropped());
  EXPECT_EQ(q.b.Overhead(), 16u);
}

// Every suite updates its keys in step on both sides, SHA-384 secrets included, and keeps its
// 16-byte tag.
TEST(UpdatableAEAD, EverySuiteUpdatesInStep) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    Pair p(1, id);
    KeyPhaseBit kp;
    Bytes out;
    for (PacketNumber pn = 0; pn < 4; ++pn) {
      Bytes a = seal(p.a, pn, &kp);
      ASSERT_TRUE(p.b.Open(out, a, Time{} + 1s, pn, kp, {})) << id << " " << pn;
      p.a.SetLargestAcked(pn);
      (void)seal(p.b, pn, &kp);
    }
    EXPECT_EQ(p.b.keyPhase(), 3u) << id;
    EXPECT_EQ(p.a.Overhead(), 16u);
  }
}

TEST(UpdatableAEAD, IntervalSettingValues) {
  struct Case {
    std::string value;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"", protocol::KeyUpdateInterval, ""},
      {"1", 1, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0,
       "Cannot parse VELOX_KEY_UPDATE_INTERVAL: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"-1", 0, "Cannot parse VELOX_KEY_UPDATE_INTERVAL: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"10k", 0, "Cannot parse VELOX_KEY_UPDATE_INTERVAL: strconv.ParseUint: parsing \"10k\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parseKeyUpdateInterval(c.value);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(UpdatableAEAD, DefaultIntervalNeedsManyPackets) {
  Pair p(protocol::KeyUpdateInterval);
  KeyPhaseBit kp;
  for (PacketNumber pn = 0; pn < 1000; ++pn) (void)seal(p.a, pn, &kp);
  p.a.SetLargestAcked(999);
  EXPECT_EQ(p.a.KeyPhase(), KeyPhaseZero);
}

}  // namespace
}  // namespace quic::handshake
