#include "ipfs/bitswap/decision/engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "ipfs/log/eventlog.h"
#include "platform/crypto/random.h"

namespace ipfs::bitswap::decision {

using cc::Chan;
using cc::Empty;
using cc::ScopedLock;
using cc::Task;
using PTask = peertaskqueue::Task;

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("engine"));
  return *log;
}
constexpr int kQueuedTagWeight = 10;
// Debug lines cost their CID texts even when the core drops them: build them only when
// debug lines are written.
bool DebugOn() { return Log()->Leveled().Enabled(ipfs::log::LevelDebug); }
}  // namespace

std::string NewUUID4() {
  platform::Bytes b = platform::crypto::RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

Engine::Engine(std::shared_ptr<platform::blockstore::Blockstore> bs, std::shared_ptr<PeerTagger> tagger,
               WantedFunc wanted, EngineOptions opts)
    : opts_(opts),
      record_(opts.Record ? *opts.Record : AccountContribute()),
      wanted_(std::move(wanted)),
      workSignal_(Chan<Empty>::Make(1)),
      outbox_(Chan<Chan<Envelope>>::Make()),
      bsm_(bs, opts.BlockstoreWorkers),
      readAhead_(bs, kReadAheadBytes),
      peerTagger_(std::move(tagger)),
      tagQueued_(fmt::format("bs-engine-{}-{}", "queued", NewUUID4())),
      tagUseful_(fmt::format("bs-engine-{}-{}", "useful", NewUUID4())),
      ticker_(opts.ThawTick),
      taskWorkerCount_(opts.TaskWorkers) {
  peerRequestQueue_ = std::make_unique<peertaskqueue::PeerTaskQueue>(std::vector<peertaskqueue::Option>{
      peertaskqueue::OnPeerAddedHook([this](const ID& p) { onPeerAdded(p); }),
      peertaskqueue::OnPeerRemovedHook([this](const ID& p) { onPeerRemoved(p); }),
  });
}

std::unique_ptr<Engine> Engine::NewEngine(const cc::Context& ctx,
                                          std::shared_ptr<platform::blockstore::Blockstore> bs,
                                          std::shared_ptr<PeerTagger> tagger, WantedFunc wanted,
                                          EngineOptions opts) {
  std::unique_ptr<Engine> e(new Engine(std::move(bs), std::move(tagger), std::move(wanted), opts));
  e->proc_ = cc::Process::New(nullptr, ctx);
  Engine* raw = e.get();
  e->proc_->Go([raw](cc::Context c) { return raw->scoreWorker(c); });
  return e;
}

Engine::~Engine() {
  if (workers_) (void)workers_->Close();
  (void)proc_->Close();
  ticker_.Stop();
}

void Engine::StartWorkers(const cc::Context& ctx, const std::shared_ptr<cc::Process>& px) {
  workers_ = px->NewChild();
  if (!workers_) {
    // The process is closing already: no worker will ever run, so the outbox is done.
    outbox_.Close();
    return;
  }
  bsm_.start(workers_);
  for (int i = 0; i < opts_.TaskWorkers; ++i) {
    Engine* self = this;
    cc::Context wctx = ctx;
    if (!workers_->Go([self, wctx](cc::Context pctx) { return self->taskWorker(wctx, pctx); })) {
      taskWorkerExit();
    }
  }
}

std::shared_ptr<ledger> Engine::findOrCreate(const ID& p) {
  ScopedLock l(lock_);
  auto& slot = ledgerMap_[p];
  if (!slot) slot = std::make_shared<ledger>(p, wantBudget_);
  return slot;
}

std::shared_ptr<ledger> Engine::find(const ID& p) {
  ScopedLock l(lock_);
  auto it = ledgerMap_.find(p);
  return it == ledgerMap_.end() ? nullptr : it->second;
}

void Engine::signalNewWork() { workSignal_.TrySend(Empty{}); }

void Engine::onPeerAdded(const ID& p) { peerTagger_->TagPeer(p, tagQueued_, kQueuedTagWeight); }
void Engine::onPeerRemoved(const ID& p) { peerTagger_->UntagPeer(p, tagQueued_); }

cc::Task<void> Engine::MessageReceived(const cc::Context& ctx, const ID& p, message::MessagePtr m) {
  // A plain function handing copies to the coroutine (see awaitable.h on g++ 12).
  return messageReceived(this, ctx, p, std::move(m));
}

cc::Task<void> Engine::messageReceived(Engine* e, cc::Context ctx, ID p, message::MessagePtr m) {
  const bool debug = DebugOn();
  if (debug && m->Empty()) Log()->Debugf("received empty message from {}", p.String());

  const std::vector<Block> blocks = m->Blocks();
  // Supplier record: only blocks this node asked for, so a peer cannot redirect rewards with
  // blocks nobody wanted.
  if (!m->Wallet().empty() && e->wanted_) {
    for (const Block& b : blocks) {
      if (e->wanted_(b.Cid())) e->record_.Store(b.Cid().String(), m->Wallet());
    }
  }

  // Read in place: the message stays as it is while it is handled, and a copy of a want list
  // of some 100,000 CIDs costs some MiB.
  const std::vector<message::Entry>& entries = m->Entries();
  // Every want of the message is looked up (the frame limit bounds how many): a want for a
  // held block must not be lost behind wants this node cannot serve.
  std::vector<Cid> wantKs;
  wantKs.reserve(entries.size());
  for (const auto& en : entries) {
    if (!en.Cancel) wantKs.push_back(en.Cid);
  }
  auto op = e->bsm_.getBlockSizes(ctx, wantKs);
  auto sizes = co_await std::move(op);
  if (!sizes) {
    Log()->Info("aborting message processing", sizes.error());
    co_return;
  }

  bool newWorkExists = false;
  // Whether the message filed a want for a block this node lacks: only then can the ledgers
  // have grown past what their shares keep.
  bool filedLacking = false;
  bool unconnected = false;
  std::shared_ptr<ledger> l = e->findOrCreate(p);
  {
    ScopedLock lk(l->lk);
    if (m->Full()) l->ClearWants();

    std::vector<PTask> activeEntries;
    int64_t msgSize = 0;
    // The task blocks made so far and their blocks' sizes. Their reads start before a worker
    // can pop them: started after, the read ahead would read a block already sent and hold it
    // in its budget until the want goes. All of them at once, so the reads go out together.
    std::vector<std::vector<PTask>> made;
    std::vector<ReadAhead::Want> toRead;
    auto push = [&] {
      // The queue serves a task block at the rank of its most urgent want: so are its reads.
      if (!activeEntries.empty()) {
        int64_t rank = activeEntries.front().Priority;
        for (const PTask& t : activeEntries) rank = std::max(rank, t.Priority);
        for (size_t i = toRead.size() - activeEntries.size(); i < toRead.size(); ++i) toRead[i].Priority = rank;
      }
      made.push_back(std::move(activeEntries));
      activeEntries.clear();
    };
    auto flush = [&] {
      if (made.empty()) return;
      e->readAhead_.Start(toRead);
      for (const auto& tasks : made) e->peerRequestQueue_->PushBlock(p, tasks);
      made.clear();
      toRead.clear();
    };
    for (const auto& en : entries) {
      if (en.Cancel) {
        // The wants before it are queued first, as they came.
        flush();
        if (debug) Log()->Debugf("{} cancel {}", p.String(), en.Cid.String());
        l->CancelWant(en.Cid);
        e->peerRequestQueue_->Remove(en.Cid, p);
        e->readAhead_.Drop(en.Cid);
        continue;
      }
      if (debug) Log()->Debugf("wants {} - {}", en.Cid.String(), en.Priority);
      auto found = sizes->find(en.Cid);
      const size_t lacking = l->LackingCount();
      // Past its budget a want is dropped; the peer repeats its wants every 30 s.
      if (!l->AddWant(en.Cid, en.Priority, found != sizes->end())) continue;
      if (found == sizes->end()) {
        filedLacking = filedLacking || l->LackingCount() > lacking;
        continue;
      }
      newWorkExists = true;
      if (msgSize + found->second > kMaxTaskBlockBytes) {
        push();
        msgSize = 0;
      }
      activeEntries.push_back(PTask{en.Cid, en.Priority});
      toRead.push_back(ReadAhead::Want{en.Cid, found->second, 0});
      msgSize += found->second;
    }
    if (!activeEntries.empty()) push();
    flush();

    for (const Block& b : blocks) {
      if (debug) Log()->Debugf("got block {} {} bytes", b.String(), b.Size());
      l->ReceivedBytes(b.Size());
    }
    unconnected = l->ref <= 0;
  }
  if (unconnected) e->dropIfUnconnected(p, l);
  l.reset();
  // Most messages file no such want, or leave the total within what the shares keep (with
  // more peers than the bound has room for, their floors keep more than the bound): then a
  // pass over every ledger would trim nothing.
  if (filedLacking && e->wantBudget_->Trimmable()) e->trimWants();
  if (newWorkExists) e->signalNewWork();
}

void Engine::dropIfUnconnected(const ID& p, const std::shared_ptr<ledger>& l) {
  std::vector<wantlist::Entry> gone;
  {
    ScopedLock g(lock_);
    auto it = ledgerMap_.find(p);
    if (it == ledgerMap_.end() || it->second != l) return;
    ScopedLock lk(l->lk);
    // Connected meanwhile: the connection keeps it.
    if (l->ref > 0) return;
    gone = l->WantEntries();
    ledgerMap_.erase(it);
  }
  // As for a peer that leaves: nothing will cancel these, so their reads go now.
  for (const auto& w : gone) readAhead_.Drop(w.Cid);
}

void Engine::trimWants() {
  ScopedLock l(lock_);
  // Taken once for the pass: a trimmed ledger keeps at least the floor, so the count of peers
  // holding such wants, and with it the share, stays as it is. Afterwards the ledgers together
  // keep at most the bound, or the floor each when the peers are more than the bound allows.
  const size_t share = wantBudget_->Share();
  trimPasses_.fetch_add(1, std::memory_order_relaxed);
  size_t dropped = 0;
  for (auto& [p, led] : ledgerMap_) {
    ScopedLock lk(led->lk);
    dropped += led->TrimLacking(share);
  }
  if (dropped) Log()->Debugf("dropped {} wants for blocks this node lacks, past the bound of all peers", dropped);
}

void Engine::AddBlocks(const std::vector<Cid>& cids) {
  ScopedLock l(lock_);
  addBlocks(cids);
}

void Engine::addBlocks(const std::vector<Cid>& cids) {
  bool work = false;
  for (auto& [p, l] : ledgerMap_) {
    ScopedLock lk(l->lk);
    for (const Cid& c : cids) {
      auto [entry, ok] = l->WantListContains(c);
      if (!ok) continue;
      work = true;
      l->NowHeld(c);
      peerRequestQueue_->PushBlock(l->Partner, {PTask{c, entry.Priority}});
    }
  }
  if (work) signalNewWork();
}

void Engine::MessageSent(const ID& p, const message::BitSwapMessage& m) {
  std::shared_ptr<ledger> l = find(p);
  // A peer that left (or never had a ledger) gets none back from a late report.
  if (!l) return;
  ScopedLock lk(l->lk);
  for (const Block& b : m.Blocks()) {
    l->SentBytes(b.Size());
    l->CancelWant(b.Cid());
  }
}

void Engine::PeerConnected(const ID& p) {
  ScopedLock l(lock_);
  auto& slot = ledgerMap_[p];
  if (!slot) slot = std::make_shared<ledger>(p, wantBudget_);
  ScopedLock lk(slot->lk);
  slot->ref++;
}

void Engine::PeerDisconnected(const ID& p) {
  std::vector<wantlist::Entry> gone;
  {
    ScopedLock l(lock_);
    auto it = ledgerMap_.find(p);
    if (it == ledgerMap_.end()) return;
    bool drop = false;
    {
      ScopedLock lk(it->second->lk);
      it->second->ref--;
      drop = it->second->ref <= 0;
      if (drop) gone = it->second->WantEntries();
    }
    if (drop) ledgerMap_.erase(it);
  }
  // Blocks read ahead for the peer's wants would otherwise stay held for good: nothing takes
  // them now, and no cancel will come. Another peer's task for one of them reads it itself.
  for (const auto& e : gone) readAhead_.Drop(e.Cid);
}

size_t Engine::ReadAheadHeld() const { return readAhead_.Held(); }

std::vector<wantlist::Entry> Engine::WantlistForPeer(const ID& p) {
  std::shared_ptr<ledger> l = find(p);
  if (!l) return {};
  ScopedLock lk(l->lk);
  return l->SortedWantEntries();
}

bool Engine::PeerWants(const ID& p, const Cid& c) {
  std::shared_ptr<ledger> l = find(p);
  if (!l) return false;
  ScopedLock lk(l->lk);
  return l->WantListContains(c).second;
}

bool Engine::PeerWantsNothing(const ID& p) {
  std::shared_ptr<ledger> l = find(p);
  if (!l) return true;
  ScopedLock lk(l->lk);
  return l->WantCount() == 0;
}

Receipt Engine::LedgerForPeer(const ID& p) {
  std::shared_ptr<ledger> l = find(p);
  if (!l) return Receipt{p.String(), 0, 0, 0, 0};
  ScopedLock lk(l->lk);
  return l->receipt();
}

std::vector<ID> Engine::Peers() {
  ScopedLock l(lock_);
  std::vector<ID> out;
  out.reserve(ledgerMap_.size());
  for (const auto& [p, l] : ledgerMap_) out.push_back(l->Partner);
  return out;
}

// ---- task workers ----

cc::Task<void> Engine::taskWorker(cc::Context ctx, cc::Context pctx) {
  for (;;) {
    auto slot = Chan<Envelope>::Make(1);
    bool taken = false;
    {
      cc::Select sel;
      sel.Send(outbox_, slot, [&taken] { taken = true; }).Done(ctx).Done(pctx);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!taken) break;
    auto op = nextEnvelope(ctx, pctx);
    Result<Envelope> env = co_await std::move(op);
    if (!env) {
      slot.Close();
      break;
    }
    slot.TrySend(std::move(*env));
    slot.Close();
  }
  taskWorkerExit();
}

void Engine::taskWorkerExit() {
  bool last = false;
  {
    ScopedLock l(taskWorkerLock_);
    last = --taskWorkerCount_ == 0;
  }
  if (last) outbox_.Close();
}

cc::Task<Result<Envelope>> Engine::nextEnvelope(cc::Context ctx, cc::Context pctx) {
  for (;;) {
    peertaskqueue::TaskBlockPtr next = peerRequestQueue_->PopBlock();
    while (!next) {
      int which = -1;
      {
        cc::Select sel;
        sel.Done(ctx).Done(pctx).Recv(workSignal_).Recv(ticker_.C());
        auto op = cc::AsyncRun(sel);
        which = static_cast<int>(co_await std::move(op));
      }
      if (which == 0) co_return std::unexpected(ctx.Err().value_or(cc::Canceled()));
      if (which == 1) co_return std::unexpected(ErrShuttingDown());
      if (which == 3) peerRequestQueue_->ThawRound();
      next = peerRequestQueue_->PopBlock();
    }
    // One signal wakes one worker, however many task blocks a message queued: pass it on, so
    // a second worker looks for the next block while this one builds its envelope, instead of
    // the queue being drained by one worker at a time.
    signalNewWork();

    std::vector<Cid> keys;
    {
      std::unordered_set<Cid> seen;
      for (const auto& t : next->Tasks) {
        if (seen.insert(t.Identifier).second) keys.push_back(t.Identifier);
      }
    }
    // Blocks read ahead are taken as they are; the rest are read now.
    std::unordered_map<Cid, Block> held = readAhead_.Take(keys);
    std::vector<Cid> missing;
    for (const Cid& k : keys) {
      if (!held.contains(k)) missing.push_back(k);
    }
    Result<std::unordered_map<Cid, Block>> blks = std::move(held);
    if (!missing.empty()) {
      auto op = bsm_.getBlocks(ctx, missing);
      auto read = co_await std::move(op);
      if (!read) co_return std::unexpected(read.error());
      blks->merge(*read);
    }

    message::MessagePtr msg = message::New(true);
    for (const auto& [c, b] : *blks) msg->AddBlock(b);

    if (msg->Empty()) {
      // None of the blocks is held any more: nothing to send for this task block.
      next->Done(next->Tasks);
      continue;
    }
    std::vector<Cid> carried;
    carried.reserve(blks->size());
    for (const auto& [c, b] : *blks) carried.push_back(c);
    Engine* self = this;
    co_return Envelope{next->Target, std::move(msg), [self, next, carried = std::move(carried)] {
                         next->Done(next->Tasks);
                         self->requeueWantedAgain(next->Target, carried);
                         self->signalNewWork();
                       }};
  }
}

void Engine::requeueWantedAgain(const ID& p, const std::vector<Cid>& sent) {
  std::shared_ptr<ledger> l = find(p);
  if (!l) return;
  ScopedLock lk(l->lk);
  // The send dropped these wants from the ledger before it went out (MessageSent), so a want
  // for one of them now came while its block was on the way, and the queue skipped it then as
  // a task in flight. That copy may already have been used for the older want: the peer asked
  // again, and would otherwise wait for its next full want list. Only blocks this envelope
  // carried come back, so each want is answered by at most one more send.
  for (const Cid& c : sent) {
    auto [entry, ok] = l->WantListContains(c);
    if (ok) peerRequestQueue_->PushBlock(p, {PTask{c, entry.Priority}});
  }
}

// ---- scores ----

cc::Task<void> Engine::scoreWorker(cc::Context ctx) {
  using Clock = ledger::Clock;
  Clock::time_point lastShortUpdate{};
  Clock::time_point lastLongUpdate{};
  std::vector<update> updates;
  for (int i = 0;; i = (i + 1) % 10) {
    auto op = cc::AsyncSleep(ctx, opts_.ShortTerm);
    if (!co_await std::move(op)) co_return;
    const Clock::time_point now = Clock::now();
    {
      ScopedLock l(lock_);
      for (auto& [p, led] : ledgerMap_) {
        ScopedLock lk(led->lk);
        led->shortScore = led->shortScore * 0.5 + (led->lastExchange > lastShortUpdate ? 5.0 : 0.0);
        if (i == 0) {
          led->longScore = led->longScore * 0.95 + (led->lastExchange > lastLongUpdate ? 0.5 : 0.0);
        }
        const int score = static_cast<int>(std::trunc((led->shortScore + led->longScore) *
                                                      (led->Accounting.Score() * 0.5 + 0.75)));
        if (score != led->score) {
          updates.push_back(update{led->Partner, score});
          led->score = score;
        }
      }
    }
    lastShortUpdate = now;
    if (i == 0) lastLongUpdate = now;
    for (const auto& u : updates) {
      if (u.score == 0) {
        peerTagger_->UntagPeer(u.peer, tagUseful_);
      } else {
        peerTagger_->TagPeer(u.peer, tagUseful_, u.score);
      }
    }
    updates.clear();
  }
}

}  // namespace ipfs::bitswap::decision
