#include "engine/blockchain/v1/reactor.h"

#include "engine/blockchain/consensus_switcher.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/switch.h"
#include "engine/types/part_set.h"
#include "engine/types/validation.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/encoding/hex.h"

namespace engine::blockchain::v1 {

using platform::ByteView;
using platform::Error;
using platform::concurrency::Chan;
using platform::concurrency::Empty;
using platform::concurrency::ScopedLock;
using platform::concurrency::Select;
using platform::concurrency::Ticker;

BlockchainReactor::BlockchainReactor(const state::State& st, std::shared_ptr<state::BlockExecutor> blockExec,
                                     std::shared_ptr<state::BlockStore> store, bool fastSync)
    : BaseReactor("BlockchainReactor"),
      initialState_(st.Copy()),
      blockExec_(std::move(blockExec)),
      store_(std::move(store)),
      fastSync_(fastSync),
      state_(st.Copy()),
      messagesForFSMCh_(Chan<bcReactorMessage>::Make(1000)),
      errorsForFSMCh_(Chan<bcReactorMessage>::Make(1000)),
      syncDone_(Chan<Empty>::Make(0)),
      eventsReady_(Chan<Empty>::Make(1)),
      fsm_(store_->Height() + 1, this) {
  const int64_t storeHeight = store_->Height();
  if (storeHeight != st.LastBlockHeight) {
    throw platform::Panic("state (" + std::to_string(st.LastBlockHeight) + ") and store (" +
                          std::to_string(storeHeight) + ") height mismatch");
  }
  if (!fastSync_) syncDone_.Close();  // no pool thread will ever read the queues
}

BlockchainReactor::~BlockchainReactor() {
  (void)Stop();
  poolThread_.Join();
  processThread_.Join();
  tasks_.JoinAll();
}

void BlockchainReactor::SetLogger(libs::log::LoggerPtr logger) {
  BaseReactor::SetLogger(logger);
  fsm_.SetLogger(std::move(logger));
}

platform::Result<void> BlockchainReactor::OnStart() {
  swReporter_ = std::make_unique<behaviour::SwitchReporter>(GetSwitch());
  if (fastSync_) poolThread_ = platform::concurrency::Thread("bc1-pool", [this] { poolRoutine(); });
  return {};
}

void BlockchainReactor::OnStop() {
  stopping_.Close();
  poolThread_.Join();
  processThread_.Join();
  tasks_.JoinAll();
}

std::vector<p2p::conn::ChannelDescriptor> BlockchainReactor::GetChannels() {
  p2p::conn::ChannelDescriptor d;
  d.ID = BlockchainChannel;
  d.Priority = 10;
  d.SendQueueCapacity = 2000;
  d.RecvBufferCapacity = 50 * 4096;
  d.RecvMessageCapacity = static_cast<int>(maxMsgSize);
  return {d};
}

void BlockchainReactor::AddPeer(const p2p::PeerPtr& peer) {
  (void)peer->Send(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())));
}

void BlockchainReactor::queueForFSM(Chan<bcReactorMessage>& ch, bcReactorMessage msg) {
  // Waits for room while the sync runs; once it has ended (or never ran) the event is dropped.
  Select().Send(ch, std::move(msg), [] {}).Recv(syncDone_, [] {}).Recv(stopping_, [] {}).Run();
}

void BlockchainReactor::RemovePeer(const p2p::PeerPtr& peer, const std::optional<Error>&) {
  bcReactorMessage m;
  m.event = bReactorEvent::peerRemoveEv;
  m.data.peerID = peer->ID();
  m.data.err = errSwitchRemovesPeer();
  queueForFSM(errorsForFSMCh_, std::move(m));
}

void BlockchainReactor::Receive(uint8_t chID, const p2p::PeerPtr& peer, ByteView bytes) {
  auto decoded = decodeMsg(bytes);
  if (!decoded) {
    Logger()->Error("error decoding message", {"src", peer->String(), "chId", chID, "msg", "<nil>", "err",
                                               decoded.error(), "bytes", platform::encoding::HexEncodeUpper(bytes)});
    if (swReporter_) (void)swReporter_->Report(behaviour::BadMessage(peer->ID(), decoded.error().Text()));
    return;
  }
  const auto& msg = *decoded;
  if (!msg) {
    Logger()->Error("unknown message type <nil>");
    return;
  }
  if (auto v = msg->ValidateBasic(); !v) {
    Logger()->Error("peer sent us invalid msg", {"peer", peer->String(), "msg", msg->String(), "err", v.error()});
    if (swReporter_) (void)swReporter_->Report(behaviour::BadMessage(peer->ID(), v.error().Text()));
    return;
  }
  Logger()->Debug("Receive", {"src", peer->String(), "chID", chID, "msg", msg->String()});

  if (const auto* m = dynamic_cast<const bcBlockRequestMessage*>(msg.get())) {
    bool sent;
    if (auto block = store_->LoadBlock(m->Height)) {
      bcBlockResponseMessage r;
      r.Block = std::move(block);
      sent = peer->TrySend(BlockchainChannel, encodeMsg(r));
    } else {
      Logger()->Info("peer asking for a block we don't have", {"src", peer->String(), "height", m->Height});
      sent = peer->TrySend(BlockchainChannel, encodeMsg(bcNoBlockResponseMessage(m->Height)));
    }
    if (!sent) Logger()->Error("Could not send block message to peer", {"src", peer->String(), "height", m->Height});
  } else if (dynamic_cast<const bcStatusRequestMessage*>(msg.get())) {
    if (!peer->TrySend(BlockchainChannel, encodeMsg(bcStatusResponseMessage(store_->Height())))) {
      Logger()->Error("Could not send status message to peer", {"src", peer->String()});
    }
  } else if (const auto* m = dynamic_cast<const bcBlockResponseMessage*>(msg.get())) {
    Logger()->Info("Received", {"src", peer->String(), "height", m->Block->Header.Height});
    bcReactorMessage ev;
    ev.event = bReactorEvent::blockResponseEv;
    ev.data.peerID = peer->ID();
    ev.data.height = m->Block->Header.Height;
    ev.data.block = m->Block;
    ev.data.length = static_cast<int64_t>(bytes.size());
    queueForFSM(messagesForFSMCh_, std::move(ev));
  } else if (const auto* m = dynamic_cast<const bcStatusResponseMessage*>(msg.get())) {
    bcReactorMessage ev;
    ev.event = bReactorEvent::statusResponseEv;
    ev.data.peerID = peer->ID();
    ev.data.height = m->Height;
    ev.data.length = static_cast<int64_t>(bytes.size());
    queueForFSM(messagesForFSMCh_, std::move(ev));
  } else {
    Logger()->Error("unknown message type " + std::string(typeid(*msg).name()));
  }
}

// --- the machine's callbacks ----------------------------------------------------------------

void BlockchainReactor::resetStateTimer(const std::string& stateName, Clock::duration timeout) {
  ScopedLock l(timerMu_);
  stateDeadline_ = Clock::now() + timeout;
  stateTimerName_ = stateName;
}

void BlockchainReactor::stopStateTimer() {
  ScopedLock l(timerMu_);
  stateDeadline_.reset();
}

MaybeError BlockchainReactor::sendBlockRequest(const p2p::ID& peerID, int64_t height) {
  auto* sw = GetSwitch();
  auto peer = sw ? sw->Peers().Get(peerID) : nullptr;
  if (!peer) return errNilPeerForBlockRequest();
  if (!peer->TrySend(BlockchainChannel, encodeMsg(bcBlockRequestMessage(height)))) return errSendQueueFull();
  return std::nullopt;
}

void BlockchainReactor::sendPeerError(const Error& err, const p2p::ID& peerID) {
  Logger()->Info("sendPeerError:", {"peer", peerID, "error", err});
  {
    ScopedLock l(eventsMu_);
    eventsFromFSM_.push_back({bFsmEvent::peerErrorEv, peerID, err});
  }
  eventsReady_.TrySend(Empty{});
}

void BlockchainReactor::sendStatusRequest() {
  if (auto* sw = GetSwitch()) (void)sw->Broadcast(BlockchainChannel, encodeMsg(bcStatusRequestMessage(store_->Height())));
}

void BlockchainReactor::switchToConsensus() {
  auto* sw = GetSwitch();
  auto* cr = dynamic_cast<ConsensusSwitcher*>(sw ? sw->GetReactor("CONSENSUS") : nullptr);
  if (!cr) return;
  {
    ScopedLock l(stateMu_);
    cr->SwitchToConsensus(state_.Copy(), blocksSynced_);
  }
  {
    ScopedLock l(eventsMu_);
    eventsFromFSM_.push_back({bFsmEvent::syncFinishedEv, {}, std::nullopt});
  }
  eventsReady_.TrySend(Empty{});
}

void BlockchainReactor::reportPeerErrorToSwitch(const Error& err, const p2p::ID& peerID) {
  auto* sw = GetSwitch();
  if (sw && sw->Peers().Has(peerID) && swReporter_) (void)swReporter_->Report(behaviour::BadMessage(peerID, err.Text()));
}

// --- threads --------------------------------------------------------------------------------

void BlockchainReactor::poolRoutine() {
  struct Done {
    Chan<Empty> ch;
    ~Done() { ch.Close(); }
  } done{syncDone_};

  (void)fsm_.Start();
  Ticker requestTicker(trySendInterval);
  Ticker statusTicker(statusUpdateInterval);
  auto stopProcessing = Chan<Empty>::Make(1);
  processThread_ = platform::concurrency::Thread("bc1-process", [this, stopProcessing] {
    processBlocksRoutine(stopProcessing);
  });
  const auto quit = stopping_;

  for (;;) {
    bool stop = false;
    Select()
        .Recv(requestTicker.C(),
              [&] {
                // The state timer and the peers' response timers.
                std::optional<std::string> fired;
                {
                  ScopedLock l(timerMu_);
                  if (stateDeadline_ && Clock::now() >= *stateDeadline_) {
                    stateDeadline_.reset();
                    fired = stateTimerName_;
                  }
                }
                if (fired) {
                  bcReactorMessage m;
                  m.event = bReactorEvent::stateTimeoutEv;
                  m.data.stateName = *fired;
                  (void)fsm_.Handle(m);
                }
                for (const auto& id : fsm_.ExpiredPeers(Clock::now())) sendPeerError(errNoPeerResponse(), id);
                if (fsm_.NeedsBlocks()) {
                  bcReactorMessage m;
                  m.event = bReactorEvent::makeRequestsEv;
                  m.data.maxNumRequests = maxNumRequests;
                  (void)fsm_.Handle(m);
                }
              })
        .Recv(statusTicker.C(), [&] { tasks_.Go("bc1-status", [this] { sendStatusRequest(); }); })
        .Recv(messagesForFSMCh_, [&](bcReactorMessage m) { (void)fsm_.Handle(m); })
        .Recv(errorsForFSMCh_, [&](bcReactorMessage m) { (void)fsm_.Handle(m); })
        .Recv(eventsReady_,
              [&] {
                for (;;) {
                  bcFsmMessage ev;
                  {
                    ScopedLock l(eventsMu_);
                    if (eventsFromFSM_.empty()) break;
                    ev = std::move(eventsFromFSM_.front());
                    eventsFromFSM_.pop_front();
                  }
                  if (ev.event == bFsmEvent::peerErrorEv) {
                    reportPeerErrorToSwitch(*ev.err, ev.peerID);
                    if (ev.err->Is(errNoPeerResponse())) {
                      bcReactorMessage m;
                      m.event = bReactorEvent::peerRemoveEv;
                      m.data.peerID = ev.peerID;
                      m.data.err = ev.err;
                      (void)fsm_.Handle(m);
                    }
                  } else if (ev.event == bFsmEvent::syncFinishedEv) {
                    stopProcessing.TrySend(Empty{});
                    stop = true;
                    return;
                  } else {
                    Logger()->Error("Event from FSM not supported", {"type", static_cast<int64_t>(ev.event)});
                  }
                }
              })
        .Recv(quit, [&] { stop = true; })
        .Run();
    if (stop) return;
  }
}

MaybeError BlockchainReactor::processBlock() {
  auto [first, second, err] = fsm_.FirstTwoBlocks();
  if (err) return err;
  auto firstParts = first->MakePartSet(types::kBlockPartSizeBytes);
  types::BlockID firstID{first->Hash(), firstParts->Header()};

  ScopedLock l(stateMu_);
  platform::Result<void> verified = std::unexpected(Error("nil LastCommit"));
  if (second->LastCommit) {
    verified = types::VerifyCommit(*state_.Validators, initialState_.ChainID, firstID, first->Header.Height,
                                   *second->LastCommit);
  }
  if (!verified) {
    Logger()->Error("error during commit verification",
                    {"err", verified.error(), "first", first->Header.Height, "second", second->Header.Height});
    return errBlockVerificationFailure();
  }
  store_->SaveBlock(first, firstParts, second->LastCommit);
  auto next = blockExec_->ApplyBlock(state_.Copy(), firstID, first);
  if (!next) {
    throw platform::Panic("failed to process committed block (" + std::to_string(first->Header.Height) + ":" +
                          platform::encoding::HexEncodeUpper(first->Hash()) + "): " + next.error().Text());
  }
  state_ = std::move(*next);
  return std::nullopt;
}

void BlockchainReactor::processBlocksRoutine(Chan<Empty> stopProcessing) {
  Ticker ticker(trySyncInterval);
  auto doProcess = Chan<Empty>::Make(1);
  auto lastHundred = std::chrono::steady_clock::now();
  double lastRate = 0.0;
  const auto quit = stopping_;
  for (;;) {
    bool stop = false;
    Select()
        .Recv(stopProcessing, [&] {
          Logger()->Info("finishing block execution");
          stop = true;
        })
        // The reactor stopping before the sync finished ends this thread too: nothing may
        // apply blocks behind the back of whatever runs next.
        .Recv(quit, [&] { stop = true; })
        .Recv(ticker.C(), [&] { doProcess.TrySend(Empty{}); })
        .Recv(doProcess,
              [&] {
                for (;;) {
                  if (!IsRunning()) return;
                  auto err = processBlock();
                  if (err && err->Is(errMissingBlock())) return;
                  bcReactorMessage m;
                  m.event = bReactorEvent::processedBlockEv;
                  m.data.err = err;
                  (void)fsm_.Handle(m);
                  if (err) return;
                  int synced;
                  {
                    ScopedLock l(stateMu_);
                    synced = ++blocksSynced_;
                  }
                  if (synced % 100 == 0) {
                    const double secs =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - lastHundred).count();
                    lastRate = 0.9 * lastRate + 0.1 * (100.0 / secs);
                    auto [height, maxPeerHeight] = fsm_.Status();
                    Logger()->Info("Fast Sync Rate",
                                   {"height", height, "max_peer_height", maxPeerHeight, "blocks/s", lastRate});
                    lastHundred = std::chrono::steady_clock::now();
                  }
                }
              })
        .Run();
    if (stop) return;
  }
}

}  // namespace engine::blockchain::v1
