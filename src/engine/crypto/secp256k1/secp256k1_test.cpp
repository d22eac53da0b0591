#include "engine/crypto/secp256k1/secp256k1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/crypto/cryptoamino/codec.h"

namespace engine::crypto::secp256k1 {
namespace {

using Key = std::array<uint8_t, 33>;

struct Signer {
  PrivKeySecp256k1 priv = GenPrivKey();
  Key pub = dynamic_cast<const PubKeySecp256k1&>(*priv.PubKey()).key;
  platform::Bytes Sign(std::string_view msg) const { return *priv.Sign(platform::ToBytes(msg)); }
};

class Secp256k1 : public ::testing::Test {
 protected:
  void SetUp() override { cryptoamino::InitCodecs(); }
};

// A key remembers the library's parse of its bytes, but its bytes are a public field that
// decoding and callers rewrite: after every rewrite the key must answer for its new bytes, never
// for the point it parsed before.
TEST_F(Secp256k1, VerifiesAgainstTheBytesItHoldsNow) {
  const Signer a, b;
  const auto sigA = a.Sign("m"), sigB = b.Sign("m");
  Key offCurve = a.pub;
  offCurve[0] = 0x05;  // no such point encoding

  enum class Rewrite { kNone, kAssign, kUnmarshal, kCopyFrom };
  struct Step {
    const char* name;
    Rewrite how;
    const Key* to;
    bool a_verifies, b_verifies;
  };
  const Step steps[] = {
      {"starts as a", Rewrite::kNone, nullptr, true, false},
      {"field set to b", Rewrite::kAssign, &b.pub, false, true},
      {"decoded as a", Rewrite::kUnmarshal, &a.pub, true, false},
      {"field set off the curve", Rewrite::kAssign, &offCurve, false, false},
      {"again, still off the curve", Rewrite::kNone, nullptr, false, false},
      {"assigned from a key of b", Rewrite::kCopyFrom, &b.pub, false, true},
      {"field set back to a", Rewrite::kAssign, &a.pub, true, false},
  };
  PubKeySecp256k1 key(a.pub);
  for (const auto& s : steps) {
    switch (s.how) {
      case Rewrite::kNone: break;
      case Rewrite::kAssign: key.key = *s.to; break;
      case Rewrite::kUnmarshal: ASSERT_TRUE(key.UnmarshalAmino(*s.to)); break;
      case Rewrite::kCopyFrom: {
        PubKeySecp256k1 other(*s.to);
        ASSERT_TRUE(other.VerifyBytes(platform::ToBytes("m"), s.to == &b.pub ? sigB : sigA));
        key = other;
        break;
      }
    }
    EXPECT_EQ(key.VerifyBytes(platform::ToBytes("m"), sigA), s.a_verifies) << s.name;
    EXPECT_EQ(key.VerifyBytes(platform::ToBytes("m"), sigB), s.b_verifies) << s.name;
  }

  // A copy keeps the parse it was made with, and rewriting it leaves the original alone.
  PubKeySecp256k1 copy = key;
  copy.key = b.pub;
  EXPECT_TRUE(copy.VerifyBytes(platform::ToBytes("m"), sigB));
  EXPECT_TRUE(key.VerifyBytes(platform::ToBytes("m"), sigA));
  EXPECT_FALSE(key.VerifyBytes(platform::ToBytes("m"), sigB));
}

// Keys are shared between threads: many verifications of one key that has never been parsed,
// some of them failing, all racing to fill its parse.
// Parses are also kept per thread by the key's bytes, for the fresh key objects every decoded
// account brings: keys that share the bytes the slot is picked by, or that differ only in
// their last byte, must each be answered for by their own point, and an invalid one stays
// invalid however often it is asked after a valid one.
// A signature that verified once is remembered, so that a transaction checked on entry to the
// pool is not verified in full again when its block runs. What is remembered is the exact
// (key, signature, message): changing any one of them after a success must still fail, and a
// failure is never remembered as one.
TEST_F(Secp256k1, RememberedSuccessesCoverOnlyTheirExactBytes) {
  const Signer a, b;
  const auto msg = platform::ToBytes("transfer 1");
  const auto sig = a.Sign("transfer 1");
  PubKeySecp256k1 ka, kb;
  ka.key = a.pub;
  kb.key = b.pub;
  for (int round = 0; round < 2; ++round) {  // the second round finds the first one's success
    SCOPED_TRACE(round);
    EXPECT_TRUE(ka.VerifyBytes(msg, sig));
    EXPECT_FALSE(kb.VerifyBytes(msg, sig)) << "another key";
    EXPECT_FALSE(ka.VerifyBytes(platform::ToBytes("transfer 2"), sig)) << "another message";
    auto flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(ka.VerifyBytes(msg, flipped)) << "another signature";
    EXPECT_FALSE(ka.VerifyBytes(msg, platform::Bytes(sig.begin(), sig.begin() + 63))) << "short";
  }
}

// The memory is asked before the key is parsed or the signature's form is checked, so it must
// never answer for bytes those steps refuse. Each case is asked on a fresh key object on a
// fresh thread (no parse kept anywhere), first with the memory emptied, then again after the
// good signature and the case's own bytes were asked once (so whatever could be remembered is).
TEST_F(Secp256k1, RememberedAnswersAreTheFullChecksAnswers) {
  const Signer a;
  const auto msg = platform::ToBytes("transfer 7");
  const auto good = a.Sign("transfer 7");
  // (r, n - s): the same signature in its high-S form, which the low-S rule refuses.
  static constexpr std::array<uint8_t, 32> kN = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
      0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  auto highS = good;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(kN[size_t(i)]) - int(good[size_t(32 + i)]) - borrow;
    borrow = d < 0;
    highS[size_t(32 + i)] = uint8_t(d + (borrow ? 256 : 0));
  }
  Key offCurve = a.pub;
  offCurve[0] = 0x05;
  platform::Bytes overflowR = good;  // r = 2^256 - 1 is not below n
  std::fill(overflowR.begin(), overflowR.begin() + 32, 0xFF);
  auto long65 = good;
  long65.push_back(0);
  struct Case {
    const char* name;
    Key key;
    platform::Bytes sig;
    platform::Bytes msg;
    bool verifies;
  };
  const Case cases[] = {
      {"good", a.pub, good, msg, true},
      {"high-S form of the good one", a.pub, highS, msg, false},
      {"key off the curve", offCurve, good, msg, false},
      {"r not below n", a.pub, overflowR, msg, false},
      {"65 bytes", a.pub, long65, msg, false},
      {"another message", a.pub, good, platform::ToBytes("transfer 8"), false},
  };
  auto askFresh = [](const Case& c) {
    bool out = false;
    std::thread([&] { out = PubKeySecp256k1(c.key).VerifyBytes(c.msg, c.sig); }).join();
    return out;
  };
  ForgetVerifiedSignatures();
  for (const auto& c : cases) EXPECT_EQ(askFresh(c), c.verifies) << c.name << ", nothing remembered";
  EXPECT_TRUE(VerifiedSignatureRemembered(PubKeySecp256k1(a.pub), msg, good));
  for (const auto& c : cases) {
    EXPECT_EQ(askFresh(c), c.verifies) << c.name << ", remembered";
    EXPECT_EQ(VerifiedSignatureRemembered(PubKeySecp256k1(c.key), c.msg, c.sig), c.verifies) << c.name;
  }
}

TEST_F(Secp256k1, FreshKeyObjectsAnswerForTheirOwnBytes) {
  const Signer a;
  const auto sig = a.Sign("m");
  Key lastByte = a.pub;
  lastByte[32] ^= 0x01;  // same slot, another (or no) point
  Key offCurve = a.pub;
  offCurve[0] = 0x05;  // same slot, no such encoding
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(PubKeySecp256k1(a.pub).VerifyBytes(platform::ToBytes("m"), sig));
    EXPECT_FALSE(PubKeySecp256k1(lastByte).VerifyBytes(platform::ToBytes("m"), sig));
    EXPECT_FALSE(PubKeySecp256k1(offCurve).VerifyBytes(platform::ToBytes("m"), sig));
    EXPECT_TRUE(PubKeySecp256k1(a.pub).VerifyBytes(platform::ToBytes("m"), sig));
  }
}

TEST_F(Secp256k1, OneKeyVerifiedOnManyThreadsAtOnce) {
  const Signer a;
  const auto good = a.Sign("tx");
  auto bad = good;
  bad[5] ^= 1;
  const auto key = std::make_shared<const PubKeySecp256k1>(a.pub);
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!key->VerifyBytes(platform::ToBytes("tx"), good)) ++wrong[t];
        if (key->VerifyBytes(platform::ToBytes("tx"), bad)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Fresh keys, each first parsed by several threads let go at once and copied while they race:
// one thread's read of the empty parse and another's store of its own are the pair the thread
// checker must see ordered. Failing signatures are never remembered, so every call parses.
TEST_F(Secp256k1, FreshKeyParsedAndCopiedOnManyThreadsAtOnce) {
  const Signer a;
  auto bad = a.Sign("tx");
  bad[5] ^= 1;
  constexpr int kThreads = 4, kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const auto key = std::make_shared<const PubKeySecp256k1>(a.pub);
    std::atomic<int> ready{0};
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (key->VerifyBytes(platform::ToBytes("tx"), bad)) ++wrong[t];
        const PubKeySecp256k1 copy(*key);
        if (copy.VerifyBytes(platform::ToBytes("tx"), bad)) ++wrong[t];
        if (!copy.Equals(*key)) ++wrong[t];
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "round " << round << " thread " << t;
  }
}

}  // namespace
}  // namespace engine::crypto::secp256k1
