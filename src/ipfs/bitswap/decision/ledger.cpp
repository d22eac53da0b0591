#include "ipfs/bitswap/decision/ledger.h"

#include <algorithm>

#include "ipfs/log/eventlog.h"
#include "platform/json/writer.h"

namespace ipfs::bitswap::decision {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("engine"));
  return *log;
}
}  // namespace

void ledger::SentBytes(size_t n) {
  ++exchangeCount;
  lastExchange = Clock::now();
  Accounting.BytesSent += n;
}

void ledger::ReceivedBytes(size_t n) {
  ++exchangeCount;
  lastExchange = Clock::now();
  Accounting.BytesRecv += n;
}

ledger::~ledger() {
  // No other owner is left to take the lock: the counts are the list's own.
  platform::concurrency::ScopedLock l(lk);
  const size_t before = lackingN_;
  wants_.clear();
  lackingN_ = 0;
  counted(before);
}

void ledger::counted(size_t before) {
  const size_t after = lackingN_;
  if (after > before) {
    budget_->lacking.fetch_add(after - before, std::memory_order_relaxed);
  } else if (after < before) {
    budget_->lacking.fetch_sub(before - after, std::memory_order_relaxed);
  }
  if (before == 0 && after > 0) budget_->peers.fetch_add(1, std::memory_order_relaxed);
  if (before > 0 && after == 0) budget_->peers.fetch_sub(1, std::memory_order_relaxed);
}

bool ledger::AddWant(const platform::cid::Cid& c, int64_t priority, bool held) {
  auto it = wants_.find(c);
  if (it != wants_.end()) {
    if (held) NowHeld(c);
    return true;
  }
  const size_t heldN = wants_.size() - lackingN_;
  if ((held ? heldN : lackingN_) >= kMaxWantsPerPeer) return false;
  if (!held && !budget_->Allows(lackingN_)) return false;
  if (Log()->Leveled().Enabled(ipfs::log::LevelDebug)) Log()->Debugf("peer {} wants {}", Partner.String(), c.String());
  wants_.emplace(c, want{priority, nextSeq_++, !held});
  if (!held) {
    const size_t before = lackingN_++;
    counted(before);
  }
  return true;
}

void ledger::CancelWant(const platform::cid::Cid& c) {
  auto it = wants_.find(c);
  if (it == wants_.end()) return;
  const size_t before = lackingN_;
  if (it->second.Lacking) --lackingN_;
  wants_.erase(it);
  counted(before);
}

void ledger::NowHeld(const platform::cid::Cid& c) {
  auto it = wants_.find(c);
  if (it == wants_.end() || !it->second.Lacking) return;
  it->second.Lacking = false;
  const size_t before = lackingN_--;
  counted(before);
}

void ledger::ClearWants() {
  const size_t before = lackingN_;
  // A fresh map: clear() would keep the buckets of the largest list the peer ever sent.
  std::unordered_map<platform::cid::Cid, want>().swap(wants_);
  lackingN_ = 0;
  counted(before);
}

size_t ledger::TrimLacking(size_t keep) {
  if (lackingN_ <= keep) return 0;
  std::vector<std::pair<uint64_t, const platform::cid::Cid*>> lacking;
  lacking.reserve(lackingN_);
  for (const auto& [c, w] : wants_) {
    if (w.Lacking) lacking.emplace_back(w.Seq, &c);
  }
  const size_t drop = lacking.size() - keep;
  std::nth_element(lacking.begin(), lacking.begin() + static_cast<std::ptrdiff_t>(drop), lacking.end());
  // The CIDs are the map's keys: copied out before their nodes go.
  std::vector<platform::cid::Cid> gone;
  gone.reserve(drop);
  for (size_t i = 0; i < drop; ++i) gone.push_back(*lacking[i].second);
  lacking.clear();
  for (const auto& c : gone) CancelWant(c);
  return drop;
}

std::pair<wantlist::Entry, bool> ledger::WantListContains(const platform::cid::Cid& c) const {
  auto it = wants_.find(c);
  if (it == wants_.end()) return {wantlist::Entry{}, false};
  return {wantlist::Entry{it->first, it->second.Priority}, true};
}

std::vector<wantlist::Entry> ledger::WantEntries() const {
  std::vector<wantlist::Entry> out;
  out.reserve(wants_.size());
  for (const auto& [c, w] : wants_) out.push_back(wantlist::Entry{c, w.Priority});
  return out;
}

std::vector<wantlist::Entry> ledger::SortedWantEntries() const {
  auto out = WantEntries();
  wantlist::SortEntries(out);
  return out;
}

Receipt ledger::receipt() const {
  return Receipt{Partner.String(), Accounting.Value(), Accounting.BytesSent, Accounting.BytesRecv, exchangeCount};
}

platform::Result<std::string> ReceiptJSON(const Receipt& r) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("Peer");
  w.String(r.Peer);
  w.Key("Value");
  w.Float(r.Value);
  w.Key("Sent");
  w.Uint(r.Sent);
  w.Key("Recv");
  w.Uint(r.Recv);
  w.Key("Exchanged");
  w.Uint(r.Exchanged);
  w.EndObject();
  return w.Finish();
}

}  // namespace ipfs::bitswap::decision
