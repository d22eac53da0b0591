#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/file_body.h"
#include "platform/http/test_util.h"
#include "platform/testing/temp_dir.h"

namespace platform::http {
namespace {

using testing::RawConn;

// A server on 127.0.0.1 with a port chosen by the system.
struct TestServer {
  explicit TestServer(Handler h, ServerOptions opt = {}) : server(std::move(h), std::move(opt)) {
    auto r = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + std::string(path);
  }
  Server server;
};

TEST(ServerTest, AnswersKeepAliveAndPipelinedRequests) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    w.Header().Set("X-Path", r.path);
    (void)w.Write(r.method + " " + r.path + " " + r.FormValue("a") + " " + (body ? *body : "?"));
  });
  RawConn c(ts.server.Port());
  ASSERT_TRUE(c.Ok());
  // Two requests in one write, the first with a body; then a third that closes.
  ASSERT_TRUE(c.Send("POST /one?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                     "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string out = c.ReadAll();
  EXPECT_NE(out.find("Content-Length: 15\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nPOST /one 1 abc"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nGET /two  HTTP"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("GET /three  ")) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST(ServerTest, BadRequestsGetClearAnswers) {
  ServerOptions opt;
  opt.max_header_bytes = 2048;
  opt.max_body_bytes = 100;
  std::atomic<int> reached{0};
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        ++reached;
        auto body = r.ReadBody();
        if (!body) return;  // the server answers 413 for a body over the limit
        (void)w.Write("ok");
      },
      opt);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Which host is meant would be for a guard and a route to guess, each its own way.
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts, the same", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"declared body too long", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"declared body too long, sent anyway",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked body too long",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" "c8\r\n" + std::string(200, 'b') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"within limits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConn conn(ts.server.Port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    std::string out = conn.ReadUntil("\r\n");
    EXPECT_TRUE(out.starts_with(c.status_line)) << c.name << ": " << out;
  }
  EXPECT_EQ(reached.load(), 2);  // only the chunked one and the good one reach the handler
}

TEST(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  ServerOptions opt;
  opt.error_log = [&](std::string_view s) {
    std::lock_guard lock(log_mu);
    logged.emplace_back(s);
  };
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/boom") throw std::runtime_error("handler exploded");
        (void)w.Write("fine");
      },
      opt);
  RawConn other(ts.server.Port());  // an open keep-alive connection during the failure
  ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("fine").find("fine"), std::string::npos);

  RawConn bad(ts.server.Port());
  ASSERT_TRUE(bad.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bad.ReadAll(), "");  // closed without an answer

  ASSERT_TRUE(other.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("fine").find("fine"), std::string::npos);
  Client client;
  auto r = client.Get(ts.Url("/c"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "fine");
  std::lock_guard lock(log_mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("handler exploded"), std::string::npos);
}

// The server streams chunks as the handler flushes them, and trailers follow the last chunk;
// the client reads the body piece by piece while the handler is still running.
TEST(ServerTest, ChunkedStreamingWithTrailersEndToEnd) {
  std::mutex mu;
  std::condition_variable cv;
  int client_step = 0;  // guarded by mu
  TestServer ts([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.SetTrailer("X-Stream-Error", "");
    w.WriteHeader(200);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.Write("{\"n\":" + std::to_string(i) + "}\n").has_value());
      ASSERT_TRUE(w.Flush().has_value());
      std::unique_lock lock(mu);
      // Wait until the client has read this piece: proves the piece was not held back.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return client_step > i; });
    }
    w.SetTrailer("X-Stream-Error", "ended early");
  });
  Client client;
  ClientRequest req;
  req.url = ts.Url("/stream");
  auto stream = client.Stream(req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  auto& s = **stream;
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.header.Get("Trailer"), "X-Stream-Error");
  std::string all;
  for (int i = 0; i < 3; ++i) {
    std::string expect = "{\"n\":" + std::to_string(i) + "}\n";
    std::string got;
    char buf[64];
    while (got.size() < expect.size()) {
      auto n = s.Read(buf, expect.size() - got.size());
      ASSERT_TRUE(n.has_value() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, expect);
    std::lock_guard lock(mu);
    client_step = i + 1;
    cv.notify_all();
  }
  char buf[16];
  auto end = s.Read(buf, sizeof buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(s.Trailer().Get("X-Stream-Error"), "ended early");
}

// Bytes written from a file reach the client exactly as the same bytes given to Write would:
// with a declared length or chunked (with the trailer after them), after bytes already
// written, before the head (which then goes out first), small ones held back for one write
// with their length, none for HEAD; a file shorter than asked for breaks the answer.
TEST(ServerTest, FileBytesAreSentAsWrittenBytesWouldBe) {
  platform::testing::TempDir dir;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 13 + i / 4099) % 26);
  const std::string path = (dir.path / "file").string();
  std::ofstream(path, std::ios::binary) << data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TestServer ts([&](Request& r, ResponseWriter& w) {
    const std::string mode = r.path.substr(1);
    w.Header().Set("Content-Type", "application/octet-stream");
    if (mode == "length") w.Header().Set("Content-Length", std::to_string(data.size() - 1000));
    if (mode == "chunked") w.SetTrailer("X-End", "done");
    if (mode == "small") {
      ASSERT_TRUE(WriteFileTo(w, fd, 7, 100).has_value());
      return;
    }
    if (mode == "short") {
      auto bad = WriteFileTo(w, fd, static_cast<int64_t>(data.size()) - 10, 20000);
      EXPECT_FALSE(bad.has_value());
      return;
    }
    ASSERT_TRUE(w.Write(data.substr(0, 1000)).has_value());
    ASSERT_TRUE(WriteFileTo(w, fd, 1000, 200000).has_value());
    ASSERT_TRUE(WriteFileTo(w, fd, 201000, data.size() - 201000 - (mode == "length" ? 1000 : 0)).has_value());
  });
  Client client;
  struct Case {
    std::string path, method;
    std::string body;
    std::string transfer, length, trailer;
  } cases[] = {
      {"/length", "GET", data.substr(0, data.size() - 1000), "", std::to_string(data.size() - 1000), ""},
      {"/chunked", "GET", data, "chunked", "", "done"},
      {"/plain", "GET", data, "chunked", "", ""},
      {"/small", "GET", data.substr(7, 100), "", "100", ""},
      {"/length", "HEAD", "", "", std::to_string(data.size() - 1000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ClientRequest req;
    req.method = c.method;
    req.url = ts.Url(c.path);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == c.body) << res->body.size();
    EXPECT_EQ(res->header.Get("Transfer-Encoding"), c.transfer);
    EXPECT_EQ(res->header.Get("Content-Length"), c.length);
    EXPECT_EQ(res->trailer.Get("X-End"), c.trailer);
  }
  // Promised bytes the file does not have: the answer is cut off, never read as complete.
  ClientRequest req;
  req.url = ts.Url("/short");
  auto res = client.Do(req);
  EXPECT_TRUE(!res.has_value() || res->body.size() != 20000);
  ::close(fd);
}

// A client that goes away while file bytes are being sent to it costs only its own answer: the
// send fails (it would otherwise raise SIGPIPE, which ends the process) and the server goes on.
TEST(ServerTest, ClientGoneWhileFileBytesAreSentLeavesTheServerServing) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "file").string();
  std::ofstream(path, std::ios::binary) << std::string(4 << 20, 'x');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> failed{false};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/small") {
      (void)w.Write("ok");
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    for (int i = 0; i < 64; ++i) {
      if (!WriteFileTo(w, fd, 0, 4 << 20)) {
        failed = true;
        return;
      }
    }
  });
  {
    RawConn c(ts.server.Port());
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A little of the answer is read, then the connection closes with the rest unread.
    char b[4096];
    EXPECT_GT(::recv(c.Fd(), b, sizeof b, 0), 0);
  }
  for (int i = 0; i < 3000 && !failed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(failed.load());
  Client client;
  ClientRequest req;
  req.url = ts.Url("/small");
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "ok");
  ::close(fd);
}

TEST(ServerTest, ResponseFramingRules) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    if (r.path == "/big") {
      (void)w.Write(std::string(10000, 'x'));  // beyond the buffer: chunked
    } else if (r.path == "/whole") {
      (void)WriteWhole(w, 201, std::string(10000, 'y'));  // known in full: sized, one piece
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "4");
      (void)w.Write("ab");
      auto over = w.Write("cde");
      (void)w.Write(over ? "??" : "cd");
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
      (void)w.Write("ignored");
    } else if (r.path == "/html") {
      (void)w.Write("<html><body>hi</body></html>");
    } else if (r.path == "/inject") {
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: stolen=1");
      // A lone line feed or carriage return splits the head for many clients just as well.
      w.Header().Set("X-Evil-Lf", "a\nSet-Cookie: stolen=3");
      w.Header().Set("X-Evil-Cr", "a\rSet-Cookie: stolen=4");
      w.Header().Set("X-Evil-Name\nSet-Cookie", "stolen=5");
      w.Header().Set("X-Fine", "plain");
      (void)w.Write("ok");
    } else if (r.path == "/inject-trailer") {
      // Trailers, whether sent with the head or after a streamed body, obey the same rule.
      w.SetTrailer("X-Ok", "fine");
      w.SetTrailer("X-Evil", "a\r\nSet-Cookie: stolen=1");
      w.SetTrailer("X-Bad\r\nSet-Cookie", "stolen=2");
      (void)w.Write("ok");
      if (r.raw_query == "stream=1") (void)w.Flush();
    } else {
      (void)w.Write("hello");
    }
  });
  Client client;
  auto big = client.Get(ts.Url("/big"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body.size(), 10000u);
  EXPECT_EQ(big->header.Get("Transfer-Encoding"), "chunked");
  auto whole = client.Get(ts.Url("/whole"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(whole->body, std::string(10000, 'y'));
  EXPECT_EQ(whole->header.Get("Content-Length"), "10000");
  EXPECT_EQ(whole->header.Get("Transfer-Encoding"), "");
  auto declared = client.Get(ts.Url("/declared"));
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->body, "abcd");
  auto empty = client.Get(ts.Url("/empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(client.Get(ts.Url("/html"))->header.Get("Content-Type"), "text/html; charset=utf-8");
  auto inject = client.Get(ts.Url("/inject"));
  ASSERT_TRUE(inject.has_value());
  EXPECT_FALSE(inject->header.Has("Set-Cookie"));
  {
    RawConn raw(ts.server.Port());
    ASSERT_TRUE(raw.Send("GET /inject HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string wire = raw.ReadAll();
    EXPECT_NE(wire.find("\r\nX-Fine: plain\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("Set-Cookie"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("X-Evil"), std::string::npos) << wire;
  }
  for (std::string target : {"/inject-trailer", "/inject-trailer?stream=1"}) {
    RawConn raw(ts.server.Port());
    ASSERT_TRUE(raw.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string wire = raw.ReadAll();
    EXPECT_NE(wire.find("\r\n0\r\nX-Ok: fine\r\n\r\n"), std::string::npos) << target << "\n" << wire;
    EXPECT_EQ(wire.find("Set-Cookie"), std::string::npos) << target << "\n" << wire;
    EXPECT_EQ(wire.find("X-Evil"), std::string::npos) << target << "\n" << wire;
  }

  ClientRequest head;
  head.method = "HEAD";
  head.url = ts.Url("/x");
  auto h = client.Do(head);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->header.Get("Content-Length"), "5");
  EXPECT_EQ(h->body, "");
  // The same kept-alive connection still works after HEAD.
  EXPECT_EQ(client.Get(ts.Url("/x"))->body, "hello");
}

TEST(ServerTest, ExpectContinueAndHttp10) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody();
    (void)w.Write("got " + (body ? *body : std::string("?")));
  });
  RawConn c(ts.server.Port());
  ASSERT_TRUE(c.Send("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("data"));
  EXPECT_NE(c.ReadUntil("got data").find("got data"), std::string::npos);

  RawConn old(ts.server.Port());
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  std::string out = old.ReadAll();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST(ServerTest, AnswerBeforeContinueClosesAndSaysSo) {
  // The handler refuses without reading: the client never gets "100 Continue", so it never
  // sends the body; the answer tells it that the connection ends, and it does.
  TestServer ts([](Request&, ResponseWriter& w) {
    w.WriteHeader(403);
    (void)w.Write("no");
  });
  RawConn c(ts.server.Port());
  ASSERT_TRUE(c.Send("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\nExpect: 100-continue\r\n\r\n"));
  const std::string out = c.ReadUntil("no", 20000);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(c.WaitClosed(20000));
}

// An answer after which the server closes because it will not read the rest of the body (more
// of it is left than the server reads past an answer, or reading it failed) tells the client
// that the connection ends, as the client may have sent the whole body and would otherwise keep
// the connection for its next request.
TEST(ServerTest, AnAnswerTheServerClosesAfterSaysSo) {
  ServerOptions opt;
  opt.max_body_bytes = 1 << 20;
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/read") (void)r.ReadBody();  // fails: over the server's limit
        w.WriteHeader(400);
        (void)w.Write("refused");
      },
      opt);
  // More than the server reads of a body left unread once the answer is out.
  const std::string unread(300 * 1024, 'b');
  // Pieces of 64 KiB, one more than the limit holds.
  std::string chunked;
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared body left unread",
       "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + unread},
      {"body over the limit, read by the handler",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(ts.server.Port());
    ASSERT_TRUE(conn.Ok());
    // The server may reset the connection before all of it is sent: it stops reading.
    (void)conn.Send(c.request);
    const std::string out = conn.ReadUntil("refused", 20000);
    ASSERT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_TRUE(conn.WaitClosed(20000));
  }
}

TEST(ServerTest, RequestContextIsCancelledWhenTheClientGoesAway) {
  std::atomic<int> outcome{0};  // 1 cancelled, 2 never cancelled
  std::atomic<bool> started{false};
  concurrency::Context kept;
  std::mutex kept_mu;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/quick") {
      std::lock_guard lock(kept_mu);
      kept = r.Context();
      (void)w.Write("ok");
      return;
    }
    started = true;
    for (int i = 0; i < 1000 && !r.Context().Err(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome = r.Context().Err() ? 1 : 2;
  });
  {
    RawConn c(ts.server.Port());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }  // the client hangs up while the handler waits
  for (int i = 0; i < 1000 && outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(outcome.load(), 1);

  Client client;
  ASSERT_TRUE(client.Get(ts.Url("/quick")).has_value());
  std::lock_guard lock(kept_mu);
  ASSERT_TRUE(kept.Err().has_value());  // ended with its handler
  EXPECT_EQ(kept.Err()->Text(), "context canceled");
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto server = std::make_unique<TestServer>([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    }
    (void)w.Write("done");
  });
  uint16_t port = server->server.Port();
  RawConn idle(port);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.ReadUntil("done");
  RawConn busy(port);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Busy means its handler runs: until the server has read the request, the connection is as
  // idle as the other one, however long the request has been on its way.
  for (int i = 0; i < 20000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  server->server.Shutdown(std::chrono::seconds(5));
  EXPECT_TRUE(finished.load());
  std::string out = busy.ReadAll();
  EXPECT_NE(out.find("done"), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(idle.ReadAll(), "");
  RawConn after(port);
  EXPECT_FALSE(after.Ok() && after.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && !after.ReadAll().empty());
  server->server.Wait();  // returns at once after Shutdown
  EXPECT_FALSE(Server([](Request&, ResponseWriter&) {}).Listen("256.0.0.1", 0).has_value());
}

// A client that had sent part of its request head when the shutdown began is not cut off with
// the idle ones: it may finish the head within the grace period, and its request is answered
// (saying the connection closes).
TEST(ServerTest, ShutdownLetsAHeadUnderWayFinishWithinTheGrace) {
  TestServer ts([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); });
  const uint16_t port = ts.server.Port();
  RawConn idle(port);
  ASSERT_TRUE(idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.ReadUntil("ok /first").find("ok /first"), std::string::npos);
  // A whole request and the start of the next in one write: once the first is answered, the
  // server holds the second's first bytes, and the connection waits inside that head.
  RawConn half(port);
  ASSERT_TRUE(half.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\nGET /late HTTP/1.1\r\nHo"));
  ASSERT_NE(half.ReadUntil("ok /early").find("ok /early"), std::string::npos);
  std::thread stopper([&ts] { ts.server.Shutdown(std::chrono::seconds(30)); });
  EXPECT_TRUE(idle.WaitClosed(20000));  // ended at the start of the shutdown
  // The listener is closed once the shutdown is under way.
  for (int i = 0; i < 5000 && RawConn(port).Ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(half.Send("st: x\r\n\r\n"));
  const std::string out = half.ReadAll(20000);
  EXPECT_NE(out.find("ok /late"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  stopper.join();
}

// The same, with the shutdown beginning while the answer before is still being given: the
// start of the next head is already in the server's buffer when the handler returns, and that
// head, too, may finish within the grace rather than be dropped with the idle connections.
TEST(ServerTest, ShutdownDuringAnAnswerLetsTheHeadAlreadyReceivedFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    (void)w.Write("ok " + r.path);
    if (r.path != "/early") return;
    (void)w.Flush();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  const uint16_t port = ts.server.Port();
  RawConn half(port);
  ASSERT_TRUE(half.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\nGET /late HTTP/1.1\r\nHo"));
  ASSERT_NE(half.ReadUntil("ok /early").find("ok /early"), std::string::npos);
  std::thread stopper([&ts] { ts.server.Shutdown(std::chrono::seconds(30)); });
  // Once the listener is closed the shutdown is under way; only then does the handler return.
  for (int i = 0; i < 5000 && RawConn(port).Ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(half.Send("st: x\r\n\r\n"));
  const std::string out = half.ReadAll(20000);
  EXPECT_NE(out.find("ok /late"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  stopper.join();
}

// Past the grace nothing more is served: a head already in the server's buffer behind an answer
// that outlived the grace is dropped with its connection, not handed to its handler (whose
// effects would happen with no answer able to reach the client).
TEST(ServerTest, AHeadReceivedBehindAnAnswerThatOutlivesTheGraceIsNotServed) {
  std::atomic<bool> started{false};
  std::atomic<int> late{0};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path != "/early") {
      late.fetch_add(1);
      (void)w.Write("ok " + r.path);
      return;
    }
    // The whole answer, its length declared, is out before the shutdown: nothing is left to
    // write when the handler returns.
    w.Header().Set("Content-Length", "9");
    (void)w.Write("ok /early");
    (void)w.Flush();
    started = true;
    // Until the grace has passed: the shutdown then cancels the request.
    for (int i = 0; i < 20000 && !r.Context().Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  RawConn conn(ts.server.Port());
  ASSERT_TRUE(conn.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\nGET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(conn.ReadUntil("ok /early").find("ok /early"), std::string::npos);
  for (int i = 0; i < 20000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  ts.server.Shutdown(std::chrono::milliseconds(20));  // returns once every connection has ended
  EXPECT_EQ(late.load(), 0);
}

// An answer the grace cuts off never reads as complete. An HTTP/1.0 answer streamed without a
// length ends where its connection ends, so a plain close would hand its client a whole-looking
// answer: the connection is reset instead. A chunked answer lacks its last chunk, and one whose
// declared length was all sent before the cut is whole and ends cleanly.
TEST(ServerTest, AnAnswerCutOffByTheShutdownDoesNotReadAsComplete) {
  struct Case {
    const char* name;
    const char* request;
    bool declared;      // the handler declares the length and sends it all before the cut
    bool reset;         // the client sees the connection reset
    bool whole;         // the client has the whole answer
  };
  const Case cases[] = {
      {"http/1.0 streamed", "GET /s HTTP/1.0\r\n\r\n", false, true, false},
      {"http/1.1 chunked", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n", false, false, false},
      {"http/1.0 length sent", "GET /s HTTP/1.0\r\n\r\n", true, false, true},
  };
  constexpr size_t kPart = 8192;  // beyond what is held back before the head goes out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false};
    TestServer ts([&](Request& r, ResponseWriter& w) {
      if (c.declared) w.Header().Set("Content-Length", std::to_string(kPart));
      (void)w.Write(std::string(kPart, 'a'));
      (void)w.Flush();
      started = true;
      for (int i = 0; i < 20000 && !r.Context().Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!c.declared) (void)w.Write("the rest");
    });
    RawConn conn(ts.server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    for (int i = 0; i < 20000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started.load());
    ts.server.Shutdown(std::chrono::milliseconds(20));
    std::string out;
    int error = 0;
    char buf[4096];
    while (true) {
      pollfd p{conn.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(conn.Fd(), buf, sizeof buf, 0);
      if (n < 0) error = errno;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(error == ECONNRESET, c.reset) << std::strerror(error);
    const size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out.substr(0, 200);
    const std::string body = out.substr(head_end + 4);
    if (c.whole) {
      EXPECT_EQ(body, std::string(kPart, 'a'));
    } else {
      EXPECT_EQ(body.find("the rest"), std::string::npos);
      EXPECT_FALSE(body.ends_with("0\r\n\r\n"));
    }
  }
}

// An answer given within the grace reaches its client whole even when the client had already
// sent more that the server will not serve: closing a socket with unread input resets the
// connection, which would throw away the part of the answer still queued for the client.
TEST(ServerTest, AnAnswerGivenWithinTheGraceIsNotLostToAReset) {
  constexpr size_t kBody = 64 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::atomic<bool> written{false};
  TestServer ts([&](Request&, ResponseWriter& w) {
    {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Header().Set("Content-Length", std::to_string(kBody));
    (void)w.Write(std::string(kBody, 'b'));
    written = true;
  });
  const uint16_t port = ts.server.Port();
  // A client with a small receive window, so that most of the answer waits in the server's
  // queue until the client reads it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto send_all = [fd](std::string_view data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  ASSERT_TRUE(send_all("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
  }
  // The next request comes while the first is served: it waits unread in the server's socket.
  ASSERT_TRUE(send_all("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::thread stopper([&ts] { ts.server.Shutdown(std::chrono::seconds(30)); });
  for (int i = 0; i < 5000 && RawConn(port).Ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The client reads only once the whole answer is with the server's socket and the server has
  // had every chance to close it.
  for (int i = 0; i < 20000 && !written.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out;
  int error = 0;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) error = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  stopper.join();
  EXPECT_EQ(error, 0) << std::strerror(error);
  const size_t head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << out.substr(0, 200);
  EXPECT_NE(out.substr(0, head_end).find("Connection: close"), std::string::npos) << out.substr(0, head_end);
  EXPECT_EQ(out.size() - head_end - 4, kBody);
}

// A kept-alive connection's idle clock starts again after each answer: requests a fraction of
// the idle time-out apart keep one connection for several time-outs in all, and once the client
// falls silent the connection ends.
TEST(ServerTest, KeepAliveIdleClockRestartsWithEachAnswer) {
  ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(1000);
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          remotes.insert(r.remote_addr);
        }
        (void)w.Write("ok " + r.path);
      },
      opt);
  RawConn c(ts.server.Port());
  ASSERT_TRUE(c.Ok());
  // Thirty requests 100 ms apart: three seconds, three idle time-outs, on one connection.
  for (int i = 0; i < 30; ++i) {
    const std::string want = "ok /" + std::to_string(i);
    ASSERT_TRUE(c.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_NE(c.ReadUntil(want, 20000).find(want), std::string::npos) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(c.WaitClosed(20000));
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(ServerTest, DefaultsBoundEveryWaitOnAClient) {
  const ServerOptions defaults;
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
  } waits[] = {
      {"request head", defaults.read_header_timeout},
      {"request body", defaults.read_timeout},
      {"answer", defaults.write_timeout},
      {"keep-alive", defaults.idle_timeout},
  };
  for (const auto& w : waits) {
    EXPECT_GT(w.limit.count(), 0) << w.name;
    EXPECT_LE(w.limit, std::chrono::minutes(1)) << w.name;
  }
}

// More slow clients than the server has connections: each kind is cut off by its own time-out,
// and a fresh request is answered once their places are free.
TEST(ServerTest, SlowClientsAreCutOffAndFreshRequestsAnswered) {
  ServerOptions opt;
  opt.max_connections = 3;
  opt.read_header_timeout = opt.read_timeout = opt.write_timeout = opt.idle_timeout =
      std::chrono::milliseconds(200);
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/huge") {
          // Far more than the socket buffers hold; the client never reads it.
          std::string chunk(1 << 16, 'z');
          for (int i = 0; i < 4096 && w.Write(chunk); ++i) {
          }
          return;
        }
        auto body = r.ReadBody();
        (void)w.Write(body ? "ok" : "no body");
      },
      opt);
  const struct {
    const char* name;
    std::string sent;
  } kinds[] = {
      {"silent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost:"},
      {"head without its body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"never reads the answer", "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  std::vector<std::unique_ptr<RawConn>> slow;
  std::vector<const char*> names;
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : kinds) {
      slow.push_back(std::make_unique<RawConn>(ts.server.Port()));
      ASSERT_TRUE(slow.back()->Ok());
      ASSERT_TRUE(slow.back()->Send(k.sent)) << k.name;
      names.push_back(k.name);
    }
  }
  // Past the cap a fresh request is refused at once rather than left waiting; once the slow
  // ones are cut off it is served.
  ClientOptions copt;
  copt.timeout = std::chrono::seconds(30);
  Client client(copt);
  std::string last;
  bool ok = false;
  for (int i = 0; i < 300 && !ok; ++i) {
    auto fresh = client.Get(ts.Url("/fresh"));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
    ok = fresh->status == 200 && fresh->body == "ok";
    if (!ok) {
      EXPECT_EQ(fresh->status, 503) << fresh->body;
      last = fresh->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(ok) << last;
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->WaitClosed()) << names[i];
}

// The read time-out bounds how long a body may take to bring each 16 KiB, not each read: a body
// trickled a byte at a time (every byte well inside the time-out) is cut off, while a large one
// that keeps flowing may take many time-outs in all.
TEST(ServerTest, BodyTimeOutCutsOffTricklesNotSteadyBodies) {
  ServerOptions opt;
  opt.read_timeout = std::chrono::milliseconds(300);
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody();
        (void)w.Write(body ? "ok " + std::to_string(body->size()) : "no body");
      },
      opt);
  const struct {
    const char* name;
    size_t piece;  // bytes sent every `every_ms`
    int every_ms;
    int pieces;
    bool answered;
  } cases[] = {
      {"one byte at a time", 1, 30, 200, false},
      {"16 KiB at a time", 16 * 1024, 25, 8, true},  // a twelfth of the time-out apart: loaded machines stall
  };
  for (const auto& c : cases) {
    RawConn conn(ts.server.Port());
    const size_t total = c.piece * static_cast<size_t>(c.pieces);
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) +
                          "\r\n\r\n"));
    // Ended: the server answered or closed before the body was complete.
    bool ended = false;
    for (int i = 0; i < c.pieces && !ended; ++i) {
      ended = !conn.Send(std::string(c.piece, 'x'));
      if (!ended && i + 1 < c.pieces) {
        pollfd p{conn.Fd(), POLLIN, 0};
        ended = ::poll(&p, 1, c.every_ms) > 0;
      }
    }
    if (c.answered) {
      EXPECT_FALSE(ended) << c.name;
      const std::string answer = conn.ReadUntil("ok " + std::to_string(total));
      EXPECT_NE(answer.find("ok " + std::to_string(total)), std::string::npos) << c.name << ": " << answer;
    } else {
      EXPECT_TRUE(ended) << c.name;
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
}

TEST(ServerTest, ConnectionsPerAddressAreCapped) {
  ServerOptions opt;
  opt.max_connections_per_address = 2;
  TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opt);
  auto open = [&] {
    auto c = std::make_unique<RawConn>(ts.server.Port());
    EXPECT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    return c;
  };
  auto first = open();
  auto second = open();
  ASSERT_NE(first->ReadUntil("ok").find("ok"), std::string::npos);
  ASSERT_NE(second->ReadUntil("ok").find("ok"), std::string::npos);
  RawConn third(ts.server.Port());
  EXPECT_TRUE(third.ReadAll().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  first.reset();  // a place frees once the server has seen the close
  std::string answer;
  for (int i = 0; i < 500 && answer.find("ok") == std::string::npos; ++i) {
    answer = open()->ReadUntil("ok");
    if (answer.find("ok") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(answer.find("ok"), std::string::npos) << answer;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs in a child process, as a user with a thread limit: a connection that gets no thread is
// closed and logged, and serving goes on once threads can be had again. Returns the exit code.
int ServeAtTheThreadLimit() {
  constexpr uid_t kUnusedId = 54321;  // no process but this one runs under it
  if (::setgid(kUnusedId) != 0 || ::setuid(kUnusedId) != 0) return 10;
  std::mutex mu;
  std::string logged;
  ServerOptions opt;
  opt.error_log = [&](std::string_view s) {
    std::lock_guard lock(mu);
    logged += s;
  };
  Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opt);
  if (!server.Listen("127.0.0.1", 0)) return 11;
  const rlim_t threads = static_cast<rlim_t>(ThreadCount());
  rlimit tight{threads, threads + 64};
  if (::setrlimit(RLIMIT_NPROC, &tight) != 0) return 12;
  {
    RawConn c(server.Port());
    if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") || !c.WaitClosed(20000)) return 13;  // generous: a loaded machine
  }
  rlimit loose{threads + 64, threads + 64};
  if (::setrlimit(RLIMIT_NPROC, &loose) != 0) return 14;
  {
    RawConn c(server.Port());
    if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") || c.ReadUntil("ok").find("ok") == std::string::npos) {
      return 15;
    }
  }
  std::lock_guard lock(mu);
  return logged.find("cannot serve a new connection") != std::string::npos ? 0 : 16;
}

TEST(ServerTest, FailuresOutsideHandlersDoNotEndTheProcess) {
  // A log sink that throws while the server reports a handler's failure.
  ServerOptions opt;
  opt.error_log = [](std::string_view) { throw std::runtime_error("log sink gone"); };
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/boom") throw std::runtime_error("handler exploded");
        (void)w.Write("fine");
      },
      opt);
  {
    RawConn bad(ts.server.Port());
    ASSERT_TRUE(bad.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(bad.WaitClosed());
  }
  Client client;
  auto r = client.Get(ts.Url("/after"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "fine");

  // A connection whose thread cannot be started.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ServeAtTheThreadLimit()), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: Listen with descriptors for the listening socket and one more only.
// The server cannot get the descriptors it needs to stop later, so Listen must fail, and the
// server must still be destroyed without hanging. Returns the exit code.
int ListenShortOfDescriptors() {
  ::alarm(10);  // a hang ends the child with a signal instead of stalling the test
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return 10;
  ::close(lowest_free);
  // A server made, listening and dropped while descriptors are plenty: under the
  // undefined-behaviour sanitizer, the first check of an object's dynamic type tests its memory
  // through a pipe, which the tight limit below would deny (a false report, not the server's).
  {
    Server warm([](Request&, ResponseWriter&) {});
    if (!warm.Listen("127.0.0.1", 0).has_value()) return 16;
  }
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return 11;
  rlimit tight{static_cast<rlim_t>(lowest_free) + 2, old.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 12;
  {
    Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    auto r = server.Listen("127.0.0.1", 0);
    if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return 13;
    if (r.has_value()) return 14;
  }
  // Nothing was left half-open: a fresh server on the same descriptors works.
  TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  RawConn c(ts.server.Port());
  if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") || c.ReadUntil("ok").find("ok") == std::string::npos) {
    return 15;
  }
  return 0;
}

TEST(ServerTest, ListenFailsCleanlyWhenDescriptorsRunShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ListenShortOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

// One thread stops the server while another destroys it: the destruction waits for that stop
// (cutting its grace period short) and nothing is touched after it is freed.
TEST(ServerTest, ShutdownRacingDestructionIsSafe) {
  std::atomic<bool> started{false};
  auto ts = std::make_unique<TestServer>([&](Request& r, ResponseWriter& w) {
    started = true;
    r.Context().Done().Recv();  // until the server cancels the request
    (void)w.Write("cancelled");
  });
  const uint16_t port = ts->server.Port();
  RawConn busy(port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Server& server = ts->server;
  std::thread stopper([&server] { server.Shutdown(std::chrono::seconds(20)); });
  // The listener closes once the stopper is inside Shutdown, waiting for the busy request.
  for (int i = 0; i < 5000 && RawConn(port).Ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ts.reset();
  stopper.join();
  EXPECT_TRUE(busy.WaitClosed());
}

// A server on a unix socket answers the client dialling that socket (the URL's host only names
// the server), keeps the connection for the next request, reports the socket path as its
// address, and removes its socket file when it stops.
TEST(ServerTest, ServesAUnixSocket) {
  platform::testing::TempDir dir;
  const std::string path = (dir.path / "api.sock").string();
  std::vector<std::string> remotes;
  std::mutex mu;
  {
    Server server([&](Request& r, ResponseWriter& w) {
      {
        std::lock_guard lock(mu);
        remotes.push_back(r.remote_addr);
      }
      (void)w.Write(r.method + " " + r.path + " " + r.FormValue("a") + " host=" + r.host);
    });
    auto l = server.ListenUnix(path);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    EXPECT_EQ(server.Address(), path);
    EXPECT_EQ(server.Port(), 0);
    EXPECT_TRUE(std::filesystem::is_socket(path));

    ClientOptions opt;
    opt.unix_socket = path;
    Client client(opt);
    for (int i = 0; i < 2; i++) {
      auto r = client.Get("http://.api.sock/sum?a=" + std::to_string(i));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "GET /sum " + std::to_string(i) + " host=.api.sock");
    }
    // A plain TCP client has nothing to dial at that host.
    EXPECT_FALSE(Client().Get("http://.api.sock/sum").has_value());
    server.Shutdown(std::chrono::milliseconds(0));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], "");  // a dialling client's socket has no name
}

// What is found at the socket path before listening: only an old socket is replaced; any other
// file stays as it was and the listen fails.
TEST(ServerTest, UnixSocketPathLeftBehind) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // what lies at the path beforehand
    bool listens;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true},
      {"stale socket",
       [](const std::string& p) {
         // A server that ended without stopping leaves its socket file behind.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       },
       true},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, false},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    const std::string path = (dir.path / "api.sock").string();
    c.make(path);
    Server server([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    auto l = server.ListenUnix(path);
    EXPECT_EQ(l.has_value(), c.listens) << (l ? "" : l.error().Text());
    if (!c.listens) {
      EXPECT_NE(l.error().Text().find("listen unix " + path), std::string::npos) << l.error().Text();
      if (c.name == "regular file") {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "keep me");
      }
      continue;
    }
    ClientOptions opt;
    opt.unix_socket = path;
    auto r = Client(opt).Get("http://localhost/");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  // A path that cannot name a socket is refused before anything is touched.
  Server server([](Request&, ResponseWriter&) {});
  EXPECT_FALSE(server.ListenUnix("").has_value());
  EXPECT_FALSE(server.ListenUnix("/tmp/" + std::string(200, 'x')).has_value());
}

// A client bound to a socket nobody listens on fails with the dial's error.
TEST(ServerTest, ClientDialsAMissingUnixSocket) {
  platform::testing::TempDir dir;
  ClientOptions opt;
  opt.unix_socket = (dir.path / "none.sock").string();
  auto r = Client(opt).Get("http://localhost/");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("dial unix " + opt.unix_socket + ": connect: no such file"),
            std::string::npos)
      << r.error().Text();
}


// Raises the soft descriptor limit so that a test can hold hundreds of sockets.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Connections that are open but send nothing, or trickle a head in, are parked in the
// server's event set rather than each holding a thread; once they send their requests, every
// one is answered.
TEST(ServerTest, IdleAndTricklingConnectionsHoldNoThread) {
  constexpr int kIdle = 300;
  constexpr int kTrickling = 100;
  ASSERT_TRUE(RaiseDescriptorLimit(4096)) << "needs 4096 descriptors";
  TestServer ts([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); });
  {
    RawConn warm(ts.server.Port());
    ASSERT_TRUE(warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(warm.ReadUntil("ok /warm").find("ok /warm"), std::string::npos);
  }
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> idle, trickling;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(idle.back()->Ok()) << i;
  }
  const std::string head = "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(trickling.back()->Ok()) << i;
  }
  // A few bytes at a time on every trickling connection, each byte a separate wake-up.
  for (size_t at = 0; at + 1 < head.size(); at += 4) {
    for (auto& c : trickling) ASSERT_TRUE(c->Send(head.substr(at, std::min<size_t>(4, head.size() - 1 - at))));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pool grows to the machine's size at most; nothing here blocks a handler.
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int during = ThreadCount();
  EXPECT_LE(during - before, machine + 2) << "threads before " << before << ", with "
                                          << kIdle + kTrickling << " connections " << during;
  for (auto& c : trickling) ASSERT_TRUE(c->Send(head.substr(head.size() - 1)));
  for (int i = 0; i < kIdle; ++i) {
    ASSERT_TRUE(idle[i]->Send("GET /i" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < kIdle; ++i) {
    const std::string want = "ok /i" + std::to_string(i);
    EXPECT_NE(idle[i]->ReadUntil(want, 10000).find(want), std::string::npos) << i;
  }
  for (int i = 0; i < kTrickling; ++i) {
    EXPECT_NE(trickling[i]->ReadUntil("ok /t", 10000).find("ok /t"), std::string::npos) << i;
  }
}

// Many more requests at once than the pool has threads: they wait their turn and every one is
// answered, on far fewer threads than there are connections.
TEST(ServerTest, RequestsBeyondThePoolQueueAndAllFinish) {
  constexpr int kConns = 200;
  ASSERT_TRUE(RaiseDescriptorLimit(4096)) << "needs 4096 descriptors";
  std::atomic<int> most_threads{0};
  std::atomic<int> served{0};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    int now = ThreadCount();
    int seen = most_threads.load();
    while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    served.fetch_add(1);
    (void)w.Write("ok " + r.path);
  });
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(conns.back()->Ok()) << i;
  }
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < kConns; ++i) {
    const std::string want = "ok /" + std::to_string(i);
    EXPECT_NE(conns[i]->ReadUntil(want, 20000).find(want), std::string::npos) << i;
  }
  EXPECT_EQ(served.load(), kConns);
  EXPECT_LT(most_threads.load() - before, kConns / 2) << "threads before " << before;
}

// Handlers that block for long hold pool threads, more of them than the machine has cores;
// other connections are still served, and the blocked ones finish once let go.
TEST(ServerTest, BlockingHandlersDoNotStopOtherConnections) {
  const int blocked = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("ok " + r.path);
  });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < blocked; ++i) {
    held.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(held.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    // Every blocking handler gets a thread in time, however many there are.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == blocked; }))
        << waiting << " of " << blocked << " blocking handlers started";
  }
  RawConn other(ts.server.Port());
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("ok /other", 30000).find("ok /other"), std::string::npos);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : held) EXPECT_NE(c->ReadUntil("ok /block", 30000).find("ok /block"), std::string::npos);
}

// Connections are spread over the server's event sets, each with its own thread: many
// connections open at once are served on as many threads as the machine has cores (not all on
// one), every request on every connection is answered over several keep-alive rounds, and once
// they close a second crowd is served as well.
TEST(ServerTest, ConnectionsSpreadOverThreadsAreAllServed) {
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int conns = 3 * machine + 1;
  ASSERT_TRUE(RaiseDescriptorLimit(4096)) << "needs 4096 descriptors";
  std::mutex mu;
  std::set<std::thread::id> threads;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    (void)w.Write("ok " + r.path);
  });
  for (int crowd = 0; crowd < 2; ++crowd) {
    std::vector<std::unique_ptr<RawConn>> open;
    for (int i = 0; i < conns; ++i) {
      open.push_back(std::make_unique<RawConn>(ts.server.Port()));
      ASSERT_TRUE(open.back()->Ok()) << i;
    }
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < conns; ++i) {
        ASSERT_TRUE(open[i]->Send("GET /" + std::to_string(crowd) + "/" + std::to_string(round) + "/" +
                                  std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      for (int i = 0; i < conns; ++i) {
        const std::string want =
            "ok /" + std::to_string(crowd) + "/" + std::to_string(round) + "/" + std::to_string(i);
        EXPECT_NE(open[i]->ReadUntil(want, 20000).find(want), std::string::npos) << want;
      }
    }
  }
  std::lock_guard lock(mu);
  EXPECT_GE(static_cast<int>(threads.size()), machine);
}

// A crowd of connections gives the server a thread per event set; once they have all closed the
// threads end again (the pool does not stay at the machine's size), while a connection that stays
// open keeps its set's thread; and a later crowd is served in full, its sets starting threads anew.
TEST(ServerTest, ThreadsOfSetsLeftWithoutConnectionsEndAndComeBackWithTheNext) {
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int conns = 2 * machine + 1;
  ASSERT_TRUE(RaiseDescriptorLimit(4096)) << "needs 4096 descriptors";
  TestServer ts([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); });
  RawConn stays(ts.server.Port());
  ASSERT_TRUE(stays.Send("GET /stays HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(stays.ReadUntil("ok /stays").find("ok /stays"), std::string::npos);
  const int before = ThreadCount();
  for (int crowd = 0; crowd < 2; ++crowd) {
    {
      std::vector<std::unique_ptr<RawConn>> open;
      for (int i = 0; i < conns; ++i) {
        open.push_back(std::make_unique<RawConn>(ts.server.Port()));
        ASSERT_TRUE(open.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      for (int i = 0; i < conns; ++i) {
        const std::string want = "ok /" + std::to_string(i);
        EXPECT_NE(open[i]->ReadUntil(want, 20000).find(want), std::string::npos) << want;
      }
      if (machine > 1) EXPECT_GT(ThreadCount(), before) << "the crowd was served on the one thread";
    }
    // Back to the thread of the connection that stayed (and the server's own), in generous time.
    int now = ThreadCount();
    for (int i = 0; i < 600 && now > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = ThreadCount();
    }
    EXPECT_LE(now, before) << "threads with one connection " << before << ", after the crowd left " << now;
    // The connection that stayed is still served.
    const std::string want = "ok /stays" + std::to_string(crowd);
    ASSERT_TRUE(stays.Send("GET /stays" + std::to_string(crowd) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(stays.ReadUntil(want).find(want), std::string::npos);
  }
}

// One more idle connection than the server has event sets puts two connections in one set.
// With a handler blocked on each connection in turn, every other connection is still answered
// (the set of the blocked one gets a thread of its own for it), and the blocked one finishes
// once let go.
TEST(ServerTest, ABlockedHandlerDoesNotStallTheConnectionsSharingItsThread) {
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int conns = machine + 1;
  ASSERT_TRUE(RaiseDescriptorLimit(4096)) << "needs 4096 descriptors";
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool release = false;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("ok " + r.path);
  });
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < conns; ++i) {
    open.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(open.back()->Ok()) << i;
  }
  for (int held = 0; held < conns; ++held) {
    {
      std::lock_guard lock(mu);
      blocked = false;
      release = false;
    }
    ASSERT_TRUE(open[held]->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return blocked; })) << held;
    }
    for (int i = 0; i < conns; ++i) {
      if (i == held) continue;
      const std::string want = "ok /" + std::to_string(held) + "/" + std::to_string(i);
      ASSERT_TRUE(open[i]->Send("GET /" + std::to_string(held) + "/" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(open[i]->ReadUntil(want, 30000).find(want), std::string::npos)
          << "connection " << i << " while connection " << held << " is blocked";
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_NE(open[held]->ReadUntil("ok /block", 30000).find("ok /block"), std::string::npos) << held;
  }
}

// A head that trickles in a byte at a time, each byte well inside the head time-out, is cut off
// once the time-out has passed since its first byte.
TEST(ServerTest, TricklingHeadIsCutOffAtItsDeadline) {
  ServerOptions opt;
  opt.read_header_timeout = std::chrono::milliseconds(300);
  TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opt);
  RawConn conn(ts.server.Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: "));
  bool ended = false;
  std::string answer;
  // 200 bytes of one header value 30 ms apart would take six seconds, twenty time-outs.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !conn.Send("a");
    pollfd p{conn.Fd(), POLLIN, 0};
    if (!ended && ::poll(&p, 1, 30) > 0) {
      answer = conn.ReadAll(100);
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer.find("ok"), std::string::npos) << answer;
  EXPECT_TRUE(conn.WaitClosed());
}

// The cap counts every open connection, those a handler took over included, and a connection
// past it is never left waiting in the listen queue: the oldest connection that has sent nothing
// makes room for it, and when every one has spoken it is answered 503 at once.
TEST(ServerTest, ConnectionsPastTheCapMakeRoomFromSilentOnesOrAreRefusedAtOnce) {
  ServerOptions opt;
  opt.max_connections = 4;
  std::mutex held_mu;
  std::vector<std::unique_ptr<HijackedConn>> held;
  auto handler = [&](Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      auto h = w.Hijack();
      ASSERT_TRUE(h.has_value());
      std::lock_guard lock(held_mu);
      held.push_back(std::move(*h));
      return;
    }
    (void)w.Write("ok");
  };
  struct Case {
    const char* name;
    std::string filler;  // what each of the four first connections sends
    bool hijacked;       // the filler's request is taken over by the handler
    const char* fresh_answer;
    bool first_filler_closed;  // the oldest filler made room
  };
  const Case cases[] = {
      {"silent connections", "", false, "ok", true},
      {"heads under way", "GET / HTTP/1.1\r\nHost:", false, "too many connections", false},
      {"taken-over connections", "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", true, "too many connections", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts(handler, opt);
    std::vector<std::unique_ptr<RawConn>> fillers;
    for (int i = 0; i < 4; ++i) {
      fillers.push_back(std::make_unique<RawConn>(ts.server.Port()));
      ASSERT_TRUE(fillers.back()->Ok());
      if (!c.filler.empty()) ASSERT_TRUE(fillers.back()->Send(c.filler));
    }
    if (c.hijacked) {
      for (int i = 0; i < 3000; ++i) {
        {
          std::lock_guard lock(held_mu);
          if (held.size() == 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(held_mu);
      ASSERT_EQ(held.size(), 4u);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every filler accepted
    }
    RawConn fresh(ts.server.Port());
    ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string out = fresh.ReadAll(10000);
    EXPECT_NE(out.find(c.fresh_answer), std::string::npos) << out;
    if (c.first_filler_closed) EXPECT_TRUE(fillers.front()->WaitClosed()) << "the oldest silent one stays";
    if (c.hijacked) {
      // Places come back as the taken-over connections end.
      {
        std::lock_guard lock(held_mu);
        held.clear();
      }
      RawConn after(ts.server.Port());
      ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      out = after.ReadAll(10000);
      EXPECT_NE(out.find("\r\n\r\nok"), std::string::npos) << out;
    }
  }
}

// A handler may take a connection over, answer on it itself (later, from another thread) and
// give it back: the server then serves the connection's next request, and its place is counted
// once.
TEST(ServerTest, ATakenOverConnectionGivenBackServesItsNextRequest) {
  ServerOptions opt;
  opt.max_connections = 2;
  std::mutex mu;
  std::vector<std::thread> answerers;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/later") {
          (void)w.Write("plain " + r.path);
          return;
        }
        auto h = w.Hijack();
        ASSERT_TRUE(h.has_value());
        std::shared_ptr<HijackedConn> conn(std::move(*h));
        std::lock_guard lock(mu);
        answerers.emplace_back([conn] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater";
          ASSERT_EQ(::send(conn->Fd(), answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
          auto back = Resume(*conn);
          EXPECT_TRUE(back.has_value()) << back.error().Text();
        });
      },
      opt);
  for (int round = 0; round < 3; ++round) {
    RawConn c(ts.server.Port());
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadUntil("later", 10000).find("later"), std::string::npos) << round;
    ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.ReadAll(10000).find("plain /next"), std::string::npos) << round;
  }
  // Three given-back connections have ended: both places are free again (once the server has
  // seen the last one close).
  bool both = false;
  std::string out_a, out_b;
  for (int i = 0; i < 200 && !both; ++i) {
    RawConn a(ts.server.Port()), b(ts.server.Port());
    ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    out_a = a.ReadUntil("plain /a", 10000);
    out_b = b.ReadUntil("plain /b", 10000);
    both = out_a.find("plain /a") != std::string::npos && out_b.find("plain /b") != std::string::npos;
    if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(both) << out_a << "\n" << out_b;
  std::lock_guard lock(mu);
  for (auto& t : answerers) t.join();
}

// A new connection has a short time for its first request line, whatever the idle and head
// limits; a kept-alive connection waits for its next request as long as the idle limit allows.
// The kept-alive one connects first: once the silent ones, opened after it, have been closed,
// its own first-request limit has passed too, so its next answer shows the limit ended with its
// first request.
TEST(ServerTest, ANewConnectionMustSendItsRequestLineSoon) {
  ServerOptions opt;
  opt.first_request_timeout = std::chrono::milliseconds(300);
  opt.idle_timeout = std::chrono::seconds(60);
  opt.read_header_timeout = std::chrono::seconds(60);
  TestServer ts([](Request& r, ResponseWriter& w) { (void)w.Write("ok " + r.path); }, opt);
  RawConn kept(ts.server.Port());
  ASSERT_TRUE(kept.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("ok /one").find("ok /one"), std::string::npos);
  const struct {
    const char* name;
    std::string sent;
  } silent[] = {{"nothing", ""}, {"half a request line", "GET /slow HT"}};
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& k : silent) {
    conns.push_back(std::make_unique<RawConn>(ts.server.Port()));
    ASSERT_TRUE(conns.back()->Send(k.sent)) << k.name;
  }
  for (size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->WaitClosed()) << silent[i].name;
  // Past the first request's limit, the kept-alive connection is still served.
  ASSERT_TRUE(kept.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.ReadUntil("ok /two").find("ok /two"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
