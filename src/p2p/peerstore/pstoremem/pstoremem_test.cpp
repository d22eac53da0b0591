// The in-memory peer store: address TTLs (the connected sentinel and its move to recently
// connected, expiry, the longer TTL winning, the bound on a peer's addresses), keys that must
// match their ID, protocols, metadata, the latency average and the sweep that bounds memory.
#include "p2p/peerstore/pstoremem/pstoremem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace p2p::peerstore::pstoremem {
namespace {

using namespace std::chrono_literals;
using core::peer::ID;
using multiaddr::Multiaddr;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  Options Opts() const {
    Options o;
    o.now = [ns = ns] { return Clock::time_point(std::chrono::nanoseconds(ns->load())); };
    return o;
  }
  void Advance(ps::Duration d) { *ns += d.count(); }
};

struct Keys {
  core::crypto::PrivKeyPtr priv;
  core::crypto::PubKeyPtr pub;
  ID id;
};
Keys NewKeys(int type = 1) {
  auto [priv, pub] = *core::crypto::GenerateKeyPair(type, 2048);
  return {priv, pub, *core::peer::IDFromPublicKey(*pub)};
}

Multiaddr M(const char* s) { return multiaddr::StringCast(s); }

std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(Peerstore, AddressesLiveForTheirTTL) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  ID p = NewKeys().id;
  ps.AddAddrs(p, {M("/ip4/1.1.1.1/tcp/1"), M("/ip4/2.2.2.2/tcp/2")}, 10min);
  ps.AddAddr(p, M("/ip4/3.3.3.3/tcp/3"), 1h);
  ps.AddAddr(p, M("/ip4/4.4.4.4/tcp/4"), 0s);  // nothing for a TTL of zero
  ps.AddAddr(p, M("/ip4/1.1.1.1/tcp/1"), 1min);  // a shorter TTL changes nothing
  EXPECT_EQ(Texts(ps.Addrs(p)), (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2", "/ip4/3.3.3.3/tcp/3"}));
  clock.Advance(10min);
  EXPECT_EQ(Texts(ps.Addrs(p)), (std::vector<std::string>{"/ip4/3.3.3.3/tcp/3"}));
  EXPECT_EQ(ps.PeersWithAddrs().size(), 1u);
  // An expired address added again lives again.
  ps.AddAddr(p, M("/ip4/2.2.2.2/tcp/2"), 1min);
  EXPECT_EQ(ps.Addrs(p).size(), 2u);
  // SetAddrs replaces the TTL whatever it was, and a TTL of zero removes.
  ps.SetAddr(p, M("/ip4/3.3.3.3/tcp/3"), 1s);
  ps.SetAddr(p, M("/ip4/2.2.2.2/tcp/2"), 0s);
  clock.Advance(2s);
  EXPECT_TRUE(ps.Addrs(p).empty());
  EXPECT_TRUE(ps.PeersWithAddrs().empty());
  ps.AddAddr(p, M("/ip4/5.5.5.5/tcp/5"), 1h);
  ps.ClearAddrs(p);
  EXPECT_TRUE(ps.Addrs(p).empty());
}

TEST(Peerstore, ConnectedSentinelNeverExpiresUntilMovedToRecentlyConnected) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  ID p = NewKeys().id;
  ps.AddAddr(p, M("/ip4/1.1.1.1/tcp/1"), ps::ConnectedAddrTTL);
  ps.AddAddr(p, M("/ip4/2.2.2.2/tcp/2"), ps::PermanentAddrTTL);
  ps.AddAddr(p, M("/ip4/3.3.3.3/tcp/3"), ps::AddressTTL);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(Texts(ps.Addrs(p)), (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
  // Disconnection: only the connected addresses move.
  ps.UpdateAddrs(p, ps::ConnectedAddrTTL, ps::RecentlyConnectedAddrTTL);
  clock.Advance(ps::RecentlyConnectedAddrTTL - 1s);
  EXPECT_EQ(ps.Addrs(p).size(), 2u);
  clock.Advance(2s);
  EXPECT_EQ(Texts(ps.Addrs(p)), (std::vector<std::string>{"/ip4/2.2.2.2/tcp/2"}));
  // A new TTL of zero removes the addresses of the old one.
  ps.UpdateAddrs(p, ps::PermanentAddrTTL, 0s);
  EXPECT_TRUE(ps.Addrs(p).empty());
  ps.UpdateAddrs(NewKeys().id, ps::AddressTTL, ps::TempAddrTTL);  // an unknown peer: nothing
}

// At kMaxAddrsPerPeer a new address takes the place of the entry that expires soonest, and only
// if that entry expires before the new one would; otherwise the new one is dropped. Expired
// entries still awaiting the sweep make room first; an address already kept is refreshed at
// the bound as below it; SetAddrs is bounded alike.
TEST(Peerstore, AddressesPerPeerAreBoundedAndLongerLivedOnesStay) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  ID p = NewKeys().id;
  auto A = [](size_t i) {
    return multiaddr::StringCast("/ip4/127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/1");
  };
  auto has = [&](const Multiaddr& a) {
    auto v = ps.Addrs(p);
    return std::find(v.begin(), v.end(), a) != v.end();
  };
  auto range = [&](size_t from, size_t n) {
    std::vector<Multiaddr> out;
    for (size_t i = from; i < from + n; ++i) out.push_back(A(i));
    return out;
  };
  constexpr size_t kMax = kMaxAddrsPerPeer;
  ps.AddAddr(p, A(0), ps::PermanentAddrTTL);
  ps.AddAddr(p, A(1), ps::ConnectedAddrTTL);

  // One call naming three times the bound: the first ones fit, the rest tie with them and go.
  ps.AddAddrs(p, range(2, 3 * kMax), ps::ProviderAddrTTL);
  auto got = ps.Addrs(p);
  ASSERT_EQ(got.size(), kMax);
  EXPECT_EQ(got[0], A(0));
  EXPECT_EQ(got[1], A(1));
  EXPECT_EQ(got.back(), A(kMax - 1));

  // A later flood of the same TTL outlives those and takes their places, never the first two.
  clock.Advance(1s);
  ps.AddAddrs(p, range(1000, 3 * kMax), ps::ProviderAddrTTL);
  got = ps.Addrs(p);
  ASSERT_EQ(got.size(), kMax);
  EXPECT_EQ(got[0], A(0));
  EXPECT_EQ(got[1], A(1));
  EXPECT_EQ(got[2], A(1000));
  EXPECT_EQ(got.back(), A(1000 + kMax - 3));

  // Shorter-lived than everything kept: dropped. Longer-lived than the soonest: kept.
  ps.AddAddr(p, A(5000), ps::TempAddrTTL);
  EXPECT_FALSE(has(A(5000)));
  ps.AddAddr(p, A(5001), ps::AddressTTL);
  EXPECT_TRUE(has(A(5001)));
  EXPECT_EQ(ps.Addrs(p).size(), kMax);

  // An address already kept takes a longer TTL at the bound.
  ps.AddAddr(p, A(1001), 2h);
  clock.Advance(11min);
  EXPECT_EQ(Texts(ps.Addrs(p)), Texts({A(0), A(1), A(1001), A(5001)}));

  // The expired entries, not yet swept, make room even for a short-lived address.
  ps.AddAddr(p, A(5002), ps::TempAddrTTL);
  EXPECT_TRUE(has(A(5002)));

  // SetAddrs fills the expired places and then drops what ties with the rest.
  ps.SetAddrs(p, range(2000, 3 * kMax), ps::TempAddrTTL);
  got = ps.Addrs(p);
  EXPECT_EQ(got.size(), kMax);
  for (const auto& a : {A(0), A(1), A(1001), A(5001), A(5002)}) EXPECT_TRUE(has(a)) << a.String();

  // Other peers have their own bound.
  ID q = NewKeys().id;
  ps.AddAddrs(q, range(0, kMax), ps::TempAddrTTL);
  EXPECT_EQ(ps.Addrs(q).size(), kMax);
}

// The address a connection of ours is or was on stays while it lives, whatever other peers
// name for that peer: a DHT answer or provider record listing the bound's worth of addresses
// with the same TTL (so expiring later), a longer one or a shorter one never pushes it out,
// before or after the disconnection. Once it has expired it is an entry like any other.
TEST(Peerstore, AnAddressOfOurConnectionIsNeverPushedOutByWhatOthersName) {
  struct Case {
    const char* name;
    bool disconnected;
    ps::Duration floodTTL;
  };
  const Case cases[] = {
      {"connected, a flood of provider TTL", false, ps::ProviderAddrTTL},
      {"gone, a flood of the same TTL as recently connected", true, ps::RecentlyConnectedAddrTTL},
      {"gone, a flood of provider TTL", true, ps::ProviderAddrTTL},
      {"gone, a flood of a longer TTL", true, ps::AddressTTL},
      {"gone, a flood of a shorter TTL", true, ps::TempAddrTTL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Peerstore ps(clock.Opts());
    ID p = NewKeys(int(core::crypto::KeyType_Ed25519)).id;
    const Multiaddr ours = M("/ip4/10.0.0.1/udp/4001/quic");
    ps.AddAddr(p, ours, ps::ConnectedAddrTTL);
    if (c.disconnected) ps.UpdateAddrs(p, ps::ConnectedAddrTTL, ps::RecentlyConnectedAddrTTL);
    for (int round = 0; round < 3; ++round) {
      clock.Advance(1s);
      std::vector<Multiaddr> named;
      for (size_t i = 0; i < 2 * kMaxAddrsPerPeer; ++i)
        named.push_back(multiaddr::StringCast("/ip4/192.0." + std::to_string(round) + "." + std::to_string(i) + "/tcp/1"));
      ps.AddAddrs(p, named, c.floodTTL);
      auto got = ps.Addrs(p);
      EXPECT_EQ(got.size(), kMaxAddrsPerPeer);
      EXPECT_NE(std::find(got.begin(), got.end(), ours), got.end()) << "round " << round;
    }
    if (c.disconnected) {
      // Expired: the next address named takes its place.
      clock.Advance(ps::RecentlyConnectedAddrTTL);
      ps.AddAddr(p, M("/ip4/198.51.100.1/tcp/1"), ps::AddressTTL);
      auto got = ps.Addrs(p);
      EXPECT_EQ(std::find(got.begin(), got.end(), ours), got.end());
    }
  }
}

// In all the store keeps at most kMaxAddrs addresses and kMaxPeers peers. Past either bound a
// newcomer still goes in: expired entries make room first, then random entries of what others
// named, so a flood of named addresses can never keep new real peers out; the addresses of
// connections and permanent ones are never pushed out, and still go in.
// A peer at its own bound that keeps naming new addresses replaces old ones: the store's total
// stays where it was, so however long one peer does so, another peer's addresses still go in.
TEST(Peerstore, ReplacementsAtThePerPeerBoundDoNotFillTheStore) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  const ID churner = ID::FromRaw("churner");
  size_t serial = 0;
  auto fresh = [&serial](size_t n) {
    std::vector<Multiaddr> out;
    for (size_t k = 0; k < n; ++k, ++serial)
      out.push_back(multiaddr::StringCast("/ip4/10." + std::to_string(serial / 65536 % 256) + "." +
                                          std::to_string(serial / 256 % 256) + "." + std::to_string(serial % 256) +
                                          "/tcp/1"));
    return out;
  };
  // More replacements than the whole store holds, each round expiring after the one before.
  for (size_t round = 0; round <= kMaxAddrs / kMaxAddrsPerPeer; ++round) {
    clock.Advance(1ms);
    ps.AddAddrs(churner, fresh(kMaxAddrsPerPeer), ps::TempAddrTTL);
  }
  EXPECT_EQ(ps.Addrs(churner).size(), kMaxAddrsPerPeer);
  const ID other = ID::FromRaw("other");
  ps.AddAddrs(other, fresh(3), ps::TempAddrTTL);
  EXPECT_EQ(ps.Addrs(other).size(), 3u) << "the store counted replaced addresses as new ones";
}

// The number of addresses the store gives for all its peers.
size_t TotalAddrs(Peerstore& ps) {
  size_t n = 0;
  for (const auto& p : ps.Peers()) n += ps.Addrs(p).size();
  return n;
}

// A peer already at its own bound names many more addresses (one provider record can carry
// thousands): each can only take the place of one of its own, so nobody else's entry goes.
TEST(Peerstore, APeerAtItsOwnBoundEvictsNobodyElsesAddresses) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  auto peer = [](size_t i) { return ID::FromRaw("peer-" + std::to_string(i)); };
  auto addrs = [](size_t i, size_t n, size_t port) {
    std::vector<Multiaddr> out;
    for (size_t k = 0; k < n; ++k)
      out.push_back(multiaddr::StringCast("/ip4/10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                                          "." + std::to_string(k % 256) + "/tcp/" + std::to_string(port + k / 256)));
    return out;
  };
  const size_t peers = kMaxAddrs / kMaxAddrsPerPeer;
  for (size_t i = 0; i < peers; ++i) ps.AddAddrs(peer(i), addrs(i, kMaxAddrsPerPeer, 1), ps::TempAddrTTL);
  ASSERT_EQ(TotalAddrs(ps), kMaxAddrs);
  clock.Advance(2s);  // the flood's entries expire later than the ones they would replace
  ps.AddAddrs(peer(0), addrs(0, 5000, 100), ps::TempAddrTTL);
  EXPECT_EQ(ps.Addrs(peer(0)).size(), kMaxAddrsPerPeer);
  EXPECT_EQ(TotalAddrs(ps), kMaxAddrs);
  size_t kept = 0;
  for (size_t i = 1; i < peers; ++i) kept += ps.Addrs(peer(i)).size();
  EXPECT_EQ(kept, (peers - 1) * kMaxAddrsPerPeer) << "others' addresses were evicted for a peer at its own bound";
}

TEST(Peerstore, AFullStoreMakesRoomForNewcomersButNeverForgetsConnections) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  auto peer = [](size_t i) { return ID::FromRaw("peer-" + std::to_string(i)); };
  auto addrs = [](size_t i, size_t n) {
    std::vector<Multiaddr> out;
    for (size_t k = 0; k < n; ++k)
      out.push_back(multiaddr::StringCast("/ip4/10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                                          "." + std::to_string(k) + "/tcp/1"));
    return out;
  };
  // A connected peer and one the user named for good, before the flood.
  const ID connected = ID::FromRaw("connected"), pinned = ID::FromRaw("pinned");
  ps.AddAddrs(connected, {M("/ip4/192.0.2.1/udp/4001/quic")}, ps::ConnectedAddrTTL);
  ps.AddAddrs(pinned, {M("/ip4/192.0.2.2/udp/4001/quic")}, ps::PermanentAddrTTL);
  // The flood: more named addresses than the whole store holds, none expired.
  const size_t fullPeers = kMaxAddrs / kMaxAddrsPerPeer + 8;
  for (size_t i = 0; i < fullPeers; ++i) ps.AddAddrs(peer(i), addrs(i, kMaxAddrsPerPeer), ps::TempAddrTTL);
  EXPECT_EQ(TotalAddrs(ps), kMaxAddrs);

  struct Case {
    const char* name;
    ps::Duration ttl;
  };
  const Case atTheBound[] = {
      {"named by a DHT answer", ps::TempAddrTTL},
      {"of a provider record", ps::ProviderAddrTTL},
      {"of a connection", ps::ConnectedAddrTTL},
      {"permanent", ps::PermanentAddrTTL},
  };
  size_t next = fullPeers;
  for (const auto& c : atTheBound) {
    SCOPED_TRACE(c.name);
    clock.Advance(2s);  // past the once-a-second walk: nothing has expired to make room
    const ID q = peer(next++);
    ps.AddAddrs(q, addrs(next, 2), c.ttl);
    EXPECT_EQ(ps.Addrs(q).size(), 2u) << "a newcomer was locked out by the flood";
    const auto known = ps.Peers();
    EXPECT_NE(std::find(known.begin(), known.end(), q), known.end());
    EXPECT_EQ(TotalAddrs(ps), kMaxAddrs) << "the bound did not hold";
  }
  EXPECT_EQ(ps.Addrs(connected).size(), 1u) << "a connection's address was pushed out";
  EXPECT_EQ(ps.Addrs(pinned).size(), 1u) << "a permanent address was pushed out";
  EXPECT_EQ(ps.Addrs(peer(fullPeers + 2)).size(), 2u);
  // The connection ends: its addresses stay the peer's own, still never pushed out.
  ps.UpdateAddrs(connected, ps::ConnectedAddrTTL, ps::RecentlyConnectedAddrTTL);
  for (size_t i = 0; i < fullPeers; ++i) ps.AddAddrs(peer(next + i), addrs(next + i, kMaxAddrsPerPeer), ps::TempAddrTTL);
  EXPECT_EQ(ps.Addrs(connected).size(), 1u);
  EXPECT_EQ(TotalAddrs(ps), kMaxAddrs);

  // The peer bound: one address each, kMaxPeers peers; the next named peers go in and random
  // named ones go out, while a connected peer stays. A key made from a bare ID past it is
  // given, not kept.
  Peerstore many(clock.Opts());
  many.AddAddrs(connected, {M("/ip4/192.0.2.1/udp/4001/quic")}, ps::ConnectedAddrTTL);
  for (size_t i = 0; i < kMaxPeers; ++i) many.AddAddrs(peer(i), addrs(i, 1), ps::TempAddrTTL);
  EXPECT_EQ(many.Peers().size(), kMaxPeers);
  clock.Advance(2s);
  for (size_t i = kMaxPeers; i < 2 * kMaxPeers; ++i) many.AddAddrs(peer(i), addrs(i, 1), ps::ProviderAddrTTL);
  EXPECT_EQ(many.Addrs(peer(2 * kMaxPeers - 1)).size(), 1u) << "a newcomer was locked out by the flood";
  EXPECT_EQ(many.Peers().size(), kMaxPeers);
  EXPECT_EQ(many.Addrs(connected).size(), 1u) << "a connected peer was forgotten";
  const ID inlined = NewKeys(int(core::crypto::KeyType_Ed25519)).id;
  EXPECT_NE(many.PubKey(inlined), nullptr);
  EXPECT_EQ(many.Peers().size(), kMaxPeers);
}

// Once what others name has all expired, the flood's room is free again.
TEST(Peerstore, AFloodThatExpiredLeavesRoomForAll) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  const size_t fullPeers = kMaxAddrs / kMaxAddrsPerPeer;
  for (size_t i = 0; i < fullPeers; ++i) {
    std::vector<Multiaddr> v;
    for (size_t k = 0; k < kMaxAddrsPerPeer; ++k)
      v.push_back(multiaddr::StringCast("/ip4/10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "." +
                                        std::to_string(k) + "/tcp/1"));
    ps.AddAddrs(ID::FromRaw("flood-" + std::to_string(i)), v, ps::TempAddrTTL);
  }
  clock.Advance(ps::TempAddrTTL);
  const ID late = ID::FromRaw("late");
  ps.AddAddrs(late, {M("/ip4/198.51.100.1/tcp/1"), M("/ip4/198.51.100.2/tcp/1"), M("/ip4/198.51.100.3/tcp/1")},
              ps::TempAddrTTL);
  EXPECT_EQ(ps.Addrs(late).size(), 3u);
  EXPECT_EQ(TotalAddrs(ps), 3u);
}

TEST(Peerstore, KeysMustMatchTheirID) {
  Peerstore ps;
  auto a = NewKeys();
  auto b = NewKeys();
  EXPECT_TRUE(ps.AddPubKey(a.id, a.pub));
  EXPECT_TRUE(ps.AddPrivKey(a.id, a.priv));
  auto wrongPub = ps.AddPubKey(a.id, b.pub);
  ASSERT_FALSE(wrongPub);
  EXPECT_EQ(wrongPub.error().Text(), "ID does not match PublicKey");
  EXPECT_EQ(ps.AddPrivKey(a.id, b.priv).error().Text(), "ID does not match PrivateKey");
  EXPECT_EQ(ps.AddPrivKey(a.id, nullptr).error().Text(), "sk is nil (PrivKey)");
  EXPECT_TRUE(ps.PubKey(a.id)->Equals(*a.pub));
  EXPECT_TRUE(ps.PrivKey(a.id)->Equals(*a.priv));
  // An Ed25519 ID carries its key: it is found without being added.
  EXPECT_TRUE(ps.PubKey(b.id)->Equals(*b.pub));
  EXPECT_EQ(ps.PrivKey(b.id), nullptr);
  // An RSA ID is a hash: nothing to find.
  auto rsa = NewKeys(0);
  EXPECT_EQ(ps.PubKey(rsa.id), nullptr);
  EXPECT_TRUE(ps.AddPubKey(rsa.id, rsa.pub));
  EXPECT_TRUE(ps.PubKey(rsa.id)->Equals(*rsa.pub));
  EXPECT_EQ(ps.PeersWithKeys().size(), 3u);
}

TEST(Peerstore, ProtocolsMetadataAndLatency) {
  Peerstore ps;
  ID p = NewKeys().id;
  EXPECT_TRUE(ps.GetProtocols(p)->empty());
  ASSERT_TRUE(ps.AddProtocols(p, {"/b", "/a"}));
  ASSERT_TRUE(ps.AddProtocols(p, {"/c", "/a"}));
  EXPECT_EQ(*ps.GetProtocols(p), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(*ps.SupportsProtocols(p, {"/x", "/c", "/a"}), (std::vector<std::string>{"/c", "/a"}));
  EXPECT_EQ(*ps.FirstSupportedProtocol(p, {"/x", "/b", "/a"}), "/b");
  EXPECT_EQ(*ps.FirstSupportedProtocol(p, {"/x"}), "");
  ASSERT_TRUE(ps.RemoveProtocols(p, {"/b", "/never"}));
  ASSERT_TRUE(ps.SetProtocols(p, {"/z"}));
  EXPECT_EQ(*ps.GetProtocols(p), (std::vector<std::string>{"/z"}));
  // A peer cannot make the store hold protocols without bound.
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxProtocols; ++i) many.push_back("/p/" + std::to_string(i));
  EXPECT_TRUE(ps.AddProtocols(p, many).error().Is(ErrTooManyProtocols()));
  EXPECT_EQ(ps.GetProtocols(p)->size(), 1u);  // refused whole
  many.pop_back();
  EXPECT_TRUE(ps.AddProtocols(p, many));
  many.push_back("/one/more");
  many.push_back("/and/another");
  EXPECT_TRUE(ps.SetProtocols(p, many).error().Is(ErrTooManyProtocols()));

  EXPECT_TRUE(ps.Get(p, "AgentVersion").error().Is(ps::ErrNotFound()));
  ASSERT_TRUE(ps.Put(p, "AgentVersion", std::string("go-ipfs/0.4.23")));
  EXPECT_EQ(std::any_cast<std::string>(*ps.Get(p, "AgentVersion")), "go-ipfs/0.4.23");
  EXPECT_TRUE(ps.Get(NewKeys().id, "AgentVersion").error().Is(ps::ErrNotFound()));

  EXPECT_EQ(ps.LatencyEWMA(p), ps::Duration::zero());
  ps.RecordLatency(p, 100ms);
  EXPECT_EQ(ps.LatencyEWMA(p), 100ms);
  ps.RecordLatency(p, 200ms);
  EXPECT_EQ(ps.LatencyEWMA(p), 110ms);  // 0.9 * 100 + 0.1 * 200
}

TEST(Peerstore, SweepForgetsPeersWithoutLiveAddressesButKeepsOurOwnKey) {
  FakeClock clock;
  Peerstore ps(clock.Opts());
  auto self = NewKeys(), gone = NewKeys(), connected = NewKeys();
  ASSERT_TRUE(ps.AddPrivKey(self.id, self.priv));
  ASSERT_TRUE(ps.AddPubKey(self.id, self.pub));
  ps.AddAddr(gone.id, M("/ip4/1.1.1.1/tcp/1"), ps::TempAddrTTL);
  ASSERT_TRUE(ps.AddPubKey(gone.id, gone.pub));
  ASSERT_TRUE(ps.AddProtocols(gone.id, {"/ipfs/kad/1.0.0"}));
  ASSERT_TRUE(ps.Put(gone.id, "k", 1));
  ps.AddAddr(connected.id, M("/ip4/2.2.2.2/tcp/2"), ps::ConnectedAddrTTL);
  ASSERT_TRUE(ps.AddProtocols(connected.id, {"/ipfs/id/1.0.0"}));
  EXPECT_EQ(ps.Peers().size(), 3u);
  ps.Sweep();
  EXPECT_EQ(ps.Peers().size(), 3u);  // nothing has expired yet
  clock.Advance(ps::TempAddrTTL + 1s);
  ps.Sweep();
  auto peers = ps.Peers();
  std::sort(peers.begin(), peers.end());
  auto want = core::peer::IDSlice{self.id, connected.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(peers, want);
  EXPECT_TRUE(ps.GetProtocols(gone.id)->empty());
  EXPECT_TRUE(ps.Get(gone.id, "k").error().Is(ps::ErrNotFound()));
  EXPECT_EQ(*ps.GetProtocols(connected.id), (std::vector<std::string>{"/ipfs/id/1.0.0"}));
  EXPECT_TRUE(ps.PrivKey(self.id));
  EXPECT_EQ(ps.PeerInfo(connected.id).Addrs.size(), 1u);
}

TEST(Peerstore, SweeperThreadRunsOnItsIntervalAndStopsAtClose) {
  FakeClock clock;
  Options o = clock.Opts();
  o.sweepInterval = 5ms;
  Peerstore ps(o);
  ID p = NewKeys().id;
  ps.AddAddr(p, M("/ip4/1.1.1.1/tcp/1"), 1s);
  ASSERT_TRUE(ps.Put(p, "k", 1));
  clock.Advance(2s);
  // Once the sweeper has run, the peer's metadata is gone with its addresses.
  bool swept = false;
  for (int i = 0; i < 6000 && !swept; ++i) {
    swept = !ps.Get(p, "k");
    if (!swept) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(swept);
  EXPECT_TRUE(ps.Close());
  EXPECT_TRUE(ps.Close());  // twice is harmless
}

}  // namespace
}  // namespace p2p::peerstore::pstoremem
