// Publish-subscribe over the host: the flooding router ("/floodsub/1.0.0") and the mesh router
// ("/meshsub/1.0.0", which also floods peers that speak only the first). Every peer that
// speaks the protocol gets one outbound stream, opened when it connects, on which we announce
// our topics and forward messages; a peer's own stream to us tells us its topics and brings
// its messages. A message goes to our subscribers of its topics and on to every peer
// subscribed to one of them, except the one it came from and its author.
//
// Messages are signed by their author over "libp2p-pubsub:" and the message without its
// signature and key (on unless SignMessages is off). A signature that does not verify always
// drops the message; with StrictVerification an unsigned one is dropped too. A seen-message
// cache (author and sequence number, kept SeenTTL) makes each message delivered and forwarded
// once. Bad input is dropped with a log line: an RPC above MaxMessageSize or one that does not
// decode ends that peer's stream.
//
// Peer IDs cost nothing, so what peers' RPCs cost while decoded is bounded across them: a peer
// holds at most kMaxInboundStreamsPerPeer streams to us (a further one is reset), and an RPC of
// MessageBudget::kUnit or more takes its room in its remote host's share (kDecodeShare) before
// its body is read, which must then arrive within kBodyTimeout, and in the budget of all peers
// (kDecodeBudget) once all of its bytes are in, until handled. An RPC that finds no room within
// kDecodeBudgetWait ends its stream (the peer opens a new one to go on).
//
// Per-peer outbound queues hold at most PeerQueueSize RPCs (more are dropped, except our
// subscription changes, which wait for room so that no peer misses one), subscriptions
// at most SubscriptionBuffer messages (more are dropped for that subscriber). Every stream
// reader and writer is a coroutine on the network pool. Close ends them all and waits; the
// host must outlive the router. All calls are thread-safe.
//
// With a discovery (DiscoveryOptions::Discovery), a topic joined is advertised under the
// namespace "floodsub:<topic>" for as long as it stays joined, again each time the granted
// time has passed (and DiscoveryOptions::AdvertiseRetry after a failure); and while a joined
// topic has fewer peers than the router wants, the peers found under that namespace are
// connected through a backoff connector, so one peer is tried at most once per its backoff
// delay however often the search hands it over. Advertising, searching and connecting are
// tasks of the router, ended and awaited by Close; the discovery's calls (which may block on
// the routing) run on the blocking pool, at most four of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/core/host/host.h"
#include "p2p/core/network/peer_stream_counts.h"
#include "p2p/discovery/backoffconnector.h"
#include "p2p/discovery/discovery.h"
#include "p2p/pubsub/pb/rpc.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/log/logger.h"
#include "platform/net/message_budget.h"

namespace p2p::pubsub {

inline constexpr char FloodSubID[] = "/floodsub/1.0.0";
inline constexpr char GossipSubID[] = "/meshsub/1.0.0";
inline constexpr char SignPrefix[] = "libp2p-pubsub:";

// The mesh router's parameters, as the public protocol gives them.
struct GossipParams {
  size_t D = 6;     // mesh degree
  size_t Dlo = 4;   // below this the heartbeat grafts
  size_t Dhi = 12;  // above this it prunes
  size_t Dlazy = 6; // peers told what we have, per topic and heartbeat
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(1);
  size_t HistoryLength = 5;  // heartbeat windows of messages kept for IWANT
  size_t HistoryGossip = 3;  // of those, the windows announced in IHAVE
  std::chrono::nanoseconds FanoutTTL = std::chrono::seconds(60);
  size_t MaxIHaveLength = 5000;  // message IDs taken from one IHAVE
};

// Topics are advertised and searched under this prefix followed by the topic.
inline constexpr char DiscoveryPrefix[] = "floodsub:";
// A flooding router's topic with fewer peers than this looks for more.
inline constexpr size_t FloodSubTopicSearchSize = 5;

struct DiscoveryOptions {
  // Advertises and finds topic peers; none: the router relies on the peers it meets.
  std::shared_ptr<discovery::Discovery> Discovery;
  // The backoff connector: its cache of peers, the limit of one connection attempt and each
  // peer's backoff (exponential from 10 s to 1 h with full jitter when empty).
  int ConnectorCacheSize = 100;
  std::chrono::nanoseconds ConnectionTimeout = std::chrono::minutes(2);
  discovery::BackoffFactory ConnectorBackoff;
  // How often joined topics are checked for too few peers, and how long one search may take.
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds FindTimeout = std::chrono::seconds(10);
  // The wait before advertising again after a failure.
  std::chrono::nanoseconds AdvertiseRetry = std::chrono::minutes(2);
  // The "discovery" logger.
  platform::log::Logger Log;
};

struct Options {
  GossipParams Gossip;
  DiscoveryOptions Discovery;
  bool SignMessages = true;
  bool StrictVerification = true;
  size_t MaxMessageSize = 1 << 20;
  std::chrono::nanoseconds SeenTTL = std::chrono::seconds(120);
  size_t SeenCapacity = 100000;
  size_t PeerQueueSize = 32;
  size_t SubscriptionBuffer = 32;
  platform::log::Logger Log;
};

// A delivered message and the peer it came from (ourselves for our own).
struct Message {
  pb::Message Msg;
  core::peer::ID ReceivedFrom;
  std::string Topic() const { return Msg.topicIDs.empty() ? std::string() : Msg.topicIDs[0]; }
  std::string Data() const { return std::string(Msg.data.begin(), Msg.data.end()); }
};
using MessagePtr = std::shared_ptr<const Message>;

// The identity of a message: its author's ID bytes followed by its sequence number.
std::string MsgID(const pb::Message& m);
// The bytes a signature covers.
platform::Bytes SignedBytes(const pb::Message& m);
// Checks the signature against the author named in `from` (and the carried key, which must
// belong to that author).
platform::Result<void> VerifySignature(const pb::Message& m);

// Remembers IDs for a while, at most `capacity` of them (the oldest go first). Thread-safe.
class SeenCache {
 public:
  SeenCache(std::chrono::nanoseconds ttl, size_t capacity) : ttl_(ttl), capacity_(capacity) {}
  // True when `id` was not seen within the TTL (it is then remembered).
  bool Add(const std::string& id);
  bool Has(const std::string& id);
  size_t Size();

 private:
  void sweep(std::chrono::steady_clock::time_point now);
  std::chrono::nanoseconds ttl_;
  size_t capacity_;
  std::mutex mu_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> ids_;
};

class PubSub;

class Subscription {
 public:
  const std::string& Topic() const { return topic_; }
  // The next message; false when the subscription was cancelled or `ctx` ended first.
  std::pair<MessagePtr, bool> Next(const platform::concurrency::Context& ctx);
  platform::concurrency::Chan<MessagePtr> Out() const { return ch_; }
  void Cancel();

 private:
  friend class PubSub;
  Subscription(std::weak_ptr<PubSub> ps, std::string topic, size_t buf)
      : ps_(std::move(ps)), topic_(std::move(topic)), ch_(platform::concurrency::Chan<MessagePtr>::Make(buf)) {}
  std::weak_ptr<PubSub> ps_;
  std::string topic_;
  platform::concurrency::Chan<MessagePtr> ch_;
};

class PubSub final : public std::enable_shared_from_this<PubSub>, private core::network::Notifiee {
 public:
  static platform::Result<std::shared_ptr<PubSub>> NewFloodSub(std::shared_ptr<core::host::Host> h, Options opts = {});
  // The mesh router ("/meshsub/1.0.0"): a message goes to the topic's mesh of about D peers,
  // the others hear of it through IHAVE gossip and fetch it with IWANT; peers that speak only
  // floodsub are flooded as before.
  static platform::Result<std::shared_ptr<PubSub>> NewGossipSub(std::shared_ptr<core::host::Host> h, Options opts = {});
  ~PubSub() override;
  static constexpr size_t kMaxInboundStreamsPerPeer = 4;
  static constexpr size_t kDecodeBudget = 8 << 20;
  static constexpr size_t kDecodeShare = 2 << 20;
  static constexpr auto kDecodeBudgetWait = std::chrono::seconds(30);
  static constexpr auto kBodyTimeout = std::chrono::seconds(30);

  platform::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& topic);
  // Signs and sends `data`; refused ("pubsub: message too large") when its RPC would exceed
  // MaxMessageSize, which peers do not take.
  platform::Result<void> Publish(const std::string& topic, platform::ByteView data);
  // Peers known to be subscribed to `topic`, or all peers with a stream when `topic` is empty.
  std::vector<core::peer::ID> ListPeers(const std::string& topic = "");
  std::vector<std::string> GetTopics();
  void Close();

  const core::peer::ID& Self() const { return self_; }
  // The mesh peers of `topic` (gossip only).
  std::vector<core::peer::ID> MeshPeers(const std::string& topic);

 private:
  struct Peer {
    platform::concurrency::Chan<std::shared_ptr<platform::Bytes>> out;
    std::set<std::string> topics;
    bool gossip = false;  // speaks the mesh protocol
    // A message the full queue cannot take is dropped, but a subscription change may not be:
    // the peer would never learn of it. Such changes wait here (the latest state of each
    // topic) until the frames queued before them are written; the writer then sends them.
    // Guarded by mu_, except the flag, which spares the writer the lock while nothing waits.
    std::map<std::string, bool> pendingSubs;
    uint64_t queued = 0;      // frames the queue has taken
    uint64_t flushAfter = 0;  // how many of them go before pendingSubs
    std::atomic<bool> hasPending{false};
  };

  friend class Subscription;
  PubSub(std::shared_ptr<core::host::Host> h, Options opts, bool gossip);
  static platform::Result<std::shared_ptr<PubSub>> make(std::shared_ptr<core::host::Host> h, Options opts, bool gossip);
  std::vector<std::string> protocols() const;

  // Topic discovery (only with a discovery set).
  bool enoughPeers(const std::string& topic);  // under mu_
  // Starts a search for `topic` unless one runs or the topic has peers enough.
  void requestDiscovery(const std::string& topic);
  platform::concurrency::Task<void> advertiseLoop(std::string topic, platform::concurrency::Context ctx);
  platform::concurrency::Task<void> discoverLoop();
  platform::concurrency::Task<void> findPeers(std::string topic);

  // Mesh upkeep, under mu_.
  void join(const std::string& topic);
  void leave(const std::string& topic);
  void handleControl(const core::peer::ID& from, const pb::ControlMessage& ctl);
  void sendControl(const core::peer::ID& to, pb::ControlMessage ctl);
  void forgetPeer(const core::peer::ID& p);
  void heartbeat();
  platform::concurrency::Task<void> heartbeatLoop();
  // Up to `n` gossip peers subscribed to `topic`, none of `exclude`, in random order.
  std::vector<core::peer::ID> pickPeers(const std::string& topic, size_t n, const std::set<core::peer::ID>& exclude);
  void start();
  bool admit();
  void spawn(platform::concurrency::Task<void> task);
  platform::concurrency::Task<void> counted(platform::concurrency::Task<void> task);

  // Notifiee: connection events start and end a peer's queue.
  void Connected(core::network::Network&, core::network::Conn& c) override;
  void Disconnected(core::network::Network&, core::network::Conn& c) override;
  void ClosedStream(core::network::Network&, core::network::Stream&) override {}
  void Listen(core::network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(core::network::Network&, const multiaddr::Multiaddr&) override {}
  void OpenedStream(core::network::Network&, core::network::Stream&) override {}

  void addPeer(const core::peer::ID& p);
  void removePeer(const core::peer::ID& p);
  platform::concurrency::Task<void> writer(core::peer::ID p, std::shared_ptr<Peer> peer);
  platform::concurrency::Task<void> reader(core::network::StreamPtr s);
  void handleRPC(const core::peer::ID& from, pb::RPC rpc);
  // Delivers locally and forwards; false when the message was seen before.
  bool pushMessage(const core::peer::ID& from, pb::Message msg);
  void sendTo(const std::shared_ptr<Peer>& peer, const pb::RPC& rpc);
  // Queues `frame` for `peer` unless its queue is full (under mu_).
  bool enqueue(Peer& peer, std::shared_ptr<platform::Bytes> frame);
  // The subscription changes waiting for `peer` once `written` queued frames are out, as one
  // frame; none while there are none or earlier frames are still queued.
  std::shared_ptr<platform::Bytes> pendingFrame(Peer& peer, uint64_t written);
  void announce(const std::string& topic, bool subscribe);
  void unsubscribe(Subscription* sub);
  std::optional<std::string> checkMessage(const pb::Message& m);

  std::shared_ptr<core::host::Host> host_;
  Options opts_;
  core::peer::ID self_;
  platform::concurrency::Context ctx_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::WaitGroup tasks_;
  SeenCache seen_;
  std::atomic<uint64_t> seqno_;

  std::mutex mu_;
  bool closed_ = false;                                                  // guarded by mu_
  std::map<core::peer::ID, std::shared_ptr<Peer>> peers_;                // guarded by mu_
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subs_;  // guarded by mu_
  std::set<core::network::StreamPtr> inbound_;                           // guarded by mu_
  core::network::PeerStreamCounts inboundPerPeer_;                       // guarded by mu_
  platform::net::MessageBudget decodeBudget_{kDecodeBudget, kDecodeShare};
  // Topic discovery: the connector, the advertisements running (each ended by its function)
  // and the topics being searched; the two sets guarded by mu_.
  std::unique_ptr<discovery::BackoffConnector> connector_;
  // The discovery's calls hold a thread of the shared blocking pool while the routing works
  // (a provide may take a minute): a router with many topics takes only a few of them.
  platform::concurrency::AsyncSemaphore discoveryCalls_{4};
  std::map<std::string, platform::concurrency::CancelFunc> advertising_;
  std::set<std::string> discovering_;

  // Gossip state, all guarded by mu_.
  const bool gossip_;
  std::map<std::string, std::set<core::peer::ID>> mesh_;
  std::map<std::string, std::set<core::peer::ID>> fanout_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastPub_;
  std::deque<std::vector<std::pair<std::string, std::string>>> history_;  // windows of (id, topic)
  std::map<std::string, pb::Message> mcache_;                              // by message ID
  uint64_t rng_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace p2p::pubsub
