#include "platform/http/request.h"

namespace platform::http {
namespace {

bool MethodHasFormBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

Result<void> Request::SetTarget(std::string_view t) {
  if (t.empty()) return Err("http: empty request target");
  for (char c : t) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Err("http: invalid character in request target");
    }
  }
  target = std::string(t);
  std::string_view p = t;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Absolute form, as proxies receive it.
    auto u = ParseUrl(t);
    if (!u) return std::unexpected(u.error());
    host = u->HostHeader();
    size_t slash = t.find('/', t.find("://") + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  } else if (t != "*" && t.front() != '/') {
    return Err("http: invalid request target \"" + std::string(t) + "\"");
  }
  size_t q = p.find('?');
  raw_path = std::string(p.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(p.substr(q + 1));
  auto decoded = PathUnescape(raw_path);
  if (!decoded) return std::unexpected(decoded.error());
  path = std::move(*decoded);
  query_parsed_ = false;
  query_ = Values();
  return {};
}

BodyReader& Request::Body() {
  if (!body_) body_ = std::make_unique<StringBodyReader>(std::string());
  return *body_;
}

void Request::SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

std::unique_ptr<BodyReader> Request::TakeBody() {
  Body();
  return std::move(body_);
}

const Values& Request::Query() {
  if (!query_parsed_) {
    query_parsed_ = true;
    (void)ParseQuery(raw_query, query_);
  }
  return query_;
}

Result<void> Request::ParseForm() {
  if (form_parsed_) {
    if (form_error_) return std::unexpected(*form_error_);
    return {};
  }
  form_parsed_ = true;
  if (MethodHasFormBody(method)) {
    auto ct = header.Get("Content-Type");
    std::string type = "application/octet-stream";
    if (!ct.empty()) {
      auto mt = ParseMediaType(ct);
      type = mt ? mt->type : "";
    }
    if (type == "application/x-www-form-urlencoded") {
      auto body = Body().ReadAll(kMaxFormBodyBytes);
      if (!body) {
        form_error_ = body.error().Message() == "http: body too large"
                          ? Error("http: POST too large")
                          : body.error();
      } else if (auto r = ParseQuery(*body, post_form_); !r) {
        form_error_ = r.error();
      }
    }
  }
  for (const auto& [k, vs] : post_form_.Map()) {
    for (const auto& v : vs) form_.Add(k, v);
  }
  Values q;
  auto qr = ParseQuery(raw_query, q);
  if (!qr && !form_error_) form_error_ = qr.error();
  for (const auto& [k, vs] : q.Map()) {
    for (const auto& v : vs) form_.Add(k, v);
  }
  if (form_error_) return std::unexpected(*form_error_);
  return {};
}

Result<void> Request::ParseMultipartForm(int64_t max_memory) {
  if (multipart_parsed_) {
    if (multipart_error_) return std::unexpected(*multipart_error_);
    return {};
  }
  auto form_result = ParseForm();
  multipart_parsed_ = true;
  auto ct = header.Get("Content-Type");
  auto mt = ParseMediaType(ct);
  if (ct.empty() || !mt || mt->type != "multipart/form-data") {
    multipart_error_ = Error("request Content-Type isn't multipart/form-data");
    return std::unexpected(*multipart_error_);
  }
  std::string boundary = mt->Param("boundary");
  if (boundary.empty()) {
    multipart_error_ = Error("no multipart boundary param in Content-Type");
    return std::unexpected(*multipart_error_);
  }
  auto form = ReadMultipartForm(Body(), boundary, max_memory);
  if (!form) {
    multipart_error_ = form.error();
    return std::unexpected(*multipart_error_);
  }
  multipart_ = std::move(*form);
  for (const auto& [k, vs] : multipart_->value.Map()) {
    for (const auto& v : vs) {
      form_.Add(k, v);
      post_form_.Add(k, v);
    }
  }
  if (!form_result) return form_result;
  return {};
}

std::string Request::FormValue(std::string_view key) {
  if (!multipart_parsed_) (void)ParseMultipartForm(kDefaultMaxMemory);
  return form_.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  if (!multipart_parsed_) (void)ParseMultipartForm(kDefaultMaxMemory);
  return post_form_.Get(key);
}

Result<const FileHeader*> Request::FormFile(std::string_view key) {
  if (!multipart_parsed_) {
    auto r = ParseMultipartForm(kDefaultMaxMemory);
    if (!r) return std::unexpected(r.error());
  }
  if (multipart_) {
    auto it = multipart_->file.find(key);
    if (it != multipart_->file.end() && !it->second.empty()) return it->second.front().get();
  }
  return Err("http: no such file");
}

}  // namespace platform::http
