#include "ipfs/httpapi/api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "ipfs/files/multipart.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::httpapi {
namespace {

namespace http = platform::http;

// A stand-in node: answers by command and records what it was asked.
class StandIn {
 public:
  StandIn() : server_([this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  uint16_t Port() const { return server_.Port(); }

  struct Seen {
    std::string method, target, content_type, disposition, body;
  };
  Seen Last() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  void Serve(http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> l(mu_);
      last_.method = r.method;
      last_.target = r.path + "?" + r.raw_query;
      last_.content_type = r.header.Get("Content-Type");
      last_.disposition = r.header.Get("Content-Disposition");
      last_.body = r.ReadBody().value_or("");
    }
    const std::string& p = r.path;
    if (p == "/api/v0/two") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"Name\":\"first\"}\n{\"Name\":\"second\"}\n");
    } else if (p == "/api/v0/stream-fail" || p == "/api/v0/stream-ok") {
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Trailer", "X-Stream-Error");
      (void)w.Write("{\"Name\":\"partial\"}\n");
      (void)w.Flush();
      w.SetTrailer("X-Stream-Error", p == "/api/v0/stream-fail" ? "broke mid-way" : "");
    } else if (p == "/api/v0/json404") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      (void)w.Write(R"({"Message":"x","Code":1,"Type":"error"})");
    } else if (p == "/api/v0/text403") {
      http::WriteError(w, "x", 403);
    } else if (p == "/api/v0/text500") {
      http::WriteError(w, "boom", 500);
    } else if (p == "/api/v0/text400") {
      http::WriteError(w, "bad arg", 400);
    } else if (p == "/api/v0/json500") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(500);
      (void)w.Write(R"({"Message":"inner failure","Code":2,"Type":"error"})");
    } else if (p == "/api/v0/odd") {
      w.Header().Set("Content-Type", "image/png");
      w.WriteHeader(500);
      (void)w.Write("\x01z");
    } else if (p == "/api/v0/notype") {
      w.Header().Set("Content-Type", "");
      (void)w.Write("x");
    } else if (p == "/api/v0/redirect") {
      w.Header().Set("Location", "/api/v0/two");
      w.WriteHeader(307);
    } else {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"Name\":\"ok\"}\n");
    }
  }

  http::Server server_;
  std::mutex mu_;
  Seen last_;
};

struct Named {
  std::string Name;
  static constexpr auto JsonFields() {
    return platform::json::Fields("x.Named", platform::json::Field("Name", &Named::Name));
  }
};

TEST(ApiClient, UrlsAndQueries) {
  StandIn node;
  auto api = NewURLApiWithClient(node.Base());
  ASSERT_TRUE(api->Request("version").Exec({}));
  EXPECT_EQ(node.Last().target, "/api/v0/version?");
  EXPECT_EQ(node.Last().method, "POST");

  // The add options in ascending key order, arguments under "arg" in their order.
  auto add = api->Request("add", {"/ipfs/QmA", "b c"});
  add.Option("progress", true).Option("pin", true).Option("silent", false)
      .Option("chunker", std::string("size-262144")).Option("cid-version", 0)
      .Option("fscache", false).Option("hash", std::string("sha2-256")).Option("inline", false)
      .Option("inline-limit", 32).Option("nocopy", false).Option("only-hash", false);
  ASSERT_TRUE(add.Exec({}));
  EXPECT_EQ(node.Last().target,
            "/api/v0/add?arg=%2Fipfs%2FQmA&arg=b+c&chunker=size-262144&cid-version=0&fscache=false&"
            "hash=sha2-256&inline=false&inline-limit=32&nocopy=false&only-hash=false&pin=true&"
            "progress=true&silent=false");

  auto opts = api->Request("x");
  opts.Option("a", 32).Option("b", int64_t(-1)).Option("c", platform::Bytes{'a', 'b'})
      .Option("d", true).Option("a", 33);
  EXPECT_EQ(opts.opts(), (std::map<std::string, std::string>{
                             {"a", "33"}, {"b", "-1"}, {"c", "ab"}, {"d", "true"}}));

  auto offline = api->WithOffline(true);
  ASSERT_TRUE(offline->Request("id").Exec({}));
  EXPECT_EQ(node.Last().target, "/api/v0/id?offline=true");
  EXPECT_EQ(NewURLApiWithClient("https://example.com")->url(), "https://example.com");
}

TEST(ApiClient, ReplyForms) {
  StandIn node;
  auto api = NewURLApiWithClient(node.Base());
  Named n;
  ASSERT_TRUE(api->Request("two").Exec({}, n));
  EXPECT_EQ(n.Name, "first");

  struct Case {
    std::string command;
    std::string message;
    cmds::ErrorType code;
  } cases[] = {
      {"json404", "command not found", cmds::ErrorType::ErrNormal},
      {"text403", "x\n", cmds::ErrorType::ErrForbidden},
      {"text500", "boom\n", cmds::ErrorType::ErrNormal},
      {"text400", "bad arg\n", cmds::ErrorType::ErrClient},
      {"json500", "inner failure", cmds::ErrorType::ErrImplementation},
      {"odd", "unknown ipfs-shell error encoding: \"image/png\" - \"\\x01z\"",
       cmds::ErrorType::ErrImplementation},
  };
  for (const auto& c : cases) {
    auto res = api->Request(c.command).Send({});
    ASSERT_TRUE(res) << c.command << ": " << res.error().Text();
    ASSERT_TRUE(res->Error) << c.command;
    EXPECT_FALSE(res->Output);
    EXPECT_EQ(res->Error->Message, c.message) << c.command;
    EXPECT_EQ(res->Error->Code, c.code) << c.command;
    auto exec = api->Request(c.command).Exec({});
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().Text(), c.message);
  }

  auto notype = api->Request("notype").Send({});
  ASSERT_FALSE(notype);
  EXPECT_EQ(notype.error().Text(), "mime: no media type");

  auto redirect = api->Request("redirect").Send({});
  ASSERT_FALSE(redirect);
  EXPECT_NE(redirect.error().Text().find("unexpected redirect"), std::string::npos);
}

TEST(ApiClient, StreamTrailer) {
  StandIn node;
  auto api = NewURLApiWithClient(node.Base());
  auto fail = api->Request("stream-fail").Send({});
  ASSERT_TRUE(fail);
  auto body = fail->Output->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "broke mid-way");
  auto closing = api->Request("stream-fail").Send({});
  auto closed = closing->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "broke mid-way");

  auto ok = api->Request("stream-ok").Send({});
  ASSERT_TRUE(ok);
  auto all = ok->Output->ReadAll();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, "{\"Name\":\"partial\"}\n");
}

// A reply held in memory, as a round-trip hook hands it out.
class CannedReply final : public http::ResponseStream {
 public:
  CannedReply(int code, std::string type, std::string body) : body_(std::move(body)) {
    status = code;
    header.Set("Content-Type", type);
  }
  platform::Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }
  const http::Headers& Trailer() const override { return trailer; }
  http::Headers trailer;

 private:
  http::StringBodyReader body_;
};

TEST(ApiClient, ARoundTripHookAnswersInPlaceOfTheNode) {
  // Nothing listens at the address: every answer comes from the hook.
  auto api = NewURLApiWithClient("node.invalid:5001");
  std::vector<std::string> asked;
  api->roundTrip = [&](const http::ClientRequest& req) -> platform::Result<std::unique_ptr<http::ResponseStream>> {
    asked.push_back(req.method + " " + req.url);
    if (req.url.find("/api/v0/fail") != std::string::npos) return platform::Err("refused");
    if (req.url.find("/api/v0/text400") != std::string::npos) {
      return std::unique_ptr<http::ResponseStream>(
          std::make_unique<CannedReply>(400, "text/plain", "bad arg\n"));
    }
    auto r = std::make_unique<CannedReply>(200, "application/json", "{\"Name\":\"hooked\"}\n");
    r->trailer.Set("X-Stream-Error", req.url.find("/api/v0/broken") != std::string::npos ? "cut" : "");
    return std::unique_ptr<http::ResponseStream>(std::move(r));
  };
  Named n;
  ASSERT_TRUE(api->Request("two", {"a b"}).Exec({}, n));
  EXPECT_EQ(n.Name, "hooked");
  auto text = api->Request("text400").Exec({});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "bad arg\n");
  auto broken = api->Request("broken").Send({});
  ASSERT_TRUE(broken);
  auto closed = broken->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "cut");
  auto failed = api->Request("fail").Send({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refused");
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "POST http://node.invalid:5001/api/v0/two?arg=a+b",
                       "POST http://node.invalid:5001/api/v0/text400?",
                       "POST http://node.invalid:5001/api/v0/broken?",
                       "POST http://node.invalid:5001/api/v0/fail?"}));
}

TEST(ApiClient, FileBody) {
  StandIn node;
  auto api = NewURLApiWithClient(node.Base());
  auto b = api->Request("add");
  b.FileBody(std::make_shared<http::StringBodyReader>("file bytes"));
  ASSERT_TRUE(b.Exec({}));
  auto seen = node.Last();
  EXPECT_EQ(seen.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(seen.disposition, "form-data; name=\"files\"");
  EXPECT_NE(seen.body.find("abspath: /dev/stdin\r\nContent-Disposition: attachment; filename=\"\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nfile bytes"),
            std::string::npos);
  // The body reads back as one unnamed file.
  const std::string boundary = seen.content_type.substr(seen.content_type.find('=') + 1);
  auto dir = files::NewMultipartDirectory(std::make_shared<http::StringBodyReader>(seen.body), boundary);
  auto it = dir->Entries();
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Name(), "");
}

TEST(ApiClient, FromRepositoryFolder) {
  platform::testing::TempDir tmp;
  auto missing = NewPathApi(tmp.path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ipfs api address could not be found");
  EXPECT_FALSE(NewPathApi(tmp.path.string() + "/no/such/folder"));

  StandIn node;
  std::ofstream(tmp.path / "api") << " /ip4/127.0.0.1/tcp/" << node.Port() << "\n";
  auto api = NewPathApi(tmp.path.string());
  ASSERT_TRUE(api) << api.error().Text();
  EXPECT_EQ((*api)->url(), "127.0.0.1:" + std::to_string(node.Port()));
  ASSERT_TRUE((*api)->Request("id").Exec({}));
  EXPECT_EQ(node.Last().target, "/api/v0/id?");

  std::ofstream(tmp.path / "api") << "not a multiaddress";
  EXPECT_FALSE(NewPathApi(tmp.path.string()));
  auto v6 = DialAddress(multiaddr::StringCast("/ip6/::1/tcp/5001"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, "[::1]:5001");
  EXPECT_EQ(*DialAddress(multiaddr::StringCast("/dns4/node.local/tcp/1")), "node.local:1");
  EXPECT_FALSE(DialAddress(multiaddr::StringCast("/ip4/1.2.3.4/udp/1")));
}

}  // namespace
}  // namespace ipfs::httpapi
