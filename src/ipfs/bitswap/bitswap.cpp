#include "ipfs/bitswap/bitswap.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "ipfs/bitswap/getter/getter.h"
#include "ipfs/bitswap/messagequeue/messagequeue.h"
#include "ipfs/bitswap/sessionpeermanager/sessionpeermanager.h"
#include "ipfs/log/eventlog.h"
#include "p2p/kaddht/dht.h"
#include "platform/concurrency/executor.h"
#include "platform/json/writer.h"
#include "platform/os/heap.h"

namespace ipfs::bitswap {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap"));
  return *log;
}
bool DebugOn() { return Log()->Leveled().Enabled(ipfs::log::LevelDebug); }

// Runs `fn`, a call into `bs`, and gives its result to the awaiting coroutine: in place when
// the store never blocks (it keeps its blocks in memory), as the hand-off to the blocking pool
// and the wake-up back cost far more than such a call; on the blocking pool otherwise.
template <class F>
cc::Task<std::invoke_result_t<F&>> OnStore(std::shared_ptr<platform::blockstore::Blockstore> bs, F fn) {
  if (bs->NeverBlocks()) co_return fn();
  auto op = cc::RunBlocking(std::move(fn));
  co_return co_await std::move(op);
}

// The blocks of a fetch's stream, gathered until it closes.
cc::Task<Result<std::vector<Block>>> gatherBlocks(cc::Task<Result<cc::Chan<Block>>> fetch) {
  auto ch = co_await std::move(fetch);
  if (!ch) co_return std::unexpected(ch.error());
  std::vector<Block> out;
  for (;;) {
    auto recv = cc::AsyncRecv(*ch);
    auto [b, ok] = co_await std::move(recv);
    if (!ok) break;
    out.push_back(std::move(b));
  }
  co_return out;
}

// A blocking fetch's own context, cancelled when the call returns: nothing can reach the
// call's session once it has returned, as it ends with the call, not with the caller's
// context, which may live as long as the node.
class callContext {
 public:
  explicit callContext(const cc::Context& parent) { std::tie(ctx_, cancel_) = cc::WithCancel(parent); }
  ~callContext() { cancel_(); }
  callContext(const callContext&) = delete;
  callContext& operator=(const callContext&) = delete;
  const cc::Context& Get() const { return ctx_; }

 private:
  cc::Context ctx_;
  cc::CancelFunc cancel_;
};

struct NullTagger final : decision::PeerTagger {
  void TagPeer(const ID&, std::string_view, int) override {}
  void UntagPeer(const ID&, std::string_view) override {}
};
}  // namespace

const std::vector<double>& metricsBuckets() {
  static const auto* b = new std::vector<double>{64, 1024, 16384, 262144, 262159, 4194304};
  return *b;
}

const platform::Error& ErrClosed() {
  static const auto* e = new platform::Error("bitswap is closed");
  return *e;
}

Option ProvideEnabled(bool enabled) {
  return [enabled](Bitswap& bs) { bs.provideEnabled_ = enabled; };
}

Result<std::string> StatJSON(const Stat& s) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("ProvideBufLen");
  w.Int(s.ProvideBufLen);
  w.Key("Wantlist");
  w.BeginArray();
  for (const Cid& c : s.Wantlist) {
    w.BeginObject();
    w.Key("/");
    w.String(c.String());
    w.EndObject();
  }
  w.EndArray();
  w.Key("Peers");
  w.BeginArray();
  for (const auto& p : s.Peers) w.String(p);
  w.EndArray();
  const std::pair<const char*, uint64_t> fields[] = {
      {"BlocksReceived", s.BlocksReceived},   {"DataReceived", s.DataReceived},
      {"BlocksSent", s.BlocksSent},           {"DataSent", s.DataSent},
      {"DupBlksReceived", s.DupBlksReceived}, {"DupDataReceived", s.DupDataReceived},
      {"MessagesReceived", s.MessagesReceived},
  };
  for (const auto& [k, v] : fields) {
    w.Key(k);
    w.Uint(v);
  }
  w.EndObject();
  return w.Finish();
}

// One lane per peer orders its connection events against its messages: an event starts only
// once every message that came before it has been handled, and a message that comes after an
// event waits for it. Messages of the peer's different streams run side by side between
// events (each stream still hands over one message at a time).
class Bitswap::PeerLanes {
 public:
  explicit PeerLanes(std::shared_ptr<cc::Process> px) : px_(std::move(px)) {}

  using Job = std::function<cc::Task<void>()>;

  // A message that may start at once (nothing queued before it, no event running) is handled
  // by the caller itself: true, and the caller calls Finished(p) after handling it. Otherwise
  // false and nothing changed (the caller then enqueues it).
  bool TryStartHere(const ID& p) {
    cc::ScopedLock l(mu_);
    auto& lane = lanes_[p];
    if (!lane) lane = std::make_shared<Lane>();
    if (!lane->jobs.empty() || lane->exclusiveRunning) return false;
    lane->running++;
    return true;
  }
  // Ends a message started by TryStartHere and starts what may start after it.
  void Finished(const ID& p) {
    cc::ScopedLock l(mu_);
    auto it = lanes_.find(p);
    if (it == lanes_.end()) return;
    std::shared_ptr<Lane> lane = it->second;
    lane->running--;
    (void)dispatch(p, lane);
  }

  // `exclusive`: a connection event. False when the exchange is closing (the job is dropped).
  bool Enqueue(const ID& p, Job job, bool exclusive) {
    cc::ScopedLock l(mu_);
    auto& lane = lanes_[p];
    if (!lane) lane = std::make_shared<Lane>();
    lane->jobs.push_back({std::move(job), exclusive});
    return dispatch(p, lane);
  }

 private:
  struct Pending {
    Job job;
    bool exclusive = false;
  };
  struct Lane {
    std::deque<Pending> jobs;
    int running = 0;
    bool exclusiveRunning = false;
  };

  // Starts what may start now from the front of the lane.
  bool dispatch(const ID& p, const std::shared_ptr<Lane>& lane) REQUIRES(mu_) {
    bool ok = true;
    while (!lane->jobs.empty() && !lane->exclusiveRunning) {
      Pending& next = lane->jobs.front();
      if (next.exclusive && lane->running > 0) break;
      Job job = std::move(next.job);
      const bool exclusive = next.exclusive;
      lane->jobs.pop_front();
      lane->running++;
      if (exclusive) lane->exclusiveRunning = true;
      ID peer = p;
      auto ln = lane;
      if (!px_->Go([this, peer, ln, job, exclusive](cc::Context) { return run(peer, ln, job, exclusive); })) {
        lane->running--;
        if (exclusive) lane->exclusiveRunning = false;
        ok = false;
      }
    }
    if (lane->jobs.empty() && lane->running == 0) {
      auto it = lanes_.find(p);
      if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
    }
    return ok;
  }

  cc::Task<void> run(ID p, std::shared_ptr<Lane> lane, Job job, bool exclusive) {
    auto op = job();
    co_await std::move(op);
    cc::ScopedLock l(mu_);
    lane->running--;
    if (exclusive) lane->exclusiveRunning = false;
    (void)dispatch(p, lane);
  }

  std::shared_ptr<cc::Process> px_;
  cc::Mutex mu_;
  std::unordered_map<ID, std::shared_ptr<Lane>, p2p::core::peer::IDHash> lanes_ GUARDED_BY(mu_);
};

std::shared_ptr<Bitswap> Bitswap::New(const cc::Context& parent, std::shared_ptr<network::BitSwapNetwork> network,
                                      std::shared_ptr<platform::blockstore::Blockstore> bstore,
                                      std::vector<Option> options) {
  std::shared_ptr<Bitswap> bs(new Bitswap());
  Bitswap* self = bs.get();
  std::tie(bs->ctx_, bs->cancel_) = cc::WithCancel(parent);
  auto histogram = [](const char* name, const char* help) {
    return std::make_shared<platform::metrics::HistogramVec>(platform::metrics::Opts{"ipfs", "bitswap", name, help, {}},
                                                             metricsBuckets());
  };
  bs->dupVec_ = histogram("recv_dup_blocks_bytes", "Summary of duplicate data blocks recived");
  bs->allVec_ = histogram("recv_all_blocks_bytes", "Summary of all data blocks recived");
  bs->sentVec_ = histogram("sent_all_blocks_bytes", "Histogram of blocks sent by this bitswap");
  bs->dupMetric_ = &bs->dupVec_->WithLabelValues();
  bs->allMetric_ = &bs->allVec_->WithLabelValues();
  bs->sentHistogram_ = &bs->sentVec_->WithLabelValues();
  bs->process_ = cc::Process::New();
  bs->network_ = network;
  bs->blockstore_ = bstore;
  std::shared_ptr<cc::Process> px = bs->process_;

  auto tagger = network->ConnectionManager();
  if (!tagger) tagger = std::make_shared<NullTagger>();

  peermanager::PeerQueueFactory peerQueueFactory = [network, px](const cc::Context& ctx, const ID& p) {
    return messagequeue::MessageQueue::New(ctx, p, network, px);
  };
  auto pm = std::make_unique<peermanager::PeerManager>(bs->ctx_, peerQueueFactory);
  bs->wm_ = std::make_shared<wantmanager::WantManager>(bs->ctx_, std::move(pm));
  bs->pqm_ = providerquerymanager::ProviderQueryManager::New(bs->ctx_, network);

  std::shared_ptr<wantmanager::WantManager> wm = bs->wm_;
  sessionmanager::SessionFactory sessionFactory =
      [wm, px, self, me = network->Self()](const cc::Context& ctx, uint64_t id,
                                           std::shared_ptr<sessiondata::PeerManager> spm, notifications::PubSub& notif,
                                           std::chrono::steady_clock::duration provSearchDelay,
                                           session::DelayFunc rebroadcastDelay) {
        return session::Session::New(
            ctx, id, wm, std::move(spm), notif, provSearchDelay, std::move(rebroadcastDelay), px, nullptr,
            [self](std::vector<Cid> ks) { return self->publishStored(std::move(ks)); }, me,
            // A peer that asked this node for a block lacks it.
            [self](const ID& p, const Cid& c) { return self->engine_ && self->engine_->PeerWants(p, c); },
            // One that asks for nothing any more has stopped fetching.
            [self](const ID& p) { return !self->engine_ || self->engine_->PeerWantsNothing(p); });
      };
  std::shared_ptr<providerquerymanager::ProviderQueryManager> pqm = bs->pqm_;
  sessionmanager::PeerManagerFactory sessionPeerManagerFactory = [network, pqm, px](const cc::Context& ctx,
                                                                                    uint64_t id) {
    auto t = network->ConnectionManager();
    return sessionpeermanager::SessionPeerManager::New(ctx, id, t, pqm, px);
  };

  bs->notif_ = notifications::New();
  bs->engine_ = decision::Engine::NewEngine(bs->ctx_, bstore, tagger,
                                            [self](const Cid& c) { return self->sm_ && self->sm_->IsWanted(c); });
  bs->newBlocks_ = cc::Chan<Cid>::Make(HasBlockBufferSize);
  bs->provideKeys_ = cc::Chan<Cid>::Make(provideKeysBufferSize);
  bs->sm_ = std::make_unique<sessionmanager::SessionManager>(bs->ctx_, sessionFactory, sessionPeerManagerFactory,
                                                             *bs->notif_, px);
  bs->lanes_ = std::make_unique<PeerLanes>(px);

  for (const auto& o : options) o(*bs);

  // A block that came for one session while another had just begun wanting it reaches the
  // other through the store: the peers, having sent it, do not send it again.
  bs->wm_->SetStoredOffer([self, px](std::vector<Cid> ks) {
    (void)px->Go([self, ks = std::move(ks)](cc::Context) mutable { return self->offerStored(std::move(ks)); });
  });
  bs->wm_->Startup(px);
  bs->pqm_->Startup(px);
  network->SetDelegate(self);

  bs->startWorkers();
  bs->engine_->StartWorkers(bs->ctx_, px);

  // When the process begins closing, the exchange context ends and the notifications shut.
  px->Go([self](cc::Context pctx) -> cc::Task<void> {
    auto op = cc::AsyncDone(pctx);
    co_await std::move(op);
    self->cancel_();
    self->notif_->Shutdown();
  });
  px->CloseAfter(bs->ctx_);
  return bs;
}

Bitswap::~Bitswap() { (void)Close(); }

Result<void> Bitswap::Close() {
  if (closed_.exchange(true)) return process_->Close();
  cancel_();
  auto r = process_->Close();
  // Receiver calls still running end with the process; none starts after this.
  network_->RemoveDelegate();
  return r;
}

std::vector<std::shared_ptr<platform::metrics::Collector>> Bitswap::Collectors() const {
  return {dupVec_, allVec_, sentVec_, wm_->WantlistGaugeCollector()};
}

void Bitswap::startWorkers() {
  for (int i = 0; i < TaskWorkerCount; ++i) {
    process_->Go([this, i](cc::Context) { return taskWorker(i); });
  }
  process_->Go([this](cc::Context) { return heapTrimmer(); });
  if (provideEnabled_) {
    process_->Go([this](cc::Context) { return provideCollector(); });
    process_->Go([this](cc::Context) { return provideWorker(); });
  }
}

// Blocks pass through the heap as buffers of a quarter MiB, freed on other threads than those
// that made them; once a large transfer is over, the allocator would keep the freed memory
// and the resident size would stay near its peak for good. So when at least kTrimAfterBytes
// were received or sent and a whole interval passed with less than kTrimQuietBytes (the want
// lists peers repeat are no transfer), the free memory goes back.
// Want lists count by the bytes of their CIDs: each is decoded, looked up and filed or dropped
// in many small pieces on the network and blocking threads, and a flood of them leaves as much
// in the arenas as blocks do.
cc::Task<void> Bitswap::heapTrimmer() {
  platform::os::BurstEnd burst(kTrimAfterBytes, kTrimQuietBytes);
  for (;;) {
    auto sleep = cc::AsyncSleep(ctx_, kTrimInterval);
    if (!co_await std::move(sleep)) co_return;
    uint64_t total = 0;
    {
      cc::ScopedLock l(counterLk_);
      total = counters_.dataRecvd + counters_.dataSent + wantBytesRecvd_;
    }
    if (!burst.Note(total)) continue;
    auto trim = cc::RunBlocking([] { return platform::os::TrimHeap(); });
    co_await std::move(trim);
  }
}

// ---- the exchange interface ----

Result<Block> Bitswap::GetBlock(const cc::Context& ctx, const Cid& k) { return cc::BlockOn(AsyncGetBlock(ctx, k)); }

cc::Task<Result<Block>> Bitswap::AsyncGetBlock(cc::Context ctx, Cid k) {
  auto op = getter::AsyncSyncGetBlock(ctx, k, [this](const cc::Context& c, const std::vector<Cid>& ks) {
    return AsyncGetBlocks(c, ks);
  });
  co_return co_await std::move(op);
}

cc::Task<Result<cc::Chan<Block>>> Bitswap::AsyncGetBlocks(cc::Context ctx, std::vector<Cid> keys) {
  auto s = sm_->NewSession(ctx, provSearchDelay_, rebroadcastDelay_);
  auto op = s->GetBlocks(ctx, std::move(keys));
  co_return co_await std::move(op);
}

Result<std::vector<Block>> Bitswap::GetBlocks(const cc::Context& ctx, const std::vector<Cid>& keys) {
  const callContext call(ctx);
  return cc::BlockOn(collectBlocks(this, call.Get(), keys));
}

// The blocks are gathered by a task on the loop that also runs the fetch's incoming handler
// (the getter starts it on the loop of its caller): each block then passes from the handler
// to the gatherer within that loop. Received on the calling thread instead, every block cost
// that thread a sleep and a wake-up, and the handler another, as the stream holds no block.
cc::Task<Result<std::vector<Block>>> Bitswap::collectBlocks(Bitswap* self, cc::Context ctx, std::vector<Cid> keys) {
  auto op = gatherBlocks(self->AsyncGetBlocks(ctx, std::move(keys)));
  co_return co_await std::move(op);
}

std::shared_ptr<session::Session> Bitswap::NewSession(const cc::Context& ctx) {
  return sm_->NewSession(ctx, provSearchDelay_, rebroadcastDelay_);
}

namespace {

// One session of the exchange as the block service's exchange: every request of one operation
// (a file being read) goes to the same session, which learns who answers and asks each block
// of one peer only. It holds the exchange it came from: the file read through it can outlive
// the node's own reference to the exchange.
class SessionExchange final : public platform::blockstore::Exchange {
 public:
  SessionExchange(std::shared_ptr<Bitswap> bs, std::shared_ptr<session::Session> s)
      : bs_(std::move(bs)), s_(std::move(s)) {}
  Result<Block> GetBlock(const cc::Context& ctx, const Cid& k) override { return cc::BlockOn(s_->GetBlock(ctx, k)); }
  Result<std::vector<Block>> GetBlocks(const cc::Context& ctx, const std::vector<Cid>& keys) override {
    const callContext call(ctx);
    return cc::BlockOn(collect(s_, call.Get(), keys));
  }
  Result<void> HasBlock(const Block& b) override { return bs_->HasBlock(b); }
  bool IsOnline() const override { return true; }
  Result<void> Close() override { return {}; }
  void Want(const std::vector<Cid>& cids) override { s_->Want(cids); }

 private:
  static cc::Task<Result<std::vector<Block>>> collect(std::shared_ptr<session::Session> s, cc::Context ctx,
                                                      std::vector<Cid> keys) {
    auto op = gatherBlocks(s->GetBlocks(ctx, std::move(keys)));
    co_return co_await std::move(op);
  }

  std::shared_ptr<Bitswap> bs_;
  std::shared_ptr<session::Session> s_;
};

}  // namespace

std::shared_ptr<platform::blockstore::Exchange> Bitswap::SessionFetcher(const cc::Context& ctx) {
  return std::make_shared<SessionExchange>(shared_from_this(), NewSession(ctx));
}

Result<void> Bitswap::HasBlock(const Block& b) { return cc::BlockOn(AsyncHasBlock(b)); }

cc::Task<Result<void>> Bitswap::AsyncHasBlock(Block b) {
  auto op = receiveBlocksFrom(cc::Background(), ID(), {std::move(b)});
  co_return co_await std::move(op);
}

std::vector<Cid> Bitswap::GetWantlist() {
  std::vector<Cid> out;
  for (const auto& e : wm_->CurrentWants()) out.push_back(e.Cid);
  return out;
}

std::vector<Cid> Bitswap::WantlistForPeer(const ID& p) {
  std::vector<Cid> out;
  for (const auto& e : engine_->WantlistForPeer(p)) out.push_back(e.Cid);
  return out;
}

decision::Receipt Bitswap::LedgerForPeer(const ID& p) { return engine_->LedgerForPeer(p); }

Result<Stat> Bitswap::Stat() {
  bitswap::Stat st;
  st.ProvideBufLen = static_cast<int>(newBlocks_.Len());
  st.Wantlist = GetWantlist();
  {
    cc::ScopedLock l(counterLk_);
    st.BlocksReceived = counters_.blocksRecvd;
    st.BlocksSent = counters_.blocksSent;
    st.DataReceived = counters_.dataRecvd;
    st.DataSent = counters_.dataSent;
    st.DupBlksReceived = counters_.dupBlocksRecvd;
    st.DupDataReceived = counters_.dupDataRecvd;
    st.MessagesReceived = counters_.messagesRecvd;
  }
  for (const ID& p : engine_->Peers()) st.Peers.push_back(p.String());
  std::sort(st.Peers.begin(), st.Peers.end());
  return st;
}

// ---- the receiver ----

void Bitswap::PeerConnected(const ID& p) {
  lanes_->Enqueue(p, [this, p]() -> cc::Task<void> { return [](Bitswap* self, ID p) -> cc::Task<void> {
    auto op = self->wm_->Connected(p);
    co_await std::move(op);
    self->engine_->PeerConnected(p);
  }(this, p); }, true);
}

void Bitswap::PeerDisconnected(const ID& p, bool closedHere) {
  lanes_->Enqueue(p, [this, p, closedHere]() -> cc::Task<void> { return [](Bitswap* self, ID p, bool closedHere) -> cc::Task<void> {
    auto op = self->wm_->Disconnected(p);
    const bool gone = co_await std::move(op);
    // Only the last connection's end: a peer reconnecting (the new connection up before the
    // old one timed out) is still a holder its sessions should ask.
    if (gone) {
      self->sm_->PeerDisconnected(p);
      // A peer that was sending us blocks and went while we still want some has most often
      // restarted or lost its path for a moment: we dial it again ourselves, as nothing else
      // would until a search or the user found it. Not after a close of our own (a trim, the
      // user's disconnect): dialling back what this node chose to drop would undo it at once.
      if (!closedHere && self->engine_->LedgerForPeer(p).Recv > 0) self->regain(p);
    }
    self->engine_->PeerDisconnected(p);
  }(this, p, closedHere); }, true);
}

void Bitswap::regain(const ID& p) {
  {
    cc::ScopedLock l(counterLk_);
    if (regaining_.size() >= kMaxRegaining || !regaining_.insert(p).second) return;
  }
  auto task = [](Bitswap* self, ID p, cc::Context ctx) -> cc::Task<void> {
    std::chrono::steady_clock::duration wait = kRegainFirstWait;
    for (int i = 0; i < kRegainAttempts && !ctx.Err(); ++i) {
      {
        cc::Select sel;
        sel.Done(ctx).Timeout(wait);
        auto op = cc::AsyncRun(sel);
        if (co_await std::move(op) == 0) break;
      }
      {
        auto op = self->wm_->AsyncCurrentWants();
        if ((co_await std::move(op)).empty()) break;
      }
      auto [cctx, cancel] = cc::WithTimeout(ctx, kRegainDialTimeout);
      auto op = self->network_->Reconnect(cctx, p);
      const auto r = co_await std::move(op);
      cancel();
      if (r) break;
      wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kRegainMaxWait);
    }
    cc::ScopedLock l(self->counterLk_);
    self->regaining_.erase(p);
  };
  if (!process_->Go([this, p, task](cc::Context ctx) { return task(this, p, ctx); })) {
    cc::ScopedLock l(counterLk_);
    regaining_.erase(p);
  }
}

void Bitswap::MessageArriving(const ID& p, uint64_t bytes) {
  // Want lists and cancels are small: only a message that carries blocks tells the sessions
  // that the peer is serving this node.
  if (bytes >= session::kArrivingBytes && sm_) sm_->PeerSending(p);
}

void Bitswap::ReceiveError(const platform::Error& err) { Log()->Infof("Bitswap ReceiveError: {}", err.Text()); }

cc::Task<bool> Bitswap::ReceiveMessage(cc::Context ctx, ID p, message::MessagePtr m) {
  // The stream's reader waits for its message anyway: when the peer's lane lets it start now,
  // it is handled here, without a hand-off to a task of its own and a wake-up back.
  if (!process_->Closing() && lanes_->TryStartHere(p)) {
    struct Finish {
      PeerLanes& lanes;
      const ID& p;
      ~Finish() { lanes.Finished(p); }
    } finish{*lanes_, p};
    auto op = receiveMessage(ctx, p, m);
    co_return co_await std::move(op);
  }
  auto done = cc::Chan<bool>::Make(1);
  const bool queued = lanes_->Enqueue(p, [this, ctx, p, m, done]() -> cc::Task<void> {
    return [](Bitswap* self, cc::Context ctx, ID p, message::MessagePtr m, cc::Chan<bool> done) -> cc::Task<void> {
      auto op = self->receiveMessage(ctx, p, m);
      done.TrySend(co_await std::move(op));
    }(this, ctx, p, m, done);
  }, false);
  if (!queued) co_return false;
  // The stream's next message is read only once this one was handled.
  bool wanted = false;
  cc::Select sel;
  sel.Recv(done, [&wanted](bool w, bool ok) { wanted = ok && w; }).Done(process_->Context()).Done(ctx_);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
  co_return wanted;
}

cc::Task<bool> Bitswap::receiveMessage(cc::Context ctx, ID p, message::MessagePtr m) {
  {
    cc::ScopedLock l(counterLk_);
    counters_.messagesRecvd++;
  }
  {
    auto op = engine_->MessageReceived(ctx, p, m);
    co_await std::move(op);
  }
  // A peer asking for blocks a session fetches is fetching them too: the sessions share the
  // work with it. Their CIDs are copied only while there is a session to tell (a node that
  // only serves has none).
  if (const auto& entries = m->Entries(); !entries.empty()) {
    uint64_t bytes = 0;
    for (const auto& e : entries) bytes += e.Cid.ToBytes().size();
    {
      cc::ScopedLock l(counterLk_);
      wantBytesRecvd_ += bytes;
    }
    if (sm_->Len() > 0) {
      std::vector<Cid> wants;
      wants.reserve(entries.size());
      for (const auto& e : entries) {
        if (!e.Cancel) wants.push_back(e.Cid);
      }
      if (!wants.empty()) sm_->PeerWants(p, wants);
    }
  }
  std::vector<Block> iblocks = m->Blocks();
  if (iblocks.empty()) co_return false;
  const bool closed = process_->Closing() || closed_.load();
  std::vector<Block> wanted = closed ? std::vector<Block>{} : wantedBlocks(p, iblocks);

  // One call of the store (one trip to the blocking pool, unless the store never blocks): first
  // whether each block was held before this message, then the copies counted, then the wanted
  // ones stored. Counted before they are stored: a copy that finds a block stored is never
  // counted ahead of the copy that stored it.
  auto bstore = blockstore_;
  auto op = OnStore(bstore, [this, bstore, iblocks, wanted] {
    std::vector<bool> held(iblocks.size(), false);
    // Copies of one block from two peers are handled side by side, on two lanes: both could
    // look at the store before either has written it, and neither would count. A copy whose
    // block another message is looking at or storing right now is a duplicate as well. The
    // first copy's look-up is made under the claim's lock: the second copy, a duplicate, is
    // stored too when its message wants the block, and were it written before the first
    // copy's look-up, both copies would count as duplicates.
    std::vector<bool> claimed(iblocks.size(), false);
    // Claims end once the wanted copies are stored, also when a look-up throws.
    struct Release {
      Bitswap* self;
      const std::vector<Block>& blocks;
      const std::vector<bool>& claimed;
      ~Release() {
        cc::ScopedLock l(self->storingLk_);
        for (size_t i = 0; i < blocks.size(); ++i) {
          if (claimed[i]) self->storing_.erase(blocks[i].Cid());
        }
      }
    } release{this, iblocks, claimed};
    {
      cc::ScopedLock l(storingLk_);
      for (size_t i = 0; i < iblocks.size(); ++i) {
        const Cid& c = iblocks[i].Cid();
        if (storing_.count(c)) {
          held[i] = true;
          continue;
        }
        storing_.insert(c);
        claimed[i] = true;
        auto has = bstore->Has(c);
        if (!has) {
          Log()->Infof("blockstore.Has error: {}", has.error().Text());
          continue;
        }
        held[i] = *has;
      }
    }
    updateReceiveCounters(iblocks, held);
    Result<void> put;
    if (!wanted.empty()) put = bstore->PutMany(wanted);
    return put;
  });
  auto put = co_await std::move(op);
  if (DebugOn()) {
    for (const Block& b : iblocks) Log()->Debugf("[recv] block; cid={}, peer={}", b.Cid().String(), p.String());
  }
  const bool anyWanted = !wanted.empty();
  Result<void> r;
  if (closed) {
    r = std::unexpected(ErrClosed());
  } else if (!put) {
    Log()->Errorf("Error writing {} blocks to datastore: {}", wanted.size(), put.error().Text());
    r = std::unexpected(put.error());
  } else {
    auto fin = finishReceive(ctx, p, std::move(iblocks), std::move(wanted));
    r = co_await std::move(fin);
  }
  if (!r) Log()->Warningf("ReceiveMessage recvBlockFrom error: {}", r.error().Text());
  co_return r.has_value() && anyWanted;
}

void Bitswap::updateReceiveCounters(const std::vector<Block>& blocks, const std::vector<bool>& held) {
  cc::ScopedLock l(counterLk_);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto size = blocks[i].RawData().size();
    allMetric_->Observe(static_cast<double>(size));
    counters_.blocksRecvd++;
    counters_.dataRecvd += size;
    if (held[i]) {
      dupMetric_->Observe(static_cast<double>(size));
      counters_.dupBlocksRecvd++;
      counters_.dupDataRecvd += size;
    }
  }
}

std::vector<Block> Bitswap::wantedBlocks(const ID& from, const std::vector<Block>& blks) {
  if (from.empty()) return blks;
  std::vector<Block> wanted;
  for (const Block& b : blks) {
    if (sm_->IsWanted(b.Cid())) {
      wanted.push_back(b);
    } else if (DebugOn()) {
      Log()->Debugf("[recv] block not in wantlist; cid={}, peer={}", b.Cid().String(), from.String());
    }
  }
  return wanted;
}

cc::Task<Result<void>> Bitswap::receiveBlocksFrom(cc::Context ctx, ID from, std::vector<Block> blks) {
  if (process_->Closing() || closed_.load()) co_return std::unexpected(ErrClosed());
  std::vector<Block> wanted = wantedBlocks(from, blks);
  if (!wanted.empty()) {
    auto bstore = blockstore_;
    auto op = OnStore(bstore, [bstore, wanted] { return bstore->PutMany(wanted); });
    if (auto r = co_await std::move(op); !r) {
      Log()->Errorf("Error writing {} blocks to datastore: {}", wanted.size(), r.error().Text());
      co_return std::unexpected(r.error());
    }
  }
  auto fin = finishReceive(ctx, std::move(from), std::move(blks), std::move(wanted));
  co_return co_await std::move(fin);
}

cc::Task<void> Bitswap::offerStored(std::vector<Cid> ks) {
  auto bstore = blockstore_;
  auto op = OnStore(bstore, [bstore, ks = std::move(ks)] {
    std::vector<Block> out;
    for (const Cid& k : ks) {
      // Gone meanwhile (collected): the want stays for the peers to answer.
      if (auto b = bstore->Get(k)) out.push_back(std::move(*b));
    }
    return out;
  });
  std::vector<Block> found = co_await std::move(op);
  if (found.empty() || process_->Closing()) co_return;
  std::vector<Cid> foundKs;
  foundKs.reserve(found.size());
  for (const Block& b : found) foundKs.push_back(b.Cid());
  // The receive path's order: the sessions, then the getters (each gets a block at most once).
  {
    auto take = sm_->TakeStored(std::move(foundKs));
    co_await std::move(take);
  }
  for (const Block& b : found) {
    auto p = notif_->AsyncPublish(b);
    co_await std::move(p);
  }
}

cc::Task<std::vector<Cid>> Bitswap::publishStored(std::vector<Cid> ks) {
  auto bstore = blockstore_;
  auto op = OnStore(bstore, [bstore, ks = std::move(ks)] {
    std::pair<std::vector<Block>, std::vector<Cid>> out;
    for (const Cid& k : ks) {
      if (auto b = bstore->Get(k)) {
        out.first.push_back(std::move(*b));
      } else {
        out.second.push_back(k);
      }
    }
    return out;
  });
  auto [found, missing] = co_await std::move(op);
  for (const Block& b : found) {
    auto p = notif_->AsyncPublish(b);
    co_await std::move(p);
  }
  co_return missing;
}

cc::Task<Result<void>> Bitswap::finishReceive(cc::Context ctx, ID from, std::vector<Block> blks,
                                              std::vector<Block> wanted) {
  std::vector<Cid> allKs;
  allKs.reserve(blks.size());
  for (const Block& b : blks) allKs.push_back(b.Cid());
  std::vector<Cid> wantedKs;
  wantedKs.reserve(wanted.size());
  for (const Block& b : wanted) wantedKs.push_back(b.Cid());

  {
    auto op = sm_->ReceiveFrom(from, allKs, wantedKs);
    co_await std::move(op);
  }
  if (!wantedKs.empty()) engine_->AddBlocks(wantedKs);
  for (const Block& b : wanted) {
    auto op = notif_->AsyncPublish(b);
    co_await std::move(op);
  }
  if (provideEnabled_) {
    for (const Cid& k : wantedKs) {
      bool ended = false;
      cc::Select sel;
      sel.Send(newBlocks_, k)
          .Done(process_->Context(), [&ended] { ended = true; })
          .Done(ctx_, [&ended] { ended = true; });
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
      if (ended) co_return Result<void>{};
    }
  }
  if (!from.empty()) {
    for (const Cid& k : wantedKs) {
      // The CID's text is made only if the event is written.
      Log()->Event(ctx, "Bitswap.GetBlockRequest.End",
                   {ipfs::log::Loggable([k] { return ipfs::log::Metadata{{"cid", k.String()}}; })});
    }
  }
  co_return Result<void>{};
}

// ---- sending ----

cc::Task<void> Bitswap::taskWorker(int id) {
  const auto outbox = engine_->Outbox();
  for (;;) {
    Log()->Event(ctx_, "Bitswap.TaskWorker.Loop", {ipfs::log::Loggable(ipfs::log::Metadata{{"ID", int64_t(id)}})});
    cc::Chan<decision::Envelope> slot;
    bool gotSlot = false;
    {
      cc::Select sel;
      sel.Recv(outbox, [&](cc::Chan<decision::Envelope> c, bool ok) {
           slot = c;
           gotSlot = ok;
         })
          .Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!gotSlot) break;
    std::optional<decision::Envelope> env;
    {
      cc::Select sel;
      sel.Recv(slot, [&](decision::Envelope e, bool ok) {
           if (ok) env = std::move(e);
         })
          .Done(ctx_);
      auto op = cc::AsyncRun(sel);
      if (co_await std::move(op) == 1) break;
    }
    if (!env) continue;
    message::MessagePtr accounting = message::New(false);
    for (const Block& b : env->Message->Blocks()) accounting->AddBlock(b);
    engine_->MessageSent(env->Peer, *accounting);
    const std::vector<Block> blocks = env->Message->Blocks();
    auto op = sendBlocks(std::move(*env));
    const bool sent = co_await std::move(op);
    // Only blocks that reached the stream count as sent.
    if (sent) {
      cc::ScopedLock l(counterLk_);
      for (const Block& b : blocks) {
        counters_.blocksSent++;
        counters_.dataSent += b.RawData().size();
      }
    }
  }
  Log()->Debug("bitswap task worker shutting down...");
}

cc::Task<bool> Bitswap::sendBlocks(decision::Envelope env) {
  struct Sent {
    std::function<void()> f;
    ~Sent() {
      if (f) f();
    }
  } atEnd{env.Sent};
  message::MessagePtr msg = message::New(false);
  double total = 0;
  const std::string peer = env.Peer.String();
  for (const Block& b : env.Message->Blocks()) {
    msg->AddBlock(b);
    total += static_cast<double>(b.RawData().size());
    Log()->Infof("Sending block {} to {}", b.String(), peer);
  }
  sentHistogram_->Observe(total);
  auto op = network_->SendMessage(ctx_, env.Peer, msg);
  auto r = co_await std::move(op);
  if (!r) {
    Log()->Infof("sendblock error: {}", r.error().Text());
    co_return false;
  }
  co_return true;
}

// ---- providing ----

bool ProvideQueue::Push(Cid k) {
  bool warn = false;
  if (keys_.size() >= limit_) {
    keys_.pop_front();
    dropped_++;
    warn = !warned_;
    warned_ = true;
  }
  keys_.push_back(std::move(k));
  return warn;
}

std::optional<Cid> ProvideQueue::Pop() {
  if (keys_.empty()) {
    // The burst is over: the next overflow warns again.
    warned_ = false;
    return std::nullopt;
  }
  Cid k = std::move(keys_.front());
  keys_.pop_front();
  return k;
}

cc::Task<void> Bitswap::provideCollector() {
  ProvideQueue toProvide(kMaxProvideQueue);
  std::optional<Cid> nextKey;
  for (;;) {
    int which = -1;
    std::optional<Cid> got;
    bool closed = false;
    {
      cc::Select sel;
      sel.Recv(newBlocks_, [&](Cid k, bool ok) {
        if (!ok) {
          closed = true;
          return;
        }
        got = std::move(k);
      });
      if (nextKey) {
        sel.Send(provideKeys_, *nextKey);
      } else {
        sel.Send(cc::Chan<Cid>{}, Cid());
      }
      sel.Done(ctx_);
      auto op = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(op));
    }
    if (which == 2) break;
    if (which == 0) {
      if (closed) {
        Log()->Debug("newBlocks channel closed");
        break;
      }
      if (!nextKey) {
        nextKey = std::move(got);
      } else if (toProvide.Push(std::move(*got))) {
        Log()->Warningf("provide queue full ({} keys): dropping the oldest; the reprovider announces them later",
                        kMaxProvideQueue);
      }
      continue;
    }
    // The next key was taken.
    nextKey = toProvide.Pop();
  }
  provideKeys_.Close();
}

cc::Task<void> Bitswap::provideWorker() {
  const cc::Context pctx = process_->Context();
  cc::AsyncSemaphore limit(provideWorkerMax);
  auto inflight = std::make_shared<cc::WaitGroup>();
  int wid = 2;
  for (;;) {
    Log()->Event(pctx, "Bitswap.ProvideWorker.Loop", {ipfs::log::Loggable(ipfs::log::Metadata{{"ID", int64_t(1)}})});
    std::optional<Cid> k;
    bool stop = false;
    {
      cc::Select sel;
      sel.Recv(provideKeys_, [&](Cid c, bool ok) {
           if (!ok) {
             Log()->Debug("provideKeys channel closed");
             stop = true;
             return;
           }
           k = std::move(c);
         })
          .Done(pctx, [&stop] { stop = true; });
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (stop) break;
    {
      auto op = limit.Acquire(pctx);
      if (!co_await std::move(op)) break;
    }
    auto net = network_;
    const int id = wid++;
    inflight->Add(1);
    cc::Spawn(cc::ExecutorPool::Network().Executor(),
              [](std::shared_ptr<network::BitSwapNetwork> net, decision::Engine* engine, cc::Context pctx, Cid k,
                 int id, cc::AsyncSemaphore* limit, std::shared_ptr<cc::WaitGroup> wg) -> cc::Task<void> {
                (void)id;
                auto [ctx, cancel] = cc::WithTimeout(pctx, provideTimeout);
                auto op = net->Provide(ctx, k);
                if (auto r = co_await std::move(op); !r) {
                  // A node connected to no peer at all (the only node of its network) has no one
                  // to announce to: expected, and told only at debug level. With peers connected
                  // and still none to announce to (none of them serves the routing), the content
                  // cannot be found by others: that is worth a warning.
                  if (r.error().Is(p2p::kaddht::ErrLookupFailure()) && engine->Peers().empty()) {
                    Log()->Debug(r.error().Text());
                  } else {
                    Log()->Warning(r.error().Text());
                  }
                }
                cancel();
                limit->Release();
                wg->Done();
              }(net, engine_.get(), pctx, std::move(*k), id, &limit, inflight));
  }
  // The announcements use the slot limit: wait for them before it goes. They end with pctx.
  auto op = cc::RunBlocking([inflight] { inflight->Wait(); });
  co_await std::move(op);
}

}  // namespace ipfs::bitswap
