// Complaints against a copyright: opening one (the complainant's deposit goes into the resource
// escrow), the accused's answer (agreeing hands over the copyright and the deposit, refusing
// returns the deposit and opens a vote) and the votes, weighted by the voter's stake.
//
// The times that settlement counts from are block times; the times a message carries are shown
// in its event only, so no sender can move a deadline.
#include <string>

#include "chain/node/handler.h"
#include "chain/node/types/errors.h"
#include "chain/node/value_common.h"
#include "framework/types/errors/errors.h"
#include "framework/types/stand_coin.h"

namespace chain::node {

namespace ft = framework::types;
using detail::Done;
using detail::Fail;

namespace {

std::string FirstCoinAmount(const ft::Coins& coins) {
  if (coins.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  return ft::FormatCoin2Stand(coins[0]).Amount;
}

ft::AccAddress EscrowAddress(const std::string& text) {
  auto a = ft::AccAddressFromBech32(text);
  return a ? *a : ft::AccAddress();
}

}  // namespace

HandlerResult handleCopyrightComplain(Context ctx, const keeper::Keeper& k, const t::MsgCopyrightComplain& msg) {
  constexpr const char* kEvent = "copyright-complain";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  if (!k.IsDataHashPresent(ctx, msg.DataHash)) {
    return Fail(ctx, kEvent, txHash, "datahash not exist", ft::errors::Wrap(t::ErrDataHashDoesNotExist, msg.DataHash));
  }
  const auto record = k.GetCopyright(ctx, msg.DataHash);
  if (!(record.Creator == msg.AccuseAccount)) {
    return Fail(ctx, kEvent, txHash, "accuse account not invalid", ft::errors::Wrap(t::ErrComplainAccount, ""));
  }
  // Storing under an id already in use would replace that complaint and list it twice.
  if (k.IsComplainPresent(ctx, msg.ComplainId)) {
    return Fail(ctx, kEvent, txHash, "complainId has exist", ft::errors::Wrap(t::ErrComplainHasExist, msg.ComplainId));
  }
  auto escrowText = GetTxHashAccount(record.DataHash);
  if (!escrowText) return Fail(ctx, kEvent, txHash, "GetTxHashAccount error", escrowText.error());
  const auto escrow = EscrowAddress(*escrowText);
  if (auto r = k.CoinKeeper().SendCoins(ctx, msg.ComplainAccount, escrow, record.PublishPrice); !r) {
    return Fail(ctx, kEvent, txHash, "SendCoins error", r.error());
  }
  t::MsgCopyrightComplain stored = msg;
  stored.ComplainTime = std::to_string(ctx.BlockTime().seconds);
  k.CreateCopyrightComplain(ctx, stored, record.PublishPrice);
  if (record.PublishPrice.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  const auto deposit = ft::FormatCoin2Stand(record.PublishPrice[0]);
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"datahash", msg.DataHash},
                                                      {"author", msg.Author},
                                                      {"productor", msg.Productor},
                                                      {"legalNumber", msg.LegalNumber},
                                                      {"legalTime", msg.LegalTime},
                                                      {"complainInfor", msg.ComplainInfor},
                                                      {"complainAccount", msg.ComplainAccount.String()},
                                                      {"accuseAccount", msg.AccuseAccount.String()},
                                                      {"complainId", msg.ComplainId},
                                                      {"complainTime", msg.ComplainTime},
                                                      {"complain_token", deposit.Denom},
                                                      {"complain_mortg", deposit.Amount},
                                                      {"mortg_account", *escrowText}}));
  return Done(ctx);
}

HandlerResult handleCopyrightComplainResponse(Context ctx, const keeper::Keeper& k,
                                              const t::MsgCopyrightComplainResponse& msg) {
  constexpr const char* kEvent = "copyright-complain-response";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  auto c = k.GetCopyrightComplainInfor(ctx, msg.ComplainId);
  if (c.ComplainId.empty() || c.DataHash != msg.DataHash) {
    return Fail(ctx, kEvent, txHash, "complainId not exist", ft::errors::Wrap(t::ErrComplainDoesNotExist, msg.DataHash));
  }
  if (c.AccusedStatus != "0" || c.ComplainStatus != "0") {
    return Fail(ctx, kEvent, txHash, "complain has response", ft::errors::Wrap(t::ErrComplainDoesNotExist, msg.DataHash));
  }
  if (msg.Status != "1" && msg.Status != "2") {
    return Fail(ctx, kEvent, txHash, "status is invalid", ft::errors::Wrap(t::ErrComplainStatusInvalid, msg.DataHash));
  }
  if (!(msg.AccuseAccount == c.AccuseAccount)) {
    return Fail(ctx, kEvent, txHash, "accuse account not invalid", ft::errors::Wrap(t::ErrComplainAccount, ""));
  }
  const std::string escrowText = GetTxHashAccount(c.DataHash).value_or(std::string());
  const auto escrow = EscrowAddress(escrowText);
  if (msg.Status == "1") {
    c.ComplainStatus = "1";
    k.SetCopyrightAuthor(ctx, msg.DataHash, c.ComplainAccount);
    k.RemoveFromComplainIds(ctx, msg.ComplainId);
    if (auto r = k.CoinKeeper().SendCoins(ctx, escrow, c.AccuseAccount, c.MortgAmount); !r) {
      return Fail(ctx, kEvent, txHash, "SendCoins error", r.error());
    }
  } else {
    c.ComplainStatus = "4";
    if (auto r = k.CoinKeeper().SendCoins(ctx, escrow, c.ComplainAccount, c.MortgAmount); !r) {
      return Fail(ctx, kEvent, txHash, "SendCoins error", r.error());
    }
  }
  c.AccusedStatus = msg.Status;
  c.AccusedInfo = msg.AccuseInfor;
  c.ResponseTime = std::to_string(ctx.BlockTime().seconds);
  k.SetCopyrightComplainInfor(ctx, c);
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"datahash", msg.DataHash},
                                                      {"complainAccount", c.ComplainAccount.String()},
                                                      {"accuseInfor", msg.AccuseInfor},
                                                      {"accuseStatus", msg.Status},
                                                      {"complainId", msg.ComplainId},
                                                      {"complainStatus", c.ComplainStatus},
                                                      {"remoteIp", msg.RemoteIp},
                                                      {"responseTime", msg.ResponseTime},
                                                      {"complain_redeem", FirstCoinAmount(c.MortgAmount)},
                                                      {"datahash_account", escrowText},
                                                      {"accuse_account", c.AccuseAccount.String()}}));
  return Done(ctx);
}

HandlerResult handleCopyrightComplainVote(Context ctx, const keeper::Keeper& k,
                                          const t::MsgCopyrightComplainVote& msg) {
  constexpr const char* kEvent = "copyright-complain-vote";
  const std::string txHash = formatTxHash(ctx.TxBytes());
  const auto c = k.GetCopyrightComplainInfor(ctx, msg.ComplainId);
  if (c.ComplainId.empty()) {
    return Fail(ctx, kEvent, txHash, "complainId not exist", ft::errors::Wrap(t::ErrComplainDoesNotExist, msg.ComplainId));
  }
  if (c.ComplainStatus != "4") {
    return Fail(ctx, kEvent, txHash, "complain status is invalid",
                ft::errors::Wrap(t::ErrComplainStatusInvalid, msg.ComplainId));
  }
  if (msg.VoteStatus != "1" && msg.VoteStatus != "0") {
    return Fail(ctx, kEvent, txHash, "vote status is invalid",
                ft::errors::Wrap(t::ErrComplainVoteStatusInvalid, msg.ComplainId));
  }
  // The weight is the voter's stake as the chain knows it, never what the message names.
  const auto& staking = k.GetStakingKeeper();
  const ft::Dec weight = staking ? staking->GetTotalDelegateFromAddr(ctx, msg.VoteAccount) : ft::Dec::ZeroDec();
  if (k.SetComplainVoteInfor(ctx, msg.ComplainId, msg.VoteAccount.String(), msg.VoteStatus, weight)) {
    k.SetComplainVoteShare(ctx, msg.ComplainId, msg.VoteStatus, weight);
  }
  ctx.EventManager()->EmitEvent(ft::NewEvent(kEvent, {{"txhash", txHash},
                                                      {"complainId", msg.ComplainId},
                                                      {"voteAccount", msg.VoteAccount.String()},
                                                      {"voteStatus", msg.VoteStatus},
                                                      {"voteWeight", weight.String()}}));
  return Done(ctx);
}

}  // namespace chain::node
