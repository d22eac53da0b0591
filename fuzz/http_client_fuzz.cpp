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
//   bit 7   the server keeps each connection for a next request (else it closes its sending side
//           after one answer)
// The rest is the server's answers, one per request it reads, separated by "~~next~~". Past the
// last answer a request is answered by the end of the connection.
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
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/client.h"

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
  std::string in;          // what the client sent and no answer consumed yet
  std::string out;         // the answer being written
  bool answering = false;  // `out` holds an answer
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

  // The answers of the next input; the server's connections of earlier inputs keep draining.
  void SetAnswers(std::vector<std::string> answers, bool keep) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
    keep_ = keep;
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
          // A request that never completes (a TLS hello after a redirect to https, a tunnel's
          // first bytes) ends the connection soon, as a server's header time-out would.
          Peer p{c};
          p.lingerUntil = Clock::now() + std::chrono::milliseconds(50);
          peers.push_back(std::move(p));
        }
      }
      const size_t known = fds.size() - 3;
      for (size_t i = 0; i < peers.size(); ++i) {
        if (i < known) Serve(peers[i], fds[3 + i].revents);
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
        p.in.erase(0, len);
        p.lingerUntil = {};
        std::lock_guard lock(mu_);
        if (next_ < answers_.size()) {
          p.out = answers_[next_++];
          p.answering = true;
        } else {
          CloseWrite(p);
        }
      } else if (p.lingerUntil != Clock::time_point{} && Clock::now() >= p.lingerUntil) {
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
        keep = keep_;
      }
      if (keep) {
        // Waits briefly for a next request: a body that only the end of the connection ends
        // keeps the client reading until then.
        p.lingerUntil = Clock::now() + std::chrono::milliseconds(20);
      } else {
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
  bool stop_ = false;                 // guarded by mu_
  std::thread thread_;
};

Server* server = nullptr;

// One client per combination of the options the first byte picks, made on first use.
http::Client& ClientFor(uint8_t bits) {
  static std::array<std::unique_ptr<http::Client>, 16> clients;
  auto& c = clients[bits & 15];
  if (!c) {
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
    o.max_header_bytes = 16 << 10;
    c = std::make_unique<http::Client>(o);
  }
  return *c;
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
    std::atexit([] { server->Stop(); });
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
  server->SetAnswers(std::move(answers), bits & 0x80);

  http::Client& client = ClientFor(bits);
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
