#include "engine/p2p/pex/pex_reactor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/libs/rand/rand.h"
#include "engine/p2p/switch.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/duration.h"

namespace engine::p2p::pex {

using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;
using platform::concurrency::ScopedLock;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPexCodespace = "p2p/pex";
enum : uint32_t { kMaxAttempts = 1, kTooEarly = 2 };

Error errMaxAttemptsToDial() {
  return Error(kPexCodespace, kMaxAttempts, "reached max attempts " + std::to_string(maxAttemptsToDial) + " to dial");
}
bool IsQuietDialError(const Error& e) { return e.Codespace() == kPexCodespace; }

}  // namespace

std::string pexAddrsMessage::String() const {
  std::string s = "[pexAddrs [";
  for (size_t i = 0; i < Addrs.size(); ++i) s += (i ? " " : "") + Addrs[i].String();
  return s + "]]";
}

void RegisterMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Message>("zidudodaro/p2p/Message");
  cdc.RegisterConcrete<pexRequestMessage>("zidudodaro/p2p/PexRequestMessage");
  cdc.RegisterConcrete<pexAddrsMessage>("zidudodaro/p2p/PexAddrsMessage");
}

const platform::amino::Codec& Cdc() {
  static std::once_flag once;
  static platform::amino::Codec* cdc = nullptr;
  std::call_once(once, [] {
    cdc = new platform::amino::Codec();
    RegisterMessages(*cdc);
    cdc->Seal();
  });
  return *cdc;
}

Reactor::Reactor(std::shared_ptr<AddrBook> book, ReactorConfig config)
    : BaseReactor("Reactor"), book_(std::move(book)) {
  ScopedLock l(mu_);
  config_ = std::move(config);
}

Reactor::~Reactor() {
  (void)Stop();
  routine_.Join();
  tasks_.JoinAll();
}

std::string Reactor::GetIp() const {
  ScopedLock l(mu_);
  return ip_;
}

std::vector<std::string> Reactor::GetSeeds() const {
  ScopedLock l(mu_);
  return config_.Seeds;
}

int Reactor::AttemptsToDial(const NetAddress& addr) const {
  ScopedLock l(mu_);
  auto it = attemptsToDial_.find(addr.DialString());
  return it == attemptsToDial_.end() ? 0 : it->second.number;
}

std::vector<conn::ChannelDescriptor> Reactor::GetChannels() {
  return {conn::ChannelDescriptor{PexChannel, 1, 10, 0, 0}};
}

Result<Reactor::SeedCheck> Reactor::checkSeeds(const std::vector<std::string>& texts) {
  SeedCheck out;
  if (texts.empty()) return out;
  auto [good, bad] = NewNetAddressStrings(texts);
  out.count = static_cast<int>(texts.size() - bad.size());
  for (const auto& e : bad) {
    if (IsErrNetAddressLookup(e)) {
      Logger()->Error("Connecting to seed failed", {"err", e});
      continue;
    }
    return Err(Error::Wrap(e, "seed node configuration has error"));
  }
  out.seeds = std::move(good);
  return out;
}

Result<void> Reactor::OnStart() {
  if (auto s = book_->AsService().Start(); !s && !s.error().Is(libs::service::ErrAlreadyStarted())) return s;
  std::vector<std::string> texts;
  bool seedMode;
  {
    ScopedLock l(mu_);
    texts = config_.Seeds;
    seedMode = config_.SeedMode;
  }
  auto check = checkSeeds(texts);
  if (!check) return std::unexpected(check.error());
  if (check->count == 0 && book_->Empty()) return Err("address book is empty and couldn't resolve any seed nodes");
  {
    ScopedLock l(mu_);
    seedAddrs_ = check->seeds;
  }
  if (seedMode) {
    routine_ = platform::concurrency::Thread("pex-crawl", [this] { crawlPeersRoutine(); });
  } else {
    routine_ = platform::concurrency::Thread("pex-ensure", [this] { ensurePeersRoutine(); });
  }
  return {};
}

void Reactor::OnStop() {
  stop_.Close();
  (void)book_->AsService().Stop();
  routine_.Join();
  tasks_.JoinAll();
}

Result<void> Reactor::SetSeeds(const std::vector<std::string>& seeds) {
  {
    ScopedLock l(mu_);
    config_.Seeds = seeds;
  }
  auto check = checkSeeds(seeds);
  if (!check) return std::unexpected(check.error());
  if (check->count == 0 && book_->Empty()) return Err("address book is empty and couldn't resolve any seed nodes");
  ScopedLock l(mu_);
  seedAddrs_ = check->seeds;
  return {};
}

NetAddressPtr Reactor::inboundAddress(const PeerPtr& peer) {
  auto self = peer->NodeInfo().NetAddress();
  if (!self) return nullptr;
  return std::make_shared<NetAddress>(peer->ID(), peer->RemoteIP(), (*self)->Port);
}

void Reactor::AddPeer(const PeerPtr& peer) {
  if (peer->IsOutbound()) {
    if (book_->NeedMoreAddrs()) RequestAddrs(peer);
    return;
  }
  // An inbound peer's announced address, at the IP its connection comes from.
  if (auto addr = inboundAddress(peer)) (void)CheckAddress2Save(addr);
}

void Reactor::RemovePeer(const PeerPtr& peer, const std::optional<Error>&) {
  ScopedLock l(mu_);
  requestsSent_.erase(peer->ID());
  lastReceivedRequests_.erase(peer->ID());
}

Result<void> Reactor::CheckAddress2Save(const NetAddressPtr& addr) {
  std::string stored = book_->GetAddress(addr);
  if (stored == addr->String()) {
    Logger()->Debug("CheckAddress2Save() It's up to date", {" addr", addr->String()});
    return Err("The address already exists " + addr->String());
  }
  auto* s = sw();
  if (!s || !s->AvailabilityProbe(addr)) return Err("availability probe fail " + addr->String());
  if (!stored.empty()) book_->RemoveAddress(addr);
  auto r = book_->AddAddress(addr, addr);
  Logger()->Debug("CheckAddress2Save()->AddAddress ",
                  {" addr", addr->String(), " error:", r ? libs::log::Value(nullptr) : libs::log::Value(r.error())});
  return r;
}

void Reactor::Receive(uint8_t chID, const PeerPtr& peer, platform::ByteView bytes) {
  std::shared_ptr<const Message> msg;
  std::optional<Error> decodeErr;
  if (bytes.size() > static_cast<size_t>(maxMsgSize)) {
    decodeErr = Error("msg exceeds max size (" + std::to_string(bytes.size()) + " > " + std::to_string(maxMsgSize) + ")");
  } else if (auto d = Cdc().UnmarshalBinaryBare(bytes, msg); !d) {
    decodeErr = d.error();
  }
  if (decodeErr) {
    Logger()->Error("Error decoding message", {"src", peer->String(), "chId", chID, "msg", msg ? msg->String() : "<nil>",
                                               "err", *decodeErr, "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (auto* s = sw()) s->StopPeerForError(peer, *decodeErr);
    return;
  }
  // Empty bytes decode to no message at all; like any unknown kind it is logged and ignored.
  Logger()->Debug("Received message", {"src", peer->ID(), peer->RemoteAddr(), "msg", msg ? msg->String() : "<nil>"});

  if (dynamic_cast<const pexRequestMessage*>(msg.get())) {
    bool seedMode;
    {
      ScopedLock l(mu_);
      seedMode = config_.SeedMode;
    }
    if (seedMode && !peer->IsOutbound()) {
      {
        ScopedLock l(mu_);
        if (lastReceivedRequests_.count(peer->ID())) return;
        lastReceivedRequests_[peer->ID()] = requestTime{Clock::now(), platform::gotext::Time::Now()};
      }
      SendAddrs(peer, book_->GetSelectionWithBias(biasToSelectNewPeers));
      tasks_.Go("pex-seed-reply", [this, peer] {
        if (auto addr = inboundAddress(peer)) (void)CheckAddress2Save(addr);
        peer->FlushStop();
        if (auto* s = sw()) s->StopPeerGracefully(peer);
      });
      return;
    }
    if (auto e = receiveRequest(peer)) {
      if (auto* s = sw()) s->StopPeerForError(peer, *e);
      return;
    }
    SendAddrs(peer, book_->GetSelection());
    return;
  }
  if (const auto* addrs = dynamic_cast<const pexAddrsMessage*>(msg.get())) {
    if (auto r = ReceiveAddrs(addrs->Addrs, peer); !r) {
      if (auto* s = sw()) s->StopPeerForError(peer, r.error());
      return;
    }
    std::string text = addrs->IpAddr.String();
    if (text.size() <= 15) {
      ScopedLock l(mu_);
      ip_ = text;
    }
    return;
  }
  Logger()->Error("Unknown message type " + (msg ? std::string(typeid(*msg).name()) : std::string("<nil>")));
}

std::optional<Error> Reactor::receiveRequest(const PeerPtr& peer) {
  ScopedLock l(mu_);
  const requestTime now{Clock::now(), platform::gotext::Time::Now()};
  auto it = lastReceivedRequests_.find(peer->ID());
  if (it == lastReceivedRequests_.end()) {
    // The first request is answered at once and leaves no time: the second may follow soon.
    lastReceivedRequests_[peer->ID()] = requestTime{};
    return std::nullopt;
  }
  if (it->second.at == Clock::time_point{}) {
    it->second = now;
    return std::nullopt;
  }
  auto minInterval = ensurePeersPeriod_.load() / 3;
  if (now.at - it->second.at < minInterval) {
    return Error(fmt::format("peer ({}) sent next PEX request too soon. lastReceived: {}, now: {}, minInterval: {}. "
                             "Disconnecting",
                             peer->ID(), it->second.wall.String(), now.wall.String(),
                             platform::gotext::FormatDuration(std::chrono::nanoseconds(minInterval).count())));
  }
  it->second = now;
  return std::nullopt;
}

void Reactor::RequestAddrs(const PeerPtr& peer) {
  {
    ScopedLock l(mu_);
    if (requestsSent_.count(peer->ID())) return;
    requestsSent_[peer->ID()] = true;
  }
  Logger()->Debug("Request addrs", {"from", peer->String()});
  peer->Send(PexChannel, Cdc().MustMarshalBinaryBare(pexRequestMessage{}));
}

Result<void> Reactor::ReceiveAddrs(const std::vector<NetAddress>& addrs, const PeerPtr& peer) {
  {
    ScopedLock l(mu_);
    if (!requestsSent_.count(peer->ID())) return Err("unsolicited pexAddrsMessage");
    requestsSent_.erase(peer->ID());
  }
  for (const auto& a : addrs) {
    auto addr = std::make_shared<NetAddress>(a);
    if (auto r = CheckAddress2Save(addr); !r) Logger()->Info(r.error().Text());
  }
  return {};
}

void Reactor::SendAddrs(const PeerPtr& peer, const std::vector<NetAddressPtr>& addrs) {
  pexAddrsMessage m;
  m.IpAddr = IP(peer->RemoteIP().To16());
  for (const auto& a : addrs) m.Addrs.push_back(*a);
  peer->Send(PexChannel, Cdc().MustMarshalBinaryBare(m));
}

bool Reactor::sleep(Clock::duration d) {
  bool quit = false;
  platform::concurrency::Select().Recv(stop_, [&] { quit = true; }).Timeout(d).Run();
  return !quit;
}

void Reactor::ensurePeersRoutine() {
  auto* s = sw();
  if (s) {
    auto c = s->NumPeers();
    if (c.outbound + c.inbound + c.dialing > 0) {
      libs::rand::Rand r;
      auto period = ensurePeersPeriod_.load();
      auto jitter = std::chrono::nanoseconds(r.Int63n(std::max<int64_t>(1, std::chrono::nanoseconds(period).count())));
      if (!sleep(jitter)) return;
    }
  }
  for (;;) {
    ensurePeers();
    if (!sleep(ensurePeersPeriod_.load())) return;
  }
}

void Reactor::ensurePeers() {
  auto* s = sw();
  if (!s || !IsRunning()) return;
  auto c = s->NumPeers();
  int toDial = s->MaxNumOutboundPeers() - (c.outbound + c.dialing);
  Logger()->Info("Ensure peers",
                 {"numOutPeers", c.outbound, "numInPeers", c.inbound, "numDialing", c.dialing, "numToDial", toDial});
  if (toDial <= 0) return;
  int bias = std::min(c.outbound, 8) * 10 + 10;
  std::map<ID, NetAddressPtr> toDialAddrs;
  for (int i = 0; i < 3 * toDial && static_cast<int>(toDialAddrs.size()) < toDial; ++i) {
    auto a = book_->PickAddress(bias);
    if (!a) continue;
    if (toDialAddrs.count(a->ID)) continue;
    if (s->IsDialingOrExistingAddress(*a)) continue;
    Logger()->Info("Will dial address", {"addr", a->String()});
    toDialAddrs[a->ID] = a;
  }
  for (const auto& [id, addr] : toDialAddrs) {
    tasks_.Go("pex-dial", [this, addr] {
      if (auto r = dialPeer(addr); !r) {
        if (IsQuietDialError(r.error())) {
          Logger()->Debug(r.error().Text(), {"addr", addr->String()});
        } else {
          Logger()->Error(r.error().Text(), {"addr", addr->String()});
        }
      }
    });
  }
  if (book_->NeedMoreAddrs()) {
    Logger()->Info("NeedMoreAddrs()");
    auto list = s->Peers().List();
    if (!list->empty()) {
      auto peer = (*list)[static_cast<size_t>(libs::rand::Intn(static_cast<int>(list->size())))];
      Logger()->Debug("We need more addresses. Sending pexRequest to random peer", {"peer", peer->String()});
      RequestAddrs(peer);
    }
    if (toDialAddrs.empty()) {
      Logger()->Debug("No addresses to dial. Falling back to seeds");
      dialSeeds();
    }
  }
}

Result<void> Reactor::dialPeer(const NetAddressPtr& addr) {
  auto* s = sw();
  if (!s) return Err("no switch");
  attempts a;
  {
    ScopedLock l(mu_);
    if (auto it = attemptsToDial_.find(addr->DialString()); it != attemptsToDial_.end()) a = it->second;
  }
  bool persistent = s->IsPeerPersistent(*addr);
  Logger()->Debug("dialPeer()", {"ip:", addr->IP.String(), "port:", addr->Port, "IsPeerPersistent:", persistent,
                                 "attempts:", a.number, "lastDialed:", a.lastDialedWall.Format(platform::gotext::kRFC3339Nano)});
  if (!persistent && a.number >= maxAttemptsToDial) {
    Logger()->Debug("删除地址本", {addr->String()});
    book_->RemoveAddress(addr);
    ScopedLock l(mu_);
    attemptsToDial_.erase(addr->DialString());
    return Err(errMaxAttemptsToDial());
  }
  if (a.number > 0) {
    auto backoff = std::chrono::nanoseconds(
        (a.number < 64 ? (int64_t{1} << std::min(a.number, 62)) * 1'000'000'000LL : 0) +
        libs::rand::Global().Int63n(1'000'000'000LL));
    ReactorConfig cfg;
    {
      ScopedLock l(mu_);
      cfg = config_;
    }
    if (persistent && cfg.PersistentPeersMaxDialPeriod > Clock::duration::zero() &&
        cfg.PersistentPeersMaxDialPeriod < backoff) {
      backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.PersistentPeersMaxDialPeriod);
    }
    auto since = Clock::now() - a.lastDialed;
    if (since < backoff) {
      return Err(Error(kPexCodespace, kTooEarly,
                       "too early to dial (backoff duration: " + std::to_string(backoff.count()) +
                           ", last dialed: " + a.lastDialedWall.String() +
                           ", time since: " + platform::gotext::FormatDuration(std::chrono::nanoseconds(since).count()) +
                           ")"));
    }
  }
  auto r = s->DialPeerWithAddress(addr);
  if (r) {
    ScopedLock l(mu_);
    attemptsToDial_.erase(addr->DialString());
    return {};
  }
  if (IsErrCurrentlyDialingOrExistingAddress(r.error())) return r;
  book_->MarkAttempt(addr);
  {
    ScopedLock l(mu_);
    attemptsToDial_[addr->DialString()] = attempts{a.number + 1, Clock::now(), platform::gotext::Time::Now()};
  }
  return Err(Error::Wrap(r.error(), "dialing failed (attempts: " + std::to_string(a.number + 1) + ")"));
}

void Reactor::dialSeeds() {
  auto* s = sw();
  if (!s) return;
  std::vector<NetAddressPtr> seeds;
  {
    ScopedLock l(mu_);
    seeds = seedAddrs_;
  }
  if (seeds.empty()) return;
  auto perm = libs::rand::Perm(static_cast<int>(seeds.size()));
  for (int i : perm) {
    const auto& seed = seeds[static_cast<size_t>(i)];
    auto r = s->DialPeerWithAddress(seed);
    if (r || IsErrCurrentlyDialingOrExistingAddress(r.error())) {
      seedConnected_.store(true);
      return;
    }
    s->Log()->Error("Error dialing seed", {"err", r.error(), "seed", seed->String()});
  }
  seedConnected_.store(false);
  s->Log()->Error("Couldn't connect to any seeds");
}

void Reactor::crawlPeersRoutine() {
  bool haveSeeds;
  {
    ScopedLock l(mu_);
    haveSeeds = !seedAddrs_.empty();
  }
  if (haveSeeds) {
    dialSeeds();
  } else {
    crawlPeers(book_->GetSelection());
  }
  while (sleep(defaultCrawlPeersPeriod)) {
    attemptDisconnects();
    crawlPeers(book_->GetSelection());
    cleanupCrawlPeerInfos();
  }
}

void Reactor::crawlPeers(const std::vector<NetAddressPtr>& addrs) {
  auto now = Clock::now();
  std::string list;
  for (const auto& a : addrs) list += (list.empty() ? "" : " ") + a->String();
  Logger()->Debug("crawlPeers()", {"addrs", "[" + list + "]"});
  for (const auto& addr : addrs) {
    if (!IsRunning()) return;
    if (auto it = crawlPeerInfos_.find(addr->ID);
        it != crawlPeerInfos_.end() && now - it->second.LastCrawled < defaultCrawlPeerInterval) {
      continue;
    }
    auto r = dialPeer(addr);
    if (!r) {
      if (IsQuietDialError(r.error()) || IsErrCurrentlyDialingOrExistingAddress(r.error())) {
        Logger()->Debug(r.error().Text(), {"addr", addr->String()});
      } else {
        Logger()->Error(r.error().Text(), {"addr", addr->String()});
      }
      continue;
    }
    crawlPeerInfos_[addr->ID] = crawlPeerInfo{addr, now};
    if (auto* s = sw()) {
      if (auto p = s->Peers().Get(addr->ID)) RequestAddrs(p);
    }
  }
}

void Reactor::cleanupCrawlPeerInfos() {
  auto now = Clock::now();
  for (auto it = crawlPeerInfos_.begin(); it != crawlPeerInfos_.end();) {
    if (now - it->second.LastCrawled > maxCrawlPeerInfoAge) {
      it = crawlPeerInfos_.erase(it);
    } else {
      ++it;
    }
  }
}

void Reactor::attemptDisconnects() {
  auto* s = sw();
  if (!s) return;
  Clock::duration wait;
  {
    ScopedLock l(mu_);
    wait = config_.SeedDisconnectWaitPeriod;
  }
  // Held by name: stopping a peer replaces the set's list, and a temporary would not outlive
  // the loop.
  const auto peers = s->Peers().List();
  for (const auto& p : *peers) {
    if (p->Status().Duration < wait) continue;
    if (p->IsPersistent()) continue;
    s->StopPeerGracefully(p);
  }
}

}  // namespace engine::p2p::pex
