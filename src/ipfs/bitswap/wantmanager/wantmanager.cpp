#include "ipfs/bitswap/wantmanager/wantmanager.h"

#include <algorithm>

#include "ipfs/log/eventlog.h"
#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::wantmanager {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap"));
  return *log;
}
bool DebugOn() { return Log()->Leveled().Enabled(ipfs::log::LevelDebug); }

std::string Texts(const std::vector<Cid>& ks) {
  std::string s = "[";
  for (size_t i = 0; i < ks.size(); ++i) s += (i ? " " : "") + ks[i].String();
  return s + "]";
}
std::string Texts(const std::vector<ID>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}
}  // namespace

WantManager::WantManager(const cc::Context& ctx, std::unique_ptr<peermanager::PeerManager> peerHandler)
    : wantMessages_(cc::Chan<wantMessage>::Make(kWantMessagesBuffer)),
      peerHandler_(std::move(peerHandler)),
      gaugeVec_(std::make_shared<platform::metrics::GaugeVec>(
          platform::metrics::Opts{"ipfs", "bitswap", "wantlist_total", "Number of items in wantlist.", {}})),
      wantlistGauge_(gaugeVec_->WithLabelValues()) {
  std::tie(ctx_, cancel_) = cc::WithCancel(ctx);
}

WantManager::~WantManager() { cancel_(); }

void WantManager::Startup(const std::shared_ptr<cc::Process>& px) {
  px->Go([this](cc::Context) { return run(); });
}

cc::Task<void> WantManager::run() {
  for (;;) {
    wantMessage m;
    bool got = false;
    {
      cc::Select sel;
      sel.Recv(wantMessages_, [&](wantMessage v, bool ok) {
           if (ok) {
             m = std::move(v);
             got = true;
           }
         })
          .Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!got) break;
    m(*this);
  }
  // The queues stop with the exchange context; nothing is queued to them any more.
  peerHandler_->ShutdownAll();
}

cc::Task<bool> WantManager::post(cc::Context ctx, wantMessage m) {
  // Once the manager has stopped nothing more is taken: the queue may still have room, and a
  // loop that has not yet seen the stop would otherwise still answer a call made after it.
  if (ctx_.Err()) co_return false;
  bool sent = false;
  cc::Select sel;
  sel.Send(wantMessages_, std::move(m), [&sent] { sent = true; }).Done(ctx_).Done(ctx);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
  co_return sent;
}

cc::Task<void> WantManager::WantBlocks(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) {
  if (DebugOn()) {
    Log()->Debugf("[wantlist] want blocks; cids={}, peers={}, ses={}", Texts(ks), Texts(peers), ses);
  }
  auto op = addEntries(std::move(ctx), std::move(ks), std::move(peers), false, ses);
  co_await std::move(op);
}

cc::Task<void> WantManager::CancelWants(cc::Context, std::vector<Cid> ks, std::vector<ID> peers, uint64_t ses) {
  if (DebugOn()) {
    Log()->Debugf("[wantlist] unwant blocks; cids={}, peers={}, ses={}", Texts(ks), Texts(peers), ses);
  }
  // A cancel is dropped only when the manager itself has stopped.
  auto op = post(cc::Background(), [entries = makeEntries(ks, true), peers = std::move(peers), ses](WantManager& wm) {
    wm.handleWantSet(entries, peers, ses);
    // A session ending leaves its live wants, and its getter may have had some of their blocks
    // before its loop handled the receipts: another session whose want joined one of those
    // waits for a block the peers have sent already.
    wm.offerStillWanted(entries);
  });
  co_await std::move(op);
}

cc::Task<void> WantManager::CancelReceived(cc::Context, std::vector<Cid> ks, uint64_t ses) {
  if (DebugOn()) Log()->Debugf("[wantlist] received blocks; cids={}, ses={}", Texts(ks), ses);
  auto op = post(cc::Background(), [entries = makeEntries(ks, true), ses](WantManager& wm) {
    wm.handleWantSet(entries, {}, ses);
    // Another session may have begun wanting one of these only after the receive path offered
    // the block: the peers will not send it again.
    wm.offerStillWanted(entries);
  });
  co_await std::move(op);
}

void WantManager::offerStillWanted(const std::vector<message::Entry>& cancelled) {
  // A CID still listed is wanted by another session, whose want may have joined this one
  // after the block came: nothing went on the wire for it.
  std::vector<Cid> still;
  for (const auto& e : cancelled) {
    if (wl_.Contains(e.Cid).second) still.push_back(e.Cid);
  }
  if (!still.empty() && storedOffer_) storedOffer_(std::move(still));
}

std::vector<message::Entry> WantManager::makeEntries(const std::vector<Cid>& ks, bool cancel) {
  std::vector<message::Entry> entries;
  entries.reserve(ks.size());
  // The priorities of wants are given on the loop (rankWant), where the want list is.
  for (const auto& k : ks) {
    message::Entry e;
    e.Cid = k;
    e.Cancel = cancel;
    entries.push_back(std::move(e));
  }
  return entries;
}

void WantManager::rankWant(message::Entry& e) {
  // A CID wanted already keeps its rank: a want that a session moves to another holder (its
  // first one went away) must not fall behind the look-ahead wants asked since.
  if (auto [have, ok] = wl_.Contains(e.Cid); ok) {
    e.Priority = have.Priority;
    return;
  }
  e.Priority = std::max<int64_t>(1, kMaxPriority - nextRank_);
  if (nextRank_ < kMaxPriority) ++nextRank_;
}

cc::Task<void> WantManager::addEntries(cc::Context ctx, std::vector<Cid> ks, std::vector<ID> targets, bool cancel,
                                       uint64_t ses) {
  std::vector<message::Entry> entries = makeEntries(ks, cancel);
  auto op = post(std::move(ctx), [entries = std::move(entries), targets = std::move(targets), ses](WantManager& wm) {
    wm.handleWantSet(entries, targets, ses);
  });
  co_await std::move(op);
}

void WantManager::handleWantSet(std::vector<message::Entry> entries, const std::vector<ID>& targets,
                                uint64_t from) {
  const bool brdc = targets.empty();
  for (auto& e : entries) {
    if (e.Cancel) {
      if (brdc) bcwl_.Remove(e.Cid, from);
      if (wl_.Remove(e.Cid, from)) {
        wantlistGauge_.Dec();
        // Nothing is wanted any more, so no rank given so far still counts: ranks start again
        // from the top rather than run down to the floor over a long life.
        if (wl_.Len() == 0) nextRank_ = 0;
      }
      if (brdc) {
        dropPeerWant(e.Cid, from, nullptr);
      } else {
        for (const ID& t : targets) {
          if (auto it = peerWants_.find(t); it != peerWants_.end()) {
            it->second.Remove(e.Cid, from);
            if (it->second.Len() == 0) peerWants_.erase(it);
          }
        }
      }
    } else {
      rankWant(e);
      if (brdc) bcwl_.Add(e.Cid, e.Priority, from);
      if (wl_.Add(e.Cid, e.Priority, from)) wantlistGauge_.Inc();
      if (brdc) {
        dropPeerWant(e.Cid, from, nullptr);
      } else if (targets.size() == 1) {
        dropPeerWant(e.Cid, from, &targets.front());
        peerWants_[targets.front()].Add(e.Cid, e.Priority, from);
      } else {
        for (const ID& t : targets) peerWants_[t].Add(e.Cid, e.Priority, from);
      }
    }
  }
  peerHandler_->SendMessage(entries, targets, from);
}

template <class T>
cc::Task<T> WantManager::ask(std::function<T(WantManager&)> read) {
  auto resp = cc::Chan<T>::Make(1);
  auto op = post(cc::Background(), [resp, read = std::move(read)](WantManager& wm) { resp.TrySend(read(wm)); });
  if (!co_await std::move(op)) co_return T{};
  T out{};
  cc::Select sel;
  sel.Recv(resp, [&out](T v) { out = std::move(v); }).Done(ctx_);
  auto wait = cc::AsyncRun(sel);
  co_await std::move(wait);
  co_return out;
}

cc::Task<std::vector<wantlist::Entry>> WantManager::AsyncCurrentWants() {
  return ask<std::vector<wantlist::Entry>>([](WantManager& wm) { return wm.wl_.Entries(); });
}

std::vector<wantlist::Entry> WantManager::CurrentWants() { return cc::BlockOn(AsyncCurrentWants()); }

cc::Task<std::vector<wantlist::Entry>> WantManager::AsyncCurrentBroadcastWants() {
  return ask<std::vector<wantlist::Entry>>([](WantManager& wm) { return wm.bcwl_.Entries(); });
}

cc::Task<int> WantManager::AsyncWantCount() {
  return ask<int>([](WantManager& wm) { return static_cast<int>(wm.wl_.Len()); });
}

void WantManager::dropPeerWant(const Cid& c, uint64_t ses, const ID* except) {
  for (auto it = peerWants_.begin(); it != peerWants_.end();) {
    if (except && it->first == *except) {
      ++it;
      continue;
    }
    it->second.Remove(c, ses);
    it = it->second.Len() == 0 ? peerWants_.erase(it) : std::next(it);
  }
}

cc::Task<void> WantManager::Connected(ID p) {
  auto op = post(cc::Background(), [p](WantManager& wm) {
    auto it = wm.peerWants_.find(p);
    if (it == wm.peerWants_.end()) {
      wm.peerHandler_->Connected(p, wm.bcwl_);
      return;
    }
    wantlist::SessionTrackedWantlist initial;
    wm.bcwl_.CopyWants(initial);
    it->second.CopyWants(initial);
    wm.peerHandler_->Connected(p, initial);
  });
  co_await std::move(op);
}

cc::Task<bool> WantManager::Disconnected(ID p) {
  return ask<bool>([p](WantManager& wm) { return wm.peerHandler_->Disconnected(p); });
}

}  // namespace ipfs::bitswap::wantmanager
