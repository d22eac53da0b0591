#include "engine/mempool/reactor.h"

#include <any>
#include <mutex>
#include <typeinfo>

#include "engine/libs/log/logger.h"
#include "engine/p2p/switch.h"
#include "engine/types/peer_state.h"
#include "engine/types/tx.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"

namespace engine::mempool {

using platform::ByteView;
using platform::Error;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

std::string TxMessage::String() const { return "[TxMessage " + types::TxString(Tx) + "]"; }

void RegisterMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Message>("zidudodaro/mempool/Message");
  cdc.RegisterConcrete<TxMessage>("zidudodaro/mempool/TxMessage");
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

// --- short peer numbers ---------------------------------------------------------------------

uint16_t mempoolIDs::nextPeerID() {
  if (activeIDs_.size() == static_cast<size_t>(maxActiveIDs)) {
    throw platform::Panic("node has maximum " + std::to_string(maxActiveIDs) +
                          " active IDs and wanted to get one more");
  }
  uint16_t id = nextID_;
  while (activeIDs_.count(id)) ++id;  // wraps from 65535 to 0, which is always in use
  nextID_ = static_cast<uint16_t>(id + 1);
  return id;
}

void mempoolIDs::ReserveForPeer(const p2p::ID& peer) {
  ScopedLock l(mtx_);
  uint16_t id = nextPeerID();
  peerMap_[peer] = id;
  activeIDs_.insert(id);
}

void mempoolIDs::Reclaim(const p2p::ID& peer) {
  ScopedLock l(mtx_);
  auto it = peerMap_.find(peer);
  if (it == peerMap_.end()) return;
  activeIDs_.erase(it->second);
  peerMap_.erase(it);
}

uint16_t mempoolIDs::GetForPeer(const p2p::ID& peer) const {
  ScopedLock l(mtx_);
  auto it = peerMap_.find(peer);
  return it == peerMap_.end() ? UnknownPeerID : it->second;
}

// --- reactor --------------------------------------------------------------------------------

namespace {

types::PeerStatePtr peerStateOf(const p2p::Peer& peer) {
  auto v = peer.Get(types::PeerStateKey);
  if (!v) return nullptr;
  if (auto* ps = std::any_cast<types::PeerStatePtr>(&*v)) return *ps;
  return nullptr;
}

}  // namespace

Reactor::Reactor(std::shared_ptr<const config::MempoolConfig> config, std::shared_ptr<CListMempool> mempool)
    : BaseReactor("Reactor"), config_(std::move(config)), mempool_(std::move(mempool)) {}

Reactor::~Reactor() {
  (void)Stop();
  std::map<const p2p::Peer*, platform::concurrency::Thread> left;
  {
    ScopedLock l(threadsMu_);
    left.swap(threads_);
  }
  // The threads end on the reactor's quit signal; the map's destructor joins them.
}

std::shared_ptr<Reactor> NewReactor(std::shared_ptr<const config::MempoolConfig> config,
                                    std::shared_ptr<CListMempool> mempool) {
  return std::make_shared<Reactor>(std::move(config), std::move(mempool));
}

void Reactor::SetLogger(libs::log::LoggerPtr logger) {
  BaseReactor::SetLogger(logger);
  mempool_->SetLogger(std::move(logger));
}

platform::Result<void> Reactor::OnStart() {
  if (!config_->Broadcast) Logger()->Info("Tx broadcasting is disabled");
  return {};
}

std::vector<p2p::conn::ChannelDescriptor> Reactor::GetChannels() {
  p2p::conn::ChannelDescriptor d;
  d.ID = MempoolChannel;
  d.Priority = 5;
  return {d};
}

void Reactor::AddPeer(const p2p::PeerPtr& peer) {
  ids_.ReserveForPeer(peer->ID());
  if (!config_->Broadcast) return;  // the gossip thread would end at once
  ScopedLock l(threadsMu_);
  // A thread left from an earlier registration of this very peer object is replaced (and
  // joined) here; the peer is running, so it only happens when the switch re-adds it.
  threads_[peer.get()] = platform::concurrency::Thread("mempool-gossip", [this, peer] { broadcastTxRoutine(peer); });
}

void Reactor::RemovePeer(const p2p::PeerPtr& peer, const std::optional<Error>&) {
  ids_.Reclaim(peer->ID());
  platform::concurrency::Thread t;
  {
    ScopedLock l(threadsMu_);
    auto it = threads_.find(peer.get());
    if (it == threads_.end()) return;
    t = std::move(it->second);
    threads_.erase(it);
  }
  // The peer has stopped, so its quit signal ends the thread promptly.
  t.Join();
}

platform::Result<std::shared_ptr<const Message>> Reactor::decodeMsg(ByteView bz) const {
  const int64_t maxMsgSize = config_->MaxTxBytes + aminoOverheadForTxMessage;
  if (static_cast<int64_t>(bz.size()) > maxMsgSize) {
    return std::unexpected(ErrTxTooLarge(maxMsgSize, static_cast<int64_t>(bz.size())));
  }
  std::shared_ptr<const Message> msg;
  if (auto r = Cdc().UnmarshalBinaryBare(bz, msg); !r) return std::unexpected(r.error());
  return msg;
}

void Reactor::Receive(uint8_t chID, const p2p::PeerPtr& peer, ByteView bytes) {
  auto msg = decodeMsg(bytes);
  if (!msg) {
    Logger()->Error("Error decoding message", {"src", peer->String(), "chId", chID, "msg", "<nil>", "err",
                                               msg.error(), "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (auto* sw = GetSwitch()) sw->StopPeerForError(peer, msg.error());
    return;
  }
  const auto& m = *msg;
  Logger()->Debug("Receive", {"src", peer->String(), "chId", chID, "msg", m ? m->String() : "<nil>"});
  if (const auto* tx = dynamic_cast<const TxMessage*>(m.get())) {
    TxInfo info;
    info.SenderID = ids_.GetForPeer(peer->ID());
    info.SenderP2PID = peer->ID();
    if (auto r = mempool_->CheckTx(tx->Tx, nullptr, info); !r) {
      Logger()->Info("Could not check tx", {"tx", platform::encoding::HexEncodeUpper(types::TxHash(tx->Tx)), "err",
                                            r.error()});
    }
    return;
  }
  Logger()->Error("Unknown message type " + std::string(m ? typeid(*m).name() : "<nil>"));
}

bool Reactor::sleepOrQuit(const p2p::PeerPtr& peer) {
  bool quit = false;
  Select()
      .Recv(peer->Quit(), [&] { quit = true; })
      .Recv(Quit(), [&] { quit = true; })
      .Timeout(peerCatchupSleepInterval, [] {})
      .Run();
  return !quit;
}

void Reactor::broadcastTxRoutine(p2p::PeerPtr peer) {
  const uint16_t peerID = ids_.GetForPeer(peer->ID());
  libs::clist::CElementPtr next;
  for (;;) {
    if (!IsRunning() || !peer->IsRunning()) return;
    if (!next) {
      bool quit = false;
      Select()
          .Recv(mempool_->TxsWaitChan(), [&] { next = mempool_->TxsFront(); })
          .Recv(peer->Quit(), [&] { quit = true; })
          .Recv(Quit(), [&] { quit = true; })
          .Run();
      if (quit) return;
      if (!next) continue;
    }
    const auto& memTx = std::any_cast<const mempoolTxPtr&>(next->Value);

    // A peer whose consensus is too far behind would refuse the transaction as invalid for
    // its height; wait until it catches up.
    auto ps = peerStateOf(*peer);
    if (!ps || ps->GetHeight() < memTx->Height() - 1) {
      if (!sleepOrQuit(peer)) return;
      continue;
    }

    if (!memTx->HasSender(peerID)) {
      TxMessage m;
      m.Tx = memTx->Tx();
      if (!peer->Send(MempoolChannel, Cdc().MustMarshalBinaryBare(m))) {
        if (!sleepOrQuit(peer)) return;
        continue;
      }
    }

    bool quit = false;
    auto cur = next;
    Select()
        .Recv(cur->NextWaitChan(), [&] { next = cur->Next(); })
        .Recv(peer->Quit(), [&] { quit = true; })
        .Recv(Quit(), [&] { quit = true; })
        .Run();
    if (quit) return;
  }
}

}  // namespace engine::mempool
