#include "engine/blockchain/v1/fsm.h"

namespace engine::blockchain::v1 {

using platform::concurrency::ScopedLock;

std::string String(bReactorEvent ev) {
  switch (ev) {
    case bReactorEvent::startFSMEv: return "startFSMEv";
    case bReactorEvent::statusResponseEv: return "statusResponseEv";
    case bReactorEvent::blockResponseEv: return "blockResponseEv";
    case bReactorEvent::processedBlockEv: return "processedBlockEv";
    case bReactorEvent::makeRequestsEv: return "makeRequestsEv";
    case bReactorEvent::stopFSMEv: return "stopFSMEv";
    case bReactorEvent::peerRemoveEv: return "peerRemoveEv";
    case bReactorEvent::stateTimeoutEv: return "stateTimeoutEv";
  }
  return "event unknown";
}

std::string String(fsmState s) {
  switch (s) {
    case fsmState::unknown: return "unknown";
    case fsmState::waitForPeer: return "waitForPeer";
    case fsmState::waitForBlock: return "waitForBlock";
    case fsmState::finished: return "finished";
  }
  return "unknown";
}

std::string bcReactorMessage::String() const {
  std::string d;
  switch (event) {
    case bReactorEvent::startFSMEv:
    case bReactorEvent::makeRequestsEv:
    case bReactorEvent::stopFSMEv:
      break;
    case bReactorEvent::statusResponseEv:
      d = "peer=" + data.peerID + " height=" + std::to_string(data.height);
      break;
    case bReactorEvent::blockResponseEv:
      d = "peer=" + data.peerID + " block.height=" + std::to_string(data.block ? data.block->Header.Height : 0) +
          " length=" + std::to_string(data.length);
      break;
    case bReactorEvent::processedBlockEv:
      d = "error=" + (data.err ? data.err->Text() : std::string("<nil>"));
      break;
    case bReactorEvent::peerRemoveEv:
      d = "peer: " + data.peerID + " is being removed by the switch";
      break;
    case bReactorEvent::stateTimeoutEv:
      d = "state=" + data.stateName;
      break;
    default:
      d = "cannot interpret message data";
  }
  return v1::String(event) + ": " + d;
}

BcReactorFSM::BcReactorFSM(int64_t height, bcReactor* toBcR)
    : logger_(libs::log::NewNopLogger()), pool_(height, toBcR), toBcR_(toBcR) {}

void BcReactorFSM::SetLogger(libs::log::LoggerPtr logger) {
  ScopedLock l(mtx_);
  logger_ = logger ? logger : libs::log::NewNopLogger();
  pool_.SetLogger(logger_);
}

void BcReactorFSM::SetPeerParams(BpPeerParams p) {
  ScopedLock l(mtx_);
  pool_.SetPeerParams(p);
}

MaybeError BcReactorFSM::Start() { return Handle(bcReactorMessage{bReactorEvent::startFSMEv, {}}); }

MaybeError BcReactorFSM::Handle(const bcReactorMessage& msg) {
  ScopedLock l(mtx_);
  logger_->Debug("FSM received", {"event", msg.String(), "state", v1::String(state_)});
  const fsmState before = state_;
  auto [next, err] = handle(state_, msg.event, msg.data);
  if (err) {
    logger_->Error("FSM event handler returned",
                   {"err", *err, "state", v1::String(before), "event", v1::String(msg.event)});
  }
  if (next != state_) {
    state_ = next;
    enter(next);
  }
  if (state_ != before) logger_->Info("FSM changed state", {"new_state", v1::String(state_)});
  return err;
}

void BcReactorFSM::resetStateTimer() {
  const auto timeout = state_ == fsmState::waitForPeer ? std::chrono::duration_cast<Clock::duration>(waitForPeerTimeout)
                                                       : std::chrono::duration_cast<Clock::duration>(
                                                             waitForBlockAtCurrentHeightTimeout);
  toBcR_->resetStateTimer(v1::String(state_), timeout);
}

void BcReactorFSM::enter(fsmState s) {
  switch (s) {
    case fsmState::waitForPeer:
    case fsmState::waitForBlock:
      resetStateTimer();
      break;
    case fsmState::finished:
      logger_->Info("Time to switch to consensus reactor!", {"height", pool_.Height});
      toBcR_->switchToConsensus();
      pool_.Cleanup();
      break;
    case fsmState::unknown:
      break;
  }
}

fsmState BcReactorFSM::afterPeerChange(bool checkCaughtUp) {
  if (pool_.NumPeers() == 0) return fsmState::waitForPeer;
  if (checkCaughtUp && pool_.ReachedMaxHeight()) return fsmState::finished;
  return fsmState::waitForBlock;
}

std::pair<fsmState, MaybeError> BcReactorFSM::handle(fsmState s, bReactorEvent ev, const bReactorEventData& data) {
  using E = bReactorEvent;
  switch (s) {
    case fsmState::unknown:
      if (ev == E::startFSMEv) {
        toBcR_->sendStatusRequest();
        return {fsmState::waitForPeer, std::nullopt};
      }
      if (ev == E::stopFSMEv) return {fsmState::finished, errNoErrorFinished()};
      return {fsmState::unknown, errInvalidEvent()};

    case fsmState::waitForPeer:
      switch (ev) {
        case E::statusResponseEv: {
          auto err = pool_.UpdatePeer(data.peerID, data.height);
          if (err && pool_.NumPeers() == 0) return {fsmState::waitForPeer, err};
          toBcR_->stopStateTimer();
          return {fsmState::waitForBlock, std::nullopt};
        }
        case E::stateTimeoutEv:
          if (data.stateName != "waitForPeer") {
            logger_->Error("received a state timeout event for different state", {"state", data.stateName});
            return {fsmState::waitForPeer, errTimeoutEventWrongState()};
          }
          return {fsmState::finished, errNoTallerPeer()};
        case E::stopFSMEv:
          toBcR_->stopStateTimer();
          return {fsmState::finished, errNoErrorFinished()};
        default:
          return {fsmState::waitForPeer, errInvalidEvent()};
      }

    case fsmState::waitForBlock:
      switch (ev) {
        case E::statusResponseEv: {
          auto err = pool_.UpdatePeer(data.peerID, data.height);
          return {afterPeerChange(true), err};
        }
        case E::blockResponseEv: {
          logger_->Debug("blockResponseEv", {"H", data.block ? data.block->Header.Height : 0});
          MaybeError err = data.block ? pool_.AddBlock(data.peerID, data.block, data.length) : errBadDataFromPeer();
          if (err) {
            pool_.RemovePeer(data.peerID, err);
            toBcR_->sendPeerError(*err, data.peerID);
          }
          return {afterPeerChange(false), err};
        }
        case E::processedBlockEv: {
          if (data.err) {
            auto [first, second, ferr] = pool_.FirstTwoBlocksAndPeers();
            // A removal since the blocks were read may have taken one of them out; report
            // only the peers still known and invalidate what is left at the two heights.
            logger_->Error("error processing block",
                           {"err", *data.err, "first", first.block ? first.block->Header.Height : 0, "second",
                            second.block ? second.block->Header.Height : 0});
            if (first.peer) {
              logger_->Error("send peer error for", {"peer", first.peer->ID});
              toBcR_->sendPeerError(*data.err, first.peer->ID);
            }
            if (second.peer) {
              logger_->Error("send peer error for", {"peer", second.peer->ID});
              toBcR_->sendPeerError(*data.err, second.peer->ID);
            }
            pool_.InvalidateFirstTwoBlocks(*data.err);
            if (pool_.ReachedMaxHeight()) return {fsmState::finished, std::nullopt};
            return {fsmState::waitForBlock, data.err};
          }
          pool_.ProcessedCurrentHeightBlock();
          resetStateTimer();
          if (pool_.ReachedMaxHeight()) return {fsmState::finished, std::nullopt};
          return {fsmState::waitForBlock, std::nullopt};
        }
        case E::makeRequestsEv:
          pool_.MakeNextRequests(data.maxNumRequests);
          return {fsmState::waitForBlock, std::nullopt};
        case E::stopFSMEv:
          toBcR_->stopStateTimer();
          return {fsmState::finished, errNoErrorFinished()};
        case E::peerRemoveEv:
          pool_.RemovePeer(data.peerID, data.err);
          return {afterPeerChange(true), std::nullopt};
        case E::stateTimeoutEv: {
          if (data.stateName != "waitForBlock") {
            logger_->Error("received a state timeout event for different state", {"state", data.stateName});
            return {fsmState::waitForBlock, errTimeoutEventWrongState()};
          }
          pool_.RemovePeerAtCurrentHeights(errNoPeerResponseForCurrentHeights());
          resetStateTimer();
          auto next = afterPeerChange(true);
          if (next == fsmState::finished) return {next, std::nullopt};
          return {next, errNoPeerResponseForCurrentHeights()};
        }
        default:
          return {fsmState::waitForBlock, errInvalidEvent()};
      }

    case fsmState::finished:
      return {fsmState::finished, std::nullopt};
  }
  return {s, errInvalidEvent()};
}

bool BcReactorFSM::NeedsBlocks() {
  ScopedLock l(mtx_);
  return state_ == fsmState::waitForBlock && pool_.NeedsBlocks();
}

std::tuple<std::shared_ptr<types::Block>, std::shared_ptr<types::Block>, MaybeError> BcReactorFSM::FirstTwoBlocks() {
  ScopedLock l(mtx_);
  auto [first, second, err] = pool_.FirstTwoBlocksAndPeers();
  if (err) return {nullptr, nullptr, err};
  return {first.block, second.block, std::nullopt};
}

std::pair<int64_t, int64_t> BcReactorFSM::Status() {
  ScopedLock l(mtx_);
  return {pool_.Height, pool_.MaxPeerHeight};
}

std::string BcReactorFSM::StateName() {
  ScopedLock l(mtx_);
  return v1::String(state_);
}

std::vector<p2p::ID> BcReactorFSM::ExpiredPeers(Clock::time_point now) {
  ScopedLock l(mtx_);
  return pool_.ExpiredPeers(now);
}

int BcReactorFSM::NumPeersForTest() {
  ScopedLock l(mtx_);
  return pool_.NumPeers();
}

}  // namespace engine::blockchain::v1
