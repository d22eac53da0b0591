#include "client/chain/bridge.h"

#include "client/util/ecode/ecode.h"
#include "platform/concurrency/context.h"
#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/node.h"
#include "platform/json/record.h"
#include "util/trerr/trerr.h"

namespace client::chain {
namespace ecode = client::util::ecode;
using platform::Error;
using platform::Result;

namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto JsonFields() {
    return platform::json::Fields("rest.ErrorResponse", platform::json::Field("error", &ErrorBody::error));
  }
};

struct MessageBody {
  std::string message;
  static constexpr auto JsonFields() {
    return platform::json::Fields("types.Error", platform::json::Field("message", &MessageBody::message));
  }
};

// The route pattern as it may be shown: base and pattern, never a value.
std::string Shown(const std::string& base, const Route& r) {
  std::string_view p = r.pattern;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return base + "/" + std::string(p);
}

// Replaces every occurrence of the real URL in a transport error by the route's pattern, so a
// path holding a password never reaches an error text. The HTTP client may report the URL in its
// normal form (host in lower case, a default port dropped), so that form is replaced too.
Error Scrub(const Error& e, const std::string& url, const std::string& shown) {
  std::string text = e.Text();
  std::vector<std::string> forms{url};
  if (auto parsed = platform::http::ParseUrl(url); parsed && parsed->String() != url) forms.push_back(parsed->String());
  for (const auto& form : forms) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + shown.size())) {
      text.replace(at, form.size(), shown);
    }
  }
  return Error(text);
}

}  // namespace

Error ParseErr(std::string_view body) {
  if (body.empty()) return Error("请求失败");
  auto node = platform::json::Parse(body);
  ErrorBody eb;
  if (!node || node->kind != platform::json::Node::Kind::kObject ||
      !platform::json::Unmarshal(body, eb) || eb.error.empty()) {
    return Error(std::string(body));
  }
  MessageBody mb;
  if (auto inner = platform::json::Parse(eb.error);
      inner && inner->kind == platform::json::Node::Kind::kObject &&
      platform::json::Unmarshal(eb.error, mb) && !mb.message.empty()) {
    return ::util::trerr::TransError(mb.message);
  }
  return ::util::trerr::TransError(eb.error);
}

Result<std::string> UnmarshalData(std::string_view data) {
  auto raw = platform::encoding::Base64Decode(data);
  if (!raw) return std::unexpected(ecode::JsonUnmarshalErr.AsError());
  std::string text(raw->begin(), raw->end());
  if (!platform::json::Validate(text)) return std::unexpected(ecode::JsonUnmarshalErr.AsError());
  return text;
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {
  std::string b = options_.base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.find("://") == std::string::npos) b = "http://" + b;
  base_url_ = b;
  logger_ = options_.logger ? options_.logger : std::make_shared<const util::plog::Logger>();
  platform::http::ClientOptions http;
  http.timeout = options_.timeout;
  http.connect_timeout = options_.timeout;
  http.follow_redirects = false;
  http.keep_alive = false;
  http.max_body_bytes = options_.max_body_bytes;
  platform::http::ClientOptions direct = http;
  direct.keep_alive = true;
  direct.max_idle_per_host = options_.max_idle_connections;
  http_ = std::make_unique<platform::http::Client>(http);
  direct_ = std::make_unique<platform::http::Client>(direct);
}

Bridge::~Bridge() = default;

std::string Bridge::Url(const Route& route) const {
  std::string_view p = route.pattern;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out = base_url_ + "/";
  size_t next = 0;
  while (!p.empty()) {
    size_t open = p.find('{');
    if (open == std::string_view::npos) {
      out += p;
      break;
    }
    size_t close = p.find('}', open);
    if (close == std::string_view::npos) {
      out += p;
      break;
    }
    out += p.substr(0, open);
    if (next < route.values.size()) out += platform::http::PathEscape(route.values[next]);
    ++next;
    p.remove_prefix(close + 1);
  }
  return out;
}

std::expected<Reply, Failure> Bridge::Exchange(const Route& route, bool http_call_headers) const {
  platform::http::ClientRequest req;
  req.method = route.method;
  req.url = Url(route);
  req.body = route.body;
  if (http_call_headers) {
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Log", "true");
  } else if (route.method == "POST") {
    req.header.Set("Content-Type", "application/json");
  }
  platform::concurrency::CancelFunc cancel;
  if (route.timeout.count() > 0) {
    auto [ctx, c] = platform::concurrency::WithTimeout(platform::concurrency::Background(), route.timeout);
    req.context = ctx;
    cancel = c;
  }
  auto& client = http_call_headers ? *http_ : *direct_;
  const std::string shown = Shown(base_url_, route);
  Failure f;
  auto stream = client.Stream(req);
  if (!stream) {
    if (cancel) cancel();
    f.stage = Stage::kSend;
    f.error = Scrub(stream.error(), req.url, shown);
    return std::unexpected(f);
  }
  auto body = (*stream)->ReadAll();
  if (cancel) cancel();
  if (!body) {
    f.stage = Stage::kRead;
    f.error = Scrub(body.error(), req.url, shown);
    return std::unexpected(f);
  }
  return Reply{(*stream)->status, std::move(*body)};
}

Result<std::string> Bridge::HttpCall(const Route& route) const {
  auto r = Exchange(route, true);
  if (!r) {
    logger_->Error("chain call failed", {{"route", route.pattern}, {"err", r.error().error.Text()}});
    return std::unexpected(ecode::IoReaderErr.AsError());
  }
  if (r->status != 200) return std::unexpected(ParseErr(r->body));
  return std::move(r->body);
}

Result<Reply> Bridge::DirectReply(const Route& route) const {
  auto r = Exchange(route, false);
  if (!r) {
    logger_->Error("chain call failed", {{"route", route.pattern}, {"err", r.error().error.Text()}});
    return std::unexpected(r.error().stage == Stage::kSend ? ecode::CallChainErr.AsError()
                                                           : ecode::IoReaderErr.AsError());
  }
  return std::move(*r);
}

Result<std::string> Bridge::Direct(const Route& route) const {
  auto r = DirectReply(route);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(ParseErr(r->body));
  return std::move(r->body);
}

Error Bridge::HttpDecodeErr(const Route& route, const Error& why) const {
  logger_->Error("chain reply does not decode", {{"route", route.pattern}, {"err", why.Text()}});
  return ecode::CallChainErr.AsError();
}

Error Bridge::DirectDecodeErr(const Route& route, const Error& why) const {
  logger_->Error("chain reply does not decode", {{"route", route.pattern}, {"err", why.Text()}});
  return ecode::JsonUnmarshalErr.AsError();
}

}  // namespace client::chain
