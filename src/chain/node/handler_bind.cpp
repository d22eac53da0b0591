// Publisher binding and certificate-node activation.
#include "chain/node/handler.h"
#include "chain/node/handler_util.h"
#include "chain/node/types/errors.h"
#include "chain/util/sign.h"
#include "framework/types/errors/errors.h"

namespace chain::node {

namespace errs = framework::types::errors;
using detail::Emit;

HandlerResult handleAccountBind(Context ctx, const keeper::Keeper& k, const t::MsgAccountBind& msg) {
  const std::string txhash = detail::TxHashOf(ctx);
  const std::string creator = msg.Creator.String();
  const std::string key = creator + "_accountBind";
  // Binding again costs 10 standard units, which the binding endpoint charges as the
  // transaction's fee; the event only records it.
  if (k.IsAccountbindPresent(ctx, key)) {
    Emit(ctx, "bind-pay", {{"txhash", txhash}, {"from", creator}, {"token", "kqz"}, {"amount", "10"}});
  }
  (void)k.CreateAccountBind(ctx, msg.Id, msg.Intro, key, msg.Creator);
  Emit(ctx, "bind-account", {{"txhash", txhash}, {"id", msg.Id}, {"intro", msg.Intro}, {"creator", creator}});
  return detail::BlockResult(ctx);
}

HandlerResult handleAuthorizeAccount(Context ctx, const keeper::Keeper& k, const t::MsgAuthorizeAccount& msg) {
  const std::string txhash = detail::TxHashOf(ctx);
  auto [ok, signer] = util::PricheckSign(msg.Message, msg.Sign);
  if (!ok) return platform::Err(errs::Wrap(t::VerificationError, ""));
  ctx.Logger()->Info("证书激活信息********************************1", {"signer", signer});
  const std::string certificate = "zuln" + signer;
  if (!k.JudgeCertificateExist(certificate)) return platform::Err(errs::Wrap(t::PubkeyNotExist, ""));
  // A signed activation is public once it is in a block; without this record anyone could send
  // it again to rebind the certificate. The key is the signer and the signed digest, so another
  // signature of the same message (a case variant, a malleated copy) counts as the same pair.
  const std::string digest = util::PricheckDigestHex(msg.Message);
  if (k.IsActivationUsed(ctx, signer, digest)) {
    return platform::Err(errs::Wrap(t::VerificationError, "signature already used"));
  }
  if (auto r = k.SetAuthorize(ctx, msg.Account, certificate, msg.ConsAddr); !r) return platform::Err(r.error());
  k.SetActivationUsed(ctx, signer, digest, msg.Account);
  if (!msg.Fee.Amount.empty()) {
    Emit(ctx, "copyright-authorzie-active",
         {{"txhash", txhash}, {"price", msg.Fee.Amount}, {"creator", msg.Account.String()}, {"token", msg.Fee.Denom}});
  }
  ctx.Logger()->Info("证书激活信息********************************4");
  return detail::BlockResult(ctx);
}

}  // namespace chain::node
