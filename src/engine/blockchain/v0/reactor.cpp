#include "engine/blockchain/v0/reactor.h"

#include "engine/blockchain/consensus_switcher.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/switch.h"
#include "engine/types/part_set.h"
#include "engine/types/validation.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/encoding/hex.h"

namespace engine::blockchain::v0 {

using platform::ByteView;
using platform::Error;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::Select;
using platform::concurrency::Ticker;
using platform::concurrency::WallTime;

BlockchainReactor::BlockchainReactor(const state::State& st, std::shared_ptr<state::BlockExecutor> blockExec,
                                     std::shared_ptr<state::BlockStore> store, bool fastSync)
    : BaseReactor("BlockchainReactor"),
      initialState_(st.Copy()),
      blockExec_(std::move(blockExec)),
      store_(std::move(store)),
      fastSync_(fastSync) {
  const int64_t storeHeight = store_->Height();
  if (storeHeight != st.LastBlockHeight) {
    throw platform::Panic("state (" + std::to_string(st.LastBlockHeight) + ") and store (" +
                          std::to_string(storeHeight) + ") height mismatch");
  }
  requestsCh_ = Chan<BlockRequest>::Make(maxTotalRequesters);
  errorsCh_ = Chan<peerError>::Make(1000);
  pool_ = std::make_unique<BlockPool>(storeHeight + 1, requestsCh_, errorsCh_);
}

BlockchainReactor::~BlockchainReactor() {
  (void)Stop();
  poolThread_.Join();
  forwardThread_.Join();
  tasks_.JoinAll();
}

void BlockchainReactor::SetLogger(libs::log::LoggerPtr logger) {
  BaseReactor::SetLogger(logger);
  pool_->SetLogger(std::move(logger));
}

platform::Result<void> BlockchainReactor::OnStart() {
  if (fastSync_) {
    if (auto r = pool_->Start(); !r) return r;
    poolThread_ = platform::concurrency::Thread("bc-sync", [this] { poolRoutine(); });
  }
  return {};
}

void BlockchainReactor::OnStop() {
  // The pool runs only while fast sync does: a node that started in consensus (the only
  // validator) or has switched to it has no pool to stop, and asking would log an error.
  if (pool_->IsRunning()) (void)pool_->Stop();
  stopping_.Close();
  poolThread_.Join();
  forwardThread_.Join();
  tasks_.JoinAll();
}

std::vector<p2p::conn::ChannelDescriptor> BlockchainReactor::GetChannels() {
  p2p::conn::ChannelDescriptor d;
  d.ID = BlockchainChannel;
  d.Priority = 10;
  d.SendQueueCapacity = 1000;
  d.RecvBufferCapacity = 50 * 4096;
  d.RecvMessageCapacity = static_cast<int>(maxMsgSize);
  return {d};
}

void BlockchainReactor::AddPeer(const p2p::PeerPtr& peer) {
  peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())));
  // The peer's own status may have arrived before the switch listed it, and requests made on
  // it then could not be sent (see forwardRoutine): while syncing, ask for it now that it is
  // listed rather than wait for the next periodic status round.
  if (fastSync_ && pool_->IsRunning()) {
    peer->Send(BlockchainChannel, encodeMsg(bcStatusRequestMessage(store_->Height())));
  }
}

void BlockchainReactor::RemovePeer(const p2p::PeerPtr& peer, const std::optional<Error>&) {
  pool_->RemovePeer(peer->ID());
}

bool BlockchainReactor::respondToPeer(const bcBlockRequestMessage& msg, const p2p::PeerPtr& peer) {
  auto block = store_->LoadBlock(msg.Height);
  if (block) {
    bcBlockResponseMessage m;
    m.Block = std::move(block);
    return peer->TrySend(BlockchainChannel, encodeMsg(m));
  }
  Logger()->Info("Peer asking for a block we don't have", {"src", peer->String(), "height", msg.Height});
  return peer->TrySend(BlockchainChannel, encodeMsg(bcNoBlockResponseMessage(msg.Height)));
}

void BlockchainReactor::Receive(uint8_t chID, const p2p::PeerPtr& peer, ByteView bytes) {
  auto* sw = GetSwitch();
  auto decoded = decodeMsg(bytes);
  if (!decoded) {
    Logger()->Error("Error decoding message", {"src", peer->String(), "chId", chID, "msg", "<nil>", "err",
                                               decoded.error(), "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (sw) sw->StopPeerForError(peer, decoded.error());
    return;
  }
  const auto& msg = *decoded;
  if (!msg) {
    Logger()->Error("Unknown message type <nil>");
    return;
  }
  if (auto v = msg->ValidateBasic(); !v) {
    Logger()->Error("Peer sent us invalid msg", {"peer", peer->String(), "msg", msg->String(), "err", v.error()});
    if (sw) sw->StopPeerForError(peer, v.error());
    return;
  }
  Logger()->Debug("Receive", {"src", peer->String(), "chID", chID, "msg", msg->String()});

  if (const auto* m = dynamic_cast<const bcBlockRequestMessage*>(msg.get())) {
    respondToPeer(*m, peer);
  } else if (const auto* m = dynamic_cast<const bcBlockResponseMessage*>(msg.get())) {
    pool_->AddBlock(peer->ID(), m->Block, static_cast<int64_t>(bytes.size()));
  } else if (dynamic_cast<const bcStatusRequestMessage*>(msg.get())) {
    peer->TrySend(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())));
  } else if (const auto* m = dynamic_cast<const bcStatusResponseMessage*>(msg.get())) {
    pool_->SetPeerHeight(peer->ID(), m->Height);
  } else {
    Logger()->Error("Unknown message type " + std::string(typeid(*msg).name()));
  }
}

void BlockchainReactor::BroadcastStatusRequest() {
  if (auto* sw = GetSwitch()) (void)sw->Broadcast(BlockchainChannel, encodeMsg(bcStatusRequestMessage(store_->Height())));
}

void BlockchainReactor::forwardRoutine() {
  const auto quit = stopping_;
  const auto poolQuit = pool_->Quit();
  Ticker statusTicker(statusUpdateInterval);
  for (;;) {
    bool stop = false;
    Select()
        .Recv(quit, [&] { stop = true; })
        .Recv(poolQuit, [&] { stop = true; })
        .Recv(requestsCh_,
              [&](BlockRequest req) {
                auto* sw = GetSwitch();
                auto peer = sw ? sw->Peers().Get(req.PeerID) : nullptr;
                if (!peer) {
                  // Its status came before the switch listed it (or it is gone): nobody can be
                  // asked through it now, so its requests go to other peers at once. Once
                  // listed it is asked for its status again (AddPeer).
                  Logger()->Debug("Peer not listed, its block requests go elsewhere",
                                  {"peer", req.PeerID, "height", req.Height});
                  pool_->RemovePeer(req.PeerID);
                  return;
                }
                if (!peer->TrySend(BlockchainChannel, encodeMsg(bcBlockRequestMessage(req.Height)))) {
                  Logger()->Debug("Send queue is full, drop block request", {"peer", peer->ID(), "height", req.Height});
                  pool_->RequestNotSent(req.Height, req.PeerID);
                }
              })
        .Recv(errorsCh_,
              [&](peerError pe) {
                auto* sw = GetSwitch();
                auto peer = sw ? sw->Peers().Get(pe.peerID) : nullptr;
                if (peer) sw->StopPeerForError(peer, pe.Error());
              })
        .Recv(statusTicker.C(), [&] { tasks_.Go("bc-status", [this] { BroadcastStatusRequest(); }); })
        .Run();
    if (stop) return;
  }
}

void BlockchainReactor::poolRoutine() {
  Ticker trySyncTicker(trySyncInterval);
  Ticker switchToConsensusTicker(switchToConsensusInterval);
  int blocksSynced = 0;
  state::State st = initialState_.Copy();
  const std::string chainID = initialState_.ChainID;
  auto lastHundred = std::chrono::steady_clock::now();
  double lastRate = 0.0;
  auto didProcessCh = Chan<Empty>::Make(1);
  const auto quit = stopping_;

  forwardThread_ = platform::concurrency::Thread("bc-forward", [this] { forwardRoutine(); });

  auto processNext = [&] {
    auto [first, second] = pool_->PeekTwoBlocks();
    if (!first || !second) return;
    didProcessCh.TrySend(Empty{});  // try the next block at once

    auto firstParts = first->MakePartSet(types::kBlockPartSizeBytes);
    types::BlockID firstID{first->Hash(), firstParts->Header()};
    platform::Result<void> verified = std::unexpected(Error("nil LastCommit"));
    if (second->LastCommit) {
      verified = types::VerifyCommit(*st.Validators, chainID, firstID, first->Header.Height, *second->LastCommit);
    }
    if (!verified) {
      Logger()->Error("Error in validation", {"err", verified.error()});
      Error reason("blockchainReactor validation error: " + verified.error().Text());
      auto* sw = GetSwitch();
      const p2p::ID peerA = pool_->RedoRequest(first->Header.Height);
      if (auto peer = sw ? sw->Peers().Get(peerA) : nullptr) sw->StopPeerForError(peer, reason);
      const p2p::ID peerB = pool_->RedoRequest(second->Header.Height);
      if (peerB != peerA) {
        if (auto peer = sw ? sw->Peers().Get(peerB) : nullptr) sw->StopPeerForError(peer, reason);
      }
      return;
    }
    pool_->PopRequest();
    store_->SaveBlock(first, firstParts, second->LastCommit);
    auto next = blockExec_->ApplyBlock(std::move(st), firstID, first);
    if (!next) {
      throw platform::Panic("Failed to process committed block (" + std::to_string(first->Header.Height) + ":" +
                            platform::encoding::HexEncodeUpper(first->Hash()) + "): " + next.error().Text());
    }
    st = std::move(*next);
    ++blocksSynced;
    if (blocksSynced % 100 == 0) {
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - lastHundred).count();
      lastRate = 0.9 * lastRate + 0.1 * (100.0 / secs);
      auto [height, pending, total] = pool_->GetStatus();
      Logger()->Info("Fast Sync Rate",
                     {"height", height, "max_peer_height", pool_->MaxPeerHeight(), "blocks/s", lastRate});
      lastHundred = std::chrono::steady_clock::now();
    }
  };

  for (;;) {
    bool stop = false;
    bool switched = false;
    Select()
        .Recv(switchToConsensusTicker.C(),
              [&] {
                auto [height, numPending, lenRequesters] = pool_->GetStatus();
                auto* sw = GetSwitch();
                auto counts = sw ? sw->NumPeers() : p2p::Switch::PeerCounts{};
                Logger()->Debug("Consensus ticker", {"numPending", numPending, "total", lenRequesters, "outbound",
                                                     counts.outbound, "inbound", counts.inbound});
                if (!pool_->IsCaughtUp()) return;
                Logger()->Info("Time to switch to consensus reactor!", {"height", height});
                (void)pool_->Stop();
                if (auto* cr = dynamic_cast<ConsensusSwitcher*>(sw ? sw->GetReactor("CONSENSUS") : nullptr)) {
                  cr->SwitchToConsensus(st.Copy(), blocksSynced);
                }
                switched = true;
              })
        .Recv(trySyncTicker.C(), [&] { didProcessCh.TrySend(Empty{}); })
        .Recv(didProcessCh, [&] { processNext(); })
        .Recv(quit, [&] { stop = true; })
        .Run();
    if (stop || switched) return;
  }
}

}  // namespace engine::blockchain::v0
