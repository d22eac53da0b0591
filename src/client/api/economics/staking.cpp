// The staking routes: delegate, undelegate and withdraw rewards (each answered with the id of a
// watch task), their previews, the sums and the paged histories. Nothing is signed here: the
// chain REST server keeps the keys. Passwords go to the bridge only.
#include <nlohmann/json.hpp>

#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/staking.h"
#include "framework/types/stand_coin.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "util/decimal/decimal.h"

namespace client::api::economics {

namespace pj = platform::json;
namespace dec = ::util::decimal;

namespace {

struct MortgageReq : ReqLoginBase {
  std::string ValidatorAddress, Amount, Pwd;
  static constexpr auto FormFields() {
    using R = MortgageReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("validator_address", &R::ValidatorAddress).Required(),
                                       form::Field("amount", &R::Amount).Required(),
                                       form::Field("pwd", &R::Pwd).Required()));
  }
};

struct PreviewReq : ReqLoginBase {
  std::string ValidatorAddress, Amount;
  static constexpr auto FormFields() {
    using R = PreviewReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("validator_address", &R::ValidatorAddress).Required(),
                                       form::Field("amount", &R::Amount).Required()));
  }
};

struct RewardReq : ReqLoginBase {
  std::string OpAddress, Pwd;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("op_address", &RewardReq::OpAddress).Required(),
                                       form::Field("pwd", &RewardReq::Pwd).Required()));
  }
};

struct UnReceivedReq : ReqLoginBase {
  std::string OpAddress;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("op_address", &UnReceivedReq::OpAddress).Required()));
  }
};

struct DetailReq : ReqLoginBase {
  std::string ValidatorAddress;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("validator_address", &DetailReq::ValidatorAddress).Required()));
  }
};

struct SummaryDataReq : ReqLoginBase {
  std::string ValidatorAddress;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("validator", &SummaryDataReq::ValidatorAddress).Required()));
  }
};

struct ListReq : ReqLoginBase {
  std::string ValidatorAddress;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("validator_address", &ListReq::ValidatorAddress)));
  }
};

template <class T>
struct ListRes {
  int64_t total = 0;
  int64_t per_page = 0;
  std::optional<std::vector<T>> data;
  static constexpr auto JsonFields() {
    return pj::Fields("staking.ListRes", pj::Field("total", &ListRes::total), pj::Field("per_page", &ListRes::per_page),
                      pj::Field("data", &ListRes::data));
  }
};

struct ValidatorsAddrsRes {
  std::optional<std::vector<std::string>> data;
  static constexpr auto JsonFields() {
    return pj::Fields("staking.ValidatorsAddrsRes", pj::Field("data", &ValidatorsAddrsRes::data));
  }
};

// The reward guard: a new delegation settles the pending reward, so it must be withdrawn first.
// The chain answers two entries, the second being the delegator's unclaimed delegation reward;
// an answer without it cannot be judged and delegates nothing.
platform::Result<void> RewardGuard(const std::vector<chain::UnReceiveValidatorRewardRes>& rewards) {
  if (rewards.size() < 2) return std::unexpected(ecode::CallChainErr.AsError());
  const auto& e = rewards[1];
  if (e.amount != "0") {
    return std::unexpected(platform::Error("POS委托奖励" + e.amount + e.denom + "未领取,如果直接抵押奖励会清空"));
  }
  return {};
}

void Mortgage(const Services& s, http::Request& req, http::ResponseWriter& w) {
  MortgageReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto rewards = chain::UnReceivedReward(**b, rec.ValidatorAddress, rec.User.Address);
  if (!rewards) return ErrorRes(w, rewards.error());
  if (auto r = RewardGuard(*rewards); !r) return ErrorRes(w, r.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::Delegation(**b, rec.User.Address, rec.User.Name, rec.Pwd, rec.Amount, rec.ValidatorAddress);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 9, "股权抵押");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void Redeem(const Services& s, http::Request& req, http::ResponseWriter& w) {
  MortgageReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::UnDelegation(**b, rec.User.Address, rec.User.Name, rec.Pwd, rec.Amount, rec.ValidatorAddress);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 10, "股权赎回");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void Reward(const Services& s, http::Request& req, http::ResponseWriter& w) {
  RewardReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::GetReward(**b, rec.OpAddress, rec.User.Address, rec.User.Name, rec.Pwd);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 8, "股权抵押领取奖励");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void MortgagePreview(const Services& s, http::Request& req, http::ResponseWriter& w) {
  PreviewReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::DelegationPreview(**b, rec.User.Address, rec.ValidatorAddress, rec.Amount);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, *res);
}

void RedeemPreview(const Services& s, http::Request& req, http::ResponseWriter& w) {
  PreviewReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::UnDelegationPreview(**b, rec.User.Address, rec.ValidatorAddress, rec.Amount);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, *res);
}

void MortgageDetail(const Services& s, http::Request& req, http::ResponseWriter& w) {
  DetailReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::GetDelegationsDetail(**b, rec.ValidatorAddress, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  SuccessOrdered(w, *res);
}

void PosMinerReportForm(const Services& s, http::Request& req, http::ResponseWriter& w) {
  SummaryDataReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::GetPosMinerReportForm(**b, rec.ValidatorAddress, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  SuccessOrdered(w, *res);
}

void UnReceivedRewardRoute(const Services& s, http::Request& req, http::ResponseWriter& w) {
  UnReceivedReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::UnReceivedReward(**b, rec.OpAddress, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, std::optional<std::vector<chain::UnReceiveValidatorRewardRes>>(std::move(*res)));
}

void RewardSumRoute(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ListReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::RewardSum(**b, rec.User.Address, rec.ValidatorAddress);
  if (res.error) return ErrorRes(w, *res.error);
  SuccessRes(w, res.total);
}

void ValidatorsByDelegator(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryValidatorsByDelAddr(**b, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, ValidatorsAddrsRes{std::move(res->rows)});
}

template <class T, platform::Result<chain::Page<T>> (*Query)(const chain::Bridge&, const std::string&,
                                                            const std::string&, int, int)>
void PagedList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ListReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto res = Query(**b, rec.User.Address, rec.ValidatorAddress, static_cast<int>(rec.Page),
                   static_cast<int>(rec.PageSize));
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, ListRes<T>{res->total, rec.PageSize, std::move(res->rows)});
}

// The sum of the decimal texts found at `pick` in each element of the JSON list `result`; a
// text that is not a decimal adds nothing. Exact: nothing is cut off.
template <class Pick>
dec::Decimal SumOf(const std::string& result, Pick pick) {
  dec::Decimal sum = dec::New(0, 0);
  auto j = nlohmann::json::parse(result, nullptr, false);
  if (!j.is_array()) return sum;
  for (const auto& e : j) pick(e, [&](const nlohmann::json& v) {
      if (!v.is_string()) return;
      if (auto d = dec::NewDecimalFromString(v.get<std::string>())) sum = sum.Add(*d);
    });
  return sum;
}

void MortgageSum(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::DelegationSum(**b, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  auto sum = SumOf(res->result.text, [](const nlohmann::json& e, const auto& add) {
    if (e.is_object() && e.contains("balance") && e["balance"].is_object() && e["balance"].contains("amount")) {
      add(e["balance"]["amount"]);
    }
  });
  // The staking query writes balances in standard units; the sum is answered in base units.
  SuccessRes(w, PlainDecimal(sum.Mul(framework::types::StandCoinRatio())));
}

void RedeemSum(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::UnDelegationSum(**b, rec.User.Address);
  if (!res) return ErrorRes(w, res.error());
  auto sum = SumOf(res->result.text, [](const nlohmann::json& u, const auto& add) {
    if (!u.is_object() || !u.contains("entries") || !u["entries"].is_array()) return;
    for (const auto& e : u["entries"]) {
      if (e.is_object() && e.contains("balance")) add(e["balance"]);
    }
  });
  SuccessRes(w, PlainDecimal(sum));
}

}  // namespace

void AddStakingHandlers(HandlerSet& set, const Services& s) {
  set.Add("staking", "Mortgage", Bind<Mortgage>(s));
  set.Add("staking", "MortgagePreview", Bind<MortgagePreview>(s));
  set.Add("staking", "MortgageSum", Bind<MortgageSum>(s));
  set.Add("staking", "MortgageList", Bind<PagedList<chain::SingleDelegation, chain::GetDelegationList>>(s));
  set.Add("staking", "MortgageDetail", Bind<MortgageDetail>(s));
  set.Add("staking", "SlashList", Bind<PagedList<chain::SingleDelegationSlash, chain::GetDelegationSlashList>>(s));
  set.Add("staking", "QueryValidatorsByDelAddr", Bind<ValidatorsByDelegator>(s));
  set.Add("staking", "Redeem", Bind<Redeem>(s));
  set.Add("staking", "RedeemPreview", Bind<RedeemPreview>(s));
  set.Add("staking", "RedeemSum", Bind<RedeemSum>(s));
  set.Add("staking", "RedeemList", Bind<PagedList<chain::SingleUnDelegation, chain::GetUnDelegationList>>(s));
  set.Add("staking", "Reward", Bind<Reward>(s));
  set.Add("staking", "UnReceivedReward", Bind<UnReceivedRewardRoute>(s));
  set.Add("staking", "RewardSum", Bind<RewardSumRoute>(s));
  set.Add("staking", "RewardList", Bind<PagedList<chain::RewardRecord, chain::RewardList>>(s));
  set.Add("staking", "PosMinerReportForm", Bind<PosMinerReportForm>(s));
}

}  // namespace client::api::economics
