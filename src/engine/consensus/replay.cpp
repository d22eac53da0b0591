// Catch-up replay: re-applies the logged inputs of the current height at start.
#include <fmt/format.h>

#include "engine/consensus/state.h"
#include "platform/concurrency/select.h"

namespace engine::consensus {

namespace {
// How long a logged step waits for the event that re-applying the records before it produced.
constexpr auto kReplayStepWait = std::chrono::seconds(2);

std::string RoundStateText(const EventDataRoundState& rs) {
  return fmt::format("{{{} {} {}}}", rs.Height, rs.Round, rs.Step);
}
}  // namespace

using platform::Err;
using platform::Error;
using platform::Result;

Result<void> State::catchupReplay(int64_t height) {
  replayMode_ = true;
  struct Clear {
    bool& b;
    ~Clear() { b = false; }
  } clear{replayMode_};

  // The log must not hold the end of the current height: that block was saved and the
  // handshake should have applied it, so the machine would be a height behind.
  {
    auto r = wal_->SearchForEndHeight(height, WALSearchOptions{true});
    if (!r) return std::unexpected(r.error());
    if (r->reader) {
      if (auto c = r->reader->Close(); !c) return c;
    }
    if (r->found) return Err(fmt::format("wal should not contain #ENDHEIGHT {}", height));
  }

  auto r = wal_->SearchForEndHeight(height - 1, WALSearchOptions{true});
  WALSearchResult found;
  if (!r) {
    if (IsEOF(r.error())) {
      logger_->Error("Replay: wal.group.Search returned EOF", {"#ENDHEIGHT", height - 1});
    } else {
      return std::unexpected(r.error());
    }
  } else {
    found = std::move(*r);
  }
  if (!found.found) {
    return Err(fmt::format("cannot replay height {}. WAL does not contain #ENDHEIGHT for {}", height, height - 1));
  }
  auto reader = std::move(found.reader);
  logger_->Info("Catchup by replaying consensus messages", {"height", height});
  for (;;) {
    auto rec = reader->Decode();
    if (!rec) {
      if (IsEOF(rec.error())) break;
      if (IsDataCorruptionError(rec.error())) {
        logger_->Error("data has been corrupted in last height of consensus WAL", {"err", rec.error(), "height", height});
      }
      (void)reader->Close();
      return std::unexpected(rec.error());
    }
    if (auto m = readReplayMessage(*rec); !m) {
      (void)reader->Close();
      return m;
    }
  }
  logger_->Info("Replay: Done");
  return reader->Close();
}

Result<void> State::readReplayMessage(const TimedWALMessage& msg, const libs::pubsub::SubscriptionPtr& newStepSub) {
  const WALMessage* m = msg.Msg.get();
  if (dynamic_cast<const EndHeightMessage*>(m)) return {};
  if (auto* rs = dynamic_cast<const EventDataRoundState*>(m)) {
    logger_->Info("Replay: New Step", {"height", rs->Height, "round", rs->Round, "step", rs->Step});
    if (!newStepSub) return {};
    Result<void> out = Err("failed to read off newStepSub.Out()");
    platform::concurrency::Select()
        .Recv(newStepSub->Out(),
              [&](libs::pubsub::Message ev) {
                std::shared_ptr<const engine::types::TMEventData> data;
                if (auto* p = std::any_cast<std::shared_ptr<const engine::types::TMEventData>>(&ev.Data())) data = *p;
                auto* got = dynamic_cast<const engine::types::EventDataRoundState*>(data.get());
                if (!got) {
                  out = Err("roundState mismatch. Got <nil>; Expected " + RoundStateText(*rs));
                } else if (got->Height != rs->Height || got->Round != rs->Round || got->Step != rs->Step) {
                  out = Err(fmt::format("roundState mismatch. Got {{{} {} {}}}; Expected {}", got->Height, got->Round,
                                        got->Step, RoundStateText(*rs)));
                } else {
                  out = {};
                }
              })
        .Recv(newStepSub->Cancelled(),
              [&] { out = Err("failed to read off newStepSub.Out(). newStepSub was cancelled"); })
        .Timeout(kReplayStepWait, [] {})
        .Run();
    return out;
  }
  if (auto* mi = dynamic_cast<const MsgInfo*>(m)) {
    std::string peer = mi->PeerID.empty() ? "local" : mi->PeerID;
    if (auto* p = dynamic_cast<const ProposalMessage*>(mi->Msg.get()); p && p->Proposal) {
      logger_->Info("Replay: Proposal", {"height", p->Proposal->Height, "round", p->Proposal->Round, "header",
                                         p->Proposal->BlockID.PartsHeader.String(), "pol", p->Proposal->POLRound,
                                         "peer", peer});
    } else if (auto* b = dynamic_cast<const BlockPartMessage*>(mi->Msg.get())) {
      logger_->Info("Replay: BlockPart", {"height", b->Height, "round", b->Round, "peer", peer});
    } else if (auto* v = dynamic_cast<const VoteMessage*>(mi->Msg.get()); v && v->Vote) {
      logger_->Info("Replay: Vote", {"height", v->Vote->Height, "round", v->Vote->Round, "type", int(v->Vote->Type),
                                     "blockID", v->Vote->BlockID.String(), "peer", peer});
    }
    handleMsg(*mi);
    return {};
  }
  if (auto* ti = dynamic_cast<const TimeoutInfo*>(m)) {
    logger_->Info("Replay: Timeout", {"height", ti->Height, "round", ti->Round, "step", types::StepString(ti->Step),
                                      "dur", ti->Duration});
    handleTimeout(*ti, GetRoundState());
    return {};
  }
  return Err(fmt::format("replay: Unknown TimedWALMessage type: {}", m ? typeid(*m).name() : "nil"));
}

}  // namespace engine::consensus
