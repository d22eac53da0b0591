#include "client/chain/search.h"

#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using platform::Result;

namespace {

// The search replies: data the rows, message the word list, total the count.
template <class T>
Result<SearchPage<T>> SearchReply(const Bridge& b, const Route& r) {
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  SearchPage<T> out;
  out.total = ParseTotal(rec->total).value_or(0);
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<T>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  if (!rec->message.empty()) {
    auto words = DecodeData<std::vector<std::string>>(b, r, rec->message);
    if (!words) return std::unexpected(words.error());
    out.words = std::move(*words);
  }
  return out;
}

Result<std::vector<TopPublisher>> TopList(const Bridge& b, const Route& r) {
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->data.empty()) return std::vector<TopPublisher>{};
  return DecodeData<std::vector<TopPublisher>>(b, r, rec->data);
}

}  // namespace

Result<SearchPage<AuthorRes>> SearchAuthor(const Bridge& b, const std::string& name, const std::string& sort_type,
                                           const std::string& page, const std::string& page_size) {
  return SearchReply<AuthorRes>(
      b, Route{.method = "POST",
               .pattern = "copyright/queryCopyrightAuthorList",
               .body = Body()
                           .Text("name", name)
                           .Text("pagesize", page_size)
                           .Text("page", page)
                           .Text("sort_type", sort_type)
                           .Done()});
}

Result<SearchPage<SearchByNameRes>> SearchSourceByName(const Bridge& b, const std::string& name,
                                                       const std::string& ex_type, const std::string& sort_type,
                                                       const std::string& page, const std::string& page_size) {
  return SearchReply<SearchByNameRes>(
      b, Route{.method = "POST",
               .pattern = "copyright/queryCopyrightListByName",
               .body = Body()
                           .Text("name", name)
                           .Text("pagesize", page_size)
                           .Text("page", page)
                           .Text("extype", ex_type)
                           .Text("sort_type", sort_type)
                           .Done()});
}

Result<ResourcesPage> Resources(const Bridge& b, const std::string& name, const std::string& sort_type,
                                const std::string& page, const std::string& page_size) {
  Route r{.method = "POST",
          .pattern = "copyright/queryResource",
          .body = Body()
                      .Text("name", name)
                      .Text("pagesize", page_size)
                      .Text("page", page)
                      .Text("sort_type", sort_type)
                      .Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto env = DecodeHttp<ChainResponse>(b, r, *body);
  if (!env) return std::unexpected(env.error());
  auto text = UnmarshalData(env->data);
  if (!text) return std::unexpected(text.error());
  auto res = platform::json::Unmarshal<ResourcesResponse>(*text);
  if (!res) return std::unexpected(ecode::JsonUnmarshalErr.AsError());
  return ResourcesPage{ParseTotal(env->total).value_or(0), std::move(*res)};
}

Result<Publisher> BoundPublisher(const Bridge& b, const std::string& address) {
  struct Reply {
    std::string height;
    Publisher result;
    static constexpr auto JsonFields() {
      return pj::Fields("types.PublisherReply", pj::Field("height", &Reply::height),
                        pj::Field("result", &Reply::result));
    }
  };
  Route r{.method = "POST", .pattern = "copyright/queryBindInfo/{address}", .values = {address}};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeDirect<Reply>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  return std::move(rec->result);
}

Result<Publisher> GetPublisher(const Bridge& b, const std::string& address) {
  auto p = BoundPublisher(b, address);
  if (p && p->id.empty()) return std::unexpected(ecode::PublisherNotFoundErr.AsError());
  return p;
}

Result<std::string> BindAccountSign(const Bridge& b, const std::string& account, const std::string& id,
                                    const std::string& intro, const std::string& key_name,
                                    const std::string& password) {
  auto base = NewTxBase(b, account);
  if (!base) return std::unexpected(base.error());
  std::string body = Body()
                         .Raw("base_req", base->Json())
                         .Text("id", id)
                         .Text("intro", intro)
                         .Text("creator", account)
                         .Raw("wallet", WalletJson(key_name, password))
                         .Done();
  auto reply = PostTxDirect(b, Route{.pattern = "/copyright/bindAccount", .body = std::move(body)});
  if (!reply) return std::unexpected(reply.error());
  return reply->txhash;
}

Result<std::vector<BindInfo>> QueryBindInfor(const Bridge& b, const std::string& text) {
  Route r{.method = "GET", .pattern = "/copyright/queryBindInfoByIdOrItro/{text}", .values = {text}};
  auto body = b.Direct(r);
  if (!body) return std::unexpected(body.error());
  // A route record whose data is the JSON text of the matching rows.
  auto rec = DecodeDirect<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  if (rec->data.empty()) return std::vector<BindInfo>{};
  return DecodeData<std::vector<BindInfo>>(b, r, rec->data);
}

Result<TopPublisherPage> QueryCopyrightListById(const Bridge& b, const std::string& id, const std::string& name,
                                                const std::string& page, const std::string& page_size) {
  Route r{.method = "POST",
          .pattern = "/copyright/queryCopyrightListById",
          .body = Body().Text("name", name).Text("page_size", page_size).Text("page", page).Text("id", id).Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  TopPublisherPage out;
  out.total = ParseTotal(rec->total).value_or(0);
  if (!rec->data.empty()) {
    auto rows = DecodeData<std::vector<TopPublisher>>(b, r, rec->data);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  return out;
}

Result<std::vector<TopPublisher>> QueryTopCopyrightList(const Bridge& b, const std::string& count) {
  return TopList(b, Route{.method = "GET", .pattern = "/copyright/queryTopCopyrightList/{count}", .values = {count}});
}

Result<std::vector<TopPublisher>> QueryTopCopyrightListById(const Bridge& b, const std::string& id,
                                                            const std::string& count) {
  return TopList(b, Route{.method = "GET",
                          .pattern = "/copyright/queryTopCopyrightListById/{count}/{id}",
                          .values = {count, id}});
}

Result<std::vector<TopPublisher>> QueryCopyrightListByIdOrAccount(const Bridge& b, const std::string& count,
                                                                  const std::string& value) {
  return TopList(b, Route{.method = "POST",
                          .pattern = "/copyright/queryCopyrightListByIdOrAccount/{count}/{value}",
                          .values = {count, value}});
}

Result<SensitiveRecord> GetSensitive(const Bridge& b) {
  Route r{.method = "POST", .pattern = "copyright/sensitive/query"};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  auto rec = DecodeHttp<RouteRecord>(b, r, *body);
  if (!rec) return std::unexpected(rec.error());
  return platform::json::Unmarshal<SensitiveRecord>(rec->data);
}

Result<RouteRecord> UpdateSensitive(const Bridge& b, const std::string& words, const std::string& status) {
  Route r{.method = "POST",
          .pattern = "copyright/sensitive/save",
          .body = Body().Text("sensitive_words", words).Text("status", status).Done()};
  auto body = b.HttpCall(r);
  if (!body) return std::unexpected(body.error());
  return DecodeHttp<RouteRecord>(b, r, *body);
}

}  // namespace client::chain
