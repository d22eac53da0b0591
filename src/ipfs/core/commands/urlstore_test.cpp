// The urlstore group through the HTTP API of offline nodes, against a web server of our own on
// 127.0.0.1 (the file store's AllowLoopbackUrls lets the node reach it).
#include "ipfs/core/commands/urlstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/filestore.h"
#include "ipfs/core/commands/unixfs/testnode.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/pinner/pin.h"
#include "platform/filestore/filestore.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/multiformats/multicodec.h"

namespace ipfs::core::commands {
namespace {

using Json = nlohmann::json;
namespace phttp = platform::http;

// Serves /data.bin and /small.txt (its first 1000 bytes), both honouring Range, /chunked (no
// length) and 404 for the rest, and keeps the Range header of every request.
class WebServer {
 public:
  WebServer() {
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  std::string Content() {
    std::lock_guard l(mu_);
    return content_;
  }
  void Flip(size_t at) {
    std::lock_guard l(mu_);
    content_[at] ^= 1;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard l(mu_);
    return ranges_;
  }
  int Requests() const { return requests_.load(); }

 private:
  void Serve(phttp::Request& r, phttp::ResponseWriter& w) {
    ++requests_;
    std::string body;
    std::string range = r.header.Get("Range");
    {
      std::lock_guard l(mu_);
      body = content_;
      if (!range.empty()) ranges_.push_back(range);
    }
    if (r.path == "/chunked") {
      // Flushed in pieces: the answer carries no length.
      for (size_t at = 0; at < body.size(); at += 100000) {
        (void)w.Write(body.substr(at, 100000));
        (void)w.Flush();
      }
      return;
    }
    if (r.path == "/small.txt") {
      body = body.substr(0, 1000);
    } else if (r.path != "/data.bin") {
      w.WriteHeader(404);
      return;
    }
    size_t from = 0, to = 0;
    if (std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to) == 2 && from <= to && to < body.size()) {
      w.WriteHeader(206);
      (void)w.Write(body.substr(from, to - from + 1));
      return;
    }
    // Larger than what the server holds back to count, so the length is given.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  }

  std::mutex mu_;
  // Three leaves at the default chunk size of 262144 bytes.
  std::string content_ = std::string(600000, '\0');
  std::vector<std::string> ranges_;
  std::atomic<int> requests_{0};
  phttp::Server server_{[this](phttp::Request& r, phttp::ResponseWriter& w) { Serve(r, w); }};
};

std::map<std::string, std::shared_ptr<cmds::Command>> Commands() {
  return {{"urlstore", UrlStoreCmd()}, {"cat", CatCmd()}, {"filestore", FileStoreCmd()}};
}

class UrlstoreApi : public ::testing::Test {
 protected:
  UrlstoreApi() { node.nd->Filestore->Manager().AllowLoopbackUrls = true; }

  Json AddOk(const std::string& url, const std::string& query = "") {
    auto r = node.Post("/api/v0/urlstore/add?arg=" + url + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto lines = r.Lines();
    EXPECT_EQ(lines.size(), 1u) << r.body;
    return lines.empty() ? Json() : Json::parse(lines[0]);
  }
  bool Pinned(const platform::cid::Cid& c) {
    auto p = node.nd->Pinning->IsPinnedWithType(platform::concurrency::Background(), c,
                                                pinner::Mode::Recursive);
    return p && p->second;
  }

  WebServer web;
  testnode::Node node{Commands(), [](config::Config& c) { c.Experimental.UrlstoreEnabled = true; }};
};

TEST_F(UrlstoreApi, LeavesAreRangesOfTheUrlReadBackByRangedGets) {
  const std::string url = web.Url("/data.bin");
  auto rec = AddOk(url);
  EXPECT_EQ(rec["Size"], 600000);
  const auto root = platform::cid::Decode(rec["Key"].get<std::string>()).value();
  EXPECT_EQ(root.Version(), 1u);
  EXPECT_TRUE(Pinned(root));
  // The download read the content once, from start to end, without ranges.
  EXPECT_EQ(web.Requests(), 1);
  EXPECT_TRUE(web.Ranges().empty());

  auto pn = node.Proto(root);
  ASSERT_TRUE(pn);
  ASSERT_EQ(pn->Links().size(), 3u);
  auto& main = node.nd->Filestore->MainBlockstore();
  for (const auto& l : pn->Links()) {
    EXPECT_EQ(l.Cid.Codec(), platform::multiformats::kCodecRaw);
    EXPECT_FALSE(main.Has(l.Cid).value());
  }
  EXPECT_TRUE(main.Has(root).value());

  // Reads go back to the URL, one ranged GET per leaf.
  EXPECT_EQ(node.Post("/api/v0/cat?arg=" + root.String()).body, web.Content());
  auto ranges = web.Ranges();
  for (const char* want : {"bytes=0-262143", "bytes=262144-524287", "bytes=524288-599999"}) {
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), want), ranges.end()) << want;
  }
  auto ls = node.Post("/api/v0/filestore/ls?file-order=true");
  auto lines = ls.Lines();
  ASSERT_EQ(lines.size(), 3u) << ls.body;
  EXPECT_EQ(Json::parse(lines[1])["FilePath"], url);
  EXPECT_EQ(Json::parse(lines[1])["Offset"], 262144);

  // The content changed behind the URL: that leaf is "changed".
  web.Flip(300000);
  std::vector<int> statuses;
  for (const auto& l : node.Post("/api/v0/filestore/verify?file-order=true").Lines()) {
    statuses.push_back(Json::parse(l)["Status"]);
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 12, 0}));
}

TEST_F(UrlstoreApi, OptionsAndTheTextForm) {
  // One block: the balanced layout makes the leaf the root, the trickle layout a node above it.
  const std::string url = web.Url("/small.txt");
  auto plain = AddOk(url, "&pin=false");
  const auto balanced = platform::cid::Decode(plain["Key"].get<std::string>()).value();
  EXPECT_FALSE(Pinned(balanced));
  auto trickle = AddOk(url, "&trickle=true&pin=false");
  EXPECT_NE(trickle["Key"], plain["Key"]);
  EXPECT_EQ(balanced.Codec(), platform::multiformats::kCodecRaw);
  EXPECT_EQ(trickle["Size"], 1000);
  auto text = node.Post("/api/v0/urlstore/add?arg=" + url + "&pin=false&encoding=text");
  EXPECT_EQ(text.body, plain["Key"].get<std::string>() + "\n");
}

TEST_F(UrlstoreApi, NoLengthGivesMinusOneAndFailuresNameTheirCause) {
  auto chunked = AddOk(web.Url("/chunked"));
  EXPECT_EQ(chunked["Size"], -1);
  EXPECT_EQ(node.Post("/api/v0/cat?arg=" + chunked["Key"].get<std::string>()).body, web.Content());

  struct Case {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"404", web.Url("/gone"), "got non-2XX status code 404: " + web.Url("/gone")},
      {"bare http", "http://", "unsupported url syntax: http://"},
      {"bare https", "https://", "unsupported url syntax: https://"},
      {"capital scheme", "HTTP://127.0.0.1/x", "unsupported url syntax: HTTP://127.0.0.1/x"},
      {"other scheme", "ftp://127.0.0.1/x", "unsupported url syntax: ftp://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node.Post("/api/v0/urlstore/add?arg=" + c.url);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }

  // Without the setting the node does not fetch from this machine at all.
  node.nd->Filestore->Manager().AllowLoopbackUrls = false;
  const int before = web.Requests();
  auto r = node.Post("/api/v0/urlstore/add?arg=" + web.Url("/data.bin"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("loopback and link-local addresses are not allowed"), std::string::npos) << r.body;
  EXPECT_EQ(web.Requests(), before);
}

TEST(UrlstoreSwitches, FilestoreOnlyAndNeither) {
  WebServer web;
  {
    testnode::Node node{Commands(), [](config::Config& c) { c.Experimental.FilestoreEnabled = true; }};
    node.nd->Filestore->Manager().AllowLoopbackUrls = true;
    auto r = node.Post("/api/v0/urlstore/add?arg=" + web.Url("/data.bin"));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("urlstore is not enabled"), std::string::npos) << r.body;
  }
  testnode::Node node{Commands()};
  EXPECT_FALSE(node.nd->Filestore);
  const int before = web.Requests();
  auto r = node.Post("/api/v0/urlstore/add?arg=" + web.Url("/data.bin"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("either the filestore or the urlstore must be enabled to use nocopy, see: "),
            std::string::npos) << r.body;
  EXPECT_EQ(web.Requests(), before);
}

}  // namespace
}  // namespace ipfs::core::commands
