#include "lib/requestclient/requestclient.h"

#include <fstream>
#include <sstream>

#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace lib::requestclient {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("open " + path + ": cannot read the file");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return platform::Err("read " + path + ": cannot read the file");
  return std::move(out).str();
}

// The name and value of a "Set-Cookie" field ("sid=abc; Path=/; HttpOnly" -> sid, abc); none
// for a field without a name.
bool ParseSetCookie(std::string_view field, std::pair<std::string, std::string>& out) {
  std::string_view pair = field.substr(0, field.find(';'));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (name.empty()) return false;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  out = {std::string(name), std::string(value)};
  return true;
}

}  // namespace

platform::Error EmptyUrlErr() { return platform::Error("empty url"); }

Transport HttpTransport() {
  return [](const Request& req) -> platform::Result<Response> {
    platform::http::ClientOptions opt;
    opt.follow_redirects = false;
    opt.keep_alive = false;
    opt.proxy = req.proxy;
    opt.client_cert_file = req.cert_file;
    opt.client_key_file = req.key_file;
    opt.timeout = req.read_timeout;
    opt.read_timeout = req.read_timeout;
    platform::http::Client client(std::move(opt));

    platform::http::ClientRequest out;
    out.method = req.method;
    out.url = req.url;
    for (const auto& [k, v] : req.headers) out.header.Add(k, v);
    out.body = req.body;
    auto got = client.Do(out);
    if (!got) return std::unexpected(got.error());

    Response resp;
    resp.StatusCode = got->status;
    resp.Body = std::move(got->body);
    resp.Header = got->header.Fields();
    for (const auto& [k, v] : resp.Header) {
      std::pair<std::string, std::string> cookie;
      if (platform::http::EqualFold(k, "Set-Cookie") && ParseSetCookie(v, cookie)) {
        resp.Cookie.push_back(std::move(cookie));
      }
    }
    return resp;
  };
}

platform::Result<Request> Client::BuildGet(const std::string& url) const {
  if (url.empty()) return std::unexpected(EmptyUrlErr());
  Request req;
  req.method = "GET";
  req.url = url;
  if (!options_.params.empty()) {
    std::string q;
    for (const auto& [k, v] : options_.params) {
      if (!q.empty()) q += '&';
      q += platform::http::QueryEscape(k) + "=" + platform::http::QueryEscape(v);
    }
    req.url += (url.find('?') == std::string::npos ? "?" : "&") + q;
  }
  req.headers = options_.headers;
  if (!options_.cookies.empty()) {
    std::string cookie;
    for (const auto& [k, v] : options_.cookies) {
      if (!cookie.empty()) cookie += "; ";
      cookie += k + "=" + v;
    }
    req.headers.emplace_back("Cookie", cookie);
  }
  if (!options_.files.empty()) {
    platform::http::MultipartWriter form;
    for (const auto& [field, path] : options_.files) {
      auto content = ReadFile(path);
      if (!content) return std::unexpected(content.error());
      form.WriteFile(field, BaseName(path), *content);
    }
    // The form's own type, whose boundary the body needs, replaces any given one.
    std::erase_if(req.headers, [](const auto& h) {
      return platform::http::EqualFold(h.first, "Content-Type");
    });
    req.headers.emplace_back("Content-Type", form.FormDataContentType());
    req.body = form.Finish();
  } else {
    req.body = options_.body;
  }
  req.proxy = proxy_;
  req.cert_file = cert_file_;
  req.key_file = key_file_;
  req.read_timeout = read_timeout_;
  return req;
}

platform::Result<Response> Client::Get(const std::string& url) const {
  auto req = BuildGet(url);
  if (!req) return std::unexpected(req.error());
  if (!transport_) return platform::Err("request client has no transport");
  auto resp = transport_(*req);
  if (!resp) return resp;
  if (resp->StatusCode == 0) resp->StatusCode = 200;
  return resp;
}

}  // namespace lib::requestclient
