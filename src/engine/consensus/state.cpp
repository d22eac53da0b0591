#include "engine/consensus/state.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/libs/fail/fail.h"
#include "engine/types/commit.h"
#include "engine/types/time/time.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/gotext/duration.h"
#include "platform/json/writer.h"

namespace engine::consensus {

using engine::types::BlockID;
using engine::types::PartSetHeader;
using engine::types::SignedMsgType;
using platform::Err;
using platform::Error;
using platform::Result;
using types::RoundStepType;
using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;

const Error& ErrInvalidProposalSignature() {
  static const auto* e = new Error("error invalid proposal signature");
  return *e;
}
const Error& ErrInvalidProposalPOLRound() {
  static const auto* e = new Error("error invalid proposal POL round");
  return *e;
}
const Error& ErrAddingVote() {
  static const auto* e = new Error("error adding vote");
  return *e;
}
const Error& ErrVoteHeightMismatch() {
  static const auto* e = new Error("error vote height mismatch");
  return *e;
}

StateOption StateMetrics(Metrics metrics) {
  return [metrics](State& s) { s.metrics_ = metrics; };
}

namespace {
int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }
std::string Hex(platform::ByteView b) { return fmt::format("{:02X}", fmt::join(b, "")); }
bool BlockHashesTo(const std::shared_ptr<engine::types::Block>& b, platform::ByteView h) {
  return b && !h.empty() && b->HashesTo(h);
}
}  // namespace

State::State(std::shared_ptr<const config::ConsensusConfig> config, state::State st,
             std::shared_ptr<state::BlockExecutor> blockExec, std::shared_ptr<state::BlockStore> blockStore,
             std::shared_ptr<mempool::Mempool> txNotifier, std::shared_ptr<state::EvidencePool> evpool,
             std::vector<StateOption> options)
    : libs::service::BaseService(nullptr, "State"),
      config_(std::move(config)),
      blockStore_(std::move(blockStore)),
      blockExec_(std::move(blockExec)),
      txNotifier_(std::move(txNotifier)),
      evpool_(std::move(evpool)),
      peerMsgQueue_(MsgQueue::Make(kMsgQueueSize)),
      internalMsgQueue_(MsgQueue::Make(kMsgQueueSize)),
      statsMsgQueue_(MsgQueue::Make(kMsgQueueSize)),
      timeoutTicker_(std::make_shared<DefaultTimeoutTicker>()),
      wal_(std::make_shared<NilWAL>()),
      done_(platform::concurrency::Chan<platform::concurrency::Empty>::Make()),
      evsw_(std::make_shared<libs::events::EventSwitch>()),
      logger_(libs::log::NewNopLogger()) {
  decideProposal = [this](int64_t h, int64_t r) { defaultDecideProposal(h, r); };
  doPrevote = [this](int64_t h, int64_t r) { defaultDoPrevote(h, r); };
  setProposal = [this](std::shared_ptr<engine::types::Proposal> p) { return defaultSetProposal(std::move(p)); };
  updateToState(std::move(st));
  reconstructLastCommit(state_);
  for (auto& o : options) o(*this);
}

State::~State() {
  if (IsRunning()) (void)Stop();
  routine_.Join();
  deferredSends_.JoinAll();
}

void State::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = logger ? logger : libs::log::NewNopLogger();
  BaseService::SetLogger(logger_);
  timeoutTicker_->SetLogger(logger_);
}

void State::SetEventBus(std::shared_ptr<engine::types::EventBus> bus) {
  eventBus_ = bus;
  blockExec_->SetEventBus(bus);
}

void State::SetPrivValidator(std::shared_ptr<engine::types::PrivValidator> pv) {
  WriteLock lock(mtx_);
  privValidator_ = std::move(pv);
}

void State::SetTimeoutTicker(std::shared_ptr<TimeoutTicker> ticker) {
  WriteLock lock(mtx_);
  timeoutTicker_ = std::move(ticker);
}

void State::SetWAL(std::shared_ptr<WAL> wal) { wal_ = std::move(wal); }

state::State State::GetState() const {
  ReadLock lock(mtx_);
  return state_.Copy();
}

// Without the lock: the node's status asks for it on every request, and waiting for the routine
// to finish committing a block held those requests for as long as the commit took.
int64_t State::GetLastHeight() const { return lastHeight_.load(std::memory_order_acquire); }

void State::SwitchToState(state::State st) {
  WriteLock lock(mtx_);
  reconstructLastCommit(st);
  updateToState(std::move(st));
}

std::pair<int64_t, std::shared_ptr<types::HeightVoteSet>> State::HeightVotes() const {
  ReadLock lock(mtx_);
  return {rs_.Height, rs_.Votes};
}

State::VoteSizes State::GetVoteSizes() const {
  ReadLock lock(mtx_);
  VoteSizes v;
  v.Height = rs_.Height;
  v.Validators = rs_.Validators ? rs_.Validators->Size() : 0;
  v.LastCommit = rs_.LastCommit ? rs_.LastCommit->Size() : 0;
  return v;
}

types::RoundState State::GetRoundState() const {
  ReadLock lock(mtx_);
  return rs_;
}

Result<std::string> State::GetRoundStateJSON() const {
  ReadLock lock(mtx_);
  return rs_.MarshalJSON();
}

Result<std::string> State::GetRoundStateSimpleJSON() const {
  ReadLock lock(mtx_);
  auto s = rs_.Simple();
  platform::json::Writer w;
  w.BeginObject();
  w.Key("height/round/step");
  w.String(s.HeightRoundStep);
  w.Key("start_time");
  w.String(s.StartTime.UTC().Format("2006-01-02T15:04:05.999999999Z07:00"));
  w.Key("proposal_block_hash");
  w.String(Hex(s.ProposalBlockHash));
  w.Key("locked_block_hash");
  w.String(Hex(s.LockedBlockHash));
  w.Key("valid_block_hash");
  w.String(Hex(s.ValidBlockHash));
  w.Key("height_vote_set");
  w.Raw(s.Votes);
  w.Key("proposer");
  w.BeginObject();
  w.Key("address");
  w.String(Hex(s.Proposer.Address));
  w.Key("index");
  w.String(std::to_string(s.Proposer.Index));
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

// Without the routine's lock, as the last height: the node's status asks for both.
std::pair<int64_t, std::vector<engine::types::ValidatorPtr>> State::GetValidators() const {
  std::shared_ptr<const CommittedValidators> c;
  {
    std::lock_guard lock(committedMu_);
    c = committed_;
  }
  if (!c) return {0, {}};
  // A copy of its own for each caller: the set kept here is shared by every reader.
  auto vals = c->set ? c->set->Copy() : nullptr;
  return {c->height, vals ? vals->Validators : std::vector<engine::types::ValidatorPtr>{}};
}

engine::types::CommitPtr State::LoadCommit(int64_t height) const {
  ReadLock lock(mtx_);
  if (height == blockStore_->Height()) return blockStore_->LoadSeenCommit(height);
  return blockStore_->LoadBlockCommit(height);
}

std::optional<std::string> State::Failure() const {
  std::lock_guard lock(failureMu_);
  return failure_;
}

Result<std::shared_ptr<WAL>> State::OpenWAL(const std::string& walFile) {
  auto wal = BaseWAL::New(walFile);
  if (!wal) {
    logger_->Error("Failed to open WAL for consensus state", {"wal", walFile, "err", wal.error()});
    return std::unexpected(wal.error());
  }
  (*wal)->SetLogger(logger_->With({"wal", walFile}));
  if (auto r = (*wal)->Start(); !r) return std::unexpected(r.error());
  return std::shared_ptr<WAL>(*wal);
}

namespace {
constexpr const char* kRepairHint =
    "You can attempt to repair the WAL as follows:\n"
    "\n"
    "----\n"
    "WALFILE=~/.zidudodaro/data/cs.wal/wal\n"
    "cp $WALFILE ${WALFILE}.bak # backup the file\n"
    "go run scripts/wal2json/main.go $WALFILE > wal.json # this will panic, but can be ignored\n"
    "rm $WALFILE # remove the corrupt file\n"
    "go run scripts/json2wal/main.go wal.json $WALFILE # rebuild the file without corruption\n"
    "----\n";
}  // namespace

Result<void> State::OnStart() {
  if (auto r = evsw_->Start(); !r && !r.error().Is(libs::service::ErrAlreadyStarted())) return r;
  if (dynamic_cast<NilWAL*>(wal_.get())) {
    auto wal = OpenWAL(config_->WalFile());
    if (!wal) {
      logger_->Error("Error loading State wal", {"err", wal.error()});
      return std::unexpected(wal.error());
    }
    wal_ = *wal;
  }
  if (auto r = timeoutTicker_->Start(); !r) return r;
  if (doWALCatchup_) {
    if (auto r = catchupReplay(rs_.Height); !r) {
      if (IsDataCorruptionError(r.error())) {
        logger_->Error("Encountered corrupt WAL file", {"err", r.error()});
        logger_->Error("Please repair the WAL file before restarting");
        std::fputs(kRepairHint, stdout);
        std::fflush(stdout);
        (void)timeoutTicker_->Stop();
        (void)wal_->Stop();
        return r;
      }
      logger_->Error("Error on catchup replay. Proceeding to start State anyway", {"err", r.error()});
    }
  }
  routineStarted_ = true;
  routine_ = platform::concurrency::Thread("consensus", [this] { receiveRoutine(); });
  scheduleRound0(GetRoundState());
  return {};
}

void State::OnStop() {
  (void)evsw_->Stop();
  (void)timeoutTicker_->Stop();
}

void State::Wait() {
  if (!routineStarted_) return;
  done_.Recv();
}

// ---------------------------------------------------------------------------------------------
// The routine.

void State::sendInternalMessage(MsgInfo mi) {
  if (internalMsgQueue_.TrySend(mi)) return;
  logger_->Info("Internal message queue is full; a separate task sends the message");
  auto q = internalMsgQueue_;
  auto quit = Quit();
  deferredSends_.Go("consensus-internal-send", [q, quit, mi] {
    platform::concurrency::Select().Send(q, mi).Recv(quit).Run();
  });
}

void State::AddVote(std::shared_ptr<engine::types::Vote> vote, const std::string& peerID) {
  MsgInfo mi;
  auto m = std::make_shared<VoteMessage>();
  m->Vote = std::move(vote);
  mi.Msg = m;
  mi.PeerID = peerID;
  (peerID.empty() ? internalMsgQueue_ : peerMsgQueue_).Send(std::move(mi));
}

void State::SetProposal(std::shared_ptr<engine::types::Proposal> proposal, const std::string& peerID) {
  MsgInfo mi;
  auto m = std::make_shared<ProposalMessage>();
  m->Proposal = std::move(proposal);
  mi.Msg = m;
  mi.PeerID = peerID;
  (peerID.empty() ? internalMsgQueue_ : peerMsgQueue_).Send(std::move(mi));
}

void State::AddProposalBlockPart(int64_t height, int64_t round, std::shared_ptr<engine::types::Part> part,
                                 const std::string& peerID) {
  MsgInfo mi;
  auto m = std::make_shared<BlockPartMessage>();
  m->Height = height;
  m->Round = round;
  m->Part = std::move(part);
  mi.Msg = m;
  mi.PeerID = peerID;
  (peerID.empty() ? internalMsgQueue_ : peerMsgQueue_).Send(std::move(mi));
}

void State::SetProposalAndBlock(std::shared_ptr<engine::types::Proposal> proposal,
                                const std::shared_ptr<engine::types::PartSet>& parts, const std::string& peerID) {
  int64_t h = proposal->Height, r = proposal->Round;
  SetProposal(std::move(proposal), peerID);
  for (int64_t i = 0; i < parts->Total(); ++i) {
    auto p = parts->GetPart(i);
    AddProposalBlockPart(h, r, std::make_shared<engine::types::Part>(*p), peerID);
  }
}

void State::receiveRoutine() {
  auto txsAvailable = txNotifier_ ? txNotifier_->TxsAvailable() : mempool::TxsAvailableChan();
  auto quit = Quit();
  auto tock = timeoutTicker_->Chan();
  try {
    for (;;) {
      types::RoundState rs = rs_;  // only this routine writes it
      bool exit = false;
      platform::concurrency::Select()
          .Recv(txsAvailable, [&] { handleTxsAvailable(); })
          .Recv(peerMsgQueue_,
                [&](MsgInfo mi) {
                  (void)wal_->Write(std::make_shared<MsgInfo>(mi));
                  handleMsg(mi);
                })
          .Recv(internalMsgQueue_,
                [&](MsgInfo mi) {
                  auto ptr = std::make_shared<MsgInfo>(mi);
                  if (auto r = wal_->WriteSync(ptr); !r) {
                    throw platform::Panic(fmt::format(
                        "Failed to write {} msg to consensus wal due to {}. Check your FS and restart the node",
                        mi.Msg ? mi.Msg->String() : "nil", r.error().Text()));
                  }
                  if (dynamic_cast<const VoteMessage*>(mi.Msg.get())) libs::fail::Fail();
                  handleMsg(mi);
                })
          .Recv(tock,
                [&](TimeoutInfo ti) {
                  (void)wal_->Write(std::make_shared<TimeoutInfo>(ti));
                  handleTimeout(ti, rs);
                })
          .Recv(quit, [&] { exit = true; })
          .Run();
      if (exit) break;
    }
  } catch (const std::exception& e) {
    logger_->Error("CONSENSUS FAILURE!!!", {"err", std::string(e.what()), "stack", std::string("consensus routine")});
    {
      std::lock_guard lock(failureMu_);
      failure_ = e.what();
    }
  }
  exitRoutine();
}

void State::exitRoutine() {
  (void)wal_->Stop();
  wal_->Wait();
  done_.Close();
}

void State::sendStats(const MsgInfo& mi) {
  // Waits for room like any sender, but never past a stop: nothing drains the queue then.
  platform::concurrency::Select().Send(statsMsgQueue_, mi).Recv(Quit()).Run();
}

void State::handleMsg(const MsgInfo& mi) {
  WriteLock lock(mtx_);
  const Message* msg = mi.Msg.get();
  if (auto* pm = dynamic_cast<const ProposalMessage*>(msg)) {
    if (pm->Proposal) (void)setProposal(std::make_shared<engine::types::Proposal>(*pm->Proposal));
  } else if (auto* bp = dynamic_cast<const BlockPartMessage*>(msg)) {
    auto added = addProposalBlockPart(*bp, mi.PeerID);
    if (added && *added) {
      sendStats(mi);
    } else if (!added && bp->Round != rs_.Round) {
      logger_->Debug("Received block part from wrong round", {"height", rs_.Height, "csRound", rs_.Round, "blockRound", bp->Round});
    }
  } else if (auto* vm = dynamic_cast<const VoteMessage*>(msg)) {
    if (vm->Vote) {
      auto added = tryAddVote(std::make_shared<engine::types::Vote>(*vm->Vote), mi.PeerID);
      if (added && *added) sendStats(mi);
    }
  } else {
    logger_->Error("Unknown msg type", {"type", msg ? msg->String() : std::string("nil")});
  }
}

void State::handleTimeout(const TimeoutInfo& ti, const types::RoundState& rs) {
  logger_->Debug("Received tock", {"timeout", platform::gotext::FormatDuration(ti.Duration), "height", ti.Height,
                                   "round", ti.Round, "step", types::StepString(ti.Step)});
  if (ti.Height != rs.Height || ti.Round < rs.Round || (ti.Round == rs.Round && uint8_t(ti.Step) < uint8_t(rs.Step))) {
    logger_->Debug("Ignoring tock because we're ahead",
                   {"height", rs.Height, "round", rs.Round, "step", types::StepString(rs.Step)});
    return;
  }
  WriteLock lock(mtx_);
  switch (ti.Step) {
    case RoundStepType::kNewHeight:
      enterNewRound(ti.Height, 0);
      break;
    case RoundStepType::kNewRound:
      enterPropose(ti.Height, 0);
      break;
    case RoundStepType::kPropose:
      publishRoundState(&engine::types::EventBus::PublishEventTimeoutPropose);
      enterPrevote(ti.Height, ti.Round);
      break;
    case RoundStepType::kPrevoteWait:
      publishRoundState(&engine::types::EventBus::PublishEventTimeoutWait);
      enterPrecommit(ti.Height, ti.Round);
      break;
    case RoundStepType::kPrecommitWait:
      publishRoundState(&engine::types::EventBus::PublishEventTimeoutWait);
      enterPrecommit(ti.Height, ti.Round);
      enterNewRound(ti.Height, ti.Round + 1);
      break;
    default:
      throw platform::Panic(fmt::format("Invalid timeout step: {}", types::StepString(ti.Step)));
  }
}

void State::handleTxsAvailable() {
  WriteLock lock(mtx_);
  if (rs_.Round != 0) return;
  switch (rs_.Step) {
    case RoundStepType::kNewHeight: {
      if (needProofBlock(rs_.Height)) return;
      int64_t d = rs_.StartTime.Sub(engine::types::time::Now()) + 1000000;
      scheduleTimeout(d, rs_.Height, 0, RoundStepType::kNewRound);
      break;
    }
    case RoundStepType::kNewRound:
      enterPropose(rs_.Height, 0);
      break;
    default:
      break;
  }
}

void State::scheduleRound0(const types::RoundState& rs) {
  int64_t d = rs.StartTime.Sub(engine::types::time::Now());
  scheduleTimeout(d, rs.Height, 0, RoundStepType::kNewHeight);
}

void State::scheduleTimeout(int64_t durationNs, int64_t height, int64_t round, RoundStepType step) {
  TimeoutInfo ti;
  ti.Duration = durationNs;
  ti.Height = height;
  ti.Round = round;
  ti.Step = step;
  timeoutTicker_->ScheduleTimeout(ti);
}

void State::publishRoundState(
    platform::Result<void> (engine::types::EventBus::*fn)(const engine::types::EventDataRoundState&)) {
  if (eventBus_) (void)((*eventBus_).*fn)(rs_.RoundStateEvent());
}

// ---------------------------------------------------------------------------------------------
// Round steps.

void State::updateToState(state::State st) {
  if (rs_.CommitRound > -1 && 0 < rs_.Height && rs_.Height != st.LastBlockHeight) {
    throw platform::Panic(fmt::format("updateToState() expected state height of {} but found {}", rs_.Height,
                                      st.LastBlockHeight));
  }
  if (!state_.IsEmpty() && state_.LastBlockHeight + 1 != rs_.Height) {
    throw platform::Panic(
        fmt::format("Inconsistent cs.state.LastBlockHeight+1 {} vs cs.Height {}", state_.LastBlockHeight + 1, rs_.Height));
  }
  if (!state_.IsEmpty() && st.LastBlockHeight <= state_.LastBlockHeight) {
    logger_->Info("Ignoring updateToState()",
                  {"newHeight", st.LastBlockHeight + 1, "oldHeight", state_.LastBlockHeight + 1});
    newStep();
    return;
  }
  std::shared_ptr<engine::types::VoteSet> lastPrecommits;
  if (rs_.CommitRound > -1 && rs_.Votes) {
    auto pc = rs_.Votes->Precommits(rs_.CommitRound);
    if (!pc || !pc->HasTwoThirdsMajority()) {
      throw platform::Panic("updateToState(state) called but last Precommit round didn't have +2/3");
    }
    lastPrecommits = pc;
  }
  int64_t height = st.LastBlockHeight + 1;
  metrics_.Set("height", double(height));
  rs_.Height = height;
  auto committed = std::make_shared<CommittedValidators>();
  committed->height = st.LastBlockHeight;
  if (st.Validators) committed->set = st.Validators->Copy();
  {
    std::lock_guard lock(committedMu_);
    committed_ = std::move(committed);
  }
  lastHeight_.store(height - 1, std::memory_order_release);
  rs_.Round = 0;
  rs_.Step = RoundStepType::kNewHeight;
  if (rs_.CommitTime.IsZero()) {
    rs_.StartTime = engine::types::time::Now().Add(Ns(config_->TimeoutCommit));
  } else {
    rs_.StartTime = rs_.CommitTime.Add(Ns(config_->TimeoutCommit));
  }
  rs_.Validators = st.Validators;
  rs_.Proposal = nullptr;
  rs_.ProposalBlock = nullptr;
  rs_.ProposalBlockParts = nullptr;
  rs_.LockedRound = -1;
  rs_.LockedBlock = nullptr;
  rs_.LockedBlockParts = nullptr;
  rs_.ValidRound = -1;
  rs_.ValidBlock = nullptr;
  rs_.ValidBlockParts = nullptr;
  rs_.Votes = std::make_shared<types::HeightVoteSet>(st.ChainID, height, st.Validators);
  rs_.CommitRound = -1;
  // Without a commit of its own for the previous height the machine keeps a last commit that
  // was rebuilt from the stores for exactly that height (fast sync's hand-over): dropping it
  // would leave the node unable to propose or to serve those precommits.
  if (lastPrecommits || !rs_.LastCommit || rs_.LastCommit->GetHeight() != st.LastBlockHeight) {
    rs_.LastCommit = lastPrecommits;
  }
  rs_.LastValidators = st.LastValidators;
  rs_.TriggeredTimeoutPrecommit = false;
  state_ = std::move(st);
  newStep();
}

void State::reconstructLastCommit(const state::State& st) {
  if (st.LastBlockHeight == 0) return;
  auto seen = blockStore_->LoadSeenCommit(st.LastBlockHeight);
  if (!seen) throw platform::Panic("Failed to reconstruct LastCommit: seen commit missing");
  auto vs = engine::types::CommitToVoteSet(st.ChainID, *seen, st.LastValidators);
  if (!vs->HasTwoThirdsMajority()) throw platform::Panic("Failed to reconstruct LastCommit: Does not have +2/3 maj");
  rs_.LastCommit = vs;
}

void State::newStep() {
  auto ev = rs_.RoundStateEvent();
  auto rec = std::make_shared<EventDataRoundState>();
  rec->Height = ev.Height;
  rec->Round = ev.Round;
  rec->Step = ev.Step;
  (void)wal_->Write(rec);
  ++nSteps_;
  if (eventBus_) {
    (void)eventBus_->PublishEventNewRoundStep(ev);
    evsw_->FireEvent(kEventNewRoundStep, rs_);
  }
}

void State::enterNewRound(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round || (rs_.Round == round && rs_.Step != RoundStepType::kNewHeight)) {
    logger_->Debug(fmt::format("enterNewRound({}/{}): Invalid args. Current step: {}/{}/{}", height, round, rs_.Height,
                               rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  auto now = engine::types::time::Now();
  if (rs_.StartTime > now) {
    logger_->Info("Need to set a buffer and log message here for sanity.",
                  {"startTime", rs_.StartTime.String(), "now", now.String()});
  }
  logger_->Info(fmt::format("enterNewRound({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  auto validators = rs_.Validators;
  if (rs_.Round < round) validators = validators->CopyIncrementProposerPriority(round - rs_.Round);
  rs_.Round = round;
  rs_.Step = RoundStepType::kNewRound;
  rs_.Validators = validators;
  if (round != 0) {
    logger_->Info("Resetting Proposal info");
    rs_.Proposal = nullptr;
    rs_.ProposalBlock = nullptr;
    rs_.ProposalBlockParts = nullptr;
  }
  rs_.Votes->SetRound(round + 1);
  rs_.TriggeredTimeoutPrecommit = false;
  if (eventBus_) (void)eventBus_->PublishEventNewRound(rs_.NewRoundEvent());
  metrics_.Set("rounds", double(round));
  bool waitForTxs = config_->WaitForTxs() && round == 0 && !needProofBlock(height);
  if (waitForTxs) {
    if (config_->CreateEmptyBlocksInterval > std::chrono::nanoseconds(0)) {
      scheduleTimeout(Ns(config_->CreateEmptyBlocksInterval), height, round, RoundStepType::kNewRound);
    }
  } else {
    enterPropose(height, round);
  }
}

bool State::needProofBlock(int64_t height) {
  if (height == 1) return true;
  auto meta = blockStore_->LoadBlockMeta(height - 1);
  if (!meta) return true;
  return platform::Bytes(state_.AppHash) != platform::Bytes(meta->Header.AppHash);
}

platform::Bytes State::privValidatorAddress() const {
  if (!privValidator_) return {};
  auto pk = privValidator_->GetPubKey();
  if (!pk) return {};
  auto a = pk->Address();
  return platform::Bytes(a.begin(), a.end());
}

void State::enterPropose(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round || (rs_.Round == round && uint8_t(RoundStepType::kPropose) <= uint8_t(rs_.Step))) {
    logger_->Debug(fmt::format("enterPropose({}/{}): Invalid args. Current step: {}/{}/{}", height, round, rs_.Height,
                               rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  logger_->Info(fmt::format("enterPropose({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  scheduleTimeout(Ns(config_->Propose(round)), height, round, RoundStepType::kPropose);
  if (!privValidator_) {
    logger_->Debug("This node is not a validator");
  } else {
    auto addr = privValidatorAddress();
    if (!rs_.Validators->HasAddress(addr)) {
      logger_->Debug("This node is not a validator", {"addr", Hex(addr)});
    } else {
      logger_->Debug("This node is a validator");
      auto proposer = rs_.Validators->GetProposer();
      if (proposer && platform::Bytes(proposer->Address) == addr) {
        logger_->Info("enterPropose: Our turn to propose", {"proposer", Hex(proposer->Address), "privValidator", Hex(addr)});
        decideProposal(height, round);
      } else {
        logger_->Info("enterPropose: Not our turn to propose",
                      {"proposer", proposer ? Hex(proposer->Address) : std::string(), "privValidator", Hex(addr)});
      }
    }
  }
  rs_.Round = round;
  rs_.Step = RoundStepType::kPropose;
  newStep();
  if (isProposalComplete()) enterPrevote(height, rs_.Round);
}

void State::enterPrevote(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round || (rs_.Round == round && uint8_t(RoundStepType::kPrevote) <= uint8_t(rs_.Step))) {
    logger_->Debug(fmt::format("enterPrevote({}/{}): Invalid args. Current step: {}/{}/{}", height, round, rs_.Height,
                               rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  logger_->Info(fmt::format("enterPrevote({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  doPrevote(height, round);
  rs_.Round = round;
  rs_.Step = RoundStepType::kPrevote;
  newStep();
}

void State::defaultDoPrevote(int64_t height, int64_t round) {
  if (rs_.LockedBlock) {
    logger_->Info("enterPrevote: Block was locked", {"height", height, "round", round});
    signAddVote(SignedMsgType::kPrevote, rs_.LockedBlock->Hash(), rs_.LockedBlockParts->Header());
    return;
  }
  if (!rs_.ProposalBlock) {
    logger_->Info("enterPrevote: ProposalBlock is nil", {"height", height, "round", round});
    signAddVote(SignedMsgType::kPrevote, {}, PartSetHeader{});
    return;
  }
  if (auto r = blockExec_->ValidateBlock(state_, *rs_.ProposalBlock); !r) {
    logger_->Error("enterPrevote: ProposalBlock is invalid", {"height", height, "round", round, "err", r.error()});
    signAddVote(SignedMsgType::kPrevote, {}, PartSetHeader{});
    return;
  }
  logger_->Info("enterPrevote: ProposalBlock is valid", {"height", height, "round", round});
  signAddVote(SignedMsgType::kPrevote, rs_.ProposalBlock->Hash(), rs_.ProposalBlockParts->Header());
}

void State::enterPrevoteWait(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round ||
      (rs_.Round == round && uint8_t(RoundStepType::kPrevoteWait) <= uint8_t(rs_.Step))) {
    logger_->Debug(fmt::format("enterPrevoteWait({}/{}): Invalid args. Current step: {}/{}/{}", height, round,
                               rs_.Height, rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  auto pv = rs_.Votes->Prevotes(round);
  if (!pv || !pv->HasTwoThirdsAny()) {
    throw platform::Panic(fmt::format("enterPrevoteWait({}/{}), but Prevotes does not have any +2/3 votes", height, round));
  }
  logger_->Info(fmt::format("enterPrevoteWait({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  scheduleTimeout(Ns(config_->Prevote(round)), height, round, RoundStepType::kPrevoteWait);
  rs_.Round = round;
  rs_.Step = RoundStepType::kPrevoteWait;
  newStep();
}

void State::enterPrecommit(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round ||
      (rs_.Round == round && uint8_t(RoundStepType::kPrecommit) <= uint8_t(rs_.Step))) {
    logger_->Debug(fmt::format("enterPrecommit({}/{}): Invalid args. Current step: {}/{}/{}", height, round, rs_.Height,
                               rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  logger_->Info(fmt::format("enterPrecommit({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  auto finish = [&] {
    rs_.Round = round;
    rs_.Step = RoundStepType::kPrecommit;
    newStep();
  };
  auto pv = rs_.Votes->Prevotes(round);
  std::optional<BlockID> maj = pv ? pv->TwoThirdsMajority() : std::nullopt;
  if (!maj) {
    if (rs_.LockedBlock) {
      logger_->Info("enterPrecommit: No +2/3 prevotes during enterPrecommit while we're locked. Precommitting nil");
    } else {
      logger_->Info("enterPrecommit: No +2/3 prevotes during enterPrecommit. Precommitting nil.");
    }
    signAddVote(SignedMsgType::kPrecommit, {}, PartSetHeader{});
    finish();
    return;
  }
  publishRoundState(&engine::types::EventBus::PublishEventPolka);
  auto [polRound, polID] = rs_.Votes->POLInfo();
  if (polRound < round) throw platform::Panic(fmt::format("This POLRound should be {} but got {}", round, polRound));
  if (maj->Hash.empty()) {
    if (!rs_.LockedBlock) {
      logger_->Info("enterPrecommit: +2/3 prevoted for nil.");
    } else {
      logger_->Info("enterPrecommit: +2/3 prevoted for nil. Unlocking");
      rs_.LockedRound = -1;
      rs_.LockedBlock = nullptr;
      rs_.LockedBlockParts = nullptr;
      publishRoundState(&engine::types::EventBus::PublishEventUnlock);
    }
    signAddVote(SignedMsgType::kPrecommit, {}, PartSetHeader{});
    finish();
    return;
  }
  if (BlockHashesTo(rs_.LockedBlock, maj->Hash)) {
    logger_->Info("enterPrecommit: +2/3 prevoted locked block. Relocking");
    rs_.LockedRound = round;
    publishRoundState(&engine::types::EventBus::PublishEventRelock);
    signAddVote(SignedMsgType::kPrecommit, maj->Hash, maj->PartsHeader);
    finish();
    return;
  }
  if (BlockHashesTo(rs_.ProposalBlock, maj->Hash)) {
    logger_->Info("enterPrecommit: +2/3 prevoted proposal block. Locking", {"hash", Hex(maj->Hash)});
    if (auto r = blockExec_->ValidateBlock(state_, *rs_.ProposalBlock); !r) {
      throw platform::Panic(fmt::format("enterPrecommit: +2/3 prevoted for an invalid block: {}", r.error().Text()));
    }
    rs_.LockedRound = round;
    rs_.LockedBlock = rs_.ProposalBlock;
    rs_.LockedBlockParts = rs_.ProposalBlockParts;
    publishRoundState(&engine::types::EventBus::PublishEventLock);
    signAddVote(SignedMsgType::kPrecommit, maj->Hash, maj->PartsHeader);
    finish();
    return;
  }
  // A polka for a block we do not have: unlock and get ready to collect its parts.
  rs_.LockedRound = -1;
  rs_.LockedBlock = nullptr;
  rs_.LockedBlockParts = nullptr;
  if (!rs_.ProposalBlockParts || !rs_.ProposalBlockParts->HasHeader(maj->PartsHeader)) {
    rs_.ProposalBlock = nullptr;
    if (partSetHeaderFits(maj->PartsHeader)) {
      rs_.ProposalBlockParts = engine::types::PartSet::NewFromHeader(maj->PartsHeader);
    } else {
      rs_.ProposalBlockParts = nullptr;
    }
  }
  publishRoundState(&engine::types::EventBus::PublishEventUnlock);
  signAddVote(SignedMsgType::kPrecommit, {}, PartSetHeader{});
  finish();
}

void State::enterPrecommitWait(int64_t height, int64_t round) {
  if (rs_.Height != height || round < rs_.Round || (rs_.Round == round && rs_.TriggeredTimeoutPrecommit)) {
    logger_->Debug(fmt::format(
        "enterPrecommitWait({}/{}): Invalid args. Current state is Height/Round: {}/{}/, TriggeredTimeoutPrecommit:{}",
        height, round, rs_.Height, rs_.Round, rs_.TriggeredTimeoutPrecommit));
    return;
  }
  auto pc = rs_.Votes->Precommits(round);
  if (!pc || !pc->HasTwoThirdsAny()) {
    throw platform::Panic(
        fmt::format("enterPrecommitWait({}/{}), but Precommits does not have any +2/3 votes", height, round));
  }
  logger_->Info(fmt::format("enterPrecommitWait({}/{}). Current: {}/{}/{}", height, round, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "round", round});
  scheduleTimeout(Ns(config_->Precommit(round)), height, round, RoundStepType::kPrecommitWait);
  rs_.TriggeredTimeoutPrecommit = true;
  newStep();
}

void State::enterCommit(int64_t height, int64_t commitRound) {
  if (rs_.Height != height || uint8_t(RoundStepType::kCommit) <= uint8_t(rs_.Step)) {
    logger_->Debug(fmt::format("enterCommit({}/{}): Invalid args. Current step: {}/{}/{}", height, commitRound,
                               rs_.Height, rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  logger_->Info(fmt::format("enterCommit({}/{}). Current: {}/{}/{}", height, commitRound, rs_.Height, rs_.Round,
                            types::StepString(rs_.Step)),
                {"height", height, "commitRound", commitRound});
  auto pc = rs_.Votes->Precommits(commitRound);
  std::optional<BlockID> maj = pc ? pc->TwoThirdsMajority() : std::nullopt;
  if (!maj) throw platform::Panic("RunActionCommit() expects +2/3 precommits");
  if (BlockHashesTo(rs_.LockedBlock, maj->Hash)) {
    logger_->Info("Commit is for locked block. Set ProposalBlock=LockedBlock", {"blockHash", Hex(maj->Hash)});
    rs_.ProposalBlock = rs_.LockedBlock;
    rs_.ProposalBlockParts = rs_.LockedBlockParts;
  }
  if (!BlockHashesTo(rs_.ProposalBlock, maj->Hash)) {
    if (!rs_.ProposalBlockParts || !rs_.ProposalBlockParts->HasHeader(maj->PartsHeader)) {
      logger_->Info("Commit is for a block we don't know about. Set ProposalBlock=nil",
                    {"proposal", rs_.ProposalBlock ? Hex(rs_.ProposalBlock->Hash()) : std::string(), "commit",
                     Hex(maj->Hash)});
      rs_.ProposalBlock = nullptr;
      // +2/3 of the voting power signed this header, so its size is not a peer's word alone;
      // it is still bounded like any other.
      rs_.ProposalBlockParts =
          partSetHeaderFits(maj->PartsHeader) ? engine::types::PartSet::NewFromHeader(maj->PartsHeader) : nullptr;
      publishRoundState(&engine::types::EventBus::PublishEventValidBlock);
      evsw_->FireEvent(kEventValidBlock, rs_);
    }
  }
  rs_.Step = RoundStepType::kCommit;
  rs_.CommitRound = commitRound;
  rs_.CommitTime = engine::types::time::Now();
  newStep();
  tryFinalizeCommit(height);
}

void State::tryFinalizeCommit(int64_t height) {
  if (rs_.Height != height) {
    throw platform::Panic(fmt::format("tryFinalizeCommit() cs.Height: {} vs height: {}", rs_.Height, height));
  }
  auto pc = rs_.Votes->Precommits(rs_.CommitRound);
  std::optional<BlockID> maj = pc ? pc->TwoThirdsMajority() : std::nullopt;
  if (!maj || maj->Hash.empty()) {
    logger_->Error("Attempt to finalize failed. There was no +2/3 majority, or +2/3 was for <nil>.", {"height", height});
    return;
  }
  if (!BlockHashesTo(rs_.ProposalBlock, maj->Hash)) {
    logger_->Info("Attempt to finalize failed. We don't have the commit block.",
                  {"height", height, "proposal-block", rs_.ProposalBlock ? Hex(rs_.ProposalBlock->Hash()) : std::string(),
                   "commit-block", Hex(maj->Hash)});
    return;
  }
  finalizeCommit(height);
}

void State::finalizeCommit(int64_t height) {
  if (rs_.Height != height || rs_.Step != RoundStepType::kCommit) {
    logger_->Debug(fmt::format("finalizeCommit({}): Invalid args. Current step: {}/{}/{}", height, rs_.Height,
                               rs_.Round, types::StepString(rs_.Step)));
    return;
  }
  auto pc = rs_.Votes->Precommits(rs_.CommitRound);
  std::optional<BlockID> maj = pc ? pc->TwoThirdsMajority() : std::nullopt;
  auto block = rs_.ProposalBlock;
  auto blockParts = rs_.ProposalBlockParts;
  if (!maj) throw platform::Panic("Cannot finalizeCommit, commit does not have two thirds majority");
  if (!blockParts || !blockParts->HasHeader(maj->PartsHeader)) {
    throw platform::Panic("Expected ProposalBlockParts header to be commit header");
  }
  if (!BlockHashesTo(block, maj->Hash)) {
    throw platform::Panic("Cannot finalizeCommit, ProposalBlock does not hash to commit hash");
  }
  if (auto r = blockExec_->ValidateBlock(state_, *block); !r) {
    throw platform::Panic(fmt::format("+2/3 committed an invalid block: {}", r.error().Text()));
  }
  logger_->Info("Finalizing commit of block with N txs",
                {"height", block->Header.Height, "hash", Hex(block->Hash()), "root", Hex(block->Header.AppHash), "N",
                 int64_t(block->Data.Txs.size())});
  logger_->Info(block->StringShort());

  libs::fail::Fail();
  if (blockStore_->Height() < block->Header.Height) {
    auto seenCommit = pc->MakeCommit();
    blockStore_->SaveBlock(block, blockParts, seenCommit);
  } else {
    logger_->Info("Calling finalizeCommit on already stored block", {"height", block->Header.Height});
  }
  libs::fail::Fail();

  auto eh = std::make_shared<EndHeightMessage>();
  eh->Height = height;
  if (auto r = wal_->WriteSync(eh); !r) {
    throw platform::Panic(fmt::format(
        "Failed to write {} msg to consensus wal due to {}. Check your FS and restart the node",
        fmt::format("{{{}}}", height), r.error().Text()));
  }
  libs::fail::Fail();

  BlockID blockID{platform::Bytes(block->Hash()), blockParts->Header()};
  auto newState = blockExec_->ApplyBlock(state_.Copy(), blockID, block);
  if (!newState) {
    logger_->Error("Error on ApplyBlock. Did the application crash? Please restart zidudodaro", {"err", newState.error()});
    if (::kill(::getpid(), SIGTERM) != 0) {
      logger_->Error("Failed to kill this process - please do so manually", {"err", std::string(std::strerror(errno))});
    }
    return;
  }
  libs::fail::Fail();
  recordMetrics(height, *block);
  updateToState(std::move(*newState));
  libs::fail::Fail();
  scheduleRound0(rs_);
}

void State::recordMetrics(int64_t height, engine::types::Block& block) {
  metrics_.Set("validators", double(rs_.Validators->Size()));
  metrics_.Set("validators_power", double(rs_.Validators->TotalVotingPower()));
  double missing = 0, missingPower = 0;
  if (height > 1 && rs_.LastValidators) {
    const auto& sigs = block.LastCommit->Signatures;
    if (int64_t(sigs.size()) != rs_.LastValidators->Size()) {
      throw platform::Panic(fmt::format("commit size ({}) doesn't match valset length ({}) at height {}\n\n{}\n\n{}",
                                        sigs.size(), rs_.LastValidators->Size(), block.Header.Height,
                                        block.LastCommit->StringIndented(""), rs_.LastValidators->String()));
    }
    auto me = privValidatorAddress();
    for (size_t i = 0; i < sigs.size(); ++i) {
      const auto& val = rs_.LastValidators->Validators[i];
      if (sigs[i].Absent()) {
        missing += 1;
        missingPower += double(val->VotingPower);
      }
      if (!me.empty() && platform::Bytes(val->Address) == me) {
        auto label = Hex(val->Address);
        metrics_.SetForValidator("validator_power", label, double(val->VotingPower));
        if (sigs[i].ForBlock()) {
          metrics_.SetForValidator("validator_last_signed_height", label, double(height));
        } else {
          metrics_.AddForValidator("validator_missed_blocks", label, 1);
        }
      }
    }
  }
  metrics_.Set("missing_validators", missing);
  metrics_.Set("missing_validators_power", missingPower);
  metrics_.Set("byzantine_validators", double(block.Evidence.Evidence.size()));
  double byzPower = 0;
  for (const auto& ev : block.Evidence.Evidence) {
    auto [idx, val] = rs_.Validators->GetByAddress(ev->Address());
    if (val) byzPower += double(val->VotingPower);
  }
  metrics_.Set("byzantine_validators_power", byzPower);
  if (height > 1) {
    if (auto last = blockStore_->LoadBlockMeta(height - 1)) {
      metrics_.Set("block_interval_seconds", double(block.Header.Time.Sub(last->Header.Time)) / 1e9);
    }
  }
  metrics_.Set("num_txs", double(block.Data.Txs.size()));
  metrics_.Add("total_txs", double(block.Data.Txs.size()));
  metrics_.Set("block_size_bytes", double(block.Size()));
  metrics_.Set("latest_block_height", double(block.Header.Height));
}

// ---------------------------------------------------------------------------------------------
// Proposals and block parts.

void State::defaultDecideProposal(int64_t height, int64_t round) {
  std::shared_ptr<engine::types::Block> block;
  std::shared_ptr<engine::types::PartSet> blockParts;
  if (rs_.ValidBlock) {
    block = rs_.ValidBlock;
    blockParts = rs_.ValidBlockParts;
  } else {
    std::tie(block, blockParts) = createProposalBlock();
    if (!block) return;
  }
  if (auto r = wal_->FlushAndSync(); !r) {
    logger_->Error("Error flushing to disk");
  }
  auto proposal = std::make_shared<engine::types::Proposal>();
  proposal->Height = height;
  proposal->Round = round;
  proposal->POLRound = rs_.ValidRound;
  proposal->BlockID = BlockID{platform::Bytes(block->Hash()), blockParts->Header()};
  proposal->Timestamp = engine::types::time::Now();
  if (auto r = privValidator_->SignProposal(state_.ChainID, *proposal); !r) {
    if (!replayMode_) {
      logger_->Error("enterPropose: Error signing proposal", {"height", height, "round", round, "err", r.error()});
    }
    return;
  }
  MsgInfo pm;
  auto m = std::make_shared<ProposalMessage>();
  m->Proposal = proposal;
  pm.Msg = m;
  sendInternalMessage(pm);
  for (int64_t i = 0; i < blockParts->Total(); ++i) {
    MsgInfo bm;
    auto b = std::make_shared<BlockPartMessage>();
    b->Height = rs_.Height;
    b->Round = rs_.Round;
    b->Part = std::make_shared<engine::types::Part>(*blockParts->GetPart(i));
    bm.Msg = b;
    sendInternalMessage(bm);
  }
  logger_->Info("Signed proposal", {"height", height, "round", round, "proposal", proposal->String()});
}

std::pair<std::shared_ptr<engine::types::Block>, std::shared_ptr<engine::types::PartSet>> State::createProposalBlock() {
  engine::types::CommitPtr commit;
  if (rs_.Height == 1) {
    commit = std::make_shared<engine::types::Commit>(0, 0, BlockID{}, std::vector<engine::types::CommitSig>{});
  } else if (rs_.LastCommit && rs_.LastCommit->HasTwoThirdsMajority()) {
    commit = rs_.LastCommit->MakeCommit();
  } else {
    logger_->Error("enterPropose: Cannot propose anything: No commit for the previous block.");
    return {};
  }
  return blockExec_->CreateProposalBlock(rs_.Height, state_, commit, privValidatorAddress());
}

bool State::isProposalComplete() {
  if (!rs_.Proposal || !rs_.ProposalBlock) return false;
  if (rs_.Proposal->POLRound < 0) return true;
  auto pv = rs_.Votes->Prevotes(rs_.Proposal->POLRound);
  return pv && pv->HasTwoThirdsMajority();
}

bool State::partSetHeaderFits(const PartSetHeader& h) const {
  int64_t maxBytes = state_.ConsensusParams.Block.MaxBytes;
  int64_t maxParts = maxBytes / engine::types::kBlockPartSizeBytes + 1;
  return h.Total > 0 && h.Total <= maxParts;
}

Result<void> State::defaultSetProposal(std::shared_ptr<engine::types::Proposal> proposal) {
  if (rs_.Proposal) return {};
  if (proposal->Height != rs_.Height || proposal->Round != rs_.Round) return {};
  if (proposal->POLRound < -1 || (proposal->POLRound >= 0 && proposal->POLRound >= proposal->Round)) {
    return Err(ErrInvalidProposalPOLRound());
  }
  auto proposer = rs_.Validators->GetProposer();
  if (!proposer || !proposer->PubKey ||
      !proposer->PubKey->VerifyBytes(proposal->SignBytes(state_.ChainID), proposal->Signature)) {
    return Err(ErrInvalidProposalSignature());
  }
  // The part-set total comes from the proposer; a total beyond what the block size limit allows
  // would reserve memory for parts that can never form a valid block.
  if (!rs_.ProposalBlockParts && !partSetHeaderFits(proposal->BlockID.PartsHeader)) {
    return Err(fmt::format("proposal part set total {} exceeds the block size limit",
                           proposal->BlockID.PartsHeader.Total));
  }
  rs_.Proposal = proposal;
  if (!rs_.ProposalBlockParts) rs_.ProposalBlockParts = engine::types::PartSet::NewFromHeader(proposal->BlockID.PartsHeader);
  logger_->Info("Received proposal", {"proposal", proposal->String()});
  return {};
}

Result<bool> State::addProposalBlockPart(const BlockPartMessage& msg, const std::string& peerID) {
  if (msg.Height != rs_.Height) {
    logger_->Debug("Received block part from wrong height", {"height", msg.Height, "round", msg.Round});
    return false;
  }
  if (!rs_.ProposalBlockParts) {
    logger_->Info("Received a block part when we're not expecting any",
                  {"height", msg.Height, "round", msg.Round, "index", msg.Part ? msg.Part->Index : -1, "peer", peerID});
    return false;
  }
  if (!msg.Part) return false;
  auto added = rs_.ProposalBlockParts->AddPart(std::make_shared<engine::types::Part>(*msg.Part));
  if (!added) return std::unexpected(added.error());
  if (!*added) return false;
  if (!rs_.ProposalBlockParts->IsComplete()) return true;

  // Decode the block: a length-prefixed record of at most MaxBytes.
  std::string data;
  {
    auto reader = rs_.ProposalBlockParts->GetReader();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = reader.Read(buf);
      data.append(buf.begin(), buf.begin() + r.n);
      if (r.eof || r.n == 0) break;
    }
  }
  auto bytes = platform::AsBytes(data);
  uint64_t len = 0;
  size_t used = 0;
  for (; used < bytes.size() && used < 10; ++used) {
    len |= uint64_t(bytes[used] & 0x7f) << (7 * used);
    if (!(bytes[used] & 0x80)) break;
  }
  if (used >= bytes.size() || (bytes[used] & 0x80)) return std::unexpected(Error("failed to read block length prefix"));
  ++used;
  int64_t maxBytes = state_.ConsensusParams.Block.MaxBytes;
  if (len > uint64_t(maxBytes)) {
    return std::unexpected(Error(fmt::format("block length {} exceeds the maximum of {} bytes", len, maxBytes)));
  }
  if (len != bytes.size() - used) {
    return std::unexpected(Error(fmt::format("block length prefix {} does not match {} bytes", len, bytes.size() - used)));
  }
  auto block = std::make_shared<engine::types::Block>();
  if (auto r = block->Unmarshal(bytes.subspan(used)); !r) return std::unexpected(r.error());
  rs_.ProposalBlock = block;
  logger_->Info("Received complete proposal block", {"height", block->Header.Height, "hash", Hex(block->Hash())});
  if (eventBus_) (void)eventBus_->PublishEventCompleteProposal(rs_.CompleteProposalEvent());

  auto pv = rs_.Votes->Prevotes(rs_.Round);
  std::optional<BlockID> maj = pv ? pv->TwoThirdsMajority() : std::nullopt;
  if (maj && !maj->Hash.empty() && rs_.ValidRound < rs_.Round && block->HashesTo(maj->Hash)) {
    logger_->Info("Updating valid block to new proposal block", {"valid-round", rs_.Round, "valid-block-hash", Hex(maj->Hash)});
    rs_.ValidRound = rs_.Round;
    rs_.ValidBlock = rs_.ProposalBlock;
    rs_.ValidBlockParts = rs_.ProposalBlockParts;
  }
  if (uint8_t(rs_.Step) <= uint8_t(RoundStepType::kPropose) && isProposalComplete()) {
    enterPrevote(msg.Height, rs_.Round);
    if (maj) enterPrecommit(msg.Height, rs_.Round);
  } else if (rs_.Step == RoundStepType::kCommit) {
    tryFinalizeCommit(msg.Height);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Votes.

Result<bool> State::tryAddVote(const std::shared_ptr<engine::types::Vote>& vote, const std::string& peerID) {
  auto r = addVote(vote, peerID);
  if (r) return r;
  const Error& e = r.error();
  if (e.Is(ErrVoteHeightMismatch())) return r;
  if (e.Message().starts_with("Conflicting votes")) return r;  // handled in addVote
  logger_->Info("Error attempting to add vote", {"err", e});
  return Err(ErrAddingVote());
}

Result<bool> State::addVote(const std::shared_ptr<engine::types::Vote>& vote, const std::string& peerID) {
  logger_->Debug("addVote", {"voteHeight", vote->Height, "voteType", int(vote->Type), "valIndex", vote->ValidatorIndex,
                             "csHeight", rs_.Height});
  // A late precommit of the previous height.
  if (vote->Height + 1 == rs_.Height) {
    if (!(rs_.Step == RoundStepType::kNewHeight && vote->Type == SignedMsgType::kPrecommit)) {
      return Err(ErrVoteHeightMismatch());
    }
    if (!rs_.LastCommit) return Err(ErrVoteHeightMismatch());
    auto res = rs_.LastCommit->AddVote(vote);
    if (!res.added) {
      if (res.error) return Err(*res.error);
      return false;
    }
    logger_->Info(fmt::format("Added to lastPrecommits: {}", rs_.LastCommit->StringShort()));
    if (eventBus_) {
      engine::types::EventDataVote ev;
      ev.Vote = vote;
      (void)eventBus_->PublishEventVote(ev);
    }
    evsw_->FireEvent(kEventVote, engine::types::VotePtr(vote));
    if (config_->SkipTimeoutCommit && rs_.LastCommit->HasAll()) enterNewRound(rs_.Height, 0);
    return true;
  }
  if (vote->Height != rs_.Height) {
    logger_->Info("Vote ignored and not added", {"voteHeight", vote->Height, "csHeight", rs_.Height, "peerID", peerID});
    return Err(ErrVoteHeightMismatch());
  }
  int64_t height = rs_.Height;
  auto res = rs_.Votes->AddVote(vote, peerID);
  if (!res.added) {
    if (res.conflict) {
      auto me = privValidatorAddress();
      if (!me.empty() && platform::Bytes(vote->ValidatorAddress) == me) {
        logger_->Error("Found conflicting vote from ourselves. Did you unsafe_reset a validator?",
                       {"height", vote->Height, "round", vote->Round, "type", int(vote->Type)});
      } else if (evpool_) {
        (void)evpool_->AddEvidence(res.conflict);
      }
    }
    if (res.error) return Err(*res.error);
    return false;
  }
  if (eventBus_) {
      engine::types::EventDataVote ev;
      ev.Vote = vote;
      (void)eventBus_->PublishEventVote(ev);
    }
  evsw_->FireEvent(kEventVote, engine::types::VotePtr(vote));

  int64_t r = vote->Round;
  switch (vote->Type) {
    case SignedMsgType::kPrevote: {
      auto prevotes = rs_.Votes->Prevotes(r);
      logger_->Info("Added to prevote", {"vote", vote->String(), "prevotes", prevotes->StringShort()});
      if (auto maj = prevotes->TwoThirdsMajority()) {
        if (rs_.LockedBlock && rs_.LockedRound < r && r <= rs_.Round && !rs_.LockedBlock->HashesTo(maj->Hash)) {
          logger_->Info("Unlocking because of POL.", {"lockedRound", rs_.LockedRound, "POLRound", r});
          rs_.LockedRound = -1;
          rs_.LockedBlock = nullptr;
          rs_.LockedBlockParts = nullptr;
          publishRoundState(&engine::types::EventBus::PublishEventUnlock);
        }
        if (!maj->Hash.empty() && rs_.ValidRound < r && r == rs_.Round) {
          if (BlockHashesTo(rs_.ProposalBlock, maj->Hash)) {
            logger_->Info("Updating ValidBlock because of POL.", {"validRound", rs_.ValidRound, "POLRound", r});
            rs_.ValidRound = r;
            rs_.ValidBlock = rs_.ProposalBlock;
            rs_.ValidBlockParts = rs_.ProposalBlockParts;
          } else {
            logger_->Info("Valid block we don't know about. Set ProposalBlock=nil",
                          {"proposal", rs_.ProposalBlock ? Hex(rs_.ProposalBlock->Hash()) : std::string(), "blockID",
                           maj->String()});
            rs_.ProposalBlock = nullptr;
          }
          if (!rs_.ProposalBlockParts || !rs_.ProposalBlockParts->HasHeader(maj->PartsHeader)) {
            rs_.ProposalBlockParts =
                partSetHeaderFits(maj->PartsHeader) ? engine::types::PartSet::NewFromHeader(maj->PartsHeader) : nullptr;
          }
          evsw_->FireEvent(kEventValidBlock, rs_);
          publishRoundState(&engine::types::EventBus::PublishEventValidBlock);
        }
      }
      if (rs_.Round < r && prevotes->HasTwoThirdsAny()) {
        enterNewRound(height, r);
      } else if (rs_.Round == r && uint8_t(RoundStepType::kPrevote) <= uint8_t(rs_.Step)) {
        auto maj = prevotes->TwoThirdsMajority();
        if (maj && (isProposalComplete() || maj->Hash.empty())) {
          enterPrecommit(height, r);
        } else if (prevotes->HasTwoThirdsAny()) {
          enterPrevoteWait(height, r);
        }
      } else if (rs_.Proposal && 0 <= rs_.Proposal->POLRound && rs_.Proposal->POLRound == r) {
        if (isProposalComplete()) enterPrevote(height, rs_.Round);
      }
      break;
    }
    case SignedMsgType::kPrecommit: {
      auto precommits = rs_.Votes->Precommits(r);
      logger_->Info("Added to precommit", {"vote", vote->String(), "precommits", precommits->StringShort()});
      if (auto maj = precommits->TwoThirdsMajority()) {
        enterNewRound(height, r);
        enterPrecommit(height, r);
        if (!maj->Hash.empty()) {
          enterCommit(height, r);
          if (config_->SkipTimeoutCommit && precommits->HasAll()) enterNewRound(rs_.Height, 0);
        } else {
          enterPrecommitWait(height, r);
        }
      } else if (rs_.Round <= r && precommits->HasTwoThirdsAny()) {
        enterNewRound(height, r);
        enterPrecommitWait(height, r);
      }
      break;
    }
    default:
      throw platform::Panic(fmt::format("Unexpected vote type {:X}", uint8_t(vote->Type)));
  }
  return true;
}

std::shared_ptr<engine::types::Vote> State::signAddVote(SignedMsgType type, const platform::Bytes& hash,
                                                        const PartSetHeader& header) {
  if (!privValidator_) return nullptr;
  if (!rs_.Validators->HasAddress(privValidatorAddress())) return nullptr;
  auto vote = signVote(type, hash, header);
  if (vote) {
    MsgInfo mi;
    auto m = std::make_shared<VoteMessage>();
    m->Vote = *vote;
    mi.Msg = m;
    sendInternalMessage(mi);
    logger_->Info("Signed and pushed vote", {"height", rs_.Height, "round", rs_.Round, "vote", (*vote)->String()});
    return *vote;
  }
  logger_->Error("Error signing vote", {"height", rs_.Height, "round", rs_.Round, "err", vote.error()});
  return nullptr;
}

Result<std::shared_ptr<engine::types::Vote>> State::signVote(SignedMsgType type, const platform::Bytes& hash,
                                                             const PartSetHeader& header) {
  // The inputs that led to this vote must be on disk before the vote exists.
  if (auto r = wal_->FlushAndSync(); !r) return std::unexpected(r.error());
  auto addr = privValidatorAddress();
  auto [idx, val] = rs_.Validators->GetByAddress(addr);
  auto vote = std::make_shared<engine::types::Vote>();
  vote->ValidatorAddress = addr;
  vote->ValidatorIndex = idx;
  vote->Height = rs_.Height;
  vote->Round = rs_.Round;
  vote->Timestamp = voteTime();
  vote->Type = type;
  vote->BlockID = BlockID{hash, header};
  if (auto r = privValidator_->SignVote(state_.ChainID, *vote); !r) return std::unexpected(r.error());
  return vote;
}

platform::gotext::Time State::voteTime() {
  auto now = engine::types::time::Now();
  auto minVoteTime = now;
  int64_t iotaNs = state_.ConsensusParams.Block.TimeIotaMs * 1000000;
  if (rs_.LockedBlock) {
    minVoteTime = rs_.LockedBlock->Header.Time.Add(iotaNs);
  } else if (rs_.ProposalBlock) {
    minVoteTime = rs_.ProposalBlock->Header.Time.Add(iotaNs);
  }
  return now > minVoteTime ? now : minVoteTime;
}

}  // namespace engine::consensus
