#include "quic/packet_packer.h"

#include <gtest/gtest.h>

#include <map>

#include "quic/internal/utils/varint.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packet_unpacker.h"

namespace quic {
namespace {

using namespace protocol;  // NOLINT
using handshake::ErrKeysDropped;
using handshake::ErrKeysNotYetAvailable;
using handshake::LongHeaderOpener;
using handshake::LongHeaderSealer;
using handshake::updatableAEAD;

const ConnectionID kDest(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
const ConnectionID kSrc(Bytes{9, 9, 9, 9});
const ConnectionID kHandshakeKeyID(Bytes{7, 7, 7, 7, 7, 7, 7, 7});

// The keys of one side; a level whose key is absent is "dropped" or "not yet available".
struct keys : handshake::sealingManager, handshake::openingManager {
  std::unique_ptr<LongHeaderSealer> initialSealer, handshakeSealer;
  std::unique_ptr<LongHeaderOpener> initialOpener, handshakeOpener;
  std::unique_ptr<updatableAEAD> oneRTT;
  bool initialDropped = false;

  Result<LongHeaderSealer*> GetInitialSealer() override {
    if (!initialSealer) return Fail(initialDropped ? ErrKeysDropped() : ErrKeysNotYetAvailable());
    return initialSealer.get();
  }
  Result<LongHeaderSealer*> GetHandshakeSealer() override {
    if (!handshakeSealer) return Fail(ErrKeysNotYetAvailable());
    return handshakeSealer.get();
  }
  Result<updatableAEAD*> Get1RTTSealer() override {
    if (!oneRTT) return Fail(ErrKeysNotYetAvailable());
    return oneRTT.get();
  }
  Result<LongHeaderOpener*> GetInitialOpener() override {
    if (!initialOpener) return Fail(ErrKeysDropped());
    return initialOpener.get();
  }
  Result<LongHeaderOpener*> GetHandshakeOpener() override {
    if (!handshakeOpener) return Fail(ErrKeysNotYetAvailable());
    return handshakeOpener.get();
  }
  Result<updatableAEAD*> Get1RTTOpener() override {
    if (!oneRTT) return Fail(ErrKeysNotYetAvailable());
    return oneRTT.get();
  }
};

const Bytes kSecret(32, 0x42);

// Keys of `p`, and the peer's matching ones (what `p` seals, the peer opens).
std::pair<std::unique_ptr<keys>, std::unique_ptr<keys>> keyPair(Perspective p, bool handshake,
                                                                 bool oneRTT) {
  auto a = std::make_unique<keys>(), b = std::make_unique<keys>();
  std::tie(a->initialSealer, a->initialOpener) = handshake::NewInitialAEAD(kDest, p);
  std::tie(b->initialSealer, b->initialOpener) = handshake::NewInitialAEAD(kDest, Opposite(p));
  if (handshake) {
    std::tie(a->handshakeSealer, a->handshakeOpener) = handshake::NewInitialAEAD(kHandshakeKeyID, p);
    std::tie(b->handshakeSealer, b->handshakeOpener) =
        handshake::NewInitialAEAD(kHandshakeKeyID, Opposite(p));
  }
  if (oneRTT) {
    for (auto* k : {a.get(), b.get()}) {
      k->oneRTT = std::make_unique<updatableAEAD>(nullptr, utils::DefaultLogger());
      k->oneRTT->SetReadKey(handshake::InitialSuite(), kSecret);
      k->oneRTT->SetWriteKey(handshake::InitialSuite(), kSecret);
    }
  }
  return {std::move(a), std::move(b)};
}

struct fixedPN : ackhandler::packetNumberManager {
  PacketNumber next = 0x10;
  PacketNumberLen len = PacketNumberLen2;
  std::pair<PacketNumber, PacketNumberLen> PeekPacketNumber(EncryptionLevel) override {
    return {next, len};
  }
  PacketNumber PopPacketNumber(EncryptionLevel) override { return next++; }
};

struct acksFrom : ackhandler::ackFrameSource {
  std::map<EncryptionLevel, int> due;  // ACKs to hand out per level
  std::shared_ptr<wire::AckFrame> GetAckFrame(EncryptionLevel l, Time) override {
    if (due[l] <= 0) return nullptr;
    due[l]--;
    auto a = std::make_shared<wire::AckFrame>();
    a->AckRanges = {{1, 3}};
    return a;
  }
};

Addr udp4() {
  Addr a;
  a.ip = {192, 0, 2, 1};
  a.port = 4001;
  return a;
}

struct Fixture {
  explicit Fixture(Perspective p, bool handshakeKeys = false, bool oneRTTKeys = false) {
    std::tie(own, peer) = keyPair(p, handshakeKeys, oneRTTKeys);
    packer = newPacketPacker(kSrc, [] { return kDest; }, initial.get(), handshake.get(), &pns, rq.get(),
                             udp4(), own.get(), framer.get(), &acks, p, VersionTLS);
    unpacker = newPacketUnpacker(peer.get(), VersionTLS);
  }
  // Parses and decrypts `p` as the peer would.
  Result<unpackedPacket> open(const packedPacketPtr& p) {
    raw.assign(p->raw.begin(), p->raw.end());
    auto parsed = wire::ParsePacket(raw, kDest.Len());
    if (!parsed) return Fail(parsed.error());
    return unpacker->Unpack(parsed->hdr, Time{}, std::span<uint8_t>(raw.data(), parsed->packet.size()));
  }
  std::vector<wire::FramePtr> frames(const unpackedPacket& u) {
    wire::FrameParser fp(VersionTLS);
    utils::Reader r(u.data);
    std::vector<wire::FramePtr> out;
    for (;;) {
      auto f = fp.ParseNext(r, u.encryptionLevel);
      EXPECT_TRUE(f.has_value());
      if (!f || !*f) break;
      out.push_back(*f);
    }
    return out;
  }
  void release(const packedPacketPtr& p) { p->buffer->Release(); }

  std::unique_ptr<keys> own, peer;
  std::unique_ptr<cryptoStreamImpl> initial = newCryptoStream(), handshake = newCryptoStream();
  fixedPN pns;
  std::unique_ptr<retransmissionQueue> rq = newRetransmissionQueue(VersionTLS);
  std::shared_ptr<framerI> framer = newFramer(nullptr, VersionTLS);
  acksFrom acks;
  std::unique_ptr<packetPacker> packer;
  std::unique_ptr<packetUnpacker> unpacker;
  Bytes raw;
};

TEST(PacketPacker, MaxPacketSizeFollowsTheRemoteAddressAndThePeersLimit) {
  Addr v6;
  v6.ip = Bytes(16, 0);
  v6.ip[15] = 1;
  Addr mapped;
  mapped.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  Addr other;
  other.udp = false;
  other.text = "somewhere";
  EXPECT_EQ(getMaxPacketSize(udp4()), 1252u);
  EXPECT_EQ(getMaxPacketSize(mapped), 1252u);
  EXPECT_EQ(getMaxPacketSize(v6), 1232u);
  EXPECT_EQ(getMaxPacketSize(other), 1200u);

  Fixture f(PerspectiveClient);
  handshake::TransportParameters tp;
  f.packer->HandleTransportParameters(tp);  // 0: no limit
  EXPECT_EQ(f.packer->maxPacketSize(), 1252u);
  tp.MaxPacketSize = 1200;
  f.packer->HandleTransportParameters(tp);
  EXPECT_EQ(f.packer->maxPacketSize(), 1200u);
}

TEST(PacketPacker, ClientInitialsAreExactly1200BytesAndServerInitialsUnpadded) {
  struct Case {
    const char* name;
    Perspective p;
    bool ack;
    size_t cryptoBytes;
  };
  for (const Case& c : {Case{"client ACK only", PerspectiveClient, true, 0},
                        Case{"client CRYPTO", PerspectiveClient, false, 300},
                        Case{"client first flight larger than one Initial", PerspectiveClient, false, 1500},
                        Case{"server CRYPTO", PerspectiveServer, false, 300}}) {
    SCOPED_TRACE(c.name);
    Fixture f(c.p);
    if (c.ack) f.acks.due[EncryptionInitial] = 1;
    Bytes data(c.cryptoBytes, 0xab);
    if (!data.empty()) { ASSERT_TRUE(f.initial->Write(data).has_value()); }
    size_t carried = 0;
    while (true) {
      auto p = f.packer->PackPacket();
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      if (!*p) break;
      EXPECT_EQ((*p)->EncryptionLevel_(), EncryptionInitial);
      if (c.p == PerspectiveClient) {
        EXPECT_EQ((*p)->raw.size(), 1200u);
      } else {
        // header (1+4+1+8+1+4+1 token length+2 length+4 pn) + CRYPTO frame + tag, no padding
        EXPECT_LT((*p)->raw.size(), 400u);
      }
      auto u = f.open(*p);
      ASSERT_TRUE(u.has_value()) << u.error().Text();
      for (auto& fr : f.frames(*u)) {
        if (fr->Kind() == wire::FrameKind::Crypto)
          carried += static_cast<wire::CryptoFrame&>(*fr).Data.size();
      }
      f.release(*p);
    }
    EXPECT_EQ(carried, c.cryptoBytes);
  }
}

TEST(PacketPacker, ShortPacketsArePaddedForTheHeaderSampleAndTheOnePacketNumberByteRestored) {
  Fixture f(PerspectiveClient, true, true);
  f.own->initialSealer.reset();
  f.own->initialDropped = true;
  f.pns.len = PacketNumberLen1;
  f.framer->QueueControlFrame(std::make_shared<wire::PingFrame>());
  auto p = f.packer->PackPacket();
  ASSERT_TRUE(p.has_value() && *p);
  // first byte, 8-byte ID, 1-byte packet number, PING and two bytes of padding, tag
  EXPECT_EQ((*p)->raw.size(), 1u + 8 + 1 + 3 + 16);
  auto u = f.open(*p);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->encryptionLevel, Encryption1RTT);
  EXPECT_EQ(u->packetNumber, 0x10);
  // Padding follows the ACK (none here) and precedes the other frames.
  EXPECT_EQ(Bytes(u->data.begin(), u->data.end()), (Bytes{0, 0, 0x01}));
  f.release(*p);
}

// A probe's packet is made longer than a stateless reset (which a peer sends only in answer to
// a longer packet); the packets after it keep the usual padding.
TEST(PacketPacker, OnlyAProbesPacketIsPaddedPastTheResetSize) {
  Fixture f(PerspectiveClient, true, true);
  f.own->initialSealer.reset();
  f.own->initialDropped = true;
  f.pns.len = PacketNumberLen1;
  f.packer->PadNextPastResetSize();
  f.framer->QueueControlFrame(std::make_shared<wire::PingFrame>());
  auto probe = f.packer->PackPacket();
  ASSERT_TRUE(probe.has_value() && *probe);
  EXPECT_EQ((*probe)->raw.size(), MinStatelessResetSize + 1);
  auto u = f.open(*probe);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  ASSERT_FALSE(u->data.empty());
  EXPECT_EQ(u->data.back(), 0x01);  // the PING after the padding
  f.release(*probe);
  f.framer->QueueControlFrame(std::make_shared<wire::PingFrame>());
  auto next = f.packer->PackPacket();
  ASSERT_TRUE(next.has_value() && *next);
  EXPECT_EQ((*next)->raw.size(), 1u + 8 + 1 + 3 + 16);
  f.release(*next);
}

TEST(PacketPacker, EveryTwentiethAckOnlyPacketCarriesAPing) {
  Fixture f(PerspectiveServer, true, true);
  f.own->initialSealer.reset();
  f.own->initialDropped = true;
  auto pingCount = [&](const packedPacketPtr& p) {
    int n = 0;
    for (auto& fr : p->frames) n += fr.frame->Kind() == wire::FrameKind::Ping;
    return n;
  };
  for (int round = 0; round < 2; round++) {
    for (int i = 1; i <= 20; i++) {
      f.acks.due[Encryption1RTT] = 1;
      auto p = f.packer->PackPacket();
      ASSERT_TRUE(p.has_value() && *p);
      EXPECT_EQ(pingCount(*p), i == 20 ? 1 : 0) << "packet " << i;
      EXPECT_EQ((*p)->IsAckEliciting(), i == 20);
      f.release(*p);
    }
  }
  // Any other frame starts the count again.
  for (int i = 0; i < 10; i++) {
    f.acks.due[Encryption1RTT] = 1;
    auto p = f.packer->PackPacket();
    f.release(*p);
  }
  auto md = std::make_shared<wire::MaxDataFrame>();
  md->ByteOffset = 1;
  f.framer->QueueControlFrame(md);
  f.acks.due[Encryption1RTT] = 1;
  f.release(*f.packer->PackPacket());
  for (int i = 1; i <= 19; i++) {
    f.acks.due[Encryption1RTT] = 1;
    auto p = f.packer->PackPacket();
    EXPECT_EQ(pingCount(*p), 0);
    f.release(*p);
  }
}

TEST(PacketPacker, LostInitialCryptoGoesAloneAndDroppedKeysAreNeverTriedAgain) {
  Fixture f(PerspectiveClient, true, false);
  ASSERT_TRUE(f.initial->Write(Bytes(100, 1)).has_value());
  auto lost = std::make_shared<wire::CryptoFrame>();
  lost->Data = Bytes(50, 2);
  f.rq->AddInitial(lost);
  auto p = f.packer->PackPacket();
  ASSERT_TRUE(p.has_value() && *p);
  ASSERT_EQ((*p)->frames.size(), 1u);
  EXPECT_EQ((*p)->frames[0].frame, lost);
  EXPECT_TRUE(f.initial->HasData());
  f.release(*p);

  // Lost frames of the packet return to the retransmission queue of its level.
  auto rec = (*p)->ToAckHandlerPacket(f.rq.get());
  EXPECT_EQ(rec.EncryptionLevel_, EncryptionInitial);
  EXPECT_EQ(rec.LargestAcked, InvalidPacketNumber);
  rec.Frames[0].Lost();
  EXPECT_TRUE(f.rq->HasInitialData());

  f.own->initialSealer.reset();
  f.own->initialDropped = true;
  ASSERT_TRUE(f.handshake->Write(Bytes(10, 3)).has_value());
  for (int i = 0; i < 2; i++) {
    auto q = f.packer->PackPacket();
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    if (i == 0) {
      ASSERT_TRUE(*q);
      EXPECT_EQ((*q)->EncryptionLevel_(), EncryptionHandshake);
      f.release(*q);
    } else {
      EXPECT_FALSE(*q);  // nothing at Handshake, no Initial attempt (its data stays unsent)
    }
  }
}

TEST(PacketPacker, ConnectionCloseUsesTheHighestLevelWithKeys) {
  struct Case {
    bool handshake, oneRTT;
    EncryptionLevel want;
    size_t size;  // 0: not checked
  };
  for (const Case& c : {Case{false, false, EncryptionInitial, 1200}, Case{true, false, EncryptionHandshake, 0},
                        Case{true, true, Encryption1RTT, 0}}) {
    Fixture f(PerspectiveClient, c.handshake, c.oneRTT);
    auto cc = std::make_shared<wire::ConnectionCloseFrame>();
    cc->ErrorCode = 0x15a;
    auto p = f.packer->PackConnectionClose(cc);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ((*p)->EncryptionLevel_(), c.want);
    if (c.size) { EXPECT_EQ((*p)->raw.size(), c.size); }
    if (c.want == EncryptionHandshake) { EXPECT_LT((*p)->raw.size(), 100u); }
    auto u = f.open(*p);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    auto frs = f.frames(*u);
    ASSERT_EQ(frs.size(), 1u);
    EXPECT_EQ(frs[0]->Kind(), wire::FrameKind::ConnectionClose);
    f.release(*p);
  }
}

// ---- unpacker ----

// A long-header Handshake packet sealed by hand, so tests can encode what the packer never
// writes (a longer Length field, reserved bits).
Bytes craftHandshake(LongHeaderSealer& s, PacketNumber pn, ByteView payload, bool reservedBits,
                     bool longLength) {
  wire::ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = PacketTypeHandshake;
  h.Version = VersionTLS;
  h.DestConnectionID = kDest;
  h.SrcConnectionID = kSrc;
  h.PacketNumberLen_ = PacketNumberLen4;
  h.PacketNumber_ = pn;
  h.Length = 4 + payload.size() + s.Overhead();
  Bytes b;
  EXPECT_TRUE(h.Write(b, VersionTLS).has_value());
  if (reservedBits) b[0] |= 0x0c;
  if (longLength) {
    // The same Length in 4 bytes instead of the shortest form.
    const size_t minimal = utils::VarIntLen(h.Length);
    size_t at = b.size() - 4 - minimal;
    uint64_t len = h.Length;
    Bytes l4 = {static_cast<uint8_t>(0x80), 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    b.erase(b.begin() + at, b.begin() + at + minimal);
    b.insert(b.begin() + at, l4.begin(), l4.end());
  }
  const size_t hdrLen = b.size();
  Bytes hdr = b;
  s.Seal(b, payload, pn, hdr);
  s.EncryptHeader(ByteView(b.data() + hdrLen, 16), b.data(), std::span<uint8_t>(b.data() + hdrLen - 4, 4));
  return b;
}

Result<unpackedPacket> unpackRaw(packetUnpacker& u, Bytes& b) {
  auto parsed = wire::ParsePacket(b, kDest.Len());
  if (!parsed) return Fail(parsed.error());
  return u.Unpack(parsed->hdr, Time{}, std::span<uint8_t>(b.data(), parsed->packet.size()));
}

TEST(PacketUnpacker, FailuresAndTheirTexts) {
  auto [own, peer] = keyPair(PerspectiveServer, true, true);
  const Bytes payload(30, 0x01);  // PINGs

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {"authentic", [&] { return craftHandshake(*own->handshakeSealer, 7, payload, false, false); }, ""},
      {"Length field longer than needed",
       [&] { return craftHandshake(*own->handshakeSealer, 7, payload, false, true); }, ""},
      {"reserved bits in an authentic packet",
       [&] { return craftHandshake(*own->handshakeSealer, 7, payload, true, false); }, "invalid reserved bits"},
      {"reserved bits in a forged packet",
       [&] {
         Bytes b = craftHandshake(*own->handshakeSealer, 7, payload, true, false);
         b.back() ^= 1;
         return b;
       },
       "decryption failed"},
      {"19 bytes after the header",
       [&] {
         Bytes b = {0xe3, 0xff, 0, 0, 0x18, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9, 19};
         b.resize(b.size() + 19, 0);
         return b;
       },
       "Packet too small. Expected at least 20 bytes after the header, got 19"},
      {"Retry", [&] {
         Bytes b = {0xf0, 0xff, 0, 0, 0x18, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9, 8, 1, 2, 3, 4, 5, 6, 7, 8};
         b.resize(b.size() + 30, 0);
         return b;
       },
       "unknown packet type: Retry"},
      {"0-RTT", [&] {
         Bytes b = {0xd3, 0xff, 0, 0, 0x18, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9, 30};
         b.resize(b.size() + 30, 0);
         return b;
       },
       "unknown packet type: 0-RTT Protected"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = newPacketUnpacker(peer.get(), VersionTLS);
    Bytes b = c.make();
    auto r = unpackRaw(*u, b);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->packetNumber, 7);
      EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), payload);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // With 20 bytes after the header the size check passes (and the forged bytes fail later).
  auto u = newPacketUnpacker(peer.get(), VersionTLS);
  Bytes b = {0xe3, 0xff, 0, 0, 0x18, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9, 20};
  b.resize(b.size() + 20, 0);
  auto r = unpackRaw(*u, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "decryption failed");
  // An authentic packet without payload opens to an empty payload inside the packet; refusing
  // it ("empty packet") is the session's business.
  auto ue = newPacketUnpacker(peer.get(), VersionTLS);
  Bytes e = craftHandshake(*own->handshakeSealer, 8, Bytes{}, false, false);
  auto re = unpackRaw(*ue, e);
  ASSERT_TRUE(re.has_value()) << re.error().Text();
  EXPECT_EQ(re->packetNumber, 8);
  EXPECT_TRUE(re->data.empty());
  EXPECT_EQ(re->data.data(), e.data() + e.size() - 16);  // where the payload would start, before the tag
}

TEST(PacketUnpacker, PacketNumbersDecodeAgainstTheLargestOfAllLevels) {
  Fixture f(PerspectiveClient, true, true);
  f.own->initialSealer.reset();
  f.own->initialDropped = true;
  // A Handshake packet with number 1000, then a 1-RTT one whose number is sent in one byte.
  f.pns.next = 1000;
  ASSERT_TRUE(f.handshake->Write(Bytes(10, 3)).has_value());
  auto p = f.packer->PackPacket();
  ASSERT_TRUE(p.has_value() && *p);
  auto u = f.open(*p);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->packetNumber, 1000);
  f.release(*p);
  f.pns.len = PacketNumberLen1;
  f.framer->QueueControlFrame(std::make_shared<wire::PingFrame>());
  auto q = f.packer->PackPacket();
  ASSERT_TRUE(q.has_value() && *q);
  auto v = f.open(*q);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->encryptionLevel, Encryption1RTT);
  EXPECT_EQ(v->packetNumber, 1001);
  f.release(*q);
}

}  // namespace
}  // namespace quic
