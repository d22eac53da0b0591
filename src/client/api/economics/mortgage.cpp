// Copyright mortgages: the mortgage of a published resource (its fee is price × mining stage ×
// 0.002, computed exactly), the stage for a price, and the account's mortgages and their
// redemptions.
#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/copyright.h"
#include "client/chain/resource.h"
#include "client/db/user/user_db.h"
#include "platform/json/record.h"
#include "util/decimal/decimal.h"

namespace client::api::economics {

namespace pj = platform::json;
namespace dec = ::util::decimal;

namespace {

struct CopyrightMortgageReq : ReqLoginBase {
  std::string DataHash, Pwd;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("data_hash", &CopyrightMortgageReq::DataHash).Required(),
                                       form::Field("pwd", &CopyrightMortgageReq::Pwd).Required()));
  }
};

struct MortgStateReq : ReqLoginBase {
  std::string CopyrightPrice;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("copyright_price", &MortgStateReq::CopyrightPrice).Required()));
  }
};

struct ReleaseReq : ReqLoginBase {
  std::string TxHash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("tx_hash", &ReleaseReq::TxHash).Required()));
  }
};

struct MortgageRateRes {
  std::string stage, amount, mortg_status;
  static constexpr auto JsonFields() {
    return pj::Fields("contract.MortgageRateRes", pj::Field("stage", &MortgageRateRes::stage),
                      pj::Field("amount", &MortgageRateRes::amount),
                      pj::Field("mortg_status", &MortgageRateRes::mortg_status));
  }
};

template <class T>
struct ListRes {
  int64_t total = 0;
  int64_t per_page = 0;
  std::optional<std::vector<T>> data;
  static constexpr auto JsonFields() {
    return pj::Fields("contract.ListRes", pj::Field("total", &ListRes::total),
                      pj::Field("per_page", &ListRes::per_page), pj::Field("data", &ListRes::data));
  }
};

void CopyrightMortgage(const Services& s, http::Request& req, http::ResponseWriter& w) {
  CopyrightMortgageReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto cp = chain::CopyrightQuery(**b, rec.DataHash);
  if (!cp) return ErrorRes(w, cp.error());
  if (cp->datahash.empty()) return ErrorRes(w, ecode::DataHashNotExistErr.AsError());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto row = db->GetContribute(rec.DataHash);
  if (!row) return ErrorRes(w, ecode::DbErr.AsError());
  const std::string contribution = *row ? (*row)->ContributeList : cp->creator + ":1000";
  auto price = dec::NewDecimalFromString(cp->price);
  const dec::Decimal p = price ? *price : dec::New(0, 0);
  auto stage_res = chain::GetCopyrightMortgage(**b, cp->price);
  if (!stage_res) return ErrorRes(w, stage_res.error());
  auto stage = dec::NewDecimalFromString(stage_res->mortgage_stage);
  if (!stage) return ErrorRes(w, stage.error());
  const std::string fee = PlainDecimal(p.Mul(*stage).Mul(dec::New(2, -3)));
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::RewardMortgage(**b, rec.DataHash, rec.User.Address, rec.User.Name, rec.Pwd, contribution, fee);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 14, "版权抵押", rec.DataHash);
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void GetCopyrightMortgageRate(const Services& s, http::Request& req, http::ResponseWriter& w) {
  MortgStateReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::GetCopyrightMortgage(**b, rec.CopyrightPrice);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, MortgageRateRes{res->mortgage_stage, res->mortgage_amount, res->mortgage_status});
}

void CopyrightMortgageList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReqLoginBase rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::GetCopyrightList(**b, rec.User.Address, static_cast<int>(rec.Page), static_cast<int>(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SuccessRes(w, ListRes<chain::CopyrightListRes>{page->total, rec.PageSize, std::move(page->rows)});
}

void CopyrightReleaseList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ReleaseReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::GetCopyrightReleaseList(**b, rec.TxHash, static_cast<int>(rec.Page), static_cast<int>(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SuccessRes(w, ListRes<chain::CopyrightReleaseRes>{page->total, rec.PageSize, std::move(page->rows)});
}

}  // namespace

void AddMortgageHandlers(HandlerSet& set, const Services& s) {
  set.Add("contract", "CopyrightMortgage", Bind<CopyrightMortgage>(s));
  set.Add("contract", "GetCopyrightMortgageRate", Bind<GetCopyrightMortgageRate>(s));
  set.Add("contract", "CopyrightMortgageList", Bind<CopyrightMortgageList>(s));
  set.Add("contract", "CopyrightReleaseList", Bind<CopyrightReleaseList>(s));
}

}  // namespace client::api::economics
