// Certificate nodes: the activation that binds a network certificate (proven by a signed
// message) to a wallet account and a validator's consensus address, and the two look-ups of
// such bindings.
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "chain/node/types/msgs.h"
#include "chain/util/sign.h"
#include "framework/types/address.h"
#include "framework/types/stand_coin.h"

namespace chain::node::client::rest {

namespace ft = framework::types;
namespace fr = framework::types::rest;

namespace {

struct requestCertActivate {
  std::string ConsAddr;
  BaseReq BaseReq_;
  std::string Account;
  std::string Sign;
  std::string Message;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = requestCertActivate;
    return a::Fields("rest.requestCertActivate", a::Field(1, "cons_addr", &R::ConsAddr),
                     a::Field(2, "base_req", &R::BaseReq_), a::Field(3, "account", &R::Account),
                     a::Field(4, "sign", &R::Sign), a::Field(5, "message", &R::Message));
  }
};

struct requestQueryCert {
  std::string Sign;
  std::string Message;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.requestQueryCert", a::Field(1, "sign", &requestQueryCert::Sign),
                     a::Field(2, "message", &requestQueryCert::Message));
  }
};

struct conAddrRequest {
  std::string ConAddr;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.conAddrRequest", a::Field(1, "con_addr", &conAddrRequest::ConAddr));
  }
};

// The reply of the certificate query; the binding travels under "Data" with a capital D.
struct certActiveResponseInfor {
  int64_t Status = 0;
  std::string Message;
  std::string Address;
  types::AuthorizeAccount Data;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = certActiveResponseInfor;
    return a::Fields("rest.certActiveResponseInfor", a::Field(1, "status", &R::Status),
                     a::Field(2, "message", &R::Message), a::Field(3, "address", &R::Address),
                     a::Field(4, "Data", &R::Data));
  }
};

// The activation fee when the certificate is already bound: 10 standard units of "kqz".
const ft::StandardCoin kActivationFee{"kqz", "10"};

void WriteInforFail(ResponseWriter& w, const CLIContext& ctx, std::string_view message) {
  auto bz = ctx.Codec->MarshalJSON(certActiveResponseInfor{0, std::string(message), "", {}});
  WriteError(w, 400, bz ? *bz : std::string(message));
}

// The answer of "custom/copyright/<name>/<key>", or the failure already logged.
platform::Result<std::string> Ask(const CLIContext& ctx, const char* name, std::string_view key,
                                  std::string_view logLine) {
  auto res = ctx.Query("custom/copyright/" + std::string(name) + "/" + std::string(key));
  if (!res) {
    Log()->Error(logLine, {"err", res.error().Text()});
    return std::unexpected(res.error());
  }
  return std::string(res->value.begin(), res->value.end());
}

}  // namespace

Handler activateCertNode(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    requestCertActivate req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.Account.empty()) return WriteSensitiveRecordFail(w, ctx, 400, AccountEmpty);
    auto account = ft::AccAddressFromBech32(req.Account);
    if (!account) return WriteError(w, 400, account.error().Text());
    auto [recovered, certificate] = chain::util::PricheckSign(req.Message, req.Sign);
    if (!recovered || certificate.empty()) return WriteSensitiveRecordFail(w, ctx, 400, VerificationSignError);
    Log()->Info("公钥地址", {"address", certificate});
    const std::string certAddress = "zuln" + certificate;
    if (!ft::ConsAddressFromBech32(req.ConsAddr)) return WriteSensitiveRecordFail(w, ctx, 400, ConAddressError);
    auto exists = Ask(ctx, "authorizePubKeyExist", certAddress, "查询公钥信息失败");
    if (!exists) return WriteSensitiveRecordFail(w, ctx, 400, QueryChainInforError);
    if (exists->empty()) return WriteError(w, 400, PubklicKeyNotExist);
    auto bound = Ask(ctx, "authorizePubKey", certAddress, "查询公钥信息失败");
    if (!bound) return WriteSensitiveRecordFail(w, ctx, 400, QueryChainInforError);
    auto msg = std::make_shared<types::MsgAuthorizeAccount>();
    if (!bound->empty()) {
      // A certificate that is bound already moves to another account for a fee.
      auto again = ft::AccAddressFromBech32(req.Account);
      if (!again) return WriteSensitiveRecordFail(w, ctx, 400, ParseAccountError);
      auto [enough, text] = judgeBalance(ctx, req.Account, ft::FormatStand2Coin(kActivationFee));
      if (!enough) return WriteSensitiveRecordFail(w, ctx, 400, text);
      req.BaseReq_.Fees = ft::StandardCoins{kActivationFee};
      msg->Fee = kActivationFee;
    }
    msg->ConsAddr = req.ConsAddr;
    msg->Account = *account;
    msg->Sign = req.Sign;
    msg->Message = req.Message;
    if (auto v = msg->ValidateBasic(); !v) return WriteSensitiveRecordFail(w, ctx, 400, v.error().Text());
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteSensitiveRecordFail(w, ctx, 400, wallet.error().Text());
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, req.BaseReq_, {msg}, wallet->FromName, wallet->Passphrase);
    if (out.answered) return;
    if (out.error) return WriteSensitiveRecordFail(w, ctx, out.status, *out.error);
    AnswerTx(w, ctx, out);
  };
}

Handler queryCertNode(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    requestQueryCert req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    auto [recovered, certificate] = chain::util::PricheckSign(req.Message, req.Sign);
    if (!recovered || certificate.empty()) return WriteInforFail(w, ctx, VerificationSignError);
    Log()->Info("公钥地址", {"address", certificate});
    auto bound = Ask(ctx, "authorizePubKey", "zuln" + certificate, "查询公钥信息失败");
    if (!bound) return WriteInforFail(w, ctx, QueryChainInforError);
    certActiveResponseInfor reply{1, "", certificate, {}};
    // A record that does not decode is shown as no binding.
    if (!bound->empty() && !ctx.Codec->UnmarshalBinaryBare(platform::ToBytes(*bound), reply.Data)) reply.Data = {};
    auto bz = ctx.Codec->MarshalJSON(reply);
    if (!bz) return WriteError(w, 500, bz.error().Text());
    fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::move(*bz)});
  };
}

Handler queryCertByConAddr(CLIContext ctx, ServicesPtr) {
  return [ctx](Request& r, ResponseWriter& w) {
    conAddrRequest req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    if (req.ConAddr.empty()) return WriteRecordFail(w, ctx, 400, ConAddressNotEmpty);
    if (!ft::ConsAddressFromBech32(req.ConAddr)) return WriteRecordFail(w, ctx, 400, ConAddressError);
    auto bound = Ask(ctx, "authorizeByConAddr", req.ConAddr, "查询节点认证信息失败");
    if (!bound) return WriteRecordFail(w, ctx, 404, QueryChainInforError);
    auto bz = ctx.Codec->MarshalJSON(queryResponse{1, "", *bound, 0});
    if (!bz) return WriteError(w, 500, bz.error().Text());
    fr::PostProcessResponseBare(w, ctx, fr::RawJSON{std::move(*bz)});
  };
}

}  // namespace chain::node::client::rest
