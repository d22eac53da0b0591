#include "ipfs/core/corehttp/proxy.h"

#include <boost/asio/buffer.hpp>
#include <limits>

#include "ipfs/core/corehttp/logger.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/executor.h"
#include "platform/http/internal/wire_parser.h"
#include "platform/http/response_writer.h"
#include "platform/http/url.h"

namespace ipfs::core::corehttp {

namespace phttp = platform::http;
namespace cc = platform::concurrency;
namespace bhttp = boost::beast::http;
using platform::Err;

namespace {

// At most n pieces; the last holds the rest of the text.
std::vector<std::string> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string> out;
  size_t from = 0;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
  out.emplace_back(s.substr(from));
  return out;
}

void handleError(phttp::ResponseWriter& w, const std::string& msg, const std::string& err, int code) {
  phttp::WriteError(w, msg + ": " + err, code);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a URL's host may hold: unreserved and sub-delimiter characters, ':' and brackets, and
// well-formed percent escapes.
Result<void> checkURLHost(const std::string& url, std::string_view host) {
  static const std::string_view allowed = "-._~!$&'()*+,;=:[]";
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() + 0 || !isHex(host[i + 1]) || !isHex(host[i + 2])) {
        return Err("parse \"" + url + "\": invalid URL escape \"" + std::string(host.substr(i, 3)) + "\"");
      }
      i += 2;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos) continue;
    if (c == '/' || c == '?' || c == '#') break;  // the host ends there
    return Err("parse \"" + url + "\": invalid character \"" + std::string(1, c) + "\" in host name");
  }
  return {};
}

// Headers that belong to one connection and are not passed on by a proxy.
bool hopByHop(std::string_view name) {
  for (const char* h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (phttp::EqualFold(name, h)) return true;
  }
  return false;
}

// Each read and write on the stream must make progress within this time, and the stream must be
// open within it.
constexpr auto kStreamTimeout = std::chrono::seconds(30);
constexpr size_t kChunk = 32 * 1024;
constexpr uint32_t kMaxReplyHead = 1 << 20;

// The request line's path: each segment escaped, the slashes kept.
std::string escapePath(const std::string& path) {
  std::string out;
  for (const auto& seg : splitN(path, '/', std::numeric_limits<size_t>::max())) {
    out += "/";
    out += phttp::PathEscape(seg);
  }
  return out;
}

class streamCopier {
 public:
  explicit streamCopier(p2p::core::network::StreamPtr s) : s_(std::move(s)) {}

  Result<void> WriteAll(std::string_view data) {
    while (!data.empty()) {
      (void)s_->SetWriteDeadline(std::chrono::system_clock::now() + kStreamTimeout);
      auto n = cc::BlockOn(s_->AsyncWrite(platform::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
      if (!n) return std::unexpected(n.error());
      data.remove_prefix(std::min(*n, data.size()));
    }
    return {};
  }

  // Bytes read, 0 at the end of the peer's data.
  Result<size_t> Read(std::string& buf) {
    buf.resize(kChunk);
    (void)s_->SetReadDeadline(std::chrono::system_clock::now() + kStreamTimeout);
    auto n = cc::BlockOn(s_->AsyncRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())));
    if (!n) {
      buf.clear();
      if (n.error().Is(p2p::core::network::ErrEOF())) return size_t(0);
      return std::unexpected(n.error());
    }
    buf.resize(*n);
    return *n;
  }

 private:
  p2p::core::network::StreamPtr s_;
};

void proxyError(phttp::ResponseWriter& w, const std::string& err) {
  ServerLog()->Errorf("http: proxy error: {}", err);
  if (!w.HeaderWritten()) w.WriteHeader(502);
}

// Sends the request over a new stream and copies the reply back.
void forward(p2p::core::host::Host& host, const proxyRequest& pr, const p2p::core::peer::ID& pid,
             phttp::Request& r, phttp::ResponseWriter& w) {
  auto [ctx, cancel] = cc::WithTimeout(r.Context(), kStreamTimeout);
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  auto opened = cc::BlockOn(host.NewStream(ctx, pid, {pr.name}));
  if (!opened) return proxyError(w, opened.error().Text());
  auto stream = *opened;
  streamCopier io(stream);
  bool done = false;
  struct ResetUnlessDone {
    p2p::core::network::StreamPtr s;
    bool& done;
    ~ResetUnlessDone() {
      if (!done) (void)s->Reset();
    }
  } resetUnlessDone{stream, done};

  // The request as the peer sees it: the forward path, the target as its host.
  std::string head = r.method + " " + escapePath(pr.httpPath);
  if (!r.raw_query.empty()) head += "?" + r.raw_query;
  head += " HTTP/1.1\r\nHost: " + pr.target + "\r\n";
  const bool chunked = r.content_length < 0 && r.header.Has("Transfer-Encoding");
  for (const auto& [k, v] : r.header.Fields()) {
    if (hopByHop(k) || phttp::EqualFold(k, "Host") || phttp::EqualFold(k, "Content-Length")) continue;
    head += k + ": " + v + "\r\n";
  }
  std::string client = r.remote_addr.substr(0, r.remote_addr.rfind(':'));
  if (client.size() > 1 && client.front() == '[') client = client.substr(1, client.size() - 2);
  if (auto prior = r.header.Find("X-Forwarded-For")) client = *prior + ", " + client;
  head += "X-Forwarded-For: " + client + "\r\n";
  if (r.content_length >= 0) head += "Content-Length: " + std::to_string(r.content_length) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (auto e = io.WriteAll(head); !e) return proxyError(w, e.error().Text());
  std::string buf(kChunk, '\0');
  while (r.content_length != 0) {
    auto n = r.Body().Read(buf.data(), buf.size());
    if (!n) return proxyError(w, n.error().Text());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    std::string framed;
    if (chunked) {
      char size[20];
      snprintf(size, sizeof size, "%zx\r\n", *n);
      framed = std::string(size) + std::string(piece) + "\r\n";
      piece = framed;
    }
    if (auto e = io.WriteAll(piece); !e) return proxyError(w, e.error().Text());
  }
  if (chunked) {
    if (auto e = io.WriteAll("0\r\n\r\n"); !e) return proxyError(w, e.error().Text());
  }
  (void)stream->Close();  // the peer reads the end of the request

  phttp::internal::WireParser<false> p;
  p.header_limit(kMaxReplyHead);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (r.method == "HEAD") p.skip(true);
  p.eager(true);
  std::string in, got;
  bool headSent = false;
  bool eof = false;
  while (true) {
    if (!in.empty()) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      in.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return proxyError(w, "malformed reply: " + ec.message());
    }
    if (!headSent && p.is_header_done()) {
      for (const auto& [k, v] : p.header.Fields()) {
        if (!hopByHop(k)) w.Header().Add(k, v);
      }
      w.WriteHeader(p.status);
      headSent = true;
    }
    if (headSent && !p.body.empty()) {
      if (auto e = w.Write(p.body); !e) return;  // the client went away; the stream is reset
      p.body.clear();
    }
    if (p.is_done()) break;
    if (eof) return proxyError(w, "unexpected EOF");
    if (!in.empty()) continue;
    auto n = io.Read(got);
    if (!n) return proxyError(w, n.error().Text());
    if (*n == 0) {
      eof = true;
      boost::beast::error_code ec;
      p.put_eof(ec);
      if (ec) return proxyError(w, "unexpected EOF");
      continue;
    }
    in += got;
  }
  done = true;
  (void)stream->Close();
}

}  // namespace

Result<proxyRequest> parseRequest(const std::string& path) {
  auto split = splitN(path, '/', 5);
  if (split.size() < 5) return Err("Invalid request path '" + path + "'");
  if (split[3] == "http") return proxyRequest{split[2], "/http", split[4]};
  split = splitN(path, '/', 7);
  if (split.size() == 7 && split[3] == "x" && split[5] == "http") {
    return proxyRequest{split[2], "/x/" + split[4] + "/http", split[6]};
  }
  return Err("Invalid request path '" + path + "'");
}

ServeOption ProxyOption() {
  return [](const std::shared_ptr<core::node::IpfsNode>& node, const multiaddr::Multiaddr&,
            const std::shared_ptr<phttp::ServeMux>& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    std::weak_ptr<core::node::IpfsNode> weak = node;
    mux->Handle("/p2p/", [weak](phttp::Request& r, phttp::ResponseWriter& w) {
      auto parsed = parseRequest(r.path);
      if (!parsed) return handleError(w, "failed to parse request", parsed.error().Text(), 400);
      r.host.clear();
      r.path = parsed->httpPath;
      const std::string url = "libp2p://" + parsed->target;
      if (auto u = checkURLHost(url, parsed->target); !u) {
        return handleError(w, "failed to parse url", u.error().Text(), 400);
      }
      auto n = weak.lock();
      auto host = n ? LibP2PHostOf(*n) : nullptr;
      if (!host) return proxyError(w, "the node has no libp2p host");
      auto pid = p2p::core::peer::Decode(parsed->target);
      if (!pid) return proxyError(w, pid.error().Text());
      forward(*host, *parsed, *pid, r, w);
    });
    return mux;
  };
}

}  // namespace ipfs::core::corehttp
