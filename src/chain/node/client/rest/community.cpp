// The community reward withdrawal: only the account that the distribution parameters name as
// the community account may take the community pool out.
#include <cctype>

#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "chain/node/types/msgs.h"
#include "framework/types/address.h"
#include "framework/x/distribution/types/types.h"

namespace chain::node::client::rest {

namespace {

struct WithdrawRewardsReq {
  BaseReq BaseReq_;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.WithdrawRewardsReq", a::Field(1, "base_req", &WithdrawRewardsReq::BaseReq_));
  }
};

std::string Lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Handler getDistributionCommunityReward(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    WithdrawRewardsReq req;
    types::Wallet wallet;
    std::string body;
    // The record holds the wallet too; the base request is trimmed and validated here, and the
    // trimmed copy is used from now on.
    if (!ReadTxRequest(w, r, ctx, req, body, wallet)) return;
    auto owner = framework::types::AccAddressFromBech32(req.BaseReq_.From);
    if (!owner) return WriteError(w, 400, owner.error().Text());
    auto answer = ctx.Query("custom/distribution/params");
    if (!answer) return WriteError(w, 400, answer.error().Text());
    framework::x::distribution::types::Params params;
    if (auto d = ctx.Codec->UnmarshalJSON(std::string(answer->value.begin(), answer->value.end()), params); !d) {
      return WriteError(w, 400, d.error().Text());
    }
    if (Lower(params.CommunityAccount) != Lower(req.BaseReq_.From)) {
      return WriteError(w, 400, framework::x::distribution::types::ErrCommunityAccountError.Message());
    }
    auto msg = std::make_shared<types::MsgWithdrawCommunityReward>();
    msg->Owner = *owner;
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet.FromName, wallet.Passphrase);
    if (out.error && !out.answered) Log()->Error("领取社区奖励失败", {"err", *out.error});
    AnswerTx(w, ctx, out);
  };
}

}  // namespace chain::node::client::rest
