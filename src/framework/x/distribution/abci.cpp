#include "framework/x/distribution/abci.h"

namespace framework::x::distribution {

void BeginBlocker(const framework::types::Context& ctx, const engine::abci::types::RequestBeginBlock& req,
                  const keeper::Keeper& k) {
  int64_t previousTotalPower = 0;
  int64_t sumPreviousPrecommitPower = 0;
  for (const auto& vote : req.LastCommitInfo.Votes) {
    previousTotalPower += vote.Validator.Power;
    if (vote.SignedLastBlock) sumPreviousPrecommitPower += vote.Validator.Power;
  }
  // Block 1 has no previous block whose fees could be shared out.
  if (ctx.BlockHeight() > 1) {
    auto previousProposer = k.GetPreviousProposerConsAddr(ctx);
    k.AllocateTokens(ctx, sumPreviousPrecommitPower, previousTotalPower, previousProposer, req.LastCommitInfo.Votes);
  }
  k.SetPreviousProposerConsAddr(ctx, framework::types::ConsAddress(req.Header.ProposerAddress));
}

}  // namespace framework::x::distribution
