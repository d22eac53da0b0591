#include "p2p/kaddht/dht.h"

#include <algorithm>
#include <random>

#include "p2p/core/network/sender_group.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/base32.h"
#include "platform/gotext/time.h"
#include "platform/net/message.h"

namespace p2p::kaddht {

namespace cc = platform::concurrency;
namespace network = core::network;
namespace peerstore = core::peerstore;
namespace routing = core::routing;
using core::peer::AddrInfo;
using core::peer::ID;
using platform::Bytes;
using platform::ByteView;
using platform::Result;

const platform::Error& ErrLookupFailure() {
  static const auto* e = new platform::Error("failed to find any peer in table");
  return *e;
}

const platform::Error& ErrOlderValue() {
  static const auto* e = new platform::Error("can't replace a newer value with an older value");
  return *e;
}

namespace {

constexpr char kQuorumKey[] = "dht-value-quorum";
constexpr char kRecordRoot[] = "/records/";

network::Deadline after(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::string asString(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

platform::datastore::Key recordKey(std::string_view key) {
  return platform::datastore::Key(std::string(kRecordRoot) +
                                  platform::encoding::Base32Encode(platform::AsBytes(key),
                                                                   platform::encoding::Base32Kind::RawLower));
}

std::string nowText() { return platform::gotext::Time::Now().Format(platform::gotext::kRFC3339Nano); }

// Cancels a context when the scope ends (every return of a coroutine).
struct CancelOnExit {
  cc::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

cc::Task<void> refuseStream(network::StreamPtr s) {
  (void)s->Reset();
  co_return;
}

cc::Task<void> resetOnEnd(cc::Context ctx, network::StreamPtr s) {
  co_await cc::AsyncDone(ctx);
  (void)s->Reset();
}

}  // namespace

routing::Option Quorum(int n) {
  return [n](routing::Options& o) -> Result<void> {
    if (!o.Other) o.Other.emplace();
    (*o.Other)[kQuorumKey] = n;
    return {};
  };
}

// ---- construction and lifetime ----------------------------------------------------------------

IpfsDHT::IpfsDHT(std::shared_ptr<core::host::Host> h, Config cfg)
    : host_(std::move(h)),
      cfg_(std::move(cfg)),
      self_(host_->ID()),
      rt_(self_, cfg_.BucketSize),
      providers_(cfg_.Datastore, cfg_.ProviderValidity) {
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Result<std::shared_ptr<IpfsDHT>> IpfsDHT::New(std::shared_ptr<core::host::Host> h, Config cfg) {
  if (!h) return platform::Err("dht: no host");
  if (cfg.BucketSize == 0) return platform::Err("dht: bucket size must be positive");
  if (cfg.Concurrency <= 0) return platform::Err("dht: concurrency must be positive");
  if (!cfg.Datastore) cfg.Datastore = std::make_shared<platform::datastore::MapDatastore>();
  if (!cfg.Validator) {
    cfg.Validator = std::make_shared<record::NamespacedValidator>();
    cfg.Validator->namespaces["pk"] = std::make_shared<record::PublicKeyValidator>();
  }
  std::shared_ptr<IpfsDHT> d(new IpfsDHT(std::move(h), std::move(cfg)));
  d->start();
  return d;
}

void IpfsDHT::start() {
  if (cfg_.Mode == ModeOpt::ModeServer) {
    std::weak_ptr<IpfsDHT> weak = weak_from_this();
    // Not a coroutine itself: the handler's own copy may go away before a task it made starts.
    host_->SetStreamHandler(ProtocolDHT, [weak](network::StreamPtr s) -> cc::Task<void> {
      auto self = weak.lock();
      if (!self || !self->admit()) return refuseStream(std::move(s));
      return self->counted(self->handleStream(std::move(s)));
    });
  }
  spawn(pruneLoop());
  if (cfg_.AutoRefresh) spawn(refreshLoop());
}

IpfsDHT::~IpfsDHT() { Close(); }

void IpfsDHT::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (cfg_.Mode == ModeOpt::ModeServer) host_->RemoveStreamHandler(ProtocolDHT);
  cancel_();
  std::set<network::StreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(inbound_);
  }
  for (const auto& s : streams) (void)s->Reset();
  tasks_.Wait();
}

bool IpfsDHT::admit() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.Add(1);
  return true;
}

cc::Task<void> IpfsDHT::counted(cc::Task<void> task) {
  struct Done {
    IpfsDHT* d;
    ~Done() { d->tasks_.Done(); }
  } done{this};
  co_await std::move(task);
}

bool IpfsDHT::spawn(cc::Task<void> task) {
  // Work started after Close never runs: the owner has stopped waiting for it.
  if (!admit()) return false;
  cc::Spawn(cc::ExecutorPool::Network().Executor(), counted(std::move(task)));
  return true;
}

// ---- requests ---------------------------------------------------------------------------------

cc::Task<Result<pb::Message>> IpfsDHT::SendRequest(cc::Context ctx, ID p, pb::Message req, bool reply) {
  auto [rctx, cancel] = cc::WithTimeout(ctx, std::chrono::duration_cast<cc::Context::Clock::duration>(
                                                 cfg_.RequestTimeout));
  CancelOnExit guard{cancel};
  // The DHT's own end aborts the request as well as the caller's.
  auto [both, cancelBoth] = cc::WithCancel(rctx);
  CancelOnExit guard2{cancelBoth};
  {
    auto watch = [](cc::Context outer, cc::Context inner, cc::CancelFunc c) -> cc::Task<void> {
      cc::Select sel;
      sel.Done(outer).Done(inner);
      co_await cc::AsyncRun(sel);
      c();
    };
    if (!spawn(watch(ctx_, both, cancelBoth))) co_return platform::Err("dht: closed");
  }
  auto open = host_->NewStream(both, p, {ProtocolDHT});
  Result<network::StreamPtr> s = co_await std::move(open);
  if (!s) co_return std::unexpected(s.error());
  network::StreamPtr stream = *s;
  spawn(resetOnEnd(both, stream));
  auto body = req.Marshal();
  if (!body) {
    (void)stream->Reset();
    co_return std::unexpected(body.error());
  }
  (void)stream->SetWriteDeadline(after(cfg_.RequestTimeout));
  auto wr = platform::net::WriteVarintMessage(*stream, *body);
  Result<void> w = co_await std::move(wr);
  if (!w) {
    (void)stream->Reset();
    co_return std::unexpected(w.error());
  }
  if (!reply) {
    (void)stream->Close();
    // The stream is reset as this call returns, and a reset may overtake the request still
    // on its way. The peer ends its side once it has read (and handled) what we sent; wait
    // for that, within the request's time.
    auto end = platform::net::ReadVarintMessage(*stream, pb::MaxMessageSize, after(cfg_.RequestTimeout));
    (void)co_await std::move(end);
    co_return pb::Message{};
  }
  auto rd = platform::net::ReadVarintMessage(*stream, pb::MaxMessageSize, after(cfg_.RequestTimeout));
  Result<Bytes> in = co_await std::move(rd);
  if (!in) {
    (void)stream->Reset();
    co_return std::unexpected(in.error());
  }
  (void)stream->Close();
  pb::Message resp;
  if (auto r = pb::Decode(resp, *in); !r) co_return std::unexpected(r.error());
  if (resp.type != req.type) co_return platform::Err("dht: answer of another type");
  co_return resp;
}

std::vector<AddrInfo> IpfsDHT::learnPeers(const std::vector<pb::Peer>& peers) {
  std::vector<AddrInfo> out;
  for (auto& info : pb::PBPeersToPeerInfos(peers)) {
    if (info.ID == self_) continue;
    if (!info.Addrs.empty()) {
      host_->Peerstore().AddAddrs(info.ID, info.Addrs, peerstore::TempAddrTTL);
    } else if (host_->Peerstore().Addrs(info.ID).empty()) {
      continue;  // nobody can dial it
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<pb::Peer> IpfsDHT::closerPeers(ByteView key, const ID& requester) {
  auto nearest = rt_.NearestPeers(kbucket::ConvertKey(asString(key)), cfg_.BucketSize);
  std::vector<AddrInfo> infos;
  for (const auto& p : nearest) {
    if (p == requester) continue;
    auto info = host_->Peerstore().PeerInfo(p);
    if (info.Addrs.empty()) continue;
    infos.push_back(std::move(info));
  }
  return pb::PeerInfosToPB(host_->Network(), infos);
}

// ---- the walk ---------------------------------------------------------------------------------

cc::Task<std::vector<ID>> IpfsDHT::runLookup(cc::Context ctx, std::string key, AskFn ask,
                                            std::function<bool()> done) {
  const kbucket::Key target = kbucket::ConvertKey(key);
  const size_t k = cfg_.BucketSize;
  const size_t alpha = size_t(cfg_.Concurrency);
  auto [qctx, cancel] = cc::WithCancel(ctx);
  CancelOnExit guard{cancel};

  enum class State { Heard, Waiting, Queried, Unreachable };
  std::map<ID, State> states;
  std::vector<ID> order;
  auto hear = [&](const ID& p) {
    if (p.empty() || p == self_) return;
    if (states.emplace(p, State::Heard).second) order.push_back(p);
  };
  for (const auto& p : rt_.NearestPeers(target, k)) hear(p);

  struct Reply {
    ID from;
    Result<std::vector<AddrInfo>> closer;
  };
  // Room for every request in flight, so a worker never waits after the walk has ended.
  auto replies = cc::Chan<Reply>::Make(alpha);
  auto worker = [](IpfsDHT* d, cc::Context c, AskFn fn, ID p, cc::Chan<Reply> out) -> cc::Task<void> {
    routing::PublishQueryEvent(c, std::make_shared<routing::QueryEvent>(routing::QueryEvent{p, routing::SendingQuery}));
    auto op = fn(c, p);
    Result<std::vector<AddrInfo>> r = co_await std::move(op);
    if (r) {
      d->rt_.TryAddPeer(p);
      std::vector<std::shared_ptr<AddrInfo>> resp;
      for (const auto& i : *r) resp.push_back(std::make_shared<AddrInfo>(i));
      routing::QueryEvent ev{p, routing::PeerResponse};
      ev.Responses = std::move(resp);
      routing::PublishQueryEvent(c, std::make_shared<routing::QueryEvent>(std::move(ev)));
    } else {
      // A peer that cannot be reached or answers nonsense is no use in the table.
      if (!c.Err()) d->rt_.RemovePeer(p);
      routing::QueryEvent ev{p, routing::QueryError};
      ev.Extra = r.error().Text();
      routing::PublishQueryEvent(c, std::make_shared<routing::QueryEvent>(std::move(ev)));
    }
    out.TrySend(Reply{p, std::move(r)});
  };

  size_t inflight = 0;
  for (;;) {
    if (qctx.Err()) break;
    if (done && done()) break;
    kbucket::SortByDistance(order, target);
    std::vector<ID> toAsk;
    size_t considered = 0;
    bool settled = true;
    for (const auto& p : order) {
      State st = states[p];
      if (st == State::Unreachable) continue;
      if (considered++ >= k) break;
      if (st == State::Heard) {
        settled = false;
        if (inflight + toAsk.size() < alpha) toAsk.push_back(p);
      } else if (st == State::Waiting) {
        settled = false;
      }
    }
    if (settled) break;
    for (const auto& p : toAsk) {
      states[p] = State::Waiting;
      ++inflight;
      // Refused only once the DHT is closing: that peer counts as unreachable.
      if (!spawn(worker(this, qctx, ask, p, replies))) replies.TrySend(Reply{p, platform::Err("dht: closed")});
    }
    if (inflight == 0) break;
    Reply r;
    bool got = false;
    {
      cc::Select sel;
      sel.Recv(replies, [&](Reply v, bool ok) {
        r = std::move(v);
        got = ok;
      });
      sel.Done(qctx);
      co_await cc::AsyncRun(sel);
    }
    if (!got) break;
    --inflight;
    if (r.closer) {
      states[r.from] = State::Queried;
      for (const auto& i : *r.closer) hear(i.ID);
    } else {
      states[r.from] = State::Unreachable;
    }
  }
  kbucket::SortByDistance(order, target);
  std::vector<ID> out;
  for (const auto& p : order) {
    if (states[p] != State::Queried) continue;
    out.push_back(p);
    if (out.size() == k) break;
  }
  co_return out;
}

cc::Task<Result<std::vector<ID>>> IpfsDHT::AsyncGetClosestPeers(cc::Context ctx, std::string key) {
  if (rt_.Size() == 0) co_return std::unexpected(ErrLookupFailure());
  AskFn ask = [this, key](cc::Context c, ID p) -> cc::Task<Result<std::vector<AddrInfo>>> {
    auto op = SendRequest(c, p, pb::Message::New(pb::MessageType::FIND_NODE, platform::AsBytes(key)));
    Result<pb::Message> m = co_await std::move(op);
    if (!m) co_return std::unexpected(m.error());
    co_return learnPeers(m->closerPeers);
  };
  auto op = runLookup(ctx, key, ask, nullptr);
  std::vector<ID> out = co_await std::move(op);
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  co_return out;
}

Result<std::vector<ID>> IpfsDHT::GetClosestPeers(const cc::Context& ctx, std::string_view key) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(), AsyncGetClosestPeers(ctx, std::string(key)));
}

// ---- peers ------------------------------------------------------------------------------------

cc::Task<Result<AddrInfo>> IpfsDHT::AsyncFindPeer(cc::Context ctx, ID id) {
  if (auto v = core::peer::Validate(id); !v) co_return std::unexpected(v.error());
  if (host_->Network().Connectedness(id) == network::Connected) co_return host_->Peerstore().PeerInfo(id);
  if (rt_.Size() == 0) co_return std::unexpected(ErrLookupFailure());
  auto found = std::make_shared<std::atomic<bool>>(false);
  AskFn ask = [this, id, found](cc::Context c, ID p) -> cc::Task<Result<std::vector<AddrInfo>>> {
    auto op = SendRequest(c, p, pb::Message::New(pb::MessageType::FIND_NODE, id.Bytes()));
    Result<pb::Message> m = co_await std::move(op);
    if (!m) co_return std::unexpected(m.error());
    auto peers = learnPeers(m->closerPeers);
    for (const auto& i : peers)
      if (i.ID == id) found->store(true);
    if (p == id) found->store(true);
    co_return peers;
  };
  auto op = runLookup(ctx, id.raw(), ask, [found] { return found->load(); });
  co_await std::move(op);
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  if (host_->Network().Connectedness(id) != network::Connected) {
    if (!found->load()) co_return std::unexpected(routing::ErrNotFound());
    // Addresses from the network are only a claim: the peer is found once it answers there.
    auto c = host_->Connect(ctx, AddrInfo{id, {}});
    Result<void> r = co_await std::move(c);
    if (!r) co_return std::unexpected(routing::ErrNotFound());
  }
  co_return host_->Peerstore().PeerInfo(id);
}

Result<AddrInfo> IpfsDHT::FindPeer(const cc::Context& ctx, const ID& id) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(), AsyncFindPeer(ctx, id));
}

// ---- providers --------------------------------------------------------------------------------

cc::Task<Result<void>> IpfsDHT::AsyncProvide(cc::Context ctx, platform::cid::Cid c, bool broadcast) {
  Bytes key(c.Hash().begin(), c.Hash().end());
  auto add = cc::RunBlocking([this, &key] { return providers_.AddProvider(key, self_); });
  Result<void> local = co_await std::move(add);
  if (!local) co_return local;
  if (!broadcast) co_return Result<void>{};
  auto op = AsyncGetClosestPeers(ctx, asString(key));
  Result<std::vector<ID>> peers = co_await std::move(op);
  if (!peers) co_return std::unexpected(peers.error());
  pb::Message m = pb::Message::New(pb::MessageType::ADD_PROVIDER, key);
  m.providerPeers.push_back(pb::Peer::FromAddrInfo(core::host::InfoFromHost(*host_), pb::ConnectionType::CONNECTED));
  // One request per peer at once; each is bounded by the request time-out.
  auto results = cc::Chan<bool>::Make(peers->size());
  for (const auto& p : *peers) {
    auto send = [](IpfsDHT* d, cc::Context c, ID p, pb::Message m, cc::Chan<bool> out) -> cc::Task<void> {
      auto op = d->SendRequest(c, p, std::move(m), false);
      Result<pb::Message> r = co_await std::move(op);
      if (!r) d->cfg_.Log.Debug("dht: add provider failed", {{"peer", p.String()}, {"error", r.error().Text()}});
      out.TrySend(bool(r));
    };
    if (!spawn(send(this, ctx, p, m, results))) results.TrySend(false);
  }
  for (size_t i = 0; i < peers->size(); ++i) {
    auto rv = cc::AsyncRecv(results);
    co_await std::move(rv);
  }
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  co_return Result<void>{};
}

Result<void> IpfsDHT::Provide(const cc::Context& ctx, const platform::cid::Cid& c, bool broadcast) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(), AsyncProvide(ctx, c, broadcast));
}

cc::Chan<AddrInfo> IpfsDHT::FindProvidersAsync(const cc::Context& ctx, const platform::cid::Cid& c, int count) {
  auto out = cc::Chan<AddrInfo>::Make(count > 0 ? size_t(count) : 16);
  Bytes key(c.Hash().begin(), c.Hash().end());
  auto run = [](IpfsDHT* d, cc::Context ctx, Bytes key, int count, cc::Chan<AddrInfo> out) -> cc::Task<void> {
    struct Closer {
      cc::Chan<AddrInfo> ch;
      ~Closer() { ch.Close(); }
    } closer{out};
    auto [fctx, cancel] = cc::WithCancel(ctx);
    CancelOnExit guard{cancel};
    // Shared between the walk's workers; the first `count` distinct providers go out.
    struct Found {
      std::mutex mu;
      std::set<ID> seen;
      bool full = false;
    };
    auto found = std::make_shared<Found>();
    auto offer = [found, count, out](const AddrInfo& info) {
      std::lock_guard lock(found->mu);
      if (found->full || !found->seen.insert(info.ID).second) return;
      // The channel has room for `count` when bounded; an unbounded search drops what a slow
      // reader leaves no room for rather than stall the walk.
      out.TrySend(info);
      if (count > 0 && found->seen.size() >= size_t(count)) found->full = true;
    };
    auto get = cc::RunBlocking([d, &key] { return d->providers_.GetProviders(key); });
    Result<std::vector<ID>> local = co_await std::move(get);
    if (local) {
      for (const auto& p : *local) {
        AddrInfo info = p == d->self_ ? core::host::InfoFromHost(*d->host_) : d->host_->Peerstore().PeerInfo(p);
        offer(info);
      }
    }
    if (d->rt_.Size() == 0) co_return;
    AskFn ask = [d, key, offer](cc::Context c, ID p) -> cc::Task<Result<std::vector<AddrInfo>>> {
      auto op = d->SendRequest(c, p, pb::Message::New(pb::MessageType::GET_PROVIDERS, key));
      Result<pb::Message> m = co_await std::move(op);
      if (!m) co_return std::unexpected(m.error());
      for (const auto& info : pb::PBPeersToPeerInfos(m->providerPeers)) {
        if (!info.Addrs.empty() && info.ID != d->self_)
          d->host_->Peerstore().AddAddrs(info.ID, info.Addrs, peerstore::ProviderAddrTTL);
        offer(info.ID == d->self_ ? core::host::InfoFromHost(*d->host_) : info);
      }
      co_return d->learnPeers(m->closerPeers);
    };
    auto op = d->runLookup(fctx, asString(key), ask, [found] {
      std::lock_guard lock(found->mu);
      return found->full;
    });
    co_await std::move(op);
  };
  if (!spawn(run(this, ctx, std::move(key), count, out))) out.Close();
  return out;
}

// ---- values -----------------------------------------------------------------------------------

int IpfsDHT::quorumOf(const std::vector<routing::Option>& opts) const {
  routing::Options o;
  if (!o.Apply(opts)) return cfg_.Quorum;
  if (o.Other) {
    auto it = o.Other->find(kQuorumKey);
    if (it != o.Other->end()) {
      if (auto* n = std::any_cast<int>(&it->second)) return std::max(*n, 1);
    }
  }
  return std::max(cfg_.Quorum, 1);
}

Result<std::optional<pb::Record>> IpfsDHT::getLocal(std::string_view key) {
  auto raw = cfg_.Datastore->Get(recordKey(key));
  if (!raw) {
    if (raw.error().Is(platform::datastore::ErrNotFound())) return std::optional<pb::Record>{};
    return std::unexpected(raw.error());
  }
  pb::Record rec;
  bool drop = !rec.Unmarshal(*raw) || asString(rec.key) != key;
  if (!drop) {
    auto t = platform::gotext::Time::Parse(platform::gotext::kRFC3339Nano, rec.timeReceived);
    drop = !t || std::chrono::nanoseconds(platform::gotext::Time::Now().UnixNanos() - t->UnixNanos()) >
                     cfg_.MaxRecordAge;
  }
  // Records age, and a validator may stop accepting one (an expired name record).
  if (!drop) drop = !cfg_.Validator->Validate(key, rec.value);
  if (drop) {
    (void)cfg_.Datastore->Delete(recordKey(key));
    return std::optional<pb::Record>{};
  }
  return std::optional<pb::Record>(std::move(rec));
}

Result<void> IpfsDHT::putLocal(std::string_view key, pb::Record rec) {
  rec.timeReceived = nowText();
  auto b = rec.Marshal();
  if (!b) return std::unexpected(b.error());
  return cfg_.Datastore->Put(recordKey(key), *b);
}

cc::Task<Result<void>> IpfsDHT::AsyncPutValue(cc::Context ctx, std::string key, Bytes value,
                                              std::vector<routing::Option> opts) {
  routing::Options o;
  if (auto r = o.Apply(opts); !r) co_return r;
  if (auto v = cfg_.Validator->Validate(key, value); !v) co_return std::unexpected(v.error());
  auto store = cc::RunBlocking([this, &key, &value]() -> Result<void> {
    auto old = getLocal(key);
    if (!old) return std::unexpected(old.error());
    if (*old && (*old)->value != value) {
      auto best = cfg_.Validator->Select(key, {value, (*old)->value});
      if (!best) return std::unexpected(best.error());
      if (*best != 0) return std::unexpected(ErrOlderValue());
    }
    pb::Record rec;
    rec.key = platform::ToBytes(key);
    rec.value = value;
    return putLocal(key, std::move(rec));
  });
  Result<void> stored = co_await std::move(store);
  if (!stored) co_return stored;
  if (o.Offline) co_return Result<void>{};
  auto op = AsyncGetClosestPeers(ctx, key);
  Result<std::vector<ID>> peers = co_await std::move(op);
  if (!peers) {
    // Stored here; with nobody to tell, that is all there is to do.
    if (peers.error().Is(ErrLookupFailure())) co_return Result<void>{};
    co_return std::unexpected(peers.error());
  }
  pb::Message m = pb::Message::New(pb::MessageType::PUT_VALUE, platform::AsBytes(key));
  m.record.emplace();
  m.record->key = platform::ToBytes(key);
  m.record->value = value;
  auto results = cc::Chan<bool>::Make(peers->size());
  for (const auto& p : *peers) {
    auto send = [](IpfsDHT* d, cc::Context c, ID p, pb::Message m, cc::Chan<bool> out) -> cc::Task<void> {
      auto op = d->SendRequest(c, p, m);
      Result<pb::Message> r = co_await std::move(op);
      bool ok = r && r->record && r->record->value == m.record->value;
      if (!ok) d->cfg_.Log.Debug("dht: put value failed", {{"peer", p.String()}});
      out.TrySend(ok);
    };
    if (!spawn(send(this, ctx, p, m, results))) results.TrySend(false);
  }
  for (size_t i = 0; i < peers->size(); ++i) {
    auto rv = cc::AsyncRecv(results);
    co_await std::move(rv);
  }
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  co_return Result<void>{};
}

Result<void> IpfsDHT::PutValue(const cc::Context& ctx, std::string_view key, ByteView value,
                               const std::vector<routing::Option>& opts) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(),
                     AsyncPutValue(ctx, std::string(key), Bytes(value.begin(), value.end()), opts));
}

cc::Task<Result<Bytes>> IpfsDHT::AsyncGetValue(cc::Context ctx, std::string key, std::vector<routing::Option> opts) {
  routing::Options o;
  if (auto r = o.Apply(opts); !r) co_return std::unexpected(r.error());
  const int quorum = quorumOf(opts);
  struct Gathered {
    std::mutex mu;
    std::vector<std::pair<ID, Bytes>> values;  // valid values and who holds them
    std::vector<ID> without;                   // peers near the key that had none
  };
  auto g = std::make_shared<Gathered>();
  auto get = cc::RunBlocking([this, &key] { return getLocal(key); });
  Result<std::optional<pb::Record>> local = co_await std::move(get);
  if (local && *local) g->values.emplace_back(self_, (*local)->value);
  if (!o.Offline && rt_.Size() > 0 && int(g->values.size()) < quorum) {
    AskFn ask = [this, key, g](cc::Context c, ID p) -> cc::Task<Result<std::vector<AddrInfo>>> {
      auto op = SendRequest(c, p, pb::Message::New(pb::MessageType::GET_VALUE, platform::AsBytes(key)));
      Result<pb::Message> m = co_await std::move(op);
      if (!m) co_return std::unexpected(m.error());
      bool have = false;
      if (m->record && asString(m->record->key) == key) {
        if (auto v = cfg_.Validator->Validate(key, m->record->value); v) {
          have = true;
          std::lock_guard lock(g->mu);
          g->values.emplace_back(p, m->record->value);
        } else {
          cfg_.Log.Debug("dht: invalid record from peer", {{"peer", p.String()}, {"error", v.error().Text()}});
        }
      }
      if (!have) {
        std::lock_guard lock(g->mu);
        g->without.push_back(p);
      }
      co_return learnPeers(m->closerPeers);
    };
    auto op = runLookup(ctx, key, ask, [g, quorum] {
      std::lock_guard lock(g->mu);
      return int(g->values.size()) >= quorum;
    });
    co_await std::move(op);
  }
  std::vector<std::pair<ID, Bytes>> values;
  std::vector<ID> without;
  {
    std::lock_guard lock(g->mu);
    values = g->values;
    without = g->without;
  }
  if (values.empty()) {
    if (auto e = ctx.Err()) co_return std::unexpected(*e);
    co_return std::unexpected(routing::ErrNotFound());
  }
  std::vector<Bytes> vals;
  for (const auto& v : values) vals.push_back(v.second);
  auto best = cfg_.Validator->Select(key, vals);
  if (!best) co_return std::unexpected(best.error());
  if (*best < 0 || size_t(*best) >= vals.size()) co_return platform::Err("dht: validator selected no value");
  Bytes chosen = vals[size_t(*best)];
  // Holders of an older value, this node included, get the best one.
  std::vector<ID> stale;
  bool localStale = local && (!*local || (*local)->value != chosen);
  for (const auto& [p, v] : values)
    if (v != chosen && p != self_) stale.push_back(p);
  if (localStale) {
    auto fix = cc::RunBlocking([this, &key, &chosen]() {
      pb::Record rec;
      rec.key = platform::ToBytes(key);
      rec.value = chosen;
      return putLocal(key, std::move(rec));
    });
    (void)co_await std::move(fix);
  }
  if (!o.Offline) {
    for (const auto& p : stale) {
      pb::Message m = pb::Message::New(pb::MessageType::PUT_VALUE, platform::AsBytes(key));
      m.record.emplace();
      m.record->key = platform::ToBytes(key);
      m.record->value = chosen;
      auto send = [](IpfsDHT* d, ID p, pb::Message m) -> cc::Task<void> {
        auto op = d->SendRequest(d->ctx_, p, std::move(m));
        Result<pb::Message> r = co_await std::move(op);
        if (!r) d->cfg_.Log.Debug("dht: correcting a stale record failed", {{"peer", p.String()}});
      };
      spawn(send(this, p, std::move(m)));
    }
  }
  co_return chosen;
}

Result<Bytes> IpfsDHT::GetValue(const cc::Context& ctx, std::string_view key, const std::vector<routing::Option>& opts) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(), AsyncGetValue(ctx, std::string(key), opts));
}

Result<cc::Chan<Bytes>> IpfsDHT::SearchValue(const cc::Context& ctx, std::string_view key,
                                             const std::vector<routing::Option>& opts) {
  routing::Options o;
  if (auto r = o.Apply(opts); !r) return std::unexpected(r.error());
  auto out = cc::Chan<Bytes>::Make(1);
  auto run = [](IpfsDHT* d, cc::Context ctx, std::string key, std::vector<routing::Option> opts,
                cc::Chan<Bytes> out) -> cc::Task<void> {
    auto op = d->AsyncGetValue(ctx, key, std::move(opts));
    Result<Bytes> v = co_await std::move(op);
    if (v) out.TrySend(std::move(*v));
    out.Close();
  };
  if (!spawn(run(this, ctx, std::string(key), opts, out))) out.Close();
  return out;
}

// ---- bootstrap and refresh --------------------------------------------------------------------

cc::Task<Result<void>> IpfsDHT::refresh(cc::Context ctx) {
  for (const auto& bp : cfg_.BootstrapPeers) {
    if (bp.ID == self_) continue;
    auto [cctx, cancel] = cc::WithTimeout(ctx, std::chrono::duration_cast<cc::Context::Clock::duration>(
                                                   cfg_.RefreshQueryTimeout));
    CancelOnExit guard{cancel};
    auto op = host_->Connect(cctx, bp);
    Result<void> r = co_await std::move(op);
    if (!r) {
      cfg_.Log.Debug("dht: bootstrap peer unreachable", {{"peer", bp.ID.String()}, {"error", r.error().Text()}});
      continue;
    }
    // A bootstrap peer is asked for our own neighbourhood first; its answer makes it a member.
    auto ping = SendRequest(cctx, bp.ID, pb::Message::New(pb::MessageType::FIND_NODE, self_.Bytes()));
    Result<pb::Message> m = co_await std::move(ping);
    if (m) {
      rt_.TryAddPeer(bp.ID);
      learnPeers(m->closerPeers);
    }
  }
  if (rt_.Size() == 0) co_return std::unexpected(ErrLookupFailure());
  for (int walk = 0; walk < 2; ++walk) {
    std::string target;
    if (walk == 0) {
      target = self_.raw();
    } else {
      std::random_device rd;
      std::string raw(32, '\0');
      for (auto& ch : raw) ch = char(rd());
      target = raw;
    }
    auto [wctx, cancel] = cc::WithTimeout(ctx, std::chrono::duration_cast<cc::Context::Clock::duration>(
                                                   cfg_.RefreshQueryTimeout));
    CancelOnExit guard{cancel};
    auto op = AsyncGetClosestPeers(wctx, target);
    Result<std::vector<ID>> r = co_await std::move(op);
    if (!r) cfg_.Log.Debug("dht: refresh lookup ended", {{"error", r.error().Text()}});
  }
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  co_return Result<void>{};
}

cc::Task<Result<void>> IpfsDHT::AsyncBootstrap(cc::Context ctx) {
  auto [both, cancel] = cc::WithCancel(ctx);
  CancelOnExit guard{cancel};
  auto watch = [](cc::Context outer, cc::Context inner, cc::CancelFunc c) -> cc::Task<void> {
    cc::Select sel;
    sel.Done(outer).Done(inner);
    co_await cc::AsyncRun(sel);
    c();
  };
  if (!spawn(watch(ctx_, both, cancel))) co_return platform::Err("dht: closed");
  auto op = refresh(both);
  co_return co_await std::move(op);
}

Result<void> IpfsDHT::Bootstrap(const cc::Context& ctx) {
  return cc::RunSync(cc::ExecutorPool::Network().Executor(), AsyncBootstrap(ctx));
}

cc::Task<void> IpfsDHT::refreshLoop() {
  for (;;) {
    auto op = refresh(ctx_);
    Result<void> r = co_await std::move(op);
    if (!r) cfg_.Log.Debug("dht: refresh", {{"error", r.error().Text()}});
    auto sl = cc::AsyncSleep(ctx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       cfg_.RoutingTableRefreshPeriod));
    if (!co_await std::move(sl)) co_return;
  }
}

cc::Task<void> IpfsDHT::pruneLoop() {
  for (;;) {
    auto sl = cc::AsyncSleep(ctx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       cfg_.ProviderCleanupInterval));
    if (!co_await std::move(sl)) co_return;
    auto op = cc::RunBlocking([this] { return providers_.Prune(); });
    Result<size_t> n = co_await std::move(op);
    if (!n) cfg_.Log.Warn("dht: pruning provider records failed", {{"error", n.error().Text()}});
    // Value records past their age go the same way.
    auto sweep = cc::RunBlocking([this]() -> Result<void> {
      platform::datastore::Query q;
      q.Prefix = "/records";
      q.KeysOnly = true;
      auto res = cfg_.Datastore->Query(q);
      if (!res) return std::unexpected(res.error());
      auto all = (*res)->Rest();
      if (!all) return std::unexpected(all.error());
      for (const auto& e : *all) {
        auto name = platform::encoding::Base32Decode(std::string_view(e.Key).substr(e.Key.rfind('/') + 1),
                                                     platform::encoding::Base32Kind::RawLower);
        if (!name) {
          (void)cfg_.Datastore->Delete(platform::datastore::Key(e.Key));
          continue;
        }
        (void)getLocal(asString(*name));  // deletes what has aged or no longer validates
      }
      return {};
    });
    (void)co_await std::move(sweep);
  }
}

// ---- serving ----------------------------------------------------------------------------------

cc::Task<void> IpfsDHT::considerInbound(ID p) {
  // A peer that asks us is worth a place in the table only when it answers the protocol itself;
  // identify tells us that shortly after the connection opens.
  for (int i = 0; i < 20; ++i) {
    auto protos = host_->Peerstore().SupportsProtocols(p, {ProtocolDHT});
    if (protos && !protos->empty()) {
      rt_.TryAddPeer(p);
      co_return;
    }
    auto sl = cc::AsyncSleep(ctx_, std::chrono::milliseconds(250));
    if (!co_await std::move(sl)) co_return;
  }
}

cc::Task<void> IpfsDHT::handleStream(network::StreamPtr s) {
  const ID from = s->Conn().RemotePeer();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)s->Reset();
      co_return;
    }
    if (!inboundPerPeer_.Take(from, kMaxInboundStreamsPerPeer)) {
      cfg_.Log.Debug("dht: a peer holds the most inbound streams already; resetting another",
                     {{"peer", from.String()}, {"streams", std::to_string(inboundPerPeer_.Of(from))}});
      (void)s->Reset();
      co_return;
    }
    inbound_.insert(s);
  }
  struct Forget {
    IpfsDHT* d;
    network::StreamPtr s;
    ID from;
    ~Forget() {
      std::lock_guard lock(d->mu_);
      d->inbound_.erase(s);
      d->inboundPerPeer_.Give(from);
    }
  } forget{this, s, from};
  if (!rt_.Contains(from)) spawn(considerInbound(from));
  const std::string sender = network::SenderGroup(s->Conn());
  auto ended = [&](const platform::Error& e) {
    if (!e.Is(network::ErrEOF())) cfg_.Log.Debug("dht: inbound stream ended", {{"peer", from.String()}, {"error", e.Text()}});
    (void)s->Reset();
  };
  for (;;) {
    auto rl = platform::net::ReadVarintLength(*s, pb::MaxMessageSize, after(cfg_.StreamIdleTimeout));
    Result<uint64_t> length = co_await std::move(rl);
    if (!length) co_return ended(length.error());
    // A large request takes its room in its sender's share before its bytes are taken off the
    // stream (until then they stay in the stream's receive window, which flow control bounds),
    // and the same room in what all peers' requests in decoding and handling may take once all
    // of its bytes are in, held until handled (not while the answer is written): a sender whose
    // body is slow or never comes holds only its own share. Tied to the node's own context, so
    // that closing it ends a wait at once.
    auto enter = decodeBudget_.EnterShareWithin(*length, sender, ctx_, kDecodeBudgetWait);
    std::optional<platform::net::MessageBudget::Permit> permit = co_await std::move(enter);
    if (!permit) {
      cfg_.Log.Debug("dht: no room for a large request in its sender's share",
                     {{"peer", from.String()}, {"bytes", std::to_string(*length)}});
      (void)s->Reset();
      co_return;
    }
    // An asker writes its request within the request's time.
    auto rd = platform::net::ReadVarintBody(*s, *length, after(cfg_.RequestTimeout));
    Result<Bytes> in = co_await std::move(rd);
    if (!in) co_return ended(in.error());
    auto budget = permit->EnterBudgetWithin(ctx_, kDecodeBudgetWait);
    if (!co_await std::move(budget)) {
      cfg_.Log.Debug("dht: no room for a large request", {{"peer", from.String()}, {"bytes", std::to_string(*length)}});
      (void)s->Reset();
      co_return;
    }
    pb::Message req;
    if (auto r = pb::Decode(req, *in); !r) {
      cfg_.Log.Debug("dht: dropping a malformed message", {{"peer", from.String()}, {"error", r.error().Text()}});
      (void)s->Reset();
      co_return;
    }
    platform::Bytes().swap(*in);  // decoded: the request's bytes are not needed any more
    auto h = HandleMessage(from, std::move(req));
    Result<std::optional<pb::Message>> handled = co_await std::move(h);
    permit->Release();
    if (!handled) {
      // The asker learns of the refusal at once instead of waiting out its time-out.
      cfg_.Log.Debug("dht: refusing a request", {{"peer", from.String()}, {"error", handled.error().Text()}});
      (void)s->Reset();
      co_return;
    }
    if (!*handled) continue;
    pb::Message* resp = &**handled;
    auto body = resp->Marshal();
    if (!body) {
      (void)s->Reset();
      co_return;
    }
    (void)s->SetWriteDeadline(after(cfg_.RequestTimeout));
    auto wr = platform::net::WriteVarintMessage(*s, *body);
    Result<void> w = co_await std::move(wr);
    if (!w) {
      (void)s->Reset();
      co_return;
    }
  }
}

cc::Task<Result<std::optional<pb::Message>>> IpfsDHT::HandleMessage(ID from, pb::Message req) {
  pb::Message resp = pb::Message::New(req.type, req.key);
  resp.clusterLevelRaw = req.clusterLevelRaw;
  switch (req.type) {
    case pb::MessageType::PING:
      co_return std::optional<pb::Message>(std::move(resp));
    case pb::MessageType::FIND_NODE: {
      auto target = core::peer::IDFromBytes(req.key);
      if (target && *target == self_) {
        resp.closerPeers.push_back(pb::Peer::FromAddrInfo(core::host::InfoFromHost(*host_), pb::ConnectionType::CONNECTED));
      } else {
        resp.closerPeers = closerPeers(req.key, from);
      }
      co_return std::optional<pb::Message>(std::move(resp));
    }
    case pb::MessageType::GET_VALUE: {
      if (req.key.empty()) {
        co_return platform::Err("dht: get value without a key");
      }
      std::string key = asString(req.key);
      auto get = cc::RunBlocking([this, &key] { return getLocal(key); });
      Result<std::optional<pb::Record>> rec = co_await std::move(get);
      if (rec && *rec) {
        resp.record = std::move(**rec);
      }
      resp.closerPeers = closerPeers(req.key, from);
      co_return std::optional<pb::Message>(std::move(resp));
    }
    case pb::MessageType::PUT_VALUE: {
      if (!req.record || req.record->key != req.key || req.key.empty()) {
        co_return platform::Err("dht: put value without a record for its key");
      }
      std::string key = asString(req.key);
      if (auto v = cfg_.Validator->Validate(key, req.record->value); !v) {
        co_return platform::Err("dht: refusing an invalid record: " + v.error().Text());
      }
      Bytes value = req.record->value;
      auto store = cc::RunBlocking([this, &key, &value]() -> Result<void> {
        auto old = getLocal(key);
        if (!old) return std::unexpected(old.error());
        if (*old && (*old)->value != value) {
          auto best = cfg_.Validator->Select(key, {value, (*old)->value});
          if (!best) return std::unexpected(best.error());
          if (*best != 0) return std::unexpected(ErrOlderValue());
        }
        pb::Record rec;
        rec.key = platform::ToBytes(key);
        rec.value = value;
        return putLocal(key, std::move(rec));
      });
      Result<void> r = co_await std::move(store);
      if (!r) {
        co_return platform::Err("dht: not storing a record: " + r.error().Text());
      }
      // The answer echoes the request.
      resp.record = std::move(req.record);
      co_return std::optional<pb::Message>(std::move(resp));
    }
    case pb::MessageType::GET_PROVIDERS: {
      Bytes key = req.key;
      auto get = cc::RunBlocking([this, &key] { return providers_.GetProviders(key); });
      Result<std::vector<ID>> provs = co_await std::move(get);
      if (provs) {
        std::vector<AddrInfo> infos;
        for (const auto& p : *provs) {
          AddrInfo info = p == self_ ? core::host::InfoFromHost(*host_) : host_->Peerstore().PeerInfo(p);
          infos.push_back(std::move(info));
        }
        resp.providerPeers = pb::PeerInfosToPB(host_->Network(), infos);
      }
      resp.closerPeers = closerPeers(req.key, from);
      co_return std::optional<pb::Message>(std::move(resp));
    }
    case pb::MessageType::ADD_PROVIDER: {
      if (req.key.empty()) co_return platform::Err("dht: add provider without a key");
      for (const auto& pp : req.providerPeers) {
        auto info = pp.ToAddrInfo();
        // Only the sender may announce itself: a record naming anybody else is forged.
        if (!info || info->ID != from) {
          cfg_.Log.Debug("dht: dropping a provider record not from its provider", {{"peer", from.String()}});
          continue;
        }
        if (!info->Addrs.empty()) host_->Peerstore().AddAddrs(info->ID, info->Addrs, peerstore::ProviderAddrTTL);
        Bytes key = req.key;
        auto add = cc::RunBlocking([this, &key, &from] { return providers_.AddProvider(key, from); });
        Result<void> r = co_await std::move(add);
        if (!r) cfg_.Log.Debug("dht: not storing a provider record", {{"error", r.error().Text()}});
      }
      co_return std::optional<pb::Message>{};
    }
  }
  co_return platform::Err("dht: unknown message type " + std::to_string(int(req.type)));
}

}  // namespace p2p::kaddht
