// The searches of published resources, the publisher pages and the sensitive-word setting: thin
// translations to chain queries. Every text that becomes part of a chain REST path is checked
// here first, so a value such as "../x" never reaches the chain server.
#include <optional>
#include <string_view>

#include "client/api/economics/common.h"
#include "client/api/economics/economics.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "platform/json/record.h"

namespace client::api::economics {

namespace pj = platform::json;

namespace {

// ---- request and reply records ----

struct AuthorReq : ReqLoginBase {
  std::string Name, SortType;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("name", &AuthorReq::Name), form::Field("sort_type", &AuthorReq::SortType)));
  }
};

struct ByNameReq : ReqLoginBase {
  std::string ExType, Name, SortType;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("ex_type", &ByNameReq::ExType), form::Field("name", &ByNameReq::Name),
                                       form::Field("sort_type", &ByNameReq::SortType)));
  }
};

// The resource search reads the same two fields.
using ResourceReq = AuthorReq;

struct PublicSourceInfoReq : ReqBase {
  std::string Hash;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("hash", &PublicSourceInfoReq::Hash)));
  }
};

struct PublisherSearchReq : ReqLoginBase {
  std::string Publisher;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("publisher", &PublisherSearchReq::Publisher)));
  }
};

template <class T>
struct SearchRes {
  int64_t total = 0;
  int64_t per_page = 0;
  std::optional<std::vector<T>> data;
  std::optional<std::vector<std::string>> word;
  static constexpr auto JsonFields() {
    using R = SearchRes;
    return pj::Fields("search.SearchRes", pj::Field("total", &R::total), pj::Field("per_page", &R::per_page),
                      pj::Field("data", &R::data), pj::Field("word", &R::word));
  }
};

struct ResourceRes {
  int64_t total = 0;
  int64_t per_page = 0;
  chain::ResourcesResponse data;
  static constexpr auto JsonFields() {
    using R = ResourceRes;
    return pj::Fields("search.ResourceRes", pj::Field("total", &R::total), pj::Field("per_page", &R::per_page),
                      pj::Field("data", &R::data));
  }
};

struct FileEntry {
  std::string name, size;
  static constexpr auto JsonFields() {
    return pj::Fields("search.files", pj::Field("name", &FileEntry::name), pj::Field("size", &FileEntry::size));
  }
};

struct PublicSourceInfoRes {
  std::string name, size;
  std::optional<std::vector<FileEntry>> files;
  static constexpr auto JsonFields() {
    using R = PublicSourceInfoRes;
    return pj::Fields("search.PublicSourceInfoRes", pj::Field("name", &R::name), pj::Field("size", &R::size),
                      pj::Field("files", &R::files));
  }
};

struct Source {
  std::string hash;
  bool is_title = false;
  std::string name, price, token, create_time, creator;
  int64_t publisher = 0, size = 0, sell_times = 0, file_type = 0, torrent_num = 0;
  static constexpr auto JsonFields() {
    using R = Source;
    return pj::Fields("structs.Source", pj::Field("hash", &R::hash), pj::Field("is_title", &R::is_title),
                      pj::Field("name", &R::name), pj::Field("price", &R::price), pj::Field("token", &R::token),
                      pj::Field("create_time", &R::create_time), pj::Field("creator", &R::creator),
                      pj::Field("publisher", &R::publisher), pj::Field("size", &R::size),
                      pj::Field("sell_times", &R::sell_times), pj::Field("file_type", &R::file_type),
                      pj::Field("torrent_num", &R::torrent_num));
  }
};

struct SourceSearchData {
  int64_t total = 0;
  int64_t per_page = 0;
  std::optional<std::vector<Source>> list{std::in_place};
  static constexpr auto JsonFields() {
    using R = SourceSearchData;
    return pj::Fields("structs.PublisherSourceSearch", pj::Field("total", &R::total),
                      pj::Field("per_page", &R::per_page), pj::Field("list", &R::list));
  }
};

struct PublisherPopular {
  int64_t publisher_id = 0, sell_times = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.PublisherPopular", pj::Field("publisher_id", &PublisherPopular::publisher_id),
                      pj::Field("sell_times", &PublisherPopular::sell_times));
  }
};

struct PublisherTopSell {
  std::string name, hash;
  int64_t sell_times = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.PublisherTopSell", pj::Field("name", &PublisherTopSell::name),
                      pj::Field("hash", &PublisherTopSell::hash), pj::Field("sell_times", &PublisherTopSell::sell_times));
  }
};

struct PublishTopUpdate {
  std::string name, hash;
  int64_t create_time = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("structs.PublishTopUpdate", pj::Field("name", &PublishTopUpdate::name),
                      pj::Field("hash", &PublishTopUpdate::hash),
                      pj::Field("update_time", &PublishTopUpdate::create_time));
  }
};

// The lists of the older reply form are written as [] even when nothing was built.
template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
List<T> EmptyList() {
  return List<T>(std::in_place);
}

// ---- handlers ----

void AuthorList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  AuthorReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::SearchAuthor(**b, rec.Name, rec.SortType, std::to_string(rec.Page), std::to_string(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SearchRes<chain::AuthorRes> out{page->total, rec.PageSize, std::move(page->rows), std::move(page->words)};
  if (!out.data) out.data.emplace();
  SuccessRes(w, out);
}

void SourceByName(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ByNameReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::SearchSourceByName(**b, rec.Name, rec.ExType, rec.SortType, std::to_string(rec.Page),
                                        std::to_string(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SearchRes<chain::SearchByNameRes> out{page->total, rec.PageSize, std::move(page->rows), std::move(page->words)};
  SuccessRes(w, out);
}

void Resources(const Services& s, http::Request& req, http::ResponseWriter& w) {
  ResourceReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  BoundPage(rec.Page, rec.PageSize);
  auto page = chain::Resources(**b, rec.Name, rec.SortType, std::to_string(rec.Page), std::to_string(rec.PageSize));
  if (!page) return ErrorRes(w, page.error());
  SuccessRes(w, ResourceRes{page->total, rec.PageSize, std::move(page->res)});
}

void PublicSourceInfo(const Services& s, http::Request& req, http::ResponseWriter& w) {
  PublicSourceInfoReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  auto res = chain::QueryResourceByDataHash(**b, rec.Hash);
  if (!res) return ErrorRes(w, res.error());
  PublicSourceInfoRes out{res->name, std::to_string(res->size), {}};
  auto files = pj::Unmarshal<std::vector<FileEntry>>(res->files);
  if (!files) {
    s.Log().Error("public source files", {{"err", files.error().Text()}});
    return ErrorRes(w, ecode::JsonUnmarshalErr.AsError());
  }
  out.files = std::move(*files);
  SuccessRes(w, out);
}

// The publisher number bound to an account, or 0.
int64_t PublisherNumberOf(const chain::Bridge& b, const std::string& account) {
  auto p = chain::GetPublisher(b, account);
  return p ? IntOrZero(p->id) : 0;
}

void PublisherSourceSearch(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<SourceSearchData> reply(w);
  reply.data.per_page = 12;
  const int64_t page = IntOrZero(req.FormValue("page"));
  const std::string content = req.FormValue("content");
  const std::string id = req.FormValue("publisher_id");
  if (!IsPositiveNumber(id)) return reply.Fail(ecode::InvalidParams.AsError());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  auto list = chain::QueryCopyrightListById(**b, id, content, std::to_string(page), "12");
  if (!list) return reply.Fail(list.error());
  reply.data.total = list->total;
  for (const auto& row : list->rows) {
    auto rec = chain::CopyrightQuery(**b, row.datahash);
    if (!rec) continue;
    Source src;
    src.hash = rec->datahash;
    src.is_title = true;
    src.name = rec->title;
    src.price = rec->price;
    src.token = rec->token;
    src.create_time = rec->createTimeStamp;
    src.creator = rec->creator;
    src.size = IntOrZero(rec->size);
    src.sell_times = IntOrZero(rec->downloadNum);
    src.publisher = PublisherNumberOf(**b, rec->creator);
    reply.data.list->push_back(std::move(src));
  }
}

// The publisher number of the address form "ipfs://" + number + ".kqz", as the pattern
// ^ipfs://(.*)\.kqz reads it: within the first line, up to the last ".kqz". Parsed by hand so
// that a long outside text costs one pass and no recursion.
std::optional<std::string> AddressFormId(std::string_view text) {
  constexpr std::string_view kPrefix = "ipfs://", kSuffix = ".kqz";
  text = text.substr(0, text.find('\n'));
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const size_t at = rest.rfind(kSuffix);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, at));
}

void PublisherSearch(const Services& s, http::Request& req, http::ResponseWriter& w) {
  PublisherSearchReq rec;
  if (auto r = ParseReqForm(req, rec, s.Db()); !r) return ErrorRes(w, r.error());
  auto b = BridgeOf(s);
  if (!b) return ErrorRes(w, b.error());
  if (auto id = AddressFormId(rec.Publisher)) {
    if (!IsAlnum(*id)) return ErrorRes(w, ecode::InvalidParam.AsError());
    auto found = chain::QueryBindInfor(**b, *id);
    if (found) {
      for (const auto& f : *found) {
        if (f.id == *id) return SuccessRes(w, f.id);
      }
    }
    return ErrorRes(w, ecode::PublisherNotExistErr.AsError());
  }
  if (!IsAlnum(rec.Publisher)) return ErrorRes(w, ecode::InvalidParam.AsError());
  auto p = chain::GetPublisher(**b, rec.Publisher);
  if (!p) return ErrorRes(w, p.error());
  SuccessRes(w, p->id);
}

void PublisherPopularList(const Services& s, http::Request&, http::ResponseWriter& w) {
  OldReply<List<PublisherPopular>> reply(w);
  reply.data = EmptyList<PublisherPopular>();
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  auto top = chain::QueryTopCopyrightList(**b, "5");
  if (!top) return reply.Fail(top.error());
  for (const auto& row : *top) {
    auto rec = chain::CopyrightQuery(**b, row.datahash);
    if (!rec) continue;
    auto p = chain::GetPublisher(**b, rec->creator);
    if (!p) continue;
    reply.data->push_back(PublisherPopular{IntOrZero(p->id), 0});
  }
}

void PublisherTopSellList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<List<PublisherTopSell>> reply(w);
  reply.data = EmptyList<PublisherTopSell>();
  // The number becomes a path segment of the chain query: only a publisher number passes.
  const std::string id = req.FormValue("publisher_id");
  if (!IsPositiveNumber(id)) return reply.Fail(ecode::InvalidParams.AsError());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  auto top = chain::QueryTopCopyrightListById(**b, id, "5");
  if (!top) return reply.Fail(top.error());
  for (const auto& row : *top) {
    auto rec = chain::CopyrightQuery(**b, row.datahash);
    if (!rec) continue;
    reply.data->push_back(PublisherTopSell{rec->title, row.datahash, IntOrZero(rec->downloadNum)});
  }
}

void PublishTopUpdateList(const Services& s, http::Request& req, http::ResponseWriter& w) {
  OldReply<List<PublishTopUpdate>> reply(w);
  reply.data = EmptyList<PublishTopUpdate>();
  // A publisher number or an account address, both letters and digits only.
  const std::string value = req.FormValue("publisher_id");
  if (!IsAlnum(value)) return reply.Fail(ecode::InvalidParams.AsError());
  auto b = BridgeOf(s);
  if (!b) return reply.Fail(b.error());
  auto top = chain::QueryCopyrightListByIdOrAccount(**b, "5", value);
  if (!top) return reply.Fail(top.error());
  for (const auto& row : *top) {
    reply.data->push_back(PublishTopUpdate{row.name, row.datahash, IntOrZero(row.createTimeStamp)});
  }
}

// ---- sensitive words ----

struct UpdateSensitiveReq : ReqBase {
  std::string SensitiveWords, Status;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(),
                          form::Fields(form::Field("sensitive_words", &UpdateSensitiveReq::SensitiveWords),
                                       form::Field("status", &UpdateSensitiveReq::Status)));
  }
};

void GetSensitive(const Services& s, http::Request&, http::ResponseWriter& w) {
  if (!s.bridge) return ErrorRes(w, ecode::HTTPCallErr.AsError());
  auto rec = chain::GetSensitive(*s.bridge);
  if (!rec) return ErrorRes(w, ecode::HTTPCallErr.AsError());
  SuccessRes(w, *rec);
}

void UpdateSensitive(const Services& s, http::Request& req, http::ResponseWriter& w) {
  UpdateSensitiveReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  if (!s.bridge) return ErrorRes(w, ecode::HTTPCallErr.AsError());
  auto r = chain::UpdateSensitive(*s.bridge, rec.SensitiveWords, rec.Status);
  if (!r) return ErrorRes(w, ecode::HTTPCallErr.AsError());
  SuccessRes(w, chain::SensitiveRecord{});
}

}  // namespace

void AddSearchHandlers(HandlerSet& set, const Services& s) {
  set.Add("search", "AuthorList", Bind<AuthorList>(s));
  set.Add("search", "SourceByName", Bind<SourceByName>(s));
  set.Add("search", "Resources", Bind<Resources>(s));
  set.Add("search", "PublicSourceInfo", Bind<PublicSourceInfo>(s));
  set.Add("search", "PublisherSourceSearch", Bind<PublisherSourceSearch>(s));
  set.Add("search", "PublisherSearch", Bind<PublisherSearch>(s));
  set.Add("search", "PublisherPopular", Bind<PublisherPopularList>(s));
  set.Add("search", "PublisherTopSell", Bind<PublisherTopSellList>(s));
  set.Add("search", "PublishTopUpdate", Bind<PublishTopUpdateList>(s));
}

void AddSensitiveHandlers(HandlerSet& set, const Services& s) {
  set.Add("sensitive", "GetSensitive", Bind<GetSensitive>(s));
  set.Add("sensitive", "UpdateSensitive", Bind<UpdateSensitive>(s));
}

}  // namespace client::api::economics
