// Raw HTTP responses into the HTTP client's reader, over real connections: the fuzzer plays the
// server (and the proxy) on a unix-domain socket and a TCP port of 127.0.0.1, and the client's
// own code reads what it answers: status lines, header fields, Content-Length against the
// client's body limit, chunked bodies with their trailers, informational answers, bodies that
// end with the connection, redirects (each to a connection of its own or on a kept-alive one),
// the retry of a request whose kept-alive connection turned out closed, and a proxy's answer
// to CONNECT.
//
// The first input byte picks the client and the request:
//   bit 0   the client keeps connections alive
//   bit 1   a body limit of 64 bytes (else the default)
//   bit 2   redirects are followed
//   bit 3   through a proxy on the TCP port (else every connection dials the unix socket)
//   bit 4   with the proxy, an https URL: the first answer is the proxy's answer to CONNECT
//   bit 5-6 the request: GET, HEAD, POST with a body, GET read in small pieces
//   bit 7   the server keeps a connection for a next request after a redirect the client can
//           follow on it (else its sending side ends after one answer: at once when the
//           client needs the end to end the answer, else when the client uses it again)
// The rest is the server's answers, one per request it reads, separated by "~~next~~". Past the
// last answer a request is answered by the end of the connection.
//
// Each input starts from a new client and a server that has dropped every connection of the
// inputs before, and the server's waits end on what the client does, not on a short clock: an
// input gives the same exchange on a loaded machine as on an idle one, so a finding reproduces
// from its file alone.
//
// Nothing may crash or hang, and: a body handed out is never longer than the limit; a HEAD
// answer has no body.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/internal/wire_parser.h"

#include "libfuzzer_flags.h"
#include "temp_files.h"

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSeparator = "~~next~~";
constexpr uint64_t kSmallLimit = 64;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_client: %s\n", what);
    std::abort();
  }
}

// The server's side of one connection.
struct Peer {
  int fd = -1;
  uint64_t input = 0;      // the input whose client made the connection
  std::string in;          // what the client sent and no answer consumed yet
  std::string out;         // the answer being written
  std::string sent;        // the whole answer of `out`
  bool answering = false;  // `out` holds an answer
  bool head = false;       // the request being answered is a HEAD
  bool held = false;       // answered, kept open only so that the client sees its end on next use
  bool closedWrite = false;
  Clock::time_point lingerUntil{};  // the connection waits this long for a (next) request
};

// A request is complete once its head and the body its Content-Length gives have arrived (the
// client sends no chunked bodies here). Its length, or 0 while incomplete.
size_t RequestLength(const std::string& in) {
  const size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  size_t body = 0;
  std::string lower = in.substr(0, head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    body = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  }
  return in.size() >= head + 4 + body ? head + 4 + body : 0;
}

// Whether the bytes a connection carries so far can be the start of the client's request: a
// TLS hello (after a redirect to https, or into a tunnel) cannot, and would never complete.
bool CanBeRequest(const std::string& in) {
  if (in.empty()) return true;
  if (in[0] < 'A' || in[0] > 'Z') return false;
  return std::all_of(in.begin(), in.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || c == '\r' || c == '\n';
  });
}

bool StartsWithCaseless(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Whether the client, following redirects, may send its next request on the same connection
// after `answer`: a 3xx status whose body has a length or chunks (a body that only the end of the
// connection ends leaves nothing to reuse).
bool MayBeFollowedHere(std::string_view answer) {
  if (answer.size() < 13 || !answer.starts_with("HTTP/1.") || answer[9] != '3') return false;
  const size_t head = answer.find("\r\n\r\n");
  for (size_t at = answer.find("\r\n"); at != std::string_view::npos && at < head;) {
    at += 2;
    const std::string_view line = answer.substr(at);
    if (StartsWithCaseless(line, "content-length:") || StartsWithCaseless(line, "transfer-encoding:")) return true;
    at = answer.find("\r\n", at);
  }
  return false;
}

// Whether the client can keep the connection for a next request after `answer`: its own parser,
// set up as the client sets it (informational answers skipped, no body after HEAD), reads one
// final answer that ends exactly where `answer` ends and leaves the connection open. A server
// that then shuts its side at once races the client: the client may take the connection again
// before the end reaches it, or after, and the two go different ways.
bool ClientMayKeep(std::string_view answer, bool head, size_t headerLimit) {
  using Parser = platform::http::internal::WireParser<false>;
  auto p = std::make_unique<Parser>();
  for (;;) {
    p->header_limit(std::uint32_t(headerLimit));
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) p->skip(true);
    boost::beast::error_code ec;
    const size_t used = p->put(boost::asio::const_buffer(answer.data(), answer.size()), ec);
    if (ec) return false;
    answer.remove_prefix(used);
    if (p->status >= 100 && p->status < 200 && p->status != 101) {
      p = std::make_unique<Parser>();
      continue;
    }
    break;
  }
  p->eager(true);
  while (!p->is_done() && !answer.empty()) {
    boost::beast::error_code ec;
    const size_t used = p->put(boost::asio::const_buffer(answer.data(), answer.size()), ec);
    if (ec || used == 0) return false;
    answer.remove_prefix(used);
  }
  return p->is_done() && answer.empty() && p->keep_alive();
}

constexpr size_t kHeaderLimit = 16 << 10;

// How long the server waits for a request the client is about to send: it comes at once unless
// the machine is loaded.
constexpr auto kRequestWait = std::chrono::seconds(1);

class Server {
 public:
  Server() : dir_("http-client-fuzz") {
    unixPath_ = dir_.File("s");
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    Check(unixPath_.size() < sizeof ua.sun_path, "socket path");
    std::memcpy(ua.sun_path, unixPath_.c_str(), unixPath_.size() + 1);
    Check(unix_ >= 0 && ::bind(unix_, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0 && ::listen(unix_, 64) == 0,
          "unix listener");
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof ta;
    Check(tcp_ >= 0 && ::bind(tcp_, reinterpret_cast<sockaddr*>(&ta), sizeof ta) == 0 && ::listen(tcp_, 64) == 0 &&
              ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&ta), &len) == 0,
          "tcp listener");
    tcpPort_ = ntohs(ta.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Check(wake_ >= 0, "eventfd");
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    Stop();
    ::close(unix_);
    ::close(tcp_);
    ::close(wake_);
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }

  // The answers of the next input. Connections of earlier inputs are closed unserved.
  void SetAnswers(std::vector<std::string> answers, bool keep, bool redirects) {
    {
      std::lock_guard lock(mu_);
      answers_ = std::move(answers);
      next_ = 0;
      keep_ = keep;
      redirects_ = redirects;
      ++input_;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  const std::string& UnixPath() const { return unixPath_; }
  uint16_t TcpPort() const { return tcpPort_; }

 private:
  void Run() {
    std::vector<Peer> peers;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {unix_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      int wait = 1000;
      const auto now = Clock::now();
      for (const Peer& p : peers) {
        short ev = p.closedWrite ? POLLIN : short(POLLIN | (p.answering ? POLLOUT : 0));
        fds.push_back({p.fd, ev, 0});
        if (p.lingerUntil != Clock::time_point{}) {
          wait = std::min<int>(wait, int(std::max<int64_t>(
                                         0, std::chrono::duration_cast<std::chrono::milliseconds>(p.lingerUntil - now)
                                                    .count() + 1)));
        }
      }
      if (::poll(fds.data(), fds.size(), wait) < 0) {
        Check(errno == EINTR, "poll");  // libFuzzer's alarm: poll again
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      for (int l : {1, 2}) {
        if (!(fds[l].revents & POLLIN)) continue;
        for (;;) {
          const int c = ::accept4(fds[l].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;  // EAGAIN, or EINTR: the next round accepts it
          // Accepted after the input it belongs to has begun: the client of the input before
          // is gone before the next input's answers are set, and so are its connections.
          Peer p{c};
          {
            std::lock_guard lock(mu_);
            p.input = input_;
          }
          p.lingerUntil = Clock::now() + kRequestWait;
          peers.push_back(std::move(p));
        }
      }
      uint64_t input;
      {
        std::lock_guard lock(mu_);
        input = input_;
      }
      const size_t known = fds.size() - 3;
      for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].input != input) {
          ::close(peers[i].fd);
          peers[i].fd = -1;
        } else if (i < known) {
          Serve(peers[i], fds[3 + i].revents);
        }
      }
      std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }
    for (Peer& p : peers) ::close(p.fd);
  }

  void Serve(Peer& p, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(p.fd);
        p.fd = -1;
        return;
      }
      if (n > 0 && !p.closedWrite) p.in.append(buf, size_t(n));
    }
    if (!p.answering && !p.closedWrite) {
      if (const size_t len = RequestLength(p.in); len > 0) {
        p.head = p.in.starts_with("HEAD ");
        p.in.erase(0, len);
        p.lingerUntil = {};
        std::lock_guard lock(mu_);
        if (p.held) {
          CloseWrite(p);  // the end the answer before left for the connection's next use
        } else if (p.input != input_) {
          CloseWrite(p);  // a late request of an earlier input takes no answer of this one
        } else if (next_ < answers_.size()) {
          p.out = answers_[next_++];
          p.sent = p.out;
          p.answering = true;
        } else {
          CloseWrite(p);
        }
      } else if (!CanBeRequest(p.in) ||
                 (p.lingerUntil != Clock::time_point{} && Clock::now() >= p.lingerUntil)) {
        // A request that never completes ends the connection, as a server's header time-out
        // would.
        CloseWrite(p);
      }
    }
    if (p.answering) {
      while (!p.out.empty()) {
        const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          p.out.erase(0, size_t(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          return;
        } else {
          CloseWrite(p);
          return;
        }
      }
      p.answering = false;
      bool keep;
      {
        std::lock_guard lock(mu_);
        keep = keep_ && redirects_ && MayBeFollowedHere(p.sent);
      }
      if (keep) {
        // The client's next request comes at once if it takes the redirect here.
        p.lingerUntil = Clock::now() + kRequestWait;
      } else if (ClientMayKeep(p.sent, p.head, kHeaderLimit)) {
        // The end of the connection comes when the client next uses it (its request is
        // answered by the close, and it retries elsewhere) or ends with the client: the same
        // whichever thread runs first.
        p.held = true;
      } else {
        // No next request can come here: the end of the connection is what ends a body that
        // has no length, and the client sees it at once.
        CloseWrite(p);
      }
    }
  }

  static void CloseWrite(Peer& p) {
    ::shutdown(p.fd, SHUT_WR);
    p.closedWrite = true;
    p.answering = false;
    p.lingerUntil = {};
    p.in.clear();
  }

  fuzz::TempFolder dir_;
  std::string unixPath_;
  int unix_ = -1, tcp_ = -1, wake_ = -1;
  uint16_t tcpPort_ = 0;
  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
  size_t next_ = 0;                   // guarded by mu_
  bool keep_ = false;                 // guarded by mu_
  bool redirects_ = false;            // guarded by mu_
  uint64_t input_ = 0;                // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  std::thread thread_;
};

Server* server = nullptr;

// A new client with the options the first byte picks: no connection of an earlier input in its
// pool.
std::unique_ptr<http::Client> ClientFor(uint8_t bits) {
  http::ClientOptions o;
  o.keep_alive = bits & 1;
  if (bits & 2) o.max_body_bytes = kSmallLimit;
  o.follow_redirects = bits & 4;
  o.max_redirects = 4;
  if (bits & 8) {
    o.proxy = "http://user:pass@127.0.0.1:" + std::to_string(server->TcpPort());
  } else {
    o.unix_socket = server->UnixPath();
  }
  o.connect_timeout = std::chrono::seconds(5);
  o.timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(5);
  o.max_header_bytes = kHeaderLimit;
  return std::make_unique<http::Client>(o);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The answering server and the clients' cancellation watch run on threads of their own.
  fuzz::AddSubsystemFlags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64 << 10)) return 0;
  static bool started = [] {
    server = new Server();
    // No client is left at exit (each input's is gone with it): the server's thread ends and
    // its folder goes.
    std::atexit([] {
      delete server;
      server = nullptr;
    });
    return true;
  }();
  (void)started;
  const uint8_t bits = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> answers;
  for (size_t at = 0;;) {
    const size_t sep = rest.find(kSeparator, at);
    answers.emplace_back(rest.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos || answers.size() == 8) break;
    at = sep + kSeparator.size();
  }
  server->SetAnswers(std::move(answers), bits & 0x80, bits & 4);

  const std::unique_ptr<http::Client> owned = ClientFor(bits);
  http::Client& client = *owned;
  const uint64_t limit = (bits & 2) ? kSmallLimit : client.Options().max_body_bytes;
  http::ClientRequest req;
  req.url = (bits & 8) && (bits & 16) ? "https://origin.test/a?b=c" : "http://origin.test/a?b=c";
  req.header.Set("Accept", "*/*");
  const int kind = (bits >> 5) & 3;
  if (kind == 1) req.method = "HEAD";
  if (kind == 2) {
    req.method = "POST";
    req.body = "x=1&y=2";
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  if (kind != 3) {
    auto r = client.Do(req);
    if (r) {
      Check(r->body.size() <= limit, "a body longer than the limit was handed out");
      Check(kind != 1 || r->body.empty(), "a HEAD answer had a body");
      // Any three digits, as other HTTP/1.1 clients take them ("001" too).
      Check(r->status >= 0 && r->status <= 999, "a status of other than three digits");
    }
    return 0;
  }
  auto s = client.Stream(req);
  if (!s) return 0;
  uint64_t total = 0;
  char buf[7];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
    Check(total <= limit, "a streamed body longer than the limit was handed out");
  }
  (void)(*s)->Trailer();
  return 0;
}
