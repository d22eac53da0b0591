// The coin transfer: checked in a fixed order, signed and broadcast through the transaction
// path, and recorded as a pending "transfer" trade that the replay of its block completes.
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/economics.h"
#include "chain/node/types/msgs.h"
#include "chain/sensitive/sensitive.h"
#include "chain/util/price.h"
#include "chain/util/times.h"
#include "framework/types/address.h"
#include "framework/types/stand_coin.h"

namespace chain::node::client::rest {

namespace ft = framework::types;
using platform::sql::SqlText;

namespace {

struct transferCopyrightReq {
  BaseReq BaseReq_;
  std::string From;
  std::string Amount;
  std::string To;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = transferCopyrightReq;
    return a::Fields("rest.transferCopyrightReq", a::Field(1, "base_req", &R::BaseReq_), a::Field(2, "from", &R::From),
                     a::Field(3, "amount", &R::Amount), a::Field(4, "to", &R::To));
  }
};

// No fee entry, or every entry's amount empty or exactly "0".
bool FeesZero(const ft::StandardCoins& fees) {
  for (const auto& f : fees) {
    if (!f.Amount.empty() && f.Amount != "0") return false;
  }
  return true;
}

}  // namespace

Handler transferCopyright(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    transferCopyrightReq req;
    std::string body;
    if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); })) {
      return;
    }
    // A trimmed copy is validated; every later step uses the request as it came.
    const auto& br = req.BaseReq_;
    auto checked = framework::types::rest::NewBaseReq(br.From, br.Memo, br.ChainID, br.Gas, br.GasAdjustment,
                                                      br.AccountNumber, br.Sequence, br.Fees, br.GasPrices,
                                                      br.Simulate);
    if (!checked.ValidateBasic(w)) return;
    auto from = ft::AccAddressFromBech32(req.From);
    if (!from) return WriteError(w, 400, ParseAccountError);
    auto to = ft::AccAddressFromBech32(req.To);
    if (!to) return WriteError(w, 400, ParseAccountError);
    if (chain::sensitive::SystemSensitiveAnalyse(br.Memo) == 1) return WriteError(w, 400, SensitiveJudgeError);
    if (FeesZero(br.Fees)) return WriteError(w, 400, FeeZero);
    const ft::StandardCoin& fee = br.Fees[0];
    auto feeAmount = ::util::decimal::NewDecimalFromString(fee.Amount);
    if (!feeAmount) return WriteError(w, 400, DecimalFromStringError);
    auto coins = ft::ParseCoins(req.Amount);
    if (!coins || coins->empty()) return WriteError(w, 400, ParseCoinError);
    if (!chain::util::JudgePrice(req.Amount)) return WriteError(w, 400, ParseCoinError);
    const ft::Coin& amount = (*coins)[0];
    auto amountStand = ::util::decimal::NewDecimalFromString(ft::FormatCoin2Stand(amount).Amount);
    if (!amountStand) return WriteError(w, 400, DecimalFromStringError);
    if (feeAmount->Cmp(amountStand->Mul(ChargeRateLow())) < 0) return WriteError(w, 400, FeeIsTooLess);
    // The fee is paid in the amount's coin, so the two can be added for the balance check.
    if (fee.Denom != amount.Denom || !fee.IsValid()) return WriteError(w, 400, ParseCoinError);
    ft::Coin needed;
    try {
      needed = ft::FormatStand2Coin(fee).Add(amount);
    } catch (const platform::Panic&) {
      return WriteError(w, 400, DecimalFromStringError);
    }
    if (auto [enough, text] = judgeBalance(ctx, req.From, needed); !enough) return WriteError(w, 400, text);
    auto msg = std::make_shared<types::MsgCopyrightTransfer>();
    msg->FromAddress = *from;
    msg->ToAddress = *to;
    msg->Amount = *coins;
    msg->Memo = br.Memo;
    msg->Fee = fee;
    if (!msg->ValidateBasic()) return WriteError(w, 400, ChainStructInvalidError);
    auto wallet = ReadWallet(body);
    if (!wallet) return WriteError(w, 400, UnmarshalError);
    const std::string rowTime = chain::util::CurrentDateString();
    const auto stands = ft::FormatCoins2Stands(*coins);
    auto out = writegeneratestdtxresponsesign(w, ctx, *s, br, {msg}, wallet->FromName, wallet->Passphrase);
    if (out.Accepted()) {
      chain::db::blockchain::TradeInfor row;
      row.Txhash = out.hash;
      row.Facc = from->String();
      row.Tacc = to->String();
      row.Token = stands[0].Denom;
      row.Amount = stands[0].Amount;
      row.Time = rowTime;
      row.Remark = br.Memo;
      row.CreateTimeStamp = NowUnix();
      row.TradeType = "transfer";
      row.Fee = fee.Amount;
      auto ins = InsertTradeRequest(*s, row);
      if (!ins) Log()->Error("发起交易调用成功,保存信息失败", {"err", ins.error().Text()});
    }
    AnswerTx(w, ctx, out);
  };
}

}  // namespace chain::node::client::rest
