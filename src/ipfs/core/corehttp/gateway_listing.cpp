#include "ipfs/core/corehttp/gateway_listing.h"

#include <cctype>
#include <cmath>
#include <mutex>

#include "ipfs/assets/assets.h"

namespace ipfs::core::corehttp {

namespace {

// Where an action's value lands in the page; it decides the escaping.
enum class Place { Text, Attr, UrlAttr };

enum class Func { None, IconFromExt, UrlEscape };

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A link target that names a scheme other than the web's own could run script when followed
// ("javascript:"); such a value is replaced by a harmless fragment.
bool SafeUrl(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return true;
  if (u.find_first_of("/?#") < colon) return true;  // the colon is inside a path
  std::string scheme(u.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes every byte but letters, digits and those of `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Percent-encodes what may not stand in a URL, keeping escapes already present.
std::string NormalizeUrl(std::string_view u) { return PercentEncode(u, "-._~!#$&*+,/:;=?@[]%()'"); }

// Follows the HTML of `text` to its end and tells where a value placed there would land.
// Values inside <style> or <script> or in unquoted attributes are refused.
struct HtmlScanner {
  enum State { Text, TagOpen, InTag, AttrName, AfterName, BeforeValue, Quoted, RawText, Comment };
  State state = Text;
  char quote = 0;
  std::string tag;
  std::string attr;
  bool closing = false;
  std::string rawEnd;  // "</style" or "</script" while in raw text

  void Feed(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      unsigned char uc = static_cast<unsigned char>(c);
      switch (state) {
        case Text:
          if (c == '<') {
            if (text.substr(i, 4) == "<!--") {
              state = Comment;
              i += 3;
            } else {
              state = TagOpen;
              tag.clear();
              closing = false;
            }
          }
          break;
        case Comment:
          if (text.substr(i, 3) == "-->") {
            state = Text;
            i += 2;
          }
          break;
        case TagOpen:
          if (c == '/' && tag.empty()) {
            closing = true;
          } else if (std::isalnum(uc) || c == '!') {
            tag.push_back(static_cast<char>(std::tolower(uc)));
          } else if (c == '>') {
            EndTag();
          } else {
            state = InTag;
          }
          break;
        case InTag:
          if (c == '>') {
            EndTag();
          } else if (!std::isspace(uc) && c != '/') {
            state = AttrName;
            attr.assign(1, static_cast<char>(std::tolower(uc)));
          }
          break;
        case AttrName:
          if (c == '=') {
            state = BeforeValue;
          } else if (c == '>') {
            EndTag();
          } else if (std::isspace(uc)) {
            state = AfterName;
          } else {
            attr.push_back(static_cast<char>(std::tolower(uc)));
          }
          break;
        case AfterName:
          if (c == '=') {
            state = BeforeValue;
          } else if (c == '>') {
            EndTag();
          } else if (!std::isspace(uc)) {
            state = AttrName;
            attr.assign(1, static_cast<char>(std::tolower(uc)));
          }
          break;
        case BeforeValue:
          if (c == '"' || c == '\'') {
            quote = c;
            state = Quoted;
          } else if (!std::isspace(uc)) {
            state = InTag;  // an unquoted value; a value placed here is refused
            quote = 0;
          }
          break;
        case Quoted:
          if (c == quote) state = InTag;
          break;
        case RawText: {
          std::string ahead(text.substr(i, rawEnd.size()));
          for (auto& ch : ahead) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (ahead == rawEnd) {
            state = TagOpen;
            tag.clear();
            closing = true;
            i += rawEnd.size() - 1;
            tag = rawEnd.substr(2);
            state = InTag;
          }
          break;
        }
      }
    }
  }
  void EndTag() {
    if (!closing && (tag == "style" || tag == "script")) {
      state = RawText;
      rawEnd = "</" + tag;
    } else {
      state = Text;
    }
  }
  Result<Place> Where() const {
    if (state == Text) return Place::Text;
    if (state == Quoted) {
      if (attr == "href" || attr == "src" || attr == "action") return Place::UrlAttr;
      if (attr.starts_with("on") || attr == "style") {
        return platform::Err("template: dir: a value inside the script or style attribute " + attr);
      }
      return Place::Attr;
    }
    return platform::Err("template: dir: a value placed where it cannot be escaped");
  }
};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

struct ListingTemplate::Node {
  enum Kind { Text, Value, If, Range } kind = Text;
  std::string text;   // Text
  std::string field;  // Value, If, Range: the field name without its dot
  Func func = Func::None;
  Place place = Place::Text;
  std::vector<Node> body;  // If, Range
};

Result<std::shared_ptr<const ListingTemplate>> ListingTemplate::Parse(
    std::string_view text, std::set<std::string> knownIcons) {
  auto t = std::make_shared<ListingTemplate>();
  t->icons_ = std::move(knownIcons);
  std::vector<std::vector<Node>*> stack{&t->nodes_};
  std::vector<bool> inRange{false};
  HtmlScanner html;
  const std::set<std::string> topFields = {"Path", "BackLink", "Hash"};
  const std::set<std::string> itemFields = {"Size", "Name", "Path"};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view lit = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!lit.empty()) {
      html.Feed(lit);
      Node n;
      n.text = std::string(lit);
      stack.back()->push_back(std::move(n));
    }
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return platform::Err("template: dir: unclosed action");
    const std::string action = Trim(text.substr(open + 2, close - open - 2));
    pos = close + 2;
    const auto& fields = inRange.back() ? itemFields : topFields;
    auto fieldOf = [&](const std::string& w) -> Result<std::string> {
      if (w.size() < 2 || w[0] != '.' || !fields.contains(w.substr(1))) {
        return platform::Err("template: dir: unknown field " + w);
      }
      return w.substr(1);
    };
    auto words = Words(action);
    if (words.empty()) return platform::Err("template: dir: empty action");
    if (words[0] == "end") {
      if (stack.size() == 1) return platform::Err("template: dir: unexpected {{end}}");
      stack.pop_back();
      inRange.pop_back();
      continue;
    }
    if (words[0] == "if" || words[0] == "range") {
      if (words.size() != 2) return platform::Err("template: dir: malformed " + words[0]);
      Node n;
      n.kind = words[0] == "if" ? Node::If : Node::Range;
      if (n.kind == Node::Range) {
        if (inRange.back() || words[1] != ".Listing") {
          return platform::Err("template: dir: range over " + words[1]);
        }
        n.field = "Listing";
      } else {
        auto f = fieldOf(words[1]);
        if (!f) return std::unexpected(f.error());
        n.field = *f;
      }
      const bool range = n.kind == Node::Range || inRange.back();
      stack.back()->push_back(std::move(n));
      stack.push_back(&stack.back()->back().body);
      inRange.push_back(range);
      continue;
    }
    Node n;
    n.kind = Node::Value;
    auto funcOf = [](const std::string& w) -> Result<Func> {
      if (w == "iconFromExt") return Func::IconFromExt;
      if (w == "urlEscape") return Func::UrlEscape;
      return platform::Err("template: dir: function \"" + w + "\" not defined");
    };
    Result<std::string> f = platform::Err("template: dir: malformed action {{" + action + "}}");
    if (words.size() == 1) {
      f = fieldOf(words[0]);
    } else if (words.size() == 3 && words[1] == "|") {
      f = fieldOf(words[0]);
      auto fn = funcOf(words[2]);
      if (!fn) return std::unexpected(fn.error());
      n.func = *fn;
    } else if (words.size() == 2) {
      auto fn = funcOf(words[0]);
      if (!fn) return std::unexpected(fn.error());
      n.func = *fn;
      f = fieldOf(words[1]);
    }
    if (!f) return std::unexpected(f.error());
    n.field = *f;
    auto place = html.Where();
    if (!place) return std::unexpected(place.error());
    n.place = *place;
    stack.back()->push_back(std::move(n));
  }
  if (stack.size() != 1) return platform::Err("template: dir: unexpected EOF");
  return std::shared_ptr<const ListingTemplate>(std::move(t));
}

void ListingTemplate::Run(const std::vector<Node>& nodes, const listingTemplateData& data,
                          const directoryItem* item, std::string& out) const {
  auto fieldValue = [&](const std::string& f) -> const std::string& {
    if (item) {
      if (f == "Size") return item->Size;
      if (f == "Name") return item->Name;
      return item->Path;
    }
    if (f == "Path") return data.Path;
    if (f == "BackLink") return data.BackLink;
    return data.Hash;
  };
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Text:
        out += n.text;
        break;
      case Node::If:
        if (!fieldValue(n.field).empty()) Run(n.body, data, item, out);
        break;
      case Node::Range:
        for (const auto& it : data.Listing) Run(n.body, data, &it, out);
        break;
      case Node::Value: {
        std::string v = fieldValue(n.field);
        if (n.func == Func::IconFromExt) v = iconFromExt(v, icons_);
        if (n.func == Func::UrlEscape) v = urlEscape(v);
        if (n.place == Place::UrlAttr) {
          v = SafeUrl(v) ? NormalizeUrl(v) : std::string("#ZgotmplZ");
        }
        out += HtmlEscape(v);
        break;
      }
    }
  }
}

std::string ListingTemplate::Execute(const listingTemplateData& data) const {
  std::string out;
  Run(nodes_, data, nullptr, out);
  return out;
}

Result<std::shared_ptr<const ListingTemplate>> listingTemplate() {
  static std::once_flag once;
  static Result<std::shared_ptr<const ListingTemplate>> parsed = platform::Err("unset");
  std::call_once(once, [] {
    auto page = assets::Asset("dir-index-html/dir-index.html");
    if (!page) {
      parsed = std::unexpected(page.error());
      return;
    }
    auto icons = assets::Asset("dir-index-html/knownIcons.txt");
    if (!icons) {
      parsed = std::unexpected(icons.error());
      return;
    }
    std::string list(icons->begin(), icons->end());
    if (!list.empty() && list.back() == '\n') list.pop_back();
    std::set<std::string> known;
    size_t start = 0;
    while (true) {
      size_t nl = list.find('\n', start);
      known.insert(list.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    parsed = ListingTemplate::Parse(std::string_view(reinterpret_cast<const char*>(page->data()), page->size()),
                                    std::move(known));
  });
  return parsed;
}

std::string iconFromExt(std::string_view name, const std::set<std::string>& known) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(last.substr(dot));
    if (known.contains(ext)) return "ipfs-" + ext.substr(1);
  }
  return "ipfs-_blank";
}

std::string urlEscape(std::string_view s) {
  std::string out = PercentEncode(s, "-_.~$&+,/:;=@");
  // A relative path whose first segment holds a colon would read as a scheme.
  size_t colon = out.find(':');
  if (colon != std::string::npos && !out.starts_with("/") && out.find('/') > colon) {
    out = "./" + out;
  }
  return out;
}

std::string sizeText(uint64_t size) {
  if (size < 10) return std::to_string(size) + " B";
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  long double div = 1;
  for (uint64_t s = size; s >= 1000 && e < 6; s /= 1000) {
    ++e;
    div *= 1000;
  }
  long double val = std::floor(static_cast<long double>(size) / div * 10 + 0.5L) / 10;
  char buf[64];
  std::snprintf(buf, sizeof buf, val < 10 ? "%.1Lf %s" : "%.0Lf %s", val, kUnits[e]);
  return buf;
}

}  // namespace ipfs::core::corehttp
