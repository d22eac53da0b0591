#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"
#include "platform/encoding/base64.h"
#include "platform/http/ascii.h"
#include "platform/http/internal/socket_io.h"
#include "platform/http/internal/wire_parser.h"
#include "platform/http/url.h"

namespace platform::http {
namespace {

using internal::Clock;
using internal::ReadStatus;
namespace bhttp = boost::beast::http;

constexpr size_t kReadChunk = 16 * 1024;

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A socket BIO whose writes carry MSG_NOSIGNAL. OpenSSL's own socket BIO writes with write(),
// which raises SIGPIPE on a connection the peer has reset (a server that answered early and
// closed, say), and that signal would end the process; with this one the write fails with EPIPE.
int NoSignalWrite(BIO* b, const char* data, int n) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  const ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (w <= 0 && BIO_sock_should_retry(static_cast<int>(w))) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

int NoSignalPuts(BIO* b, const char* text) { return NoSignalWrite(b, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A TCP connection, optionally wrapped in TLS.
class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  ~Transport() {
    if (ssl_) {
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int Fd() const { return fd_; }
  bool Tls() const { return ssl_ != nullptr; }
  // Every wait on the socket also ends once `fd` (an exchange's cancellation, or -1) is readable.
  void SetWake(int fd) { wake_fd_ = fd; }

  Result<void> StartTls(SSL_CTX* ctx, const std::string& host, Clock::time_point deadline) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return Err("tls: " + SslErrorText());
    const BIO_METHOD* method = NoSignalSocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return Err("tls: " + SslErrorText());
    BIO_set_fd(bio, fd_, BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    if (IsIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    while (true) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = internal::WaitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wake_fd_);
        if (w == internal::WaitResult::kWoken) return Err(std::string(internal::kWokenText));
        if (w != internal::WaitResult::kReady) return Err("tls: handshake timeout");
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return Err(std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(verify));
      }
      return Err("tls: handshake failed: " + SslErrorText());
    }
  }

  ReadStatus Read(char* buf, size_t n, Clock::time_point deadline, size_t* got) {
    if (!ssl_) return internal::ReadSome(fd_, buf, n, deadline, wake_fd_, got);
    while (true) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return ReadStatus::kData;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return ReadStatus::kEof;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        switch (internal::WaitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wake_fd_)) {
          case internal::WaitResult::kReady: continue;
          case internal::WaitResult::kTimeout: return ReadStatus::kTimeout;
          case internal::WaitResult::kWoken: return ReadStatus::kWoken;
          case internal::WaitResult::kError: return ReadStatus::kError;
        }
      }
      return ReadStatus::kError;
    }
  }

  Result<void> Write(std::string_view data, Clock::time_point deadline) {
    if (!ssl_) {
      auto left = deadline == Clock::time_point::max()
                      ? std::chrono::milliseconds(0)
                      : std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      return internal::WriteAll(fd_, data, left, wake_fd_);
    }
    while (!data.empty()) {
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto w = internal::WaitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wake_fd_);
        if (w == internal::WaitResult::kWoken) return Err(std::string(internal::kWokenText));
        if (w != internal::WaitResult::kReady) return Err("write: i/o timeout");
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return Err(std::string("write: ") + std::strerror(errno));
      return Err("write: " + SslErrorText());
    }
    return {};
  }

  // Whether the peer has sent something, or ended the connection, that a read would now see. A
  // TLS connection whose write failed is not read again.
  bool PeerSpoke() const {
    if (ssl_) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Whether an idle pooled connection still looks usable: open and with nothing unread.
  bool IdleAlive() const {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  int wake_fd_ = -1;
};

Result<std::unique_ptr<Transport>> DialTcp(const std::string& host, uint16_t port,
                                           Clock::time_point deadline, int wake_fd,
                                           const internal::DialCheck* check = nullptr) {
  auto fd = internal::DialTcp(host, port, deadline, wake_fd, check);
  if (!fd) return std::unexpected(fd.error());
  auto t = std::make_unique<Transport>(*fd);
  t->SetWake(wake_fd);
  return t;
}

// Turns the cancellation of request contexts into descriptors that become readable, so that an
// exchange blocked on its socket wakes up. Its thread starts with the first cancellable request
// and waits on the Done channels of every registered context; the destructor stops and joins it.
class CancelWatch {
 public:
  // One exchange's registration: Fd() becomes readable once its context is cancelled.
  class Token {
   public:
    Token(std::shared_ptr<CancelWatch> watch, uint64_t id, int fd)
        : watch_(std::move(watch)), id_(id), fd_(fd) {}
    ~Token() {
      watch_->Remove(id_);  // the watcher writes to fd_ only while it is registered
      ::close(fd_);
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    int Fd() const { return fd_; }

   private:
    std::shared_ptr<CancelWatch> watch_;
    uint64_t id_;
    int fd_;
  };

  ~CancelWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.TrySend({});
    thread_.Join();
  }

  static Result<std::shared_ptr<Token>> Watch(const std::shared_ptr<CancelWatch>& self,
                                              const concurrency::Context& ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Err(std::string("http: eventfd: ") + std::strerror(errno));
    uint64_t id;
    try {
      std::lock_guard lock(self->mu_);
      id = self->next_id_++;
      self->entries_.emplace(id, Entry{ctx, fd});
      if (!self->thread_.Joinable()) {
        CancelWatch* w = self.get();
        self->thread_ = concurrency::Thread("http-cancel", [w] { w->Run(); });
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(self->mu_);
      self->entries_.erase(self->next_id_ - 1);
      ::close(fd);
      return Err(std::string("http: watching the request context: ") + e.what());
    }
    self->wake_.TrySend({});
    return std::make_shared<Token>(self, id, fd);
  }

 private:
  struct Entry {
    concurrency::Context ctx;
    int fd;
  };

  void Remove(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(id);
    }
    wake_.TrySend({});  // lets the watcher drop the context
  }

  void Run() {
    std::vector<std::pair<uint64_t, concurrency::Chan<concurrency::Empty>>> watched;
    while (true) {
      watched.clear();
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) watched.emplace_back(id, e.ctx.Done());
      }
      concurrency::Select select;
      select.Recv(wake_);
      for (const auto& w : watched) select.Recv(w.second);
      size_t fired = select.Run();
      if (fired == 0) continue;
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(watched[fired - 1].first); it != entries_.end()) {
        uint64_t one = 1;
        (void)!::write(it->second.fd, &one, sizeof one);
        entries_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_id_ = 0;               // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  concurrency::Chan<concurrency::Empty> wake_ = concurrency::Chan<concurrency::Empty>::Make(1);
  concurrency::Thread thread_;  // set under mu_
};

// What one call of Stream (with its redirects) shares: the overall deadline and the context that
// may end it early.
struct Exchange {
  Clock::time_point deadline = Clock::time_point::max();
  concurrency::Context ctx;
  std::shared_ptr<CancelWatch::Token> token;  // when ctx can be cancelled
  int WakeFd() const { return token ? token->Fd() : -1; }
  // The context's error once it has ended (or its deadline has passed).
  std::optional<Error> Ended() const {
    if (auto e = ctx.Err()) return e;
    if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return concurrency::DeadlineExceeded();
    return std::nullopt;
  }
};

std::string Base64(std::string_view in) { return encoding::Base64Encode(AsBytes(in)); }

std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                          : std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return op;
}

// A connection with what was read past the last response.
struct Conn {
  std::unique_ptr<Transport> transport;
  std::string key;
  bool reused = false;
  bool reusable = true;  // false once a write on it failed
};

}  // namespace

Result<void> RefuseLoopbackAndLinkLocal(const sockaddr* addr) {
  if (addr == nullptr) return Err("dial: no address");
  char text[INET6_ADDRSTRLEN] = {};
  bool refused = false;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    refused = (a >> 24) == 127 || a == 0 || (a >> 16) == 0xA9FE;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr)) {
      const uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) |
                         (uint32_t{b[14]} << 8) | uint32_t{b[15]};
      refused = (a >> 24) == 127 || a == 0 || (a >> 16) == 0xA9FE;
    }
    refused = refused || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
              IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return Err("dial: address family not allowed");
  }
  if (refused) {
    return Err(std::string("dial tcp ") + text +
               ": refused: loopback and link-local addresses are not allowed");
  }
  return {};
}


struct Client::Impl {
  ClientOptions opt;
  std::once_flag tls_once;
  SSL_CTX* ssl_ctx = nullptr;   // written once under tls_once
  std::string ssl_error;        // written once under tls_once
  std::string proxy_error;
  bool has_proxy = false;
  Url proxy;

  std::shared_ptr<CancelWatch> cancel_watch = std::make_shared<CancelWatch>();

  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Transport>>> idle;  // guarded by mu

  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  // The TLS context is built on first use: loading the CA store takes tens of milliseconds that
  // plain-HTTP clients should not pay. Clients that trust the system's store and show no
  // certificate of their own share one context, loaded once per process: a client made per
  // call would otherwise parse the whole store again for each.
  Result<SSL_CTX*> TlsContext() {
    std::call_once(tls_once, [this] {
      if (opt.ca_file.empty() && opt.client_cert_file.empty() && opt.client_key_file.empty()) {
        UseSystemTlsContext();
      } else {
        BuildTlsContext(opt, ssl_ctx, ssl_error);
      }
    });
    if (!ssl_error.empty()) return Err(ssl_error);
    return ssl_ctx;
  }

  void UseSystemTlsContext() {
    struct Shared {
      SSL_CTX* ctx = nullptr;
      std::string error;
    };
    // Never freed: clients of any thread may hold it until the process ends.
    static const Shared* shared = [] {
      auto* s = new Shared;
      BuildTlsContext(ClientOptions{}, s->ctx, s->error);
      return s;
    }();
    if (!shared->error.empty()) {
      ssl_error = shared->error;
      return;
    }
    SSL_CTX_up_ref(shared->ctx);
    ssl_ctx = shared->ctx;
  }

  static void BuildTlsContext(const ClientOptions& opt, SSL_CTX*& ssl_ctx, std::string& ssl_error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      ssl_error = "tls: " + SslErrorText();
      return;
    }
    ssl_ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int ok = opt.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                 : SSL_CTX_load_verify_locations(ctx, opt.ca_file.c_str(), nullptr);
    if (ok != 1) ssl_error = "tls: loading CA certificates: " + SslErrorText();
    if (!opt.client_cert_file.empty() || !opt.client_key_file.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx, opt.client_cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, opt.client_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx) != 1) {
        ssl_error = "tls: loading client certificate: " + SslErrorText();
      }
    }
  }

  void Release(std::unique_ptr<Transport> t, const std::string& key) {
    if (!opt.keep_alive || !t) return;
    t->SetWake(-1);  // the exchange's cancellation ends with it
    std::lock_guard lock(mu);
    auto& list = idle[key];
    if (list.size() < opt.max_idle_per_host) list.push_back(std::move(t));
  }

  std::unique_ptr<Transport> TakeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto t = std::move(it->second.back());
      it->second.pop_back();
      if (t->IdleAlive()) return t;
    }
    return nullptr;
  }

  // `pooled`: whether an idle connection may serve. A retry after a pooled connection turned out
  // closed dials afresh: the other idle ones were likely closed by the same server at once.
  Result<Conn> Connect(const Url& u, const Exchange& ex, bool pooled = true) {
    Conn c;
    c.key = u.scheme + "://" + u.HostPort();
    if (auto t = pooled ? TakeIdle(c.key) : nullptr) {
      c.transport = std::move(t);
      c.transport->SetWake(ex.WakeFd());
      c.reused = true;
      return c;
    }
    Clock::time_point deadline = ex.deadline;
    if (opt.connect_timeout.count() > 0) deadline = std::min(deadline, Clock::now() + opt.connect_timeout);
    const bool tls = u.scheme == "https";
    if (tls) {
      if (auto ctx = TlsContext(); !ctx) return std::unexpected(ctx.error());
    }
    if (!opt.unix_socket.empty()) {
      auto fd = internal::DialUnix(opt.unix_socket, deadline, ex.WakeFd());
      if (!fd) return std::unexpected(fd.error());
      c.transport = std::make_unique<Transport>(*fd);
      c.transport->SetWake(ex.WakeFd());
    } else if (!has_proxy) {
      auto t = DialTcp(u.host, u.port, deadline, ex.WakeFd(), &opt.dial_check);
      if (!t) return std::unexpected(t.error());
      c.transport = std::move(*t);
    } else {
      auto t = DialTcp(proxy.host, proxy.port, deadline, ex.WakeFd());
      if (!t) return Err("proxyconnect tcp: " + t.error().Text());
      c.transport = std::move(*t);
      if (tls) {
        std::string req = "CONNECT " + u.HostPort() + " HTTP/1.1\r\nHost: " + u.HostPort() + "\r\n";
        if (!proxy.userinfo.empty()) {
          auto ui = PathUnescape(proxy.userinfo);
          req += "Proxy-Authorization: Basic " + Base64(ui ? *ui : proxy.userinfo) + "\r\n";
        }
        req += "\r\n";
        if (auto w = c.transport->Write(req, deadline); !w) return Err("proxyconnect: " + w.error().Text());
        internal::WireParser<false> p;
        p.skip(true);
        p.header_limit(opt.max_header_bytes);
        std::string in;
        while (!p.is_header_done()) {
          size_t old = in.size();
          in.resize(old + 4096);
          size_t got = 0;
          auto st = c.transport->Read(in.data() + old, 4096, deadline, &got);
          in.resize(old + (st == ReadStatus::kData ? got : 0));
          if (st != ReadStatus::kData) return Err("proxyconnect: connection closed before an answer");
          boost::beast::error_code ec;
          p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
          if (ec && ec != bhttp::error::need_more) return Err("proxyconnect: malformed answer");
        }
        if (p.status != 200) {
          return Err("proxyconnect: proxy answered " + std::to_string(p.status) + " " + p.reason);
        }
      }
    }
    if (tls) {
      if (auto r = c.transport->StartTls(*TlsContext(), u.host, deadline); !r) return std::unexpected(r.error());
    }
    return c;
  }
};

namespace {

class StreamImpl final : public ResponseStream {
 public:
  StreamImpl(std::shared_ptr<Client::Impl> client, Conn conn, std::string in,
             std::unique_ptr<internal::WireParser<false>> parser, Exchange ex)
      : client_(std::move(client)), conn_(std::move(conn)), in_(std::move(in)),
        parser_(std::move(parser)), ex_(std::move(ex)), read_timeout_(client_->opt.read_timeout),
        max_body_(client_->opt.max_body_bytes) {
    // A declared length over the limit fails the first read, before anything is read.
    if (auto cl = parser_->content_length(); max_body_ > 0 && cl && *cl > max_body_ && !parser_->is_done()) {
      failed_ = TooLarge();
      conn_.transport.reset();
    }
  }

  const Headers& Trailer() const override { return trailer_; }

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      auto& body = parser_->body;
      if (off_ < body.size() && !failed_) {
        size_t take = std::min(n, body.size() - off_);
        if (max_body_ > 0 && handed_out_ + take > max_body_) {
          failed_ = TooLarge();
          conn_.transport.reset();
          return std::unexpected(*failed_);
        }
        std::memcpy(buf, body.data() + off_, take);
        off_ += take;
        handed_out_ += take;
        if (off_ == body.size()) {
          body.clear();
          off_ = 0;
        }
        return take;
      }
      if (failed_) return std::unexpected(*failed_);
      if (parser_->is_done()) {
        Finish();
        return 0;
      }
      if (n == 0) return 0;
      if (auto r = Step(); !r) {
        // A failure caused by the end of the request's context reports that end.
        failed_ = ex_.Ended().value_or(r.error());
        conn_.transport.reset();
        return std::unexpected(*failed_);
      }
    }
  }

 private:
  Error TooLarge() const {
    return Error("http: response body larger than " + std::to_string(max_body_) + " bytes");
  }

  void Finish() {
    if (done_) return;
    done_ = true;
    trailer_ = parser_->trailer;
    if (parser_->keep_alive() && conn_.reusable && in_pos_ == in_.size() && conn_.transport) {
      client_->Release(std::move(conn_.transport), conn_.key);
    }
    conn_.transport.reset();
    ex_.token.reset();  // the body is complete: the context no longer matters
  }

  Result<void> Step() {
    if (in_pos_ < in_.size()) {
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
      in_pos_ += used;
      if (ec && ec != bhttp::error::need_more) return Err("http: malformed response body: " + ec.message());
      // Progress (body bytes, or a complete message) is handed out before reading again.
      if (!ec || used > 0 || !parser_->body.empty()) return {};
    }
    if (!conn_.transport) return Err("http: connection closed");
    // Checked before each read too: a body that keeps arriving never leaves the wait woken.
    if (ex_.token) {
      if (auto e = ex_.ctx.Err()) return std::unexpected(*e);
    }
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    Clock::time_point deadline = ex_.deadline;
    if (read_timeout_.count() > 0) deadline = std::min(deadline, Clock::now() + read_timeout_);
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    size_t got = 0;
    auto st = conn_.transport->Read(in_.data() + old, kReadChunk, deadline, &got);
    in_.resize(old + (st == ReadStatus::kData ? got : 0));
    switch (st) {
      case ReadStatus::kData: return {};
      case ReadStatus::kEof: {
        boost::beast::error_code ec;
        parser_->put_eof(ec);
        if (ec) return Err("unexpected EOF");
        conn_.transport.reset();
        return {};
      }
      case ReadStatus::kTimeout: return Err("read: i/o timeout");
      default: return Err("read: connection failed");
    }
  }

  std::shared_ptr<Client::Impl> client_;
  Conn conn_;
  std::string in_;
  size_t in_pos_ = 0;
  std::unique_ptr<internal::WireParser<false>> parser_;
  Exchange ex_;
  std::chrono::milliseconds read_timeout_;
  uint64_t max_body_;
  uint64_t handed_out_ = 0;
  size_t off_ = 0;
  bool done_ = false;
  Headers trailer_;
  std::optional<Error> failed_;
};

// Sends one request on one connection and reads the response head.
Result<std::unique_ptr<ResponseStream>> RoundTrip(const std::shared_ptr<Client::Impl>& impl,
                                                  const ClientRequest& req, const Url& u,
                                                  const Exchange& ex) {
  const Clock::time_point overall = ex.deadline;
  const ClientOptions& opt = impl->opt;
  for (const auto& [k, v] : req.header.Fields()) {
    if (HasLineBreak(k) || HasLineBreak(v) || k.empty()) {
      return Err("net/http: invalid header field \"" + k + "\"");
    }
  }
  if (req.method.empty() || HasLineBreak(req.method) || req.method.find(' ') != std::string::npos) {
    return Err("net/http: invalid method \"" + req.method + "\"");
  }
  const bool via_proxy = impl->has_proxy && impl->opt.unix_socket.empty() && u.scheme == "http";
  std::string head = req.method + " " + (via_proxy ? u.scheme + "://" + u.HostHeader() + u.RequestTarget()
                                                   : u.RequestTarget()) +
                     " HTTP/1.1\r\n";
  head += "Host: " + (req.header.Has("Host") ? req.header.Get("Host") : u.HostHeader()) + "\r\n";
  bool has_ua = false;
  for (const auto& [k, v] : req.header.Fields()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    if (EqualFold(k, "User-Agent")) has_ua = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_ua) head += "User-Agent: Go-http-client/1.1\r\n";
  if (via_proxy && !impl->proxy.userinfo.empty()) {
    auto ui = PathUnescape(impl->proxy.userinfo);
    head += "Proxy-Authorization: Basic " + Base64(ui ? *ui : impl->proxy.userinfo) + "\r\n";
  }
  const bool streamed = req.body_stream != nullptr;
  const bool chunked = streamed && req.content_length < 0;
  if (streamed) {
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(req.content_length) + "\r\n";
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (!opt.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  for (int attempt = 0;; ++attempt) {
    if (auto e = ex.Ended()) return std::unexpected(*e);
    auto conn = impl->Connect(u, ex, attempt == 0);
    if (!conn) return std::unexpected(conn.error());
    Transport& t = *conn->transport;
    const bool retryable = conn->reused && !streamed && attempt == 0;
    Result<void> w;
    if (!streamed) {
      w = t.Write(head + req.body, overall);
    } else {
      w = t.Write(head, overall);
      char buf[32768];
      int64_t sent = 0;
      while (w) {
        // A server that keeps reading never leaves the write waiting, where the cancellation
        // would wake it: look between pieces.
        if (auto e = ex.Ended()) return std::unexpected(*e);
        auto n = req.body_stream->Read(buf, sizeof buf);
        if (!n) return Err("http: reading request body: " + n.error().Text());
        if (*n == 0) break;
        sent += static_cast<int64_t>(*n);
        if (!chunked && sent > req.content_length) return Err("http: request body longer than its Content-Length");
        if (chunked) {
          char size[20];
          int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
          w = t.Write(std::string(size, static_cast<size_t>(len)) + std::string(buf, *n) + "\r\n", overall);
        } else {
          w = t.Write(std::string_view(buf, *n), overall);
        }
      }
      if (w && chunked) w = t.Write("0\r\n\r\n", overall);
      if (w && !chunked && sent != req.content_length) return Err("http: request body shorter than its Content-Length");
    }
    // A server may answer before it has read the whole body (a body over its limit, say) and
    // close, which fails the rest of the write. Its answer is then read like any other, and a
    // request it answered is not sent again; the write's error stands only when no answer came.
    std::optional<Error> write_failed;
    if (!w) {
      if (ex.Ended()) return std::unexpected(w.error());
      if (!t.PeerSpoke()) {
        if (retryable) continue;
        return std::unexpected(w.error());
      }
      write_failed = w.error();
      conn->reusable = false;
    }
    // Response head; informational answers (100 Continue) are skipped.
    std::string in;
    auto parser = std::make_unique<internal::WireParser<false>>();
    bool got_any = false;
    bool retry = false;
    while (true) {
      parser->header_limit(opt.max_header_bytes);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (req.method == "HEAD") parser->skip(true);
      if (!in.empty()) {
        boost::beast::error_code ec;
        size_t used = parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
        if (!ec) {
          in.erase(0, used);
          if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
            parser = std::make_unique<internal::WireParser<false>>();
            continue;
          }
          break;
        }
        if (ec != bhttp::error::need_more) return Err("http: malformed response: " + ec.message());
      }
      Clock::time_point deadline = overall;
      if (opt.read_timeout.count() > 0) deadline = std::min(deadline, Clock::now() + opt.read_timeout);
      size_t old = in.size();
      in.resize(old + kReadChunk);
      size_t got = 0;
      auto st = t.Read(in.data() + old, kReadChunk, deadline, &got);
      in.resize(old + (st == ReadStatus::kData ? got : 0));
      if (st == ReadStatus::kData) {
        got_any = true;
        continue;
      }
      if (!got_any && retryable && (st == ReadStatus::kEof || st == ReadStatus::kError)) {
        retry = true;
        break;
      }
      if (write_failed && st != ReadStatus::kWoken) return std::unexpected(*write_failed);
      if (st == ReadStatus::kTimeout) return Err("timeout awaiting response headers");
      return Err(st == ReadStatus::kEof ? "EOF" : "read: connection failed");
    }
    if (retry) continue;
    parser->eager(true);
    int status = parser->status;
    std::string status_text = std::to_string(parser->status) + " " + parser->reason;
    std::string proto = parser->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    Headers header = std::move(parser->header);
    auto stream = std::make_unique<StreamImpl>(impl, std::move(*conn), std::move(in), std::move(parser), ex);
    stream->status = status;
    stream->status_text = std::move(status_text);
    stream->proto = std::move(proto);
    stream->header = std::move(header);
    return std::unique_ptr<ResponseStream>(std::move(stream));
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), impl_(std::make_shared<Impl>()) {
  impl_->opt = options_;
  if (!options_.proxy.empty()) {
    std::string p = options_.proxy.find("://") == std::string::npos ? "http://" + options_.proxy : options_.proxy;
    auto u = ParseUrl(p);
    if (u && u->scheme == "http") {
      impl_->has_proxy = true;
      impl_->proxy = *u;
    } else {
      impl_->proxy_error = "proxy: unsupported proxy address \"" + options_.proxy + "\"";
      impl_->has_proxy = true;  // never connect directly when a proxy was asked for
    }
  }
}

Client::~Client() = default;

Result<std::unique_ptr<ResponseStream>> Client::Stream(const ClientRequest& req) {
  const std::string op = OpName(req.method);
  auto fail = [&](const std::string& url, const Error& e) {
    return std::unexpected(Error(op + " \"" + url + "\": " + e.Text()));
  };
  if (impl_->has_proxy && impl_->proxy.host.empty()) return fail(req.url, Error(impl_->proxy_error));
  auto parsed = ParseUrl(req.url);
  if (!parsed) return fail(req.url, parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(req.url, Error("unsupported protocol scheme \"" + parsed->scheme + "\""));
  }
  Exchange ex;
  ex.ctx = req.context;
  if (options_.timeout.count() > 0) ex.deadline = Clock::now() + options_.timeout;
  if (auto d = ex.ctx.Deadline()) ex.deadline = std::min(ex.deadline, *d);
  if (auto e = ex.Ended()) return fail(req.url, *e);
  if (!ex.ctx.Done().IsNil()) {
    auto token = CancelWatch::Watch(impl_->cancel_watch, ex.ctx);
    if (!token) return fail(req.url, token.error());
    ex.token = std::move(*token);
  }
  ClientRequest cur = req;
  Url u = *parsed;
  for (int redirects = 0;; ++redirects) {
    auto resp = RoundTrip(impl_, cur, u, ex);
    // A failure caused by the end of the request's context reports that end.
    if (!resp) return fail(u.String(), ex.Ended().value_or(resp.error()));
    (*resp)->url = u.String();
    int s = (*resp)->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = (*resp)->header.Get("Location");
    if (!options_.follow_redirects || !redirect || location.empty()) return resp;
    if ((s == 307 || s == 308) && cur.body_stream) return resp;
    if (redirects >= options_.max_redirects) {
      return fail(u.String(), Error("stopped after " + std::to_string(options_.max_redirects) + " redirects"));
    }
    auto next = ResolveReference(u, location);
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
      return fail(u.String(), Error("failed to follow redirect to \"" + location + "\""));
    }
    // Drain a short body so the connection can be reused.
    char scratch[4096];
    size_t drained = 0;
    while (drained < 64 * 1024) {
      auto n = (*resp)->Read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (s == 301 || s == 302 || s == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      cur.body.clear();
      cur.body_stream.reset();
      cur.content_length = -1;
      cur.header.Del("Content-Type");
    }
    if (next->host != u.host) {
      // Credentials are for the host they were meant for.
      cur.header.Del("Authorization");
      cur.header.Del("Cookie");
      cur.header.Del("Www-Authenticate");
    }
    if (cur.header.Has("Host")) cur.header.Del("Host");
    u = *next;
  }
}

Result<ClientResponse> Client::Do(const ClientRequest& req) {
  auto stream = Stream(req);
  if (!stream) return std::unexpected(stream.error());
  auto& s = **stream;
  ClientResponse r;
  r.status = s.status;
  r.status_text = s.status_text;
  r.proto = s.proto;
  r.header = s.header;
  r.url = s.url;
  auto body = s.ReadAll();
  if (!body) return std::unexpected(body.error());
  r.body = std::move(*body);
  r.trailer = s.Trailer();
  return r;
}

Result<ClientResponse> Client::Get(std::string_view url, const Headers& header) {
  ClientRequest req;
  req.url = std::string(url);
  req.header = header;
  return Do(req);
}

Result<ClientResponse> Client::Post(std::string_view url, std::string_view content_type, std::string body,
                                    const Headers& header) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.header = header;
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(req);
}

}  // namespace platform::http
