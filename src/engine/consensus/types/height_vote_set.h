// The prevotes and precommits of one height, one pair of vote sets per round. The consensus
// routine opens rounds as it moves (SetRound) and adds every vote it handles; a peer may open at
// most two rounds beyond those already open, so no peer can make the node keep vote sets for
// arbitrarily many future rounds. Every public operation holds the set's mutex for its whole
// run; the vote sets handed out guard themselves and stay valid after the call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/types/vote_set.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace engine::consensus::types {

// "peer has sent a vote that does not match our round for more than one round".
const platform::Error& ErrGotVoteFromUnwantedRound();

struct RoundVoteSet {
  std::shared_ptr<engine::types::VoteSet> Prevotes;
  std::shared_ptr<engine::types::VoteSet> Precommits;
};

class HeightVoteSet {
 public:
  // A height of 0 raises platform::Panic (the vote sets refuse it).
  HeightVoteSet(std::string chainID, int64_t height, std::shared_ptr<engine::types::ValidatorSet> valSet);

  void Reset(int64_t height, std::shared_ptr<engine::types::ValidatorSet> valSet);
  int64_t Height() const;
  int64_t Round() const;
  // Opens every round up to `round`; moving back (other than from round 0) raises.
  void SetRound(int64_t round);
  // Votes of other types are ignored (not added, no error).
  engine::types::AddVoteResult AddVote(engine::types::VotePtr vote, const std::string& peerID);
  std::shared_ptr<engine::types::VoteSet> Prevotes(int64_t round) const;
  std::shared_ptr<engine::types::VoteSet> Precommits(int64_t round) const;
  // The highest round up to Round() whose prevotes have a two-thirds majority, with its block
  // id; (-1, empty) when none has.
  std::pair<int64_t, engine::types::BlockID> POLInfo() const;
  platform::Result<void> SetPeerMaj23(int64_t round, engine::types::SignedMsgType type,
                                      const std::string& peerID, const engine::types::BlockID& blockID);
  std::string StringIndented(std::string_view indent) const;
  std::string String() const { return StringIndented(""); }
  // The rounds 0..Round() with their vote texts and bit arrays, as JSON.
  std::string MarshalJSON() const;

 private:
  void addRound(int64_t round) REQUIRES(mtx_);
  std::shared_ptr<engine::types::VoteSet> getVoteSet(int64_t round, engine::types::SignedMsgType type) const
      REQUIRES(mtx_);

  const std::string chainID_;
  mutable platform::concurrency::Mutex mtx_;
  int64_t height_ GUARDED_BY(mtx_) = 0;
  std::shared_ptr<engine::types::ValidatorSet> valSet_ GUARDED_BY(mtx_);
  int64_t round_ GUARDED_BY(mtx_) = 0;
  std::map<int64_t, RoundVoteSet> roundVoteSets_ GUARDED_BY(mtx_);
  std::map<std::string, std::vector<int64_t>> peerCatchupRounds_ GUARDED_BY(mtx_);
};

}  // namespace engine::consensus::types
