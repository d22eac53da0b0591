#include "ipfs/httpapi/api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/files/multipart.h"
#include "multiaddr/protocol.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace ipfs::httpapi {

namespace http = platform::http;
using platform::Error;

namespace {

// Error bodies are read whole; a larger one is cut here.
constexpr size_t kMaxErrorBody = 4 << 20;

// The reply body; a stream that ends with a non-empty "X-Stream-Error" trailer ends with that
// text as its error.
class TrailerReader final : public http::BodyReader {
 public:
  explicit TrailerReader(std::unique_ptr<http::ResponseStream> resp) : resp_(std::move(resp)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = resp_->Read(buf, n);
    if (r && *r > 0) return r;
    std::string trailer = resp_->Trailer().Get("X-Stream-Error");
    if (!trailer.empty()) return std::unexpected(Error(trailer));
    return r;
  }

 private:
  std::unique_ptr<http::ResponseStream> resp_;
};

Result<void> Drain(http::BodyReader& r) {
  char buf[16 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

std::string Warn(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  return text;
}

}  // namespace

const Error& ErrApiNotFound() {
  static const auto* e = new Error("ipfs api address could not be found");
  return *e;
}

Response::~Response() = default;

Result<void> Response::Close() {
  if (!Output) return {};
  auto r = Drain(*Output);
  Output.reset();
  return r;
}

Result<void> Response::Cancel() {
  Output.reset();
  return {};
}

Result<std::string> Response::DecodeText() {
  if (Error) return std::unexpected(Error->ToError());
  if (!Output) return std::unexpected(platform::Error("no reply body"));
  auto dec = cmds::Decoders().at(std::string(cmds::JSON))(*Output);
  auto v = dec->Decode(cmds::ValueType{});
  dec.reset();
  auto closed = Close();
  if (!v) return std::unexpected(v.error());
  if (!closed) return std::unexpected(closed.error());
  return v->As<cmds::RawJSON>()->text;
}

RequestBuilder::RequestBuilder(const HttpApi* shell, std::string command,
                               std::vector<std::string> args)
    : shell_(shell), command_(std::move(command)), args_(std::move(args)) {
  for (const auto& f : shell_->Headers.Fields()) {
    headers_.emplace(f.first, f.second);  // the first value of each name
  }
}

RequestBuilder& RequestBuilder::Arguments(std::vector<std::string> args) {
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}

RequestBuilder& RequestBuilder::BodyString(std::string body) {
  body_length_ = static_cast<int64_t>(body.size());
  body_ = std::make_shared<http::StringBodyReader>(std::move(body));
  boundary_.clear();
  return *this;
}

RequestBuilder& RequestBuilder::BodyBytes(platform::Bytes body) {
  return BodyString(std::string(body.begin(), body.end()));
}

RequestBuilder& RequestBuilder::Body(std::shared_ptr<http::BodyReader> body) {
  body_ = std::move(body);
  body_length_ = -1;
  boundary_.clear();
  return *this;
}

RequestBuilder& RequestBuilder::FilesBody(std::shared_ptr<files::Directory> dir) {
  auto reader = std::make_shared<files::MultiFileReader>(std::move(dir), false);
  boundary_ = reader->Boundary();
  body_ = std::move(reader);
  body_length_ = -1;
  return *this;
}

RequestBuilder& RequestBuilder::FileBody(std::shared_ptr<http::BodyReader> body) {
  struct Shared final : http::BodyReader {
    std::shared_ptr<http::BodyReader> r;
    Result<size_t> Read(char* buf, size_t n) override { return r->Read(buf, n); }
  };
  auto inner = std::make_unique<Shared>();
  inner->r = std::move(body);
  auto file = std::make_shared<files::ReaderFile>(std::move(inner), std::nullopt,
                                                  std::string("/dev/stdin"));
  return FilesBody(std::make_shared<files::SliceDirectory>(
      std::vector<files::DirEntry>{{"", std::move(file)}}));
}

RequestBuilder& RequestBuilder::Option(const std::string& name, const cmds::Value& value) {
  std::string text;
  if (const bool* b = value.As<bool>()) {
    text = *b ? "true" : "false";
  } else if (const auto* s = value.As<std::string>()) {
    text = *s;
  } else if (const auto* bytes = value.As<platform::Bytes>()) {
    text.assign(bytes->begin(), bytes->end());
  } else {
    text = value.Text();
  }
  opts_[name] = std::move(text);
  return *this;
}

RequestBuilder& RequestBuilder::Header(const std::string& name, const std::string& value) {
  headers_[name] = value;
  return *this;
}

Result<Response> RequestBuilder::Send(const platform::concurrency::Context& ctx) {
  shell_->applyGlobal(*this);
  std::string base = shell_->url();
  if (base.rfind("http", 0) != 0) base = "http://" + base;
  const std::string api_base = base + "/api/v0";

  // Keys in ascending byte order, the values of one key in the order given.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& a : args_) pairs.emplace_back("arg", a);
  for (const auto& [k, v] : opts_) pairs.emplace_back(k, v);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = api_base + "/" + command_ + "?" + query;
  req.context = ctx;
  for (const auto& [k, v] : headers_) req.header.Set(http::CanonicalKey(k), v);
  if (!boundary_.empty()) {
    req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary_);
    req.header.Set("Content-Disposition", "form-data; name=\"files\"");
  }
  if (body_) {
    req.body_stream = body_;
    req.content_length = body_length_;
  }

  auto stream = shell_->roundTrip ? shell_->roundTrip(req) : shell_->client().Stream(req);
  if (!stream) return std::unexpected(stream.error());
  auto& resp = **stream;
  const int status = resp.status;
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    return std::unexpected(Error("Post " + platform::gotext::Quote(req.url) +
                                 ": unexpected redirect"));
  }
  std::string ct = resp.header.Get("Content-Type");
  auto media = http::ParseMediaType(ct);
  if (ct.empty() || !media) return std::unexpected(Error("mime: no media type"));

  Response out;
  if (status < 400) {
    out.Output = std::make_unique<TrailerReader>(std::move(*stream));
    return out;
  }
  cmds::Error e;
  auto read_body = [&](std::string& body) -> Result<void> {
    char buf[8192];
    for (;;) {
      auto n = resp.Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      body.append(buf, *n);
      if (body.size() > kMaxErrorBody) {
        body.resize(kMaxErrorBody);
        return {};
      }
    }
  };
  std::string body;
  if (status == 404) {
    e = cmds::Error{"command not found", cmds::ErrorType::ErrNormal};
  } else if (media->type == "text/plain") {
    if (auto r = read_body(body); !r) {
      Warn("ipfs-shell: warning! response (" + std::to_string(status) +
           ") read error: " + r.error().Text() + "\n");
    }
    e.Message = body;
    e.Code = status == 400   ? cmds::ErrorType::ErrClient
             : status == 403 ? cmds::ErrorType::ErrForbidden
             : status == 429 ? cmds::ErrorType::ErrRateLimited
                             : cmds::ErrorType::ErrNormal;
  } else if (media->type == "application/json") {
    if (auto r = read_body(body); !r) {
      Warn("ipfs-shell: warning! response (" + std::to_string(status) +
           ") unmarshall error: " + r.error().Text() + "\n");
    } else if (auto d = e.UnmarshalJSON(body); !d) {
      e = cmds::Error{};
      Warn("ipfs-shell: warning! response (" + std::to_string(status) +
           ") unmarshall error: " + d.error().Text() + "\n");
    }
  } else {
    Warn("ipfs-shell: warning! unhandled response (" + std::to_string(status) +
         ") encoding: " + media->type);
    if (auto r = read_body(body); !r) {
      Warn("ipfs-shell: response (" + std::to_string(status) + ") read error: " +
           r.error().Text() + "\n");
    }
    e.Message = "unknown ipfs-shell error encoding: " + platform::gotext::Quote(media->type) +
                " - " + platform::gotext::Quote(body);
    e.Code = cmds::ErrorType::ErrImplementation;
  }
  (void)Drain(resp);
  out.Error = std::move(e);
  return out;
}

Result<void> RequestBuilder::Exec(const platform::concurrency::Context& ctx) {
  auto res = Send(ctx);
  if (!res) return std::unexpected(res.error());
  auto closed = res->Close();
  if (res->Error) return std::unexpected(res->Error->ToError());
  return closed;
}

HttpApi::HttpApi(std::string url, http::ClientOptions options) : url_(std::move(url)) {
  options.follow_redirects = false;
  options.keep_alive = false;
  options.timeout = std::chrono::milliseconds(0);
  options.max_body_bytes = 0;  // replies stream to their reader
  client_ = std::make_shared<http::Client>(std::move(options));
}

std::shared_ptr<HttpApi> HttpApi::WithOffline(bool offline) const {
  auto copy = std::make_shared<HttpApi>(*this);
  if (offline) {
    copy->applyGlobal = [](RequestBuilder& b) { b.Option("offline", cmds::Value(true)); };
  } else {
    copy->applyGlobal = [](RequestBuilder&) {};
  }
  return copy;
}

std::shared_ptr<HttpApi> NewURLApiWithClient(std::string url, http::ClientOptions options) {
  return std::make_shared<HttpApi>(std::move(url), std::move(options));
}

Result<std::string> DialAddress(const multiaddr::Multiaddr& addr) {
  auto protos = addr.Protocols();
  if (protos.size() < 2 || protos[1].Code != multiaddr::P_TCP) {
    return std::unexpected(Error(addr.String() + " is not a 'thin waist' address"));
  }
  auto port = addr.ValueForProtocol(multiaddr::P_TCP);
  if (!port) return std::unexpected(port.error());
  const int host_code = protos[0].Code;
  auto host = addr.ValueForProtocol(host_code);
  if (!host) return std::unexpected(host.error());
  switch (host_code) {
    case multiaddr::P_IP4:
    case multiaddr::P_DNS:
    case multiaddr::P_DNS4:
    case multiaddr::P_DNS6:
      return *host + ":" + *port;
    case multiaddr::P_IP6:
      return "[" + *host + "]:" + *port;
    default:
      return std::unexpected(Error(addr.String() + " is not a 'thin waist' address"));
  }
}

namespace {

Result<std::string> HomeDir() {
  static std::once_flag once;
  static std::string home;
  std::call_once(once, [] {
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const char* u = std::getenv("USERPROFILE"); u && *u) {
      home = u;
    } else {
      const char* d = std::getenv("HOMEDRIVE");
      const char* p = std::getenv("HOMEPATH");
      if (d && p && *d && *p) home = std::string(d) + p;
    }
  });
  if (home.empty()) return std::unexpected(Error("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank"));
  return home;
}

Result<std::string> Expand(const std::string& folder) {
  if (folder.empty() || folder[0] != '~') return folder;
  if (folder.size() > 1 && folder[1] != '/' && folder[1] != '\\') {
    return std::unexpected(Error("cannot expand user-specific home dir"));
  }
  auto home = HomeDir();
  if (!home) return home;
  return *home + folder.substr(1);
}

}  // namespace

Result<multiaddr::Multiaddr> ApiAddr(const std::string& folder) {
  auto dir = Expand(folder);
  if (!dir) return std::unexpected(dir.error());
  const std::string path = *dir + "/api";
  std::ifstream in(path);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(ErrApiNotFound());
    return std::unexpected(Error("open " + path + ": " + std::strerror(err)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const char* ws = " \t\r\n\v\f";
  text.erase(0, text.find_first_not_of(ws));
  text.erase(text.find_last_not_of(ws) + 1);
  return multiaddr::NewMultiaddr(text);
}

Result<std::shared_ptr<HttpApi>> NewPathApi(const std::string& folder) {
  auto addr = ApiAddr(folder);
  if (!addr) return std::unexpected(addr.error());
  return NewApi(*addr);
}

Result<std::shared_ptr<HttpApi>> NewApi(const multiaddr::Multiaddr& addr) {
  auto hostport = DialAddress(addr);
  if (!hostport) return std::unexpected(hostport.error());
  return NewURLApiWithClient(*hostport);
}

}  // namespace ipfs::httpapi
