#include "engine/evidence/reactor.h"

#include <any>

#include "engine/evidence/store.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/switch.h"
#include "engine/types/peer_state.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"

namespace engine::evidence {

using platform::ByteView;
using platform::Error;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;

platform::Result<void> ListMessage::ValidateBasic() const {
  for (size_t i = 0; i < Evidence.size(); ++i) {
    auto invalid = [&](const std::string& why) {
      return std::unexpected(Error("invalid evidence (#" + std::to_string(i) + "): " + why));
    };
    if (!Evidence[i]) return invalid("evidence is empty");
    if (auto r = Evidence[i]->ValidateBasic(); !r) return invalid(r.error().Text());
  }
  return {};
}

std::string ListMessage::String() const {
  std::string s = "[ListMessage [";
  for (size_t i = 0; i < Evidence.size(); ++i) {
    if (i) s += " ";
    s += Evidence[i] ? Evidence[i]->String() : "<nil>";
  }
  return s + "]]";
}

void RegisterMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Message>("zidudodaro/evidence/Message");
  cdc.RegisterConcrete<ListMessage>("zidudodaro/evidence/ListMessage");
}

platform::Result<std::shared_ptr<const Message>> decodeMsg(ByteView bz) {
  if (bz.size() > maxMsgSize) {
    return std::unexpected(Error("msg exceeds max size (" + std::to_string(bz.size()) + " > " +
                                 std::to_string(maxMsgSize) + ")"));
  }
  InitCodec();
  std::shared_ptr<const Message> msg;
  if (auto r = Cdc().UnmarshalBinaryBare(bz, msg); !r) return std::unexpected(r.error());
  return msg;
}

namespace {

types::PeerStatePtr peerStateOf(const p2p::Peer& peer) {
  auto v = peer.Get(types::PeerStateKey);
  if (!v) return nullptr;
  if (auto* ps = std::any_cast<types::PeerStatePtr>(&*v)) return *ps;
  return nullptr;
}

}  // namespace

Reactor::Reactor(std::shared_ptr<Pool> evpool) : BaseReactor("Reactor"), evpool_(std::move(evpool)) {
  InitCodec();
}

Reactor::~Reactor() {
  (void)Stop();
  std::map<const p2p::Peer*, platform::concurrency::Thread> left;
  {
    ScopedLock l(threadsMu_);
    left.swap(threads_);
  }
  // The threads end on the reactor's quit signal; `left` joins them here.
}

void Reactor::SetLogger(libs::log::LoggerPtr logger) {
  BaseReactor::SetLogger(logger);
  evpool_->SetLogger(std::move(logger));
}

std::vector<p2p::conn::ChannelDescriptor> Reactor::GetChannels() {
  p2p::conn::ChannelDescriptor d;
  d.ID = EvidenceChannel;
  d.Priority = 5;
  return {d};
}

void Reactor::AddPeer(const p2p::PeerPtr& peer) {
  ScopedLock l(threadsMu_);
  threads_[peer.get()] =
      platform::concurrency::Thread("evidence-gossip", [this, peer] { broadcastEvidenceRoutine(peer); });
}

void Reactor::RemovePeer(const p2p::PeerPtr& peer, const std::optional<Error>&) {
  platform::concurrency::Thread t;
  {
    ScopedLock l(threadsMu_);
    auto it = threads_.find(peer.get());
    if (it == threads_.end()) return;
    t = std::move(it->second);
    threads_.erase(it);
  }
  t.Join();
}

void Reactor::Receive(uint8_t chID, const p2p::PeerPtr& peer, ByteView bytes) {
  auto* sw = GetSwitch();
  auto msg = decodeMsg(bytes);
  if (!msg) {
    Logger()->Error("Error decoding message", {"src", peer->String(), "chId", chID, "msg", "<nil>", "err",
                                               msg.error(), "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (sw) sw->StopPeerForError(peer, msg.error());
    return;
  }
  const auto& m = *msg;
  if (!m) {
    // Empty bytes decode to no message; like any unknown kind it is only logged.
    Logger()->Error("Unknown message type <nil>");
    return;
  }
  if (auto v = m->ValidateBasic(); !v) {
    Logger()->Error("Peer sent us invalid msg", {"peer", peer->String(), "msg", m->String(), "err", v.error()});
    if (sw) sw->StopPeerForError(peer, v.error());
    return;
  }
  Logger()->Debug("Receive", {"src", peer->String(), "chId", chID, "msg", m->String()});
  if (const auto* list = dynamic_cast<const ListMessage*>(m.get())) {
    for (const auto& ev : list->Evidence) {
      if (auto r = evpool_->AddEvidence(ev); !r) {
        Logger()->Info("Evidence is not valid", {"evidence", list->String(), "err", r.error()});
        // Every piece is still tried; the peer is stopped for each bad one (the switch ignores
        // the repeats once it is gone).
        if (sw) sw->StopPeerForError(peer, r.error());
      }
    }
    return;
  }
  Logger()->Error("Unknown message type " + std::string(typeid(*m).name()));
}

std::pair<std::shared_ptr<ListMessage>, bool> Reactor::checkSendEvidenceMessage(const p2p::Peer& peer,
                                                                                const types::EvidencePtr& ev) {
  const int64_t evHeight = ev->Height();
  auto ps = peerStateOf(peer);
  if (!ps) return {nullptr, true};  // not initialised by consensus yet: try later
  const int64_t peerHeight = ps->GetHeight();
  const auto st = evpool_->State();
  const auto& params = st.ConsensusParams.Evidence;
  const int64_t ageDuration = st.LastBlockTime.Sub(ev->Time());
  const int64_t ageNumBlocks = peerHeight - evHeight;
  if (peerHeight < evHeight) return {nullptr, true};  // the peer is behind
  if (ageNumBlocks > params.MaxAgeNumBlocks || ageDuration > params.MaxAgeDuration) {
    Logger()->Info("Not sending peer old evidence",
                   {"peerHeight", peerHeight, "evHeight", evHeight, "maxAgeNumBlocks", params.MaxAgeNumBlocks,
                    "lastBlockTime", st.LastBlockTime.String(), "evTime", ev->Time().String(), "maxAgeDuration",
                    params.MaxAgeDuration, "peer", peer.String()});
    return {nullptr, false};
  }
  auto msg = std::make_shared<ListMessage>();
  msg->Evidence.push_back(ev);
  return {msg, false};
}

void Reactor::broadcastEvidenceRoutine(p2p::PeerPtr peer) {
  libs::clist::CElementPtr next;
  for (;;) {
    if (!next) {
      bool quit = false;
      Select()
          .Recv(evpool_->EvidenceWaitChan(), [&] { next = evpool_->EvidenceFront(); })
          .Recv(peer->Quit(), [&] { quit = true; })
          .Recv(Quit(), [&] { quit = true; })
          .Run();
      if (quit) return;
      if (!next) continue;
    }

    const auto& ev = std::any_cast<const types::EvidencePtr&>(next->Value);
    auto [msg, retry] = checkSendEvidenceMessage(*peer, ev);
    if (msg && !peer->Send(EvidenceChannel, Cdc().MustMarshalBinaryBare(*msg))) retry = true;
    if (retry) {
      bool quit = false;
      Select()
          .Recv(peer->Quit(), [&] { quit = true; })
          .Recv(Quit(), [&] { quit = true; })
          .Timeout(peerCatchupSleepInterval, [] {})
          .Run();
      if (quit) return;
      continue;
    }

    bool quit = false;
    auto cur = next;
    Select()
        .Timeout(broadcastEvidenceInterval, [&] { next = nullptr; })  // start again from the front
        .Recv(cur->NextWaitChan(), [&] { next = cur->Next(); })
        .Recv(peer->Quit(), [&] { quit = true; })
        .Recv(Quit(), [&] { quit = true; })
        .Run();
    if (quit) return;
  }
}

}  // namespace engine::evidence
