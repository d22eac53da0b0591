// The magnet search: every configured site's search page fetched at once and its result count
// estimated from the page.
#include <map>
#include <mutex>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/api/torrents.h"
#include "platform/concurrency/thread.h"
#include "platform/http/client.h"

namespace client::api {

namespace http = platform::http;
namespace pj = platform::json;


namespace {

struct PpSpiderReq : ReqBase {
  std::string Keyword;
  static constexpr auto FormFields() {
    return std::tuple_cat(ReqBase::FormFields(), form::Fields(form::Field("keyword", &PpSpiderReq::Keyword)));
  }
};

struct PpSpiderRes {
  std::string name, url;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    using R = PpSpiderRes;
    return pj::Fields("torrent.PpSpiderRes", pj::Field("name", &R::name), pj::Field("url", &R::url),
                      pj::Field("count", &R::count));
  }
};

// A page larger than this is no search page; it counts 0.
constexpr uint64_t kMaxPageBytes = 16u << 20;

struct Spider {
  std::vector<torrents::Site> sites;
  std::unique_ptr<http::Client> client;
};

std::unique_ptr<http::Client> SpiderClient() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(5);
  o.follow_redirects = false;
  o.keep_alive = false;
  o.max_body_bytes = kMaxPageBytes;
  return std::make_unique<http::Client>(o);
}

void PpSpider(const Services& s, const Spider& spider, http::Request& req, http::ResponseWriter& w) {
  PpSpiderReq rec;
  if (auto r = ParseReqForm(req, rec); !r) return ErrorRes(w, r.error());
  std::mutex mu;
  std::map<std::string, int64_t> counts;  // guarded by mu
  {
    platform::concurrency::ThreadGroup group;
    for (const auto& site : spider.sites) {
      group.Go("p2p-search", [&, site] {
        http::ClientRequest get;
        get.url = torrents::SearchUrl(site, rec.Keyword);
        get.context = req.Context();
        auto res = spider.client->Do(get);
        if (!res) {
          s.Log().Error("search p2p failed", {{"err", res.error().Text()}});
          return;
        }
        if (res->status != 200) return;
        auto n = torrents::CountPage(res->body, site.parser);
        if (!n) {
          s.Log().Error("parse search p2p failed", {{"err", "page does not parse as HTML"}});
          return;
        }
        std::lock_guard l(mu);
        counts[site.key] = *n;
      });
    }
    group.JoinAll();
  }
  std::optional<std::vector<PpSpiderRes>> out;
  out.emplace();
  for (const auto& site : spider.sites) {
    auto it = counts.find(site.key);
    out->push_back(PpSpiderRes{site.key, torrents::SearchUrl(site, rec.Keyword), it == counts.end() ? 0 : it->second});
  }
  SuccessRes(w, out);
}

}  // namespace

platform::Result<void> AddMagnetSearchHandler(HandlerSet& set, const Services& s) {
  auto sites = torrents::LoadSiteTable(torrents::SiteTablePath(s.p2p_sites_file));
  if (!sites) return std::unexpected(sites.error());
  auto spider = std::make_shared<Spider>(Spider{std::move(*sites), SpiderClient()});
  set.Add("torrent", "PpSpider", [&s, spider](http::Request& req, http::ResponseWriter& w) {
    PpSpider(s, *spider, req, w);
  });
  return {};
}

}  // namespace client::api
