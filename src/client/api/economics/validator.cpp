// The local node's validator: its identity and minimum stake, creation, the state and signing
// record of any validator, and release from jail.
#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include <nlohmann/json.hpp>

#include "client/chain/copyright.h"
#include "platform/json/value.h"

namespace client::api::economics {

namespace {

constexpr size_t kMaxRemarkBytes = 3000;

struct CreateValidatorReq : ReqLoginBase {
  std::string PubAddress, TokenName, Amount, Pwd, Name, Authority, SiteUrl, Contact, Remark;
  static constexpr auto FormFields() {
    using R = CreateValidatorReq;
    return std::tuple_cat(
        ReqBase::FormFields(),
        form::Fields(form::Field("pub_address", &R::PubAddress).Required(),
                     form::Field("token_name", &R::TokenName).Required(), form::Field("amount", &R::Amount).Required(),
                     form::Field("pwd", &R::Pwd).Required(), form::Field("name", &R::Name).Required(),
                     form::Field("authority", &R::Authority).Required(),
                     form::Field("site_url", &R::SiteUrl).Required(), form::Field("contact", &R::Contact).Required(),
                     form::Field("remark", &R::Remark).Required()));
  }
  platform::Result<void> IsValid() const {
    if (Remark.size() > kMaxRemarkBytes) return std::unexpected(ecode::RemarkLenError.AsError());
    return {};
  }
};

struct ValidatorInfoReq : ReqLoginBase {
  std::string Address;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("address", &ValidatorInfoReq::Address).Required()));
  }
};

struct ValidatorSignInfoReq : ReqLoginBase {
  std::string PubAddress;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("pub_address", &ValidatorSignInfoReq::PubAddress).Required()));
  }
};

struct ValidatorUnJailReq : ReqLoginBase {
  std::string OpAddress, Pwd;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("op_address", &ValidatorUnJailReq::OpAddress).Required(),
                                       form::Field("pwd", &ValidatorUnJailReq::Pwd).Required()));
  }
};

void ValidatorInfo(const Services& s, http::Request&, http::ResponseWriter& w) {
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryNodeInfo(**b);
  if (!res) {
    s.Log().Error("validator info", {{"err", res.error().Text()}});
    return ErrorRes(w, res.error());
  }
  SuccessRes(w, *res);
}

void ValidatorMortgage(const Services& s, http::Request&, http::ResponseWriter& w) {
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryNodeMortgage(**b);
  if (!res) {
    s.Log().Error("validator minimum stake", {{"err", res.error().Text()}});
    return ErrorRes(w, res.error());
  }
  SuccessRes(w, *res);
}

void CreateValidator(const Services& s, http::Request& req, http::ResponseWriter& w) {
  CreateValidatorReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  chain::CreateValidatorReq c{rec.User.Address, rec.PubAddress, rec.TokenName, rec.Amount,  rec.User.Name, rec.Pwd,
                              rec.Name,         rec.Authority,  rec.SiteUrl,   rec.Contact, rec.Remark};
  auto tx = chain::CreateValidator(**b, c);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 15, "创建验证器");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

// The framework's {height, result} answer as the front-end reads it: the result under
// `result_key`, and in a validator's state the commission under "Commission" (its place kept).
void WriteHeightResult(http::ResponseWriter& w, const chain::HeightResult& r, const std::string& result_key) {
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(r.result.text, nullptr, false);
  if (result.is_discarded()) result = nullptr;
  if (result.is_object() && result.contains("commission")) {
    nlohmann::ordered_json renamed = nlohmann::ordered_json::object();
    for (auto& [k, v] : result.items()) renamed[k == "commission" ? "Commission" : k] = v;
    result = std::move(renamed);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["height"] = r.height;
  out[result_key] = std::move(result);
  SuccessOrdered(w, out);
}

void QueryValidatorInfo(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ValidatorInfoReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryValidatorInfor(**b, rec.Address);
  if (!res) {
    s.Log().Error("validator state", {{"err", res.error().Text()}});
    return ErrorRes(w, res.error());
  }
  WriteHeightResult(w, *res, "result");
}

void QueryValidatorSignInfo(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ValidatorSignInfoReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryValidatorSignInfor(**b, rec.PubAddress);
  if (!res) {
    s.Log().Error("validator signing record", {{"err", res.error().Text()}});
    return ErrorRes(w, res.error());
  }
  WriteHeightResult(w, *res, "Result");
}

void ValidatorUnJail(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ValidatorUnJailReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::UnJailValidator(**b, rec.User.Address, rec.OpAddress, rec.User.Name, rec.Pwd);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 16, "解禁POS矿工");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

}  // namespace

void AddValidatorHandlers(HandlerSet& set, const Services& s) {
  set.Add("pos", "ValidatorInfo", Bind<ValidatorInfo>(s));
  set.Add("pos", "ValidatorMortgage", Bind<ValidatorMortgage>(s));
  set.Add("pos", "CreateValidator", Bind<CreateValidator>(s));
  set.Add("pos", "QueryValidatorInfo", Bind<QueryValidatorInfo>(s));
  set.Add("pos", "QueryValidatorSignInfo", Bind<QueryValidatorSignInfo>(s));
  set.Add("pos", "ValidatorUnJail", Bind<ValidatorUnJail>(s));
}

}  // namespace client::api::economics
