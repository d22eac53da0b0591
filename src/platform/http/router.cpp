#include "platform/http/router.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/http/url.h"

namespace platform::http {
namespace {

// Converts a template to a regular expression text, collecting the variable names.
bool CompileTemplate(std::string_view tmpl, bool prefix, std::string& regex,
                     std::vector<std::string>& names, std::string& error) {
  regex = "^";
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      if (tmpl.find('}', i) != std::string_view::npos) {
        error = "mux: unbalanced braces in \"" + std::string(tmpl) + "\"";
        return false;
      }
      regex += RE2::QuoteMeta(std::string(tmpl.substr(i)));
      break;
    }
    if (tmpl.substr(i, open - i).find('}') != std::string_view::npos) {
      error = "mux: unbalanced braces in \"" + std::string(tmpl) + "\"";
      return false;
    }
    regex += RE2::QuoteMeta(std::string(tmpl.substr(i, open - i)));
    // Find the matching close brace, allowing braces inside the pattern ("{n:[0-9]{2}}").
    int depth = 0;
    size_t close = std::string_view::npos;
    for (size_t j = open; j < tmpl.size(); ++j) {
      if (tmpl[j] == '{') ++depth;
      if (tmpl[j] == '}' && --depth == 0) {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) {
      error = "mux: unbalanced braces in \"" + std::string(tmpl) + "\"";
      return false;
    }
    std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::string pattern = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (name.empty() || pattern.empty()) {
      error = "mux: missing name or pattern in \"" + std::string(tmpl) + "\"";
      return false;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      error = "mux: duplicated route variable \"" + name + "\"";
      return false;
    }
    names.push_back(name);
    regex += "(?P<v" + std::to_string(names.size() - 1) + ">" + pattern + ")";
    i = close + 1;
  }
  if (!prefix) regex += "$";
  return true;
}

}  // namespace

Route::Route(std::string prefix_template) : base_(std::move(prefix_template)) {}
Route::~Route() = default;

void Route::SetTemplate(std::string_view tmpl, bool prefix) {
  template_ = base_ + std::string(tmpl);
  if (!tmpl.empty() && tmpl.front() != '/') {
    error_ = "mux: path must start with a slash, got \"" + std::string(tmpl) + "\"";
    return;
  }
  std::string regex;
  var_names_.clear();
  if (!CompileTemplate(template_, prefix, regex, var_names_, error_)) return;
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(regex, o);
  if (!re->ok()) {
    error_ = "mux: bad pattern in \"" + template_ + "\": " + re->error();
    return;
  }
  regex_ = std::move(re);
}

Route& Route::Path(std::string_view tmpl) {
  SetTemplate(tmpl, false);
  return *this;
}

Route& Route::PathPrefix(std::string_view tmpl) {
  SetTemplate(tmpl, true);
  return *this;
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (auto m : methods) methods_.push_back(AsciiUpper(m));
  return *this;
}

Route& Route::Methods(const std::vector<std::string>& methods) {
  for (const auto& m : methods) methods_.push_back(AsciiUpper(m));
  return *this;
}

Route& Route::Handler(http::Handler h) {
  handler_ = std::move(h);
  return *this;
}

Router& Route::Subrouter() {
  if (!sub_) sub_ = std::make_unique<Router>(template_);
  return *sub_;
}

Route::Result Route::Match(const Request& req, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>& vars,
                           http::Handler*& handler) const {
  if (!error_.empty()) return Result::kNone;
  if (regex_) {
    const int groups = regex_->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> caps(static_cast<size_t>(groups) + 1);
    if (!regex_->Match(path, 0, path.size(), RE2::UNANCHORED, caps.data(),
                       static_cast<int>(caps.size()))) {
      return Result::kNone;
    }
    const auto& named = regex_->NamedCapturingGroups();
    for (size_t i = 0; i < var_names_.size(); ++i) {
      auto it = named.find("v" + std::to_string(i));
      if (it == named.end()) continue;
      const auto& sp = caps[static_cast<size_t>(it->second)];
      vars.emplace_back(var_names_[i], std::string(sp.data(), sp.size()));
    }
  } else if (!base_.empty() || !template_.empty()) {
    return Result::kNone;  // a route whose template never compiled
  }
  if (sub_) {
    if (!methods_.empty() && std::find(methods_.begin(), methods_.end(), AsciiUpper(req.method)) == methods_.end()) {
      return Result::kMethodMismatch;
    }
    return sub_->Match(req, path, vars, handler);
  }
  if (!methods_.empty() && std::find(methods_.begin(), methods_.end(), AsciiUpper(req.method)) == methods_.end()) {
    return Result::kMethodMismatch;
  }
  if (!handler_) return Result::kNone;
  handler = const_cast<http::Handler*>(&handler_);
  return Result::kMatch;
}

Route& Router::NewRoute() {
  routes_.push_back(std::make_unique<Route>(prefix_));
  return *routes_.back();
}

Route& Router::Handle(std::string_view tmpl, http::Handler h) {
  return NewRoute().Path(tmpl).Handler(std::move(h));
}

Route& Router::PathPrefix(std::string_view tmpl) { return NewRoute().PathPrefix(tmpl); }

Route::Result Router::Match(const Request& req, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>& vars,
                            http::Handler*& handler) const {
  bool mismatch = false;
  for (const auto& route : routes_) {
    size_t mark = vars.size();
    auto r = route->Match(req, path, vars, handler);
    if (r == Route::Result::kMatch) return r;
    vars.resize(mark);
    if (r == Route::Result::kMethodMismatch) mismatch = true;
  }
  return mismatch ? Route::Result::kMethodMismatch : Route::Result::kNone;
}

void Router::ServeHTTP(Request& req, ResponseWriter& w) const {
  const std::string& path = encoded_path_ && !req.raw_path.empty() ? req.raw_path : req.path;
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (!path.empty() && path.back() == '/' && clean != "/") clean += "/";
    if (clean != path) {
      std::string location = clean;
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  std::vector<std::pair<std::string, std::string>> vars;
  http::Handler* handler = nullptr;
  auto r = Match(req, path, vars, handler);
  if (r == Route::Result::kMatch) {
    auto& target = req.MutableVars();
    for (auto& [k, v] : vars) {
      if (encoded_path_) {
        // The server decoded the whole path once already, so every escape in it is well formed.
        if (auto decoded = PathUnescape(v)) v = std::move(*decoded);
      }
      target[k] = std::move(v);
    }
    (*handler)(req, w);
    return;
  }
  if (r == Route::Result::kMethodMismatch) {
    if (method_not_allowed_) {
      method_not_allowed_(req, w);
    } else {
      w.WriteHeader(405);
    }
    return;
  }
  if (not_found_) {
    not_found_(req, w);
  } else {
    WriteError(w, "404 page not found", 404);
  }
}

http::Handler Router::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view elem = p.substr(i, slash - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out.append(e);
  }
  return out.empty() ? "/" : out;
}

}  // namespace platform::http
