#include "ipfs/cmds/http/client.h"

#include "ipfs/cmds/arguments.h"
#include "ipfs/cmds/command.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/http/logger.h"
#include "ipfs/cmds/http/response_emitter.h"
#include "ipfs/cmds/response.h"
#include "ipfs/files/files.h"
#include "ipfs/files/multipart.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace ipfs::cmds::http {

namespace phttp = platform::http;

namespace {

constexpr std::string_view kUserAgent = "ipfs-cmds/http-client";

std::shared_ptr<phttp::Client> DefaultClient() {
  static const auto* c = new auto([] {
    phttp::ClientOptions o;
    // One exchange per connection, and command output of any length.
    o.keep_alive = false;
    o.max_body_bytes = 0;
    o.follow_redirects = false;
    return std::make_shared<phttp::Client>(o);
  }());
  return *c;
}

// Reads the reply body; at its end, the trailer's stream error (if any) instead of the end.
class responseReader final : public phttp::BodyReader {
 public:
  explicit responseReader(std::unique_ptr<phttp::ResponseStream> res) : res_(std::move(res)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (end_) return *end_;
    if (!res_) return 0;
    auto r = res_->Read(buf, n);
    if (!r) {
      if (r.error().Text().find("read on closed response body") == std::string::npos) return r;
      r = size_t{0};
    }
    if (*r > 0 || n == 0) return r;
    std::string stream_error = res_->Trailer().Get("X-Stream-Error");
    res_.reset();  // closes the body
    end_ = stream_error.empty() ? Result<size_t>(0) : Result<size_t>(platform::Err(stream_error));
    return *end_;
  }
  phttp::ResponseStream* stream() { return res_.get(); }

 private:
  std::unique_ptr<phttp::ResponseStream> res_;
  std::optional<Result<size_t>> end_;
};

class HttpResponse final : public Response {
 public:
  HttpResponse(cmds::Request& req, std::shared_ptr<responseReader> rr) : req_(req), rr_(std::move(rr)) {}

  std::optional<cmds::Error> Error() override {
    if (!err_ || IsEOF(*err_)) return std::nullopt;
    return cmds::Error::From(*err_);
  }
  uint64_t Length() override { return length_; }
  const cmds::Request& Request() const override { return req_; }

  Result<Value> Next() override {
    if (err_) return std::unexpected(*err_);
    if (!dec_) {
      if (!handed_out_) {
        handed_out_ = true;
        return Value(ByteStream(rr_));
      }
      err_ = ErrEOF();
      return std::unexpected(*err_);
    }
    auto raw = dec_->Decode(ValueType());
    if (!raw) {
      err_ = raw.error();
      return std::unexpected(*err_);
    }
    ValueType type = req_.Command && req_.Command->Type ? *req_.Command->Type : ValueType();
    MaybeError m(type);
    const auto* text = raw->As<RawJSON>();
    if (auto u = m.UnmarshalJSON(text ? text->text : raw->JSON().value_or("null")); !u) {
      err_ = u.error();
      return std::unexpected(*err_);
    }
    auto v = m.Get();
    if (!v) {
      err_ = v.error();
      return std::unexpected(*err_);
    }
    return v;
  }

  uint64_t length_ = 0;
  std::unique_ptr<Decoder> dec_;

 private:
  cmds::Request& req_;
  std::shared_ptr<responseReader> rr_;
  std::optional<platform::Error> err_;
  bool handed_out_ = false;
};

// The body-argument reader as a file of unknown size.
class SharedReader final : public phttp::BodyReader {
 public:
  explicit SharedReader(std::shared_ptr<phttp::BodyReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }

 private:
  std::shared_ptr<phttp::BodyReader> r_;
};

Result<std::shared_ptr<Response>> parseResponse(std::unique_ptr<phttp::ResponseStream> res, Request& req) {
  const int status = res->status;
  std::string content_type = res->header.Get("Content-Type");
  std::string x_length = res->header.Get("X-Content-Length");
  auto rr = std::make_shared<responseReader>(std::move(res));
  auto out = std::make_shared<HttpResponse>(req, rr);
  if (!x_length.empty()) {
    auto n = platform::gotext::ParseUint(x_length, 10, 64);
    if (!n) return std::unexpected(n.error());
    out->length_ = *n;
  }
  std::string media = content_type.substr(0, content_type.find(';'));
  static const auto* kMIMEEncodings = new std::map<std::string, std::string, std::less<>>{
      {"application/json", "json"}, {"application/xml", "xml"}, {"text/plain", "text"}};
  auto enc = kMIMEEncodings->find(media);
  if (enc != kMIMEEncodings->end()) {
    auto d = Decoders().find(enc->second);
    if (d != Decoders().end()) {
      out->dec_ = d->second(*rr);
    } else if (enc->second != "text") {
      Log().Errorf("could not find decoder for encoding {}", platform::gotext::Quote(enc->second));
    }
  } else {
    Log().Errorf("could not guess encoding from content type {}", platform::gotext::Quote(media));
  }
  if (status < 400) return std::shared_ptr<Response>(out);

  cmds::Error e;
  if (status == 404) {
    e = cmds::Error{"Command not found.", ErrorType::ErrClient};
  } else if (media == "text/plain") {
    auto body = rr->ReadAll();
    if (!body) return std::unexpected(body.error());
    ErrorType t = status == 400   ? ErrorType::ErrClient
                  : status == 403 ? ErrorType::ErrForbidden
                  : status == 429 ? ErrorType::ErrRateLimited
                                  : ErrorType::ErrNormal;
    e = cmds::Error{*body, t};
  } else if (!out->dec_) {
    return platform::Err("unknown error content type: " + media);
  } else {
    auto raw = out->dec_->Decode(ValueType());
    Result<void> parsed = raw ? Result<void>() : Result<void>(std::unexpected(raw.error()));
    if (raw) {
      const auto* text = raw->As<RawJSON>();
      parsed = e.UnmarshalJSON(text ? text->text : "");
    }
    if (!parsed) Log().Errorf("error parsing error {}", platform::gotext::Quote(parsed.error().Text()));
  }
  return std::unexpected(e.ToError());
}

}  // namespace

const platform::Error& ErrAPINotRunning() {
  static const auto* e = new platform::Error(
      "cannot connect to the api. Is the daemon running? To run as a standalone CLI command "
      "remove the api file in `$IPFS_PATH/api`");
  return *e;
}

ClientOpt ClientWithHTTPClient(std::shared_ptr<phttp::Client> c) {
  return [c](client& cl) { cl.httpClient = c; };
}
ClientOpt ClientWithAPIPrefix(std::string prefix) {
  return [prefix](client& cl) { cl.apiPrefix = prefix; };
}
ClientOpt ClientWithFallback(std::shared_ptr<Executor> fallback) {
  return [fallback](client& cl) { cl.fallback = fallback; };
}

std::shared_ptr<Executor> NewClient(std::string address, std::vector<ClientOpt> opts) {
  auto c = std::make_shared<client>();
  c->serverAddress = address.starts_with("http://") ? address : "http://" + address;
  c->httpClient = DefaultClient();
  c->ua = std::string(kUserAgent);
  for (const auto& o : opts) o(*c);
  return c;
}

std::string client::getQuery(const Request& req) {
  phttp::Values q;
  for (const auto& [name, v] : req.Options) {
    if (name == "api") continue;
    q.Set(name, v.Text());
  }
  for (const auto& a : req.Arguments) q.Add("arg", a);
  return q.Encode();
}

Result<std::shared_ptr<Response>> client::send(Request& req) {
  std::optional<std::string> encoding;
  if (auto it = req.Options.find("encoding"); it != req.Options.end()) {
    if (const auto* s = it->second.As<std::string>()) encoding = *s;
  }
  req.SetOption("encoding", Value(std::string("json")));
  req.SetOption("stream-channels", Value(true));

  phttp::ClientRequest creq;
  creq.method = "POST";
  std::string path;
  for (size_t i = 0; i < req.Path.size(); ++i) path += (i ? "/" : "") + req.Path[i];
  creq.url = serverAddress + apiPrefix + "/" + path + "?" + getQuery(req);
  std::shared_ptr<files::Directory> body_tree;
  if (auto args = req.BodyArgs()) {
    body_tree = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{
        {"stdin", std::make_shared<files::ReaderFile>(std::make_unique<SharedReader>(args))}});
  } else if (req.Files) {
    body_tree = req.Files;
  }
  if (body_tree) {
    auto mfr = std::make_shared<files::MultiFileReader>(body_tree, /*form=*/true);
    creq.header.Set("Content-Type", "multipart/form-data; boundary=" + mfr->Boundary());
    creq.body_stream = mfr;
  } else {
    creq.header.Set("Content-Type", "application/octet-stream");
  }
  creq.header.Set("User-Agent", ua);
  creq.header.Set("Connection", "close");
  creq.context = req.Context;

  auto res = httpClient->Stream(creq);
  if (!res) return std::unexpected(res.error());
  auto parsed = parseResponse(std::move(*res), req);
  if (!parsed) return parsed;
  if (encoding && !encoding->empty()) req.SetOption("encoding", Value(*encoding));
  return parsed;
}

Result<void> client::Execute(Request& req, cmds::ResponseEmitter& re, const Environment& env) {
  const Command* cmd = req.Command;
  if (cmd == nullptr) return platform::Err("request has no command");
  if (auto r = cmd->CheckArguments(req); !r) return r;
  if (cmd->PreRun) {
    if (auto r = cmd->PreRun(req, env); !r) return r;
  }
  auto res = send(req);
  if (!res) {
    // The transport names the method and URL in front of the failure; the failure is what
    // tells an unreachable server apart.
    std::string text = res.error().Text();
    std::string inner = text;
    if (auto q = text.find("\": "); text.starts_with("Post \"") && q != std::string::npos) {
      inner = text.substr(q + 3);
    }
    if (inner.starts_with("dial ")) {
      if (fallback) return fallback->Execute(req, re, env);
      return std::unexpected(ErrAPINotRunning());
    }
    if (inner != text) return platform::Err(inner);
    return std::unexpected(res.error());
  }
  if (!cmd->PostRun.empty()) {
    if (auto kind = re.Type()) {
      if (auto it = cmd->PostRun.find(*kind); it != cmd->PostRun.end()) {
        auto step = it->second(**res, re);
        auto closed = re.CloseWithError(step ? std::nullopt : std::optional<platform::Error>(step.error()));
        if (!closed && closed.error().Is(ErrClosingClosedEmitter())) return {};
        return closed;
      }
    }
  }
  return Copy(re, **res);
}

}  // namespace ipfs::cmds::http
