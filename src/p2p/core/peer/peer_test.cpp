#include "p2p/core/peer/peer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "p2p/core/crypto/key_types.h"
#include "platform/cid/cid.h"
#include "platform/encoding/hex.h"

namespace p2p::core::peer {
namespace {

using platform::Bytes;

const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kEdID = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
const char* kEdHashedID = "QmVaqf5ic3srV8kfoxuFpyBmXW8EHUFCJapxWbB4b2upyw";
const char* kEdCID = "bafzaajaiaejcbv22taayfmikw7kux7wtzfsaooqo4fzphwvgems26aq2nd3qoui2";

crypto::PrivKeyPtr EdKey() {
  Bytes seed = *platform::encoding::HexDecode(kSeed);
  auto kp = crypto::GenerateEd25519Key([&](std::span<uint8_t> out) -> platform::Result<void> {
    std::copy(seed.begin(), seed.end(), out.begin());
    return {};
  });
  return kp->first;
}

TEST(PeerID, DerivedFromKeys) {
  auto key = EdKey();
  auto id = IDFromPrivateKey(*key);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Size(), 38u);
  EXPECT_EQ(id->String(), kEdID);
  EXPECT_TRUE(MatchesPrivateKey(*id, *key));
  auto extracted = ExtractPublicKey(*id);
  ASSERT_TRUE(extracted);
  EXPECT_TRUE((*extracted)->Equals(*key->GetPublic()));

  AdvancedEnableInlining = false;
  auto hashed = IDFromPrivateKey(*key);
  AdvancedEnableInlining = true;
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->Size(), 34u);
  EXPECT_EQ(hashed->String(), kEdHashedID);
  EXPECT_TRUE(ExtractPublicKey(*hashed).error().Is(ErrNoPublicKey()));
  EXPECT_FALSE(MatchesPrivateKey(*hashed, *key));

  struct Case {
    int type;
    size_t size;
    std::string prefix;
  };
  for (const Case& c : {Case{0, 34, "Qm"}, Case{2, 39, "16Uiu2HA"}, Case{3, 34, "Qm"}}) {
    auto kp = crypto::GenerateKeyPair(c.type, 2048);
    ASSERT_TRUE(kp);
    auto pid = IDFromPublicKey(*kp->second);
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->Size(), c.size);
    EXPECT_TRUE(pid->String().starts_with(c.prefix)) << pid->String();
    EXPECT_TRUE(MatchesPublicKey(*pid, *kp->second));
  }
}

// A public key whose envelope has a chosen size, to find the inlining boundary.
class SizedKey final : public crypto::PubKey {
 public:
  explicit SizedKey(size_t data) : data_(data) {}
  platform::Result<platform::Bytes> Raw() const override { return platform::Bytes(data_, 7); }
  crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
  bool Equals(const crypto::Key& o) const override { return crypto::basicEquals(*this, o); }
  platform::Result<bool> Verify(platform::ByteView, platform::ByteView) const override { return false; }

 private:
  size_t data_;
};

TEST(PeerID, InliningBoundaryIs42Bytes) {
  EXPECT_EQ(IDFromPublicKey(SizedKey(38))->Size(), 44u);  // envelope of 42 bytes: inlined
  EXPECT_EQ(IDFromPublicKey(SizedKey(39))->Size(), 34u);  // 43 bytes: hashed
}

TEST(PeerID, TextForms) {
  auto a = Decode(kEdID);
  ASSERT_TRUE(a);
  auto b = Decode(kEdCID);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);

  auto raw_cid = platform::cid::V1Prefix(0x55, 0x12).Sum(platform::ToBytes("x"));
  ASSERT_TRUE(raw_cid);
  auto not_key = Decode(raw_cid->String());
  ASSERT_FALSE(not_key);
  EXPECT_EQ(not_key.error().Text(), "can't convert CID of type raw to a peer ID");

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  for (const Case& c : {Case{"Qm0OIl", "failed to parse peer ID: invalid base58 digit"},
                        Case{"1", "failed to parse peer ID: "}, Case{"", "failed to parse peer ID: "},
                        Case{"zzz", "failed to parse peer ID: "}}) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << r.error().Text();
  }

  EXPECT_EQ(a->ShortString(), "<peer.ID 12*JgL5pV>");
  EXPECT_EQ(Decode(kEdHashedID)->ShortString(), "<peer.ID Qm*b2upyw>");
  EXPECT_EQ(ID::FromRaw(std::string("\x00\x01", 2)).ShortString(), "<peer.ID 12>");
  EXPECT_EQ(a->Loggable().at("peerID"), kEdID);
  EXPECT_TRUE(Validate(ID()).error().Is(ErrEmptyPeerID()));
  EXPECT_TRUE(Validate(*a));
}

TEST(PeerID, Serialisation) {
  ID id = *Decode(kEdID);
  EXPECT_EQ(id.MarshalJSON(), std::string("\"") + kEdID + "\"");
  ID j;
  ASSERT_TRUE(j.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(j, id);
  EXPECT_FALSE(j.UnmarshalJSON("12"));
  EXPECT_EQ(j, id);  // not a string: unchanged
  EXPECT_FALSE(j.UnmarshalJSON("\"Qm0\""));
  EXPECT_TRUE(j.empty());  // a string that does not decode: empty

  ID t = id;
  EXPECT_FALSE(t.UnmarshalText("Qm0"));
  EXPECT_EQ(t, id);
  ASSERT_TRUE(t.UnmarshalText(kEdHashedID));
  EXPECT_EQ(t.String(), kEdHashedID);

  ID b;
  ASSERT_TRUE(b.Unmarshal(id.Marshal()));
  EXPECT_EQ(b, id);
  EXPECT_FALSE(b.Unmarshal(Bytes{0x12, 0x20, 1}));
  EXPECT_TRUE(b.empty());
  std::array<uint8_t, 10> small{};
  EXPECT_EQ(id.MarshalTo(small), 10u);
  EXPECT_EQ(small[0], 0x00);
  EXPECT_FALSE(IDFromBytes(Bytes{0x12, 0x20}));
}

TEST(PeerID, SortsByRawBytes) {
  IDSlice ids = {*Decode(kEdHashedID), *Decode(kEdID), ID::FromRaw(std::string("\x00", 1)),
                 ID::FromRaw(std::string("\x00\x00", 2))};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids[0].Size(), 1u);
  EXPECT_EQ(ids[1].Size(), 2u);
  EXPECT_EQ(ids[2].String(), kEdID);
  EXPECT_EQ(ids[3].String(), kEdHashedID);
}

TEST(AddrInfo, FromAndToAddresses) {
  std::string p2p = std::string("/p2p/") + kEdID;
  auto tcp = multiaddr::StringCast("/ip4/1.2.3.4/tcp/4001");
  auto udp = multiaddr::StringCast("/ip4/1.2.3.4/udp/4001/quic");

  EXPECT_TRUE(AddrInfoFromP2pAddr(tcp).error().Is(ErrInvalidAddr()));
  auto bare = AddrInfoFromP2pAddr(multiaddr::StringCast(p2p));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Addrs.empty());
  EXPECT_EQ(bare->ID.String(), kEdID);

  auto infos = AddrInfosFromP2pAddrs({multiaddr::StringCast(tcp.String() + p2p), multiaddr::StringCast(p2p),
                                      multiaddr::StringCast(udp.String() + p2p)});
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);
  ASSERT_EQ((*infos)[0].Addrs.size(), 2u);
  EXPECT_TRUE((*infos)[0].Addrs[0].Equal(tcp));
  EXPECT_TRUE((*infos)[0].Addrs[1].Equal(udp));
  EXPECT_FALSE(AddrInfosFromP2pAddrs({tcp}));

  auto addrs = AddrInfoToP2pAddrs((*infos)[0]);
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0].String(), tcp.String() + p2p);
  auto only = AddrInfoToP2pAddrs(*bare);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].String(), p2p);

  EXPECT_EQ((*infos)[0].String(), std::string("{") + kEdID + ": [" + tcp.String() + " " + udp.String() + "]}");
}

TEST(AddrInfo, Json) {
  AddrInfo info{*Decode(kEdID), {}};
  EXPECT_EQ(info.MarshalJSON(), std::string("{\"Addrs\":null,\"ID\":\"") + kEdID + "\"}");
  info.Addrs.push_back(multiaddr::StringCast("/ip4/1.2.3.4/tcp/1"));
  std::string json = info.MarshalJSON();
  EXPECT_EQ(json, std::string("{\"Addrs\":[\"/ip4/1.2.3.4/tcp/1\"],\"ID\":\"") + kEdID + "\"}");

  AddrInfo back{ID(), {multiaddr::StringCast("/udp/1")}};
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.ID, info.ID);
  ASSERT_EQ(back.Addrs.size(), 2u);  // appended to what was there
  EXPECT_EQ(back.Addrs[1].String(), "/ip4/1.2.3.4/tcp/1");

  for (const char* bad : {"{\"ID\":\"Qm0\"}", "{\"Addrs\":[\"/ip4/1.2.3.4\"]}", "{\"ID\":5}", "[1]", "{",
                          "{\"ID\":\"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV\",\"Addrs\":[\"/x\"]}",
                          "{\"ID\":\"12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV\",\"Addrs\":[3]}"}) {
    AddrInfo r{ID(), {}};
    EXPECT_FALSE(r.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(r.ID.empty() && r.Addrs.empty()) << bad;
  }
}

TEST(PeerSet, LimitAndMembership) {
  auto set = NewLimitedSet(2);
  ID a = ID::FromRaw("a"), b = ID::FromRaw("b"), c = ID::FromRaw("c");
  EXPECT_TRUE(set->TryAdd(a));
  EXPECT_FALSE(set->TryAdd(a));
  EXPECT_TRUE(set->TryAdd(b));
  EXPECT_FALSE(set->TryAdd(c));
  set->Add(c);
  EXPECT_EQ(set->Size(), 3);
  EXPECT_TRUE(set->Contains(c));
  auto peers = set->Peers();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<ID>{a, b, c}));
  EXPECT_EQ(NewSet()->Size(), 0);
}

}  // namespace
}  // namespace p2p::core::peer
