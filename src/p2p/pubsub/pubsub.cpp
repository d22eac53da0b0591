#include "p2p/pubsub/pubsub.h"

#include "p2p/core/crypto/key.h"
#include "p2p/core/network/sender_group.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/varint.h"
#include "platform/net/message.h"

namespace p2p::pubsub {

namespace cc = platform::concurrency;
namespace network = core::network;
using core::peer::ID;
using platform::Bytes;
using platform::Result;

namespace {

// A peer announcing more topics than this is ignored beyond them: its table stays bounded.
constexpr size_t kMaxPeerTopics = 1024;

cc::Task<void> refuseStream(network::StreamPtr s) {
  (void)s->Reset();
  co_return;
}

std::string asString(platform::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::shared_ptr<Bytes> frameOf(const pb::RPC& rpc) {
  auto body = rpc.Marshal();
  if (!body) return nullptr;
  auto frame = std::make_shared<Bytes>();
  platform::net::AppendVarintMessage(*frame, *body);
  return frame;
}

}  // namespace

// ---- messages ---------------------------------------------------------------------------------

std::string MsgID(const pb::Message& m) { return asString(m.from) + asString(m.seqno); }

Bytes SignedBytes(const pb::Message& m) {
  pb::Message bare = m;
  bare.signature.clear();
  bare.key.clear();
  Bytes out = platform::ToBytes(SignPrefix);
  auto body = bare.Marshal();
  if (body) out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<void> VerifySignature(const pb::Message& m) {
  auto author = core::peer::IDFromBytes(m.from);
  if (!author) return platform::Err("message author is not a peer ID");
  core::crypto::PubKeyPtr pk;
  if (!m.key.empty()) {
    auto k = core::crypto::UnmarshalPublicKey(m.key);
    if (!k) return std::unexpected(k.error());
    if (!core::peer::MatchesPublicKey(*author, **k)) return platform::Err("message key does not match its author");
    pk = *k;
  } else {
    auto k = core::peer::ExtractPublicKey(*author);
    if (!k) return platform::Err("message without a key for its author");
    pk = *k;
  }
  auto ok = pk->Verify(SignedBytes(m), m.signature);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return platform::Err("invalid message signature");
  return {};
}

// ---- seen cache -------------------------------------------------------------------------------

void SeenCache::sweep(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && (now - order_.front().first > ttl_ || order_.size() > capacity_)) {
    auto it = ids_.find(order_.front().second);
    if (it != ids_.end() && it->second == order_.front().first) ids_.erase(it);
    order_.pop_front();
  }
}

bool SeenCache::Add(const std::string& id) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  sweep(now);
  auto it = ids_.find(id);
  if (it != ids_.end()) return false;
  ids_.emplace(id, now);
  order_.emplace_back(now, id);
  sweep(now);
  return true;
}

bool SeenCache::Has(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep(std::chrono::steady_clock::now());
  return ids_.count(id) > 0;
}

size_t SeenCache::Size() {
  std::lock_guard lock(mu_);
  sweep(std::chrono::steady_clock::now());
  return ids_.size();
}

// ---- subscriptions ----------------------------------------------------------------------------

std::pair<MessagePtr, bool> Subscription::Next(const cc::Context& ctx) {
  MessagePtr m;
  bool ok = false;
  cc::Select sel;
  sel.Recv(ch_, [&](MessagePtr v, bool more) {
    m = std::move(v);
    ok = more;
  });
  sel.Done(ctx);
  sel.Run();
  return {m, ok};
}

void Subscription::Cancel() {
  if (auto ps = ps_.lock()) ps->unsubscribe(this);
}

// ---- the router -------------------------------------------------------------------------------

PubSub::PubSub(std::shared_ptr<core::host::Host> h, Options opts, bool gossip)
    : host_(std::move(h)),
      opts_(std::move(opts)),
      self_(host_->ID()),
      seen_(opts_.SeenTTL, opts_.SeenCapacity),
      seqno_(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count())),
      gossip_(gossip) {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Result<std::shared_ptr<PubSub>> PubSub::NewFloodSub(std::shared_ptr<core::host::Host> h, Options opts) {
  return make(std::move(h), std::move(opts), false);
}

Result<std::shared_ptr<PubSub>> PubSub::NewGossipSub(std::shared_ptr<core::host::Host> h, Options opts) {
  const auto& g = opts.Gossip;
  if (g.D == 0 || g.Dlo > g.D || g.Dhi < g.D) return platform::Err("pubsub: mesh degrees must satisfy 0 < Dlo <= D <= Dhi");
  if (g.HistoryGossip > g.HistoryLength || g.HistoryLength == 0) return platform::Err("pubsub: gossip windows exceed the history");
  if (g.HeartbeatInterval <= std::chrono::nanoseconds::zero()) return platform::Err("pubsub: heartbeat interval must be positive");
  return make(std::move(h), std::move(opts), true);
}

std::vector<std::string> PubSub::protocols() const {
  if (gossip_) return {GossipSubID, FloodSubID};
  return {FloodSubID};
}

Result<std::shared_ptr<PubSub>> PubSub::make(std::shared_ptr<core::host::Host> h, Options opts, bool gossip) {
  if (!h) return platform::Err("pubsub: no host");
  if (opts.SignMessages && !h->Peerstore().PrivKey(h->ID())) return platform::Err("pubsub: no private key to sign with");
  if (opts.PeerQueueSize == 0 || opts.SubscriptionBuffer == 0) return platform::Err("pubsub: queues need room");
  std::unique_ptr<discovery::BackoffConnector> connector;
  if (opts.Discovery.Discovery) {
    auto& d = opts.Discovery;
    if (d.PollInterval <= std::chrono::nanoseconds::zero() || d.AdvertiseRetry <= std::chrono::nanoseconds::zero())
      return platform::Err("pubsub: discovery intervals must be positive");
    discovery::BackoffFactory backoff = d.ConnectorBackoff;
    if (!backoff) {
      backoff = discovery::NewExponentialBackoff(std::chrono::seconds(10), std::chrono::hours(1), discovery::FullJitter,
                                                 std::chrono::seconds(1), 5.0, std::chrono::nanoseconds(0),
                                                 std::make_shared<discovery::Rand>(discovery::NewSeed()));
    }
    auto c = discovery::BackoffConnector::New(*h, d.ConnectorCacheSize, d.ConnectionTimeout, std::move(backoff), d.Log);
    if (!c) return std::unexpected(c.error());
    connector = std::move(*c);
  }
  std::shared_ptr<PubSub> ps(new PubSub(std::move(h), std::move(opts), gossip));
  ps->connector_ = std::move(connector);
  ps->start();
  return ps;
}

void PubSub::start() {
  std::weak_ptr<PubSub> weak = weak_from_this();
  // Not a coroutine itself: the handler's own copy may go away before a task it made starts.
  for (const auto& proto : protocols()) {
    host_->SetStreamHandler(proto, [weak](network::StreamPtr s) -> cc::Task<void> {
      auto self = weak.lock();
      if (!self || !self->admit()) return refuseStream(std::move(s));
      return self->counted(self->reader(std::move(s)));
    });
  }
  host_->Network().Notify(this);
  for (const auto& p : host_->Network().Peers()) addPeer(p);
  if (gossip_) spawn(heartbeatLoop());
  if (connector_) spawn(discoverLoop());
}

PubSub::~PubSub() { Close(); }

void PubSub::Close() {
  std::map<ID, std::shared_ptr<Peer>> peers;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subs;
  std::set<network::StreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    peers.swap(peers_);
    subs.swap(subs_);
    streams.swap(inbound_);
    advertising_.clear();  // each ends with the router's context
    for (auto& [id, p] : peers) p->out.Close();
    for (auto& [t, list] : subs)
      for (auto& s : list) s->ch_.Close();
  }
  host_->Network().StopNotify(this);
  for (const auto& proto : protocols()) host_->RemoveStreamHandler(proto);
  cancel_();
  for (const auto& s : streams) (void)s->Reset();
  tasks_.Wait();
  // Its attempts run under the router's context, which has ended.
  if (connector_) connector_->Close();
}

bool PubSub::admit() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.Add(1);
  return true;
}

cc::Task<void> PubSub::counted(cc::Task<void> task) {
  struct Done {
    PubSub* ps;
    ~Done() { ps->tasks_.Done(); }
  } done{this};
  co_await std::move(task);
}

void PubSub::spawn(cc::Task<void> task) {
  if (!admit()) return;
  cc::Spawn(cc::ExecutorPool::Network().Executor(), counted(std::move(task)));
}

void PubSub::Connected(network::Network&, network::Conn& c) { addPeer(c.RemotePeer()); }

void PubSub::Disconnected(network::Network& n, network::Conn& c) {
  ID p = c.RemotePeer();
  if (n.Connectedness(p) != network::Connected) removePeer(p);
}

void PubSub::addPeer(const ID& p) {
  if (p == self_) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    if (closed_ || peers_.count(p)) return;
    peer = std::make_shared<Peer>();
    peer->out = cc::Chan<std::shared_ptr<Bytes>>::Make(opts_.PeerQueueSize);
    peers_.emplace(p, peer);
  }
  spawn(writer(p, peer));
}

void PubSub::removePeer(const ID& p) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second->out.Close();
  peers_.erase(it);
  forgetPeer(p);
}

cc::Task<void> PubSub::writer(ID p, std::shared_ptr<Peer> peer) {
  auto open = host_->NewStream(ctx_, p, protocols());
  Result<network::StreamPtr> s = co_await std::move(open);
  if (!s) {
    opts_.Log.Debug("pubsub: peer does not take our stream", {{"peer", p.String()}, {"error", s.error().Text()}});
    std::lock_guard lock(mu_);
    auto it = peers_.find(p);
    if (it != peers_.end() && it->second == peer) {
      peer->out.Close();
      peers_.erase(it);
      forgetPeer(p);
    }
    co_return;
  }
  network::StreamPtr stream = *s;
  // The first RPC tells the peer what we are subscribed to.
  pb::RPC hello;
  {
    std::lock_guard lock(mu_);
    if (stream->Protocol() == GossipSubID) peer->gossip = true;
    for (const auto& [topic, list] : subs_) hello.subscriptions.push_back(pb::SubOpts{true, topic, {}});
  }
  std::shared_ptr<Bytes> first = hello.subscriptions.empty() ? nullptr : frameOf(hello);
  uint64_t written = 0;  // frames taken from the queue
  for (;;) {
    std::shared_ptr<Bytes> frame = std::move(first);
    bool fromQueue = false;
    if (!frame && peer->hasPending) frame = pendingFrame(*peer, written);
    if (!frame) {
      fromQueue = true;
      bool ok = false;
      cc::Select sel;
      sel.Recv(peer->out, [&](std::shared_ptr<Bytes> v, bool more) {
        frame = std::move(v);
        ok = more;
      });
      sel.Done(ctx_);
      co_await cc::AsyncRun(sel);
      if (!ok || !frame) break;
    }
    (void)stream->SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto wr = stream->AsyncWrite(*frame);
    Result<size_t> w = co_await std::move(wr);
    if (!w) {
      opts_.Log.Debug("pubsub: writing to peer failed", {{"peer", p.String()}, {"error", w.error().Text()}});
      (void)stream->Reset();
      std::lock_guard lock(mu_);
      auto it = peers_.find(p);
      if (it != peers_.end() && it->second == peer) {
        peer->out.Close();
        peers_.erase(it);
      }
      co_return;
    }
    if (fromQueue) ++written;
  }
  (void)stream->Close();
}

cc::Task<void> PubSub::reader(network::StreamPtr s) {
  const ID from = s->Conn().RemotePeer();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)s->Reset();
      co_return;
    }
    // An honest peer has one stream to us per connection; more only multiply what it holds.
    if (!inboundPerPeer_.Take(from, kMaxInboundStreamsPerPeer)) {
      opts_.Log.Debug("pubsub: a peer holds the most inbound streams already; resetting another",
                      {{"peer", from.String()}});
      (void)s->Reset();
      co_return;
    }
    inbound_.insert(s);
  }
  struct Forget {
    PubSub* ps;
    network::StreamPtr s;
    ID from;
    ~Forget() {
      std::lock_guard lock(ps->mu_);
      ps->inbound_.erase(s);
      ps->inboundPerPeer_.Give(from);
    }
  } forget{this, s, from};
  addPeer(from);
  if (s->Protocol() == GossipSubID) {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(from); it != peers_.end()) it->second->gossip = true;
  }
  const std::string sender = network::SenderGroup(s->Conn());
  auto ended = [&](const platform::Error& e) {
    if (!e.Is(network::ErrEOF()))
      opts_.Log.Debug("pubsub: peer stream ended", {{"peer", from.String()}, {"error", e.Text()}});
    (void)s->Reset();
  };
  auto after = [](std::chrono::nanoseconds d) {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  };
  for (;;) {
    // A peer's stream stays open as long as it is connected; silence is normal here. It ends
    // with the connection or at Close, which resets it.
    auto rl = platform::net::ReadVarintLength(*s, opts_.MaxMessageSize, network::Deadline{});
    Result<uint64_t> length = co_await std::move(rl);
    if (!length) co_return ended(length.error());
    // A large RPC takes its room in its host's share before its body leaves the stream's
    // receive window, and the same room of all peers' once its bytes are in, until handled.
    auto enter = decodeBudget_.EnterShareWithin(*length, sender, ctx_, kDecodeBudgetWait);
    std::optional<platform::net::MessageBudget::Permit> permit = co_await std::move(enter);
    if (!permit) {
      opts_.Log.Debug("pubsub: no room for a large RPC in its sender's share",
                      {{"peer", from.String()}, {"bytes", std::to_string(*length)}});
      (void)s->Reset();
      co_return;
    }
    auto rd = platform::net::ReadVarintBody(*s, *length, after(kBodyTimeout));
    Result<Bytes> in = co_await std::move(rd);
    if (!in) co_return ended(in.error());
    auto budget = permit->EnterBudgetWithin(ctx_, kDecodeBudgetWait);
    if (!co_await std::move(budget)) {
      opts_.Log.Debug("pubsub: no room for a large RPC", {{"peer", from.String()}, {"bytes", std::to_string(*length)}});
      (void)s->Reset();
      co_return;
    }
    pb::RPC rpc;
    if (auto r = pb::Decode(rpc, *in); !r) {
      opts_.Log.Debug("pubsub: dropping a malformed RPC", {{"peer", from.String()}, {"error", r.error().Text()}});
      (void)s->Reset();
      co_return;
    }
    Bytes().swap(*in);  // decoded: its bytes are not needed any more
    handleRPC(from, std::move(rpc));
    permit->Release();
  }
}

std::optional<std::string> PubSub::checkMessage(const pb::Message& m) {
  if (m.topicIDs.empty()) return "message without a topic";
  if (!core::peer::IDFromBytes(m.from)) return "message author is not a peer ID";
  if (!m.signature.empty()) {
    if (auto v = VerifySignature(m); !v) return v.error().Text();
  } else if (opts_.StrictVerification) {
    return "unsigned message";
  }
  return std::nullopt;
}

void PubSub::handleRPC(const ID& from, pb::RPC rpc) {
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(from);
    if (it != peers_.end()) {
      auto& topics = it->second->topics;
      for (const auto& sub : rpc.subscriptions) {
        if (sub.subscribe) {
          if (topics.size() < kMaxPeerTopics) topics.insert(sub.topicid);
        } else {
          topics.erase(sub.topicid);
          if (auto m = mesh_.find(sub.topicid); m != mesh_.end()) m->second.erase(from);
          if (auto f = fanout_.find(sub.topicid); f != fanout_.end()) f->second.erase(from);
        }
      }
    }
  }
  if (gossip_ && rpc.control) {
    std::lock_guard lock(mu_);
    handleControl(from, *rpc.control);
  }
  for (auto& m : rpc.publish) {
    if (auto why = checkMessage(m)) {
      opts_.Log.Debug("pubsub: dropping a message", {{"peer", from.String()}, {"reason", *why}});
      continue;
    }
    pushMessage(from, std::move(m));
  }
}

bool PubSub::pushMessage(const ID& from, pb::Message msg) {
  if (!seen_.Add(MsgID(msg))) return false;
  auto delivered = std::make_shared<Message>(Message{msg, from});
  pb::RPC rpc;
  rpc.publish.push_back(std::move(msg));
  auto frame = frameOf(rpc);
  const std::string author = asString(delivered->Msg.from);
  std::lock_guard lock(mu_);
  if (closed_) return true;
  std::set<Subscription*> given;
  for (const auto& topic : delivered->Msg.topicIDs) {
    auto it = subs_.find(topic);
    if (it == subs_.end()) continue;
    for (const auto& sub : it->second) {
      if (!given.insert(sub.get()).second) continue;
      if (!sub->ch_.TrySend(delivered)) opts_.Log.Debug("pubsub: subscriber too slow, message dropped", {{"topic", topic}});
    }
  }
  if (!frame) return true;
  std::set<ID> targets;
  for (const auto& topic : delivered->Msg.topicIDs) {
    for (const auto& [pid, peer] : peers_)
      if ((!gossip_ || !peer->gossip) && peer->topics.count(topic)) targets.insert(pid);
    if (!gossip_) continue;
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      targets.insert(m->second.begin(), m->second.end());
    } else if (from == self_) {
      // Publishing to a topic we are not in: a fanout of peers that are, kept while we publish.
      auto& f = fanout_[topic];
      if (f.empty())
        for (const auto& p : pickPeers(topic, opts_.Gossip.D, {})) f.insert(p);
      targets.insert(f.begin(), f.end());
      lastPub_[topic] = std::chrono::steady_clock::now();
    }
  }
  if (gossip_) {
    const std::string id = MsgID(delivered->Msg);
    if (history_.empty()) history_.emplace_back();
    // Announced in the gossip of each of its topics.
    for (const auto& topic : delivered->Msg.topicIDs) history_.back().emplace_back(id, topic);
    mcache_[id] = delivered->Msg;
  }
  for (const auto& pid : targets) {
    if (pid == from || pid.raw() == author) continue;
    auto it = peers_.find(pid);
    if (it == peers_.end()) continue;
    if (!enqueue(*it->second, frame)) opts_.Log.Debug("pubsub: peer queue full, message dropped", {{"peer", pid.String()}});
  }
  return true;
}

void PubSub::announce(const std::string& topic, bool subscribe) {
  pb::RPC rpc;
  rpc.subscriptions.push_back(pb::SubOpts{subscribe, topic, {}});
  auto frame = frameOf(rpc);
  if (!frame) return;
  for (const auto& [pid, peer] : peers_) {
    // Behind changes already waiting, this one waits too (keeping the latest state per topic).
    if (peer->pendingSubs.empty() && enqueue(*peer, frame)) continue;
    if (peer->pendingSubs.empty()) peer->flushAfter = peer->queued;
    peer->pendingSubs[topic] = subscribe;
    peer->hasPending = true;
  }
}

bool PubSub::enqueue(Peer& peer, std::shared_ptr<Bytes> frame) {
  if (!peer.out.TrySend(std::move(frame))) return false;
  ++peer.queued;
  return true;
}

std::shared_ptr<Bytes> PubSub::pendingFrame(Peer& peer, uint64_t written) {
  std::lock_guard lock(mu_);
  if (peer.pendingSubs.empty() || written < peer.flushAfter) return nullptr;
  pb::RPC rpc;
  for (const auto& [topic, subscribe] : peer.pendingSubs) rpc.subscriptions.push_back(pb::SubOpts{subscribe, topic, {}});
  peer.pendingSubs.clear();
  peer.hasPending = false;
  return frameOf(rpc);
}

Result<std::shared_ptr<Subscription>> PubSub::Subscribe(const std::string& topic) {
  if (topic.empty()) return platform::Err("pubsub: empty topic");
  std::shared_ptr<Subscription> sub(new Subscription(weak_from_this(), topic, opts_.SubscriptionBuffer));
  std::optional<cc::Context> advertise;
  {
    std::lock_guard lock(mu_);
    if (closed_) return platform::Err("pubsub: closed");
    auto& list = subs_[topic];
    list.push_back(sub);
    if (list.size() == 1) {
      announce(topic, true);
      if (gossip_) join(topic);
      if (connector_) {
        // The advertisement lives as long as the topic stays joined.
        auto [actx, stop] = cc::WithCancel(ctx_);
        if (auto old = advertising_.find(topic); old != advertising_.end()) old->second();
        advertising_[topic] = stop;
        advertise = actx;
      }
    }
  }
  // Tasks start outside the lock (starting one takes it).
  if (advertise) {
    spawn(advertiseLoop(topic, *advertise));
    requestDiscovery(topic);
  }
  return sub;
}

void PubSub::unsubscribe(Subscription* sub) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(sub->topic_);
  if (it == subs_.end()) return;
  auto& list = it->second;
  for (auto s = list.begin(); s != list.end(); ++s) {
    if (s->get() != sub) continue;
    sub->ch_.Close();
    list.erase(s);
    if (list.empty()) {
      std::string topic = sub->topic_;
      subs_.erase(it);
      announce(topic, false);
      if (gossip_) leave(topic);
      if (auto a = advertising_.find(topic); a != advertising_.end()) {
        a->second();
        advertising_.erase(a);
      }
    }
    return;
  }
}

Result<void> PubSub::Publish(const std::string& topic, platform::ByteView data) {
  if (topic.empty()) return platform::Err("pubsub: empty topic");
  pb::Message m;
  m.from = self_.Marshal();
  m.data.assign(data.begin(), data.end());
  uint64_t seq = seqno_.fetch_add(1) + 1;
  m.seqno.resize(8);
  for (int i = 7; i >= 0; --i) {
    m.seqno[size_t(i)] = uint8_t(seq);
    seq >>= 8;
  }
  m.topicIDs.push_back(topic);
  if (opts_.SignMessages) {
    auto key = host_->Peerstore().PrivKey(self_);
    if (!key) return platform::Err("pubsub: no private key to sign with");
    auto sig = key->Sign(SignedBytes(m));
    if (!sig) return std::unexpected(sig.error());
    m.signature = *sig;
    // A key the ID does not hold travels with the message.
    if (!core::peer::ExtractPublicKey(self_)) {
      auto pub = core::crypto::MarshalPublicKey(*key->GetPublic());
      if (!pub) return std::unexpected(pub.error());
      m.key = *pub;
    }
  }
  // Peers reset a stream that brings an RPC above the limit, and the stream to each of them
  // would be lost with it: such a message never leaves. It travels alone in its RPC (field 2).
  const size_t body = m.Size();
  if (1 + platform::encoding::UvarintSize(body) + body > opts_.MaxMessageSize)
    return platform::Err("pubsub: message too large");
  {
    std::lock_guard lock(mu_);
    if (closed_) return platform::Err("pubsub: closed");
  }
  pushMessage(self_, std::move(m));
  return {};
}

std::vector<ID> PubSub::ListPeers(const std::string& topic) {
  std::lock_guard lock(mu_);
  std::vector<ID> out;
  for (const auto& [pid, peer] : peers_)
    if (topic.empty() || peer->topics.count(topic)) out.push_back(pid);
  return out;
}

std::vector<std::string> PubSub::GetTopics() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [t, list] : subs_) out.push_back(t);
  return out;
}

// ---- topic discovery --------------------------------------------------------------------------

bool PubSub::enoughPeers(const std::string& topic) {
  size_t flood = 0;
  for (const auto& [pid, peer] : peers_)
    if ((!gossip_ || !peer->gossip) && peer->topics.count(topic)) ++flood;
  if (!gossip_) return flood >= FloodSubTopicSearchSize;
  auto m = mesh_.find(topic);
  const size_t mesh = m == mesh_.end() ? 0 : m->second.size();
  return flood + mesh >= opts_.Gossip.Dlo || mesh >= opts_.Gossip.Dhi;
}

void PubSub::requestDiscovery(const std::string& topic) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !subs_.count(topic) || discovering_.count(topic) || enoughPeers(topic)) return;
    discovering_.insert(topic);
  }
  spawn(findPeers(topic));
}

cc::Task<void> PubSub::findPeers(std::string topic) {
  struct Done {
    PubSub* ps;
    std::string topic;
    ~Done() {
      std::lock_guard lock(ps->mu_);
      ps->discovering_.erase(topic);
    }
  } done{this, topic};
  const auto& d = opts_.Discovery;
  auto [fctx, cancel] = cc::WithTimeout(ctx_, d.FindTimeout);
  std::shared_ptr<discovery::Discovery> disc = d.Discovery;
  const std::string ns = DiscoveryPrefix + topic;
  auto permit = discoveryCalls_.Acquire(fctx);
  if (!co_await std::move(permit)) {
    cancel();
    co_return;
  }
  if (fctx.Err() || ctx_.Err()) {
    discoveryCalls_.Release();
    cancel();
    co_return;
  }
  auto find = cc::RunBlocking([disc, fctx = fctx, ns]() { return disc->FindPeers(fctx, ns, {}); });
  Result<cc::Chan<core::peer::AddrInfo>> found = co_await std::move(find);
  discoveryCalls_.Release();
  if (!found) {
    d.Log.Debug("error finding peers for topic " + topic + ": " + found.error().Text());
  } else {
    // Until the search closes its queue (at the latest when the search's time is up).
    auto connect = connector_->Connect(ctx_, *found);
    co_await std::move(connect);
  }
  cancel();
}

cc::Task<void> PubSub::advertiseLoop(std::string topic, cc::Context ctx) {
  const auto& d = opts_.Discovery;
  std::shared_ptr<discovery::Discovery> disc = d.Discovery;
  const std::string ns = DiscoveryPrefix + topic;
  while (!ctx.Err()) {
    auto permit = discoveryCalls_.Acquire(ctx);
    if (!co_await std::move(permit)) break;
    // A permit and the end can be ready together, and the router's end reaches the topics'
    // contexts one after another: an ended topic, or a closing router, asks nothing more.
    if (ctx.Err() || ctx_.Err()) {
      discoveryCalls_.Release();
      break;
    }
    auto adv = cc::RunBlocking([disc, ctx, ns]() { return disc->Advertise(ctx, ns, {}); });
    Result<discovery::Duration> ttl = co_await std::move(adv);
    discoveryCalls_.Release();
    std::chrono::nanoseconds wait = d.AdvertiseRetry;
    if (!ttl) {
      if (ctx.Err()) break;
      d.Log.Debug("Error advertising " + ns + ": " + ttl.error().Text());
    } else if (*ttl > std::chrono::nanoseconds::zero()) {
      wait = *ttl;
    }
    auto sl = cc::AsyncSleep(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    if (!co_await std::move(sl)) break;
  }
}

cc::Task<void> PubSub::discoverLoop() {
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.Discovery.PollInterval);
  for (;;) {
    std::vector<std::string> topics;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      for (const auto& [t, list] : subs_) topics.push_back(t);
    }
    for (const auto& t : topics) requestDiscovery(t);
    auto sl = cc::AsyncSleep(ctx_, every);
    if (!co_await std::move(sl)) co_return;
  }
}

// ---- the mesh --------------------------------------------------------------------------------

std::vector<ID> PubSub::MeshPeers(const std::string& topic) {
  std::lock_guard lock(mu_);
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return std::vector<ID>(it->second.begin(), it->second.end());
}

std::vector<ID> PubSub::pickPeers(const std::string& topic, size_t n, const std::set<ID>& exclude) {
  std::vector<ID> candidates;
  for (const auto& [pid, peer] : peers_)
    if (peer->gossip && peer->topics.count(topic) && !exclude.count(pid)) candidates.push_back(pid);
  // Fisher-Yates with a small generator of our own: the choice only needs to vary.
  for (size_t i = candidates.size(); i > 1; --i) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    std::swap(candidates[i - 1], candidates[rng_ % i]);
  }
  if (candidates.size() > n) candidates.resize(n);
  return candidates;
}

void PubSub::sendControl(const ID& to, pb::ControlMessage ctl) {
  auto it = peers_.find(to);
  if (it == peers_.end()) return;
  pb::RPC rpc;
  rpc.control = std::move(ctl);
  if (auto frame = frameOf(rpc)) (void)enqueue(*it->second, frame);
}

void PubSub::join(const std::string& topic) {
  auto& mesh = mesh_[topic];
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second) {
      if (mesh.size() >= opts_.Gossip.D) break;
      if (peers_.count(p)) mesh.insert(p);
    }
    fanout_.erase(f);
    lastPub_.erase(topic);
  }
  if (mesh.size() < opts_.Gossip.D)
    for (const auto& p : pickPeers(topic, opts_.Gossip.D - mesh.size(), mesh)) mesh.insert(p);
  for (const auto& p : mesh) {
    pb::ControlMessage ctl;
    ctl.graft.push_back(pb::ControlGraft{topic, {}});
    sendControl(p, std::move(ctl));
  }
}

void PubSub::leave(const std::string& topic) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  for (const auto& p : it->second) {
    pb::ControlMessage ctl;
    ctl.prune.push_back(pb::ControlPrune{topic, {}});
    sendControl(p, std::move(ctl));
  }
  mesh_.erase(it);
}

void PubSub::forgetPeer(const ID& p) {
  for (auto& [t, m] : mesh_) m.erase(p);
  for (auto& [t, f] : fanout_) f.erase(p);
}

void PubSub::handleControl(const ID& from, const pb::ControlMessage& ctl) {
  auto peer = peers_.find(from);
  if (peer == peers_.end()) return;
  pb::ControlMessage reply;
  pb::ControlIWant want;
  size_t taken = 0;
  for (const auto& ih : ctl.ihave) {
    if (!mesh_.count(ih.topicID)) continue;
    for (const auto& id : ih.messageIDs) {
      if (taken >= opts_.Gossip.MaxIHaveLength) break;
      ++taken;
      if (!mcache_.count(id) && !seen_.Has(id)) want.messageIDs.push_back(id);
    }
  }
  if (!want.messageIDs.empty()) reply.iwant.push_back(std::move(want));
  pb::RPC answer;
  size_t asked = 0, bytes = 0;
  for (const auto& iw : ctl.iwant) {
    for (const auto& id : iw.messageIDs) {
      if (asked++ >= opts_.Gossip.MaxIHaveLength) break;
      auto m = mcache_.find(id);
      if (m == mcache_.end()) continue;
      // The answer must stay one RPC the peer accepts; what does not fit it can ask again.
      bytes += m->second.Size() + 8;
      if (bytes > opts_.MaxMessageSize / 2) break;
      answer.publish.push_back(m->second);
    }
  }
  for (const auto& g : ctl.graft) {
    auto m = mesh_.find(g.topicID);
    if (m != mesh_.end() && peer->second->gossip) {
      m->second.insert(from);
    } else {
      // Not a topic we are in: tell the peer to look elsewhere.
      reply.prune.push_back(pb::ControlPrune{g.topicID, {}});
    }
  }
  for (const auto& p : ctl.prune)
    if (auto m = mesh_.find(p.topicID); m != mesh_.end()) m->second.erase(from);
  if (!reply.ihave.empty() || !reply.iwant.empty() || !reply.graft.empty() || !reply.prune.empty())
    answer.control = std::move(reply);
  if (answer.publish.empty() && !answer.control) return;
  if (auto frame = frameOf(answer)) (void)enqueue(*peer->second, frame);
}

void PubSub::heartbeat() {
  const auto& g = opts_.Gossip;
  std::map<ID, pb::ControlMessage> out;
  for (auto& [topic, mesh] : mesh_) {
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      if (p == peers_.end() || !p->second->topics.count(topic)) {
        it = mesh.erase(it);
      } else {
        ++it;
      }
    }
    if (mesh.size() < g.Dlo) {
      for (const auto& p : pickPeers(topic, g.D - mesh.size(), mesh)) {
        mesh.insert(p);
        out[p].graft.push_back(pb::ControlGraft{topic, {}});
      }
    }
    if (mesh.size() > g.Dhi) {
      std::vector<ID> all(mesh.begin(), mesh.end());
      for (size_t i = all.size(); i > 1; --i) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        std::swap(all[i - 1], all[rng_ % i]);
      }
      for (size_t i = g.D; i < all.size(); ++i) {
        mesh.erase(all[i]);
        out[all[i]].prune.push_back(pb::ControlPrune{topic, {}});
      }
    }
  }
  auto now = std::chrono::steady_clock::now();
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto last = lastPub_.find(it->first);
    if (last == lastPub_.end() || now - last->second > g.FanoutTTL) {
      lastPub_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    auto& f = it->second;
    for (auto p = f.begin(); p != f.end();) {
      auto peer = peers_.find(*p);
      if (peer == peers_.end() || !peer->second->topics.count(it->first)) {
        p = f.erase(p);
      } else {
        ++p;
      }
    }
    if (f.size() < g.D)
      for (const auto& p : pickPeers(it->first, g.D - f.size(), f)) f.insert(p);
    ++it;
  }
  // Gossip: the IDs of the last HistoryGossip windows, per topic, to peers outside its mesh.
  std::map<std::string, std::vector<std::string>> recent;
  size_t windows = 0;
  for (auto w = history_.rbegin(); w != history_.rend() && windows < g.HistoryGossip; ++w, ++windows)
    for (const auto& [id, topic] : *w) recent[topic].push_back(id);
  for (const auto& [topic, ids] : recent) {
    std::set<ID> exclude;
    if (auto m = mesh_.find(topic); m != mesh_.end()) exclude = m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) exclude = f->second;
    else continue;
    for (const auto& p : pickPeers(topic, g.Dlazy, exclude)) {
      pb::ControlIHave ih;
      ih.topicID = topic;
      ih.messageIDs = ids;
      out[p].ihave.push_back(std::move(ih));
    }
  }
  for (auto& [p, ctl] : out) sendControl(p, std::move(ctl));
  history_.emplace_back();
  while (history_.size() > g.HistoryLength) {
    for (const auto& [id, topic] : history_.front()) mcache_.erase(id);
    history_.pop_front();
  }
}

cc::Task<void> PubSub::heartbeatLoop() {
  auto first = cc::AsyncSleep(ctx_, std::chrono::milliseconds(100));
  if (!co_await std::move(first)) co_return;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      heartbeat();
    }
    auto sl = cc::AsyncSleep(ctx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       opts_.Gossip.HeartbeatInterval));
    if (!co_await std::move(sl)) co_return;
  }
}

}  // namespace p2p::pubsub
