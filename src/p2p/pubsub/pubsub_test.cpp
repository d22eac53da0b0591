// The flooding router on real hosts over loopback TCP: five hosts in a line deliver every
// message exactly once to every subscriber; unsigned messages are dropped under strict
// verification and taken without it; forged signatures are always dropped; the seen cache
// expires and stays within its capacity; the signature covers what the public form says.
#include "p2p/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "p2p/core/crypto/key.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/varint.h"
#include "platform/net/message.h"

namespace p2p::pubsub {
namespace {

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using core::peer::ID;
namespace network = core::network;

template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

enum class Kind { Flood, Gossip };

struct Node {
  explicit Node(Options opts = {}, Kind kind = Kind::Flood)
      : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    host = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
    ps = kind == Kind::Flood ? *PubSub::NewFloodSub(host, opts) : *PubSub::NewGossipSub(host, opts);
  }
  ~Node() {
    ps->Close();
    (void)host->Close();
  }
  void Connect(Node& to) {
    auto r = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                         host->Connect(cc::Background(), {to.n.id, to.n.sw->ListenAddresses()}));
    ASSERT_TRUE(r) << r.error().Text();
  }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> host;
  std::shared_ptr<PubSub> ps;
};

// What a subscription receives: `want` messages (waiting up to 30 s for them), then whatever
// else arrives within `extra`.
std::vector<MessagePtr> Drain(Subscription& sub, size_t want, std::chrono::milliseconds extra) {
  std::vector<MessagePtr> out;
  while (out.size() < want) {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
    auto [m, ok] = sub.Next(ctx);
    cancel();
    if (!ok) return out;
    out.push_back(m);
  }
  auto wait = extra;
  for (;;) {
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), wait);
    auto [m, ok] = sub.Next(ctx);
    cancel();
    if (!ok) return out;
    out.push_back(m);
  }
}

void FiveHostsInALine(Kind kind) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<Node>(Options{}, kind));
  for (int i = 1; i < 5; ++i) nodes[size_t(i)]->Connect(*nodes[size_t(i - 1)]);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& n : nodes) subs.push_back(*n->ps->Subscribe("topic"));
  auto other = *nodes[2]->ps->Subscribe("other");
  // Each inner node knows both neighbours as subscribers (and, with the mesh, has them in
  // it) before anyone publishes.
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t want = (i == 0 || i == 4) ? 1 : 2;
    ASSERT_TRUE(Eventually([&] {
      return nodes[i]->ps->ListPeers("topic").size() == want &&
             (kind == Kind::Flood || nodes[i]->ps->MeshPeers("topic").size() == want);
    })) << "node " << i;
  }
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < nodes.size(); ++i)
      ASSERT_TRUE(nodes[i]->ps->Publish("topic", platform::AsBytes("m" + std::to_string(i) + "." + std::to_string(round))));

  for (size_t i = 0; i < nodes.size(); ++i) {
    std::map<std::string, int> got;
    for (const auto& m : Drain(*subs[i], 15, 300ms)) {
      got[m->Data()]++;
      EXPECT_EQ(m->Topic(), "topic");
      EXPECT_TRUE(VerifySignature(m->Msg));
    }
    EXPECT_EQ(got.size(), 15u) << "node " << i;
    for (const auto& [data, count] : got) EXPECT_EQ(count, 1) << "node " << i << " got " << data << " more than once";
  }
  EXPECT_TRUE(Drain(*other, 0, 100ms).empty());

  // An unsubscribed node is no longer sent the topic's messages.
  subs[4]->Cancel();
  EXPECT_FALSE(subs[4]->Next(cc::Background()).second);
  ASSERT_TRUE(Eventually([&] { return nodes[3]->ps->ListPeers("topic").size() == 1; }));
  ASSERT_TRUE(nodes[0]->ps->Publish("topic", platform::AsBytes("late")));
  EXPECT_EQ(Drain(*subs[3], 1, 300ms).size(), 1u);
}

TEST(FloodSub, FiveHostsInALineDeliverEveryMessageOnce) { FiveHostsInALine(Kind::Flood); }
TEST(GossipSub, FiveHostsInALineDeliverEveryMessageOnce) { FiveHostsInALine(Kind::Gossip); }

// The mesh keeps to its degree, peers outside it learn messages from the IHAVE gossip, a
// publisher outside the topic reaches it through its fanout, and a floodsub-only peer is flooded.
TEST(GossipSub, MeshDegreeGossipFanoutAndFloodPeers) {
  Options opts;
  opts.Gossip.D = 2;
  opts.Gossip.Dlo = 1;
  opts.Gossip.Dhi = 3;
  opts.Gossip.Dlazy = 6;
  opts.Gossip.HeartbeatInterval = 200ms;
  // Announced for 40 heartbeats: on a loaded machine a spoke's IWANT can come several
  // heartbeats after the message was first announced.
  opts.Gossip.HistoryLength = 50;
  opts.Gossip.HistoryGossip = 40;
  // A hub and six spokes, all subscribed; one more spoke only publishes; one speaks floodsub.
  Node hub(opts, Kind::Gossip);
  std::vector<std::unique_ptr<Node>> spokes;
  for (int i = 0; i < 6; ++i) {
    spokes.push_back(std::make_unique<Node>(opts, Kind::Gossip));
    spokes.back()->Connect(hub);
  }
  Node publisher(opts, Kind::Gossip), flood(opts, Kind::Flood);
  publisher.Connect(hub);
  flood.Connect(hub);
  auto hubSub = *hub.ps->Subscribe("t");
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& s : spokes) subs.push_back(*s->ps->Subscribe("t"));
  auto floodSub = *flood.ps->Subscribe("t");
  ASSERT_TRUE(Eventually([&] { return hub.ps->ListPeers("t").size() == 7; }));
  // Grafts from six spokes and the heartbeat's pruning settle the hub's mesh within [Dlo, Dhi].
  ASSERT_TRUE(Eventually([&] {
    auto n = hub.ps->MeshPeers("t").size();
    return n >= 1 && n <= 3;
  }));
  for (auto& s : spokes) ASSERT_TRUE(Eventually([&] { return s->ps->MeshPeers("t").size() <= 1; }));

  ASSERT_TRUE(publisher.ps->Publish("t", platform::AsBytes("from outside")));
  EXPECT_EQ(Drain(*hubSub, 1, 100ms).size(), 1u);
  EXPECT_EQ(Drain(*floodSub, 1, 100ms).size(), 1u) << "a floodsub peer is flooded";
  // Spokes outside the hub's mesh get the message through IHAVE and IWANT.
  for (size_t i = 0; i < spokes.size(); ++i) EXPECT_EQ(Drain(*subs[i], 1, 100ms).size(), 1u) << "spoke " << i;
  EXPECT_TRUE(publisher.ps->MeshPeers("t").empty());
}

// RPCs written straight onto one router stream, in order, as another implementation would:
// one RPC per message.
void Inject(Node& from, Node& to, const std::vector<pb::Message>& ms) {
  from.Connect(to);
  auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                       from.host->NewStream(cc::Background(), to.n.id, {FloodSubID}));
  ASSERT_TRUE(s) << s.error().Text();
  platform::Bytes frames;
  for (const auto& m : ms) {
    pb::RPC rpc;
    rpc.publish.push_back(m);
    platform::net::AppendVarintMessage(frames, *rpc.Marshal());
  }
  ASSERT_TRUE((*s)->Write(frames));
  (void)(*s)->Close();
}

pb::Message Signed(const swarm::testing::Node& author, const std::string& data) {
  pb::Message m;
  m.from = author.id.Marshal();
  m.data = platform::ToBytes(data);
  m.seqno = {0, 0, 0, 0, 0, 0, 0, 1};
  m.topicIDs = {"t"};
  m.signature = *author.key->Sign(SignedBytes(m));
  return m;
}

// A message of `author` with its own sequence number, so that the seen cache keeps each.
pb::Message SignedSeq(const swarm::testing::Node& author, const std::string& data, uint8_t seq) {
  pb::Message m;
  m.from = author.id.Marshal();
  m.data = platform::ToBytes(data);
  m.seqno = {0, 0, 0, 0, 0, 0, 1, seq};
  m.topicIDs = {"t"};
  m.signature = *author.key->Sign(SignedBytes(m));
  return m;
}

// A stream of `from` to `to`'s router, kept open by the test.
network::StreamPtr OpenRaw(Node& from, Node& to) {
  auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                       from.host->NewStream(cc::Background(), to.n.id, {FloodSubID}));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

platform::Bytes FrameOf(const pb::Message& m) {
  pb::RPC rpc;
  rpc.publish.push_back(m);
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, *rpc.Marshal());
  return frame;
}

// Peer IDs are free, but each peer's streams to the router are few: one more than the bound is
// reset and what it carries is not taken, while the peer's streams within the bound go on, and
// one that ends makes room for another.
TEST(FloodSub, APeerHoldsOnlyAFewStreamsToTheRouter) {
  Node receiver, sender;
  auto sub = *receiver.ps->Subscribe("t");
  auto own = *sender.ps->Subscribe("x");
  sender.Connect(receiver);
  // The sender's router has its stream to the receiver: the first of the bound.
  ASSERT_TRUE(Eventually([&] { return receiver.ps->ListPeers("x").size() == 1; }));
  std::vector<network::StreamPtr> held;
  for (size_t i = 1; i < PubSub::kMaxInboundStreamsPerPeer; ++i) {
    held.push_back(OpenRaw(sender, receiver));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->Write(FrameOf(SignedSeq(sender.n, "held", uint8_t(i)))));
    auto got = Drain(*sub, 1, 0ms);
    ASSERT_EQ(got.size(), 1u) << "stream " << i;
  }
  auto extra = OpenRaw(sender, receiver);
  ASSERT_TRUE(extra);
  (void)extra->Write(FrameOf(SignedSeq(sender.n, "past the bound", 100)));
  (void)extra->SetReadDeadline(std::chrono::system_clock::now() + 20s);
  uint8_t b;
  EXPECT_FALSE(extra->Read(std::span<uint8_t>(&b, 1)));
  // Held streams still carry messages.
  ASSERT_TRUE(held[0]->Write(FrameOf(SignedSeq(sender.n, "still held", 101))));
  ASSERT_TRUE(sender.ps->Publish("t", platform::AsBytes("published")));
  auto got = Drain(*sub, 2, 200ms);
  ASSERT_EQ(got.size(), 2u) << "the stream past the bound was taken, or a held one was not";
  for (const auto& m : got) EXPECT_NE(m->Data(), "past the bound");
  // One ends (the router resets it after its end), and a new stream is taken.
  (void)held[1]->Close();
  (void)held[1]->SetReadDeadline(std::chrono::system_clock::now() + 20s);
  (void)held[1]->Read(std::span<uint8_t>(&b, 1));
  ASSERT_TRUE(Eventually([&] {
    auto again = OpenRaw(sender, receiver);
    if (!again || !again->Write(FrameOf(SignedSeq(sender.n, "again", 102)))) return false;
    (void)again->Close();
    return !Drain(*sub, 0, 500ms).empty();
  }));
}

// A large RPC waits for room in its host's share of the decode budget before its body is read:
// a peer whose share is held by two RPCs of the largest size, their bodies cut short, has a
// third large one left unread (its small ones still pass), while another peer's large RPC is
// taken at once. When one of the two ends, the waiting one is taken.
TEST(FloodSub, ALargeRpcWaitsForItsHostsShareAndOthersAreNotHeldUp) {
  Node receiver, flooder, honest;
  auto sub = *receiver.ps->Subscribe("t");
  flooder.Connect(receiver);
  honest.Connect(receiver);
  ASSERT_EQ(PubSub::kDecodeShare, 2 * Options{}.MaxMessageSize) << "two of the largest fill a share";
  // The flooder's own router knows the receiver's topic: its small messages go on its stream.
  ASSERT_TRUE(Eventually([&] { return flooder.ps->ListPeers("t").size() == 1; }));
  platform::Bytes length;
  platform::encoding::PutUvarint(length, Options{}.MaxMessageSize);
  const platform::Bytes part(100 * 1024, 0x11);
  std::vector<network::StreamPtr> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(OpenRaw(flooder, receiver));
    ASSERT_TRUE(holding.back());
    ASSERT_TRUE(holding.back()->Write(length));
    ASSERT_TRUE(holding.back()->Write(part));
  }
  // A small one passes.
  ASSERT_TRUE(flooder.ps->Publish("t", platform::AsBytes("small")));
  ASSERT_EQ(Drain(*sub, 1, 0ms).size(), 1u);
  // The large one (some 150 KiB, within one stream's window) waits unread.
  const std::string bulk(150 * 1024, 'b');
  auto large = OpenRaw(flooder, receiver);
  ASSERT_TRUE(large);
  ASSERT_TRUE(large->Write(FrameOf(SignedSeq(flooder.n, bulk, 2))));
  ASSERT_TRUE(flooder.ps->Publish("t", platform::AsBytes("small after")));
  // Another peer's large message is taken meanwhile.
  auto other = OpenRaw(honest, receiver);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write(FrameOf(SignedSeq(honest.n, bulk + "honest", 1))));
  std::set<std::string> seen;
  while (!seen.count("small after") || !seen.count(bulk + "honest")) {
    auto got = Drain(*sub, 1, 0ms);
    ASSERT_FALSE(got.empty()) << "the small or the other peer's large message never came";
    for (const auto& m : got) seen.insert(m->Data());
  }
  for (const auto& m : Drain(*sub, 0, 300ms)) seen.insert(m->Data());
  EXPECT_FALSE(seen.count(bulk)) << "the large RPC was read though its host's share was held";
  // One of the two ends: the waiting one is taken.
  (void)holding[0]->Reset();
  auto got = Drain(*sub, 1, 0ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Data(), bulk);
}

TEST(FloodSub, SignaturesAndStrictVerification) {
  struct Case {
    const char* name;
    bool strict;
    std::function<pb::Message(const swarm::testing::Node&)> make;
    bool delivered;
  } cases[] = {
      {"signed", true, [](const auto& a) { return Signed(a, "ok"); }, true},
      {"unsigned, strict", true,
       [](const auto& a) {
         auto m = Signed(a, "unsigned");
         m.signature.clear();
         return m;
       },
       false},
      {"unsigned, not strict", false,
       [](const auto& a) {
         auto m = Signed(a, "unsigned");
         m.signature.clear();
         return m;
       },
       true},
      {"data changed after signing", false,
       [](const auto& a) {
         auto m = Signed(a, "original");
         m.data = platform::ToBytes("changed");
         return m;
       },
       false},
      {"someone else's key", false,
       [](const auto& a) {
         auto m = Signed(a, "x");
         auto other = core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
         m.key = *core::crypto::MarshalPublicKey(*other->GetPublic());
         return m;
       },
       false},
      {"no topic", false,
       [](const auto& a) {
         auto m = Signed(a, "x");
         m.topicIDs.clear();
         m.signature = *a.key->Sign(SignedBytes(m));
         return m;
       },
       false},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.StrictVerification = c.strict;
    Node receiver(opts), sender;
    auto sub = *receiver.ps->Subscribe("t");
    // A signed control message after it on the same stream: once that arrives, the first one
    // was handled (a stream's messages are handled in order; two streams' are not).
    auto marker = Signed(sender.n, "marker");
    marker.seqno[7] = 2;
    marker.signature = *sender.n.key->Sign(SignedBytes(marker));
    Inject(sender, receiver, {c.make(sender.n), marker});
    std::vector<std::string> got;
    for (;;) {
      auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 10s);
      auto [m, ok] = sub->Next(ctx);
      cancel();
      ASSERT_TRUE(ok) << c.name << ": the marker never came";
      if (m->Data() == "marker") break;
      got.push_back(m->Data());
    }
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << c.name;
  }
}

TEST(FloodSub, SeenCacheExpiresAndStaysWithinCapacity) {
  SeenCache ttl(50ms, 100);
  EXPECT_TRUE(ttl.Add("a"));
  EXPECT_FALSE(ttl.Add("a"));
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(ttl.Has("a"));
  EXPECT_TRUE(ttl.Add("a"));

  SeenCache cap(1h, 3);
  for (const char* id : {"1", "2", "3", "4"}) EXPECT_TRUE(cap.Add(id));
  EXPECT_EQ(cap.Size(), 3u);
  EXPECT_FALSE(cap.Has("1")) << "the oldest goes first";
  EXPECT_TRUE(cap.Has("4"));
}

TEST(FloodSub, SignedBytesAndIds) {
  pb::Message m;
  m.from = {0x00, 0x01, 0x02};
  m.data = platform::ToBytes("d");
  m.seqno = {0, 0, 0, 0, 0, 0, 0, 5};
  m.topicIDs = {"t"};
  m.signature = {9, 9};
  m.key = {8};
  // "libp2p-pubsub:" then from, data, seqno and topic in field order; signature and key left out.
  platform::Bytes want = platform::ToBytes("libp2p-pubsub:");
  for (int b : {0x0a, 0x03, 0x00, 0x01, 0x02, 0x12, 0x01, 0x64, 0x1a, 0x08, 0, 0, 0, 0, 0, 0, 0, 5,
                    0x22, 0x01, 0x74})
    want.push_back(uint8_t(b));
  EXPECT_EQ(SignedBytes(m), want);
  EXPECT_EQ(MsgID(m), std::string("\x00\x01\x02", 3) + std::string("\0\0\0\0\0\0\0\x05", 8));
}

TEST(FloodSub, MalformedRpcEndsOnlyThatStream) {
  Node receiver, sender;
  auto sub = *receiver.ps->Subscribe("t");
  sender.Connect(receiver);
  auto s = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                       sender.host->NewStream(cc::Background(), receiver.n.id, {FloodSubID}));
  ASSERT_TRUE(s);
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, platform::Bytes{0x12, 0x7f, 0x01});  // a field cut short
  ASSERT_TRUE((*s)->Write(frame));
  uint8_t b;
  EXPECT_FALSE((*s)->Read(std::span<uint8_t>(&b, 1))) << "the receiver resets the stream";
  // The router still takes the sender's messages on a new stream.
  Inject(sender, receiver, {Signed(sender.n, "after")});
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 10s);
  auto [m, ok] = sub->Next(ctx);
  cancel();
  ASSERT_TRUE(ok);
  EXPECT_EQ(m->Data(), "after");
}

// A message whose RPC peers would refuse (above MaxMessageSize) is refused at Publish with a
// clear error: sent, it would make every peer reset its stream, and the router would lose its
// way to all of them. Messages of the largest accepted size and smaller still go through.
TEST(FloodSub, AMessageTooLargeForPeersIsRefusedAndCutsNoOneOff) {
  for (Kind kind : {Kind::Flood, Kind::Gossip}) {
    const char* name = kind == Kind::Flood ? "floodsub" : "gossipsub";
    Node sender({}, kind), receiver({}, kind);
    receiver.Connect(sender);
    auto sub = *receiver.ps->Subscribe("t");
    ASSERT_TRUE(Eventually([&] { return sender.ps->ListPeers("t").size() == 1; })) << name;
    const size_t limit = Options{}.MaxMessageSize;
    auto big = sender.ps->Publish("t", platform::Bytes(limit, 'x'));
    ASSERT_FALSE(big) << name;
    EXPECT_EQ(big.error().Text(), "pubsub: message too large") << name;
    // The largest data that fits: the RPC's own fields and the signature take a few hundred bytes.
    ASSERT_TRUE(sender.ps->Publish("t", platform::Bytes(limit - 1024, 'y'))) << name;
    ASSERT_TRUE(sender.ps->Publish("t", platform::AsBytes("small"))) << name;
    auto got = Drain(*sub, 2, 100ms);
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0]->Msg.data.size(), limit - 1024) << name;
    EXPECT_EQ(got[1]->Data(), "small") << name;
  }
}

// A subscription change must reach every peer even when that peer's queue is full: dropped, the
// peer would never learn of it while the connection lasts, and never send the topic's messages.
// The peer here reads nothing of the router's stream until the router has filled its queue with
// messages it cannot write yet and then joined a second topic.
TEST(FloodSub, ASubscriptionChangeReachesAPeerWhoseQueueWasFull) {
  Options opts;
  opts.PeerQueueSize = 1;
  Node router(opts);
  // The router is in a topic from the start, so its stream opens with a first RPC that names it.
  // A router in no topic writes nothing at first, and a stream opened for a protocol the peer is
  // known to speak (once identify has told) reaches the peer only with its first bytes: under
  // load, identify could finish before the router opened its stream, and the peer saw none.
  auto first = *router.ps->Subscribe("first");
  auto n = swarm::testing::MakeNode(swarm::testing::Security::Plaintext);
  auto slow = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  auto held = cc::Chan<core::network::StreamPtr>::Make(1);
  slow->SetStreamHandler(FloodSubID, [held](core::network::StreamPtr s) -> cc::Task<void> {
    held.TrySend(std::move(s));  // kept unread until the test reads it
    co_return;
  });
  auto c = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                       slow->Connect(cc::Background(), {router.n.id, router.n.sw->ListenAddresses()}));
  ASSERT_TRUE(c) << c.error().Text();
  // The slow peer joins "busy" on a stream of its own.
  auto own = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                         slow->NewStream(cc::Background(), router.n.id, {FloodSubID}));
  ASSERT_TRUE(own) << own.error().Text();
  pb::RPC join;
  join.subscriptions.push_back(pb::SubOpts{true, "busy", {}});
  platform::Bytes frame;
  platform::net::AppendVarintMessage(frame, *join.Marshal());
  ASSERT_TRUE((*own)->Write(frame));
  ASSERT_TRUE(Eventually([&] { return router.ps->ListPeers("busy").size() == 1; }));
  core::network::StreamPtr stream;
  ASSERT_TRUE(Eventually([&] {
    if (auto r = held.TryRecv()) stream = r->value;
    return stream != nullptr;
  })) << "the router opened no stream to the peer";

  // Each message is larger than the stream's flow-control window: the first cannot be written
  // until the peer reads, the next fills the queue, the rest are dropped.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(router.ps->Publish("busy", platform::Bytes(512 << 10, uint8_t('a' + i))));
  auto late = *router.ps->Subscribe("late");
  auto left = *router.ps->Subscribe("left");
  left->Cancel();

  // Now the peer reads: the router's subscription to "late" arrives, and "left" ends unsubscribed.
  std::map<std::string, bool> subscribed;
  while (!subscribed.count("late") || !subscribed.count("left") || subscribed["left"]) {
    auto in = cc::RunSync(cc::ExecutorPool::Network().Executor(),
                          platform::net::ReadVarintMessage(*stream, opts.MaxMessageSize,
                                                           std::chrono::system_clock::now() + 20s));
    ASSERT_TRUE(in) << "the peer never learnt of the router's topics: " << in.error().Text();
    pb::RPC rpc;
    ASSERT_TRUE(pb::Decode(rpc, *in));
    for (const auto& sub : rpc.subscriptions) subscribed[sub.topicid] = sub.subscribe;
  }
  EXPECT_TRUE(subscribed["late"]);
  (void)slow->Close();
}

// A message may carry several topics; peers outside the mesh of any of them hear of it in that
// topic's IHAVE gossip. Here it names "other" first and the spokes' topic second, and three of
// the four spokes are outside the hub's mesh of one peer (the spokes never graft themselves).
TEST(GossipSub, GossipAnnouncesAMessageUnderEachOfItsTopics) {
  Options hubOpts;
  hubOpts.Gossip.D = 1;
  hubOpts.Gossip.Dlo = 1;
  hubOpts.Gossip.Dhi = 1;
  hubOpts.Gossip.HeartbeatInterval = 200ms;
  hubOpts.Gossip.HistoryLength = 50;  // announced long enough for a loaded machine
  hubOpts.Gossip.HistoryGossip = 40;
  Options spokeOpts = hubOpts;
  spokeOpts.Gossip.Dlo = 0;
  Node hub(hubOpts, Kind::Gossip), author;
  std::vector<std::unique_ptr<Node>> spokes;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 4; ++i) {
    spokes.push_back(std::make_unique<Node>(spokeOpts, Kind::Gossip));
    spokes.back()->Connect(hub);
    subs.push_back(*spokes.back()->ps->Subscribe("t"));
  }
  // The hub joins last, knowing the four, and grafts one of them.
  ASSERT_TRUE(Eventually([&] { return hub.ps->ListPeers("t").size() == 4; }));
  auto hubSub = *hub.ps->Subscribe("t");
  ASSERT_EQ(hub.ps->MeshPeers("t").size(), 1u);
  auto m = Signed(author.n, "two topics");
  m.topicIDs = {"other", "t"};
  m.signature = *author.n.key->Sign(SignedBytes(m));
  Inject(author, hub, {m});
  ASSERT_EQ(Drain(*hubSub, 1, 0ms).size(), 1u);
  EXPECT_EQ(hub.ps->MeshPeers("t").size(), 1u);
  for (size_t i = 0; i < spokes.size(); ++i) {
    auto got = Drain(*subs[i], 1, 0ms);
    ASSERT_EQ(got.size(), 1u) << "spoke " << i << " never heard of the message";
    EXPECT_EQ(got[0]->Data(), "two topics");
  }
}

}  // namespace
}  // namespace p2p::pubsub
