#include "client/chain/resource.h"

#include <nlohmann/json.hpp>

#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "util/trerr/trerr.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using platform::Error;
using platform::Result;
using util::files::Files;

namespace {

// A files text as the chain stores it, decoded into the tree.
Result<Files> DecodeFiles(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::Err("files text is not JSON");
  try {
    return j.get<Files>();
  } catch (const std::exception& e) {
    return platform::Err(e.what());
  }
}

// The tree in the Amino JSON of transaction requests: integers as decimal texts.
std::string FilesJson(const Files& f) {
  std::string content = "[";
  for (size_t i = 0; i < f.content.size(); ++i) {
    if (i) content += ',';
    content += FilesJson(f.content[i]);
  }
  content += ']';
  return Body()
      .Raw("is_dir", f.is_dir ? "true" : "false")
      .Text("size", std::to_string(f.size))
      .Text("name", f.name)
      .Raw("content", content)
      .Done();
}

}  // namespace

Result<RouteRecord> GetCopyrightByRawDataHash(const Bridge& b, const std::string& raw_hash) {
  Route r{.method = "POST", .pattern = "copyright/copyrightOriginHash/{hash}", .values = {raw_hash}};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<RouteRecord>(b, r, *body);
}

Result<PublishCount> GetCopyrightSpace(const Bridge& b) {
  Route r{.method = "POST", .pattern = "copyright/publishCount"};
  auto body = b.HttpCall(r);
  if (!body) {
    b.Log().Error("publish count failed", {{"err", body.error().Text()}});
    return std::unexpected(body.error());
  }
  auto env = DecodeHttp<ChainResponse>(b, r, *body);
  if (!env) return std::unexpected(env.error());
  auto text = UnmarshalData(env->data);
  if (!text) {
    b.Log().Error("publish count data does not decode", {{"route", r.pattern}});
    return std::unexpected(text.error());
  }
  auto out = platform::json::Unmarshal<PublishCount>(*text);
  if (!out) b.Log().Error("publish count data does not decode", {{"err", out.error().Text()}});
  return out;
}

Result<CPQuery> CopyrightQuery(const Bridge& b, const std::string& hash) {
  Route r{.method = "GET", .pattern = "copyright/query/{hash}", .values = {hash}};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->status == "0") return std::unexpected(ecode::SourceUpdateErr.AsError());
  if (rec->data.empty() || rec->data == "[]") return std::unexpected(ecode::SourceNotExistErr.AsError());
  auto rows = DecodeData<std::vector<ChainCopyright>>(b, r, rec->data);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ecode::SourceNotExistErr.AsError());
  const ChainCopyright& c = rows->front();
  CPQuery q;
  q.finish_time = c.finish_time;
  q.publish_time = c.publish_time;
  q.author = c.author;
  q.datahash = c.datahash;
  q.prehash = c.prehash;
  q.chargeRate = c.chargeRate;
  q.blockNum = c.blockNum;
  q.createTimeStamp = c.createTimeStamp;
  q.creator = c.creator;
  if (!c.files.empty()) {
    auto files = DecodeFiles(c.files);
    if (!files) return std::unexpected(b.DirectDecodeErr(r, files.error()));
    q.files = std::move(*files);
  }
  q.title = c.title;
  q.password = c.password;
  q.price = c.price;
  q.resourceType = c.resourceType;
  q.size = c.size;
  q.status = c.status;
  q.token = c.token;
  q.flag = c.flag;
  q.downloadNum = c.downloadNum;
  q.publisher_id = c.publisher_id;
  q.publish_price = c.publish_price;
  return q;
}

Result<SellPage> QueryCopyrightSellList(const Bridge& b, const std::string& hash, int page, int page_size) {
  std::string p = page == 0 ? "1" : std::to_string(page);
  std::string s = page == 0 ? "999" : std::to_string(page_size);
  Route r{.method = "POST",
          .pattern = "copyright/sellList",
          .body = Body().Text("data_hash", hash).Text("page", p).Text("page_size", s).Done()};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  SellPage out;
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<SellList>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  auto total = ParseTotal(rec->total);
  if (!total) return std::unexpected(b.DirectDecodeErr(r, Error("total is not an integer")));
  out.total = *total;
  return out;
}

Result<FormatInfo> InfoWithCreator(const Bridge& b, const std::string& creator, const std::string& hash) {
  Route r{.method = "POST",
          .pattern = "copyright/queryCopyrightByDataHashAndCreator",
          .body = Body().Text("account", creator).Text("data_hash", hash).Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  auto rows = platform::json::Unmarshal<std::vector<ChainCopyright>>(rec->data);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return platform::Err("资源不存在");
  const ChainCopyright& c = rows->front();
  FormatInfo f{c.finish_time, c.publish_time, c.author,   c.datahash, c.prehash, c.chargeRate, c.blockNum,
               c.createTimeStamp, c.creator, c.name,     c.title,    c.password, c.price,      c.downloadNum,
               c.resourceType, c.size,      c.status,   c.token,    c.flag,     c.publisher_id, {}};
  if (!c.files.empty()) {
    auto files = DecodeFiles(c.files);
    if (!files) return std::unexpected(files.error());
    f.files = std::move(*files);
  }
  return f;
}

Result<SharedSourcePage> MySource(const Bridge& b, const std::string& account, const std::string& selection,
                                  const std::string& page, const std::string& page_size) {
  Route r{.method = "POST",
          .pattern = "copyright/copyrightAndShareList",
          .body = Body()
                      .Text("account", account)
                      .Text("page", page)
                      .Text("page_size", page_size)
                      .Text("status", selection)
                      .Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  struct Row {
    std::string datahash, title, price, token, createTimeStamp, resourceType, downloadNum, size, id, status, files;
    static constexpr auto JsonFields() {
      return pj::Fields("copyright.SharedSource", pj::Field("datahash", &Row::datahash), pj::Field("title", &Row::title),
                        pj::Field("price", &Row::price), pj::Field("token", &Row::token),
                        pj::Field("createTimeStamp", &Row::createTimeStamp),
                        pj::Field("resourceType", &Row::resourceType), pj::Field("downloadNum", &Row::downloadNum),
                        pj::Field("size", &Row::size), pj::Field("id", &Row::id), pj::Field("status", &Row::status),
                        pj::Field("files", &Row::files));
    }
  };
  SharedSourcePage out;
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<Row>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      auto files = DecodeFiles(row.files);
      if (!files) continue;  // a record whose tree is unreadable cannot be shown
      out.rows.push_back(SharedSourceRes{row.datahash, row.title, row.price, row.token, row.createTimeStamp,
                                         row.resourceType, row.downloadNum, row.size, row.id, row.status,
                                         files->is_dir});
    }
  }
  out.total = ParseTotal(rec->total).value_or(0);
  return out;
}

Result<std::string> EditSource(const Bridge& b, const EditSourceReq& q) {
  auto base = NewTxBase(b, q.account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("data_hash", q.data_hash)
                         .Text("coin", q.coin)
                         .Text("creator", q.account)
                         .Text("name", q.title)
                         .Text("charge_rate", q.charge_rate)
                         .Raw("wallet", WalletJson(q.key_name, q.password))
                         .Text("finish_time", q.finish_time)
                         .Text("publish_time", q.publish_time)
                         .Text("author", q.author)
                         .Done();
  auto reply = PostTx(b, Route{.pattern = "copyright/editorCopyright", .body = std::move(body)});
  if (!reply) return std::unexpected(reply.error());
  return reply->txhash;
}

Result<TxReply> RewardBuy(const Bridge& b, const std::string& hash, const std::string& account,
                          const std::string& key_name, const std::string& password, const std::string& contribution) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("data_hash", hash)
                         .Text("downer", account)
                         .Text("data_account", contribution)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/downAndBonusCopyright", .body = std::move(body)});
}

Result<TxReply> DeleteCopyRightSign(const Bridge& b, const std::string& account, const std::string& hash,
                                    const std::string& coin, const std::string& key_name,
                                    const std::string& password) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("data_hash", hash)
                         .Text("coin", coin)
                         .Text("creator", account)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  return PostTxDirect(b, Route{.pattern = "copyright/deleteCopyright", .body = std::move(body)});
}

Result<int> RelationCopyrightWithAccount(const Bridge& b, const std::string& address, const std::string& hash) {
  Route r{.method = "POST",
          .pattern = "/copyright/queryResourceAndAccountRelation/{address}/{hash}",
          .values = {address, hash},
          .timeout = std::chrono::seconds(3)};
  auto reply = b.DirectReply(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(ParseErr(reply->body));
  auto rec = DecodeDirect<RouteRecord>(b, r, reply->body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->status != "1") return std::unexpected(::util::trerr::TransError(rec->message));
  if (rec->data == "author") return 2;
  if (rec->data == "purchaser") return 1;
  return 0;
}

Result<ResourceByHash> QueryResourceByDataHash(const Bridge& b, const std::string& hash) {
  Route r{.method = "POST", .pattern = "copyright/queryResourceByDataHash/{hash}", .values = {hash}};
  auto body = b.HttpCall(r);
  if (!body) {
    b.Log().Error("resource query failed", {{"route", r.pattern}, {"err", body.error().Text()}});
    return std::unexpected(body.error());
  }
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->total == "0") return std::unexpected(ecode::SourceNotExistErr.AsError());
  auto out = DecodeData<ResourceByHash>(b, r, rec->data);
  if (out) return out;
  // The data may also be a one-row list.
  auto rows = platform::json::Unmarshal<std::vector<ResourceByHash>>(rec->data);
  if (rows && !rows->empty()) return rows->front();
  return out;
}

Result<TxReply> CreateCopyright(const Bridge& b, const CreateCopyrightReq& q) {
  auto base = NewTxBase(b, q.account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("data_hash", q.data_hash)
                         .Text("pre_hash", q.pre_hash)
                         .Text("resource_type", q.resource_type)
                         .Text("coin", q.coin)
                         .Text("creator", q.account)
                         .Text("name", q.name)
                         .Raw("files", FilesJson(q.files))
                         .Text("size", std::to_string(q.size))
                         .Text("create_time", std::to_string(q.create_time))
                         .Text("password", q.res_password)
                         .Text("charge_rate", q.charge_rate)
                         .Text("finish_time", std::to_string(q.finish_time))
                         .Text("publish_time", std::to_string(q.publish_time))
                         .Text("author", q.author)
                         .Text("origin_data_hash", q.origin_data_hash)
                         .Text("classify_uid", std::to_string(q.classify_uid))
                         .Text("ext", q.ext)
                         .Text("publish_price", q.publish_price)
                         .Raw("wallet", WalletJson(q.key_name, q.password))
                         .Done();
  return PostTx(b, Route{.pattern = "copyright/createCopyright", .body = std::move(body)});
}

}  // namespace client::chain
