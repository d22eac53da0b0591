// The command server, its reply forms and the command client, against real loopback servers
// running a small command tree of the tests' own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/error.h"
#include "ipfs/cmds/executor.h"
#include "ipfs/cmds/http/client.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/cmds/http/response_emitter.h"
#include "ipfs/cmds/response.h"
#include "ipfs/files/files.h"
#include "ipfs/files/multipart.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace ipfs::cmds::http {
namespace {

namespace phttp = platform::http;
using namespace std::chrono_literals;

std::atomic<int> g_runs{0};

// Set by the drip test once its client has received the stream's first piece.
std::atomic<bool> g_first_seen{false};

// A byte stream whose producer has a little, then waits until it is seen before it has more:
// what it has must reach the client while it waits (a slow fetch, a progress line).
class DripReader final : public phttp::BodyReader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    const std::string_view pieces[] = {"first", "second"};
    if (i_ == 2) return size_t{0};
    if (i_ == 1) {
      for (int t = 0; t < 3000 && !g_first_seen.load(); ++t) std::this_thread::sleep_for(10ms);
      if (!g_first_seen.load()) return platform::Err("the first piece never reached the client");
    }
    const std::string_view p = pieces[i_++];
    const size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    return k;
  }

 private:
  int i_ = 0;
};

std::shared_ptr<Command> Leaf(Function run, std::vector<Argument> args = {}) {
  auto c = std::make_shared<Command>();
  c->Run = [run](Request& req, cmds::ResponseEmitter& re, const Environment& env) {
    ++g_runs;
    return run(req, re, env);
  };
  c->Arguments = std::move(args);
  return c;
}

// The tests' command tree.
std::shared_ptr<Command> TestRoot() {
  auto root = std::make_shared<Command>();
  root->Options = {OptionEncodingType(), OptionStreamChannels(), OptionTimeout()};
  auto& s = root->Subcommands;
  s["echo"] = Leaf(
      [](Request& req, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
        for (const auto& a : req.Arguments) {
          if (auto r = re.Emit(a); !r) return r;
        }
        return {};
      },
      {StringArg("text", false, true, "texts")});
  s["args"] = Leaf(
      [](Request& req, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
        std::string joined;
        for (const auto& a : req.Arguments) joined += "[" + a + "]";
        auto opt = req.Options.find("flag");
        joined += " flag=" + (opt == req.Options.end() ? std::string("-") : opt->second.Text());
        return EmitOnce(re, joined);
      },
      {StringArg("one", true, false, "one text")});
  s["args"]->Options = {StringOption({"flag", "f", "a flag"})};
  s["single"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) {
    return EmitOnce(re, std::string("only"));
  });
  s["fail"] = Leaf([](Request& req, cmds::ResponseEmitter&, const Environment&) -> Result<void> {
    if (!req.Arguments.empty() && req.Arguments[0] == "client") return std::unexpected(ClientError("bad input"));
    return platform::Err("it failed");
  }, {StringArg("kind", false, false, "kind")});
  s["twothenfail"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    (void)re.Emit(std::string("a"));
    (void)re.Emit(std::string("b"));
    return platform::Err("boom");
  });
  s["plainerr"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    (void)re.Emit(platform::Error("oops"));
    return {};
  });
  s["bytes"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    re.SetLength(10000);
    return re.Emit(ByteStream(std::make_shared<phttp::StringBodyReader>(std::string(10000, 'z'))));
  });
  s["drip"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    return re.Emit(ByteStream(std::make_shared<DripReader>()));
  });
  s["channel"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    // Values handed over a channel are emitted one by one.
    auto ch = ValueStream::Make(3);
    ch.Send(Value(std::string("x")));
    ch.Send(Value(std::string("y")));
    ch.Close();
    return re.Emit(Value(ch));
  });
  s["nothing"] = Leaf([](Request&, cmds::ResponseEmitter&, const Environment&) -> Result<void> { return {}; });
  s["deadline"] = Leaf([](Request& req, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
    // Waits for the request's context to end (bounded), then reports why it ended.
    auto done = req.Context.Done();
    for (int i = 0; i < 500 && !req.Context.Err(); ++i) std::this_thread::sleep_for(1ms);
    auto e = req.Context.Err();
    return EmitOnce(re, e ? e->Text() : std::string("live"));
  });
  s["panic"] = Leaf([](Request&, cmds::ResponseEmitter&, const Environment&) -> Result<void> {
    throw std::runtime_error("handler bug");
  });
  s["files"] = Leaf(
      [](Request& req, cmds::ResponseEmitter& re, const Environment&) -> Result<void> {
        std::string out;
        auto w = files::Walk(req.Files, [&](const std::string& path, const std::shared_ptr<files::Node>& n) -> Result<void> {
          out += path + (n->Kind() == files::NodeKind::Directory ? "/" : "");
          if (n->Kind() == files::NodeKind::File) {
            auto* f = dynamic_cast<files::File*>(n.get());
            auto body = f->ReadAll();
            if (!body) return std::unexpected(body.error());
            out += "=" + *body;
          }
          out += ";";
          return {};
        });
        if (!w) return w;
        return EmitOnce(re, out);
      },
      {FileArg("path", true, true, "files")});
  auto group = std::make_shared<Command>();
  group->Subcommands["sub"] = Leaf([](Request&, cmds::ResponseEmitter& re, const Environment&) {
    return EmitOnce(re, std::string("sub ran"));
  });
  s["group"] = group;
  return root;
}

struct Reply {
  int status = 0;
  phttp::Headers header;
  phttp::Headers trailer;
  std::string body;
};

class Served {
 public:
  explicit Served(std::shared_ptr<ServerConfig> cfg = nullptr, Environment env = {}) {
    if (!cfg) {
      cfg = NewServerConfig();
      cfg->APIPath = "/api/v0";
      cfg->SetAllowedMethods({"GET", "POST", "PUT"});
    }
    config = cfg;
    server = std::make_unique<phttp::Server>(NewHandler(std::move(env), root, cfg));
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    phttp::ClientOptions o;
    o.follow_redirects = false;  // kept-alive connections: "Connection: close" is the server's word
    http = std::make_unique<phttp::Client>(o);
  }
  ~Served() { server->Shutdown(1s); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }

  Reply Do(std::string method, std::string target, phttp::Headers h = {}, std::string body = {}) {
    phttp::ClientRequest r;
    r.method = std::move(method);
    r.url = Base() + target;
    r.header = std::move(h);
    r.body = std::move(body);
    auto res = http->Do(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.header = res->header;
    out.trailer = res->trailer;
    out.body = res->body;
    return out;
  }

  std::shared_ptr<const Command> root = TestRoot();
  std::shared_ptr<ServerConfig> config;
  std::unique_ptr<phttp::Server> server;
  std::unique_ptr<phttp::Client> http;
};

TEST(CommandServer, ReplyForms) {
  Served s;
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::string content_type;
    std::string marker;  // "stream", "chunked" or "" for neither
    std::string stream_error;
  } cases[] = {
      {"values", "/api/v0/echo?arg=a&arg=b", 200, "\"a\"\n\"b\"\n", "application/json", "chunked", ""},
      {"channel", "/api/v0/channel", 200, "\"x\"\n\"y\"\n", "application/json", "chunked", ""},
      {"no output", "/api/v0/nothing", 200, "", "application/json", "chunked", ""},
      {"single", "/api/v0/single", 200, "\"only\"\n", "application/json", "", ""},
      {"client error", "/api/v0/fail?arg=client", 400, "{\"Message\":\"bad input\",\"Code\":1,\"Type\":\"error\"}\n",
       "application/json", "", ""},
      {"other error", "/api/v0/fail", 500, "{\"Message\":\"it failed\",\"Code\":0,\"Type\":\"error\"}\n",
       "application/json", "", ""},
      {"fails mid-stream", "/api/v0/twothenfail", 200, "\"a\"\n\"b\"\n", "application/json", "chunked", "boom"},
      {"plain error first", "/api/v0/plainerr", 200, "", "application/json", "chunked", "oops"},
      {"bytes", "/api/v0/bytes?encoding=xml", 200, std::string(10000, 'z'), "text/plain", "stream", ""},
      {"xml", "/api/v0/single?encoding=xml", 200, "<string>only</string>", "application/xml", "", ""},
      {"enc wins over encoding", "/api/v0/single?encoding=xml&enc=text", 200, "only", "text/plain", "", ""},
      {"textnl head", "/api/v0/single?encoding=textnl", 200, "only\n", "text/plain", "", ""},
      {"textnl error", "/api/v0/fail?encoding=textnl", 500, "it failed\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Do("POST", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(r.header.Get("Trailer"), "X-Stream-Error");
    EXPECT_EQ(r.header.Get("Access-Control-Expose-Headers"), "X-Stream-Output, X-Chunked-Output, X-Content-Length");
    EXPECT_EQ(r.header.Get("X-Stream-Output"), c.marker == "stream" ? "1" : "");
    EXPECT_EQ(r.header.Get("X-Chunked-Output"), c.marker == "chunked" ? "1" : "");
    EXPECT_EQ(r.trailer.Get("X-Stream-Error"), c.stream_error);
    EXPECT_FALSE(r.header.Has("Connection"));  // no body was sent
  }
  EXPECT_EQ(s.Do("POST", "/api/v0/bytes").header.Get("X-Content-Length"), "10000");
}

// A byte stream is written in large pieces, but what a producer gives before it waits goes out
// at once: the client sees the first piece while the producer still waits for that.
TEST(CommandServer, ByteStreamPieceBeforeAWaitReachesTheClient) {
  Served s;
  g_first_seen = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.server->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req =
      "POST /api/v0/drip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string in;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + 30s;
  while (in.find("first") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(in.find("first"), std::string::npos) << in;
  EXPECT_EQ(in.find("second"), std::string::npos) << in;
  g_first_seen = true;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(in.find("X-Stream-Output: 1\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("second"), std::string::npos) << in;
  EXPECT_EQ(in.find("X-Stream-Error: "), std::string::npos) << in;  // no failure after the head
}

TEST(CommandServer, RequestErrorsArePlainText) {
  Served s;
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"no such command", "/api/v0/nope", 404, "404 page not found\n"},
      {"outside the API path", "/api/v1/echo", 404, "404 page not found\n"},
      {"group without Run", "/api/v0/group/other", 404, "404 page not found\n"},
      {"empty path", "/api/v0/", 404, "404 page not found\n"},
      {"bad encoding", "/api/v0/echo?encoding=bogus", 400, "invalid encoding: bogus\n"},
      {"bad timeout", "/api/v0/echo?timeout=soon", 400, "time: invalid duration \"soon\"\n"},
      {"missing argument", "/api/v0/args", 400, "argument \"one\" is required\n"},
      {"missing file", "/api/v0/files", 400, "File argument 'path' is required\n"},
      {"multipart without boundary", "/api/v0/files", 400, "no multipart boundary param in Content-Type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phttp::Headers h;
    if (c.name == std::string("multipart without boundary")) h.Set("Content-Type", "multipart/form-data");
    Reply r = s.Do("POST", c.target, h, h.Empty() ? "" : "x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.header.Has("Trailer"));
  }
}

TEST(CommandServer, PathsArgumentsAndOptions) {
  Served s;
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  } cases[] = {
      {"subcommand", "/api/v0/group/sub", "\"sub ran\"\n"},
      {"last element is the first argument", "/api/v0/args/xyz", "\"[xyz] flag=-\"\n"},
      {"lone slash: empty argument", "/api/v0/args/", "\"[] flag=-\"\n"},
      {"extra values keep their places", "/api/v0/args?arg=a&arg=b", "\"[a][] flag=-\"\n"},
      {"option alias, first value counts", "/api/v0/args?arg=a&f=x&f=y", "\"[a] flag=x\"\n"},
      {"escapes", "/api/v0/args?arg=a+b%2Fc", "\"[a b/c] flag=-\"\n"},
      {"prefix is plain text", "/api/v0echo?arg=x", "\"x\"\n"},
      {"timeout zero", "/api/v0/deadline?timeout=0", "\"context deadline exceeded\"\n"},
      {"timeout unused", "/api/v0/deadline?timeout=1ms", "\"context deadline exceeded\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Do("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  // Any method runs the command, OPTIONS without a preflight header too; HEAD gets no values.
  EXPECT_EQ(s.Do("PUT", "/api/v0/single").body, "\"only\"\n");
  EXPECT_EQ(s.Do("OPTIONS", "/api/v0/single").body, "\"only\"\n");
  Reply head = s.Do("HEAD", "/api/v0/echo?arg=a");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("X-Chunked-Output"), "1");
}

TEST(CommandServer, OriginRules) {
  auto cfg = NewServerConfig();
  cfg->APIPath = "/api/v0";
  cfg->SetAllowedOrigins({"http://good.example", "chrome-extension://abcdef"});
  Served s(cfg);
  struct Case {
    const char* name;
    std::string header, value;
    int status;
  } cases[] = {
      {"extension page referer", "Referer", "chrome-extension://abcdef/page.html?x=1#top", 200},
      {"scheme in capitals", "Referer", "HTTP://good.example/", 200},
      {"bad escape in referer path", "Referer", "http://good.example/%zz", 403},
      {"letters in referer port", "Referer", "http://good.example:80a/", 403},
      {"none", "", "", 200},
      {"allowed origin", "Origin", "http://good.example", 200},
      {"foreign origin", "Origin", "http://evil.example", 403},
      {"letter case differs", "Origin", "http://GOOD.example", 403},
      {"referer path ignored", "Referer", "http://good.example/some/page?q=1", 200},
      {"foreign referer", "Referer", "http://evil.example/", 403},
      {"referer with port", "Referer", "http://good.example:8080/", 403},
      {"unparsable referer", "Referer", "http://[::1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phttp::Headers h;
    if (!c.header.empty()) h.Set(c.header, c.value);
    Reply r = s.Do("POST", "/api/v0/single", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "403 - Forbidden\n");
    }
  }
  // Changes reach the origin check at once.
  cfg->AppendAllowedOrigins({"*"});
  phttp::Headers h;
  h.Set("Origin", "http://anything.example");
  EXPECT_EQ(s.Do("POST", "/api/v0/single", h).status, 200);
  phttp::Headers blank;
  blank.Set("Referer", "about:blank");
  EXPECT_EQ(s.Do("POST", "/api/v0/single", blank).status, 200);
}

TEST(CommandServer, PreflightNeverReachesTheCommand) {
  auto cfg = NewServerConfig();
  cfg->APIPath = "/api/v0";
  cfg->SetAllowedOrigins({"http://good.example"});
  cfg->SetAllowedMethods({"GET", "POST", "PUT"});
  Served s(cfg);
  const int before = g_runs.load();
  phttp::Headers h;
  h.Set("Origin", "http://good.example");
  h.Set("Access-Control-Request-Method", "POST");
  Reply r = s.Do("OPTIONS", "/api/v0/single", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "http://good.example");
  EXPECT_EQ(g_runs.load(), before);
}

TEST(CommandServer, ConfiguredHeaders) {
  auto cfg = NewServerConfig();
  cfg->APIPath = "/api/v0";
  cfg->Headers["Server"] = {"test-node"};
  cfg->Headers["Access-Control-Allow-Origin"] = {"http://configured.example"};
  Served s(cfg);
  Reply ok = s.Do("POST", "/api/v0/single");
  EXPECT_EQ(ok.header.Get("Server"), "test-node");
  EXPECT_NE(ok.header.Get("Access-Control-Allow-Origin"), "http://configured.example");
  Reply err = s.Do("POST", "/api/v0/fail");
  EXPECT_EQ(err.header.Get("Server"), "test-node");
  Reply plain = s.Do("POST", "/api/v0/nope");
  EXPECT_FALSE(plain.header.Has("Server"));
}

std::string MultipartOf(std::shared_ptr<files::Directory> dir, std::string& content_type) {
  files::MultiFileReader r(dir, true);
  content_type = "multipart/form-data; boundary=" + r.Boundary();
  auto body = r.ReadAll();
  EXPECT_TRUE(body);
  return body ? *body : "";
}

TEST(CommandServer, MultipartBodies) {
  Served s;
  auto tree = files::NewMapDirectory({
      {"a.txt", files::ReaderFile::FromString("alpha")},
      {"dir", files::NewMapDirectory({{"b b.txt", files::ReaderFile::FromString("beta")}})},
  });
  std::string ct;
  std::string body = MultipartOf(tree, ct);
  phttp::Headers h;
  h.Set("Content-Type", ct);
  Reply r = s.Do("POST", "/api/v0/files", h, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"/;a.txt=alpha;dir/;dir/b b.txt=beta;\"\n");
  EXPECT_NE(r.header.Get("Connection"), "close");

  // A body the command never reads: the connection closes after the answer.
  Reply unread = s.Do("POST", "/api/v0/nothing", h, body);
  EXPECT_EQ(unread.status, 200);
  EXPECT_EQ(unread.header.Get("Connection"), "close");

  // A broken body fails the command, not the server.
  Reply broken = s.Do("POST", "/api/v0/files", h, "--not-the-boundary\r\ngarbage");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.Do("POST", "/api/v0/single").status, 200);
}

TEST(CommandServer, BadInputGetsAClearReply) {
  Served s;
  auto tree = files::NewMapDirectory({{"a.txt", files::ReaderFile::FromString(std::string(5000, 'q'))}});
  std::string ct;
  std::string body = MultipartOf(tree, ct);
  phttp::Headers h;
  h.Set("Content-Type", ct);
  struct Case {
    const char* name;
    std::string target;
    phttp::Headers header;
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {"truncated multipart", "/api/v0/files", h, body.substr(0, body.size() / 2), 500, "\"Type\":\"error\""},
      {"garbage multipart", "/api/v0/files", h, "\x00\xff garbage", 500, "\"Type\":\"error\""},
      {"invalid UTF-8 argument", "/api/v0/echo?arg=%ff%fe", {}, "", 200, "\\ufffd"},
      {"malformed escape dropped", "/api/v0/echo?arg=%zz&arg=ok", {}, "", 200, "\"ok\""},
      {"unknown option kept", "/api/v0/echo?arg=x&unknown=1", {}, "", 200, "\"x\""},
      {"bad option value", "/api/v0/args?arg=a&stream-channels=maybe", {}, "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Do("POST", c.target, c.header, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // A request head far over the server's limit is refused before any command runs.
  Reply big = s.Do("GET", "/api/v0/echo?arg=" + std::string(2 << 20, 'x'));
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(s.Do("POST", "/api/v0/single").status, 200);
}

TEST(CommandServer, PanicInACommandLeavesTheServerServing) {
  Served s;
  phttp::ClientRequest r;
  r.method = "POST";
  r.url = s.Base() + "/api/v0/panic";
  // The failure is caught and logged; nothing was written, so the reply is empty.
  auto res = s.http->Do(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(s.Do("POST", "/api/v0/single").status, 200);
}

TEST(CommandServer, RequestLogIsOpenedAndFinished) {
  struct Recorder : RequestLogger {
    std::atomic<int> opened{0}, finished{0};
    std::function<void()> LogRequest(const Request&) override {
      ++opened;
      return [this] { ++finished; };
    }
  };
  auto rec = std::make_shared<Recorder>();
  auto cfg = NewServerConfig();
  cfg->APIPath = "/api/v0";
  Served s(cfg, Environment(std::shared_ptr<RequestLogger>(rec)));
  s.Do("POST", "/api/v0/single");
  s.Do("POST", "/api/v0/nope");
  EXPECT_EQ(rec->opened.load(), 1);
  EXPECT_EQ(rec->finished.load(), 1);
}

TEST(CommandServer, NoConfigurationIsADeclarationFault) {
  EXPECT_THROW(NewHandler({}, TestRoot(), nullptr), platform::Panic);
}

// ---- client ----

// An emitter that keeps what it gets.
class Collect : public cmds::ResponseEmitter {
 public:
  Result<void> CloseWithError(std::optional<platform::Error> err) override {
    if (closed) return std::unexpected(ErrClosingClosedEmitter());
    closed = true;
    end = err;
    return {};
  }
  Result<void> Emit(Value v) override {
    if (const auto* single = v.As<Single>()) {
      Value inner = single->value;
      v = inner;
    }
    if (const auto* bs = v.As<ByteStream>()) {
      auto all = (*bs)->ReadAll();
      if (!all) return std::unexpected(all.error());
      values.push_back("bytes:" + *all);
      return {};
    }
    values.push_back(v.Text());
    return {};
  }
  void SetLength(uint64_t l) override { length = l; }

  std::vector<std::string> values;
  std::optional<platform::Error> end;
  bool closed = false;
  uint64_t length = 0;
};

std::shared_ptr<Request> MakeRequest(const Command& root, std::vector<std::string> path, OptMap opts = {},
                                     std::vector<std::string> args = {}) {
  auto made = NewRequest(platform::concurrency::Background(), std::move(path), std::move(opts), std::move(args),
                         nullptr, &root);
  EXPECT_FALSE(made.error) << made.error->Text();
  return made.request;
}

TEST(CommandClient, AddressGetsTheSchemeInFront) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1:5001", "http://127.0.0.1:5001"},
      {"http://127.0.0.1:5001", "http://127.0.0.1:5001"},
      {"https://host:1", "http://https://host:1"},
  };
  for (const auto& c : cases) {
    auto exec = NewClient(c.in);
    EXPECT_EQ(std::dynamic_pointer_cast<client>(exec)->serverAddress, c.want);
  }
}

TEST(CommandClient, StreamsValuesAndEndErrors) {
  Served s;
  auto exec = NewClient("127.0.0.1:" + std::to_string(s.server->Port()), {ClientWithAPIPrefix("/api/v0")});
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::vector<std::string> args;
    std::vector<std::string> values;
    std::string end;
    std::optional<ErrorType> end_class;
  } cases[] = {
      {"values", {"echo"}, {"a", "b c"}, {"\"a\"", "\"b c\""}, "", std::nullopt},
      {"trailer error", {"twothenfail"}, {}, {"\"a\"", "\"b\""}, "boom", ErrorType::ErrNormal},
      {"single", {"single"}, {}, {"\"only\""}, "", std::nullopt},
      {"bytes", {"bytes"}, {}, {"bytes:" + std::string(10000, 'z')}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest(*s.root, c.path, {}, c.args);
    Collect out;
    auto r = exec->Execute(*req, out, {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(out.values, c.values);
    EXPECT_EQ(out.length, c.path[0] == "bytes" ? 10000u : 0u);  // from X-Content-Length
    if (c.end.empty()) {
      EXPECT_FALSE(out.end) << out.end->Text();
    } else {
      ASSERT_TRUE(out.end);
      EXPECT_EQ(out.end->Text(), c.end);
    }
  }
  // Errors before the stream are the Execute result, with their class.
  auto req = MakeRequest(*s.root, {"fail"}, {}, {"client"});
  Collect out;
  auto r = exec->Execute(*req, out, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad input");
  EXPECT_EQ(ClassOf(r.error()), ErrorType::ErrClient);
}

// A server that answers every request the same way and remembers the last request target.
class Stub {
 public:
  Stub(int status, std::string content_type, std::string body) {
    server = std::make_unique<phttp::Server>([=, this](phttp::Request& r, phttp::ResponseWriter& w) {
      {
        std::lock_guard l(mu);
        target = r.target;
        agent = r.header.Get("User-Agent");
      }
      if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::string Target() {
    std::lock_guard l(mu);
    return target;
  }
  std::unique_ptr<phttp::Server> server;
  std::mutex mu;
  std::string target, agent;
};

TEST(CommandClient, RequestFormAndEncodingRestored) {
  Stub stub(200, "application/json", "");
  auto root = TestRoot();
  auto swarm = std::make_shared<Command>();
  swarm->Subcommands["peers"] = Leaf([](Request&, cmds::ResponseEmitter&, const Environment&) -> Result<void> { return {}; });
  swarm->Subcommands["peers"]->Options = {StringOption({"api", "daemon address"}), BoolOption({"verbose", "v", "more"})};
  root->Subcommands["swarm"] = swarm;
  auto req = MakeRequest(*root, {"swarm", "peers"},
                         {{"encoding", Value(std::string("text"))}, {"api", Value(std::string("/ip4/x"))},
                          {"verbose", Value(true)}});
  auto exec = NewClient(stub.Address(), {ClientWithAPIPrefix("/api/v0")});
  Collect out;
  ASSERT_TRUE(exec->Execute(*req, out, {}));
  EXPECT_EQ(stub.Target(), "/api/v0/swarm/peers?encoding=json&stream-channels=true&verbose=true");
  EXPECT_EQ(req->Options["encoding"].Text(), "text");
  {
    std::lock_guard l(stub.mu);
    EXPECT_EQ(stub.agent, "ipfs-cmds/http-client");
  }
  EXPECT_EQ(client::getQuery(*MakeRequest(*root, {"echo"}, {}, {"b", "a b"})), "arg=b&arg=a+b");
}

TEST(CommandClient, ErrorReplies) {
  struct Case {
    const char* name;
    int status;
    std::string content_type, body;
    std::string message;
    ErrorType type;
  } cases[] = {
      {"forbidden", 403, "text/plain; charset=utf-8", "403 - Forbidden\n", "403 - Forbidden\n", ErrorType::ErrForbidden},
      {"bad request", 400, "text/plain", "no\n", "no\n", ErrorType::ErrClient},
      {"rate limited", 429, "text/plain", "slow down", "slow down", ErrorType::ErrRateLimited},
      {"not found", 404, "text/plain", "whatever it says", "Command not found.", ErrorType::ErrClient},
      {"json record", 500, "application/json", "{\"Message\":\"m\",\"Code\":2,\"Type\":\"error\"}",
       "m", ErrorType::ErrImplementation},
      {"unknown type", 500, "application/weird", "", "unknown error content type: application/weird",
       ErrorType::ErrNormal},
  };
  auto root = TestRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub(c.status, c.content_type, c.body);
    auto exec = NewClient(stub.Address());
    auto req = MakeRequest(*root, {"nothing"});
    Collect out;
    auto r = exec->Execute(*req, out, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(ClassOf(r.error()), c.type);
  }
}

TEST(CommandClient, UnknownMediaTypeIsReadRaw) {
  Stub stub(200, "application/octet-stream", "raw bytes");
  auto root = TestRoot();
  auto req = MakeRequest(*root, {"nothing"});
  Collect out;
  ASSERT_TRUE(NewClient(stub.Address())->Execute(*req, out, {}));
  EXPECT_EQ(out.values, (std::vector<std::string>{"bytes:raw bytes"}));
}

TEST(CommandClient, UnreachableServerUsesTheFallback) {
  uint16_t port = 0;
  {
    phttp::Server gone([](phttp::Request&, phttp::ResponseWriter&) {});
    ASSERT_TRUE(gone.Listen("127.0.0.1", 0));
    port = gone.Port();
    gone.Shutdown(0ms);
  }
  auto root = TestRoot();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  {
    auto req = MakeRequest(*root, {"single"});
    Collect out;
    auto r = NewClient(addr)->Execute(*req, out, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAPINotRunning()));
  }
  {
    std::shared_ptr<Executor> local = NewExecutor(root.get());
    auto req = MakeRequest(*root, {"single"});
    Collect out;
    auto r = NewClient(addr, {ClientWithFallback(local)})->Execute(*req, out, {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(out.values, (std::vector<std::string>{"only"}));
  }
}

}  // namespace
}  // namespace ipfs::cmds::http
