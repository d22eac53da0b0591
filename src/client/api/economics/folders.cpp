// Folders of resources, kept by the chain REST server per account: each route relays the
// server's answer. The last route finds the account's finished download of a resource locally.
#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/copyright.h"
#include "client/db/user/user_db.h"
#include "util/trerr/trerr.h"

namespace client::api::economics {

namespace {

struct CreateDirReq : ReqLoginBase {
  std::string Name, ParentId, IsBuy;
  static constexpr auto FormFields() {
    using R = CreateDirReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("name", &R::Name).Required(),
                                       form::Field("parent_id", &R::ParentId).Default("0"),
                                       form::Field("is_buy", &R::IsBuy).Default("0")));
  }
};

struct ModifyDirReq : ReqLoginBase {
  std::string Name, Uid;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("name", &ModifyDirReq::Name).Required(),
                                                              form::Field("uid", &ModifyDirReq::Uid).Required()));
  }
};

struct MoveDirReq : ReqLoginBase {
  std::string ClassifyId, ToClassifyId, CopyrightId, IsBuy;
  static constexpr auto FormFields() {
    using R = MoveDirReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("classify_id", &R::ClassifyId),
                                       form::Field("to_classify_id", &R::ToClassifyId).Required(),
                                       form::Field("copyright_id", &R::CopyrightId),
                                       form::Field("is_buy", &R::IsBuy).Default("0")));
  }
};

struct ListAndClassifyReq : ReqLoginBase {
  std::string Uid, SortType;
  int64_t IsBuy = 0;
  static constexpr auto FormFields() {
    using R = ListAndClassifyReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("uid", &R::Uid).Default("0").Required(),
                                       form::Field("sort_type", &R::SortType), form::Field("is_buy", &R::IsBuy)));
  }
};

struct QueryCopyrightTaskReq : ReqLoginBase {
  std::string DataHash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("data_hash", &QueryCopyrightTaskReq::DataHash).Required()));
  }
};

// Status "1" answers the server's data unchanged (null as {}); anything else its message,
// translated.
void Relay(http::ResponseWriter& w, const platform::Result<chain::RestApi>& res) {
  if (!res) return ErrorRes(w, res.error());
  if (res->status != "1") return ErrorRes(w, ::util::trerr::TransError(res->message));
  const std::string& data = res->data.text;
  SuccessRaw(w, data.empty() || data == "null" ? "{}" : data);
}

void CreateDir(const Services& s, http::Request& req, http::ResponseWriter& w) {
  CreateDirReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  Relay(w, chain::CreateDir(**b, rec.User.Address, rec.Name, rec.ParentId, rec.IsBuy));
}

void ModifyDir(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ModifyDirReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  Relay(w, chain::ModifyDir(**b, rec.User.Address, rec.Name, rec.Uid));
}

void DeleteDir(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ModifyDirReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  Relay(w, chain::DeleteDir(**b, rec.User.Address, rec.Name, rec.Uid));
}

// An id of the folder routes: empty (none) or the decimal uid the listing shows.
bool IsIdText(std::string_view s) {
  if (s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void MoveCopyright(const Services& s, http::Request& req, http::ResponseWriter& w) {
  MoveDirReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  // The folders and the resource are named by their uids; anything else (a data hash, say)
  // names nothing, and the chain server would only answer its decoder's text.
  for (std::string* id : {&rec.ClassifyId, &rec.ToClassifyId, &rec.CopyrightId, &rec.IsBuy}) {
    if (!IsIdText(*id)) return ErrorRes(w, ecode::InvalidParams.AsError());
    // An id left out or empty is 0 (the root, no resource), as the chain server reads a missing
    // member; an empty text is no number it can read.
    if (id->empty()) *id = "0";
  }
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  Relay(w, chain::MoveCopyrightClassify(**b, rec.ClassifyId, rec.ToClassifyId, rec.CopyrightId, rec.User.Address,
                                        rec.IsBuy));
}

void QueryCopyrightListAndClassify(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ListAndClassifyReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto res = chain::QueryCopyrightListAndClassify(**b, rec.User.Address, rec.Uid, std::to_string(rec.Page),
                                                  std::to_string(rec.PageSize), std::to_string(rec.IsBuy),
                                                  rec.SortType);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, *res);
}

void QueryCopyrightTask(const Services& s, http::Request& req, http::ResponseWriter& w) {
  QueryCopyrightTaskReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  const db::user::UserDb* db = s.Db();
  if (db == nullptr) return ErrorRes(w, ecode::DbErr.AsError());
  auto t = db->GetTaskByHashAndAccount(rec.User.Address, rec.DataHash);
  if (!t) return ErrorRes(w, t.error());
  if (*t && !(*t)->TaskId.empty()) return SuccessRes(w, (*t)->TaskId);
  ErrorRes(w, ecode::TaskNotExistErr.AsError());
}

}  // namespace

void AddFolderHandlers(HandlerSet& set, const Services& s) {
  set.Add("classify", "CreateDir", Bind<CreateDir>(s));
  set.Add("classify", "ModeifyDir", Bind<ModifyDir>(s));
  set.Add("classify", "DeleteDir", Bind<DeleteDir>(s));
  set.Add("classify", "MoveCopyright", Bind<MoveCopyright>(s));
  set.Add("classify", "QueryCopyrightListAndClassify", Bind<QueryCopyrightListAndClassify>(s));
  set.Add("classify", "QueryCopyrightTask", Bind<QueryCopyrightTask>(s));
}

void AddEconomicsHandlers(HandlerSet& set, const Services& s) {
  AddSearchHandlers(set, s);
  AddSensitiveHandlers(set, s);
  AddPlayerHandlers(set, s);
  AddStakingHandlers(set, s);
  AddComplainHandlers(set, s);
  AddPublisherHandlers(set, s);
  AddMortgageHandlers(set, s);
  AddValidatorHandlers(set, s);
  AddFolderHandlers(set, s);
}

}  // namespace client::api::economics
