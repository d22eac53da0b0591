// The consensus state machine. One routine takes inputs one at a time from the peer queue, the
// internal queue (the machine's own proposal, parts and votes), the time-out ticker and the
// mempool's transactions-available signal; writes each to the write-ahead log; and runs the
// round protocol: propose, prevote, precommit, lock, commit. A block with +2/3 precommits is
// saved, the end of its height logged and synced, and the block applied; the next height begins.
//
// Lock discipline: the routine changes the round state and the chain state only under the write
// lock; getters take the read lock and may be called from any thread; callbacks fired on the
// event switch run on the routine, under the lock, and must never take it. A failure raised
// while an input is handled halts consensus: "CONSENSUS FAILURE!!!" is logged, the log is
// stopped, Done() closes and Failure() reports the cause; the rest of the process goes on.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/config/config.h"
#include "engine/consensus/messages.h"
#include "engine/consensus/metrics.h"
#include "engine/consensus/ticker.h"
#include "engine/consensus/types/round_state.h"
#include "engine/consensus/wal.h"
#include "engine/libs/events/events.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/pubsub/subscription.h"
#include "engine/libs/service/service.h"
#include "engine/mempool/mempool.h"
#include "engine/state/execution.h"
#include "engine/state/services.h"
#include "engine/state/state.h"
#include "engine/types/event_bus.h"
#include "engine/types/priv_validator.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/concurrency/thread_annotations.h"

namespace engine::consensus {

inline constexpr size_t kMsgQueueSize = 1000;

// Errors of proposal and vote handling (dropped by the routine after logging).
const platform::Error& ErrInvalidProposalSignature();  // "error invalid proposal signature"
const platform::Error& ErrInvalidProposalPOLRound();   // "error invalid proposal POL round"
const platform::Error& ErrAddingVote();                // "error adding vote"
const platform::Error& ErrVoteHeightMismatch();        // "error vote height mismatch"

// The event-switch events the machine fires.
inline constexpr const char* kEventNewRoundStep = "NewRoundStep";
inline constexpr const char* kEventValidBlock = "ValidBlock";
inline constexpr const char* kEventVote = "Vote";

// Where the replay console reads its commands and writes its answers; a console input failure
// ends the process through `Exit` (exit code 1).
struct ReplayConsoleIO {
  std::FILE* In = stdin;
  std::FILE* Out = stdout;
  void (*Exit)(int) = [](int code) { std::exit(code); };
};

class State;
using StateOption = std::function<void(State&)>;
StateOption StateMetrics(Metrics metrics);

class State final : public libs::service::BaseService {
 public:
  using MsgQueue = platform::concurrency::Chan<MsgInfo>;

  // `txNotifier` may be null (no transactions-available signal); `evpool` receives conflicting
  // votes as evidence.
  State(std::shared_ptr<const config::ConsensusConfig> config, state::State st,
        std::shared_ptr<state::BlockExecutor> blockExec, std::shared_ptr<state::BlockStore> blockStore,
        std::shared_ptr<mempool::Mempool> txNotifier, std::shared_ptr<state::EvidencePool> evpool,
        std::vector<StateOption> options = {});
  ~State() override;

  void SetLogger(libs::log::LoggerPtr logger) override;
  void SetEventBus(std::shared_ptr<engine::types::EventBus> bus);
  void SetPrivValidator(std::shared_ptr<engine::types::PrivValidator> pv);
  void SetTimeoutTicker(std::shared_ptr<TimeoutTicker> ticker);
  // A log set before start is used instead of opening the configured one.
  void SetWAL(std::shared_ptr<WAL> wal);
  void SetDoWALCatchup(bool v) { doWALCatchup_ = v; }

  state::State GetState() const;
  int64_t GetLastHeight() const;
  types::RoundState GetRoundState() const;
  platform::Result<std::string> GetRoundStateSimpleJSON() const;
  // The whole round state as JSON ("dump_consensus_state").
  platform::Result<std::string> GetRoundStateJSON() const;
  std::pair<int64_t, std::vector<engine::types::ValidatorPtr>> GetValidators() const;
  engine::types::CommitPtr LoadCommit(int64_t height) const;
  std::string String() const { return "ConsensusState"; }

  platform::Result<void> OnStart() override;
  void OnStop() override;
  // Returns when the consensus routine has ended.
  void Wait();
  platform::concurrency::Chan<platform::concurrency::Empty> Done() const { return done_; }
  // The cause of a consensus failure, once one halted the routine.
  std::optional<std::string> Failure() const;
  platform::Result<std::shared_ptr<WAL>> OpenWAL(const std::string& walFile);

  // Feeds the records of one log file, from its start, through this machine, which must be
  // stopped and hold no real log (the null log a machine is built with is accepted). Each
  // logged step is checked against the step event that re-applying the records before it
  // produced. With `console` on, an operator steps through the file over `io` ("next [n]",
  // "back [n]", "rs [field]", "n"); a step back builds a new machine from the chain state the
  // replay began with and feeds it the records again. Time-outs the handlers schedule are
  // dropped while the replay runs (the fired ones come from the log). The machine needs an
  // event bus; it and its block executor and stores are shared with the machines of step backs.
  platform::Result<void> ReplayFile(const std::string& file, bool console, ReplayConsoleIO io = {});

  // Inputs for callers that feed the machine directly: the peer queue when peerID is set, the
  // internal queue otherwise; they wait while the queue is full and report success at once.
  void AddVote(std::shared_ptr<engine::types::Vote> vote, const std::string& peerID);
  void SetProposal(std::shared_ptr<engine::types::Proposal> proposal, const std::string& peerID);
  void AddProposalBlockPart(int64_t height, int64_t round, std::shared_ptr<engine::types::Part> part,
                            const std::string& peerID);
  void SetProposalAndBlock(std::shared_ptr<engine::types::Proposal> proposal,
                           const std::shared_ptr<engine::types::PartSet>& parts, const std::string& peerID);

  // What the reactor uses.
  // Fast sync's hand-over, before Start: the last commit is rebuilt from `st` and the machine
  // moves to the height after it, firing "NewRoundStep".
  void SwitchToState(state::State st);
  // The current height with its vote sets, read together.
  std::pair<int64_t, std::shared_ptr<types::HeightVoteSet>> HeightVotes() const;
  // The current height, its validator count and the size of the last commit (0 when none).
  struct VoteSizes {
    int64_t Height = 0;
    int64_t Validators = 0;
    int64_t LastCommit = 0;
  };
  VoteSizes GetVoteSizes() const;
  const std::shared_ptr<state::BlockStore>& BlockStore() const { return blockStore_; }
  const config::ConsensusConfig& Config() const { return *config_; }
  bool DoWALCatchup() const { return doWALCatchup_; }
  MsgQueue PeerMsgQueue() const { return peerMsgQueue_; }
  MsgQueue StatsMsgQueue() const { return statsMsgQueue_; }
  libs::events::EventSwitch& EventSwitch() { return *evsw_; }

  // Replaceable steps (tests swap them to play a byzantine or silent validator).
  std::function<void(int64_t, int64_t)> decideProposal;
  std::function<void(int64_t, int64_t)> doPrevote;
  std::function<platform::Result<void>(std::shared_ptr<engine::types::Proposal>)> setProposal;

 private:
  friend StateOption StateMetrics(Metrics metrics);
  friend class Playback;

  void receiveRoutine();
  void exitRoutine();
  void handleMsg(const MsgInfo& mi);
  void handleTimeout(const TimeoutInfo& ti, const types::RoundState& rs);
  void handleTxsAvailable();
  void sendInternalMessage(MsgInfo mi);
  void sendStats(const MsgInfo& mi);
  void scheduleRound0(const types::RoundState& rs);
  void scheduleTimeout(int64_t durationNs, int64_t height, int64_t round, types::RoundStepType step);

  // Catch-up replay of the current height from the log.
  platform::Result<void> catchupReplay(int64_t height);
  // With a subscription to new-step events, a logged step must match the next event on it.
  platform::Result<void> readReplayMessage(const TimedWALMessage& msg,
                                           const libs::pubsub::SubscriptionPtr& newStepSub = nullptr);

  // Round steps (all under the write lock, on the routine).
  void updateToState(state::State st);
  void reconstructLastCommit(const state::State& st);
  void newStep();
  void enterNewRound(int64_t height, int64_t round);
  bool needProofBlock(int64_t height);
  void enterPropose(int64_t height, int64_t round);
  void enterPrevote(int64_t height, int64_t round);
  void enterPrevoteWait(int64_t height, int64_t round);
  void enterPrecommit(int64_t height, int64_t round);
  void enterPrecommitWait(int64_t height, int64_t round);
  void enterCommit(int64_t height, int64_t commitRound);
  void tryFinalizeCommit(int64_t height);
  void finalizeCommit(int64_t height);
  void recordMetrics(int64_t height, engine::types::Block& block);
  void defaultDoPrevote(int64_t height, int64_t round);

  // Proposals and parts.
  void defaultDecideProposal(int64_t height, int64_t round);
  std::pair<std::shared_ptr<engine::types::Block>, std::shared_ptr<engine::types::PartSet>> createProposalBlock();
  bool isProposalComplete();
  platform::Result<void> defaultSetProposal(std::shared_ptr<engine::types::Proposal> proposal);
  platform::Result<bool> addProposalBlockPart(const BlockPartMessage& msg, const std::string& peerID);
  // Whether a part-set header named by a peer (or by votes) fits in the block size limit.
  bool partSetHeaderFits(const engine::types::PartSetHeader& h) const;

  // Votes.
  platform::Result<bool> tryAddVote(const std::shared_ptr<engine::types::Vote>& vote, const std::string& peerID);
  platform::Result<bool> addVote(const std::shared_ptr<engine::types::Vote>& vote, const std::string& peerID);
  std::shared_ptr<engine::types::Vote> signAddVote(engine::types::SignedMsgType type, const platform::Bytes& hash,
                                                   const engine::types::PartSetHeader& header);
  platform::Result<std::shared_ptr<engine::types::Vote>> signVote(engine::types::SignedMsgType type,
                                                                  const platform::Bytes& hash,
                                                                  const engine::types::PartSetHeader& header);
  platform::gotext::Time voteTime();
  platform::Bytes privValidatorAddress() const;

  void publishRoundState(platform::Result<void> (engine::types::EventBus::*fn)(const engine::types::EventDataRoundState&));

  std::shared_ptr<const config::ConsensusConfig> config_;
  std::shared_ptr<engine::types::PrivValidator> privValidator_;
  std::shared_ptr<state::BlockStore> blockStore_;
  std::shared_ptr<state::BlockExecutor> blockExec_;
  std::shared_ptr<mempool::Mempool> txNotifier_;
  std::shared_ptr<state::EvidencePool> evpool_;

  mutable std::shared_mutex mtx_;
  types::RoundState rs_;  // guarded by mtx_; written only by the routine (or before it runs)
  // rs_.Height - 1, kept beside it for the status readers: they read it without mtx_, which the
  // routine holds while the application commits a block.
  std::atomic<int64_t> lastHeight_{-1};
  // The last committed height and its validators, for the same readers and for the same reason:
  // replaced whole at each new height, before lastHeight_, so a reader that saw a height finds
  // validators at least that recent.
  struct CommittedValidators {
    int64_t height = 0;
    std::shared_ptr<const engine::types::ValidatorSet> set;
  };
  mutable std::mutex committedMu_;
  std::shared_ptr<const CommittedValidators> committed_ GUARDED_BY(committedMu_);
  state::State state_;    // guarded by mtx_

  MsgQueue peerMsgQueue_;
  MsgQueue internalMsgQueue_;
  MsgQueue statsMsgQueue_;
  std::shared_ptr<TimeoutTicker> timeoutTicker_;
  std::shared_ptr<engine::types::EventBus> eventBus_;
  std::shared_ptr<WAL> wal_;
  bool replayMode_ = false;
  std::atomic<bool> doWALCatchup_{true};
  int64_t nSteps_ = 0;
  platform::concurrency::Chan<platform::concurrency::Empty> done_;
  std::shared_ptr<libs::events::EventSwitch> evsw_;
  Metrics metrics_;
  libs::log::LoggerPtr logger_;

  mutable std::mutex failureMu_;
  std::optional<std::string> failure_;
  platform::concurrency::Thread routine_;
  platform::concurrency::ThreadGroup deferredSends_;
  std::atomic<bool> routineStarted_{false};
};

}  // namespace engine::consensus
