// Feeds arbitrary bytes to the decoders of the engine reactors' channel messages: mempool
// (0x30), evidence (0x38), fast sync (0x40) and consensus (0x20-0x23). Whatever decodes is
// checked as the reactors check it and must encode and decode again to the same bytes. The
// input is also cut into a run of consensus messages that are applied, as the consensus reactor
// applies a peer's messages, to one peer state and one height's vote sets; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/blockchain/messages.h"
#include "engine/consensus/messages.h"
#include "engine/consensus/peer_state.h"
#include "engine/consensus/types/height_vote_set.h"
#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/evidence/reactor.h"
#include "engine/evidence/store.h"
#include "engine/mempool/reactor.h"
#include "engine/types/codec.h"
#include "platform/amino/amino.h"

namespace {

template <class Msg>
void Reencode(const platform::amino::Codec& cdc, const std::shared_ptr<const Msg>& m) {
  if (!m) return;
  auto again = cdc.MarshalBinaryBare(m);
  if (!again) return;  // records that only travel one way may refuse to encode
  std::shared_ptr<const Msg> back;
  if (!cdc.UnmarshalBinaryBare(*again, back)) std::abort();
  auto third = cdc.MarshalBinaryBare(back);
  if (!third || *third != *again) std::abort();
}

// A height vote set at height 1 over four validators, built once.
std::shared_ptr<engine::types::ValidatorSet> Validators() {
  static auto vals = [] {
    std::vector<engine::types::ValidatorPtr> list;
    for (uint8_t i = 1; i <= 4; ++i) {
      auto key = engine::crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, i));
      list.push_back(engine::types::Validator::New(key.PubKey(), 10));
    }
    return engine::types::ValidatorSet::New(list);
  }();
  return vals;
}

// Splits the input into messages of a 2-byte big-endian length each and applies those that
// pass their checks to one peer state, as the reactor's receive path does.
void ApplyConsensusRun(platform::ByteView in) {
  namespace c = engine::consensus;
  c::PeerState ps(nullptr);
  c::types::HeightVoteSet votes("fuzz-chain", 1, Validators());
  for (int n = 0; n < 16 && in.size() >= 2; ++n) {
    size_t len = (size_t(in[0]) << 8) | in[1];
    in = in.subspan(2);
    len = std::min(len, in.size());
    auto msg = c::DecodeMsg(in.first(len));
    in = in.subspan(len);
    if (!msg || !*msg || !(*msg)->ValidateBasic()) continue;
    const c::Message* m = msg->get();
    if (auto* x = dynamic_cast<const c::NewRoundStepMessage*>(m)) {
      ps.ApplyNewRoundStepMessage(*x);
    } else if (auto* x = dynamic_cast<const c::NewValidBlockMessage*>(m)) {
      ps.ApplyNewValidBlockMessage(*x);
    } else if (auto* x = dynamic_cast<const c::HasVoteMessage*>(m)) {
      ps.ApplyHasVoteMessage(*x);
    } else if (auto* x = dynamic_cast<const c::ProposalMessage*>(m)) {
      ps.SetHasProposal(*x->Proposal);
    } else if (auto* x = dynamic_cast<const c::ProposalPOLMessage*>(m)) {
      ps.ApplyProposalPOLMessage(*x);
    } else if (auto* x = dynamic_cast<const c::BlockPartMessage*>(m)) {
      ps.SetHasProposalBlockPart(x->Height, x->Round, static_cast<int64_t>(x->Part->Index));
    } else if (auto* x = dynamic_cast<const c::VoteMessage*>(m)) {
      ps.EnsureVoteBitArrays(1, 4);
      ps.EnsureVoteBitArrays(0, 0);
      ps.SetHasVote(*x->Vote);
    } else if (auto* x = dynamic_cast<const c::VoteSetMaj23Message*>(m)) {
      if (x->Height == 1) (void)votes.SetPeerMaj23(x->Round, x->Type, "fuzz-peer", x->BlockID);
    } else if (auto* x = dynamic_cast<const c::VoteSetBitsMessage*>(m)) {
      std::shared_ptr<engine::types::VoteSet> vs =
          x->Type == engine::types::SignedMsgType::kPrevote ? votes.Prevotes(x->Round) : votes.Precommits(x->Round);
      auto ours = (x->Height == 1 && vs) ? vs->BitArrayByBlockID(x->BlockID) : nullptr;
      ps.ApplyVoteSetBitsMessage(*x, ours.get());
    }
  }
  (void)ps.GetRoundState().String();
  (void)ps.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::crypto::cryptoamino::InitCodecs();
  engine::types::InitCodec();
  engine::evidence::InitCodec();
  const platform::ByteView in(data, size);

  {
    std::shared_ptr<const engine::mempool::Message> m;
    if (engine::mempool::Cdc().UnmarshalBinaryBare(in, m)) {
      if (m) (void)m->String();
      Reencode(engine::mempool::Cdc(), m);
    }
  }
  if (auto m = engine::evidence::decodeMsg(in); m && *m) {
    (void)(*m)->ValidateBasic();
    (void)(*m)->String();
    Reencode(engine::evidence::Cdc(), *m);
  }
  if (auto m = engine::blockchain::decodeMsg(in); m && *m) {
    (void)(*m)->ValidateBasic();
    (void)(*m)->String();
    Reencode(engine::blockchain::Cdc(), *m);
  }
  if (auto m = engine::consensus::DecodeMsg(in); m && *m && (*m)->ValidateBasic()) {
    (void)(*m)->String();
  }
  ApplyConsensusRun(in);
  return 0;
}
