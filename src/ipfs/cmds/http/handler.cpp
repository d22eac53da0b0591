#include "ipfs/cmds/http/handler.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <mutex>

#include "ipfs/cmds/error.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/http/logger.h"
#include "ipfs/cmds/http/response_emitter.h"
#include "ipfs/files/multipart.h"
#include "ipfs/log/eventlog.h"
#include "platform/crypto/random.h"
#include "platform/encoding/base32.h"
#include "platform/gotext/duration.h"
#include "platform/http/headers.h"
#include "platform/http/response_writer.h"
#include "platform/http/url.h"

namespace ipfs::cmds::http {

namespace phttp = platform::http;
namespace cc = platform::concurrency;

// ---- configuration ----

std::vector<std::string> ServerConfig::AllowedOrigins() const {
  std::shared_lock l(mu_);
  return cors_.allowed_origins;
}
void ServerConfig::SetAllowedOrigins(std::vector<std::string> origins) {
  std::unique_lock l(mu_);
  cors_.allowed_origins = std::move(origins);
}
void ServerConfig::AppendAllowedOrigins(const std::vector<std::string>& origins) {
  std::unique_lock l(mu_);
  cors_.allowed_origins.insert(cors_.allowed_origins.end(), origins.begin(), origins.end());
}
std::vector<std::string> ServerConfig::AllowedMethods() const {
  std::shared_lock l(mu_);
  return cors_.allowed_methods;
}
void ServerConfig::SetAllowedMethods(std::vector<std::string> methods) {
  std::unique_lock l(mu_);
  cors_.allowed_methods = std::move(methods);
}
void ServerConfig::SetAllowCredentials(bool allow) {
  std::unique_lock l(mu_);
  cors_.allow_credentials = allow;
}
phttp::CorsOptions ServerConfig::Cors() const {
  std::shared_lock l(mu_);
  return cors_;
}

std::shared_ptr<ServerConfig> NewServerConfig() {
  auto c = std::make_shared<ServerConfig>();
  // The cross-origin layer's defaults are for browsers in general; this server names nothing
  // beyond what the configuration says.
  return c;
}

const platform::Error& ErrNotFound() {
  static const auto* e = new platform::Error("404 page not found");
  return *e;
}

namespace {

// ---- origin checks ----

bool Allowed(const std::vector<std::string>& origins, std::string_view origin) {
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& o) { return o == "*" || o == origin; });
}

bool allowOrigin(phttp::Request& r, const ServerConfig& cfg) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  return Allowed(cfg.AllowedOrigins(), origin);
}

// The scheme, "://" and host (port as written) of a referring URL, read the way browsers'
// Referer values are read by a general URL parser: any scheme, with or without a port or a
// host (an extension page, "about:blank"); nothing when the text is no URL at all.
std::optional<std::string> RefererOrigin(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto escapes_ok = [](std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
    }
    return true;
  };
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapes_ok(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (char k : rest.substr(0, i)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (scheme.empty() && !rest.starts_with("/") &&
      rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return std::nullopt;  // a first path segment with a colon
  }
  std::string host;
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view h = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
          return std::nullopt;
        }
      }
      h = authority.substr(at + 1);
    }
    auto port_ok = [](std::string_view p) {
      if (p.empty()) return true;
      if (p.front() != ':') return false;
      return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (h.starts_with("[")) {
      const size_t close = h.rfind(']');
      if (close == std::string_view::npos || !port_ok(h.substr(close + 1))) return std::nullopt;
    } else if (auto colon = h.rfind(':'); colon != std::string_view::npos && !port_ok(h.substr(colon))) {
      return std::nullopt;
    }
    for (char c : h) {
      if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) continue;
      if (std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) == std::string_view::npos) return std::nullopt;
    }
    if (!escapes_ok(h)) return std::nullopt;
    auto unescaped = phttp::PathUnescape(h);
    if (!unescaped) return std::nullopt;
    host = std::move(*unescaped);
  }
  if (!escapes_ok(rest)) return std::nullopt;
  return scheme + "://" + host;
}

bool allowReferer(phttp::Request& r, const ServerConfig& cfg) {
  std::string referer = r.header.Get("Referer");
  if (referer.empty()) return true;
  auto origin = RefererOrigin(referer);
  if (!origin) return false;
  return Allowed(cfg.AllowedOrigins(), *origin);
}

std::string RequestURL(const phttp::Request& r) {
  return r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query;
}

// The request body as the file tree reads it; marks the body's end when a read reports it.
class bodyWrapper final : public phttp::BodyReader {
 public:
  bodyWrapper(phttp::BodyReader& body, BodyEOFSignal eof, int64_t length)
      : body_(body), eof_(std::move(eof)), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = body_.Read(buf, n);
    if (!r) return r;
    read_ += *r;
    // A reader may stop right after the last byte it needs; a body of known length is at its
    // end then too.
    if ((*r == 0 && n > 0) || (length_ >= 0 && read_ >= static_cast<uint64_t>(length_))) eof_->store(true);
    return r;
  }

 private:
  phttp::BodyReader& body_;
  BodyEOFSignal eof_;
  int64_t length_;
  uint64_t read_ = 0;
};

// A reader over the body that does not watch for its end.
class bodyRef final : public phttp::BodyReader {
 public:
  explicit bodyRef(phttp::BodyReader& body) : body_(body) {}
  Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }

 private:
  phttp::BodyReader& body_;
};

bool HasBody(const phttp::Request& r) {
  if (r.content_length > 0) return true;
  if (r.content_length == 0) return false;
  for (const auto& te : r.header.Values("Transfer-Encoding")) {
    for (const auto& t : phttp::SplitList(te)) {
      if (phttp::EqualFold(t, "chunked")) return true;
    }
  }
  return false;
}

// 16 random bytes in base32 with the extended-hex alphabet, padded to 32 characters.
std::string RequestId() {
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static constexpr std::string_view kHex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string s = platform::encoding::Base32Encode(platform::crypto::RandomBytes(16));
  for (char& c : s) {
    auto i = kStd.find(c);
    if (i != std::string_view::npos) c = kHex[i];
  }
  return s;
}

struct ParsedQuery {
  OptMap options;
  std::vector<std::string> args;
};

ParsedQuery parseOptions(std::string_view raw_query) {
  ParsedQuery q;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = phttp::QueryUnescape(pair.substr(0, eq));
    auto value = phttp::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;  // a malformed escape drops the pair
    if (*key == "arg") {
      q.args.push_back(std::move(*value));
    } else if (!q.options.count(*key)) {
      q.options[*key] = Value(std::move(*value));
    }
  }
  return q;
}

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  for (;;) {
    size_t slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Request>> parseRequest(phttp::Request& r, std::shared_ptr<phttp::BodyReader> body,
                                              const Command& root) {
  std::string_view p = r.path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> pth = SplitPath(p);
  std::string last = pth.back();
  std::vector<std::string> parent_path(pth.begin(), pth.end() - 1);
  auto found = root.Get(parent_path);
  if (!found) return std::unexpected(ErrNotFound());
  const Command* cmd = *found;
  std::optional<std::string> path_arg;
  if (cmd->Subcommands.count(last)) {
    // The path is every element.
  } else {
    if (!cmd->Run) return std::unexpected(ErrNotFound());
    pth = parent_path;
    path_arg = last;
  }

  ParsedQuery q = parseOptions(r.raw_query);
  auto opts = root.GetOptions(pth);
  if (!opts) return std::unexpected(opts.error());
  // Every option is stored under its first name; a later alias replaces an earlier value.
  for (const auto& [name, opt] : *opts) {
    if (name == opt.Name()) continue;
    auto it = q.options.find(name);
    if (it == q.options.end()) continue;
    q.options[opt.Name()] = it->second;
    q.options.erase(name);
  }
  if (!q.options.count("encoding")) q.options["encoding"] = Value(std::string("json"));

  std::vector<std::string> values;
  if (path_arg) values.push_back(*path_arg);
  values.insert(values.end(), q.args.begin(), q.args.end());

  const Command* target = *root.Get(pth);
  // Fit the text values to the argument definitions: one place per value received.
  std::vector<std::string> args(values.size());
  std::optional<std::string> file_arg;
  {
    size_t required = 0;
    for (const auto& a : target->Arguments) required += a.Required ? 1 : 0;
    size_t next = 0;
    for (const auto& a : target->Arguments) {
      if (values.size() - next <= required && !a.Required) continue;
      if (a.Required) --required;
      if (a.Type == ArgumentType::ArgString) {
        if (a.Variadic) {
          while (next < values.size()) {
            args[next] = values[next];
            ++next;
          }
        } else {
          if (next >= values.size()) break;
          args[next] = values[next];
          ++next;
        }
      } else if (a.Required && !file_arg) {
        file_arg = a.Name;
      }
    }
  }

  std::shared_ptr<files::Directory> tree;
  if (auto ct = r.header.Find("Content-Type")) {
    auto mt = phttp::ParseMediaType(*ct);
    if (mt && mt->type == "multipart/form-data") {
      std::string boundary = mt->Param("boundary");
      if (boundary.empty()) return platform::Err("no multipart boundary param in Content-Type");
      tree = files::NewMultipartDirectory(std::move(body), boundary);
    }
  }
  if (file_arg && !tree) return platform::Err("File argument '" + *file_arg + "' is required");

  cc::Context ctx = ipfs::log::ContextWithLoggable(r.Context(), ipfs::log::Metadata{{"requestId", RequestId()}});
  auto made = NewRequest(ctx, pth, std::move(q.options), std::move(args), tree, &root);
  if (made.error) return std::unexpected(*made.error);
  if (!made.request) return std::unexpected(ErrNotFound());
  auto req = made.request;
  if (auto c = req->Command->CheckArguments(*req); !c) return std::unexpected(c.error());
  if (auto d = req->FillDefaults(); !d) return std::unexpected(d.error());
  return req;
}

namespace {

using platform::concurrency::Context;

void ServeCommand(const Environment& env, const Command& root, const ServerConfig& cfg,
                  phttp::Request& r, phttp::ResponseWriter& w) {
  Log().Debug("incoming API request: " + RequestURL(r));
  try {
    if (!allowOrigin(r, cfg) || !allowReferer(r, cfg)) {
      phttp::WriteError(w, "403 - Forbidden", 403);
      Log().Warnf("API blocked request to {}. (possible CSRF)", RequestURL(r));
      return;
    }

    BodyEOFSignal eof;
    std::shared_ptr<phttp::BodyReader> body;
    if (HasBody(r)) {
      eof = std::make_shared<std::atomic<bool>>(false);
      body = std::make_shared<bodyWrapper>(r.Body(), eof, r.content_length);
    } else {
      body = std::make_shared<bodyRef>(r.Body());
    }

    auto req = parseRequest(r, body, root);
    if (!req) {
      phttp::WriteError(w, req.error().Text(), req.error().Is(ErrNotFound()) ? 404 : 400);
      return;
    }
    Request& creq = **req;

    std::pair<Context, cc::CancelFunc> run;
    auto timeout = creq.Options.find("timeout");
    if (timeout != creq.Options.end() && !timeout->second.IsNull()) {
      std::string text = timeout->second.Text();
      auto d = platform::gotext::ParseDuration(text);
      if (!d) {
        phttp::WriteError(w, d.error().Text(), 400);
        return;
      }
      run = cc::WithTimeout(creq.Context, std::chrono::nanoseconds(*d));
    } else {
      run = cc::WithCancel(creq.Context);
    }
    creq.Context = run.first;
    struct Cancel {
      cc::CancelFunc f;
      ~Cancel() { f(); }
    } cancel{run.second};

    auto re = NewResponseEmitter(w, r.method, creq, eof);
    if (!re) {
      phttp::WriteError(w, re.error().Text(), 400);
      return;
    }

    std::function<void()> done;
    if (const auto* lg = std::any_cast<std::shared_ptr<RequestLogger>>(&env); lg && *lg) {
      done = (*lg)->LogRequest(creq);
    } else if (cfg.RequestLoggerOf) {
      if (RequestLogger* l = cfg.RequestLoggerOf(env)) done = l->LogRequest(creq);
    }

    for (const auto& [k, vs] : cfg.Headers) {
      if (k == "Access-Control-Allow-Origin" || k == "Access-Control-Allow-Methods" ||
          k == "Access-Control-Allow-Credentials") {
        continue;
      }
      w.Header().Del(k);
      for (const auto& v : vs) w.Header().Add(k, v);
    }

    Call(root, creq, **re, env);
    if (done) done();
  } catch (const std::exception& e) {
    // Nothing more goes to this reply; the server and other requests go on.
    Log().Error("a panic has occurred in the commands handler!");
    Log().Error(e.what());
    Log().Error("stack trace:\n(not available)");
  }
}

}  // namespace

phttp::Handler NewHandler(Environment env, std::shared_ptr<const Command> root,
                          std::shared_ptr<ServerConfig> config) {
  if (!config) throw platform::Panic("must provide a valid ServerConfig");
  phttp::CorsOptions cors = config->Cors();
  phttp::Handler h = [env = std::move(env), root, config](phttp::Request& r, phttp::ResponseWriter& w) {
    ServeCommand(env, *root, *config, r, w);
  };
  if (!config->APIPath.empty()) {
    h = [prefix = config->APIPath, next = std::move(h)](phttp::Request& r, phttp::ResponseWriter& w) {
      if (!r.path.starts_with(prefix)) {
        phttp::WriteError(w, ErrNotFound().Text(), 404);
        return;
      }
      r.path.erase(0, prefix.size());
      next(r, w);
    };
  }
  return phttp::Cors(cors, std::move(h));
}

}  // namespace ipfs::cmds::http
