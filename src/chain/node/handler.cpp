#include "chain/node/handler.h"

#include <fmt/format.h>

#include "chain/node/handler_util.h"
#include "framework/types/address.h"
#include "framework/types/errors/errors.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/bech32.h"
#include "platform/encoding/hex.h"

namespace chain::node {

namespace errs = framework::types::errors;

std::string formatTxHash(platform::ByteView txBytes) {
  auto digest = platform::crypto::Sha256(txBytes);
  return platform::encoding::HexEncodeUpper(platform::ByteView(digest.data(), digest.size()));
}

platform::Result<std::string> GetTxHashAccount(std::string_view text) {
  auto digest = platform::crypto::Sha256(platform::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return platform::encoding::Bech32ConvertAndEncode(framework::types::Bech32PrefixAccAddr,
                                                    platform::ByteView(digest.data(), 20));
}

namespace {

// Calls `fn` when `msg` is an `M`; answers whether it was.
template <class M, class Fn>
bool Try(const framework::types::MsgPtr& msg, HandlerResult& out, Fn&& fn) {
  if (const auto* m = dynamic_cast<const M*>(msg.get())) {
    out = fn(*m);
    return true;
  }
  return false;
}

}  // namespace

framework::types::Handler NewHandler(const keeper::Keeper& k) {
  // The router keeps its own copy of the keeper for the application's lifetime.
  auto keeper = std::make_shared<const keeper::Keeper>(k);
  return [keeper](Context ctx, const framework::types::MsgPtr& msg) -> HandlerResult {
    const keeper::Keeper& kp = *keeper;
    HandlerResult out = platform::Err(platform::Error("no handler"));
    auto call = [&](auto f) { return [&, f](const auto& m) { return f(ctx, kp, m); }; };
    if (Try<t::MsgCreateCopyright>(msg, out, call(&handleCopyrightCreate)) ||
        Try<t::MsgEditorCopyright>(msg, out, call(&handleCopyrightEditor)) ||
        Try<t::MsgCopyrightDown>(msg, out, call(&handleCopyrightDown)) ||
        Try<t::MsgCopyrightDownAndBonus>(msg, out, call(&handleCopyrightDownAndBonus)) ||
        Try<t::MsgAccountBind>(msg, out, call(&handleAccountBind)) ||
        Try<t::MsgCopyrightDelete>(msg, out, call(&handleCopyrightDelete)) ||
        Try<t::MsgCopyrightTransfer>(msg, out, call(&handleCopyrightTransfer)) ||
        Try<t::MsgCopyrightComplain>(msg, out, call(&handleCopyrightComplain)) ||
        Try<t::MsgCopyrightComplainResponse>(msg, out, call(&handleCopyrightComplainResponse)) ||
        Try<t::MsgCopyrightComplainVote>(msg, out, call(&handleCopyrightComplainVote)) ||
        Try<t::MsgCopyrightDelegate>(msg, out, call(&handleCopyrightDelegate)) ||
        Try<t::MsgCopyrightUndelegate>(msg, out, call(&handleCopyrightUndelegate)) ||
        Try<t::MsgCopyrightWithdrawDelegatorReward>(msg, out, call(&handleMsgCopyrightWithdrawDelegatorReward)) ||
        Try<t::MsgCopyrightWithdrawValidatorCommission>(msg, out,
                                                         call(&handleMsgCopyrightWithdrawValidatorCommission)) ||
        Try<t::MsgMortgage>(msg, out, call(&handleMsgMortgageNew)) ||
        Try<t::MsgUnjail>(msg, out, call(&handleMsgUnjail)) ||
        Try<t::MsgCopyrightCreateValidator>(msg, out, call(&handleMsgCreateValidator)) ||
        Try<t::MsgWithdrawCommunityReward>(msg, out, call(&handleMsgWithdrawCommunityReward)) ||
        Try<t::MsgAuthorizeAccount>(msg, out, call(&handleAuthorizeAccount))) {
      return out;
    }
    return platform::Err(errs::Wrap(errs::ErrUnknownRequest, "Unrecognized copyright Msg type: " + msg->Type()));
  };
}

namespace detail {

framework::types::Result BlockResult(const framework::types::Context& ctx) {
  framework::types::Result r;
  r.Events = ctx.EventManager()->events();
  return r;
}

platform::Error Fail(const framework::types::Context& ctx, std::string_view eventType, const std::string& txhash,
                     platform::Error err, std::string_view text) {
  Emit(ctx, std::string(eventType), {{"txhash", txhash}, {"error", std::string(text)}});
  return err;
}

platform::Error Fail(const framework::types::Context& ctx, std::string_view eventType, const std::string& txhash,
                     platform::Error err) {
  std::string text = err.Text();
  return Fail(ctx, eventType, txhash, std::move(err), text);
}

void Emit(const framework::types::Context& ctx, std::string type, const std::vector<Attribute>& attrs) {
  ctx.EventManager()->EmitEvent(framework::types::NewEvent(std::move(type), attrs));
}

framework::types::StandardCoin FirstStand(const framework::types::Coins& coins) {
  if (coins.empty()) throw platform::Panic("runtime error: index out of range [0] with length 0");
  return framework::types::FormatCoin2Stand(coins[0]);
}

std::string TxHashOf(const framework::types::Context& ctx) { return formatTxHash(ctx.TxBytes()); }

}  // namespace detail

}  // namespace chain::node
