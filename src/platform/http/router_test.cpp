#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

struct Served {
  int code;
  std::string body;
  Headers header;
};

Served Serve(const Router& router, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  EXPECT_TRUE(req.SetTarget(target).has_value()) << target;
  ResponseRecorder w;
  router.ServeHTTP(req, w);
  return {w.Code(), w.Body(), w.SentHeader()};
}

// Answers with the route's name and its variables in name order.
Handler Named(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [k, v] : Vars(r)) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

TEST(RouterTest, TableOfRoutes) {
  Router r;
  r.HandleFunc("/txs/{hash}", Named("tx")).Methods({"GET"});
  r.HandleFunc("/txs", Named("broadcast")).Methods({"POST"});
  r.HandleFunc("/blocks/latest", Named("latest")).Methods({"GET"});
  r.HandleFunc("/blocks/{height:[0-9]+}", Named("block")).Methods({"GET"});
  r.HandleFunc("/staking/delegators/{delegatorAddr}/delegations/{validatorAddr}", Named("deleg"));
  r.HandleFunc("/copyright/{datahash}", Named("get-copyright")).Methods({"GET"});
  r.HandleFunc("/copyright/{datahash}", Named("edit-copyright")).Methods({"put", "POST"});
  r.HandleFunc("/fixed/{n:[0-9]{2}}", Named("two-digits"));
  Router& api = r.PathPrefix("/api").Subrouter();
  api.HandleFunc("/v0/{cmd}", Named("api"));
  r.PathPrefix("/static/").Handler(Named("static"));

  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/txs/ABCD", 200, "tx hash=ABCD"},
      {"POST", "/txs", 200, "broadcast"},
      {"GET", "/txs", 405, ""},                      // path known, method not
      {"DELETE", "/txs/AB", 405, ""},
      {"GET", "/blocks/latest", 200, "latest"},      // earlier routes win
      {"GET", "/blocks/123", 200, "block height=123"},
      {"GET", "/blocks/12a", 404, "404 page not found\n"},
      {"GET", "/staking/delegators/zuln1a/delegations/zulnvaloper1b", 200,
       "deleg delegatorAddr=zuln1a validatorAddr=zulnvaloper1b"},
      {"GET", "/copyright/Qm%20x", 200, "get-copyright datahash=Qm x"},  // decoded path
      {"PUT", "/copyright/Qm1", 200, "edit-copyright datahash=Qm1"},
      {"get", "/copyright/Qm1", 200, "get-copyright datahash=Qm1"},
      {"GET", "/copyright/Qm1/extra", 404, "404 page not found\n"},
      {"GET", "/copyright/", 404, "404 page not found\n"},   // a variable needs a character
      {"GET", "/fixed/42", 200, "two-digits n=42"},
      {"GET", "/fixed/421", 404, "404 page not found\n"},
      {"GET", "/api/v0/add", 200, "api cmd=add"},
      {"GET", "/api/v1/add", 404, "404 page not found\n"},
      {"GET", "/static/a/b.css", 200, "static"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto s = Serve(r, c.method, c.target);
    EXPECT_EQ(s.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, UncleanPathsRedirectToTheirCleanForm) {
  Router r;
  r.HandleFunc("/a/b", Named("ab"));
  auto s = Serve(r, "GET", "/a//c/../b?x=1");
  EXPECT_EQ(s.code, 301);
  EXPECT_EQ(s.header.Get("Location"), "/a/b?x=1");
  EXPECT_EQ(Serve(r, "GET", "/a/./b/").header.Get("Location"), "/a/b/");
  EXPECT_EQ(CleanPath("/../x/./y//"), "/x/y");
}

TEST(RouterTest, BadTemplatesNeverMatchAndCustomAnswers) {
  Router r;
  auto& bad = r.HandleFunc("/x/{open", Named("bad"));
  EXPECT_FALSE(bad.GetError().empty());
  EXPECT_FALSE(r.HandleFunc("/y/{v:(}", Named("bad2")).GetError().empty());
  EXPECT_FALSE(r.HandleFunc("/z/{v}/{v}", Named("dup")).GetError().empty());
  r.HandleFunc("/only-post", Named("p")).Methods({"POST"});
  r.SetNotFoundHandler([](Request&, ResponseWriter& w) {
    w.WriteHeader(404);
    (void)w.Write("custom");
  });
  r.SetMethodNotAllowedHandler([](Request&, ResponseWriter& w) { WriteError(w, "nope", 405); });
  EXPECT_EQ(Serve(r, "GET", "/x/{open").body, "custom");
  auto s = Serve(r, "GET", "/only-post");
  EXPECT_EQ(s.code, 405);
  EXPECT_EQ(s.body, "nope\n");
}

// A value holding an encoded "/" (a password in a path segment) reaches its route whole when the
// router matches the path as sent; by default the decoded path has one segment more and misses.
TEST(RouterTest, EncodedPathKeepsSlashesInsideValues) {
  Router plain;
  plain.HandleFunc("/sign/{name}/{password}", Named("sign"));
  Router encoded;
  encoded.UseEncodedPath().HandleFunc("/sign/{name}/{password}", Named("sign"));
  encoded.HandleFunc("/blocks/{height:[0-9]+}", Named("block"));

  EXPECT_EQ(Serve(plain, "GET", "/sign/alice/a%2Fb").code, 404);
  struct Case {
    const char* target;
    int code;
    const char* body;
  };
  const Case cases[] = {
      {"/sign/alice/a%2Fb", 200, "sign name=alice password=a/b"},
      {"/sign/al%20ice/%25%3F%23", 200, "sign name=al ice password=%?#"},
      {"/sign/alice/plain", 200, "sign name=alice password=plain"},
      {"/sign/alice/a/b", 404, "404 page not found\n"},
      {"/sign/a%2F..%2Fb/x", 200, "sign name=a/../b password=x"},  // the handler judges the name
      {"/blocks/12", 200, "block height=12"},
  };
  for (const auto& c : cases) {
    auto got = Serve(encoded, "GET", c.target);
    EXPECT_EQ(got.code, c.code) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
  // Cleaning works on the path as sent, and the redirect keeps its escapes.
  auto moved = Serve(encoded, "GET", "/sign//alice/a%2Fb");
  EXPECT_EQ(moved.code, 301);
  EXPECT_EQ(moved.header.Get("Location"), "/sign/alice/a%2Fb");
}

}  // namespace
}  // namespace platform::http
