#include "engine/consensus/reactor.h"

#include <fmt/format.h>

#include <any>
#include <mutex>
#include <typeinfo>

#include "engine/libs/log/logger.h"
#include "engine/p2p/switch.h"
#include "engine/types/peer_state.h"
#include "engine/types/time/time.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"

namespace engine::consensus {

using platform::ByteView;
using platform::Error;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;
using engine::types::SignedMsgType;

namespace {

constexpr const char* kListenerName = "consensus-reactor";

std::string kindName(const MessagePtr& m) {
  if (!m) return "<nil>";
  std::string s = m->String();
  auto sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

// This node's bit array of votes for `blockID` in the vote set of (round, type); null when it
// has no such vote set or no vote for that block.
libs::bits::BitArrayPtr ourVotes(const std::shared_ptr<types::HeightVoteSet>& votes, int64_t round,
                                 SignedMsgType type, const engine::types::BlockID& blockID) {
  if (!votes) return nullptr;
  std::shared_ptr<engine::types::VoteSet> vs;
  if (type == SignedMsgType::kPrevote) {
    vs = votes->Prevotes(round);
  } else if (type == SignedMsgType::kPrecommit) {
    vs = votes->Precommits(round);
  } else {
    return nullptr;
  }
  return vs ? vs->BitArrayByBlockID(blockID) : nullptr;
}

}  // namespace

ReactorOption ReactorMetrics(Metrics metrics) {
  return [m = std::move(metrics)](Reactor& r) { r.metrics_ = m; };
}

Reactor::Reactor(std::shared_ptr<State> conS, bool fastSync, std::vector<ReactorOption> options)
    : BaseReactor("Reactor"),
      conS_(std::move(conS)),
      fastSync_(fastSync),
      metrics_(NopMetrics()),
      gossipSleep_(conS_->Config().PeerGossipSleepDuration),
      maj23Sleep_(conS_->Config().PeerQueryMaj23SleepDuration),
      stopping_(platform::concurrency::Chan<platform::concurrency::Empty>::Make()) {
  for (auto& o : options) o(*this);
  metrics_.Set("fast_syncing", fastSync_ ? 1 : 0);
}

Reactor::~Reactor() {
  (void)Stop();
  stopThreads();
}

void Reactor::stopThreads() {
  if (!stopped_.exchange(true)) stopping_.Close();
  statsThread_.Join();
  std::map<const p2p::Peer*, std::unique_ptr<platform::concurrency::ThreadGroup>> left;
  {
    ScopedLock l(threadsMu_);
    left.swap(peerThreads_);
  }
  for (auto& [p, g] : left) g->JoinAll();
}

std::shared_ptr<Reactor> NewReactor(std::shared_ptr<State> conS, bool fastSync, std::vector<ReactorOption> options) {
  return std::make_shared<Reactor>(std::move(conS), fastSync, std::move(options));
}

void Reactor::SetLogger(libs::log::LoggerPtr logger) { BaseReactor::SetLogger(std::move(logger)); }

void Reactor::SetEventBus(std::shared_ptr<engine::types::EventBus> bus) {
  eventBus_ = bus;
  conS_->SetEventBus(std::move(bus));
}

bool Reactor::FastSync() const {
  std::shared_lock l(mtx_);
  return fastSync_;
}

// --- service --------------------------------------------------------------------------------

platform::Result<void> Reactor::OnStart() {
  const bool fs = FastSync();
  Logger()->Info("Reactor ", {"fastSync", fs});
  statsThread_ = platform::concurrency::Thread("cs-peer-stats", [this] { peerStatsRoutine(); });
  subscribeToBroadcastEvents();
  if (!fs) {
    if (auto r = conS_->Start(); !r) {
      // The reactor does not run and will not be stopped: the listener, which points at it,
      // and the statistics thread must not outlive this failure.
      unsubscribeFromBroadcastEvents();
      stopThreads();
      return r;
    }
  }
  return {};
}

void Reactor::OnStop() {
  unsubscribeFromBroadcastEvents();
  (void)conS_->Stop();
  if (!FastSync()) conS_->Wait();
  // Every thread of the reactor watches `stopping_`: close it and join them all.
  stopThreads();
}

void Reactor::SwitchToConsensus(state::State st, int blocksSynced) {
  Logger()->Info("SwitchToConsensus");
  conS_->SwitchToState(std::move(st));
  {
    std::unique_lock l(mtx_);
    fastSync_ = false;
  }
  metrics_.Set("fast_syncing", 0);
  if (blocksSynced > 0) conS_->SetDoWALCatchup(false);
  if (auto r = conS_->Start(); !r) {
    throw platform::Panic(fmt::format("Failed to start consensus state: {}\n\nconS:\n{}\n\nconR:\n{}", r.error().Text(),
                                      conS_->String(), String()));
  }
}

// --- peers ----------------------------------------------------------------------------------

std::vector<p2p::conn::ChannelDescriptor> Reactor::GetChannels() {
  constexpr int kMax = static_cast<int>(kMaxMsgSize);
  return {
      {kStateChannel, 5, 100, 0, kMax},
      {kDataChannel, 10, 100, 50 * 4096, kMax},
      {kVoteChannel, 5, 100, 100 * 100, kMax},
      {kVoteSetBitsChannel, 1, 2, 1024, kMax},
  };
}

PeerStatePtr Reactor::GetPeerState(const p2p::Peer& peer) {
  auto v = peer.Get(engine::types::PeerStateKey);
  if (!v) return nullptr;
  auto* reader = std::any_cast<engine::types::PeerStatePtr>(&*v);
  if (!reader) return nullptr;
  return std::dynamic_pointer_cast<PeerState>(*reader);
}

p2p::PeerPtr Reactor::InitPeer(p2p::PeerPtr peer) {
  auto ps = std::make_shared<PeerState>(peer);
  ps->SetLogger(Logger());
  peer->Set(engine::types::PeerStateKey, engine::types::PeerStatePtr(ps));
  return peer;
}

void Reactor::AddPeer(const p2p::PeerPtr& peer) {
  if (!IsRunning()) return;
  auto ps = GetPeerState(*peer);
  if (!ps) throw platform::Panic(fmt::format("peer {} has no state", peer->String()));
  auto group = std::make_unique<platform::concurrency::ThreadGroup>();
  group->Go("cs-gossip-data", [this, peer, ps] { gossipDataRoutine(peer, ps); });
  group->Go("cs-gossip-votes", [this, peer, ps] { gossipVotesRoutine(peer, ps); });
  group->Go("cs-query-maj23", [this, peer, ps] { queryMaj23Routine(peer, ps); });
  std::unique_ptr<platform::concurrency::ThreadGroup> old;
  {
    ScopedLock l(threadsMu_);
    // A group left from an earlier registration of this very peer object is joined below.
    auto& slot = peerThreads_[peer.get()];
    old = std::move(slot);
    slot = std::move(group);
  }
  if (old) old->JoinAll();
  // The switch stops a peer before it calls RemovePeer, and a peer may stop (its connection
  // drops) or the reactor may stop while AddPeer runs: their clean-up then came before the
  // group was registered and will not come again. Take the group back here, so no thread is
  // left unjoined for a peer that is gone.
  if (!peer->IsRunning() || stopped_.load()) {
    RemovePeer(peer, std::nullopt);
    return;
  }
  if (!FastSync()) sendNewRoundStepMessage(peer);
}

void Reactor::RemovePeer(const p2p::PeerPtr& peer, const std::optional<Error>&) {
  std::unique_ptr<platform::concurrency::ThreadGroup> g;
  {
    ScopedLock l(threadsMu_);
    auto it = peerThreads_.find(peer.get());
    if (it == peerThreads_.end()) return;
    g = std::move(it->second);
    peerThreads_.erase(it);
  }
  // The peer has stopped: its threads notice at their next pass, sleep or send.
  g->JoinAll();
}

size_t Reactor::GossipThreadCount() const {
  ScopedLock l(threadsMu_);
  size_t n = 0;
  for (auto& [p, g] : peerThreads_) n += g->Size();
  return n;
}

std::vector<std::pair<p2p::PeerPtr, PeerStatePtr>> Reactor::PeerStates() const {
  std::vector<std::pair<p2p::PeerPtr, PeerStatePtr>> out;
  auto* sw = GetSwitch();
  if (!sw) return out;
  const auto peers = sw->Peers().List();  // the list must outlive the loop
  for (const auto& p : *peers) {
    if (auto ps = GetPeerState(*p)) out.emplace_back(p, ps);
  }
  return out;
}

std::string Reactor::StringIndented(std::string_view indent) const {
  const std::string in2 = std::string(indent) + "  ";
  std::string s = "ConsensusReactor{\n";
  s += in2 + conS_->GetRoundState().StringIndented(in2) + "\n";
  for (const auto& [p, ps] : PeerStates()) s += in2 + ps->StringIndented(in2) + "\n";
  s += std::string(indent) + "}";
  return s;
}

// --- broadcasts -----------------------------------------------------------------------------

void Reactor::subscribeToBroadcastEvents() {
  auto& evsw = conS_->EventSwitch();
  (void)evsw.AddListenerForEvent(kListenerName, kEventNewRoundStep, [this](const libs::events::EventData& d) {
    broadcastNewRoundStepMessage(std::any_cast<const types::RoundState&>(d));
  });
  (void)evsw.AddListenerForEvent(kListenerName, kEventValidBlock, [this](const libs::events::EventData& d) {
    broadcastNewValidBlockMessage(std::any_cast<const types::RoundState&>(d));
  });
  (void)evsw.AddListenerForEvent(kListenerName, kEventVote, [this](const libs::events::EventData& d) {
    broadcastHasVoteMessage(*std::any_cast<const engine::types::VotePtr&>(d));
  });
}

void Reactor::unsubscribeFromBroadcastEvents() { conS_->EventSwitch().RemoveListener(kListenerName); }

void Reactor::broadcast(uint8_t chID, const MessagePtr& msg) {
  auto* sw = GetSwitch();
  if (!sw) return;
  (void)sw->Broadcast(chID, EncodeMsg(msg));
}

std::shared_ptr<NewRoundStepMessage> makeRoundStepMessage(const types::RoundState& rs) {
  auto m = std::make_shared<NewRoundStepMessage>();
  m->Height = rs.Height;
  m->Round = rs.Round;
  m->Step = rs.Step;
  // Whole seconds, truncated toward zero; negative while the start lies ahead.
  m->SecondsSinceStartTime = engine::types::time::Now().Sub(rs.StartTime) / 1'000'000'000;
  m->LastCommitRound = rs.LastCommit ? rs.LastCommit->GetRound() : -1;
  return m;
}

void Reactor::broadcastNewRoundStepMessage(const types::RoundState& rs) {
  broadcast(kStateChannel, makeRoundStepMessage(rs));
}

void Reactor::broadcastNewValidBlockMessage(const types::RoundState& rs) {
  auto m = std::make_shared<NewValidBlockMessage>();
  m->Height = rs.Height;
  m->Round = rs.Round;
  if (rs.ProposalBlockParts) {
    m->BlockPartsHeader = rs.ProposalBlockParts->Header();
    auto bits = rs.ProposalBlockParts->BitArray();
    m->BlockParts = ToWire(bits.get());
  }
  m->IsCommit = rs.Step == RoundStepType::kCommit;
  broadcast(kStateChannel, m);
}

void Reactor::broadcastHasVoteMessage(const engine::types::Vote& vote) {
  auto m = std::make_shared<HasVoteMessage>();
  m->Height = vote.Height;
  m->Round = vote.Round;
  m->Type = vote.Type;
  m->Index = vote.ValidatorIndex;
  broadcast(kStateChannel, m);
}

void Reactor::sendNewRoundStepMessage(const p2p::PeerPtr& peer) {
  auto m = makeRoundStepMessage(conS_->GetRoundState());
  (void)peer->Send(kStateChannel, EncodeMsg(m));
}

// --- receive --------------------------------------------------------------------------------

void Reactor::Receive(uint8_t chID, const p2p::PeerPtr& peer, ByteView bytes) {
  if (!IsRunning()) {
    Logger()->Debug("Receive", {"src", peer->String(), "chId", chID, "bytes", platform::encoding::HexEncodeUpper(bytes)});
    return;
  }
  auto decoded = DecodeMsg(bytes);
  if (!decoded) {
    Logger()->Error("Error decoding message", {"src", peer->String(), "chId", chID, "msg", "<nil>", "err",
                                               decoded.error(), "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (auto* sw = GetSwitch()) sw->StopPeerForError(peer, decoded.error());
    return;
  }
  MessagePtr msg = *decoded;
  if (!msg) {
    // An empty interface value carries no message at all.
    auto e = platform::Err("empty consensus message");
    if (auto* sw = GetSwitch()) sw->StopPeerForError(peer, e.error());
    return;
  }
  if (auto r = msg->ValidateBasic(); !r) {
    Logger()->Error("Peer sent us invalid msg", {"peer", peer->String(), "msg", msg->String(), "err", r.error()});
    if (auto* sw = GetSwitch()) sw->StopPeerForError(peer, r.error());
    return;
  }
  Logger()->Debug("Receive", {"src", peer->String(), "chId", chID, "msg", msg->String()});
  auto ps = GetPeerState(*peer);
  if (!ps) throw platform::Panic(fmt::format("Peer {} has no state", peer->String()));

  switch (chID) {
    case kStateChannel:
      receiveState(peer, ps, msg);
      return;
    case kDataChannel:
      receiveData(peer, ps, msg);
      return;
    case kVoteChannel:
      receiveVote(peer, ps, msg);
      return;
    case kVoteSetBitsChannel:
      receiveVoteSetBits(peer, ps, msg);
      return;
    default:
      Logger()->Error(fmt::format("Unknown chId {:X}", chID));
  }
}

void Reactor::receiveState(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg) {
  const Message* m = msg.get();
  if (auto* rsm = dynamic_cast<const NewRoundStepMessage*>(m)) {
    ps->ApplyNewRoundStepMessage(*rsm);
  } else if (auto* vb = dynamic_cast<const NewValidBlockMessage*>(m)) {
    ps->ApplyNewValidBlockMessage(*vb);
  } else if (auto* hv = dynamic_cast<const HasVoteMessage*>(m)) {
    ps->ApplyHasVoteMessage(*hv);
  } else if (auto* mj = dynamic_cast<const VoteSetMaj23Message*>(m)) {
    auto [height, votes] = conS_->HeightVotes();
    if (height != mj->Height || !votes) return;
    if (auto r = votes->SetPeerMaj23(mj->Round, mj->Type, peer->ID(), mj->BlockID); !r) {
      if (auto* sw = GetSwitch()) sw->StopPeerForError(peer, r.error());
      return;
    }
    auto bits = ourVotes(votes, mj->Round, mj->Type, mj->BlockID);
    auto reply = std::make_shared<VoteSetBitsMessage>();
    reply->Height = mj->Height;
    reply->Round = mj->Round;
    reply->Type = mj->Type;
    reply->BlockID = mj->BlockID;
    reply->Votes = ToWire(bits.get());
    (void)peer->TrySend(kVoteSetBitsChannel, EncodeMsg(reply));
  } else {
    Logger()->Error("Unknown message type " + kindName(msg));
  }
}

void Reactor::receiveData(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg) {
  if (FastSync()) {
    Logger()->Info("Ignoring message received during fastSync", {"msg", msg->String()});
    return;
  }
  const Message* m = msg.get();
  if (auto* pm = dynamic_cast<const ProposalMessage*>(m)) {
    ps->SetHasProposal(*pm->Proposal);
    queuePeerMsg(peer, msg);
  } else if (auto* pol = dynamic_cast<const ProposalPOLMessage*>(m)) {
    ps->ApplyProposalPOLMessage(*pol);
  } else if (auto* bp = dynamic_cast<const BlockPartMessage*>(m)) {
    ps->SetHasProposalBlockPart(bp->Height, bp->Round, static_cast<int64_t>(bp->Part->Index));
    metrics_.AddBlockParts(peer->ID(), 1);
    queuePeerMsg(peer, msg);
  } else {
    Logger()->Error("Unknown message type " + kindName(msg));
  }
}

void Reactor::receiveVote(const p2p::PeerPtr& peer, const PeerStatePtr& ps, const MessagePtr& msg) {
  if (FastSync()) {
    Logger()->Info("Ignoring message received during fastSync", {"msg", msg->String()});
    return;
  }
  if (auto* vm = dynamic_cast<const VoteMessage*>(msg.get())) {
    auto sizes = conS_->GetVoteSizes();
    ps->EnsureVoteBitArrays(sizes.Height, sizes.Validators);
    ps->EnsureVoteBitArrays(sizes.Height - 1, sizes.LastCommit);
    ps->SetHasVote(*vm->Vote);
    queuePeerMsg(peer, msg);
  } else {
    Logger()->Error("Unknown message type " + kindName(msg));
  }
}

void Reactor::receiveVoteSetBits(const p2p::PeerPtr&, const PeerStatePtr& ps, const MessagePtr& msg) {
  if (FastSync()) {
    Logger()->Info("Ignoring message received during fastSync", {"msg", msg->String()});
    return;
  }
  if (auto* vb = dynamic_cast<const VoteSetBitsMessage*>(msg.get())) {
    auto [height, votes] = conS_->HeightVotes();
    if (height == vb->Height) {
      auto ours = ourVotes(votes, vb->Round, vb->Type, vb->BlockID);
      ps->ApplyVoteSetBitsMessage(*vb, ours.get());
    } else {
      ps->ApplyVoteSetBitsMessage(*vb, nullptr);
    }
  } else {
    Logger()->Error("Unknown message type " + kindName(msg));
  }
}

void Reactor::queuePeerMsg(const p2p::PeerPtr& peer, MessagePtr msg) {
  MsgInfo mi;
  mi.Msg = std::move(msg);
  mi.PeerID = peer->ID();
  // A full queue slows this peer's receiving; a stop must not leave the thread stuck here.
  Select().Send(conS_->PeerMsgQueue(), std::move(mi)).Recv(peer->Quit()).Recv(stopping_).Run();
}

// --- gossip ---------------------------------------------------------------------------------

bool Reactor::running(const p2p::PeerPtr& peer) const {
  return peer->IsRunning() && IsRunning() && !stopped_.load();
}

bool Reactor::sleep(const p2p::PeerPtr& peer, std::chrono::nanoseconds d) const {
  bool quit = false;
  Select()
      .Recv(peer->Quit(), [&] { quit = true; })
      .Recv(stopping_, [&] { quit = true; })
      .Timeout(d, [] {})
      .Run();
  return !quit;
}

void Reactor::gossipDataRoutine(p2p::PeerPtr peer, PeerStatePtr ps) {
  auto logger = Logger()->With({"peer", peer->String()});
  for (;;) {
    if (!running(peer)) {
      logger->Info("Stopping gossipDataRoutine for peer");
      return;
    }
    auto rs = conS_->GetRoundState();
    auto prs = ps->GetRoundState();

    // Parts of the proposal block the peer lacks.
    if (rs.ProposalBlockParts && rs.ProposalBlockParts->HasHeader(prs.ProposalBlockPartsHeader)) {
      auto ours = rs.ProposalBlockParts->BitArray();
      auto missing = prs.ProposalBlockParts ? ours->Sub(prs.ProposalBlockParts->Copy().get()) : ours;
      if (auto index = missing->PickRandom()) {
        auto part = rs.ProposalBlockParts->GetPart(*index);
        auto msg = std::make_shared<BlockPartMessage>();
        msg->Height = rs.Height;
        msg->Round = rs.Round;
        msg->Part = std::make_shared<engine::types::Part>(*part);
        logger->Debug("Sending block part", {"height", prs.Height, "round", prs.Round});
        if (peer->Send(kDataChannel, EncodeMsg(msg))) ps->SetHasProposalBlockPart(prs.Height, prs.Round, *index);
        continue;
      }
    }

    // A peer behind gets the parts of the stored block of its height.
    if (0 < prs.Height && prs.Height < rs.Height) {
      if (!prs.ProposalBlockParts) {
        auto meta = conS_->BlockStore()->LoadBlockMeta(prs.Height);
        if (!meta) {
          logger->Error("Failed to load block meta", {"blockstoreHeight", conS_->BlockStore()->Height()});
          if (!sleep(peer, gossipSleep_)) continue;
        } else {
          ps->InitProposalBlockParts(meta->BlockID.PartsHeader);
        }
        continue;
      }
      (void)gossipDataForCatchup(logger->With({"height", prs.Height}), rs, prs, ps, peer);
      continue;
    }

    if (rs.Height != prs.Height || rs.Round != prs.Round) {
      (void)sleep(peer, gossipSleep_);
      continue;
    }

    if (rs.Proposal && !prs.Proposal) {
      auto msg = std::make_shared<ProposalMessage>();
      msg->Proposal = std::make_shared<engine::types::Proposal>(*rs.Proposal);
      logger->Debug("Sending proposal", {"height", prs.Height, "round", prs.Round});
      if (peer->Send(kDataChannel, EncodeMsg(msg))) ps->SetHasProposal(*rs.Proposal);
      if (rs.Proposal->POLRound >= 0 && rs.Votes) {
        auto pol = std::make_shared<ProposalPOLMessage>();
        pol->Height = rs.Height;
        pol->ProposalPOLRound = rs.Proposal->POLRound;
        auto prevotes = rs.Votes->Prevotes(rs.Proposal->POLRound);
        auto bits = prevotes ? prevotes->BitArray() : nullptr;
        pol->ProposalPOL = ToWire(bits.get());
        logger->Debug("Sending POL", {"height", prs.Height, "round", prs.Round});
        (void)peer->Send(kDataChannel, EncodeMsg(pol));
      }
      continue;
    }

    (void)sleep(peer, gossipSleep_);
  }
}

bool Reactor::gossipDataForCatchup(const libs::log::LoggerPtr& logger, const types::RoundState& rs,
                                   const types::PeerRoundState& prs, const PeerStatePtr& ps,
                                   const p2p::PeerPtr& peer) {
  auto missing = prs.ProposalBlockParts->Not();
  auto index = missing->PickRandom();
  if (!index) return sleep(peer, gossipSleep_);
  const auto& store = conS_->BlockStore();
  auto meta = store->LoadBlockMeta(prs.Height);
  if (!meta) {
    logger->Error("Failed to load block meta", {"ourHeight", rs.Height, "blockstoreHeight", store->Height()});
    return sleep(peer, gossipSleep_);
  }
  if (!meta->BlockID.PartsHeader.Equals(prs.ProposalBlockPartsHeader)) {
    logger->Info("Peer ProposalBlockPartsHeader mismatch, sleeping",
                 {"blockPartsHeader", meta->BlockID.PartsHeader.String(), "peerBlockPartsHeader",
                  prs.ProposalBlockPartsHeader.String()});
    return sleep(peer, gossipSleep_);
  }
  auto part = store->LoadBlockPart(prs.Height, *index);
  if (!part) {
    logger->Error("Could not load part", {"index", *index, "blockPartsHeader", meta->BlockID.PartsHeader.String(),
                                          "peerBlockPartsHeader", prs.ProposalBlockPartsHeader.String()});
    return sleep(peer, gossipSleep_);
  }
  auto msg = std::make_shared<BlockPartMessage>();
  msg->Height = prs.Height;
  msg->Round = prs.Round;
  msg->Part = std::make_shared<engine::types::Part>(*part);
  logger->Debug("Sending block part for catchup", {"round", prs.Round, "index", *index});
  if (peer->Send(kDataChannel, EncodeMsg(msg))) {
    ps->SetHasProposalBlockPart(prs.Height, prs.Round, *index);
  } else {
    logger->Debug("Sending block part for catchup failed");
  }
  return true;
}

void Reactor::gossipVotesRoutine(p2p::PeerPtr peer, PeerStatePtr ps) {
  auto logger = Logger()->With({"peer", peer->String()});
  int sleeping = 0;
  for (;;) {
    if (!running(peer)) {
      logger->Info("Stopping gossipVotesRoutine for peer");
      return;
    }
    auto rs = conS_->GetRoundState();
    auto prs = ps->GetRoundState();
    if (sleeping == 1) {
      sleeping = 2;
    } else if (sleeping == 2) {
      sleeping = 0;
    }

    if (rs.Height == prs.Height && gossipVotesForHeight(logger->With({"height", prs.Height}), rs, prs, ps)) continue;

    if (prs.Height != 0 && rs.Height == prs.Height + 1) {
      if (ps->PickSendVote(VoteSetReader(rs.LastCommit.get()))) {
        logger->Debug("Picked rs.LastCommit to send", {"height", prs.Height});
        continue;
      }
    }

    if (prs.Height != 0 && rs.Height >= prs.Height + 2) {
      if (auto commit = conS_->BlockStore()->LoadBlockCommit(prs.Height)) {
        if (ps->PickSendVote(VoteSetReader(commit.get()))) {
          logger->Debug("Picked Catchup commit to send", {"height", prs.Height});
          continue;
        }
      }
    }

    if (sleeping == 0) {
      if (rs.Votes) {
        auto pv = rs.Votes->Prevotes(rs.Round);
        auto pc = rs.Votes->Precommits(rs.Round);
        logger->Debug("No votes to send, sleeping",
                      {"rs.Height", rs.Height, "prs.Height", prs.Height, "localPV",
                       pv ? pv->BitArray()->String() : std::string("nil"), "peerPV",
                       prs.Prevotes ? prs.Prevotes->String() : std::string("nil"), "localPC",
                       pc ? pc->BitArray()->String() : std::string("nil"), "peerPC",
                       prs.Precommits ? prs.Precommits->String() : std::string("nil")});
      }
      sleeping = 1;
    } else if (sleeping == 2) {
      sleeping = 1;
    }
    (void)sleep(peer, gossipSleep_);
  }
}

bool Reactor::gossipVotesForHeight(const libs::log::LoggerPtr& logger, const types::RoundState& rs,
                                   const types::PeerRoundState& prs, const PeerStatePtr& ps) {
  auto send = [&](const std::shared_ptr<engine::types::VoteSet>& vs) {
    return vs && ps->PickSendVote(VoteSetReader(vs.get()));
  };
  const uint8_t step = static_cast<uint8_t>(prs.Step);
  if (prs.Step == RoundStepType::kNewHeight && send(rs.LastCommit)) {
    logger->Debug("Picked rs.LastCommit to send");
    return true;
  }
  if (!rs.Votes) return false;
  const bool roundOK = prs.Round != -1 && prs.Round <= rs.Round;
  if (step <= static_cast<uint8_t>(RoundStepType::kPropose) && roundOK && prs.ProposalPOLRound != -1) {
    if (send(rs.Votes->Prevotes(prs.ProposalPOLRound))) {
      logger->Debug("Picked rs.Prevotes(prs.ProposalPOLRound) to send", {"round", prs.ProposalPOLRound});
      return true;
    }
  }
  if (step <= static_cast<uint8_t>(RoundStepType::kPrevoteWait) && roundOK) {
    if (send(rs.Votes->Prevotes(prs.Round))) {
      logger->Debug("Picked rs.Prevotes(prs.Round) to send", {"round", prs.Round});
      return true;
    }
  }
  if (step <= static_cast<uint8_t>(RoundStepType::kPrecommitWait) && roundOK) {
    if (send(rs.Votes->Precommits(prs.Round))) {
      logger->Debug("Picked rs.Precommits(prs.Round) to send", {"round", prs.Round});
      return true;
    }
  }
  if (roundOK && send(rs.Votes->Prevotes(prs.Round))) {
    logger->Debug("Picked rs.Prevotes(prs.Round) to send", {"round", prs.Round});
    return true;
  }
  if (prs.ProposalPOLRound != -1 && send(rs.Votes->Prevotes(prs.ProposalPOLRound))) {
    logger->Debug("Picked rs.Prevotes(prs.ProposalPOLRound) to send", {"round", prs.ProposalPOLRound});
    return true;
  }
  return false;
}

void Reactor::queryMaj23Routine(p2p::PeerPtr peer, PeerStatePtr ps) {
  auto logger = Logger()->With({"peer", peer->String()});
  auto claim = [&](int64_t height, int64_t round, SignedMsgType type, const engine::types::BlockID& id) {
    auto m = std::make_shared<VoteSetMaj23Message>();
    m->Height = height;
    m->Round = round;
    m->Type = type;
    m->BlockID = id;
    (void)peer->TrySend(kStateChannel, EncodeMsg(m));
    return sleep(peer, maj23Sleep_);
  };
  for (;;) {
    if (!running(peer)) {
      logger->Info("Stopping queryMaj23Routine for peer");
      return;
    }
    {
      auto rs = conS_->GetRoundState();
      auto prs = ps->GetRoundState();
      if (rs.Height == prs.Height && rs.Votes) {
        auto pv = rs.Votes->Prevotes(prs.Round);
        if (auto maj = pv ? pv->TwoThirdsMajority() : std::nullopt) {
          if (!claim(prs.Height, prs.Round, SignedMsgType::kPrevote, *maj)) continue;
        }
      }
    }
    {
      auto rs = conS_->GetRoundState();
      auto prs = ps->GetRoundState();
      if (rs.Height == prs.Height && rs.Votes) {
        auto pc = rs.Votes->Precommits(prs.Round);
        if (auto maj = pc ? pc->TwoThirdsMajority() : std::nullopt) {
          if (!claim(prs.Height, prs.Round, SignedMsgType::kPrecommit, *maj)) continue;
        }
      }
    }
    {
      auto rs = conS_->GetRoundState();
      auto prs = ps->GetRoundState();
      if (rs.Height == prs.Height && prs.ProposalPOLRound >= 0 && rs.Votes) {
        auto pv = rs.Votes->Prevotes(prs.ProposalPOLRound);
        if (auto maj = pv ? pv->TwoThirdsMajority() : std::nullopt) {
          if (!claim(prs.Height, prs.ProposalPOLRound, SignedMsgType::kPrevote, *maj)) continue;
        }
      }
    }
    {
      auto prs = ps->GetRoundState();
      if (prs.CatchupCommitRound != -1 && 0 < prs.Height && prs.Height <= conS_->BlockStore()->Height()) {
        if (auto commit = conS_->LoadCommit(prs.Height)) {
          if (!claim(prs.Height, commit->Round, SignedMsgType::kPrecommit, commit->BlockID)) continue;
        }
      }
    }
    (void)sleep(peer, maj23Sleep_);
  }
}

void Reactor::peerStatsRoutine() {
  auto stats = conS_->StatsMsgQueue();
  auto csQuit = conS_->Quit();
  for (;;) {
    if (!IsRunning() || stopped_.load()) {
      Logger()->Info("Stopping peerStatsRoutine");
      return;
    }
    std::optional<MsgInfo> got;
    bool quit = false;
    Select()
        .Recv(stats, [&](MsgInfo mi) { got = std::move(mi); })
        .Recv(csQuit, [&] { quit = true; })
        .Recv(stopping_, [&] { quit = true; })
        .Run();
    if (quit) return;
    if (!got) continue;
    auto* sw = GetSwitch();
    p2p::PeerPtr peer = (sw && !got->PeerID.empty()) ? sw->Peers().Get(got->PeerID) : nullptr;
    if (!peer) {
      Logger()->Debug("Attempt to update stats for non-existent peer", {"peer", got->PeerID});
      continue;
    }
    auto ps = GetPeerState(*peer);
    if (!ps) throw platform::Panic(fmt::format("Peer {} has no state", peer->String()));
    if (dynamic_cast<const VoteMessage*>(got->Msg.get())) {
      if (ps->RecordVote() % kVotesToContributeToBecomeGoodPeer == 0) sw->MarkPeerAsGood(peer);
    } else if (dynamic_cast<const BlockPartMessage*>(got->Msg.get())) {
      if (ps->RecordBlockPart() % kBlocksToContributeToBecomeGoodPeer == 0) sw->MarkPeerAsGood(peer);
    }
  }
}

}  // namespace engine::consensus
