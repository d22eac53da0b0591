// Real hosts on loopback TCP (ports chosen at run time), each with its own DHT: bootstrapped in
// a line, they find each other, provider records and values; the newest value wins everywhere
// and stale holders are corrected; forged, invalid and garbage requests change nothing and
// leave the server answering; provider records naming endless addresses leave the peer store
// bounded and its longer-lived addresses in place; a client-mode node asks and is never asked.
#include "p2p/kaddht/dht.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/ipns/validator.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/multiformats/multihash.h"
#include "platform/encoding/varint.h"
#include "platform/net/message.h"

namespace p2p::kaddht {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using namespace std::chrono_literals;
using core::peer::AddrInfo;
using core::peer::ID;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// "/v/<name>": the value is a decimal sequence number; the highest wins.
class SequenceValidator final : public record::Validator {
 public:
  static std::optional<uint64_t> Seq(platform::ByteView v) {
    uint64_t n = 0;
    auto s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  }
  platform::Result<void> Validate(std::string_view, platform::ByteView value) override {
    if (!Seq(value)) return platform::Err("not a sequence number");
    return {};
  }
  platform::Result<int> Select(std::string_view, const std::vector<platform::Bytes>& values) override {
    int best = 0;
    for (size_t i = 1; i < values.size(); ++i)
      if (*Seq(values[i]) > *Seq(values[size_t(best)])) best = int(i);
    return best;
  }
};

std::shared_ptr<record::NamespacedValidator> Validators() {
  auto v = std::make_shared<record::NamespacedValidator>();
  v->namespaces["pk"] = std::make_shared<record::PublicKeyValidator>();
  v->namespaces["v"] = std::make_shared<SequenceValidator>();
  v->namespaces["ipns"] = std::make_shared<ipns::Validator>();
  return v;
}

struct Node {
  explicit Node(ModeOpt mode = ModeOpt::ModeServer, std::vector<AddrInfo> bootstrap = {},
                std::function<void(Config&)> tune = nullptr)
      : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    host = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    Config cfg;
    cfg.Mode = mode;
    cfg.Validator = Validators();
    cfg.BootstrapPeers = std::move(bootstrap);
    cfg.AutoRefresh = false;  // the tests bootstrap when they choose
    cfg.Datastore = ds;
    cfg.RequestTimeout = 5s;
    if (tune) tune(cfg);
    dht = *IpfsDHT::New(host, cfg);
  }
  ~Node() {
    dht->Close();
    (void)host->Close();
  }
  AddrInfo Info() const { return {n.id, n.sw->ListenAddresses()}; }

  swarm::testing::Node n;
  std::shared_ptr<platform::datastore::MapDatastore> ds = std::make_shared<platform::datastore::MapDatastore>();
  std::shared_ptr<host::basic::BasicHost> host;
  std::shared_ptr<IpfsDHT> dht;
};

platform::cid::Cid CidOf(std::string_view data) {
  auto mh = platform::multiformats::Sum(platform::AsBytes(data), platform::multiformats::kSha2_256);
  return *platform::cid::Cid::NewV1(0x55, *mh);
}

core::routing::Option Offline() {
  return [](core::routing::Options& o) -> platform::Result<void> {
    o.Offline = true;
    return {};
  };
}

std::string PkKey(const swarm::testing::Node& n) { return "/pk/" + n.id.raw(); }

// A line of `count` servers, each bootstrapped from the one before, then a second round so that
// the first ones learn of the later ones too.
std::vector<std::unique_ptr<Node>> Line(size_t count) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (size_t i = 0; i < count; ++i) {
    std::vector<AddrInfo> boot;
    if (i > 0) boot.push_back(nodes.back()->Info());
    nodes.push_back(std::make_unique<Node>(ModeOpt::ModeServer, boot));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 1; i < count; ++i) {
      auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 60s);
      auto r = nodes[i]->dht->Bootstrap(ctx);
      cancel();
      EXPECT_TRUE(r) << "node " << i << ": " << r.error().Text();
    }
  }
  return nodes;
}

TEST(DhtNetwork, TenHostsInALineFindPeersProvidersAndValues) {
  auto nodes = Line(10);
  cc::Context bg = cc::Background();
  for (size_t i = 0; i < nodes.size(); ++i)
    EXPECT_GE(nodes[i]->dht->RoutingTable().Size(), 3u) << "node " << i << " knows too few peers";

  // FindPeer from one end to the other, and to every node from the middle.
  {
    auto got = nodes[0]->dht->FindPeer(bg, nodes[9]->n.id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->ID, nodes[9]->n.id);
    EXPECT_FALSE(got->Addrs.empty());
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i == 5) continue;
      auto r = nodes[5]->dht->FindPeer(bg, nodes[i]->n.id);
      EXPECT_TRUE(r) << "node " << i;
    }
  }

  // Provide at one end, find from every node.
  auto c = CidOf("some block");
  ASSERT_TRUE(nodes[9]->dht->Provide(bg, c, true));
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto [ctx, cancel] = cc::WithTimeout(bg, 30s);
    auto ch = nodes[i]->dht->FindProvidersAsync(ctx, c, 1);
    auto [info, ok] = ch.Recv();
    cancel();
    ASSERT_TRUE(ok) << "node " << i << " found no provider";
    EXPECT_EQ(info.ID, nodes[9]->n.id);
    EXPECT_FALSE(info.Addrs.empty());
  }
  // Content nobody provides ends with a closed channel.
  {
    auto ch = nodes[3]->dht->FindProvidersAsync(bg, CidOf("nobody has this"), 1);
    auto [info, ok] = ch.Recv();
    EXPECT_FALSE(ok);
  }

  // A "/pk" value published by its owner resolves everywhere.
  {
    auto pub = core::crypto::MarshalPublicKey(*nodes[2]->n.key->GetPublic());
    ASSERT_TRUE(pub);
    ASSERT_TRUE(nodes[2]->dht->PutValue(bg, PkKey(nodes[2]->n), *pub));
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto v = nodes[i]->dht->GetValue(bg, PkKey(nodes[2]->n), {Quorum(2)});
      ASSERT_TRUE(v) << "node " << i << ": " << v.error().Text();
      EXPECT_EQ(*v, *pub);
    }
    // Someone else's key under that name is refused locally and by the network.
    auto other = core::crypto::MarshalPublicKey(*nodes[3]->n.key->GetPublic());
    EXPECT_FALSE(nodes[3]->dht->PutValue(bg, PkKey(nodes[2]->n), *other));
    EXPECT_TRUE(nodes[4]->dht->GetValue(bg, "/pk/nothing-here").error().Is(core::routing::ErrNotFound()));
  }

  // A name record: found everywhere, and a newer one wins over the older one everywhere.
  {
    auto record = [&](uint64_t seq, const std::string& path) {
      auto e = ipns::Create(*nodes[6]->n.key, platform::AsBytes(path), seq,
                            platform::gotext::Time::Now().Add(int64_t(3600) * 1000000000));
      return e->Marshal();
    };
    const std::string name = ipns::RecordKey(nodes[6]->n.id);
    auto older = record(1, "/ipfs/older"), newer = record(2, "/ipfs/newer");
    ASSERT_TRUE(nodes[6]->dht->PutValue(bg, name, older));
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto v = nodes[i]->dht->GetValue(bg, name, {Quorum(2)});
      ASSERT_TRUE(v) << "node " << i << ": " << v.error().Text();
      EXPECT_EQ(*v, older) << "node " << i;
    }
    ASSERT_TRUE(nodes[7]->dht->PutValue(bg, name, newer));
    EXPECT_TRUE(nodes[6]->dht->PutValue(bg, name, older).error().Is(ErrOlderValue()));
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto v = nodes[i]->dht->GetValue(bg, name);
      ASSERT_TRUE(v) << "node " << i << ": " << v.error().Text();
      EXPECT_EQ(*v, newer) << "node " << i;
    }
    // A record signed by another key under this name is refused.
    auto forged = ipns::Create(*nodes[7]->n.key, platform::AsBytes("/ipfs/forged"), 9,
                               platform::gotext::Time::Now().Add(int64_t(3600) * 1000000000));
    EXPECT_FALSE(nodes[7]->dht->PutValue(bg, name, forged->Marshal()));
  }

  // A newer value wins over an older one everywhere, and may not be replaced by it.
  {
    ASSERT_TRUE(nodes[1]->dht->PutValue(bg, "/v/name", platform::ToBytes("1")));
    ASSERT_TRUE(nodes[8]->dht->PutValue(bg, "/v/name", platform::ToBytes("2")));
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto v = nodes[i]->dht->GetValue(bg, "/v/name");
      ASSERT_TRUE(v) << "node " << i << ": " << v.error().Text();
      EXPECT_EQ(*v, platform::ToBytes("2")) << "node " << i;
    }
    EXPECT_TRUE(nodes[1]->dht->PutValue(bg, "/v/name", platform::ToBytes("1")).error().Is(ErrOlderValue()));
    EXPECT_FALSE(nodes[1]->dht->PutValue(bg, "/v/name", platform::ToBytes("not a number")));

    // A newer value that only one node holds wins the next lookup, and that lookup corrects
    // every holder of the older one.
    ASSERT_TRUE(nodes[0]->dht->PutValue(bg, "/v/name", platform::ToBytes("3"), {Offline()}));
    auto v = nodes[4]->dht->GetValue(bg, "/v/name");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, platform::ToBytes("3"));
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_TRUE(Eventually([&] {
        auto v = nodes[i]->dht->GetValue(bg, "/v/name", {Offline()});
        return v && *v == platform::ToBytes("3");
      })) << "node " << i << " still holds the older value";
    }
  }
}

// Writes raw frames to a server's DHT protocol and reads its answer, if any.
struct RawStream {
  RawStream(Node& from, Node& to) {
    from.host->Peerstore().AddAddrs(to.n.id, to.n.sw->ListenAddresses(), core::peerstore::PermanentAddrTTL);
    auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                         from.host->NewStream(cc::Background(), to.n.id, {ProtocolDHT}));
    EXPECT_TRUE(s) << s.error().Text();
    stream = *s;
  }
  platform::Result<void> Write(platform::ByteView b) {
    auto w = stream->Write(b);
    if (!w) return std::unexpected(w.error());
    return {};
  }
  platform::Result<void> Send(const pb::Message& m) {
    platform::Bytes frame;
    platform::net::AppendVarintMessage(frame, *m.Marshal());
    return Write(frame);
  }
  platform::Result<pb::Message> Recv() {
    auto in = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                          platform::net::ReadVarintMessage(*stream, pb::MaxMessageSize,
                                                           std::chrono::system_clock::now() + 10s));
    if (!in) return std::unexpected(in.error());
    pb::Message m;
    if (auto r = pb::Decode(m, *in); !r) return std::unexpected(r.error());
    return m;
  }
  network::StreamPtr stream;
};

TEST(DhtNetwork, ForgedInvalidAndGarbageRequestsChangeNothing) {
  Node server, asker, victim;
  const auto cid = CidOf("forged");
  platform::Bytes mh(cid.Hash().begin(), cid.Hash().end());

  // Several requests on one stream; a provider record naming another peer is dropped, one
  // naming the sender is kept.
  {
    RawStream rs(asker, server);
    pb::Message ping = pb::Message::New(pb::MessageType::PING, {});
    ASSERT_TRUE(rs.Send(ping));
    auto r = rs.Recv();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->type, pb::MessageType::PING);

    pb::Message forged = pb::Message::New(pb::MessageType::ADD_PROVIDER, mh);
    forged.providerPeers.push_back(pb::Peer::FromAddrInfo(victim.Info(), pb::ConnectionType::CONNECTED));
    ASSERT_TRUE(rs.Send(forged));
    pb::Message honest = pb::Message::New(pb::MessageType::ADD_PROVIDER, mh);
    honest.providerPeers.push_back(pb::Peer::FromAddrInfo(asker.Info(), pb::ConnectionType::CONNECTED));
    ASSERT_TRUE(rs.Send(honest));
    ASSERT_TRUE(rs.Send(ping));
    ASSERT_TRUE(rs.Recv());  // the provider records were handled before the ping's answer
    auto provs = server.dht->ProviderStore().GetProviders(mh);
    ASSERT_TRUE(provs);
    EXPECT_EQ(*provs, std::vector<ID>{asker.n.id});
  }

  // An invalid value is refused: the stream is reset and nothing is stored.
  {
    RawStream rs(asker, server);
    pb::Message put = pb::Message::New(pb::MessageType::PUT_VALUE, platform::AsBytes(PkKey(victim.n)));
    put.record.emplace();
    put.record->key = put.key;
    put.record->value = *core::crypto::MarshalPublicKey(*asker.n.key->GetPublic());
    ASSERT_TRUE(rs.Send(put));
    EXPECT_FALSE(rs.Recv());
    EXPECT_TRUE(server.dht->GetValue(cc::Background(), PkKey(victim.n), {Offline()}).error().Is(core::routing::ErrNotFound()));
  }

  // A declared length past the limit, and garbage in a frame of fitting length, end the stream
  // without the server buffering what was declared.
  for (int kind = 0; kind < 2; ++kind) {
    RawStream rs(asker, server);
    platform::Bytes frame;
    if (kind == 0) {
      platform::encoding::PutUvarint(frame, uint64_t(1) << 40);  // a terabyte, then 16 bytes
      frame.insert(frame.end(), 16, 0x41);
    } else {
      platform::net::AppendVarintMessage(frame, platform::Bytes{0xff, 0xff, 0xff, 0xff, 0x0f, 0x01});
    }
    ASSERT_TRUE(rs.Write(frame));
    EXPECT_FALSE(rs.Recv()) << "kind " << kind;
  }

  // The server still answers.
  {
    RawStream rs(asker, server);
    ASSERT_TRUE(rs.Send(pb::Message::New(pb::MessageType::PING, {})));
    EXPECT_TRUE(rs.Recv());
  }
}

// `n` distinct loopback addresses, the `round`th set: no two rounds share one.
std::vector<multiaddr::Multiaddr> ManyAddrs(int round, size_t n) {
  std::vector<multiaddr::Multiaddr> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(multiaddr::StringCast("/ip4/127." + std::to_string(round) + "." + std::to_string(i / 250) + "." +
                                        std::to_string(i % 250) + "/tcp/4001"));
  }
  return out;
}

// The sender announces itself as the provider of a new key, naming `addrs` as its own, then
// pings: the answer comes once the record has been handled.
void AnnounceWithAddrs(RawStream& rs, const Node& sender, const platform::Bytes& key,
                       std::vector<multiaddr::Multiaddr> addrs) {
  pb::Message add = pb::Message::New(pb::MessageType::ADD_PROVIDER, key);
  add.providerPeers.push_back(
      pb::Peer::FromAddrInfo(AddrInfo{sender.n.id, std::move(addrs)}, pb::ConnectionType::CONNECTED));
  ASSERT_TRUE(rs.Send(add));
  ASSERT_TRUE(rs.Send(pb::Message::New(pb::MessageType::PING, {})));
  ASSERT_TRUE(rs.Recv());
}

bool Contains(const std::vector<multiaddr::Multiaddr>& v, const multiaddr::Multiaddr& a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

// Every provider record names its sender's addresses, which the server keeps for the provider
// address TTL. Records that each name hundreds of new addresses leave the sender at the peer
// store's bound, the newest record's addresses among those kept, and every record is stored.
TEST(DhtNetwork, ProviderRecordsNamingEndlessAddressesKeepThePeerStoreBounded) {
  Node server, asker;
  RawStream rs(asker, server);
  auto& ps = server.host->Peerstore();
  // Identify's addresses first, so that none arrives to take a place between a record and the check.
  ASSERT_TRUE(Eventually([&] { return !ps.Addrs(asker.n.id).empty(); })) << "identify gave no listen address";
  for (int round = 0; round < 5; ++round) {
    const auto cid = CidOf("many addresses " + std::to_string(round));
    platform::Bytes mh(cid.Hash().begin(), cid.Hash().end());
    auto addrs = ManyAddrs(round, 500);
    ASSERT_NO_FATAL_FAILURE(AnnounceWithAddrs(rs, asker, mh, addrs));
    auto provs = server.dht->ProviderStore().GetProviders(mh);
    ASSERT_TRUE(provs);
    EXPECT_EQ(*provs, std::vector<ID>{asker.n.id});
    auto kept = ps.Addrs(asker.n.id);
    EXPECT_LE(kept.size(), peerstore::pstoremem::kMaxAddrsPerPeer) << "round " << round;
    EXPECT_TRUE(Contains(kept, addrs.front())) << "round " << round;
  }
}

// A flood of provider addresses never pushes out longer-lived ones: a permanent address added
// by hand and the listen addresses identify gave for the live connection all stay.
TEST(DhtNetwork, ProviderAddressFloodKeepsPermanentAndConnectedAddresses) {
  Node server, asker;
  auto& ps = server.host->Peerstore();
  const auto permanent = multiaddr::StringCast("/ip4/127.255.0.1/tcp/4001");
  ps.AddAddr(asker.n.id, permanent, core::peerstore::PermanentAddrTTL);
  RawStream rs(asker, server);
  ASSERT_TRUE(Eventually([&] { return ps.Addrs(asker.n.id).size() > 1; })) << "identify gave no listen address";
  const auto before = ps.Addrs(asker.n.id);
  for (int round = 0; round < 3; ++round) {
    const auto cid = CidOf("flood " + std::to_string(round));
    platform::Bytes mh(cid.Hash().begin(), cid.Hash().end());
    ASSERT_NO_FATAL_FAILURE(AnnounceWithAddrs(rs, asker, mh, ManyAddrs(round, 500)));
  }
  auto kept = ps.Addrs(asker.n.id);
  EXPECT_EQ(kept.size(), peerstore::pstoremem::kMaxAddrsPerPeer);
  for (const auto& a : before) EXPECT_TRUE(Contains(kept, a)) << a.String();
  EXPECT_TRUE(Contains(kept, permanent));
}

TEST(DhtNetwork, ClientModeAsksAndIsNeverAsked) {
  auto nodes = Line(3);
  Node client(ModeOpt::ModeClient, {nodes[0]->Info()});
  cc::Context bg = cc::Background();
  ASSERT_TRUE(client.dht->Bootstrap(bg));
  EXPECT_GE(client.dht->RoutingTable().Size(), 2u);

  ASSERT_TRUE(nodes[2]->dht->PutValue(bg, "/v/client", platform::ToBytes("7")));
  auto v = client.dht->GetValue(bg, "/v/client");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, platform::ToBytes("7"));

  // Its puts reach the servers, yet none of them holds it in its table or can open its protocol.
  ASSERT_TRUE(client.dht->PutValue(bg, "/v/from-client", platform::ToBytes("1")));
  EXPECT_TRUE(nodes[1]->dht->GetValue(bg, "/v/from-client"));
  // Its provider records have reached every server it sent them to once Provide returns (the
  // end of the request stream never overtakes the request).
  const auto provided = CidOf("provided by the client");
  ASSERT_TRUE(client.dht->Provide(bg, provided, true));
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto provs = nodes[i]->dht->ProviderStore().GetProviders(provided.Hash());
    ASSERT_TRUE(provs) << "node " << i;
    EXPECT_EQ(*provs, std::vector<ID>{client.n.id}) << "node " << i;
  }
  std::this_thread::sleep_for(1s);  // give identify and the servers' checks time to act wrongly
  for (auto& n : nodes) EXPECT_FALSE(n->dht->RoutingTable().Contains(client.n.id));
  nodes[0]->host->Peerstore().AddAddrs(client.n.id, client.n.sw->ListenAddresses(), core::peerstore::PermanentAddrTTL);
  auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                       nodes[0]->host->NewStream(bg, client.n.id, {ProtocolDHT}));
  EXPECT_FALSE(s);
}

// Stored values age out: past the record age they are neither answered nor kept, and the
// pruning pass removes them from the datastore.
TEST(DhtNetwork, RecordsAgeOutAndArePruned) {
  Node n(ModeOpt::ModeServer, {}, [](Config& c) {
    c.MaxRecordAge = 1s;
    c.ProviderCleanupInterval = 300ms;
  });
  ASSERT_TRUE(n.dht->PutValue(cc::Background(), "/v/aging", platform::ToBytes("1"), {Offline()}));
  auto records = [&] {
    platform::datastore::Query q;
    q.Prefix = "/records";
    return (*n.ds->Query(q))->Rest()->size();
  };
  EXPECT_EQ(records(), 1u);
  EXPECT_TRUE(n.dht->GetValue(cc::Background(), "/v/aging", {Offline()}));
  EXPECT_TRUE(Eventually([&] { return records() == 0; })) << "the pruning pass keeps an aged record";
  EXPECT_TRUE(n.dht->GetValue(cc::Background(), "/v/aging", {Offline()}).error().Is(core::routing::ErrNotFound()));
}

// Close ends a lookup that waits on a peer that never answers, long before the request's own
// time-out, and returns once its tasks are done.
TEST(DhtNetwork, CloseEndsWorkInFlight) {
  Node silent;
  // Reads requests and never answers, until the asker gives up on the stream.
  silent.host->SetStreamHandler(ProtocolDHT, [](network::StreamPtr s) -> cc::Task<void> {
    uint8_t buf[256];
    for (;;) {
      auto rd = s->AsyncRead(std::span<uint8_t>(buf));
      platform::Result<size_t> r = co_await std::move(rd);
      if (!r) break;
    }
    (void)s->Reset();
  });
  auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
  auto host = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  Config cfg;
  cfg.AutoRefresh = false;
  cfg.RequestTimeout = 120s;
  auto dht = *IpfsDHT::New(host, cfg);
  host->Peerstore().AddAddrs(silent.n.id, silent.n.sw->ListenAddresses(), core::peerstore::PermanentAddrTTL);
  ASSERT_TRUE(dht->RoutingTable().TryAddPeer(silent.n.id));

  auto started = std::chrono::steady_clock::now();
  std::optional<platform::Result<platform::Bytes>> got;
  std::thread asker([&] { got = dht->GetValue(cc::Background(), "/v/anything"); });
  std::this_thread::sleep_for(300ms);
  dht->Close();
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(dht->GetValue(cc::Background(), "/v/anything"));
  (void)host->Close();
}

// With automatic refresh the node bootstraps at start and again every refresh period: a
// bootstrap peer that left the table comes back at the next refresh, with no call of Bootstrap.
TEST(DhtNetwork, RefreshesAtStartAndEveryPeriod) {
  Node seed;
  Node n(ModeOpt::ModeServer, {seed.Info()}, [](Config& c) {
    c.AutoRefresh = true;
    c.RoutingTableRefreshPeriod = 300ms;
  });
  ASSERT_TRUE(Eventually([&] { return n.dht->RoutingTable().Contains(seed.n.id); })) << "no refresh at start";
  for (int round = 0; round < 2; ++round) {
    n.dht->RoutingTable().RemovePeer(seed.n.id);
    EXPECT_TRUE(Eventually([&] { return n.dht->RoutingTable().Contains(seed.n.id); }))
        << "no refresh after round " << round;
  }
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A hundred peers holding three DHT streams each, every stream answered and left open: the
// server spends coroutines on them, not threads.
// A large request waits for room in its sender's share of the decode budget before its bytes
// are taken off the stream: while the sender's previous request, of the largest size, is let in
// and still arriving, the next stays in its stream's window and its writer waits. Once the first
// ends, the second is read and answered.
TEST(DhtNetwork, ALargeRequestWaitingForItsTurnStaysUnreadOnItsStream) {
  Node server(ModeOpt::ModeServer, {}, [](Config& c) { c.RequestTimeout = 60s; });
  Node asker(ModeOpt::ModeClient);
  const platform::Bytes key(1 << 20, 0x5a);
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, *pb::Message::New(pb::MessageType::PING, key).Marshal());

  // The first: the length of the largest request and a part of its body, then nothing.
  RawStream first(asker, server);
  ASSERT_TRUE(first.stream);
  platform::Bytes largest;
  platform::net::AppendVarintMessage(largest, platform::Bytes(pb::MaxMessageSize, 0));
  ASSERT_TRUE(first.Write(platform::ByteView(largest.data(), 100 * 1024)));
  RawStream second(asker, server);
  ASSERT_TRUE(second.stream);
  std::atomic<bool> written{false};
  platform::Result<void> w;
  std::thread writer([&] {
    w = second.Write(frame);
    written = true;
  });
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(written.load()) << "the waiting request was read whole";
  (void)first.stream->Reset();
  writer.join();
  ASSERT_TRUE(w) << w.error().Text();
  auto answer = second.Recv();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->type, pb::MessageType::PING);
  EXPECT_EQ(answer->key, key);
}

// Askers that write only the length of a request of the largest size, and no body, hold only
// their own hosts' shares of the decode budget, though two of them would fill it: an honest
// large request is answered while they hold (over loopback every asker is a host of its own).
TEST(DhtNetwork, LengthsWithoutBodiesHoldOnlyTheirHostsShare) {
  Node server(ModeOpt::ModeServer, {}, [](Config& c) { c.RequestTimeout = 60s; });
  Node flooderA(ModeOpt::ModeClient), flooderB(ModeOpt::ModeClient), honest(ModeOpt::ModeClient);
  platform::Bytes length;
  platform::encoding::PutUvarint(length, pb::MaxMessageSize);
  std::vector<std::unique_ptr<RawStream>> held;
  for (Node* f : {&flooderA, &flooderB}) {
    held.push_back(std::make_unique<RawStream>(*f, server));
    ASSERT_TRUE(held.back()->stream);
    ASSERT_TRUE(held.back()->Write(length));
  }
  // Time for the server to read the lengths (were they read later, the request would pass anyway).
  std::this_thread::sleep_for(1s);
  const platform::Bytes key(256 * 1024, 0x7b);
  RawStream asker(honest, server);
  ASSERT_TRUE(asker.stream);
  ASSERT_TRUE(asker.Send(pb::Message::New(pb::MessageType::PING, key)));
  auto answer = asker.Recv();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->type, pb::MessageType::PING);
  EXPECT_EQ(answer->key, key);
  for (auto& h : held) (void)h->stream->Reset();
}

TEST(DhtNetwork, HundredsOfInboundStreamsCostNoThreads) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  Node server;
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 0; i < 100; ++i) peers.push_back(std::make_unique<Node>(ModeOpt::ModeClient));
  // Warm the shared pools before counting.
  { RawStream warm(*peers[0], server); }
  size_t before = Threads();
  std::vector<std::unique_ptr<RawStream>> streams;
  for (auto& p : peers) {
    for (int j = 0; j < 3; ++j) {
      auto rs = std::make_unique<RawStream>(*p, server);
      ASSERT_TRUE(rs->stream);
      ASSERT_TRUE(rs->Send(pb::Message::New(pb::MessageType::PING, {})));
      ASSERT_TRUE(rs->Recv());
      streams.push_back(std::move(rs));
    }
  }
  EXPECT_EQ(server.host->Network().Peers().size(), 100u);
  size_t during = Threads();
  EXPECT_LE(during, before + 8) << "threads grew with the peers";
  EXPECT_LT(during, 200u);
  // Every stream is still served: a second request on each is answered.
  for (auto& rs : streams) {
    ASSERT_TRUE(rs->Send(pb::Message::New(pb::MessageType::PING, {})));
    EXPECT_TRUE(rs->Recv());
  }
}

TEST(DhtNetwork, APeerHoldsAtMost64InboundStreamsAndOthersAreStillServed) {
  Node server;
  Node hostile(ModeOpt::ModeClient), other(ModeOpt::ModeClient);
  std::vector<std::unique_ptr<RawStream>> open;
  // Each stream is answered once, so the server surely holds it.
  for (size_t i = 0; i < kMaxInboundStreamsPerPeer; ++i) {
    auto rs = std::make_unique<RawStream>(hostile, server);
    ASSERT_TRUE(rs->stream);
    ASSERT_TRUE(rs->Send(pb::Message::New(pb::MessageType::PING, {})));
    ASSERT_TRUE(rs->Recv()) << "stream " << i;
    open.push_back(std::move(rs));
  }
  // One more from the same peer is reset, whatever it asks.
  {
    RawStream extra(hostile, server);
    ASSERT_TRUE(extra.stream);
    (void)extra.Send(pb::Message::New(pb::MessageType::PING, {}));
    EXPECT_FALSE(extra.Recv()) << "a stream past the bound was answered";
  }
  // Another peer is served as before.
  {
    RawStream rs(other, server);
    ASSERT_TRUE(rs.stream);
    ASSERT_TRUE(rs.Send(pb::Message::New(pb::MessageType::PING, {})));
    EXPECT_TRUE(rs.Recv());
  }
  // So is every stream held, and once one ends the peer may open another.
  for (auto& rs : open) {
    ASSERT_TRUE(rs->Send(pb::Message::New(pb::MessageType::PING, {})));
    ASSERT_TRUE(rs->Recv());
  }
  (void)open.back()->stream->Close();
  open.pop_back();
  EXPECT_TRUE(Eventually([&] {
    RawStream rs(hostile, server);
    if (!rs.stream || !rs.Send(pb::Message::New(pb::MessageType::PING, {}))) return false;
    return rs.Recv().has_value();
  }));
}

}  // namespace
}  // namespace p2p::kaddht
