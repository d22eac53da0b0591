// The pure pieces of the magnet search: the site table, the search addresses and the page
// counters over libxml2's HTML parser and XPath.
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "client/api/torrents.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace client::api {

namespace http = platform::http;

namespace torrents {

namespace {

struct ParserName {
  std::string_view name;
  Parser parser;
  std::string_view pattern;  // after the host, "%s" where the keyword goes
};

constexpr ParserName kParsers[] = {
    {"countFromResultText", Parser::kResultText, "/s/%s.html"},
    {"countFromPagerPath", Parser::kPagerPath, "/?s=%s"},
    {"countFromPagerQuery", Parser::kPagerQuery, "/search?keyword=%s"},
};

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

platform::Result<std::vector<Site>> ParseSiteTable(std::string_view text) {
  std::vector<Site> out;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    auto w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    const std::string where = "site table line " + std::to_string(lineNo);
    if (w.size() != 4) return platform::Err(where + ": want \"key scheme host parser\"");
    Site s;
    s.key = w[0];
    s.scheme = w[1];
    s.host = w[2];
    if (s.scheme != "http" && s.scheme != "https") return platform::Err(where + ": scheme must be http or https");
    if (s.host.find_first_of("/?#@\\") != std::string::npos) return platform::Err(where + ": bad host " + s.host);
    bool known = false;
    for (const auto& p : kParsers) {
      if (p.name == w[3]) {
        s.parser = p.parser;
        known = true;
      }
    }
    if (!known) return platform::Err(where + ": unknown parser " + w[3]);
    for (const auto& o : out) {
      if (o.key == s.key) return platform::Err(where + ": key " + s.key + " listed twice");
    }
    out.push_back(std::move(s));
  }
  return out;
}

platform::Result<std::vector<Site>> LoadSiteTable(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<Site>{};
  if (!std::filesystem::is_regular_file(path, ec)) return platform::Err("site table " + path + ": not a readable file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("open site table " + path + ": cannot read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::Err("read site table " + path + ": I/O error");
  auto t = ParseSiteTable(ss.str());
  if (!t) return platform::Err(path + ": " + t.error().Text());
  return t;
}

std::string SiteTablePath(const std::string& configured) {
  if (!configured.empty()) return configured;
  constexpr const char* kName = "p2p_sites.tsv";
  std::error_code ec;
  if (std::filesystem::exists(kName, ec)) return kName;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kName;
  return (exe.parent_path() / kName).string();
}

std::string SearchUrl(const Site& site, std::string_view keyword) {
  std::string pattern;
  for (const auto& p : kParsers) {
    if (p.parser == site.parser) pattern = p.pattern;
  }
  const size_t at = pattern.find("%s");
  return site.scheme + "://" + site.host + pattern.substr(0, at) + http::QueryEscape(keyword) + pattern.substr(at + 2);
}

namespace {

// A parsed page and its XPath context, freed together.
class Page {
 public:
  explicit Page(std::string_view html) {
    if (html.size() > size_t(INT32_MAX)) return;
    // Pages are read as UTF-8 whatever they declare; the parser recovers from bad markup and
    // keeps its own nesting limit.
    doc_ = htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8",
                          HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc_ != nullptr) ctx_ = xmlXPathNewContext(doc_);
  }
  ~Page() {
    if (ctx_ != nullptr) xmlXPathFreeContext(ctx_);
    if (doc_ != nullptr) xmlFreeDoc(doc_);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  bool ok() const { return ctx_ != nullptr; }

  // The matching nodes in document order.
  std::vector<xmlNodePtr> Query(const char* expr) const {
    std::vector<xmlNodePtr> out;
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx_);
    if (r == nullptr) return out;
    if (r->type == XPATH_NODESET && r->nodesetval != nullptr) {
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) out.push_back(r->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(r);
    return out;
  }

  static std::string InnerText(xmlNodePtr n) {
    xmlChar* t = xmlNodeGetContent(n);
    if (t == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(t));
    xmlFree(t);
    return out;
  }
  // The value of the node's second attribute; none when it has fewer than two.
  std::optional<std::string> SecondAttr(xmlNodePtr n) const {
    xmlAttrPtr a = n->properties;
    if (a == nullptr || a->next == nullptr) return std::nullopt;
    a = a->next;
    xmlChar* v = xmlNodeListGetString(doc_, a->children, 1);
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return out;
  }

 private:
  htmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s = s.substr(at + sep.size());
  }
}

std::optional<int64_t> Number(std::string_view s) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

int64_t Times(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

int64_t countFromResultText(const Page& p) {
  auto first = p.Query("//*[@id=\"wall\"]/div[1]/span[1]");
  if (first.empty()) return 0;
  std::string text = Page::InnerText(first[0]);
  if (const size_t cut = text.find("条结果"); cut != std::string::npos) text.resize(cut);
  auto parts = Split(text, "大约");
  if (parts.size() < 2) return 0;
  return Number(parts[1]).value_or(0);
}

int64_t countFromPagerPath(const Page& p) {
  const int64_t r = int64_t(p.Query("/html/body/div[2]/div[1]/div[2]/div").size());
  auto link = p.Query("//*[@id=\"content\"]/div[3]/a[9]");
  if (link.empty()) return r;
  auto v = p.SecondAttr(link[0]);
  if (!v) return r;
  auto parts = Split(*v, "page/");
  if (parts.size() < 2) return r;
  auto n = Number(Split(parts[1], "/")[0]);
  return n ? Times(*n, r) : r;
}

int64_t countFromPagerQuery(const Page& p) {
  const int64_t f = int64_t(p.Query("/html/body/div/div[5]/div/div/div[2]/table/tbody/tr[1]").size());
  auto links = p.Query("/html/body/div/div[5]/div/div/div[2]/nav/ul/li/a");
  if (links.empty()) return f;
  auto v = p.SecondAttr(links.back());
  if (!v) return f;
  int64_t page = 1;
  if (v->find("page") != std::string::npos) {
    auto parts = Split(*v, "page=");
    if (parts.size() >= 2) {
      auto n = Number(parts[1]);
      if (!n) return f;
      page = *n;
    }
  }
  const int64_t results = int64_t(p.Query("/html/body/div/div[5]/div/div/div[2]/table/tbody/tr/td/a").size());
  return results > 0 ? Times(page, results) : f;
}

}  // namespace

std::optional<int64_t> CountPage(std::string_view html, Parser parser) {
  Page p(html);
  if (!p.ok()) return std::nullopt;
  switch (parser) {
    case Parser::kResultText:
      return countFromResultText(p);
    case Parser::kPagerPath:
      return countFromPagerPath(p);
    case Parser::kPagerQuery:
      return countFromPagerQuery(p);
  }
  return 0;
}

}  // namespace torrents

}  // namespace client::api
