#include <gtest/gtest.h>

#include "p2p/ipns/record.h"
#include "p2p/ipns/validator.h"

namespace p2p::ipns {
namespace {

namespace crypto = core::crypto;
using platform::gotext::Time;

crypto::PrivKeyPtr Ed25519(uint8_t seed) {
  return crypto::GenerateKeyPairWithReader(1, 0, [seed](std::span<uint8_t> out) {
           for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seed + i);
           return platform::Result<void>{};
         })
      .value()
      .first;
}

const crypto::PrivKeyPtr& Rsa() {
  static const crypto::PrivKeyPtr k = crypto::GenerateKeyPair(0, 2048).value().first;
  return k;
}

core::peer::ID IdOf(const crypto::PrivKey& k) { return core::peer::IDFromPrivateKey(k).value(); }

Time InAnHour() { return Time::Now().Add(3600'000'000'000LL); }

TEST(IpnsRecord, WireFormKeepsPresenceAndUnknownFields) {
  auto e = Create(*Ed25519(1), platform::AsBytes("/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"), 0,
                  Time::Unix(1700000000, 123456789))
               .value();
  EXPECT_EQ(platform::ToString(*e.Validity), "2023-11-14T22:13:20.123456789Z");
  // A sequence of 0 that was set is written (field 5, value 0), and the validity type too.
  platform::Bytes wire = e.Marshal();
  auto find = [&](std::initializer_list<uint8_t> pat) {
    return std::search(wire.begin(), wire.end(), pat.begin(), pat.end()) != wire.end();
  };
  EXPECT_TRUE(find({0x28, 0x00}));
  EXPECT_TRUE(find({0x18, 0x00}));
  EXPECT_FALSE(e.PubKey.has_value());

  // A field this build does not know survives a decode and an encode byte for byte.
  wire.insert(wire.end(), {0x4a, 0x02, 0xab, 0xcd});
  IpnsEntry back;
  ASSERT_TRUE(back.Unmarshal(wire));
  EXPECT_EQ(back.Marshal(), wire);
  EXPECT_EQ(back.GetSequence(), 0u);
  EXPECT_FALSE(back.Ttl);
  EXPECT_EQ(back.Value, e.Value);
  EXPECT_TRUE(Validate(*Ed25519(1)->GetPublic(), back, Time::Unix(1600000000, 0)));
}

TEST(IpnsRecord, BrokenInputIsRefusedWithoutCrashing) {
  auto good = Create(*Ed25519(1), platform::AsBytes("/ipfs/x"), 3, InAnHour()).value().Marshal();
  struct Case {
    const char* what;
    platform::Bytes in;
  };
  std::vector<Case> cases = {
      {"truncated length", platform::Bytes(good.begin(), good.begin() + 4)},
      {"truncated varint", {0x28, 0xff}},
      {"length beyond the end", {0x0a, 0x7f, 0x01}},
      {"wrong wire type for value", {0x08, 0x01}},
      {"wrong wire type for sequence", {0x2a, 0x00}},
      {"unknown validity type", {0x18, 0x05}},
      {"field number zero", {0x00, 0x01}},
      {"varint too long", {0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"oversized", platform::Bytes(kMaxRecordSize + 1, 0x00)},
  };
  for (const auto& c : cases) {
    IpnsEntry e;
    EXPECT_FALSE(e.Unmarshal(c.in)) << c.what;
  }
  IpnsEntry e;
  EXPECT_FALSE(e.Unmarshal(platform::Bytes(kMaxRecordSize + 1, 0)).has_value());
  EXPECT_EQ(e.Unmarshal(platform::Bytes(kMaxRecordSize + 1, 0)).error().Text(), ErrRecordSize().Text());
}

TEST(IpnsValidator, ChecksKeySignatureAndEndOfLife) {
  auto ed = Ed25519(2);
  auto other = Ed25519(3);
  const auto& rsa = Rsa();
  auto rec = [](const crypto::PrivKey& k, Time eol) {
    return Create(k, platform::AsBytes("/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"), 1, eol).value();
  };
  auto withKey = [](IpnsEntry e, const crypto::PrivKey& k) {
    EXPECT_TRUE(EmbedPublicKey(*k.GetPublic(), e));
    return e;
  };
  auto tampered = rec(*ed, InAnHour());
  tampered.Value = platform::ToBytes("/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  auto foreignKey = rec(*rsa, InAnHour());
  foreignKey.PubKey = crypto::MarshalPublicKey(*other->GetPublic()).value();

  struct Case {
    const char* what;
    std::string key;
    platform::Bytes value;
    bool keyBook;
    std::optional<platform::Error> want;
  };
  std::vector<Case> cases = {
      {"inlined key", RecordKey(IdOf(*ed)), rec(*ed, InAnHour()).Marshal(), false, std::nullopt},
      {"embedded key", RecordKey(IdOf(*rsa)), withKey(rec(*rsa, InAnHour()), *rsa).Marshal(), false, std::nullopt},
      {"key from the peer store", RecordKey(IdOf(*rsa)), rec(*rsa, InAnHour()).Marshal(), true, std::nullopt},
      {"no key anywhere", RecordKey(IdOf(*rsa)), rec(*rsa, InAnHour()).Marshal(), false, ErrPublicKeyNotFound()},
      {"embedded key of another", RecordKey(IdOf(*rsa)), foreignKey.Marshal(), false, ErrPublicKeyMismatch()},
      {"signed by another key", RecordKey(IdOf(*ed)), rec(*other, InAnHour()).Marshal(), false, ErrSignature()},
      {"value changed after signing", RecordKey(IdOf(*ed)), tampered.Marshal(), false, ErrSignature()},
      {"expired", RecordKey(IdOf(*ed)), rec(*ed, Time::Now().Add(-1'000'000'000)).Marshal(), false,
       ErrExpiredRecord()},
      {"not a record", RecordKey(IdOf(*ed)), platform::Bytes{0x0a, 0x7f}, false, ErrBadRecord()},
      {"key is not a peer ID", "/ipns/nope", rec(*ed, InAnHour()).Marshal(), false, ErrKeyFormat()},
  };
  for (const auto& c : cases) {
    Validator v(c.keyBook ? Validator::KeyBook([&](const core::peer::ID& id) -> crypto::PubKeyPtr {
      return id == IdOf(*rsa) ? rsa->GetPublic() : nullptr;
    })
                          : nullptr);
    auto r = v.Validate(c.key, c.value);
    if (!c.want) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.want->Text()) << c.what;
    }
  }
}

TEST(IpnsValidator, SelectPrefersSequenceThenEndOfLife) {
  auto k = Ed25519(4);
  auto rec = [&](uint64_t seq, int64_t eolSec) {
    return Create(*k, platform::AsBytes("/ipfs/x"), seq, Time::Unix(eolSec, 0)).value().Marshal();
  };
  struct Case {
    const char* what;
    std::vector<platform::Bytes> values;
    int want;
  };
  std::vector<Case> cases = {
      {"higher sequence", {rec(1, 2000000000), rec(2, 1900000000)}, 1},
      {"same sequence, later end of life", {rec(2, 2000000000), rec(2, 2100000000), rec(2, 1900000000)}, 1},
      {"ties keep the first", {rec(5, 2000000000), rec(5, 2000000000)}, 0},
      {"undecodable skipped", {platform::Bytes{0xff}, rec(0, 2000000000)}, 1},
  };
  Validator v;
  for (const auto& c : cases) {
    auto got = v.Select(RecordKey(IdOf(*k)), c.values);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  EXPECT_FALSE(v.Select(RecordKey(IdOf(*k)), {platform::Bytes{0xff}}));
}

}  // namespace
}  // namespace p2p::ipns
