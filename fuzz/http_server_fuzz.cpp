// Raw bytes from a client into the HTTP server over a real connection (a unix-domain socket,
// so that no port is involved): the server's own parsing of request lines, header fields,
// Content-Length and chunked bodies with their trailers, pipelined requests, Expect and
// Connection handling, and the answers it writes. The path of each request picks what the
// handler does with it: /form reads a multipart or URL-encoded form, /echo reads the body and
// sends it back, /chunk answers in flushed pieces with a trailer, anything else answers without
// reading the body (which the server must then drain or refuse). The client sends the input,
// closes its sending side and reads until the server closes; a server that keeps the
// connection after the client is done, or crashes, fails.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

#include "in_memory_request.h"

namespace {

namespace http = platform::http;

void Handle(http::Request& r, http::ResponseWriter& w) {
  if (r.path.starts_with("/form")) {
    (void)r.ParseMultipartForm(1 << 16);
    (void)r.ParseForm();
    w.Header().Set("X-Value", r.FormValue("a"));
    (void)w.Write(r.PostFormValue("b"));
  } else if (r.path.starts_with("/echo")) {
    auto body = r.ReadBody(1 << 20);
    if (!body) {
      w.WriteHeader(400);
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(*body);
  } else if (r.path.starts_with("/chunk")) {
    w.Header().Set("Trailer", "X-Sum");
    for (int i = 0; i < 3; ++i) {
      (void)w.Write(r.raw_path);
      (void)w.Flush();
    }
    w.SetTrailer("X-Sum", std::to_string(r.Query().Map().size()));
  } else {
    w.WriteHeader(r.method == "HEAD" ? 200 : 202);
    (void)w.Write("ok");
  }
}

struct Fixture {
  std::string dir, path;
  http::Server server{Handle, [] {
                        http::ServerOptions o;
                        o.max_header_bytes = 8 << 10;
                        o.max_body_bytes = 1 << 20;
                        o.read_header_timeout = std::chrono::seconds(2);
                        o.read_timeout = std::chrono::seconds(2);
                        o.write_timeout = std::chrono::seconds(2);
                        o.idle_timeout = std::chrono::seconds(2);
                        o.error_log = [](std::string_view) {};
                        return o;
                      }()};
  Fixture() {
    dir = fuzzing::FreshFolder("http-server").string();
    path = dir + "/s";
    if (!server.ListenUnix(path)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  static Fixture* f = new Fixture();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, f->path.c_str(), f->path.size() + 1);
  // libFuzzer's -timeout alarm interrupts any of these calls: EINTR is a retry, never a failure.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) std::abort();
  // Writes and reads in turn, so that an answer larger than the socket's buffer never stalls
  // the server while the client is still writing.
  size_t sent = 0;
  bool closedWrite = false;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sent == size && !closedWrite) {
      ::shutdown(fd, SHUT_WR);
      closedWrite = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (closedWrite ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 1000) < 0) {
      if (errno != EINTR) std::abort();
      p.revents = 0;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the server closed (or reset) the connection: done
    }
    if (!closedWrite && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed while we still wrote (a refused request): read what it answered.
        ::shutdown(fd, SHUT_WR);
        closedWrite = true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server kept the connection 20 s after the client finished\n");
      std::abort();
    }
  }
  ::close(fd);
  return 0;
}
