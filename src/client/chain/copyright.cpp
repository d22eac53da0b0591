#include "client/chain/copyright.h"

#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "platform/json/node.h"
#include "util/trerr/trerr.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using platform::Error;
using platform::Result;

namespace {

template <class T>
Result<T> Call(const Bridge& b, const Route& r) {
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<T>(b, r, *body);
}

// A call whose failures are logged before they are returned.
template <class T>
Result<T> LoggedCall(const Bridge& b, const Route& r) {
  auto out = Call<T>(b, r);
  if (!out) b.Log().Error("chain query failed", {{"route", r.pattern}, {"err", out.error().Text()}});
  return out;
}

template <class T>
Result<Page<T>> MortgagePage(const Bridge& b, const Route& r) {
  auto rec = LoggedCall<RouteRecord>(b, r);
  if (!rec) return std::unexpected(rec.error());
  Page<T> out;
  out.total = ParseTotal(rec->total).value_or(0);
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<T>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  return out;
}

// A route record whose data is the list and whose total must be an integer.
template <class T>
Result<Page<T>> CountedPage(const Bridge& b, const Route& r) {
  auto rec = Call<RouteRecord>(b, r);
  if (!rec) return std::unexpected(rec.error());
  Page<T> out;
  auto total = ParseTotal(rec->total);
  if (!total) return std::unexpected(ecode::ParseFloatErr.AsError());
  out.total = *total;
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<T>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  return out;
}

Result<RestApi> Folder(const Bridge& b, const char* pattern, std::string body) {
  return Call<RestApi>(b, Route{.method = "POST", .pattern = pattern, .body = std::move(body)});
}

}  // namespace

Result<TxReply> CopyRightComplain(const Bridge& b, const ComplainReq& q) {
  auto base = NewTxBase(b, q.complainAccount);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("datahash", q.datahash)
                         .Text("author", q.author)
                         .Text("productor", q.productor)
                         .Text("legalNumber", q.legalNumber)
                         .Text("legalTime", q.legalTime)
                         .Text("complainInfor", q.complainInfor)
                         .Text("complainAccount", q.complainAccount)
                         .Text("accuseAccount", q.accuseAccount)
                         .Raw("wallet", WalletJson(q.key_name, q.password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/complain", .body = std::move(body)});
}

Result<TxReply> CopyRightComplainResponse(const Bridge& b, const std::string& datahash, const std::string& status,
                                          const std::string& complain_id, const std::string& statement,
                                          const std::string& accused, const std::string& key_name,
                                          const std::string& password) {
  auto base = NewTxBase(b, accused);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("datahash", datahash)
                         .Text("status", status)
                         .Text("accuseInfor", statement)
                         .Text("accuseAccount", accused)
                         .Text("complainId", complain_id)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/complainResponse", .body = std::move(body)});
}

Result<TxReply> CopyRightComplainVote(const Bridge& b, const std::string& vote_status, const std::string& complain_id,
                                      const std::string& voter, const std::string& key_name,
                                      const std::string& password) {
  auto base = NewTxBase(b, voter);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("voteStatus", vote_status)
                         .Text("voteAccount", voter)
                         .Text("complainId", complain_id)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return PostTxDirect(b, Route{.pattern = "/copyright/complainVote", .body = std::move(body)});
}

Result<CopyRightIpRes> CopyRightIp(const Bridge& b, const std::string& account, const std::string& key_name,
                                   const std::string& complain_id, const std::string& datahash,
                                   const std::string& complainant, const std::string& password) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("complain_account", complainant)
                         .Text("complainId", complain_id)
                         .Text("datahash", datahash)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return Call<CopyRightIpRes>(
      b, Route{.method = "POST", .pattern = "copyright/complain/copyrightIp", .body = std::move(body)});
}

namespace {
// GET copyright/complainPeriod (`HttpCall`): the network's complaint answer and voting period in
// seconds.
Result<int64_t> ComplainPeriod(const Bridge& b) {
  return Call<int64_t>(b, Route{.method = "GET", .pattern = "copyright/complainPeriod"});
}
}  // namespace

Result<Record> QueryCopyrightByTxHash(const Bridge& b, const std::string& hash) {
  Route r{.method = "POST", .pattern = "copyright/queryComplainInforByTxhash/{hash}", .values = {hash}};
  auto rec = Call<RouteRecord>(b, r);
  if (!rec) return std::unexpected(rec.error());
  if (rec->status != "1") return std::unexpected(::util::trerr::TransError(rec->message));
  auto rows = DecodeData<std::vector<Record>>(b, r, rec->data);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ecode::InvalidParams.AsError());
  Record out = std::move(rows->front());
  // The front-end counts down from the network's own period, which a network sets in its genesis.
  auto period = ComplainPeriod(b);
  if (!period) return std::unexpected(period.error());
  out.voteExpireSecond = *period;
  out.complainExpireSecond = *period;
  return out;
}

Result<Page<Record>> GetComplainList(const Bridge& b, const std::string& account, const std::string& selector,
                                     const std::string& page, const std::string& page_size) {
  return CountedPage<Record>(b, Route{.method = "POST",
                                      .pattern = "copyright/queryComplainListByAccount/{account}/{selector}/{page}/{size}",
                                      .values = {account, selector, page, page_size}});
}

Result<Page<SingleVote>> GetVoteList(const Bridge& b, const std::string& complain_id) {
  return CountedPage<SingleVote>(
      b, Route{.method = "POST", .pattern = "copyright/complainVoteListByComplainId/{id}", .values = {complain_id}});
}

std::map<std::string, std::string> GetUnResponseComplain(const Bridge& b, const std::vector<std::string>& accounts) {
  std::string list = "[";
  for (size_t i = 0; i < accounts.size(); ++i) list += (i ? "," : "") + Quote(accounts[i]);
  list += "]";
  Route r{.method = "POST", .pattern = "copyright/queryComplain/unresponse", .body = Body().Raw("accounts", list).Done()};
  auto rec = Call<RouteRecord>(b, r);
  if (!rec) return {};
  // The chain writes the count of an account with unanswered complaints as text and the number 0
  // for every other account; both are kept as their decimal text.
  std::map<std::string, std::string> out;
  auto node = platform::json::Parse(rec->data);
  if (!node || node->kind != platform::json::Node::Kind::kObject) return out;
  for (const auto& m : node->children) {
    if (m.kind != platform::json::Node::Kind::kString && m.kind != platform::json::Node::Kind::kNumber) return {};
    out[m.key] = m.text;
  }
  return out;
}

Result<MortgageRageRes> GetCopyrightMortgage(const Bridge& b, const std::string& price) {
  return Call<MortgageRageRes>(b, Route{.method = "POST",
                                        .pattern = "copyright/miningStage",
                                        .body = Body().Text("copyright_price", price).Done()});
}

Result<Page<CopyrightListRes>> GetCopyrightList(const Bridge& b, const std::string& account, int page,
                                               int page_size) {
  return MortgagePage<CopyrightListRes>(b, Route{.method = "POST",
                               .pattern = "copyright/queryCopyrightMortgList",
                               .body = Body()
                                           .Text("account", account)
                                           .Text("page", std::to_string(page))
                                           .Text("page_size", std::to_string(page_size))
                                           .Done()});
}

Result<Page<CopyrightReleaseRes>> GetCopyrightReleaseList(const Bridge& b, const std::string& txhash, int page,
                                                          int page_size) {
  return MortgagePage<CopyrightReleaseRes>(b, Route{.method = "POST",
                               .pattern = "copyright/queryMortgRedeemList",
                               .body = Body()
                                           .Text("txhash", txhash)
                                           .Text("page", std::to_string(page))
                                           .Text("page_size", std::to_string(page_size))
                                           .Done()});
}

Result<TxReply> RewardMortgage(const Bridge& b, const std::string& datahash, const std::string& account,
                               const std::string& key_name, const std::string& password,
                               const std::string& contribution, const std::string& fee) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  base->fee = fee;
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("data_hash", datahash)
                         .Text("mortage_account", account)
                         .Text("offerAccountShare", contribution)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/mortgForCopyright", .body = std::move(body)}, false);
}

Result<ValidatorInfor> QueryNodeInfo(const Bridge& b) {
  return LoggedCall<ValidatorInfor>(b, Route{.method = "POST", .pattern = "copyright/validator/info"});
}

Result<ValidatorMortgInfor> QueryNodeMortgage(const Bridge& b) {
  return LoggedCall<ValidatorMortgInfor>(b, Route{.method = "POST", .pattern = "copyright/validator/mortgMin"});
}

Result<HeightResult> QueryValidatorInfor(const Bridge& b, const std::string& operator_address) {
  return LoggedCall<HeightResult>(
      b, Route{.method = "GET", .pattern = "staking/validators/{operator}", .values = {operator_address}});
}

Result<HeightResult> QueryValidatorSignInfor(const Bridge& b, const std::string& cons_pubkey) {
  return LoggedCall<HeightResult>(
      b, Route{.method = "GET", .pattern = "slashing/validators/{key}/signing_info", .values = {cons_pubkey}});
}

Result<TxReply> UnJailValidator(const Bridge& b, const std::string& account, const std::string& operator_address,
                                const std::string& key_name, const std::string& password) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body().Raw("base_req", base->Json()).Raw("wallet", WalletJson(key_name, password)).Done();
  return PostTx(b, Route{.pattern = "copyright/validator/{operator}/unjail",
                         .values = {operator_address},
                         .body = std::move(body)});
}

Result<TxReply> CreateValidator(const Bridge& b, const CreateValidatorReq& q) {
  auto base = NewTxBase(b, q.account);
  if (!base) return std::unexpected(base.error());
  std::string description = Body()
                                .Text("moniker", q.name)
                                .Text("identity", q.identity)
                                .Text("website", q.website)
                                .Text("security_contact", q.contact)
                                .Text("details", q.details)
                                .Done();
  std::string commission =
      Body().Text("rate", "0.10").Text("max_rate", "0.20").Text("max_change_rate", "0.01").Done();
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("delegator_address", q.account)
                         .Text("validator_pub_address", q.cons_pubkey)
                         .Text("amount", q.amount + q.denom)
                         .Raw("Description", description)
                         .Raw("Commission", commission)
                         .Text("MinSelfDelegation", "1")
                         .Raw("wallet", WalletJson(q.key_name, q.password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/validator/create", .body = std::move(body)});
}

Result<RestApi> CreateDir(const Bridge& b, const std::string& account, const std::string& name,
                          const std::string& parent_id, const std::string& is_buy) {
  return Folder(b, "copyright/classify/createDir",
                Body().Text("account", account).Text("name", name).Text("parent_id", parent_id).Text("is_buy", is_buy).Done());
}

Result<RestApi> ModifyDir(const Bridge& b, const std::string& account, const std::string& name,
                          const std::string& uid) {
  return Folder(b, "copyright/classify/modifyDir",
                Body().Text("account", account).Text("name", name).Text("uid", uid).Done());
}

Result<RestApi> DeleteDir(const Bridge& b, const std::string& account, const std::string& name,
                          const std::string& uid) {
  return Folder(b, "copyright/classify/deleteDir",
                Body().Text("account", account).Text("name", name).Text("uid", uid).Done());
}

Result<RestApi> MoveCopyrightClassify(const Bridge& b, const std::string& classify_id,
                                      const std::string& to_classify_id, const std::string& copyright_id,
                                      const std::string& account, const std::string& is_buy) {
  return Folder(b, "copyright/classify/moveClassify",
                Body()
                    .Text("classify_id", classify_id)
                    .Text("to_classify_id", to_classify_id)
                    .Text("copyright_id", copyright_id)
                    .Text("account", account)
                    .Text("is_buy", is_buy)
                    .Done());
}

Result<ClassifyAndCopyrightList> QueryCopyrightListAndClassify(const Bridge& b, const std::string& account,
                                                               const std::string& uid, const std::string& page,
                                                               const std::string& page_size,
                                                               const std::string& is_buy,
                                                               const std::string& sort_type) {
  // The chain answers the listing's members beside its status, not under a "data" member.
  struct Reply {
    std::string status;
    std::string message;
    std::string classify_list;
    std::string copyright_list;
    std::string total;
    static constexpr auto JsonFields() {
      return pj::Fields("classify.Reply", pj::Field("status", &Reply::status), pj::Field("message", &Reply::message),
                        pj::Field("classify_list", &Reply::classify_list),
                        pj::Field("copyright_list", &Reply::copyright_list), pj::Field("total", &Reply::total));
    }
  };
  auto rec = Call<Reply>(b, Route{.method = "POST",
                                  .pattern = "copyright/classify/queryClassifyAndCopyrightList",
                                  .body = Body()
                                              .Text("account", account)
                                              .Text("uid", uid)
                                              .Text("page", page)
                                              .Text("page_size", page_size)
                                              .Text("is_buy", is_buy)
                                              .Text("sort_type", sort_type)
                                              .Done()});
  if (!rec) return std::unexpected(rec.error());
  if (rec->status == "0") return std::unexpected(::util::trerr::TransError(rec->message));
  return ClassifyAndCopyrightList{std::move(rec->classify_list), std::move(rec->copyright_list),
                                  std::move(rec->total)};
}

Result<TxReply> NodeAuthorize(const Bridge& b, const std::string& account, const std::string& sign,
                              const std::string& message, const std::string& key_name, const std::string& passphrase,
                              const std::string& cons_addr) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("sign", sign)
                         .Text("message", message)
                         .Text("private_key", "")
                         .Text("account", account)
                         .Text("cons_addr", cons_addr)
                         .Raw("wallet", WalletJson(key_name, passphrase))
                         .Done();
  return PostTx(b, Route{.pattern = "/copyright/activateCertNode", .body = std::move(body)});
}

Result<AuthorizeInfor> QueryAuthorizeInfor(const Bridge& b, const std::string& sign, const std::string& message) {
  struct Data {
    std::string validator_pubkey, account;
    static constexpr auto JsonFields() {
      return pj::Fields("types.CertData", pj::Field("validator_pubkey", &Data::validator_pubkey),
                        pj::Field("account", &Data::account));
    }
  };
  struct Reply {
    std::string status, message, address;
    Data data;
    static constexpr auto JsonFields() {
      return pj::Fields("types.CertReply", pj::Field("status", &Reply::status), pj::Field("message", &Reply::message),
                        pj::Field("address", &Reply::address), pj::Field("data", &Reply::data));
    }
  };
  TxBase empty;
  empty.chain_id.clear();
  std::string empty_base = empty.Json();
  auto rec = Call<Reply>(b, Route{.method = "POST",
                                  .pattern = "/copyright/queryCertNodeInfor",
                                  .body = Body()
                                              .Raw("base_req", empty_base)
                                              .Text("sign", sign)
                                              .Text("message", message)
                                              .Done()});
  if (!rec) return std::unexpected(rec.error());
  return AuthorizeInfor{rec->address, rec->data.validator_pubkey, rec->data.account};
}

Result<std::string> QueryAuthorizeInforByConAddr(const Bridge& b, const std::string& cons_addr) {
  auto rec = Call<RouteRecord>(b, Route{.method = "POST",
                                        .pattern = "/copyright/queryCertByConAddr",
                                        .body = Body().Text("con_addr", cons_addr).Done()});
  if (!rec) return std::unexpected(rec.error());
  if (rec->status == "0") return std::unexpected(::util::trerr::TransError(rec->message));
  return rec->data;
}

}  // namespace client::chain

namespace client::chain::block {
platform::Result<BlockHeader> Info(const Bridge& b) {
  struct Header {
    BlockHeader header;
    static constexpr auto JsonFields() { return pj::Fields("types.Block", pj::Field("header", &Header::header)); }
  };
  struct Reply {
    Header block;
    static constexpr auto JsonFields() { return pj::Fields("ctypes.ResultBlock", pj::Field("block", &Reply::block)); }
  };
  Route r{.method = "GET", .pattern = "blocks/latest"};
  auto body = b.HttpCall(r);
  if (!body) {
    b.Log().Error("newest block query failed", {{"err", body.error().Text()}});
    return std::unexpected(body.error());
  }
  auto out = DecodeHttp<Reply>(b, r, *body);
  if (!out) return std::unexpected(out.error());
  return out->block.header;
}
}  // namespace client::chain::block

namespace client::chain::miner {
platform::Result<InfoRes> Info(const Bridge& b, const std::string& account, const std::string& page_size) {
  Route r{.method = "POST",
          .pattern = "copyright/copyrightData",
          .body = Body().Text("account", account).Text("page_size", page_size).Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  return platform::json::Unmarshal<InfoRes>(rec->data);
}
}  // namespace client::chain::miner

namespace client::chain::tx {
platform::Result<TxReply> Retry(const Bridge& b, const std::string& hash) {
  auto out = PostTx(b, Route{.pattern = "copyright/txretry/{hash}", .values = {hash}}, false);
  if (!out) b.Log().Error("transaction retry failed", {{"route", "copyright/txretry/{hash}"}, {"err", out.error().Text()}});
  return out;
}
}  // namespace client::chain::tx
