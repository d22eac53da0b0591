#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/multipart.h"
#include "platform/http/server.h"
#include "platform/http/test_util.h"
#include "platform/testing/temp_dir.h"

namespace platform::http {
namespace {

using testing::RawConn;
using testing::TrickleReader;

struct TestServer {
  explicit TestServer(Handler h, ServerOptions opt = {}) : server(std::move(h), std::move(opt)) {
    EXPECT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + std::string(path);
  }
  Server server;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways between two sockets until either side closes.
void Pipe(int a, int b) {
  char buf[16384];
  while (true) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      int to = i == 0 ? b : a;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// A tiny HTTP proxy: CONNECT tunnels and absolute-URI requests, one connection at a time, all on
// loopback. Records the head of each request it got.
class TinyProxy {
 public:
  TinyProxy() {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TinyProxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string Address() const { return "http://user:p%40ss@127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Run() {
    while (!stop_) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string line = head.substr(0, head.find("\r\n"));
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      uint16_t port = 0;
      if (line.starts_with("CONNECT ")) {
        port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
      } else {
        // "http://127.0.0.1:PORT/..."
        std::string rest = target.substr(target.find("://") + 3);
        rest = rest.substr(0, rest.find('/'));
        port = static_cast<uint16_t>(std::stoi(rest.substr(rest.rfind(':') + 1)));
      }
      int up = ConnectLoopback(port);
      if (up < 0) {
        ::close(c);
        continue;
      }
      if (line.starts_with("CONNECT ")) {
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      } else {
        ::send(up, head.data(), head.size(), MSG_NOSIGNAL);
      }
      Pipe(c, up);
      ::close(up);
      ::close(c);
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
};

TEST(ClientTest, RedirectsFollowedOrNot) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    if (r.path == "/r1") {
      w.Header().Set("Location", "/r2?x=1");
      w.WriteHeader(302);
    } else if (r.path == "/r303") {
      w.Header().Set("Location", "/echo");
      w.WriteHeader(303);
    } else if (r.path == "/r307") {
      w.Header().Set("Location", "/echo");
      w.WriteHeader(307);
    } else if (r.path == "/loop") {
      w.Header().Set("Location", "/loop");
      w.WriteHeader(301);
    } else {
      (void)w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + (body ? *body : ""));
    }
  });
  Client client;
  auto r = client.Get(ts.Url("/r1"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "GET /r2?x=1 ");
  EXPECT_EQ(r->url, ts.Url("/r2?x=1"));
  EXPECT_EQ(client.Post(ts.Url("/r303"), "text/plain", "data")->body, "GET /echo? ");
  EXPECT_EQ(client.Post(ts.Url("/r307"), "text/plain", "data")->body, "POST /echo? data");
  auto loop = client.Get(ts.Url("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos);

  ClientOptions opt;
  opt.follow_redirects = false;
  Client manual(opt);
  auto m = manual.Get(ts.Url("/r1"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->status, 302);
  EXPECT_EQ(m->header.Get("Location"), "/r2?x=1");
}

TEST(ClientTest, TimeoutsAndTransportErrors) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    if (r.path == "/slow-head") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("part");
    (void)w.Flush();
    if (r.path == "/slow-body") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("rest");
  });
  ClientOptions opt;
  opt.timeout = std::chrono::milliseconds(100);
  Client quick(opt);
  auto t0 = std::chrono::steady_clock::now();
  auto head = quick.Get(ts.Url("/slow-head"));
  EXPECT_FALSE(head.has_value());
  auto body = quick.Get(ts.Url("/slow-body"));  // the whole-request limit covers the body
  EXPECT_FALSE(body.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));

  ClientOptions ropt;
  ropt.read_timeout = std::chrono::milliseconds(100);
  Client reader(ropt);
  ClientRequest req;
  req.url = ts.Url("/slow-body");
  auto stream = reader.Stream(req);
  ASSERT_TRUE(stream.has_value());
  auto all = (*stream)->ReadAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().Text().find("timeout"), std::string::npos);

  Client plain;
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  ::close(fd);  // nothing listens there any more
  auto refused = plain.Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("Get \"http://127.0.0.1:")) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos);
  for (const char* bad : {"", "127.0.0.1:80/x", "ftp://h/x", "http://h/\r\nX: y"}) {
    EXPECT_FALSE(plain.Get(bad).has_value()) << bad;
  }
  ClientRequest inject;
  inject.url = ts.Url("/");
  inject.header.Set("X-Bad", "a\r\nInjected: 1");
  EXPECT_FALSE(plain.Do(inject).has_value());
}

TEST(ClientTest, DialChecksRefuseAddressesRedirectsIncluded) {
  struct Row {
    const char* ip;
    bool refused;
  } rows[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},         {"0.0.0.0", true},
      {"169.254.169.254", true},  {"::1", true},               {"::", true},
      {"fe80::1", true},          {"::ffff:127.0.0.1", true},  {"::ffff:169.254.1.1", true},
      {"10.1.2.3", false},        {"192.168.1.1", false},      {"8.8.8.8", false},
      {"126.255.255.255", false}, {"169.253.0.1", false},      {"128.0.0.1", false},
      {"2001:db8::1", false},     {"::ffff:8.8.8.8", false},   {"fec0::1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ip);
    sockaddr_storage ss{};
    if (std::strchr(r.ip, ':')) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, r.ip, &in6->sin6_addr), 1);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, r.ip, &in->sin_addr), 1);
    }
    auto res = RefuseLoopbackAndLinkLocal(reinterpret_cast<const sockaddr*>(&ss));
    EXPECT_EQ(!res.has_value(), r.refused);
    if (!res) {
      EXPECT_NE(res.error().Text().find("loopback and link-local addresses are not allowed"),
                std::string::npos);
    }
  }

  std::atomic<int> hitsA{0}, hitsB{0};
  Server b([&](Request&, ResponseWriter& w) {
    ++hitsB;
    (void)w.Write("b");
  });
  ASSERT_TRUE(b.Listen("127.0.0.2", 0).has_value());
  const std::string bUrl = "http://127.0.0.2:" + std::to_string(b.Port()) + "/";
  TestServer a([&](Request&, ResponseWriter& w) {
    ++hitsA;
    w.Header().Set("Location", bUrl);
    w.WriteHeader(302);
  });
  // The standard check: the loopback server is never reached.
  ClientOptions strict;
  strict.dial_check = RefuseLoopbackAndLinkLocal;
  auto refused = Client(strict).Get(a.Url("/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("refused: loopback and link-local addresses are not allowed"),
            std::string::npos) << refused.error().Text();
  EXPECT_EQ(hitsA.load(), 0);
  // A check that lets 127.0.0.1 through: the redirect's target is checked on its own.
  ClientOptions onlyA;
  onlyA.dial_check = [](const sockaddr* addr) -> Result<void> {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (addr->sa_family == AF_INET && ntohl(in->sin_addr.s_addr) == 0x7f000001) return {};
    return Err("not this one");
  };
  auto redirected = Client(onlyA).Get(a.Url("/"));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_NE(redirected.error().Text().find("not this one"), std::string::npos);
  EXPECT_EQ(hitsA.load(), 1);
  EXPECT_EQ(hitsB.load(), 0);
  // Without a check both are reached.
  auto plain = Client().Get(a.Url("/"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, "b");
  EXPECT_EQ(hitsB.load(), 1);
}

TEST(ClientTest, ConnectionsAreReusedAndStaleOnesReplaced) {
  std::mutex mu;
  std::set<std::string> peers;
  ServerOptions sopt;
  // Long enough that a slow machine never lets the server drop the connection between two
  // of the first requests, short enough that waiting it out stays cheap.
  sopt.idle_timeout = std::chrono::milliseconds(1000);
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        std::lock_guard lock(mu);
        peers.insert(r.remote_addr);
        (void)w.Write("x");
      },
      sopt);
  Client client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Get(ts.Url("/")).has_value());
  EXPECT_EQ(peers.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the server drops the idle one
  auto again = client.Get(ts.Url("/"));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(peers.size(), 2u);
}

// A server that answers the first request of each connection and, as one closing an idle
// connection just as the next request comes, resets the connection on the second. With two such
// connections idle in the pool, the retry after the first reset must not take the other one.
TEST(ClientTest, ARequestOnAClosedPooledConnectionIsRetriedOnAFreshOne) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  auto readRequest = [](int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  std::vector<std::thread> conns;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      accepted++;
      conns.emplace_back([&, fd] {
        if (readRequest(fd)) {
          // The first two connections answer together, so both are open at once.
          for (int i = 0; i < 1000 && accepted.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
          (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
          if (readRequest(fd)) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
        }
        ::close(fd);
      });
    }
  });
  {
    Client client;  // its idle connections close with it, which ends the server's threads
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    {
      std::thread other([&] { EXPECT_TRUE(client.Get(url).has_value()); });
      EXPECT_TRUE(client.Get(url).has_value());
      other.join();
    }
    EXPECT_EQ(accepted.load(), 2);
    auto r = client.Post(url, "application/json", "{}");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (r) { EXPECT_EQ(r->body, "x"); }
    EXPECT_EQ(accepted.load(), 3);
  }
  stop = true;
  acceptor.join();
  for (auto& t : conns) t.join();
  ::close(lfd);
}

// A server may answer a request before reading its whole body and close, which fails the rest
// of the client's write: the client returns the answer, not the write's error, whether the body
// was sent at once or streamed and whether the connection was fresh or pooled (an answered
// request is not sent again), and the next request goes on a fresh connection. A peer that
// closes without an answer still fails the request with the write's error.
TEST(ClientTest, AnAnswerGivenBeforeTheWholeBodyWasReadIsReturned) {
  // The handler reads at most 64 KiB and answers 413 past it, leaving the rest unread.
  std::atomic<int> served{0};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    served++;
    auto all = r.ReadBody(64 * 1024);
    if (!all) {
      WriteError(w, "too large", 413);
      return;
    }
    (void)w.Write("read " + std::to_string(all->size()));
  });
  // Far more than the two sockets' buffers hold, so the write is still going when the server
  // closes.
  const std::string huge(32 << 20, 'h');
  Client client;
  const struct {
    const char* name;
    bool streamed;
  } cases[] = {{"whole body, fresh connection", false},
               {"whole body, pooled connection", false},
               {"streamed body, pooled connection", true}};
  int want_served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = "POST";
    req.url = ts.Url("/upload");
    if (c.streamed) {
      req.body_stream = std::make_shared<TrickleReader>(huge, 1 << 20);
      req.content_length = static_cast<int64_t>(huge.size());
    } else {
      req.body = huge;
    }
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(served.load(), ++want_served);
    // Leaves a pooled connection for the next case.
    auto small = client.Post(ts.Url("/upload"), "text/plain", "12345");
    ASSERT_TRUE(small.has_value()) << small.error().Text();
    EXPECT_EQ(small->body, "read 5");
    EXPECT_EQ(served.load(), ++want_served);
  }

  // A peer that reads a little and closes without answering.
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  std::thread silent([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[65536];
    (void)::recv(fd, buf, sizeof buf, 0);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  auto r = client.Post("http://127.0.0.1:" + std::to_string(port) + "/", "text/plain", huge);
  silent.join();
  ::close(lfd);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("write: "), std::string::npos) << r.error().Text();
}

TEST(ClientTest, StreamedMultipartUploadReachesTheServer) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto f = r.FormFile("file");
    if (!f) {
      WriteError(w, f.error().Text(), 400);
      return;
    }
    (void)w.Write(r.FormValue("title") + ":" + (*f)->filename + ":" + std::to_string((*f)->size));
  });
  MultipartWriter mw;
  mw.WriteField("title", "movie");
  mw.WriteFile("file", "a.bin", std::string(300000, 'q'));
  std::string content_type = mw.FormDataContentType();
  ClientRequest req;
  req.method = "POST";
  req.url = ts.Url("/upload");
  req.header.Set("Content-Type", content_type);
  req.body_stream = std::make_shared<TrickleReader>(mw.Finish(), 7000);  // sent chunked
  Client client;
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "movie:a.bin:300000");
}

TEST(ClientTest, PlainRequestsThroughAProxyUseAbsoluteUris) {
  TestServer ts([](Request& r, ResponseWriter& w) { (void)w.Write("via " + r.path); });
  TinyProxy proxy;
  ClientOptions opt;
  opt.proxy = proxy.Address();
  Client client(opt);
  auto r = client.Get(ts.Url("/through?q=1"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "via /through");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET " + ts.Url("/through?q=1") + " HTTP/1.1\r\n")) << heads[0];
  // "user:p@ss", percent-decoded from the proxy URL.
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos);

  ClientOptions bad;
  bad.proxy = "socks5://127.0.0.1:1";
  EXPECT_FALSE(Client(bad).Get(ts.Url("/")).has_value());  // never falls back to direct
}

// A self-signed certificate made for the test, written to PEM files in a temporary folder.
struct TestCert {
  platform::testing::TempDir tmp;
  std::filesystem::path dir = tmp.path;
  std::string cert_file;
  std::string key_file;

  explicit TestCert(const std::string& san) {
    cert_file = (dir / "cert.pem").string();
    key_file = (dir / "key.pem").string();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zuln test"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// A TLS server on loopback that answers every request with a fixed body.
class TinyTlsServer {
 public:
  explicit TinyTlsServer(const TestCert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TinyTlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  std::string LastSni() {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  void Run() {
    while (true) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mu_);
          sni_ = sni;
        }
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &ch, 1) == 1) head.push_back(ch);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  int listen_fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string sni_;  // guarded by mu_
};

TEST(ClientTest, HttpsChecksTheCertificateAndTheHostName) {
  TestCert cert("IP:127.0.0.1,DNS:localhost");
  TinyTlsServer tls(cert);
  std::string port = std::to_string(tls.Port());

  ClientOptions opt;
  opt.ca_file = cert.cert_file;
  Client trusting(opt);
  auto ip = trusting.Get("https://127.0.0.1:" + port + "/");
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(ip->body, "secure");
  auto named = trusting.Get("https://localhost:" + port + "/");
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(tls.LastSni(), "localhost");

  // The system store does not know the test CA.
  Client system;
  auto untrusted = system.Get("https://127.0.0.1:" + port + "/");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos) << untrusted.error().Text();
  // Clients of the system store share its load; none of them takes a client's own CA file, and
  // a client with its own file made after them still trusts it.
  EXPECT_FALSE(Client().Get("https://127.0.0.1:" + port + "/").has_value());
  auto later = Client(opt).Get("https://127.0.0.1:" + port + "/");
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_FALSE(Client().Get("https://127.0.0.1:" + port + "/").has_value());

  // A trusted certificate for another name is refused.
  TestCert other("DNS:other.test");
  TinyTlsServer other_tls(other);
  ClientOptions other_opt;
  other_opt.ca_file = other.cert_file;
  auto mismatch = Client(other_opt).Get("https://127.0.0.1:" + std::to_string(other_tls.Port()) + "/");
  ASSERT_FALSE(mismatch.has_value());

  ClientOptions missing;
  missing.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(Client(missing).Get("https://127.0.0.1:" + port + "/").has_value());
}

TEST(ClientTest, HttpsThroughAProxyTunnel) {
  TestCert cert("IP:127.0.0.1");
  TinyTlsServer tls(cert);
  TinyProxy proxy;
  ClientOptions opt;
  opt.ca_file = cert.cert_file;
  opt.proxy = proxy.Address();
  Client client(opt);
  auto r = client.Get("https://127.0.0.1:" + std::to_string(tls.Port()) + "/secret");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "secure");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(tls.Port()) + " HTTP/1.1\r\n"));
  EXPECT_EQ(heads[0].find("/secret"), std::string::npos);  // the path travels inside the tunnel
}

// A TLS server that reads the first piece of a request, answers it, ends its side and closes with
// the rest of the body unread, which resets the connection while the client is still writing. A write to a
// reset socket raises SIGPIPE where the writer does not say otherwise, and that ends the whole
// process: the client must fail (or answer) the request and go on. Run in a child process so that
// the signal, should it come, ends only the child.
int UploadToATlsServerThatResets() {
  TestCert cert("IP:127.0.0.1");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert.cert_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM);
  uint16_t port = 0;
  const int lfd = ListenLoopback(&port);
  std::thread server([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      (void)SSL_read(ssl, buf, sizeof buf);
      const std::string out = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig";
      (void)SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      // As a server that lingers: its side ends first, then the close resets.
      ::shutdown(c, SHUT_WR);
    }
    SSL_free(ssl);
    ::close(c);
  });
  ClientOptions opt;
  opt.ca_file = cert.cert_file;
  auto r = Client(opt).Post("https://127.0.0.1:" + std::to_string(port) + "/", "text/plain",
                            std::string(32 << 20, 'h'));
  server.join();
  ::close(lfd);
  SSL_CTX_free(ctx);
  return r.has_value() || !r.error().Text().empty() ? 0 : 1;
}

TEST(ClientTest, AnHttpsUploadTheServerResetsFailsWithoutEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(UploadToATlsServerThatResets()), ::testing::ExitedWithCode(0), "");
}

// A request body that never ends.
class EndlessReader final : public BodyReader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    std::memset(buf, 'u', n);
    return n;
  }
};

// The request's context ends the exchange wherever it is; the call reports the context's error.
TEST(ClientTest, ContextEndsTheExchangeAtEveryStage) {
  std::atomic<int> handled{0};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/body") {
      (void)w.Write("part");
      (void)w.Flush();
    }
    ++handled;
    r.Context().Done().Recv();  // until the client goes away
  });
  const struct {
    const char* name;
    const char* path;
    bool upload;  // a body that never ends, never read by the handler
  } stages[] = {
      {"waiting for the answer", "/head", false},
      {"sending the body", "/upload", true},
      {"reading the body", "/body", false},
  };
  Client client;
  for (const auto& st : stages) {
    auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
    ClientRequest req;
    req.url = ts.Url(st.path);
    req.context = ctx;
    if (st.upload) {
      req.method = "POST";
      req.body_stream = std::make_shared<EndlessReader>();
    }
    const int before = handled;
    std::thread canceller([&handled, before, cancel = cancel] {
      while (handled == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
    });
    std::string failure;
    auto stream = client.Stream(req);
    if (!stream) {
      failure = stream.error().Text();
    } else if (auto body = (*stream)->ReadAll(); !body) {
      failure = body.error().Text();
    }
    canceller.join();
    EXPECT_TRUE(failure.ends_with("context canceled")) << st.name << ": " << failure;
  }

  auto [gone, cancel_gone] = concurrency::WithCancel(concurrency::Background());
  cancel_gone();
  const int before = handled;
  ClientRequest late;
  late.url = ts.Url("/head");
  late.context = gone;
  auto r = client.Do(late);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"" + late.url + "\": context canceled");
  EXPECT_EQ(handled.load(), before);  // nothing was sent

  auto [timed, cancel_timed] = concurrency::WithTimeout(concurrency::Background(), std::chrono::milliseconds(100));
  ClientRequest slow;
  slow.url = ts.Url("/head");
  slow.context = timed;
  r = client.Do(slow);
  cancel_timed();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"" + slow.url + "\": context deadline exceeded");
}

// An upload the server keeps reading never leaves the client waiting on its socket, so the
// cancellation must be noticed between pieces of the body.
TEST(ClientTest, ContextEndsAnUploadTheServerKeepsReading) {
  ServerOptions sopt;
  sopt.max_body_bytes = 0;
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        char buf[65536];
        while (true) {
          auto n = r.Body().Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        (void)w.Write("read it all");
      },
      sopt);
  // Cancels the request once it has produced 1 MiB and ends the body 16 MiB later (so a client
  // that never looks at its context still ends), counting what it is asked for after the cancel.
  // Small pieces keep the socket from filling, as a body that comes slower than the server reads.
  class CancellingReader final : public BodyReader {
   public:
    explicit CancellingReader(concurrency::CancelFunc cancel) : cancel_(std::move(cancel)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (produced_ >= (17u << 20)) return 0;
      if (produced_ >= (1u << 20)) {
        cancel_();
        ++reads_after_cancel;
      }
      n = std::min(n, size_t{512});
      std::memset(buf, 'u', n);
      produced_ += n;
      return n;
    }
    int reads_after_cancel = 0;

   private:
    concurrency::CancelFunc cancel_;
    size_t produced_ = 0;
  };
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  auto body = std::make_shared<CancellingReader>(cancel);
  ClientRequest req;
  req.method = "POST";
  req.url = ts.Url("/upload");
  req.context = ctx;
  req.body_stream = body;
  Client client;
  auto r = client.Do(req);
  ASSERT_FALSE(r.has_value()) << r->body;
  EXPECT_EQ(r.error().Text(), "Post \"" + req.url + "\": context canceled");
  EXPECT_LE(body->reads_after_cancel, 1);  // the piece whose read cancelled
}

TEST(ClientTest, ResponseBodiesAreBounded) {
  EXPECT_GT(ClientOptions{}.max_body_bytes, 0u);
  TestServer ts([](Request& r, ResponseWriter& w) {
    std::string body(r.path == "/small" ? 100 : 3000, 'b');
    if (r.path == "/declared") w.Header().Set("Content-Length", std::to_string(body.size()));
    // Flushed pieces: a chunked body's length is known only as it arrives.
    for (size_t i = 0; i < body.size(); i += 500) {
      (void)w.Write(body.substr(i, 500));
      (void)w.Flush();
    }
  });
  ClientOptions opt;
  opt.max_body_bytes = 1000;
  Client bounded(opt);
  const std::string too_large = "http: response body larger than 1000 bytes";
  const struct {
    const char* path;
    bool fits;
  } cases[] = {{"/declared", false}, {"/chunked", false}, {"/small", true}};
  for (const auto& c : cases) {
    auto r = bounded.Get(ts.Url(c.path));
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Text();
      EXPECT_EQ(r->body.size(), 100u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().Text(), too_large) << c.path;
    }
  }
  ClientRequest req;
  req.url = ts.Url("/chunked");
  auto stream = bounded.Stream(req);
  ASSERT_TRUE(stream.has_value());
  auto all = (*stream)->ReadAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), too_large);

  ClientOptions unlimited;
  unlimited.max_body_bytes = 0;
  auto whole = Client(unlimited).Get(ts.Url("/chunked"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 3000u);
}

}  // namespace
}  // namespace platform::http
