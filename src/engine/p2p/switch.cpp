#include "engine/p2p/switch.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/concurrency/select.h"
#include "platform/concurrency/waitgroup.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/duration.h"

namespace engine::p2p {

using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

namespace {
constexpr const char* kSwitchErrCodespace = "p2p/switch-dial";
enum : uint32_t { kDialingOrExisting = 1, kConnectToSelf = 2 };
}  // namespace

Error ErrCurrentlyDialingOrExistingAddress(const std::string& addr) {
  return Error(kSwitchErrCodespace, kDialingOrExisting, "connection with " + addr + " has been established or dialed");
}
bool IsErrCurrentlyDialingOrExistingAddress(const Error& e) {
  return e.Codespace() == kSwitchErrCodespace && e.Code() == kDialingOrExisting;
}
Error ErrSwitchConnectToSelf(const NetAddress& addr) {
  return Error(kSwitchErrCodespace, kConnectToSelf, "connect to self: " + addr.String());
}
bool IsErrSwitchConnectToSelf(const Error& e) {
  return e.Codespace() == kSwitchErrCodespace && e.Code() == kConnectToSelf;
}
bool isPrivateAddr(const Error& e) { return e.Root().Codespace() == kPrivateAddrCodespace; }

Switch::Switch(std::shared_ptr<const config::P2PConfig> cfg, std::shared_ptr<Transport> transport)
    : BaseService(nullptr, "P2P Switch"), config_(std::move(cfg)), transport_(std::move(transport)) {
  sleeper_ = [this](Clock::duration d) {
    bool quit = false;
    Select().Recv(Quit(), [&] { quit = true; }).Timeout(d).Run();
    return !quit;
  };
  reaper_ = platform::concurrency::Thread("p2p-reaper", [this] { reapLoop(); });
}

Switch::~Switch() {
  (void)Stop();
  acceptThread_.Join();
  tasks_.JoinAll();
  {
    ScopedLock l(reapMu_);
    reapDone_ = true;
    reapCv_.NotifyAll();
  }
  reaper_.Join();
}

void Switch::reapLoop() {
  for (;;) {
    std::vector<PeerPtr> batch;
    {
      ScopedLock l(reapMu_);
      reapCv_.Wait(reapMu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !toReap_.empty() || reapDone_; });
      if (toReap_.empty() && reapDone_) return;
      batch.swap(toReap_);
    }
    // Joining here, never on a peer's own thread, keeps every peer thread owned and joined.
    for (auto& p : batch) {
      p->Join();
      ScopedLock l(liveMu_);
      live_.erase(p);
    }
  }
}

Reactor* Switch::AddReactor(const std::string& name, Reactor* reactor) {
  for (const auto& d : reactor->GetChannels()) {
    if (auto it = reactorsByCh_->find(d.ID); it != reactorsByCh_->end()) {
      throw platform::Panic(fmt::format("Channel {:X} has multiple reactors {} & {}", d.ID, it->second->String(),
                                        reactor->String()));
    }
    chDescs_.push_back(d);
    (*reactorsByCh_)[d.ID] = reactor;
  }
  reactors_[name] = reactor;
  reactor->SetSwitch(this);
  return reactor;
}

void Switch::RemoveReactor(const std::string& name, Reactor* reactor) {
  for (const auto& d : reactor->GetChannels()) {
    for (auto it = chDescs_.begin(); it != chDescs_.end(); ++it) {
      if (it->ID == d.ID) {
        chDescs_.erase(it);
        break;
      }
    }
    reactorsByCh_->erase(d.ID);
  }
  reactors_.erase(name);
  reactor->SetSwitch(nullptr);
}

Reactor* Switch::GetReactor(const std::string& name) const {
  auto it = reactors_.find(name);
  return it == reactors_.end() ? nullptr : it->second;
}

Result<void> Switch::AddPersistentPeers(const std::vector<std::string>& addrs) {
  std::string joined;
  for (const auto& a : addrs) joined += (joined.empty() ? "" : " ") + a;
  Logger()->Info("Adding persistent peers", {"addrs", "[" + joined + "]"});
  auto [good, bad] = NewNetAddressStrings(addrs);
  for (const auto& e : bad) Logger()->Error("Error in peer's address", {"err", e});
  for (const auto& e : bad) {
    if (!IsErrNetAddressLookup(e)) return Err(e);
  }
  persistentPeersAddrs_ = good;
  return {};
}

Result<void> Switch::AddUnconditionalPeerIDs(const std::vector<std::string>& ids) {
  std::string joined;
  for (const auto& a : ids) joined += (joined.empty() ? "" : " ") + a;
  Logger()->Info("Adding unconditional peer ids", {"ids", "[" + joined + "]"});
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto e = ValidateID(ids[i])) return Err(Error::Wrap(*e, "wrong ID #" + std::to_string(i)));
    unconditionalPeerIDs_.insert(ids[i]);
  }
  return {};
}

Result<void> Switch::OnStart() {
  for (auto& [name, r] : reactors_) {
    if (auto s = r->Start(); !s) return Err(Error::Wrap(s.error(), "failed to start " + r->String()));
  }
  acceptThread_ = platform::concurrency::Thread("p2p-switch-accept", [this] { acceptRoutine(); });
  return {};
}

void Switch::OnStop() {
  // No addition starts from here on (addPeer sees the switch stopped); those under way finish
  // first, so that every peer that ever ran is in `live_`.
  std::set<PeerPtr> live;
  {
    ScopedLock l(liveMu_);
    liveCv_.Wait(liveMu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return adding_ == 0; });
    live = live_;
  }
  auto list = peers_.List();
  for (const auto& p : *list) stopAndRemovePeer(p, std::nullopt);
  // Peers stopped earlier, or refused while being added, may still be inside a reactor's
  // Receive or on their way to StopPeerForError: their threads end before the reactors stop
  // (a Receive may be waiting for a reactor's own routine) and before Stop returns (the owner
  // may destroy the reactors then).
  for (const auto& p : live) (void)p->Stop();
  for (const auto& p : live) p->Join();
  Logger()->Debug("Switch: Stopping reactors");
  for (auto& [name, r] : reactors_) (void)r->Stop();
}

Switch::PeerCounts Switch::NumPeers() const {
  PeerCounts c;
  // Held by name: a peer removed meanwhile replaces the set's list, and a temporary would not
  // outlive the loop.
  const auto list = peers_.List();
  for (const auto& p : *list) {
    if (IsPeerUnconditional(p->ID())) continue;
    if (p->IsOutbound()) {
      ++c.outbound;
    } else {
      ++c.inbound;
    }
  }
  ScopedLock l(tablesMu_);
  c.dialing = static_cast<int>(dialing_.size());
  return c;
}

bool Switch::IsPeerPersistent(const p2p::NetAddress& addr) const {
  for (const auto& a : persistentPeersAddrs_) {
    if (a->Equals(addr)) return true;
  }
  return false;
}

bool Switch::IsDialingOrExistingAddress(const p2p::NetAddress& addr) const {
  {
    ScopedLock l(tablesMu_);
    if (dialing_.count(addr.ID)) return true;
  }
  if (peers_.Has(addr.ID)) return true;
  return !config_->AllowDuplicateIP && peers_.HasIP(addr.IP);
}

peerConfig Switch::makePeerConfig() const {
  peerConfig c;
  c.chDescs = chDescs_;
  c.onPeerError = [this](const PeerPtr& p, const Error& e) { const_cast<Switch*>(this)->StopPeerForError(p, e); };
  c.isPersistent = [this](const p2p::NetAddress& a) { return IsPeerPersistent(a); };
  c.reactorsByCh = reactorsByCh_;
  c.metrics = metrics_;
  return c;
}

Chan<bool> Switch::Broadcast(uint8_t chID, const Bytes& msg) {
  Logger()->Debug("Broadcast", {"channel", chID, "msgBytes", platform::encoding::HexEncodeUpper(msg)});
  auto list = peers_.List();
  auto results = Chan<bool>::Make(list->size());
  if (list->empty()) {
    results.Close();
    return results;
  }
  auto left = std::make_shared<std::atomic<size_t>>(list->size());
  for (const auto& p : *list) {
    tasks_.Go("p2p-broadcast", [p, chID, msg, results, left] {
      results.Send(p->Send(chID, msg));
      // The last sender closes the queue.
      if (left->fetch_sub(1) == 1) results.Close();
    });
  }
  return results;
}

void Switch::StopPeerForError(const PeerPtr& peer, const Error& reason) {
  Logger()->Error("Stopping peer for error", {"peer", peer->String(), "err", reason});
  stopAndRemovePeer(peer, reason);
  if (!peer->IsPersistent()) return;
  NetAddressPtr addr;
  if (peer->IsOutbound()) {
    addr = peer->SocketAddr();
  } else {
    auto a = peer->NodeInfo().NetAddress();
    if (!a) {
      Logger()->Error("Wanted to reconnect to inbound peer, but self-reported address is wrong",
                      {"peer", peer->String(), "err", a.error()});
      return;
    }
    addr = *a;
  }
  startReconnect(addr);
}

void Switch::StopPeerGracefully(const PeerPtr& peer) {
  Logger()->Info("Stopping peer gracefully");
  stopAndRemovePeer(peer, std::nullopt);
}

void Switch::stopAndRemovePeer(const PeerPtr& peer, const std::optional<Error>& reason) {
  transport_->Cleanup(peer);
  (void)peer->Stop();
  for (auto& [name, r] : reactors_) r->RemovePeer(peer, reason);
  if (peers_.Remove(peer)) metrics_.PeersAdd(-1);
  ScopedLock l(reapMu_);
  toReap_.push_back(peer);
  reapCv_.NotifyAll();
}

void Switch::MarkPeerAsGood(const PeerPtr& peer) {
  if (addrBook_) addrBook_->MarkGood(peer->ID());
}

bool Switch::randomSleep(Clock::duration interval) {
  auto jitter = std::chrono::milliseconds(rng_.Int63n(dialRandomizerIntervalMilliseconds));
  return sleeper_(interval + jitter);
}

void Switch::startReconnect(NetAddressPtr addr) {
  tasks_.Go("p2p-reconnect", [this, addr] { reconnectToPeer(addr); });
}

void Switch::reconnectToPeer(NetAddressPtr addr) {
  {
    ScopedLock l(tablesMu_);
    if (!reconnecting_.insert(addr->ID).second) return;
  }
  struct Forget {
    Switch* s;
    ID id;
    ~Forget() {
      ScopedLock l(s->tablesMu_);
      s->reconnecting_.erase(id);
    }
  } forget{this, addr->ID};

  auto start = now_();
  Logger()->Info("Reconnecting to peer", {"addr", addr->String()});
  Clock::duration interval = reconnectFirstInterval;
  for (int tries = 0;; ++tries) {
    if (!IsRunning()) return;
    // The loop goes on for as long as the peer is missing, so an address that turns out to be
    // this node's (an inbound peer's self-reported one can) ends it.
    bool self = false;
    auto r = dialPeerWithAddress(addr, true, &self);
    if (r || self || IsErrCurrentlyDialingOrExistingAddress(r.error())) return;
    Logger()->Info("Error reconnecting to peer. Trying again",
                   {"tries", tries, "err", r.error(), "addr", addr->String(),
                    "elapsed", platform::gotext::FormatDuration(std::chrono::nanoseconds(now_() - start).count())});
    // Jitter spreads the redials of nodes that lost each other at the same moment.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    const auto jitter = std::chrono::milliseconds(rng_.Int63n(ms / 4 + 1));
    if (!sleeper_(interval + jitter)) return;
    interval = std::min<Clock::duration>(interval * 2, reconnectMaxInterval);
  }
}

Result<void> Switch::DialPeersAsync(const std::vector<std::string>& addrs) {
  auto [good, bad] = NewNetAddressStrings(addrs);
  for (const auto& e : bad) Logger()->Error("Error in peer's address", {"err", e});
  for (const auto& e : bad) {
    if (!IsErrNetAddressLookup(e)) return Err(e);
  }
  dialPeersAsync(good);
  return {};
}

void Switch::dialPeersAsync(const std::vector<NetAddressPtr>& addrs) {
  auto ourAddr = NetAddress();
  if (addrBook_) {
    for (const auto& a : addrs) {
      if (ourAddr && a->Same(*ourAddr)) continue;
      if (auto r = addrBook_->AddAddress(a, ourAddr); !r) {
        if (isPrivateAddr(r.error())) {
          Logger()->Debug("Won't add peer's address to addrbook", {"err", r.error()});
        } else {
          Logger()->Error("Can't add peer's address to addrbook", {"err", r.error()});
        }
      }
    }
    addrBook_->Save();
  }
  std::vector<int> perm(addrs.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int>(i);
  for (size_t i = perm.size(); i > 1; --i) std::swap(perm[i - 1], perm[static_cast<size_t>(rng_.Intn(static_cast<int>(i)))]);
  for (int k : perm) {
    auto addr = addrs[static_cast<size_t>(k)];
    tasks_.Go("p2p-dial", [this, addr, ourAddr] {
      if (ourAddr && addr->Same(*ourAddr)) {
        Logger()->Debug("Ignore attempt to connect to ourselves", {"addr", addr->String(), "ourAddr", ourAddr->String()});
        return;
      }
      if (!randomSleep(Clock::duration::zero())) return;
      auto r = DialPeerWithAddress(addr);
      if (!r) {
        const auto& e = r.error();
        if (IsErrSwitchConnectToSelf(e) || IsErrSwitchDuplicatePeerID(e) || IsErrCurrentlyDialingOrExistingAddress(e)) {
          Logger()->Debug("Error dialing peer", {"err", e});
        } else {
          Logger()->Error("Error dialing peer", {"err", e});
        }
      }
    });
  }
}

Result<void> Switch::DialPeerWithAddress(const NetAddressPtr& addr) { return dialPeerWithAddress(addr, false); }

Result<void> Switch::dialPeerWithAddress(const NetAddressPtr& addr, bool fromReconnect, bool* self) {
  if (IsDialingOrExistingAddress(*addr)) return Err(ErrCurrentlyDialingOrExistingAddress(addr->String()));
  {
    ScopedLock l(tablesMu_);
    dialing_[addr->ID] = addr;
  }
  bool reconnect = false;
  auto r = addOutboundPeerWithConfig(addr, &reconnect, self);
  {
    ScopedLock l(tablesMu_);
    dialing_.erase(addr->ID);
  }
  // The reconnect thread starts only once this dial is no longer recorded: started earlier,
  // its first attempt could find the address "being dialled" and give up for good. A dial of
  // the reconnect thread itself starts none: that thread goes on with its own schedule.
  if (reconnect && !fromReconnect) startReconnect(addr);
  return r;
}

Result<void> Switch::addOutboundPeerWithConfig(const NetAddressPtr& addr, bool* reconnect, bool* self) {
  Logger()->Info("Dialing peer", {"address", addr->String()});
  if (config_->TestDialFail) {
    *reconnect = true;
    return Err("dial err (peerConfig.DialFail == true)");
  }
  auto p = transport_->Dial(*addr, makePeerConfig());
  if (!p) {
    const auto& te = p.error();
    if (te.rejected && te.rejected->isSelf) {
      if (self) *self = true;
      if (addrBook_) {
        addrBook_->RemoveAddress(addr);
        addrBook_->AddOurAddress(addr);
      }
      return Err(te.err);
    }
    if (IsPeerPersistent(*addr)) *reconnect = true;
    return Err(te.err);
  }
  if (auto a = addPeer(*p); !a) {
    discardPeer(*p);
    return a;
  }
  return {};
}

void Switch::discardPeer(const PeerPtr& peer) {
  transport_->Cleanup(peer);
  if (peer->IsRunning()) {
    (void)peer->Stop();
    ScopedLock l(reapMu_);
    toReap_.push_back(peer);
    reapCv_.NotifyAll();
  }
}

void Switch::acceptRoutine() {
  for (;;) {
    auto p = transport_->Accept(makePeerConfig());
    if (!p) {
      const auto& te = p.error();
      if (te.rejected) {
        if (te.rejected->isSelf && addrBook_ && te.rejected->addr) {
          addrBook_->RemoveAddress(te.rejected->addr);
          addrBook_->AddOurAddress(te.rejected->addr);
        }
        Logger()->Info("Inbound Peer rejected", {"err", te.err, "numPeers", peers_.Size()});
        continue;
      }
      if (IsErrFilterTimeout(te.err)) {
        Logger()->Error("Peer filter timed out", {"err", te.err});
        continue;
      }
      if (IsErrTransportClosed(te.err)) {
        // The switch closes its transport when it stops: an ending, not a failure. A transport
        // closed under a running switch is one.
        if (IsRunning()) {
          Logger()->Error("Stopped accept routine, as transport is closed", {"numPeers", peers_.Size()});
        } else {
          Logger()->Info("Stopped accept routine, as transport is closed", {"numPeers", peers_.Size()});
        }
        return;
      }
      Logger()->Error("Accept on transport errored", {"err", te.err, "numPeers", peers_.Size()});
      throw platform::Panic("accept routine exited: " + te.err.Text());
    }
    PeerPtr peer = *p;
    if (!IsPeerUnconditional(peer->ID())) {
      auto in = NumPeers().inbound;
      if (in >= config_->MaxNumInboundPeers) {
        Logger()->Info("Ignoring inbound connection: already have enough inbound peers",
                       {"address", peer->SocketAddr()->String(), "have", in, "max", config_->MaxNumInboundPeers});
        transport_->Cleanup(peer);
        continue;
      }
    }
    if (auto a = addPeer(peer); !a) {
      discardPeer(peer);
      Logger()->Info("Ignoring inbound connection: error while adding peer", {"err", a.error(), "id", peer->ID()});
    }
  }
}

std::optional<Error> Switch::filterPeer(const PeerPtr& peer) {
  if (peers_.Has(peer->ID())) {
    ErrRejected r;
    r.id = peer->ID();
    r.isDuplicate = true;
    return r.Error();
  }
  if (peerFilters_.empty()) return std::nullopt;
  auto answers = Chan<std::optional<Error>>::Make(peerFilters_.size());
  for (const auto& f : peerFilters_) {
    tasks_.Go("p2p-peerfilter", [this, f, answers, peer] { answers.Send(f(peers_, peer)); });
  }
  for (size_t i = 0; i < peerFilters_.size(); ++i) {
    bool timedOut = false;
    std::optional<Error> answer;
    Select()
        .Recv(answers, [&](std::optional<Error> e) { answer = std::move(e); })
        .Timeout(filterTimeout_, [&] { timedOut = true; })
        .Run();
    if (timedOut) return ErrFilterTimeout();
    if (answer) {
      ErrRejected r;
      r.id = peer->ID();
      r.err = *answer;
      r.isFiltered = true;
      return r.Error();
    }
  }
  return std::nullopt;
}

Result<void> Switch::addPeer(PeerPtr peer) {
  if (auto e = filterPeer(peer)) return Err(*e);
  peer->SetLogger(Logger()->With({"peer", peer->SocketAddr()->String()}));
  {
    // Checked under the lock Stop waits on: either Stop waits for this addition, or the
    // addition sees the switch stopped.
    ScopedLock l(liveMu_);
    if (!IsRunning()) {
      Logger()->Error("Won't start a peer - switch is not running", {"peer", peer->String()});
      return {};
    }
    ++adding_;
  }
  struct Added {
    Switch* s;
    ~Added() {
      ScopedLock l(s->liveMu_);
      --s->adding_;
      s->liveCv_.NotifyAll();
    }
  } added{this};
  for (auto& [name, r] : reactors_) peer = r->InitPeer(peer);
  if (auto s = peer->Start(); !s) {
    Logger()->Error("Error starting peer", {"err", s.error(), "peer", peer->String()});
    return s;
  }
  {
    ScopedLock l(liveMu_);
    live_.insert(peer);
  }
  if (auto a = peers_.Add(peer); !a) return a;
  metrics_.PeersAdd(1);
  // A connection that failed between the start and the entry into the set was stopped while
  // it was not listed; take it out again so no stopped peer stays in the set. Likewise a
  // switch that stopped meanwhile has stopped only the peers it listed: one entered after
  // that would run on past the switch, so it is taken out and stopped by the caller.
  if (!peer->IsRunning() || !IsRunning()) {
    if (peers_.Remove(peer)) metrics_.PeersAdd(-1);
    return Err("peer stopped while being added");
  }
  for (auto& [name, r] : reactors_) r->AddPeer(peer);
  Logger()->Info("Added peer", {"peer", peer->String()});
  return {};
}

bool Switch::AvailabilityProbe(const NetAddressPtr& addr) {
  auto now = now_();
  const std::string key = addr->String();
  auto next = now + availabilityProbeInterval;
  {
    ScopedLock l(probeMu_);
    auto it = availabilityProbe_.find(key);
    if (it != availabilityProbe_.end() && it->second > now) return false;
    availabilityProbe_[key] = next;
  }
  {
    ScopedLock l(tablesMu_);
    if (dialing_.count(addr->ID)) return false;
  }
  if (peers_.Has(addr->ID) || (!config_->AllowDuplicateIP && peers_.HasIP(addr->IP))) {
    Logger()->Debug("地址已经存在!");
    return true;
  }
  auto p = transport_->Dial(*addr, makePeerConfig());
  auto toText = [](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  Logger()->Debug("AvailabilityProbe ",
                  {" ip:", addr->IP.String(), " port:", addr->Port, " nowTime:", toText(now), " next:", toText(next),
                   " error:", p ? libs::log::Value(nullptr) : libs::log::Value(p.error().err)});
  if (!p) return false;
  if (auto a = addPeer(*p); !a) {
    discardPeer(*p);
    return false;
  }
  Logger()->Debug("添加Peer成功.!");
  return true;
}

}  // namespace engine::p2p
