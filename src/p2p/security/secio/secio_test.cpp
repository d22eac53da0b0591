// secio over loopback TCP: the choice rule, handshakes with each key kind and data both ways
// (a write larger than one message included), and what a hostile or broken channel does: a
// flipped byte fails the MAC and every later read, a declared length past the limit fails
// without the memory, a proposal from a peer with nothing in common fails on both sides;
// messages split across reads or many in one read, and a bad MAC, a bad ciphertext byte or a
// cut among many messages that arrive together.
#include "p2p/security/secio/secio.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <thread>

#include "p2p/core/crypto/ephemeral.h"
#include "p2p/security/secio/pb.h"
#include "p2p/transport/testing.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/net/message.h"
#include "platform/testing/busy_pool.h"

namespace p2p::security::secio {
namespace {

using namespace std::chrono_literals;
using core::transport::Deadline;
using core::transport::RawConn;
using core::transport::RawConnPtr;
using platform::Bytes;
using transport::testing::Pattern;
using transport::testing::RawPair;
using transport::testing::ReadExactly;
namespace conc = platform::concurrency;

// Reads into `buf` until a read fails, appending what each read gave to `got`; returns the
// failed read.
template <class Conn>
platform::Result<size_t> ReadUntilFailure(Conn& conn, Bytes& buf, Bytes& got) {
  for (;;) {
    platform::Result<size_t> n = conn.Read(buf);
    if (!n) return n;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(Secio, SelectBest) {
  struct Case {
    int order;
    const char* ours;
    const char* theirs;
    const char* want;  // null: no algorithm in common
  };
  const Case cases[] = {
      {1, "AES-256,AES-128", "AES-128,AES-256", "AES-256"},
      {-1, "AES-256,AES-128", "AES-128,AES-256", "AES-128"},
      {0, "P-384,P-256", "P-256", "P-384"},
      {1, "SHA256,SHA512", "SHA512", "SHA512"},
      {-1, "SHA256", "SHA1,SHA256", "SHA256"},
      {1, "P-256", "P-521", nullptr},
      {1, "P-256", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ours) + " / " + c.theirs);
    auto r = SelectBest(c.order, c.ours, c.theirs);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNoCommonAlgorithms()));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
  }
}

using Secured = transport::testing::SecioPair;

platform::Result<Secured> Handshake(core::crypto::PrivKeyPtr a, core::crypto::PrivKeyPtr b, RawConnPtr ra,
                                    RawConnPtr rb) {
  return transport::testing::SecioHandshake(std::move(a), std::move(b), std::move(ra), std::move(rb));
}

TEST(Secio, EachKeyKindBothWays) {
  const std::pair<const char*, int> kinds[] = {{"Ed25519", int(core::crypto::KeyType_Ed25519)},
                                               {"Secp256k1", int(core::crypto::KeyType_Secp256k1)},
                                               {"ECDSA", int(core::crypto::KeyType_ECDSA)},
                                               {"RSA", int(core::crypto::KeyType_RSA)}};
  for (const auto& [name, type] : kinds) {
    SCOPED_TRACE(name);
    auto a = core::crypto::GenerateKeyPair(type, 2048)->first;
    auto b = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
    auto [ra, rb] = RawPair();
    auto s = Handshake(a, b, ra, rb);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->dialer->RemotePeer(), *core::peer::IDFromPrivateKey(*b));
    EXPECT_EQ(s->listener->RemotePeer(), *core::peer::IDFromPrivateKey(*a));
    EXPECT_TRUE(s->listener->RemotePublicKey()->Equals(*a->GetPublic()));
    // More than one message's worth one way, a little the other way.
    const Bytes big = Pattern(MaxWriteChunk * 2 + 123, 7);
    std::thread w([&] { ASSERT_TRUE(s->dialer->Write(big)); });
    EXPECT_EQ(ReadExactly(*s->listener, big.size()), big);
    w.join();
    ASSERT_TRUE(s->listener->Write(platform::AsBytes("pong")));
    EXPECT_EQ(platform::ToString(ReadExactly(*s->dialer, 4)), "pong");
  }
}

// Forwards to a raw connection and, once armed, flips a bit in each write.
class Tamper final : public p2p::transport::testing::ForwardingConn {
 public:
  explicit Tamper(RawConnPtr c) : ForwardingConn(std::move(c)) {}
  conc::Task<platform::Result<size_t>> AsyncWrite(platform::ByteView data) override {
    if (!armed) co_return co_await c_->AsyncWrite(data);
    Bytes copy(data.begin(), data.end());
    copy[copy.size() / 2] ^= 0x10;
    co_return co_await c_->AsyncWrite(copy);
  }
  std::atomic<bool> armed{false};
};

TEST(Secio, FlippedByteFailsTheMacForGood) {
  auto a = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto b = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto [ra, rb] = RawPair();
  auto tamper = std::make_shared<Tamper>(ra);
  auto s = Handshake(a, b, tamper, rb);
  ASSERT_TRUE(s) << s.error().Text();
  tamper->armed = true;
  ASSERT_TRUE(s->dialer->Write(Pattern(1000, 1)));
  uint8_t buf[2000];
  auto r = s->listener->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMACInvalid())) << r.error().Text();
  tamper->armed = false;
  ASSERT_TRUE(s->dialer->Write(Pattern(10, 1)));
  auto again = s->listener->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrMACInvalid()));
}

TEST(Secio, DeadlineBetweenMessagesLeavesTheChannelUsable) {
  auto a = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto b = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto [ra, rb] = RawPair();
  auto s = Handshake(a, b, ra, rb);
  ASSERT_TRUE(s) << s.error().Text();
  (void)s->listener->SetReadDeadline(std::chrono::system_clock::now() + 50ms);
  uint8_t buf[8];
  auto r = s->listener->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::net::ErrTimeout())) << r.error().Text();
  (void)s->listener->SetReadDeadline({});
  ASSERT_TRUE(s->dialer->Write(platform::AsBytes("after")));
  EXPECT_EQ(platform::ToString(ReadExactly(*s->listener, 5)), "after");
}

TEST(Secio, HostileHandshakes) {
  auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto other = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  pb::Propose nothingInCommon;
  nothingInCommon.Rand = Bytes(16, 1);
  nothingInCommon.Pubkey = *other->GetPublic()->Bytes();
  nothingInCommon.Exchanges = "P-192";
  nothingInCommon.Ciphers = "AES-128";
  nothingInCommon.Hashes = "SHA256";
  auto framed = [](const Bytes& msg) {
    Bytes f = {uint8_t(msg.size() >> 24), uint8_t(msg.size() >> 16), uint8_t(msg.size() >> 8),
               uint8_t(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
  };
  struct Case {
    const char* name;
    Bytes peerSends;
    const char* want;  // a part of the error text
  };
  Bytes badKey = nothingInCommon.Pubkey;
  badKey[badKey.size() - 1] ^= 1;
  pb::Propose wrongNonce = nothingInCommon;
  wrongNonce.Rand = Bytes(3, 1);
  pb::Propose garbledKey = nothingInCommon;
  garbledKey.Pubkey = Bytes{1, 2, 3};
  const Case cases[] = {
      {"declared length past the limit", Bytes{0xff, 0xff, 0xff, 0xff}, "message too large"},
      {"no curve in common", framed(*nothingInCommon.Marshal()), "No algorithms in common!"},
      {"short nonce", framed(*wrongNonce.Marshal()), "nonce is not 16 bytes"},
      {"undecodable key", framed(*garbledKey.Marshal()), "proposal public key"},
      {"truncated proposal", Bytes{0, 0, 1, 0, 9, 9}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = RawPair();
    ASSERT_TRUE(theirs->Write(c.peerSends));
    if (std::string(c.name) == "truncated proposal") (void)theirs->Close();
    Transport t(key);
    auto r = t.SecureInbound({}, mine);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_TRUE(mine->IsClosed());
  }
}

// A secured pair whose listener reads its connection in `slices` and whose dialer can hold
// its writes to send many messages in one.
struct SlicedPair {
  std::shared_ptr<transport::testing::Sliced> dialerRaw, listenerRaw;
  Secured s;
};

SlicedPair SecureSliced(std::vector<size_t> slices) {
  auto a = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto b = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  auto [ra, rb] = RawPair();
  SlicedPair p;
  p.dialerRaw = std::make_shared<transport::testing::Sliced>(ra, std::vector<size_t>{});
  p.listenerRaw = std::make_shared<transport::testing::Sliced>(rb, std::move(slices));
  auto s = Handshake(a, b, p.dialerRaw, p.listenerRaw);
  EXPECT_TRUE(s) << s.error().Text();
  if (s) p.s = *s;
  return p;
}

// Messages of many sizes sent in one write reach a reader whose connection hands them over
// whole or in slices that split lengths, bodies and MACs at every offset; read into a buffer
// that holds a whole message and into one that does not.
TEST(Secio, MessagesSplitAcrossReadsAndManyInOneRead) {
  const std::vector<std::vector<size_t>> slicings = {{}, {1, 2, 3, 5, 7}, {4096}, {100000}};
  for (const auto& slices : slicings) {
    for (size_t readSize : {size_t{7}, MaxWriteChunk + 1}) {
      SCOPED_TRACE("slices starting " + (slices.empty() ? std::string("unlimited") : std::to_string(slices[0])) +
                   ", reads of " + std::to_string(readSize));
      auto p = SecureSliced(slices);
      ASSERT_TRUE(p.s.dialer);
      p.dialerRaw->holdWrites = true;
      Bytes want;
      // The MAC's size and around it, a write of two messages (one whole chunk), and after
      // all of them, which leave the keystream at an odd offset, a write of five messages
      // (not through the smallest slices or reads, which would take a read per few bytes).
      std::vector<size_t> sizes = {1, 31, 32, 33, 1000, MaxWriteChunk + 5, 2};
      if (readSize > MaxWriteChunk && (slices.empty() || slices[0] >= 4096)) sizes.push_back(4 * MaxWriteChunk + 3);
      uint8_t seed = 0;
      for (size_t n : sizes) {
        const Bytes m = Pattern(n, seed++);
        ASSERT_TRUE(p.s.dialer->Write(m));
        want.insert(want.end(), m.begin(), m.end());
      }
      ASSERT_TRUE(p.dialerRaw->Flush());
      Bytes got;
      Bytes buf(readSize);
      while (got.size() < want.size()) {
        auto n = p.s.listener->Read(buf);
        ASSERT_TRUE(n) << n.error().Text();
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// A long write goes on the wire as one message per MaxWriteChunk of plaintext (the last one
// shorter), each its 4-byte length, its body and a 32-byte MAC, whatever socket writes carry
// them, and reads back in order: lengths at and around whole chunks, one message to seventeen.
TEST(Secio, LongWritesAreFramedOneMessagePerChunk) {
  const size_t lengths[] = {MaxWriteChunk,         MaxWriteChunk + 1,     2 * MaxWriteChunk,
                            3 * MaxWriteChunk + 7, 4 * MaxWriteChunk,     7 * MaxWriteChunk,
                            7 * MaxWriteChunk + 1, 11 * MaxWriteChunk - 1, 16 * MaxWriteChunk + 2};
  auto p = SecureSliced({});
  ASSERT_TRUE(p.s.dialer);
  uint8_t seed = 0;
  for (size_t n : lengths) {
    SCOPED_TRACE("a write of " + std::to_string(n));
    p.dialerRaw->holdWrites = true;
    const Bytes data = Pattern(n, seed++);
    ASSERT_TRUE(p.s.dialer->Write(data));
    const Bytes wire = p.dialerRaw->Held();
    std::vector<size_t> bodies;
    for (size_t at = 0; at + 4 <= wire.size();) {
      const size_t len = size_t(wire[at]) << 24 | size_t(wire[at + 1]) << 16 | size_t(wire[at + 2]) << 8 | wire[at + 3];
      bodies.push_back(len - 32);
      at += 4 + len;
    }
    std::vector<size_t> want(n / MaxWriteChunk, MaxWriteChunk);
    if (n % MaxWriteChunk) want.push_back(n % MaxWriteChunk);
    EXPECT_EQ(bodies, want);
    EXPECT_EQ(wire.size(), n + want.size() * 36);
    p.dialerRaw->holdWrites = false;
    std::thread flush([&] { EXPECT_TRUE(p.dialerRaw->Flush()); });
    std::string err;
    const Bytes got = ReadExactly(*p.s.listener, n, &err);
    flush.join();
    EXPECT_EQ(err, "");
    EXPECT_EQ(got, data);
  }
}

// Among messages that arrive together, one with a broken MAC is refused: the messages before
// it are read whole, nothing of it is handed out, and every later read fails, whether it
// would have been opened in place or straight into the reader's buffer.
TEST(Secio, ABadMacAmongCoalescedMessagesIsRefused) {
  for (size_t readSize : {size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    auto p = SecureSliced({});
    ASSERT_TRUE(p.s.dialer);
    p.dialerRaw->holdWrites = true;
    const Bytes first = Pattern(1000, 1), second = Pattern(2000, 2), third = Pattern(500, 3);
    for (const Bytes* m : {&first, &second, &third}) ASSERT_TRUE(p.s.dialer->Write(*m));
    // The third message's MAC: its last byte, which is the last byte held.
    p.dialerRaw->Held().back() ^= 1;
    ASSERT_TRUE(p.dialerRaw->Flush());
    Bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    Bytes got;
    Bytes buf(readSize);
    const platform::Result<size_t> n = ReadUntilFailure(*p.s.listener, buf, got);
    EXPECT_TRUE(n.error().Is(ErrMACInvalid())) << n.error().Text();
    EXPECT_EQ(got, want);
    p.dialerRaw->holdWrites = false;
    ASSERT_TRUE(p.s.dialer->Write(Pattern(10, 4)));
    auto again = p.s.listener->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrMACInvalid()));
  }
}

// A broken MAC inside one large write (many messages in one socket write): the reader gets
// exactly the messages before the broken one, nothing of it or after it, and every later read
// fails, whatever its buffer size (smaller than a message, one message and a byte, more than
// the whole write).
TEST(Secio, ABadMacInsideALargeWriteStopsAtTheMessageBeforeIt) {
  constexpr size_t kMessages = 6, kBad = 3;
  for (size_t readSize : {size_t{7}, MaxWriteChunk + 1, size_t{1} << 20}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    auto p = SecureSliced({});
    ASSERT_TRUE(p.s.dialer);
    p.dialerRaw->holdWrites = true;
    const Bytes data = Pattern(kMessages * MaxWriteChunk, 5);
    ASSERT_TRUE(p.s.dialer->Write(data));
    // A byte of the ciphertext inside message kBad (each message: length, body, 32-byte MAC).
    const size_t frame = 4 + MaxWriteChunk + 32;
    ASSERT_EQ(p.dialerRaw->Held().size(), kMessages * frame);
    p.dialerRaw->Held()[kBad * frame + 4 + 100] ^= 0x40;
    // The reader stops at the broken message, so what follows it may not fit the sockets'
    // buffers: the write ends when the reader's side closes, successful or not.
    std::thread flush([&] { (void)p.dialerRaw->Flush(); });
    Bytes got;
    Bytes buf(readSize);
    const platform::Result<size_t> n = ReadUntilFailure(*p.s.listener, buf, got);
    auto again = p.s.listener->Read(buf);
    (void)p.listenerRaw->Close();
    flush.join();
    EXPECT_TRUE(n.error().Is(ErrMACInvalid())) << n.error().Text();
    ASSERT_EQ(got.size(), kBad * MaxWriteChunk);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrMACInvalid()));
  }
}

// Both sides write and read at once, writes from one byte to many messages long, each side's
// reads in buffers of other sizes: every byte arrives once and in order, both ways.
TEST(Secio, WritesOfEverySizeBothWaysAtOnceArriveInOrder) {
  auto [ra, rb] = RawPair();
  auto s = Handshake(core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first,
                     core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first, ra, rb);
  ASSERT_TRUE(s) << s.error().Text();
  const size_t sizes[] = {1, 33, MaxWriteChunk, 5 * MaxWriteChunk + 17, 3, (size_t{1} << 20) + 1, 4000};
  auto stream = [&](uint8_t seed) {
    Bytes all;
    for (int round = 0; round < 3; ++round) {
      for (size_t n : sizes) {
        const Bytes m = Pattern(n, seed++);
        all.insert(all.end(), m.begin(), m.end());
      }
    }
    return all;
  };
  const Bytes fromDialer = stream(10), fromListener = stream(90);
  auto send = [&](const core::sec::SecureConnPtr& c, const Bytes& all) {
    for (size_t off = 0, i = 0; off < all.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], all.size() - off);
      ASSERT_TRUE(c->Write(platform::ByteView(all.data() + off, n)));
      off += n;
    }
  };
  auto receive = [](const core::sec::SecureConnPtr& c, size_t total, size_t readSize, Bytes& got) {
    Bytes buf(readSize);
    while (got.size() < total) {
      auto n = c->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  };
  Bytes atListener, atDialer;
  std::thread t1([&] { send(s->dialer, fromDialer); });
  std::thread t2([&] { send(s->listener, fromListener); });
  std::thread t3([&] { receive(s->listener, fromDialer.size(), 3 * MaxWriteChunk + 5, atListener); });
  receive(s->dialer, fromListener.size(), 1000, atDialer);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_TRUE(atListener == fromDialer);
  EXPECT_TRUE(atDialer == fromListener);
}

// Closing a connection while large writes and reads are under way on it, from either end:
// the writer and the reader on both sides end with an error, none hangs, and nothing read
// before the end differs from what was sent.
TEST(Secio, ClosingWhileLargeWritesAndReadsAreUnderWay) {
  for (bool closeDialer : {true, false}) {
    SCOPED_TRACE(closeDialer ? "the writer's side closes" : "the reader's side closes");
    auto [ra, rb] = RawPair();
    auto s = Handshake(core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first,
                       core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first, ra, rb);
    ASSERT_TRUE(s) << s.error().Text();
    const Bytes chunk = Pattern(4 * MaxWriteChunk + 9, 3);
    std::atomic<size_t> received{0};
    std::thread writer([&] {
      while (s->dialer->Write(chunk)) {
      }
    });
    std::thread reader([&] {
      Bytes buf(MaxWriteChunk / 2);
      size_t at = 0;
      for (;;) {
        auto n = s->listener->Read(buf);
        if (!n) break;
        for (size_t i = 0; i < *n; ++i) ASSERT_EQ(buf[i], chunk[(at + i) % chunk.size()]);
        at += *n;
        received = at;
      }
    });
    // The dialer's side reads too, so that a read is waiting there when its end closes.
    std::thread dialerReader([&] {
      Bytes buf(64);
      while (s->dialer->Read(buf)) {
      }
    });
    while (received < 3 * chunk.size()) std::this_thread::yield();
    ASSERT_TRUE(closeDialer ? s->dialer->Close() : s->listener->Close());
    writer.join();
    reader.join();
    if (!closeDialer) (void)s->dialer->Close();
    dialerReader.join();
    (void)s->listener->Close();
  }
}


// One write of many messages arrives in one go, so that the reader finds many of them in one
// read; one of them is spoiled: a byte of its MAC, a byte of its ciphertext, or the connection
// ends inside it. The reader gets exactly the messages before it, then the error a spoiled
// message always gives, and every later read fails with it. The spoiled message is the first
// of those read together, or one after several good ones.
TEST(Secio, ASpoiledMessageAmongManyReadTogetherEndsTheReads) {
  enum class Spoil { mac, ciphertext, cut };
  const struct {
    const char* name;
    Spoil spoil;
    std::string want;
  } spoils[] = {
      {"a byte of its MAC", Spoil::mac, ErrMACInvalid().Text()},
      {"a byte of its ciphertext", Spoil::ciphertext, ErrMACInvalid().Text()},
      {"the connection ends inside it", Spoil::cut, "unexpected EOF"},
  };
  constexpr size_t kMessages = 12;
  const size_t frame = 4 + MaxWriteChunk + 32;
  for (const auto& row : spoils) {
    for (size_t bad : {size_t{0}, size_t{2}, size_t{9}}) {
      for (size_t readSize : {size_t{7}, MaxWriteChunk + 1}) {
        SCOPED_TRACE(std::string(row.name) + ", message " + std::to_string(bad) + ", reads of " +
                     std::to_string(readSize));
        auto p = SecureSliced({});
        ASSERT_TRUE(p.s.dialer);
        p.dialerRaw->holdWrites = true;
        const Bytes data = Pattern(kMessages * MaxWriteChunk, uint8_t(bad + 1));
        ASSERT_TRUE(p.s.dialer->Write(data));
        Bytes& held = p.dialerRaw->Held();
        ASSERT_EQ(held.size(), kMessages * frame);
        switch (row.spoil) {
          case Spoil::mac:
            held[bad * frame + frame - 5] ^= 0x01;
            break;
          case Spoil::ciphertext:
            held[bad * frame + 4 + MaxWriteChunk / 2] ^= 0x80;
            break;
          case Spoil::cut:
            held.resize(bad * frame + 4 + 1000);
            break;
        }
        // A reader that waits past what was sent fails instead of hanging. The limit is far
        // above what the rows need: on a loaded machine the seven-byte reads of nine messages
        // (some 84,000 reads) have taken 20 s.
        ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 120s));
        // The reader stops at the spoiled message, so what follows it may not fit the sockets'
        // buffers: that write ends when the reader's side closes. A cut connection's bytes are
        // all read, so its write completes.
        std::thread flush([&] {
          auto sent = p.dialerRaw->Flush();
          if (row.spoil == Spoil::cut) {
            EXPECT_TRUE(sent);
            EXPECT_TRUE(p.dialerRaw->Close());
          }
        });
        Bytes got;
        Bytes buf(readSize);
        const platform::Result<size_t> n = ReadUntilFailure(*p.s.listener, buf, got);
        auto again = p.s.listener->Read(buf);
        (void)p.listenerRaw->Close();
        flush.join();
        EXPECT_EQ(n.error().Text(), row.want);
        ASSERT_EQ(got.size(), bad * MaxWriteChunk);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().Text(), row.want);
      }
    }
  }
}

// A connection closed and let go of right after a read, with many more messages already
// received behind it: nothing is used after it is gone (the sanitizer builds see any use
// after free), and the writer's side ends with an error.
TEST(Secio, LettingGoOfAConnectionWithManyMessagesUnread) {
  for (size_t readsFirst : {size_t{1}, size_t{5}}) {
    SCOPED_TRACE(std::to_string(readsFirst) + " reads first");
    auto p = SecureSliced({});
    ASSERT_TRUE(p.s.dialer);
    p.dialerRaw->holdWrites = true;
    const Bytes data = Pattern(16 * MaxWriteChunk, 9);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.s.dialer->Write(data));
    // More than the sockets hold: the flush ends when the listener's side closes.
    std::thread flush([&] { (void)p.dialerRaw->Flush(); });
    Bytes buf(100);
    for (size_t i = 0, at = 0; i < readsFirst; ++i) {
      auto n = p.s.listener->Read(buf);
      EXPECT_TRUE(n) << n.error().Text();
      if (!n) break;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + *n, data.begin() + at));
      at += *n;
    }
    EXPECT_TRUE(p.s.listener->Close());
    p.s.listener.reset();
    flush.join();
    p.dialerRaw->holdWrites = false;
    platform::Result<size_t> w = size_t{0};
    for (int i = 0; i < 100 && w; ++i) w = p.s.dialer->Write(data);
    EXPECT_FALSE(w);
  }
}


// Megabytes of messages that arrive faster than they are read, so the reader finds many
// whole ones buffered at once and opens the later ones of each run on another thread. Messages
// of odd lengths leave every run's later part at a keystream offset inside a cipher block.
// Every byte comes out once and in order; a spoiled message (its MAC or its ciphertext), early,
// in the middle or last, ends the reads exactly before it, with the MAC error, and for good.
enum class Spoil { none, mac, ciphertext };

// Writes `total` bytes in writes of `lengths` in turn, held and then sent in one go, so that
// the reader finds many whole messages at once; spoils message `bad` (its MAC or a ciphertext
// byte; the last message if there are fewer) and reads in `readSize` reads. The bytes must
// come out once and in order up to exactly the spoiled message, then the MAC error, again on
// the next read.
void ReadAheadCase(std::span<const size_t> lengths, size_t total, Spoil spoil, size_t bad, size_t readSize) {
  auto p = SecureSliced({});
  ASSERT_TRUE(p.s.dialer);
  p.dialerRaw->holdWrites = true;
  Bytes data;
  for (size_t i = 0; data.size() < total; ++i) {
    const Bytes m = Pattern(lengths[i % lengths.size()], uint8_t(i));
    ASSERT_TRUE(p.s.dialer->Write(m));
    data.insert(data.end(), m.begin(), m.end());
  }
  // Where each message starts on the wire, and the plaintext before it.
  Bytes& held = p.dialerRaw->Held();
  std::vector<std::pair<size_t, size_t>> starts;
  for (size_t at = 0, plain = 0; at < held.size();) {
    const size_t len = size_t(held[at]) << 24 | size_t(held[at + 1]) << 16 | size_t(held[at + 2]) << 8 | held[at + 3];
    starts.push_back({at, plain});
    at += 4 + len;
    plain += len - 32;
  }
  ASSERT_GT(starts.size(), 64u);
  bad = std::min(bad, starts.size() - 1);
  size_t wantSize = data.size();
  if (spoil != Spoil::none) {
    const size_t at = starts[bad].first;
    const size_t end = bad + 1 < starts.size() ? starts[bad + 1].first : held.size();
    held[spoil == Spoil::mac ? end - 3 : at + 4 + (end - at - 36) / 2] ^= 0x20;
    wantSize = starts[bad].second;
  }
  ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  std::thread flush([&] { (void)p.dialerRaw->Flush(); });
  Bytes got;
  Bytes buf(readSize);
  platform::Result<size_t> n = size_t{0};
  while (got.size() < data.size() && (n = p.s.listener->Read(buf))) {
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  const platform::Result<size_t> again = n ? n : p.s.listener->Read(buf);
  (void)p.s.listener->Close();
  flush.join();
  if (spoil == Spoil::none) {
    EXPECT_TRUE(n) << n.error().Text();
  } else {
    EXPECT_FALSE(n);
    EXPECT_FALSE(again);
    if (!n && !again) {
      EXPECT_TRUE(n.error().Is(ErrMACInvalid())) << n.error().Text();
      EXPECT_TRUE(again.error().Is(ErrMACInvalid())) << again.error().Text();
    }
  }
  EXPECT_EQ(got.size(), wantSize);
  EXPECT_TRUE(got.size() <= data.size() && std::equal(got.begin(), got.end(), data.begin()));
}

TEST(Secio, MessagesReadAheadTogetherComeOutInOrderUpToASpoiledOne) {
  const struct {
    const char* name;
    Spoil spoil;
    size_t bad;  // the spoiled message's index
  } rows[] = {
      {"none spoiled", Spoil::none, 0},       {"the MAC of message 30", Spoil::mac, 30},
      {"the MAC of message 45", Spoil::mac, 45}, {"ciphertext of message 52", Spoil::ciphertext, 52},
      {"ciphertext of message 61", Spoil::ciphertext, 61}, {"the MAC of the last message", Spoil::mac, ~size_t{0}},
  };
  // Writes of these lengths in turn: odd message lengths, whole chunks, a one-byte message.
  const size_t lengths[] = {3 * MaxWriteChunk + 7, 1, MaxWriteChunk - 3, 5 * MaxWriteChunk + 11, 2 * MaxWriteChunk};
  for (const auto& row : rows) {
    for (size_t readSize : {size_t{1000}, MaxWriteChunk, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(readSize));
      ReadAheadCase(lengths, size_t{6} << 20, row.spoil, row.bad, readSize);
    }
  }
}

// Small messages read ahead together: a batch takes at most a bounded count of them, so a
// read-ahead of thousands is handed out across many batches and single messages, still once,
// in order, and up to exactly a spoiled one, wherever it falls beside a batch's end.
TEST(Secio, ThousandsOfSmallMessagesReadAheadComeOutInOrderUpToASpoiledOne) {
  const struct {
    const char* name;
    Spoil spoil;
    size_t bad;
  } rows[] = {
      {"none spoiled", Spoil::none, 0},
      {"the MAC of message 127", Spoil::mac, 127},
      {"ciphertext of message 128", Spoil::ciphertext, 128},
      {"the MAC of message 300", Spoil::mac, 300},
      {"ciphertext of message 1100", Spoil::ciphertext, 1100},
  };
  // About 4 KiB each, so that 128 of them fill more than a batch needs; one-byte ones between.
  const size_t lengths[] = {4099, 4096, 1, 4093, 2 * 4096 + 5};
  for (const auto& row : rows) {
    for (size_t readSize : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(readSize));
      ReadAheadCase(lengths, size_t{6} << 20, row.spoil, row.bad, readSize);
    }
  }
}

// A reader grows its buffer while a burst arrives faster than it reads, and gives the growth
// back once the burst is over: a quiet connection then holds no more than a fresh one, and a
// second burst grows it again. The burst is all there before the reader's first read, so
// that the reads fill the buffer whatever the machine's load and its sockets' sizes.
TEST(Secio, AReaderGivesBackWhatABurstMadeItHold) {
  auto p = SecureSliced({});
  ASSERT_TRUE(p.s.dialer);
  ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  const size_t quiet = detail::ReadBufferBytes();
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst + 1));
    p.dialerRaw->holdWrites = true;
    const Bytes data = Pattern(size_t{8} << 20, uint8_t(burst));
    ASSERT_TRUE(p.s.dialer->Write(data));
    p.dialerRaw->holdWrites = false;
    p.listenerRaw->gather = p.dialerRaw->Held().size();
    std::thread flush([&] { EXPECT_TRUE(p.dialerRaw->Flush()); });
    std::string err;
    Bytes got = ReadExactly(*p.s.listener, data.size() - 1, &err);
    // Most of the burst came in reads that filled the buffer: it grew.
    const size_t held = detail::ReadBufferBytes();
    flush.join();
    EXPECT_EQ(err, "");
    EXPECT_GT(held, quiet + (size_t{1} << 20));
    const Bytes last = ReadExactly(*p.s.listener, 1, &err);
    got.insert(got.end(), last.begin(), last.end());
    EXPECT_EQ(got == data, true);
    // A small message after the burst: its read finds the buffer empty after a read that
    // did not fill it.
    ASSERT_TRUE(p.s.dialer->Write(Pattern(10, 7)));
    EXPECT_EQ(ReadExactly(*p.s.listener, 10, &err), Pattern(10, 7)) << err;
    EXPECT_EQ(detail::ReadBufferBytes(), quiet);
  }
}

// A keystream started at any byte is the one a single pass from the start reaches there:
// counters whose low 32 bits, low 64 bits or all 128 bits carry over, at offsets inside and
// on block boundaries.
TEST(Secio, SeekCtrMatchesOnePassFromTheStart) {
  struct Case {
    uint8_t lastBytes;  // the IV's low bytes all set to 0xff: how many of them
    uint8_t low;        // the IV's last byte
    uint64_t pos;
  };
  const Case cases[] = {{0, 0x00, 0},  {0, 0x00, 5},     {0, 0x00, 16},  {4, 0xf0, 16 * 15 + 3}, {4, 0xff, 17},
                        {8, 0xfe, 40}, {16, 0xff, 16},   {16, 0xfc, 99}, {3, 0xff, 4096 + 1},    {0, 0x10, 65536 + 36}};
  const uint8_t key[32] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastBytes) + " bytes of 0xff, offset " + std::to_string(c.pos));
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = uint8_t(0x11 * i);
    for (int i = 16 - c.lastBytes; i < 16; ++i) iv[i] = 0xff;
    iv[15] = c.low;
    const size_t tail = 100;
    Bytes zeros(c.pos + tail), whole(c.pos + tail), part(tail);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> a(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free),
        b(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(a.get(), EVP_aes_256_ctr(), nullptr, key, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(a.get(), whole.data(), &n, zeros.data(), int(whole.size())), 1);
    // A context that has run on elsewhere, as a connection's has.
    ASSERT_EQ(EVP_EncryptInit_ex(b.get(), EVP_aes_256_ctr(), nullptr, key, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(b.get(), part.data(), &n, zeros.data(), 7), 1);
    ASSERT_TRUE(detail::SeekCtr(b.get(), iv, c.pos));
    ASSERT_EQ(EVP_EncryptUpdate(b.get(), part.data(), &n, zeros.data(), int(tail)), 1);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + c.pos));
  }
}


// Long writes sealed in two halves, after writes that leave the keystream at every offset
// inside a cipher block, are read by a reader that sees at most a few KiB at a time and so
// opens every message alone, in order, on its own thread: each byte decrypts to what was
// written, so each half's ciphertext is the one a single pass would have written.
TEST(Secio, LongWritesAfterOddOffsetsMatchOneMessageAtATime) {
  const size_t prefixes[] = {0, 1, 7, 15, 16, 17, 31, MaxWriteChunk + 9};
  const size_t lengths[] = {SplitSealMin, SplitSealMin + 1, 9 * MaxWriteChunk - 5, 17 * MaxWriteChunk + 3};
  for (size_t prefix : prefixes) {
    auto p = SecureSliced({4096, 1000, 4099});
    ASSERT_TRUE(p.s.dialer);
    ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
    uint8_t seed = 1;
    for (size_t n : lengths) {
      SCOPED_TRACE("prefix " + std::to_string(prefix) + ", a write of " + std::to_string(n));
      Bytes want;
      if (prefix > 0) {
        const Bytes pre = Pattern(prefix, seed++);
        want.insert(want.end(), pre.begin(), pre.end());
      }
      const Bytes data = Pattern(n, seed++);
      want.insert(want.end(), data.begin(), data.end());
      std::thread writer([&] {
        if (prefix > 0) {
          EXPECT_TRUE(p.s.dialer->Write(Bytes(want.begin(), want.begin() + prefix)));
        }
        EXPECT_TRUE(p.s.dialer->Write(data));
      });
      std::string err;
      const Bytes got = ReadExactly(*p.s.listener, want.size(), &err);
      writer.join();
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == want);
    }
  }
}

// A long write that starts while every blocking-pool thread is busy is sealed by the
// connection's thread alone and returns without waiting for the pool; the pool's job for it
// runs only after the write returned and its bytes were freed, and touches none of them (the
// sanitizer builds check that). Writes after the pool is free again read back exactly too.
TEST(Secio, LongWritesWhileTheBlockingPoolIsBusyNeedNoPoolThread) {
  auto p = SecureSliced({4096, 1000, 4099});
  ASSERT_TRUE(p.s.dialer);
  ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  platform::testing::BusyBlockingPool busy;
  ASSERT_TRUE(busy.Held());
  uint8_t seed = 1;
  auto roundTrip = [&](size_t n) {
    SCOPED_TRACE("a write of " + std::to_string(n));
    auto data = std::make_unique<Bytes>(Pattern(n, seed++));
    const Bytes want = *data;
    std::thread writer([&] { EXPECT_TRUE(p.s.dialer->Write(*data)); });
    std::string err;
    const Bytes got = ReadExactly(*p.s.listener, want.size(), &err);
    writer.join();
    data.reset();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(got == want);
  };
  for (size_t n : {SplitSealMin, 9 * MaxWriteChunk - 5, 17 * MaxWriteChunk + 3}) roundTrip(n);
  busy.Release();
  for (size_t n : {SplitSealMin + 1, 17 * MaxWriteChunk + 3}) roundTrip(n);
}

// A reader that waits with a deadline on a quiet connection receives nothing, so it holds
// no more than a fresh one however often its deadline passes, even when the last thing it
// read filled its buffer exactly (one message of 64 KiB on the wire).
TEST(Secio, AQuietReaderWhoseDeadlinesPassDoesNotGrow) {
  auto p = SecureSliced({});
  ASSERT_TRUE(p.s.dialer);
  const size_t quiet = detail::ReadBufferBytes();
  const Bytes data = Pattern((size_t{64} << 10) - 4 - 32, 9);
  ASSERT_TRUE(p.s.dialer->Write(data));
  std::this_thread::sleep_for(100ms);  // all of it in the socket before the first read
  ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  std::string err;
  EXPECT_EQ(ReadExactly(*p.s.listener, data.size(), &err), data) << err;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("deadline " + std::to_string(i + 1));
    ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 20ms));
    uint8_t buf[16];
    auto r = p.s.listener->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(platform::net::ErrTimeout())) << r.error().Text();
    EXPECT_EQ(detail::ReadBufferBytes(), quiet);
  }
  // The channel is still in step.
  ASSERT_TRUE(p.s.listener->SetReadDeadline(std::chrono::system_clock::now() + 60s));
  ASSERT_TRUE(p.s.dialer->Write(Pattern(10, 3)));
  EXPECT_EQ(ReadExactly(*p.s.listener, 10, &err), Pattern(10, 3)) << err;
}

// A peer written out by hand over a raw connection: it runs the handshake with this package's
// key pieces and then seals whatever messages it is given, so that it can send what our own
// writer never does (an empty message, one of the largest length). It proposes one curve,
// cipher and hash, so the choice does not depend on the order.
class HandPeer {
 public:
  HandPeer(RawConnPtr raw, core::crypto::PrivKeyPtr key) : raw_(std::move(raw)) {
    const Bytes nonce = platform::crypto::RandomBytes(16);
    pb::Propose mine;
    mine.Rand = nonce;
    mine.Pubkey = *key->GetPublic()->Bytes();
    mine.Exchanges = "P-256";
    mine.Ciphers = "AES-256";
    mine.Hashes = "SHA256";
    const Bytes mineBytes = *mine.Marshal();
    if (!raw_->Write(Framed(mineBytes))) return;
    const Bytes theirsBytes = ReadFramed();
    pb::Propose theirs;
    if (!theirs.Unmarshal(theirsBytes)) return;
    Bytes a = theirs.Pubkey, b = mine.Pubkey;
    a.insert(a.end(), nonce.begin(), nonce.end());
    b.insert(b.end(), theirs.Rand.begin(), theirs.Rand.end());
    const auto oh1 = platform::crypto::Sha256(a), oh2 = platform::crypto::Sha256(b);
    const int order = std::memcmp(oh1.data(), oh2.data(), oh1.size());
    auto eph = core::crypto::GenerateEKeyPair("P-256");
    Bytes selection = mineBytes;
    selection.insert(selection.end(), theirsBytes.begin(), theirsBytes.end());
    selection.insert(selection.end(), eph->first.begin(), eph->first.end());
    pb::Exchange ex;
    ex.Epubkey = eph->first;
    ex.Signature = *key->Sign(selection);
    if (!raw_->Write(Framed(*ex.Marshal()))) return;
    pb::Exchange exIn;
    if (!exIn.Unmarshal(ReadFramed())) return;
    auto secret = eph->second(exIn.Epubkey);
    if (!secret) return;
    auto [k1, k2] = core::crypto::KeyStretcher("AES-256", "SHA256", *secret);
    if (order < 0) std::swap(k1, k2);
    mac_ = k1.MacKey;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ctr(), nullptr, k1.CipherKey.data(), k1.IV.data()) != 1) return;
    // The nonce echo; the peer's own echo of ours is left unread.
    ok = bool(raw_->Write(Seal(theirs.Rand)));
  }
  // One message carrying `plain`: its length, the ciphertext and the ciphertext's MAC.
  Bytes Seal(platform::ByteView plain) {
    Bytes out = Framed(Bytes(plain.size() + 32));
    int done = 0;
    if (!plain.empty()) EVP_EncryptUpdate(ctx_.get(), out.data() + 4, &done, plain.data(), int(plain.size()));
    unsigned len = 0;
    HMAC(EVP_sha256(), mac_.data(), int(mac_.size()), out.data() + 4, plain.size(), out.data() + 4 + plain.size(), &len);
    return out;
  }
  RawConn& Raw() { return *raw_; }
  bool ok = false;

 private:
  static Bytes Framed(const Bytes& msg) {
    Bytes f = {uint8_t(msg.size() >> 24), uint8_t(msg.size() >> 16), uint8_t(msg.size() >> 8), uint8_t(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
  }
  Bytes ReadFramed() {
    const Bytes h = ReadExactly(*raw_, 4);
    if (h.size() < 4) return {};
    return ReadExactly(*raw_, size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3]);
  }
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  RawConnPtr raw_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx_;
  Bytes mac_;
};

// Our side of a channel to a hand-made peer.
struct ToHandPeer {
  core::sec::SecureConnPtr ours;
  std::unique_ptr<HandPeer> peer;
};
ToHandPeer SecureToHandPeer() {
  auto [mine, theirs] = RawPair();
  auto key = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  Transport t(core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first);
  platform::Result<core::sec::SecureConnPtr> in = std::unexpected(platform::Error("unset"));
  std::thread th([&] { in = t.SecureInbound({}, mine); });
  ToHandPeer p;
  p.peer = std::make_unique<HandPeer>(theirs, key);
  th.join();
  EXPECT_TRUE(p.peer->ok);
  EXPECT_TRUE(in) << in.error().Text();
  if (in) p.ours = *in;
  return p;
}

// Messages our writer never sends, from a peer that may: empty ones (alone, inside a batch
// read ahead, as a batch's last) and ones of the largest length, before and after messages
// read ahead together. Every byte comes out once and in order, for reads of several sizes.
TEST(Secio, EmptyAndLargestMessagesFromAPeerComeOutInOrder) {
  const size_t largest = MaxMsgSize - 32;
  const struct {
    const char* name;
    std::vector<size_t> lengths;  // plaintext of each message, sent in one go
  } rows[] = {
      {"an empty message alone", {0, 10}},
      {"empty messages between and after a read-ahead", [] {
         std::vector<size_t> v;
         for (int i = 0; i < 100; ++i) v.insert(v.end(), {4096, 0});
         v.push_back(0);
         return v;
       }()},
      {"a read-ahead of empty messages", std::vector<size_t>(127, 0)},
      {"the largest message, then a read-ahead", [&] {
         std::vector<size_t> v{largest};
         for (int i = 0; i < 100; ++i) v.push_back(4096 - 1 + i % 3);
         v.push_back(0);
         return v;
       }()},
      {"two largest messages", {largest, 1, largest}},
  };
  for (const auto& row : rows) {
    for (size_t readSize : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(readSize));
      auto p = SecureToHandPeer();
      ASSERT_TRUE(p.ours);
      Bytes wire, want;
      for (size_t i = 0; i < row.lengths.size(); ++i) {
        const Bytes m = Pattern(row.lengths[i], uint8_t(i));
        const Bytes s = p.peer->Seal(m);
        wire.insert(wire.end(), s.begin(), s.end());
        want.insert(want.end(), m.begin(), m.end());
      }
      // A last message of one byte, so the reader knows where the end is.
      const Bytes end = p.peer->Seal(Bytes{42});
      wire.insert(wire.end(), end.begin(), end.end());
      want.push_back(42);
      std::thread send([&] { EXPECT_TRUE(p.peer->Raw().Write(wire)); });
      ASSERT_TRUE(p.ours->SetReadDeadline(std::chrono::system_clock::now() + 60s));
      Bytes got, buf(readSize);
      while (got.size() < want.size()) {
        auto n = p.ours->Read(buf);
        if (!n) {
          ADD_FAILURE() << n.error().Text();
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      send.join();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      (void)p.ours->Close();
    }
  }
}

// A reader whose buffer the largest message grew, then finding many whole messages read ahead
// together, holds the bytes of its buffer and of the batch it hands them out from: together
// no more than its buffer and one read-ahead buffer, whatever follows the batch (nothing, a
// few bytes, megabytes of another large message). A batch whose last message is empty is let
// go once handed out, while the next read waits on a quiet connection.
TEST(Secio, ABatchAfterTheLargestMessageHoldsNoMoreThanAReadAheadMore) {
  const size_t largest = MaxMsgSize - 32;
  const size_t readAhead = size_t{2} << 20;
  const struct {
    const char* name;
    size_t tail;  // bytes of the next largest message sent after the batch
  } rows[] = {{"nothing after the batch", 0}, {"a few bytes after it", 100}, {"3 MiB after it", size_t{3} << 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = SecureToHandPeer();
    ASSERT_TRUE(p.ours);
    const size_t quiet = detail::ReadBufferBytes();
    ASSERT_TRUE(p.ours->SetReadDeadline(std::chrono::system_clock::now() + 60s));
    const Bytes big = Pattern(largest, 1);
    std::thread send([&] { EXPECT_TRUE(p.peer->Raw().Write(p.peer->Seal(big))); });
    Bytes got, buf(size_t{1} << 20);
    while (got.size() < big.size()) {
      auto n = p.ours->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), big.size() - got.size())));
      if (!n) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    send.join();
    ASSERT_TRUE(got == big);
    const size_t before = detail::ReadBufferBytes() - quiet;
    EXPECT_GE(before + (size_t{64} << 10), MaxMsgSize);  // `quiet` counts its first buffer
    // 100 messages of about 4 KiB (a batch's worth), every other one empty, the last empty.
    Bytes wire, want;
    for (int i = 0; i < 100; ++i) {
      const Bytes m = Pattern(i % 2 ? 0 : 8191, uint8_t(i));
      const Bytes s = p.peer->Seal(m);
      wire.insert(wire.end(), s.begin(), s.end());
      want.insert(want.end(), m.begin(), m.end());
    }
    if (row.tail > 0) {
      const Bytes next = p.peer->Seal(Pattern(largest, 2));
      wire.insert(wire.end(), next.begin(), next.begin() + ptrdiff_t(row.tail));
    }
    // Joined only after the reads: the socket may not take all of it while nothing reads.
    std::thread send2([&] { EXPECT_TRUE(p.peer->Raw().Write(wire)); });
    std::this_thread::sleep_for(200ms);  // all of it in the socket before the next read
    got.clear();
    size_t most = 0;
    while (got.size() < want.size()) {
      auto n = p.ours->Read(std::span<uint8_t>(buf.data(), 1000));
      if (!n) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
      most = std::max(most, detail::ReadBufferBytes() - quiet + detail::BatchBufferBytes());
    }
    EXPECT_TRUE(got == want);
    EXPECT_LE(most, before + readAhead);
    send2.join();
    if (row.tail == 0) {
      // The last message (empty) is taken by a read that then waits on the network.
      ASSERT_TRUE(p.ours->SetReadDeadline(std::chrono::system_clock::now() + 50ms));
      auto r = p.ours->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(platform::net::ErrTimeout())) << r.error().Text();
      for (int i = 0; i < 200 && detail::BatchBufferBytes() > 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(detail::BatchBufferBytes(), 0u);
    }
    (void)p.ours->Close();
  }
}

// A reader whose last read filled its buffer exactly and that then waits without a deadline
// on a quiet connection holds no more than a fresh one while it waits. Bursts of 1, 3, ... 31
// messages of 64 KiB on the wire, read whole, make each read fill the buffer that the read
// before it grew, so the last one would leave it grown to 128 KiB, ... 2 MiB; the waiting read
// then takes what comes next.
TEST(Secio, AReaderWaitingAfterABurstThatFilledItExactlyHoldsWhatAFreshOneDoes) {
  auto p = SecureToHandPeer();
  ASSERT_TRUE(p.ours);
  const size_t quiet = detail::ReadBufferBytes();
  ASSERT_TRUE(p.ours->SetReadDeadline(std::chrono::system_clock::now() + 120s));
  uint8_t seed = 1;
  Bytes buf(size_t{1} << 20);
  for (size_t count : {1, 3, 7, 15, 31}) {
    SCOPED_TRACE("a burst of " + std::to_string(count) + " messages");
    Bytes wire, want;
    for (size_t i = 0; i < count; ++i) {
      const Bytes m = Pattern((size_t{64} << 10) - 4 - 32, seed++);
      const Bytes s = p.peer->Seal(m);
      wire.insert(wire.end(), s.begin(), s.end());
      want.insert(want.end(), m.begin(), m.end());
    }
    ASSERT_EQ(wire.size(), count << 16);
    // Joined only after the reads: the socket may not take all of it while nothing reads.
    std::thread send([&] { EXPECT_TRUE(p.peer->Raw().Write(wire)); });
    std::this_thread::sleep_for(100ms);  // all of it in the socket before the first read
    Bytes got;
    while (got.size() < want.size()) {
      auto n = p.ours->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), want.size() - got.size())));
      if (!n) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    send.join();
    ASSERT_TRUE(got == want);
    // The next read waits for a message sent only once the buffers were counted.
    platform::Result<size_t> r = std::unexpected(platform::Error("unset"));
    Bytes small(16);
    std::thread reader([&] { r = p.ours->Read(small); });
    size_t held = 0;
    for (int i = 0; i < 1000; ++i) {
      held = detail::ReadBufferBytes() + detail::BatchBufferBytes();
      if (held == quiet) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(held, quiet);
    EXPECT_TRUE(p.peer->Raw().Write(p.peer->Seal(Pattern(10, seed))));
    reader.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Bytes(small.begin(), small.begin() + *r), Pattern(10, seed++));
  }
  (void)p.ours->Close();
}

}  // namespace
}  // namespace p2p::security::secio
