// This node's picture of one connected peer's consensus progress: its height, round and step,
// whether it has the round's proposal, which proposal parts and votes it holds, and counters of
// the useful votes and block parts it sent. The reactor updates it from the peer's messages;
// gossip tasks read a copy of the round state (GetRoundState) to decide what to send, without
// holding the lock, and record what they sent. A vote or part counts as held by the peer once
// the peer announced it, sent it, or once this node queued it for the peer.
//
// Every public operation takes `mtx_` for its whole run, except SetLogger and PickSendVote
// (which holds it only while choosing and while recording, never during the send).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/consensus/messages.h"
#include "engine/consensus/types/round_state.h"
#include "engine/libs/bits/bit_array.h"
#include "engine/libs/log/logger.h"
#include "engine/p2p/peer.h"
#include "engine/types/commit.h"
#include "engine/types/peer_state.h"
#include "engine/types/vote.h"
#include "engine/types/vote_set.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::consensus {

inline constexpr uint8_t kVoteChannel = 0x22;

// A read-only view of votes of one height, round and type: a vote set, or a stored commit.
// The viewed object must outlive the view.
class VoteSetReader {
 public:
  explicit VoteSetReader(const engine::types::VoteSet* vs) : voteSet_(vs) {}
  explicit VoteSetReader(const engine::types::Commit* c) : commit_(c) {}

  bool Present() const { return voteSet_ != nullptr || commit_ != nullptr; }
  int64_t GetHeight() const;
  int64_t GetRound() const;
  engine::types::SignedMsgType Type() const;
  int64_t Size() const;
  bool IsCommit() const;
  libs::bits::BitArrayPtr BitArray() const;
  engine::types::VotePtr GetByIndex(int64_t index) const;

 private:
  const engine::types::VoteSet* voteSet_ = nullptr;
  const engine::types::Commit* commit_ = nullptr;
};

struct PeerStateStats {
  int64_t Votes = 0;
  int64_t BlockParts = 0;
  std::string String() const;
};

// Kept in the peer's data under engine::types::PeerStateKey, as a PeerHeightReader.
class PeerState final : public engine::types::PeerHeightReader {
 public:
  explicit PeerState(p2p::PeerPtr peer);
  PeerState(const PeerState&) = delete;
  PeerState& operator=(const PeerState&) = delete;

  PeerState& SetLogger(libs::log::LoggerPtr logger);

  // A copy of the round state; its bit arrays are the live ones (they guard themselves).
  types::PeerRoundState GetRoundState() const;
  // {"round_state": ..., "stats": {"votes": "n", "block_parts": "n"}}.
  platform::Result<std::string> ToJSON() const;
  int64_t GetHeight() const override;

  void SetHasProposal(const engine::types::Proposal& proposal);
  void InitProposalBlockParts(const engine::types::PartSetHeader& header);
  void SetHasProposalBlockPart(int64_t height, int64_t round, int64_t index);

  // Sends the peer one vote it lacks, waiting for room on the vote channel; true when sent.
  bool PickSendVote(const VoteSetReader& votes);
  // A vote of `votes` the peer lacks, chosen at random, or null.
  engine::types::VotePtr PickVoteToSend(const VoteSetReader& votes);
  void EnsureVoteBitArrays(int64_t height, int64_t numValidators);

  int64_t RecordVote();
  int64_t VotesSent() const;
  int64_t RecordBlockPart();
  int64_t BlockPartsSent() const;

  void SetHasVote(const engine::types::Vote& vote);

  void ApplyNewRoundStepMessage(const NewRoundStepMessage& msg);
  void ApplyNewValidBlockMessage(const NewValidBlockMessage& msg);
  void ApplyProposalPOLMessage(const ProposalPOLMessage& msg);
  void ApplyHasVoteMessage(const HasVoteMessage& msg);
  // `ours` is this node's bit array for the message's vote set, or null when it has none.
  void ApplyVoteSetBitsMessage(const VoteSetBitsMessage& msg, const libs::bits::BitArray* ours);

  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;

 private:
  libs::bits::BitArrayPtr getVoteBitArray(int64_t height, int64_t round, engine::types::SignedMsgType type) const
      REQUIRES(mtx_);
  void ensureVoteBitArrays(int64_t height, int64_t numValidators) REQUIRES(mtx_);
  void setHasVote(int64_t height, int64_t round, engine::types::SignedMsgType type, int64_t index) REQUIRES(mtx_);

  // Weak: the peer keeps this state in its own data, and a strong pointer back would keep both
  // alive forever once the peer is gone.
  const std::weak_ptr<p2p::Peer> peer_;
  const std::string peerID_;
  libs::log::LoggerPtr logger_;
  mutable platform::concurrency::Mutex mtx_;
  types::PeerRoundState prs_ GUARDED_BY(mtx_);
  PeerStateStats stats_ GUARDED_BY(mtx_);
};

using PeerStatePtr = std::shared_ptr<PeerState>;

}  // namespace engine::consensus
