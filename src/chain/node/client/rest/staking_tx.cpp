// The staking transactions the REST server signs and broadcasts for a wallet: creating a
// validator, delegating, undelegating, unjailing, and withdrawing rewards and commission.
#include <nlohmann/json.hpp>
#include <optional>

#include "chain/node/client/rest/staking.h"
#include "chain/node/types/msgs.h"
#include "framework/types/address.h"
#include "framework/types/dec_coin.h"
#include "framework/x/staking/types/querier.h"
#include "framework/x/staking/types/validator.h"

namespace chain::node::client::rest {

namespace ft = framework::types;
namespace st = framework::x::staking::types;

namespace {

constexpr int64_t kMinSelfBond = 50'000'000;  // 50 kqz in base units
constexpr size_t kMaxUnbondingEntries = 7;
constexpr std::string_view kValidatorNotFound = "validator does not exist";
constexpr std::string_view kNoDelegation = "no delegation for (address, validator) tuple";
constexpr std::string_view kNoUnbonding = "no unbonding delegation found";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct CreateValidatorReq {
  BaseReq BaseReq_;
  std::string DelegatorAddress, ValidatorPubAddress, Amount;
  types::Description Description_;
  types::CommissionRates Commission;
  ft::Int MinSelfDelegation;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = CreateValidatorReq;
    return a::Fields("rest.CreateValidatorReq", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "delegator_address", &R::DelegatorAddress),
                     a::Field(3, "validator_pub_address", &R::ValidatorPubAddress), a::Field(4, "amount", &R::Amount),
                     a::Field(5, "Description", &R::Description_), a::Field(6, "Commission", &R::Commission),
                     a::Field(7, "MinSelfDelegation", &R::MinSelfDelegation));
  }
};

// The body of the delegation route ("amount") and of the undelegation route ("shares"); each
// route reads its own quantity.
struct DelegateRestRequest {
  BaseReq BaseReq_;
  std::string DelegatorAddress, ValidatorAddress;
  ft::Dec Amount;
  ft::Dec Shares;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = DelegateRestRequest;
    return a::Fields("rest.DelegateRestRequest", a::Field(1, "base_req", &R::BaseReq_),
                     a::Field(2, "delegator_address", &R::DelegatorAddress),
                     a::Field(3, "validator_address", &R::ValidatorAddress), a::Field(4, "amount", &R::Amount),
                     a::Field(5, "shares", &R::Shares));
  }
};

// The steps both routes open with: the delegator, the wholeness of the quantity and the
// validator. Nullopt after answering a refusal.
struct Bond {
  ft::AccAddress delegator;
  ft::ValAddress validator;
  ft::Dec quantity;
};
std::optional<Bond> ReadBond(ResponseWriter& w, const DelegateRestRequest& req, const ft::Dec& quantity) {
  auto del = ft::AccAddressFromBech32(req.DelegatorAddress);
  if (!del) {
    WriteError(w, 400, ParseAccountError);
    return std::nullopt;
  }
  const ft::Dec q = quantity.IsNil() ? ft::Dec::ZeroDec() : quantity;
  if (!ft::CheckMinDec(q)) {
    WriteError(w, 400, DelegationCoinMinError);
    return std::nullopt;
  }
  auto val = ft::ValAddressFromBech32(req.ValidatorAddress);
  if (!val) {
    WriteError(w, 400, ParseValitorError);
    return std::nullopt;
  }
  return Bond{std::move(*del), std::move(*val), q};
}

// The body of the unjail and withdrawal routes.
struct BaseReqOnly {
  BaseReq BaseReq_;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.BaseReqOnly", a::Field(1, "base_req", &BaseReqOnly::BaseReq_));
  }
};

// Decodes the request record and its "wallet" member together: either failing fails the decoding.
template <class T>
platform::Result<void> DecodeWithWallet(const CLIContext& ctx, const std::string& body, T& req, types::Wallet& wallet) {
  if (auto decoded = ctx.Codec->UnmarshalJSON(body, req); !decoded) return decoded;
  auto found = ReadWallet(body);
  if (!found) return std::unexpected(found.error());
  wallet = std::move(*found);
  return {};
}

// Decodes the body into `req` and validates a trimmed copy of its base request; signing uses the
// base request as received. False when a reply was written.
template <class T>
bool ReadAsReceived(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, types::Wallet& wallet) {
  // The wallet is a member of the request record: one that does not decode fails the decoding,
  // with the decoder's text, before the base request is judged.
  std::string body;
  if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return DecodeWithWallet(ctx, b, req, wallet); })) {
    return false;
  }
  const auto& br = req.BaseReq_;
  auto trimmed = framework::types::rest::NewBaseReq(br.From, br.Memo, br.ChainID, br.Gas, br.GasAdjustment,
                                                    br.AccountNumber, br.Sequence, br.Fees, br.GasPrices, br.Simulate);
  return trimmed.ValidateBasic(w);
}

// ReadTxRequest and the wallet: signing uses the trimmed base request.
template <class T>
bool ReadTrimmed(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req, types::Wallet& wallet) {
  std::string body;
  if (!ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return DecodeWithWallet(ctx, b, req, wallet); })) {
    return false;
  }
  auto& br = req.BaseReq_;
  br = framework::types::rest::NewBaseReq(br.From, br.Memo, br.ChainID, br.Gas, br.GasAdjustment, br.AccountNumber,
                                          br.Sequence, br.Fees, br.GasPrices, br.Simulate);
  return br.ValidateBasic(w);
}

// A message's stateless checks; a check that raises counts as a refusal.
bool Valid(const ft::Msg& msg) {
  try {
    return msg.ValidateBasic().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The text of a JSON answer that stands for "nothing": empty, null, {} or [].
bool EmptyAnswer(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return text.empty();
  return j.is_null() || (j.is_object() && j.empty()) || (j.is_array() && j.empty()) ||
         (j.is_string() && j.get<std::string>().empty());
}

void Broadcast(ResponseWriter& w, const CLIContext& ctx, const Services& s, const BaseReq& br,
               std::vector<ft::MsgPtr> msgs, const types::Wallet& wallet, const char* failLog = nullptr) {
  auto out = writegeneratestdtxresponsesign(w, ctx, s, br, std::move(msgs), wallet.FromName, wallet.Passphrase);
  if (failLog && !out.answered && out.error) Log()->Error(failLog, {"err", *out.error});
  AnswerTx(w, ctx, out);
}

// The stateless checks of the route's one message (400 "valid chain request error"), then the
// transaction call.
void CheckAndBroadcast(ResponseWriter& w, const CLIContext& ctx, const Services& s, const BaseReq& br,
                       const ft::MsgPtr& msg, const types::Wallet& wallet, const char* failLog = nullptr) {
  if (!Valid(*msg)) return WriteError(w, 400, ChainStructInvalidError);
  Broadcast(w, ctx, s, br, {msg}, wallet, failLog);
}

ft::AccAddress AsAccount(const ft::ValAddress& v) { return ft::AccAddress(platform::Bytes(v.Bytes().begin(), v.Bytes().end())); }
ft::ValAddress AsValidator(const ft::AccAddress& a) { return ft::ValAddress(platform::Bytes(a.Bytes().begin(), a.Bytes().end())); }

// The number of unbonding entries of the pair ("no unbonding delegation found" counts none).
platform::Result<size_t> queryValidatorUnbonddelegations(const CLIContext& ctx, const ft::AccAddress& del,
                                                         const ft::ValAddress& val) {
  auto res = QueryJSON(ctx, "custom/staking/unbondingDelegation", st::QueryBondsParams{del, val});
  if (!res) {
    if (res.error().Text() == kNoUnbonding) return size_t(0);
    return std::unexpected(res.error());
  }
  auto j = nlohmann::json::parse(*res, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::Err("failed to decode unbonding delegation");
  if (!j.contains("entries") || j["entries"].is_null()) return size_t(0);
  if (!j["entries"].is_array()) return platform::Err("failed to decode unbonding delegation entries");
  return j["entries"].size();
}

// The shares text of the pair's delegation.
platform::Result<std::string> queryDelegatordDetail(const CLIContext& ctx, const ft::AccAddress& del,
                                                    const ft::ValAddress& val) {
  auto res = QueryJSON(ctx, "custom/staking/delegation", st::QueryBondsParams{del, val});
  if (!res) return std::unexpected(res.error());
  auto j = nlohmann::json::parse(*res, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::Err("failed to decode delegation");
  if (!j.contains("shares") || !j["shares"].is_string()) return std::string();
  return j["shares"].get<std::string>();
}

}  // namespace

// --- Validator creation.

Handler validatorsCreate(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    CreateValidatorReq req;
    types::Wallet wallet;
    if (!ReadAsReceived(w, r, ctx, req, wallet)) return;
    auto pub = ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeConsPub, req.ValidatorPubAddress);
    if (!pub) return WriteError(w, 400, ParseValitorError);
    auto coin = ft::ParseCoin(req.Amount);
    if (!coin) return WriteError(w, 400, ParseCoinError);
    if (auto refusal = CheckPrice(req.Amount); !refusal.empty()) return WriteError(w, 400, refusal);
    if (coin->Amount.LT(ft::Int::NewInt(kMinSelfBond))) return WriteError(w, 400, ValidatorMortgMinAmount);
    const auto& d = req.Description_;
    st::Description desc{d.Moniker, d.Identity, d.Website, d.SecurityContact, d.Details};
    if (auto ok = desc.EnsureLength(); !ok) {
      Log()->Error("创建验证器描述信息长度不满足条件", {"err", ok.error().Text()});
      return WriteError(w, 400, ValidatorDescriptionError);
    }
    auto del = ft::AccAddressFromBech32(req.DelegatorAddress);
    if (!del) return WriteError(w, 400, ParseAccountError);
    // The balance must cover the bond and the first fee; a fee in another denomination than the
    // bond's is left to the chain's fee check.
    ft::Coin needed = *coin;
    if (!req.BaseReq_.Fees.empty()) {
      try {
        auto fee = ft::FormatStand2Coin(req.BaseReq_.Fees[0]);
        if (fee.Denom == needed.Denom) needed = needed.Add(fee);
      } catch (const std::exception&) {
        return WriteError(w, 400, ParseCoinError);
      }
    }
    if (auto [enough, text] = judgeBalance(ctx, req.DelegatorAddress, needed); !enough) return WriteError(w, 400, text);

    const ft::ValAddress operatorAddr = AsValidator(*del);
    auto byOperator = QueryJSON(ctx, "custom/staking/validator", st::QueryValidatorParams{operatorAddr});
    if (!byOperator && !Contains(byOperator.error().Text(), kValidatorNotFound)) {
      Log()->Error("查询验证器失败", {"err", byOperator.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    if (byOperator && !EmptyAnswer(*byOperator)) return WriteError(w, 404, ValidatorExist);
    const auto consBytes = (*pub)->Address();
    const ft::ConsAddress cons(platform::Bytes(consBytes.begin(), consBytes.end()));
    auto byCons = QueryJSON(ctx, "custom/staking/validatorByConsAddress", st::QueryValidatorByConsAddressParams{cons});
    if (!byCons && !Contains(byCons.error().Text(), kValidatorNotFound)) {
      Log()->Error("依据共识地址查询验证器失败", {"err", byCons.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    if (byCons && !EmptyAnswer(*byCons)) return WriteError(w, 404, ValidatorConsExist);

    auto msg = std::make_shared<types::MsgCopyrightCreateValidator>();
    msg->Description_ = req.Description_;
    msg->Commission = req.Commission;
    msg->MinSelfDelegation = req.MinSelfDelegation;
    msg->DelegatorAddress = *del;
    msg->ValidatorAddress = operatorAddr;
    msg->PubKey = *pub;
    msg->Value = *coin;
    CheckAndBroadcast(w, ctx, *s, req.BaseReq_, msg, wallet);
  };
}

// --- Delegation and undelegation.

Handler validatorDelegation(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    DelegateRestRequest req;
    types::Wallet wallet;
    if (!ReadAsReceived(w, r, ctx, req, wallet)) return;
    auto bond = ReadBond(w, req, req.Amount);
    if (!bond) return;
    auto msg = std::make_shared<types::MsgCopyrightDelegate>();
    msg->DelegatorAddress = bond->delegator;
    msg->ValidatorAddress = bond->validator;
    msg->Amount = bond->quantity;
    if (!Valid(*msg)) return WriteError(w, 400, ChainStructInvalidError);
    if (auto [enough, text] = judgeBalance(ctx, req.DelegatorAddress, ft::NewCoin("kqz", bond->quantity.TruncateInt()));
        !enough) {
      return WriteError(w, 400, text);
    }
    if (req.BaseReq_.From != req.DelegatorAddress) return WriteError(w, 401, DelegatorNotValid);
    Broadcast(w, ctx, *s, req.BaseReq_, {msg}, wallet, "委托广播失败");
  };
}

Handler validatorUnbondingDelegations(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    DelegateRestRequest req;
    types::Wallet wallet;
    if (!ReadAsReceived(w, r, ctx, req, wallet)) return;
    auto bond = ReadBond(w, req, req.Shares);
    if (!bond) return;
    auto entries = queryValidatorUnbonddelegations(ctx, bond->delegator, bond->validator);
    if (!entries) {
      Log()->Error("解绑列表获取失败", {"err", entries.error().Text()});
      return WriteError(w, 500, entries.error().Text());
    }
    if (*entries >= kMaxUnbondingEntries) return WriteError(w, 500, MaxUnbondingDelegationEntriesError);
    auto msg = std::make_shared<types::MsgCopyrightUndelegate>();
    msg->DelegatorAddress = bond->delegator;
    msg->ValidatorAddress = bond->validator;
    msg->Shares = bond->quantity;
    if (!Valid(*msg)) return WriteError(w, 400, ChainStructInvalidError);
    if (req.BaseReq_.From != req.DelegatorAddress) return WriteError(w, 401, DelegatorNotValid);
    Broadcast(w, ctx, *s, req.BaseReq_, {msg}, wallet);
  };
}

// --- Unjail. Every check looks at the validator of the path, the one the message unjails: its
// operator must be the sender, it must be jailed, and the sender must hold a delegation to it.
// (The node's own validator has no part in it: an operator may ask any node to send its unjail.)

Handler validatorUnjail(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    BaseReqOnly req;
    types::Wallet wallet;
    if (!ReadAsReceived(w, r, ctx, req, wallet)) return;
    auto val = ft::ValAddressFromBech32(Var(r, "validatorAddr"));
    if (!val) return WriteError(w, 500, ParseAccountError);
    auto from = ft::AccAddressFromBech32(req.BaseReq_.From);
    if (!from) return WriteError(w, 400, ParseAccountError);
    if (!std::ranges::equal(from->Bytes(), val->Bytes())) return WriteError(w, 401, NotValidatorOwnAddrError);

    auto record = QueryJSON(ctx, "custom/staking/validator", st::QueryValidatorParams{*val});
    if (!record && !Contains(record.error().Text(), kValidatorNotFound)) {
      Log()->Error("查询验证器操作地址失败", {"err", record.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    auto j = nlohmann::json::parse(record ? *record : std::string(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || (j.contains("jailed") && !j["jailed"].is_boolean()) ||
        (j.contains("operator_address") && !j["operator_address"].is_string())) {
      Log()->Error("查询验证器失败", {"err", record ? "cannot decode " + *record : record.error().Text()});
      return WriteError(w, 404, QueryChainInforError);
    }
    if (j.value("operator_address", std::string()).empty()) return WriteError(w, 400, ValidatorNotExist);
    if (!j.value("jailed", false)) return WriteError(w, 400, ValidatorUnJail);

    auto shares = queryDelegatordDetail(ctx, *from, *val);
    if (!shares) {
      if (shares.error().Text() == kNoDelegation) return WriteError(w, 400, UnjailAccountNOtDelegation);
      return WriteError(w, 400, shares.error().Text());
    }
    auto amount = ft::Dec::NewDecFromStr(*shares);
    if (!amount) return WriteError(w, 400, amount.error().Text());
    if (amount->IsZero()) return WriteError(w, 400, UnjailAccountNOtDelegation);

    auto msg = std::make_shared<types::MsgUnjail>();
    msg->ValidatorAddr = *val;
    CheckAndBroadcast(w, ctx, *s, req.BaseReq_, msg, wallet);
  };
}

// --- Reward and commission withdrawal.

Handler getDistributionReward(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    BaseReqOnly req;
    types::Wallet wallet;
    if (!ReadTrimmed(w, r, ctx, req, wallet)) return;
    const std::string delText = Var(r, "delegatorAddr");
    const std::string valText = Var(r, "validatorAddr");
    auto val = ft::ValAddressFromBech32(valText);
    if (!val) return WriteError(w, 400, val.error().Text());
    auto del = ft::AccAddressFromBech32(delText);
    if (!del) return WriteError(w, 400, del.error().Text());
    auto pending = queryValidatorRewardStandardCoin(ctx, delText, valText);
    if (pending.err) return WriteError(w, 400, pending.err->Text());
    Log()->Error("11 验证器操作奖励:", {"commission", pending.commission.Amount, "验证器委托奖励", pending.reward.Amount});
    auto nothing = [](const std::string& amount) { return amount.empty() || amount == "0"; };
    if (nothing(pending.commission.Amount) && nothing(pending.reward.Amount)) {
      return WriteError(w, 500, "There is no reward to receive");
    }
    std::vector<ft::MsgPtr> msgs;
    if (!nothing(pending.reward.Amount)) {
      Log()->Error("领取委托奖励...");
      auto msg = std::make_shared<types::MsgCopyrightWithdrawDelegatorReward>();
      msg->DelegatorAddress = *del;
      msg->ValidatorAddress = *val;
      if (auto ok = msg->ValidateBasic(); !ok) {
        Log()->Error("领取验证器委托奖励失败", {"err", ok.error().Text()});
        return WriteError(w, 500, ChainStructInvalidError);
      }
      msgs.push_back(msg);
    }
    if (AsValidator(*del).String() == valText && !nothing(pending.commission.Amount)) {
      Log()->Error("领取验证器操作奖励...");
      if (val->Empty()) {
        Log()->Error("验证器操作奖励失败", {"err", "empty validator address"});
        return WriteError(w, 500, ChainStructInvalidError);
      }
      auto msg = std::make_shared<types::MsgCopyrightWithdrawValidatorCommission>();
      msg->ValidatorAddress = *val;
      msgs.push_back(msg);
    }
    Broadcast(w, ctx, *s, req.BaseReq_, std::move(msgs), wallet);
  };
}

Handler delegatorRewards(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    BaseReqOnly req;
    types::Wallet wallet;
    if (!ReadTrimmed(w, r, ctx, req, wallet)) return;
    auto del = ft::AccAddressFromBech32(Var(r, "delegatorAddr"));
    if (!del) return WriteError(w, 400, ParseAccountError);
    auto val = ft::ValAddressFromBech32(Var(r, "validatorAddr"));
    if (!val) return WriteError(w, 400, ParseValdatorAddrError);
    auto msg = std::make_shared<types::MsgCopyrightWithdrawDelegatorReward>();
    msg->DelegatorAddress = *del;
    msg->ValidatorAddress = *val;
    if (!Valid(*msg)) return WriteError(w, 500, ChainStructInvalidError);
    Broadcast(w, ctx, *s, req.BaseReq_, {msg}, wallet, "领取委托奖励失败");
  };
}

Handler validatorsRewards(CLIContext ctx, ServicesPtr s) {
  return [ctx, s](Request& r, ResponseWriter& w) {
    BaseReqOnly req;
    types::Wallet wallet;
    if (!ReadTrimmed(w, r, ctx, req, wallet)) return;
    auto val = ft::ValAddressFromBech32(Var(r, "validatorAddr"));
    if (!val) return WriteError(w, 400, ParseValitorError);
    auto reward = std::make_shared<types::MsgCopyrightWithdrawDelegatorReward>();
    reward->DelegatorAddress = AsAccount(*val);
    reward->ValidatorAddress = *val;
    if (val->Empty() || !Valid(*reward)) {
      Log()->Error("验证器领取奖励失败", {"err", val->Empty() ? "empty validator address" : "invalid withdrawal"});
      return WriteError(w, 500, ChainStructInvalidError);
    }
    auto commission = std::make_shared<types::MsgCopyrightWithdrawValidatorCommission>();
    commission->ValidatorAddress = *val;
    Broadcast(w, ctx, *s, req.BaseReq_, {commission, reward}, wallet);
  };
}

}  // namespace chain::node::client::rest
