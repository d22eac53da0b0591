// Complaints against published resources: filing, the accused's answer, votes, the lists and
// the publisher's address once the chain allows it. The chain decides every transition; these
// handlers only refuse what must never be sent (a complaint against one's own resource, a
// complainant who cannot cover the publish price, an answer by anyone but the accused).
#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/account.h"
#include "client/chain/copyright.h"
#include "client/chain/resource.h"
#include "platform/json/record.h"
#include "util/decimal/decimal.h"

namespace client::api::economics {

namespace pj = platform::json;
namespace dec = ::util::decimal;

namespace {

struct ToComplainReq : ReqLoginBase {
  std::string DataHash, Author, Producer, LegalNumber, LegalTime, Content, Pwd;
  static constexpr auto FormFields() {
    using R = ToComplainReq;
    return std::tuple_cat(
        ReqBase::FormFields(),
        form::Fields(form::Field("data_hash", &R::DataHash).Required(), form::Field("author", &R::Author).Required(),
                     form::Field("producer", &R::Producer).Required(),
                     form::Field("legal_number", &R::LegalNumber).Required(),
                     form::Field("legal_time", &R::LegalTime).Required(),
                     form::Field("content", &R::Content).Required(), form::Field("pwd", &R::Pwd).Required()));
  }
};

struct ListReq : ReqLoginBase {
  std::string ComplainType;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("complain_type", &ListReq::ComplainType).Required()));
  }
};

struct InfoTxReq : ReqLoginBase {
  std::string TxHash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("tx_hash", &InfoTxReq::TxHash).Required()));
  }
};

struct ResponseReq : ReqLoginBase {
  std::string TxHash, Status, Content, Pwd;
  static constexpr auto FormFields() {
    using R = ResponseReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("tx_hash", &R::TxHash).Required(),
                                       form::Field("status", &R::Status).Required(),
                                       form::Field("content", &R::Content).Required(),
                                       form::Field("pwd", &R::Pwd).Required()));
  }
};

struct VoteListReq : ReqLoginBase {
  std::string ComplainId;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("complain_id", &VoteListReq::ComplainId).Required()));
  }
};

struct IpReq : ReqLoginBase {
  std::string ComplainId, DataHash, ComplainAccount, Pwd;
  static constexpr auto FormFields() {
    using R = IpReq;
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("complainId", &R::ComplainId), form::Field("data_hash", &R::DataHash),
                                       form::Field("complain_account", &R::ComplainAccount),
                                       form::Field("pwd", &R::Pwd).Required()));
  }
};

struct UnResponseReq : ReqLoginBase {
  std::vector<std::string> Accounts;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("accounts", &UnResponseReq::Accounts).Required()));
  }
};

template <class T>
struct ListRes {
  int64_t total = 0;
  int64_t per_page = 0;
  std::optional<std::vector<T>> data;
  static constexpr auto JsonFields() {
    return pj::Fields("complain.ListRes", pj::Field("total", &ListRes::total),
                      pj::Field("per_page", &ListRes::per_page), pj::Field("data", &ListRes::data));
  }
};

// The complainant must hold at least the resource's publish price in "kqz", compared exactly.
platform::Result<void> BalanceCovers(const std::vector<chain::Coin>& coins, const std::string& publish_price) {
  bool found = false;
  for (const auto& c : coins) {
    if (c.denom != "kqz") continue;
    found = true;
    auto have = dec::NewDecimalFromString(c.amount);
    auto need = dec::NewDecimalFromString(publish_price);
    if (!have || !need) return std::unexpected(ecode::ParseFloatErr.AsError());
    if (need->Cmp(*have) > 0) return std::unexpected(ecode::InvalidBalance.AsError());
  }
  if (!found) return std::unexpected(ecode::InvalidBalance.AsError());
  return {};
}

void Complain(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ToComplainReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto cp = chain::CopyrightQuery(**b, rec.DataHash);
  if (!cp) return ErrorRes(w, cp.error());
  if (cp->creator == rec.User.Address) return ErrorRes(w, ecode::ComplainInfoErr.AsError());
  auto bal = chain::BankBalances(**b, rec.User.Address);
  if (!bal) return ErrorRes(w, ecode::CallChainErr.AsError());
  if (auto r = BalanceCovers(bal->coins, cp->publish_price); !r) return ErrorRes(w, r.error());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  chain::ComplainReq c{rec.DataHash,  rec.Author,       rec.Producer, rec.LegalNumber,  rec.LegalTime,
                       rec.Content,   rec.User.Address, cp->creator,  rec.User.Name,    rec.Pwd};
  auto tx = chain::CopyRightComplain(**b, c);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 5, "版权申诉");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void Response(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ResponseReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto c = chain::QueryCopyrightByTxHash(**b, rec.TxHash);
  if (!c) return ErrorRes(w, c.error());
  if (c->accusedStatus != "0") return ErrorRes(w, ecode::ComplainRespondErr.AsError());
  if (c->accusedAddress != rec.User.Address) return ErrorRes(w, ecode::ComplainResponseErr.AsError());
  if (auto r = NeedEngine(s); !r) return ErrorRes(w, r.error());
  auto tx = chain::CopyRightComplainResponse(**b, c->complainHash, rec.Status, c->complainId, rec.Content,
                                             rec.User.Address, rec.User.Name, rec.Pwd);
  if (!tx) return ErrorRes(w, tx.error());
  auto id = NewWatch(s, rec.User.Address, tx->txhash, 7, "版权申诉应诉");
  if (!id) return ErrorRes(w, id.error());
  SuccessRes(w, *id);
}

void Vote(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<std::string> reply(w);
  const std::string status = req.FormValue("status");
  const std::string complain_id = req.FormValue("complainId");
  auto user = CurrentUser(s.Db());
  if (!user) return reply.Fail(user.error());
  const std::string pwd = req.FormValue("pwd");
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  if (auto r = NeedEngine(s); !r) return reply.Fail(r.error());
  auto tx = chain::CopyRightComplainVote(**b, status, complain_id, user->Address, user->Name, pwd);
  if (!tx) return reply.Fail(tx.error());
  auto id = NewWatch(s, user->Address, tx->txhash, 6, "版权申诉投票");
  if (!id) return reply.Fail(id.error());
  reply.data = *id;
}

void List(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ListReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::GetComplainList(**b, rec.User.Address, rec.ComplainType, std::to_string(rec.Page),
                                     std::to_string(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SuccessRes(w, ListRes<chain::Record>{page->total, rec.PageSize, std::move(page->rows)});
}

void InfoTx(const Services& s, http::Request& req, http::ResponseWriter& w) {
  InfoTxReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto c = chain::QueryCopyrightByTxHash(**b, rec.TxHash);
  if (!c) return ErrorRes(w, c.error());
  SuccessRes(w, *c);
}

void VoteList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  VoteListReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto page = chain::GetVoteList(**b, rec.ComplainId);
  if (!page) return ErrorRes(w, page.error());
  SuccessRes(w, ListRes<chain::SingleVote>{page->total, rec.PageSize, std::move(page->rows)});
}

void Ip(const Services& s, http::Request& req, http::ResponseWriter& w) {
  IpReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::CopyRightIp(**b, rec.User.Address, rec.User.Name, rec.ComplainId, rec.DataHash,
                                rec.ComplainAccount, rec.Pwd);
  if (!res) return ErrorRes(w, res.error());
  SuccessRes(w, res->result.ip);
}

void UnResponseComplain(const Services& s, http::Request& req, http::ResponseWriter& w) {
  UnResponseReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  SuccessRes(w, std::optional<std::map<std::string, std::string>>(chain::GetUnResponseComplain(**b, rec.Accounts)));
}

}  // namespace

void AddComplainHandlers(HandlerSet& set, const Services& s) {
  set.Add("complain", "Complain", Bind<Complain>(s));
  set.Add("complain", "List", Bind<List>(s));
  set.Add("complain", "InfoTx", Bind<InfoTx>(s));
  set.Add("complain", "Response", Bind<Response>(s));
  set.Add("complain", "Vote", Bind<Vote>(s));
  set.Add("complain", "VoteList", Bind<VoteList>(s));
  set.Add("complain", "Ip", Bind<Ip>(s));
  set.Add("complain", "UnResponseComplain", Bind<UnResponseComplain>(s));
}

}  // namespace client::api::economics
