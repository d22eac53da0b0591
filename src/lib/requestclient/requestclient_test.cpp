#include "lib/requestclient/requestclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "platform/http/server.h"

namespace lib::requestclient {
namespace {

TEST(RequestClient, GetBuildsOneRequestFromTheOptions) {
  std::vector<Request> sent;
  Client c([&](const Request& r) -> platform::Result<Response> {
    sent.push_back(r);
    return Response{0, "ok", {}, {}};
  });
  c.Opts().params = {{"q", "a b&c=d"}, {"page", "1"}};
  c.Opts().headers = {{"User-Agent", "zuln"}};
  c.Opts().cookies = {{"sid", "x"}, {"lang", "zh"}};
  c.SetTimeout(std::chrono::seconds(5));
  c.SetProxy("http://127.0.0.1:3128");

  auto r = c.Get("http://127.0.0.1:9/search");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StatusCode, 200);  // a status of 0 is reported as 200
  ASSERT_EQ(sent.size(), 1u);
  const Request& q = sent[0];
  EXPECT_EQ(q.method, "GET");
  // Values are escaped, so a parameter cannot add others.
  EXPECT_EQ(q.url, "http://127.0.0.1:9/search?q=a+b%26c%3Dd&page=1");
  EXPECT_EQ(q.headers, (Pairs{{"User-Agent", "zuln"}, {"Cookie", "sid=x; lang=zh"}}));
  EXPECT_EQ(q.read_timeout, std::chrono::seconds(5));
  EXPECT_EQ(q.proxy, "http://127.0.0.1:3128");

  EXPECT_EQ(c.BuildGet("http://h/p?x=1")->url, "http://h/p?x=1&q=a+b%26c%3Dd&page=1");
}

TEST(RequestClient, FailuresComeBackUnchanged) {
  int calls = 0;
  Client c([&](const Request&) -> platform::Result<Response> {
    ++calls;
    return platform::Err("dial tcp 127.0.0.1:9: connection refused");
  });
  auto empty = c.Get("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), EmptyUrlErr().Text());
  EXPECT_EQ(calls, 0);
  auto failed = c.Get("http://127.0.0.1:9/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(calls, 1);  // sent once, never retried

  Client plain(nullptr);
  auto none = plain.Get("http://h/");
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace lib::requestclient

// The same client against real servers on 127.0.0.1.
namespace lib::requestclient {
namespace {

namespace http = platform::http;

// What a server saw of each request.
struct Seen {
  std::string method, target, host, cookie, agent, content_type, file_name, file_content;
};

// A server on a port chosen at run time whose handler runs `answer` after recording the request.
class LocalServer {
 public:
  using Answer = std::function<void(http::Request&, http::ResponseWriter&)>;
  explicit LocalServer(Answer answer)
      : answer_(std::move(answer)),
        server_([this](http::Request& r, http::ResponseWriter& w) { Handle(r, w); }) {
    auto ok = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
  ~LocalServer() { server_.Shutdown(std::chrono::milliseconds(0)); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Stop() { server_.Shutdown(std::chrono::milliseconds(0)); }

 private:
  void Handle(http::Request& r, http::ResponseWriter& w) {
    Seen s{r.method, r.target, r.host, r.header.Get("Cookie"), r.header.Get("User-Agent"),
           r.header.Get("Content-Type"), "", ""};
    if (s.content_type.starts_with("multipart/form-data")) {
      if (r.ParseMultipartForm(1 << 20).has_value()) {
        if (auto f = r.FormFile("torrent"); f.has_value()) {
          s.file_name = (*f)->filename;
          s.file_content = (*f)->ReadAll().value_or("");
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    answer_(r, w);
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  http::Server server_;
};

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char tmpl[] = "/tmp/zuln_rc_XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RequestClientHttp, SendsTheOptionsAndReadsTheAnswer) {
  LocalServer server([](http::Request&, http::ResponseWriter& w) {
    w.Header().Add("Set-Cookie", "sid=abc; Path=/; HttpOnly");
    w.Header().Add("Set-Cookie", "lang=\"zh\"");
    w.Header().Set("X-Reply", "yes");
    w.WriteHeader(201);
    (void)w.Write("<html>hello</html>");
  });
  TempFile file("d8:announce0:e");
  Client c;
  c.Opts().params = {{"q", "a b"}};
  c.Opts().headers = {{"User-Agent", "zuln"}, {"Content-Type", "text/plain"}};
  c.Opts().cookies = {{"k", "v"}, {"m", "n"}};
  c.Opts().files = {{"torrent", file.path()}};
  c.SetTimeout(std::chrono::seconds(5));

  auto r = c.Get(server.Url("/search"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_EQ(r->Body, "<html>hello</html>");
  EXPECT_EQ(r->Cookie, (Pairs{{"sid", "abc"}, {"lang", "zh"}}));
  bool reply_header = false;
  for (const auto& [k, v] : r->Header) reply_header |= (k == "X-Reply" && v == "yes");
  EXPECT_TRUE(reply_header);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/search?q=a+b");
  EXPECT_EQ(seen[0].cookie, "k=v; m=n");
  EXPECT_EQ(seen[0].agent, "zuln");
  EXPECT_TRUE(seen[0].content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(seen[0].file_name, file.path().substr(file.path().rfind('/') + 1));
  EXPECT_EQ(seen[0].file_content, "d8:announce0:e");
}

TEST(RequestClientHttp, RedirectIsTheAnswerAndNotFollowed) {
  LocalServer server([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/moved") {
      w.Header().Set("Location", "/target");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("target");
  });
  Client c;
  auto r = c.Get(server.Url("/moved"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 302);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/moved");
}

TEST(RequestClientHttp, ProxyReceivesTheAbsoluteAddress) {
  LocalServer proxy([](http::Request&, http::ResponseWriter& w) { (void)w.Write("via proxy"); });
  Client c;
  c.SetProxy(proxy.Url(""));
  c.Opts().params = {{"x", "1"}};
  // The origin's name is never resolved: only the proxy is contacted.
  auto r = c.Get("http://origin.invalid/page");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://origin.invalid/page?x=1");
  EXPECT_EQ(seen[0].host, "origin.invalid");
}

TEST(RequestClientHttp, SlowServerFailsWithTheTimeOut) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LocalServer server([released](http::Request&, http::ResponseWriter& w) {
    released.wait_for(std::chrono::seconds(10));
    (void)w.Write("late");
  });
  Client c;
  c.SetTimeout(std::chrono::milliseconds(200));
  auto r = c.Get(server.Url("/slow"));
  release.set_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("timeout"), std::string::npos) << r.error().Text();
}

TEST(RequestClientHttp, FailuresBeforeAndDuringSending) {
  LocalServer server([](http::Request&, http::ResponseWriter& w) { (void)w.Write("ok"); });
  Client c;
  c.Opts().files = {{"torrent", "/nonexistent/zuln/file.torrent"}};
  auto missing = c.Get(server.Url("/upload"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("/nonexistent/zuln/file.torrent"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());  // nothing was sent

  std::string url = server.Url("/");
  server.Stop();
  Client plain;
  auto refused = plain.Get(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().Text().empty());
  EXPECT_EQ(plain.Get("").error().Text(), EmptyUrlErr().Text());
}

}  // namespace
}  // namespace lib::requestclient
