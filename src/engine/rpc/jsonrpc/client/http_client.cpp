#include "engine/rpc/jsonrpc/client/http_client.h"

#include <fmt/format.h>

#include <set>

#include "platform/amino/codec.h"
#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/json/node.h"

namespace engine::rpc::jsonrpc::client {

namespace http = platform::http;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

Error Wrap(const Error& e, std::string_view text) { return Error::Wrap(e, std::string(text)); }

}  // namespace

std::string ParsedURL::GetTrimmedHostWithPath() const {
  std::string s = GetHostWithPath();
  for (char& c : s) {
    if (c == '/') c = '.';
  }
  return s;
}

void ParsedURL::SetDefaultSchemeHTTP() {
  if (Scheme != "http" && Scheme != "https" && Scheme != "ws" && Scheme != "wss") {
    Scheme = "http";
  }
}

Result<ParsedURL> NewParsedURL(std::string_view remote) {
  ParsedURL u;
  std::string_view rest = remote;
  const size_t sep = rest.find("://");
  if (sep == std::string_view::npos) {
    u.Scheme = "tcp";
  } else {
    u.Scheme = std::string(rest.substr(0, sep));
    if (u.Scheme.empty()) return Err(fmt::format("parse \"{}\": missing protocol scheme", remote));
    for (char& c : u.Scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                      c == '.';
      if (!ok) return Err(fmt::format("parse \"{}\": first path segment in URL cannot contain colon", remote));
    }
    rest = rest.substr(sep + 3);
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) {
      return Err(fmt::format("parse \"{}\": net/url: invalid control character in URL", remote));
    }
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.Path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.HasUser = true;
    if (const size_t colon = info.find(':'); colon != std::string_view::npos) {
      u.User = std::string(info.substr(0, colon));
      u.Password = std::string(info.substr(colon + 1));
    } else {
      u.User = std::string(info);
    }
  }
  u.Host = std::string(authority);
  return u;
}

Result<std::shared_ptr<http::Client>> DefaultHTTPClient(std::string_view remote, size_t maxIdle) {
  auto u = NewParsedURL(remote);
  if (!u) return std::unexpected(u.error());
  http::ClientOptions opts;
  if (maxIdle > 0) opts.max_idle_per_host = maxIdle;
  // No limit on the whole exchange: broadcast-and-commit waits for a block.
  opts.timeout = std::chrono::milliseconds(0);
  opts.follow_redirects = true;
  // A unix remote is reached through its socket; its trimmed path stands as the URL's host.
  if (u->Scheme == "unix") opts.unix_socket = u->GetHostWithPath();
  return std::make_shared<http::Client>(opts);
}

// ---- client ----

Result<std::unique_ptr<JSONRPCClient>> JSONRPCClient::NewWithHTTPClient(
    std::string_view remote, std::shared_ptr<http::Client> client) {
  if (!client) throw platform::Panic("nil http.Client provided");
  auto u = NewParsedURL(remote);
  if (!u) return Err(fmt::format("invalid remote {}: {}", remote, u.error().Text()));
  u->SetDefaultSchemeHTTP();
  std::unique_ptr<JSONRPCClient> c(new JSONRPCClient());
  c->address_ = u->GetTrimmedURL();
  c->username_ = u->User;
  c->password_ = u->Password;
  c->hasAuth_ = !u->User.empty() || !u->Password.empty();
  c->client_ = std::move(client);
  c->cdc_ = std::make_shared<platform::amino::Codec>();
  return c;
}

Result<std::unique_ptr<JSONRPCClient>> JSONRPCClient::New(std::string_view remote) {
  auto hc = DefaultHTTPClient(remote);
  if (!hc) return std::unexpected(hc.error());
  return NewWithHTTPClient(remote, std::move(*hc));
}

JSONRPCClient::~JSONRPCClient() = default;

int64_t JSONRPCClient::NextRequestID() {
  std::lock_guard lock(mtx_);
  return nextReqID_++;
}

std::unique_ptr<JSONRPCRequestBatch> JSONRPCClient::NewRequestBatch() {
  return std::make_unique<JSONRPCRequestBatch>(*this);
}

Result<std::string> JSONRPCClient::Post(std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = address_;
  req.body = std::move(body);
  req.header.Set("Content-Type", "text/json");
  if (hasAuth_) {
    const std::string cred = username_ + ":" + password_;
    req.header.Set("Authorization",
                   "Basic " + platform::encoding::Base64Encode(
                                  platform::ByteView(reinterpret_cast<const uint8_t*>(cred.data()),
                                                     cred.size())));
  }
  if (address_.rfind("http://", 0) != 0 && address_.rfind("https://", 0) != 0) {
    return std::unexpected(Wrap(
        Error(fmt::format("unsupported protocol scheme \"{}\"",
                          address_.substr(0, address_.find("://")))),
        "Post failed"));
  }
  auto resp = client_->Do(req);
  if (!resp) {
    // Reading the body is part of Do; tell the two apart by whether the head had come.
    return std::unexpected(Wrap(resp.error(), "Post failed"));
  }
  return std::move(resp->body);
}

Result<void> JSONRPCClient::Call(std::string_view method, const types::ParamMap& params,
                                 ResultSink result) {
  const int64_t id = NextRequestID();
  auto request = types::MapToRequest(*cdc_, types::JSONRPCID::Int(id), std::string(method), params);
  if (!request) return std::unexpected(Wrap(request.error(), "failed to encode params"));
  auto body = Post(types::MarshalRPCRequest(*request));
  if (!body) return std::unexpected(body.error());
  return UnmarshalResponseBytes(*cdc_, *body, id, result);
}

// ---- batch ----

Result<void> JSONRPCRequestBatch::Call(std::string_view method, const types::ParamMap& params,
                                       ResultSink result) {
  const int64_t id = client_.NextRequestID();
  auto request =
      types::MapToRequest(*client_.cdc_, types::JSONRPCID::Int(id), std::string(method), params);
  if (!request) return std::unexpected(request.error());
  std::lock_guard lock(mtx_);
  requests_.push_back(Buffered{std::move(*request), std::move(result)});
  return {};
}

size_t JSONRPCRequestBatch::Clear() {
  std::lock_guard lock(mtx_);
  const size_t n = requests_.size();
  requests_.clear();
  return n;
}

size_t JSONRPCRequestBatch::Count() {
  std::lock_guard lock(mtx_);
  return requests_.size();
}

Result<void> JSONRPCRequestBatch::Send() {
  std::lock_guard lock(mtx_);
  std::vector<Buffered> queued = std::move(requests_);
  requests_.clear();
  std::string body = "[";
  std::vector<int64_t> ids;
  std::vector<ResultSink> sinks;
  for (size_t i = 0; i < queued.size(); ++i) {
    if (i) body += ',';
    body += types::MarshalRPCRequest(queued[i].request);
    ids.push_back(queued[i].request.ID->IntValue());
    sinks.push_back(std::move(queued[i].result));
  }
  body += ']';
  auto reply = client_.Post(std::move(body));
  if (!reply) return std::unexpected(reply.error());
  return UnmarshalResponseBytesArray(*client_.cdc_, *reply, ids, sinks);
}

// ---- reply checks ----

Result<void> ValidateResponseID(const types::OptionalID& id) {
  if (!id) return Err("no ID");
  if (!id->IsInt()) return Err(fmt::format("expected JSONRPCIntID, but got: {}", id->KindName()));
  return {};
}

Result<void> UnmarshalResponseBytes(const platform::amino::Codec& cdc, std::string_view body,
                                    int64_t expectedID, const ResultSink& result) {
  auto resp = types::UnmarshalRPCResponse(body);
  if (!resp) return std::unexpected(Wrap(resp.error(), "error unmarshalling"));
  if (resp->Error) return Err(resp->Error->Error());
  if (auto v = ValidateResponseID(resp->ID); !v) return std::unexpected(Wrap(v.error(), "wrong ID"));
  if (resp->ID->IntValue() != expectedID) {
    return std::unexpected(Wrap(Error(fmt::format("response ID ({}) does not match request ID ({})",
                                                  resp->ID->IntValue(), expectedID)),
                                "wrong ID"));
  }
  if (result) {
    if (auto r = result(cdc, resp->Result.empty() ? std::string_view("null") : resp->Result); !r) {
      return std::unexpected(Wrap(r.error(), "error unmarshalling result"));
    }
  }
  return {};
}

Result<void> UnmarshalResponseBytesArray(const platform::amino::Codec& cdc,
                                         std::string_view body,
                                         const std::vector<int64_t>& expectedIDs,
                                         const std::vector<ResultSink>& results) {
  auto tree = platform::json::Parse(body);
  if (!tree) return std::unexpected(Wrap(tree.error(), "error unmarshalling"));
  std::vector<types::RPCResponse> responses;
  if (tree->kind == platform::json::Node::Kind::kArray) {
    for (const auto& el : tree->children) {
      auto r = types::UnmarshalRPCResponse(el.raw);
      if (!r) return std::unexpected(Wrap(r.error(), "error unmarshalling"));
      responses.push_back(std::move(*r));
    }
  } else if (!tree->IsNull()) {
    return std::unexpected(Wrap(
        Error(fmt::format("json: cannot unmarshal {} into Go value of type []types.RPCResponse",
                          tree->KindName())),
        "error unmarshalling"));
  }
  if (responses.size() != results.size()) {
    return Err(fmt::format(
        "expected {} result objects into which to inject responses, but got {}",
        responses.size(), results.size()));
  }
  std::multiset<int64_t> expected(expectedIDs.begin(), expectedIDs.end());
  for (size_t i = 0; i < responses.size(); ++i) {
    const auto& id = responses[i].ID;
    if (!id || !id->IsInt()) {
      return Err(fmt::format("expected JSONRPCIntID, got {}",
                             id ? std::string(id->KindName()) : std::string("<nil>")));
    }
  }
  for (size_t i = 0; i < responses.size(); ++i) {
    const int64_t id = responses[i].ID->IntValue();
    auto it = expected.find(id);
    if (it == expected.end()) {
      return std::unexpected(
          Wrap(Error(fmt::format("unsolicited ID #{}: {}", i, id)), "wrong IDs"));
    }
    expected.erase(it);
  }
  for (size_t i = 0; i < responses.size(); ++i) {
    if (!results[i]) continue;
    const std::string_view json =
        responses[i].Result.empty() ? std::string_view("null") : std::string_view(responses[i].Result);
    // An error reply has no result: decoding its missing result fails here.
    if (responses[i].Error) {
      return std::unexpected(Wrap(Error(responses[i].Error->Error()),
                                  fmt::format("error unmarshalling #{} result", i)));
    }
    if (auto r = results[i](cdc, json); !r) {
      return std::unexpected(Wrap(r.error(), fmt::format("error unmarshalling #{} result", i)));
    }
  }
  return {};
}

}  // namespace engine::rpc::jsonrpc::client
