#include "ipfs/core/corehttp/gateway.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <sstream>
#include <thread>

#include "ipfs/bitswap/message/message.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/corerepo/corerepo.h"
#include "ipfs/core/corehttp/gateway_cache.h"
#include "ipfs/core/corehttp/gateway_listing.h"
#include "ipfs/core/corehttp/gateway_seeker.h"
#include "ipfs/namesys/namesys.h"
#include "ipfs/unixfs/file/unixfile.h"
#include "ipfs/unixfs/io/directory.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/datastore/flatfs.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/http/test_util.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/multiformats/multibase.h"
#include "platform/testing/temp_dir.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::corehttp {
namespace {

namespace cc = platform::concurrency;
namespace crypto = p2p::core::crypto;
namespace http = platform::http;
namespace mf = platform::multiformats;
using coreapi::CoreAPI;
using platform::cid::Cid;
using namespace std::chrono_literals;

std::shared_ptr<files::Node> FileOf(std::string data) {
  return files::ReaderFile::FromString(std::move(data));
}
std::shared_ptr<files::Node> DirOf(std::vector<files::DirEntry> entries) {
  return std::make_shared<files::SliceDirectory>(std::move(entries));
}

// Content that differs at every offset, so that a range from the wrong place shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// An offline node over a repository on disk, with a read-only and a writable gateway on
// loopback ports chosen at run time. DNS answers come from a table of the test.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo::fsrepo::EnsureDiskStoresForTest();
    const std::string root = dir.path.string() + "/repo";
    auto kp = crypto::GenerateKeyPair(static_cast<int>(crypto::KeyType_Ed25519), 0).value();
    std::ostringstream out;
    auto conf = config::InitWithKey(out, kp.first).value();
    conf.Gateway.PathPrefixes = std::vector<std::string>{"/gw"};
    Configure(conf);
    ASSERT_TRUE(repo::fsrepo::Init(root, conf).has_value());
    auto r = repo::fsrepo::Open(root);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    node::BuildCfg cfg;
    cfg.Repo = *r;
    nd = node::NewNode(cc::Background(), std::move(cfg)).value();
    namesys::NameSystemOptions nso;
    nso.LookupTXT = [this](const std::string& fqdn) -> platform::Result<std::vector<std::string>> {
      std::lock_guard l(dnsMu);
      if (auto it = dns.find(fqdn); it != dns.end()) return std::vector<std::string>{it->second};
      return platform::Err("no such host");
    };
    nd->Namesys = namesys::NewNameSystem(nd->Values, nd->Datastore, 0, nso);
    api = CoreAPI::NewCoreAPI(nd).value();

    readOnly = Start(false);
    writable = Start(true);
  }
  void TearDown() override {
    for (auto& s : servers) s->Shutdown(1s);
    servers.clear();
    muxes.clear();
    api.reset();
    if (nd) { ASSERT_TRUE(nd->Close().has_value()); }
  }

  // What a variant of the node changes in its configuration before the repository is made.
  virtual void Configure(config::Config&) {}

  // A server whose handler chain is the host-name option and then the gateway.
  uint16_t Start(bool canWrite) {
    auto top = std::make_shared<http::ServeMux>();
    auto child = IPNSHostnameOption()(nd, multiaddr::Multiaddr(), top);
    EXPECT_TRUE(child.has_value());
    auto same = GatewayOption(canWrite, {"/ipfs", "/ipns"})(nd, multiaddr::Multiaddr(), *child);
    EXPECT_TRUE(same.has_value()) << same.error().Text();
    EXPECT_EQ(*same, *child);
    muxes.push_back(top);
    muxes.push_back(*child);
    auto s = std::make_unique<http::Server>(top->AsHandler());
    EXPECT_TRUE(s->Listen("127.0.0.1", 0).has_value());
    uint16_t port = s->Port();
    servers.push_back(std::move(s));
    return port;
  }

  Cid Add(std::shared_ptr<files::Node> n) {
    auto r = api->Unixfs().Add(ctx, std::move(n));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->cid : Cid();
  }

  http::ClientResponse Do(uint16_t port, const std::string& method, const std::string& path,
                          http::Headers h = {}, std::string body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.header = std::move(h);
    req.body = std::move(body);
    auto r = client.Do(req);
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << r.error().Text();
    return r ? *r : http::ClientResponse{};
  }
  http::ClientResponse Get(const std::string& path, http::Headers h = {}) {
    return Do(readOnly, "GET", path, std::move(h));
  }
  // Asks for `path` here and of a gateway that never served it, started now, which answers
  // without memory of it: the two answers must be the same. The status they gave.
  int ExpectAnsweredAsByAFreshGateway(const std::string& path) {
    const uint16_t fresh = Start(false);
    auto expected = Do(fresh, "GET", path);
    auto got = Get(path);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.body, expected.body);
    return expected.status;
  }
  static http::Headers H(std::initializer_list<std::pair<std::string, std::string>> kv) {
    http::Headers h;
    for (const auto& [k, v] : kv) h.Add(k, v);
    return h;
  }

  platform::testing::TempDir dir;
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<CoreAPI> api;
  cc::Context ctx = cc::Background();
  std::mutex dnsMu;
  std::map<std::string, std::string> dns;
  std::vector<std::shared_ptr<http::ServeMux>> muxes;
  std::vector<std::unique_ptr<http::Server>> servers;
  http::Client client{[] {
    http::ClientOptions o;
    o.follow_redirects = false;
    return o;
  }()};
  uint16_t readOnly = 0;
  uint16_t writable = 0;
};

TEST_F(GatewayTest, FileCarriesItsTagPathOriginAndCacheHeadersAndRevalidatesTo304) {
  const Cid c = Add(FileOf("hello world\n"));
  ASSERT_EQ(c.String(), "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  const std::string path = "/ipfs/" + c.String();
  const std::string tag = "\"" + c.String() + "\"";
  auto r = Get(path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world\n");
  EXPECT_EQ(r.header.Get("Etag"), tag);
  EXPECT_EQ(r.header.Get("X-Ipfs-Path"), path);
  EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=29030400, immutable");
  EXPECT_EQ(r.header.Get("Last-Modified"), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(r.header.Get("Suborigin"), "ipfs000" + mf::MultibaseEncode(mf::Multibase::kBase32, c.ToBytes()));
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("Content-Length"), "12");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(r.header.Values("Access-Control-Allow-Headers"),
            (std::vector<std::string>{"Content-Type", "Range", "User-Agent", "X-Requested-With"}));

  for (const std::string& inm : {tag, "W/" + tag}) {
    auto nm = Get(path, H({{"If-None-Match", inm}}));
    EXPECT_EQ(nm.status, 304) << inm;
    EXPECT_TRUE(nm.body.empty()) << inm;
    EXPECT_FALSE(nm.header.Has("X-Ipfs-Path")) << inm;
    EXPECT_FALSE(nm.header.Has("Cache-Control")) << inm;
  }
  EXPECT_EQ(Get(path, H({{"If-None-Match", "\"other\""}})).status, 200);
  // A file under a name of its own takes the type of its extension and a download name.
  auto named = Get(path + "?filename=report%201.pdf");
  EXPECT_EQ(named.header.Get("Content-Disposition"), "inline; filename*=UTF-8''report%201.pdf");
  EXPECT_EQ(named.header.Get("Content-Type"), "application/pdf");
}

// A whole answer as its client reads it, status line and every header field included, less
// what differs from one answer to the next by design: the Date field is taken out and the
// random boundary of a multi-range answer written as "B".
std::string RawAnswer(uint16_t port, const std::string& head) {
  http::testing::RawConn c(port);
  EXPECT_TRUE(c.Ok());
  EXPECT_TRUE(c.Send(head));
  std::string out = c.ReadAll(10000);
  if (size_t at = out.find("\r\nDate: "); at != std::string::npos) {
    out.erase(at, out.find("\r\n", at + 2) - at);
  }
  if (size_t at = out.find("boundary="); at != std::string::npos) {
    at += 9;
    const std::string boundary = out.substr(at, out.find("\r\n", at) - at);
    for (size_t p = 0; !boundary.empty() && (p = out.find(boundary, p)) != std::string::npos; p += 1) {
      out.replace(p, boundary.size(), "B");
    }
  }
  return out;
}

TEST_F(GatewayTest, ARememberedSmallFileIsAnsweredByteForByteAsAtFirst) {
  const Cid one = Add(FileOf("hello world\n"));      // one block: answered from memory
  const Cid two = Add(FileOf(Pattern(300000)));       // a root and two leaves
  for (const Cid& c : {one, two}) {
    const std::string path = "/ipfs/" + c.String();
    const std::string tag = "\"" + c.String() + "\"";
    for (const std::string& ask : {
             "GET " + path + " HTTP/1.1\r\n",
             "HEAD " + path + " HTTP/1.1\r\n",
             "GET " + path + " HTTP/1.1\r\nRange: bytes=3-7\r\n",
             "GET " + path + " HTTP/1.1\r\nRange: bytes=0-1,4-5\r\n",
             "GET " + path + " HTTP/1.1\r\nIf-None-Match: " + tag + "\r\n",
             "GET " + path + "?filename=a%20b.pdf HTTP/1.1\r\n",
             "GET " + path + " HTTP/1.0\r\n",
         }) {
      SCOPED_TRACE(ask);
      const std::string head = ask + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
      // A gateway started now answers the first from the blocks, then from what it remembers.
      const uint16_t fresh = Start(false);
      const std::string first = RawAnswer(fresh, head);
      ASSERT_TRUE(first.starts_with("HTTP/1.")) << first;
      for (int i = 0; i < 2; ++i) EXPECT_EQ(RawAnswer(fresh, head), first);
    }
  }
}

// A gateway with headers of the user's own: each answer carries them once, in the order of their
// names and then of their values, whether it was made from the blocks, from memory or for a
// preflight, and whatever the handler had set before them.
class HeadersGatewayTest : public GatewayTest {
 protected:
  void Configure(config::Config& c) override {
    c.Gateway.HTTPHeaders = std::map<std::string, std::vector<std::string>>{
        {"x-two", {"b", "a"}}, {"Access-Control-Allow-Origin", {"https://app.example"}}, {"X-Empty", {}}};
  }
};

TEST_F(HeadersGatewayTest, TheUsersHeadersComeOnceInTheirOrder) {
  const Cid one = Add(FileOf("hello world\n"));
  const Cid two = Add(FileOf(Pattern(300000)));
  const std::vector<std::string> want = {
      "Access-Control-Allow-Headers: Content-Type", "Access-Control-Allow-Headers: Range",
      "Access-Control-Allow-Headers: User-Agent", "Access-Control-Allow-Headers: X-Requested-With",
      "Access-Control-Allow-Methods: GET", "Access-Control-Allow-Origin: https://app.example",
      "Access-Control-Expose-Headers: Content-Range", "Access-Control-Expose-Headers: X-Chunked-Output",
      "Access-Control-Expose-Headers: X-Stream-Output", "X-Two: b", "X-Two: a"};
  // The lines of the answer's head that name a configured header, in order.
  auto configured = [](const std::string& answer) {
    std::vector<std::string> lines;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at < head.size()) {
      const size_t end = std::min(head.find("\r\n", at + 2), head.size());
      std::string line = head.substr(at + 2, end - at - 2);
      if (line.starts_with("Access-Control-") || line.starts_with("X-Two") || line.starts_with("X-Empty")) {
        lines.push_back(line);
      }
      at = end;
    }
    return lines;
  };
  const uint16_t port = Start(false);
  for (const Cid& c : {one, two}) {
    const std::string path = "/ipfs/" + c.String();
    for (const std::string method : {"GET", "HEAD", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + path);
      const std::string ask = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 3; ++i) EXPECT_EQ(configured(RawAnswer(port, ask)), want) << i;
    }
  }
}

TEST_F(GatewayTest, RangesOfAMultiLeafFileReturnExactlyTheirBytes) {
  const std::string data = Pattern(700000);  // three leaves of 256 KiB
  const Cid c = Add(FileOf(data));
  const std::string path = "/ipfs/" + c.String();
  struct Row {
    std::string range;
    int64_t start;
    int64_t length;
  };
  const std::vector<Row> rows = {
      {"bytes=5-9", 5, 5},
      {"bytes=262140-262150", 262140, 11},  // across the first leaf boundary
      {"bytes=600000-", 600000, 100000},
      {"bytes=-7", 699993, 7},
      {"bytes=699999-800000", 699999, 1},
  };
  for (const auto& row : rows) {
    auto r = Get(path, H({{"Range", row.range}}));
    EXPECT_EQ(r.status, 206) << row.range;
    EXPECT_EQ(r.body, data.substr(row.start, row.length)) << row.range;
    EXPECT_EQ(r.header.Get("Content-Range"),
              "bytes " + std::to_string(row.start) + "-" + std::to_string(row.start + row.length - 1) +
                  "/700000")
        << row.range;
  }

  auto multi = Get(path, H({{"Range", "bytes=0-3,500000-500004"}}));
  ASSERT_EQ(multi.status, 206);
  const std::string ctype = multi.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-3/700000\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("\r\n\r\n" + data.substr(0, 4) + "\r\n--"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 500000-500004/700000\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("\r\n\r\n" + data.substr(500000, 5) + "\r\n--"), std::string::npos);

  // Broken ranges get their status; the server goes on serving.
  auto past = Get(path, H({{"Range", "bytes=700000-"}}));
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header.Get("Content-Range"), "bytes */700000");
  EXPECT_EQ(Get(path, H({{"Range", "bytes=9-5"}})).status, 416);
  EXPECT_EQ(Get(path, H({{"Range", "lines=1-2"}})).status, 416);
  auto whole = Get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), data.size());
  EXPECT_TRUE(whole.body == data);
}

// The leaves of a file whose block files the page cache holds are handed on from those files
// (the gateway sends them with sendfile): exactly the file's bytes, for leaves in both forms the
// adder writes (dag-pb leaves of a version 0 add, raw leaves of a version 1 add), and only whole
// leaves; a position inside a leaf is left to Read. With HashOnRead nothing is handed on from a
// file, as the bytes must be hashed on their way out.
TEST_F(GatewayTest, LeavesGoStraightFromTheirBlockFiles) {
  struct Sink final : unixfs::io::FileSink {
    std::string bytes;
    size_t pieces = 0;
    platform::Result<void> WriteFile(int fd, int64_t offset, size_t n) override {
      std::string b(n, '\0');
      EXPECT_EQ(::pread(fd, b.data(), n, offset), static_cast<ssize_t>(n));
      bytes += b;
      ++pieces;
      return {};
    }
  };
  const std::string data = Pattern(3 * 262144 + 1000);
  if (!platform::datastore::FlatfsOffersFiles()) {
    GTEST_SKIP() << "the kernel does not report a file's pages in the page cache: every leaf is read";
  }
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    httpapi::AddSettings s;
    s.CidVersion = version;
    auto added = api->Unixfs().Add(ctx, FileOf(data), s);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    auto open = [&] {
      auto n = api->Unixfs().Get(ctx, httpapi::IpfsPath(added->cid));
      EXPECT_TRUE(n.has_value());
      return std::dynamic_pointer_cast<unixfs::unixfile::ufsFile>(*n);
    };
    auto f = open();
    ASSERT_TRUE(f);
    Sink sink;
    auto sent = f->Reader().SendFile(sink, data.size());
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(*sent, data.size());
    EXPECT_EQ(sink.pieces, 4u);
    EXPECT_TRUE(sink.bytes == data);
    // At the end: nothing more.
    auto more = f->Reader().SendFile(sink, data.size());
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(*more, 0u);

    // A limit short of a leaf hands on the leaves before it; inside a leaf Read goes first.
    auto g = open();
    Sink part;
    EXPECT_EQ(g->Reader().SendFile(part, 262144 + 5).value(), 262144u);
    char buf[10];
    ASSERT_EQ(g->Read(buf, 10).value(), 10u);
    EXPECT_EQ(std::string(buf, 10), data.substr(262144, 10));
    EXPECT_EQ(g->Reader().SendFile(part, data.size()).value(), 0u);
  }
  // With HashOnRead the bytes are read and hashed: nothing comes from a file, Read serves.
  nd->Blockstore->HashOnRead(true);
  auto c = Add(FileOf(data));
  auto n = api->Unixfs().Get(ctx, httpapi::IpfsPath(c));
  ASSERT_TRUE(n.has_value());
  auto f = std::dynamic_pointer_cast<unixfs::unixfile::ufsFile>(*n);
  Sink sink;
  EXPECT_EQ(f->Reader().SendFile(sink, data.size()).value(), 0u);
  auto whole = Get("/ipfs/" + c.String());
  EXPECT_TRUE(whole.body == data);
  nd->Blockstore->HashOnRead(false);
}

TEST_F(GatewayTest, DirectoriesServeTheirIndexOrRedirectToIt) {
  const std::string index = "<html><body>home</body></html>";
  const Cid site = Add(DirOf({{"index.html", FileOf(index)}, {"a.txt", FileOf("aaa")}}));
  const std::string path = "/ipfs/" + site.String();

  auto redirect = Get(path);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header.Get("Location"), path + "/");

  for (const std::string& p : {path + "/", path + "?go-get=1"}) {
    auto r = Get(p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, index) << p;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html") << p;
    EXPECT_EQ(r.header.Get("Etag"), "\"" + site.String() + "\"") << p;
    EXPECT_FALSE(r.header.Has("Cache-Control")) << p;
  }
  // An index.html that is no file cannot be served.
  const Cid odd = Add(DirOf({{"index.html", DirOf({{"x", FileOf("x")}})}}));
  auto notFile = Get("/ipfs/" + odd.String() + "/");
  EXPECT_EQ(notFile.status, 500);
  EXPECT_EQ(notFile.body, "internalWebError: file isn't a regular file\n");

  // A symbolic link is served as one, its target as the body.
  const Cid linked = Add(DirOf({{"link", std::make_shared<files::Symlink>("a.txt")}}));
  auto link = Get("/ipfs/" + linked.String() + "/link");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.header.Get("Content-Type"), "inode/symlink");
  EXPECT_EQ(link.body, "a.txt");

  // A front-end proxy's announced prefix is honoured only when configured.
  auto prefixed = Get(path, H({{"X-Ipfs-Gateway-Prefix", "/gw"}}));
  EXPECT_EQ(prefixed.header.Get("Location"), "/gw" + path + "/");
  auto foreign = Get(path, H({{"X-Ipfs-Gateway-Prefix", "/elsewhere"}}));
  EXPECT_EQ(foreign.header.Get("Location"), path + "/");
}

TEST_F(GatewayTest, ListingEscapesNamesLinksBackAndShowsSizes) {
  const std::string evil = "x\"><script>alert(1).txt";
  const Cid root = Add(DirOf({{evil, FileOf(std::string(1500, 'e'))},
                              {"sub", DirOf({{"deep", DirOf({{"x.txt", FileOf("x")}})}})},
                              {"small.pdf", FileOf("tiny")}}));
  const std::string base = "/ipfs/" + root.String();

  auto page = Get(base + "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.body.find(">x&#34;&gt;&lt;script&gt;alert(1).txt</a>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"" + base + "/x%22%3E%3Cscript%3Ealert%281%29.txt\""),
            std::string::npos)
      << page.body.substr(page.body.find("<table>"));
  EXPECT_NE(page.body.find("Index of " + base + "/"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"" + base + "/\">..</a>"), std::string::npos);  // the root links to itself
  EXPECT_NE(page.body.find(">1.5 kB<"), std::string::npos);
  EXPECT_NE(page.body.find("ipfs-icon ipfs-pdf"), std::string::npos);
  EXPECT_NE(page.body.find("ipfs-icon ipfs-txt"), std::string::npos);
  EXPECT_EQ(page.body.find("class=\"ipfs-hash\""), std::string::npos);  // no hash line under /ipfs/

  // Under an announced prefix the links and the back link begin with it.
  auto prefixed = Get(base + "/sub/", H({{"X-Ipfs-Gateway-Prefix", "/gw"}}));
  EXPECT_NE(prefixed.body.find("href=\"/gw" + base + "/sub/deep\""), std::string::npos);
  EXPECT_NE(prefixed.body.find("href=\"/gw" + base + "/sub/./..\">..</a>"), std::string::npos);
  EXPECT_NE(prefixed.body.find("Index of /gw" + base + "/sub/"), std::string::npos);

  struct Row {
    std::string path;
    std::string backLink;
  };
  for (const Row& row : {Row{base + "/sub/deep/", base + "/sub/deep/./.."},
                         Row{base + "/sub/deep", base + "/sub/deep/.."}}) {
    auto r = Get(row.path);
    ASSERT_EQ(r.status, 200) << row.path;
    EXPECT_NE(r.body.find("href=\"" + row.backLink + "\">..</a>"), std::string::npos) << row.path;
    EXPECT_NE(r.body.find("href=\"" + base + "/sub/deep/x.txt\""), std::string::npos) << row.path;
  }

  // HEAD of a directory without index.html: the headers and no body.
  auto head = Do(readOnly, "HEAD", base + "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Etag"), "\"" + root.String() + "\"");
  EXPECT_EQ(head.header.Get("X-Ipfs-Path"), base + "/");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(GatewayTest, BadRequestsGetTheirStatusAndTheServerGoesOn) {
  const Cid file = Add(FileOf("still here"));
  const std::string good = "/ipfs/" + file.String();
  struct Row {
    std::string method;
    std::string path;
    http::Headers header;
    int status;
    std::string bodyPrefix;
  };
  const std::vector<Row> rows = {
      {"GET", "/ipfs/not-a-cid", {}, 400, "invalid ipfs path: "},
      {"GET", good + "/missing", {}, 404, "ipfs resolve -r " + good + "/missing: no link named"},
      {"GET", "/ipns/nothing-here.com", {}, 404, "ipfs resolve -r /ipns/nothing-here.com: "},
      {"GET", good, H({{"Service-Worker", "script"}}), 400,
       "navigator.serviceWorker: registration is not allowed for this scope"},
      {"POST", good, {}, 405, "Method POST not allowed: read only access"},
      {"PUT", good, {}, 405, "Method PUT not allowed: read only access"},
      {"DELETE", good, {}, 405, "Method DELETE not allowed: read only access"},
      {"PATCH", good, {}, 405, "Method PATCH not allowed: read only access"},
      {"OPTIONS", good, {}, 200, ""},
      // A path that climbs out is sent to its clean form before any handler sees it.
      {"GET", "/ipfs/" + file.String() + "/%2e%2e/%2e%2e/etc", {}, 301, "<a href=\"/etc\">"},
  };
  for (const auto& row : rows) {
    auto r = Do(readOnly, row.method, row.path, row.header);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(row.bodyPrefix)) << row.method << " " << row.path << ": " << r.body;
  }
  // A service worker may register below a root.
  const Cid d = Add(DirOf({{"sw.js", FileOf("self.x=1")}}));
  EXPECT_EQ(Get("/ipfs/" + d.String() + "/sw.js", H({{"Service-Worker", "script"}})).status, 200);
  // A malformed request line is refused by the server, which goes on.
  {
    http::testing::RawConn raw(readOnly);
    ASSERT_TRUE(raw.Send("GET /ipfs/\x01\x02 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(raw.ReadAll().starts_with("HTTP/1.1 400"));
  }
  auto again = Get(good);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "still here");
  // Without a name system a name cannot be resolved: the node is offline for it.
  auto names = nd->Namesys;
  nd->Namesys = nullptr;
  const uint16_t nameless = Start(false);
  nd->Namesys = names;
  auto offline = Do(nameless, "GET", "/ipns/example.com/a");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body,
            "ipfs resolve -r /ipns/example.com/a: this action must be run in online mode, try running "
            "'ipfs daemon' first\n");
  // The writable gateway refuses methods it does not serve with its own text.
  auto patch = Do(writable, "PATCH", good);
  EXPECT_EQ(patch.status, 400);
  EXPECT_EQ(patch.body, "Method PATCH not allowed: bad request for " + good + "\n");
}

TEST_F(GatewayTest, DnslinkHostIsServedFromItsNameWithHostRelativeLinks) {
  const Cid site = Add(DirOf({{"a.txt", FileOf("dnslinked")}, {"docs", DirOf({{"b", DirOf({{"c.txt", FileOf("c")}})}})}}));
  {
    std::lock_guard l(dnsMu);
    dns["_dnslink.example.com."] = "dnslink=/ipfs/" + site.String();
  }
  auto ask = [&](const std::string& host, const std::string& path) {
    http::testing::RawConn raw(readOnly);
    EXPECT_TRUE(raw.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    return raw.ReadAll(10000);
  };
  auto file = ask("example.com", "/a.txt");
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200")) << file;
  EXPECT_TRUE(file.ends_with("\r\n\r\ndnslinked")) << file;
  EXPECT_NE(file.find("X-IPFS-Path: /ipns/example.com/a.txt\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("Suborigin"), std::string::npos);
  EXPECT_EQ(file.find("Cache-Control"), std::string::npos);  // a name may change

  auto listing = ask("example.com:8080", "/docs/b/");
  EXPECT_TRUE(listing.starts_with("HTTP/1.1 200")) << listing;
  EXPECT_NE(listing.find("href=\"/docs/b/c.txt\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("href=\"/docs/\">..</a>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("class=\"ipfs-hash\">Qm"), std::string::npos);  // a name shows its CID

  // One label is no domain, whatever the port: the request stays as it was.
  for (const char* host : {"localhost", "localhost:8080"}) {
    EXPECT_TRUE(ask(host, "/a.txt").starts_with("HTTP/1.1 404")) << host;
  }
  // A domain without a record is left alone as well.
  EXPECT_TRUE(ask("other.com", "/a.txt").starts_with("HTTP/1.1 404"));
}

// What the gateway remembers of a path is used only while the blocks it stands on are stored:
// once any of them is removed (a block removal, a collection of unpinned content), the gateway
// answers exactly as one that never saw the path, and serves the content again once it is
// added back.
TEST_F(GatewayTest, ContentRemovedAfterServingIsNotServedFromMemory) {
  const std::string small = "a small object\n";
  const std::string inner = "inside a folder\n";
  const std::string large = Pattern(700000);  // a root and three leaves
  struct Row {
    std::string name;
    std::string path;
    std::string body;
    // Removes what the row is about.
    std::function<void()> remove;
  };
  auto rmBlock = [this](const Cid& c) {
    return [this, c] {
      auto r = api->Block().Rm(ctx, coreapi::Path{"/ipfs/" + c.String()});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    };
  };
  auto collect = [this] {
    auto r = corerepo::GarbageCollect(*nd, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  };
  auto addAll = [&] {
    const Cid smallCid = Add(FileOf(small));
    const Cid dirCid = Add(DirOf({{"sub", DirOf({{"f.txt", FileOf(inner)}})}}));
    const Cid largeCid = Add(FileOf(large));
    return std::tuple{smallCid, dirCid, largeCid};
  };
  auto [smallCid, dirCid, largeCid] = addAll();
  auto sub = api->ResolvePath(ctx, coreapi::Path{"/ipfs/" + dirCid.String() + "/sub"});
  auto file = api->ResolvePath(ctx, coreapi::Path{"/ipfs/" + dirCid.String() + "/sub/f.txt"});
  ASSERT_TRUE(sub.has_value() && file.has_value());
  const std::string inDir = "/ipfs/" + dirCid.String() + "/sub/f.txt";
  const std::vector<Row> rows = {
      {"a file's own block removed", "/ipfs/" + smallCid.String(), small, rmBlock(smallCid)},
      {"a folder on the way removed", inDir, inner, rmBlock(sub->cid)},
      {"the file at the end removed", inDir, inner, rmBlock(file->cid)},
      {"the root of the path removed", inDir, inner, rmBlock(dirCid)},
      {"a small file collected", "/ipfs/" + smallCid.String(), small, collect},
      {"a large file collected", "/ipfs/" + largeCid.String(), large, collect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    addAll();
    for (int i = 0; i < 3; ++i) {  // the first answer is remembered, the next come from it
      auto r = Get(row.path);
      ASSERT_EQ(r.status, 200);
      ASSERT_TRUE(r.body == row.body);
    }
    row.remove();
    EXPECT_EQ(ExpectAnsweredAsByAFreshGateway(row.path), 404);
    // Added again, the content is served again.
    addAll();
    auto back = Get(row.path);
    EXPECT_EQ(back.status, 200);
    EXPECT_TRUE(back.body == row.body);
  }
}

// A node whose directories are sharded: a directory of many entries is a trie of shard nodes,
// and a path through it reads inner shard nodes besides the root.
class ShardedGatewayTest : public GatewayTest {
 protected:
  void Configure(config::Config& c) override { c.Experimental.ShardingEnabled = true; }
  void TearDown() override {
    GatewayTest::TearDown();
    unixfs::io::UseHAMTSharding = false;  // process-wide, set by the node's construction
  }
};

TEST_F(ShardedGatewayTest, AnInnerShardRemovedAfterServingIsNotServedFromMemory) {
  auto addDir = [this] {
    std::vector<files::DirEntry> entries;
    for (int i = 0; i < 64; ++i) {
      entries.push_back({"entry-" + std::to_string(i) + ".txt", FileOf("entry number " + std::to_string(i) + "\n")});
    }
    return Add(DirOf(std::move(entries)));
  };
  const Cid root = addDir();
  // The root shard's links: two hex digits for a shard below it, the digits and the name for
  // an entry. An entry that sits in an inner shard is reached only through that shard's block.
  auto rootNode = std::dynamic_pointer_cast<platform::ipld::ProtoNode>(api->Dag().Get(ctx, root).value());
  ASSERT_TRUE(rootNode);
  std::optional<Cid> inner;
  std::string name;
  for (const auto& l : rootNode->Links()) {
    if (l.Name.size() != 2) continue;
    auto shard = api->Dag().Get(ctx, l.Cid).value();
    for (const auto& el : shard->Links()) {
      if (el.Name.size() > 2) {
        inner = l.Cid;
        name = el.Name.substr(2);
        break;
      }
    }
    if (inner) break;
  }
  ASSERT_TRUE(inner.has_value()) << "no entry of the directory lies in an inner shard";
  const std::string path = "/ipfs/" + root.String() + "/" + name;
  const std::string body = "entry number " + name.substr(6, name.size() - 10) + "\n";
  for (int i = 0; i < 3; ++i) {  // the first answer is remembered, the next come from it
    auto r = Get(path);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, body);
  }
  auto rm = api->Block().Rm(ctx, coreapi::Path{"/ipfs/" + inner->String()});
  ASSERT_TRUE(rm.has_value()) << rm.error().Text();
  EXPECT_EQ(ExpectAnsweredAsByAFreshGateway(path), 404);
  // Added again, the entry is served again.
  ASSERT_EQ(addDir(), root);
  auto back = Get(path);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, body);
}

// A node with the file store: a no-copy add keeps a file's bytes in the user's file.
class FilestoreGatewayTest : public GatewayTest {
 protected:
  void Configure(config::Config& c) override { c.Experimental.FilestoreEnabled = true; }
};

TEST_F(FilestoreGatewayTest, ASourceFileChangedAfterServingIsNotServedFromMemory) {
  const std::string data = "a small file whose bytes stay where they are\n";
  const std::string source = (dir.path / "kept.txt").string();
  auto write = [&](const std::string& text) { std::ofstream(source, std::ios::binary | std::ios::trunc) << text; };
  struct Row {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"one byte changed",
       [&] {
         std::string changed = data;
         changed[5] ^= 1;
         write(changed);
       }},
      {"the file removed", [&] { std::filesystem::remove(source); }},
  };
  // The file by its own CID, and reached through a directory whose resolution reads the file's
  // block on the way.
  for (const bool inDirectory : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (inDirectory ? ", through a directory" : ""));
      write(data);
      httpapi::AddSettings s;
      s.NoCopy = true;
      std::shared_ptr<files::Node> file = files::ReaderFile::FromString(data, source);
      auto added = api->Unixfs().Add(ctx, inDirectory ? DirOf({{"kept.txt", file}}) : file, s);
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      const std::string path = "/ipfs/" + added->cid.String() + (inDirectory ? "/kept.txt" : "");
      if (!inDirectory) {
        ASSERT_TRUE(nd->Filestore->Manager().Has(added->cid).value());
        ASSERT_FALSE(nd->Filestore->MainBlockstore().Has(added->cid).value());
      }
      for (int i = 0; i < 3; ++i) {
        auto r = Get(path);
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body, data);
      }
      row.change();
      EXPECT_NE(ExpectAnsweredAsByAFreshGateway(path), 200);
      // The file as it was: served again.
      write(data);
      auto back = Get(path);
      EXPECT_EQ(back.status, 200);
      EXPECT_EQ(back.body, data);
    }
  }
}

// A name can point elsewhere at any time: each request under it follows the name as it is then,
// whether by a DNSLink host or by an "/ipns/" path.
TEST_F(GatewayTest, ANameFollowsItsRecordFromOneRequestToTheNext) {
  const Cid first = Add(DirOf({{"a.txt", FileOf("first")}}));
  const Cid second = Add(DirOf({{"a.txt", FileOf("second")}}));
  auto point = [&](const Cid& c) {
    std::lock_guard l(dnsMu);
    dns["_dnslink.example.com."] = "dnslink=/ipfs/" + c.String();
  };
  auto byHost = [&] {
    http::testing::RawConn raw(readOnly);
    EXPECT_TRUE(raw.Send("GET /a.txt HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"));
    return raw.ReadAll(10000);
  };
  for (const auto& [target, body] : {std::pair{first, "first"}, std::pair{second, "second"},
                                     std::pair{first, "first"}}) {
    point(target);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Get("/ipns/example.com/a.txt").body, body);
      EXPECT_TRUE(byHost().ends_with(std::string("\r\n\r\n") + body)) << body;
    }
  }
}

TEST_F(GatewayTest, WritableGatewayStoresEditsAndAnswersWithNewRoots) {
  // POST: the body becomes a file.
  auto post = Do(writable, "POST", "/ipfs/", {}, "hello world\n");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.header.Get("IPFS-Hash"), "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  EXPECT_EQ(post.header.Get("Location"), "/ipfs/QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");

  // PUT below an empty directory makes the parents.
  const Cid empty = Add(DirOf({}));
  auto put = Do(writable, "PUT", "/ipfs/" + empty.String() + "/a/b/c.txt", {}, "first");
  ASSERT_EQ(put.status, 201) << put.body;
  const std::string root1 = put.header.Get("IPFS-Hash");
  EXPECT_EQ(put.header.Get("Location"), "/ipfs/" + root1 + "/a/b/c.txt");
  EXPECT_EQ(Get("/ipfs/" + root1 + "/a/b/c.txt").body, "first");
  EXPECT_EQ(Get("/ipfs/" + empty.String() + "/a").status, 404);  // the old root is untouched

  // PUT over the file replaces it.
  auto replace = Do(writable, "PUT", "/ipfs/" + root1 + "/a/b/c.txt", {}, "second");
  ASSERT_EQ(replace.status, 201) << replace.body;
  const std::string root2 = replace.header.Get("IPFS-Hash");
  EXPECT_NE(root2, root1);
  EXPECT_EQ(Get("/ipfs/" + root2 + "/a/b/c.txt").body, "second");

  // A directory part that names a file is refused.
  auto underFile = Do(writable, "PUT", "/ipfs/" + root2 + "/a/b/c.txt/d", {}, "x");
  EXPECT_GE(underFile.status, 400);
  EXPECT_FALSE(underFile.header.Has("IPFS-Hash"));

  // DELETE answers with the parent under the new root; a missing name is no error.
  auto del = Do(writable, "DELETE", "/ipfs/" + root2 + "/a/b/c.txt");
  ASSERT_EQ(del.status, 201) << del.body;
  const std::string root3 = del.header.Get("IPFS-Hash");
  EXPECT_EQ(del.header.Get("Location"), "/ipfs/" + root3 + "/a/b");
  EXPECT_EQ(Get("/ipfs/" + root3 + "/a/b/c.txt").status, 404);
  auto delTop = Do(writable, "DELETE", "/ipfs/" + root3 + "/nothing");
  EXPECT_EQ(delTop.status, 201);
  EXPECT_EQ(delTop.header.Get("Location"), "/ipfs/" + delTop.header.Get("IPFS-Hash"));
  EXPECT_EQ(delTop.header.Get("IPFS-Hash"), root3);

  // Refusals, with their statuses and texts.
  httpapi::AddSettings raw;
  raw.RawLeaves = true;
  raw.RawLeavesSet = true;
  raw.CidVersion = 1;
  const Cid rawCid = api->Unixfs().Add(ctx, FileOf("raw bytes"), raw).value().cid;
  struct Row {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"PUT", "/ipfs/" + root3, 400, "WritableGateway: empty path\n"},
      {"DELETE", "/ipfs/" + root3 + "/", 400, "WritableGateway: empty path\n"},
      {"PUT", "/ipns/example.com/x", 400,
       "WritableGateway: failed to parse the path: WritableGateway: only ipfs paths supported\n"},
      {"PUT", "/ipfs/" + rawCid.String() + "/x", 400,
       "Cannot read non protobuf nodes through gateway: expected protobuf dag node\n"},
      {"DELETE", "/ipfs/" + rawCid.String() + "/x", 500,
       "Cannot read non protobuf nodes through gateway: expected protobuf dag node\n"},
  };
  for (const auto& row : rows) {
    auto r = Do(writable, row.method, row.path, {}, "body");
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
    EXPECT_EQ(r.body, row.body) << row.method << " " << row.path;
  }
  // The read-only gateway refuses the same POST.
  EXPECT_EQ(Do(readOnly, "POST", "/ipfs/", {}, "hello world\n").status, 405);
}

TEST(GatewayFaults, AFaultIsLoggedAndAnsweredAsAServerErrorAndTheServerGoesOn) {
  auto handler = recoverFaults([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/boom") throw std::runtime_error("broken invariant");
    (void)http::WriteWhole(w, 200, "fine");
  });
  http::Server s(handler);
  ASSERT_TRUE(s.Listen("127.0.0.1", 0).has_value());
  http::Client c;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.Port());
  auto boom = c.Get(base + "/boom");
  ASSERT_TRUE(boom.has_value());
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "internalWebError: broken invariant\n");
  auto fine = c.Get(base + "/fine");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->body, "fine");
  s.Shutdown(1s);
}

// A reader that counts how often it is moved.
class CountingSeekable final : public Seekable {
 public:
  explicit CountingSeekable(std::string d, int* seeks) : d_(std::move(d)), seeks_(seeks) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, d_.size() - std::min(d_.size(), pos_));
    std::memcpy(buf, d_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    ++*seeks_;
    if (whence != 0) return platform::Err("only from the start");
    pos_ = static_cast<size_t>(off);
    return off;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
  int* seeks_;
};

// The gateway's memory of paths stays within its bytes, dropping what was used least recently;
// an entry that would take more than a share of it is never kept.
TEST(GatewayCacheBound, KeepsWhatIsUsedWithinItsBytesAndDropsTheRest) {
  auto entry = [](size_t textBytes) {
    auto e = std::make_shared<GatewayCache::Entry>();
    e->cidText.assign(textBytes, 'x');
    return e;
  };
  const size_t cost = GatewayCache::Cost("/ipfs/p0000", *entry(100));
  const size_t budget = 40 * cost;  // some five entries a shard
  GatewayCache cache(budget);
  cache.Put("/ipfs/hot", entry(100));
  for (int i = 0; i < 2000; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/ipfs/p%04d", i);
    cache.Put(path, entry(100));
    ASSERT_NE(cache.Find("/ipfs/hot"), nullptr) << i;  // used after every write: never the oldest
    ASSERT_LE(cache.Bytes(), budget) << i;
  }
  EXPECT_EQ(cache.Find("/ipfs/p0000"), nullptr);
  EXPECT_NE(cache.Find("/ipfs/p1999"), nullptr);
  EXPECT_GE(cache.Len(), 8u);

  // Replacing an entry counts it once; erasing forgets it.
  const size_t before = cache.Bytes();
  cache.Put("/ipfs/p1999", entry(100));
  EXPECT_EQ(cache.Bytes(), before);
  cache.Erase("/ipfs/p1999");
  EXPECT_EQ(cache.Find("/ipfs/p1999"), nullptr);
  EXPECT_EQ(cache.Bytes(), before - cost);

  cache.Put("/ipfs/huge", entry(budget));
  EXPECT_EQ(cache.Find("/ipfs/huge"), nullptr);
  EXPECT_NE(cache.Find("/ipfs/hot"), nullptr);
}

// A block received in a message of the exchange is a slice of the whole message when it is a
// large part of it. What the cache keeps of such a block's node is its own bytes alone, so
// the bytes the cache counts are the bytes it holds: once the message and every block of it
// are gone, nothing keeps the message's buffer.
// Many threads asking for the entry used last share its shard's lock, beside a thread that
// writes and erases others: each finds it every time, and the bound holds throughout.
TEST(GatewayCacheBound, LookUpsOfTheEntryUsedLastBesideWrites) {
  auto entry = [](size_t textBytes) {
    auto e = std::make_shared<GatewayCache::Entry>();
    e->cidText.assign(textBytes, 'x');
    return e;
  };
  const size_t budget = 40 * GatewayCache::Cost("/ipfs/p0000", *entry(100));
  GatewayCache cache(budget);
  cache.Put("/ipfs/hot", entry(100));
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!cache.Find("/ipfs/hot")) ++missed;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/ipfs/p%04d", i % 500);
    cache.Put(path, entry(100));
    if (i % 3 == 0) cache.Erase(path);
    ASSERT_NE(cache.Find("/ipfs/hot"), nullptr) << i;
    ASSERT_LE(cache.Bytes(), budget) << i;
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(missed.load(), 0);
}

TEST(GatewayCacheBound, ANodeFromAReceivedMessageHoldsOnlyItsOwnBytes) {
  auto leaf = [](char fill, size_t n) {
    return platform::ipld::RawNode(platform::Bytes(n, static_cast<uint8_t>(fill)));
  };
  const std::string text = Pattern(30000);
  auto fileNode = platform::ipld::ProtoNode::WithData(
      platform::unixfs::FilePBData(platform::Bytes(text.begin(), text.end()), text.size()));
  struct Row {
    std::string name;
    platform::ipld::Block block;  // the block the cache is to keep the node of
    platform::ipld::Block other;  // the rest of the message
  };
  const std::vector<Row> rows = {
      {"raw leaf", leaf('r', 30000).AsBlock(), leaf('o', 60000).AsBlock()},
      {"file node", fileNode->AsBlock(), leaf('p', 60000).AsBlock()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = bitswap::message::New(false);
    m->AddBlock(row.block);
    m->AddBlock(row.other);
    const platform::Bytes wire = m->ToProtoV1().Marshal();
    auto owner = std::make_shared<const platform::Bytes>(wire);
    std::weak_ptr<const platform::Bytes> watch = owner;
    GatewayCache cache(8 << 20);
    const std::string path = "/ipfs/" + row.block.Cid().String();
    {
      auto got = bitswap::message::FromNetBuffer(platform::SharedBytes(owner, platform::ByteView(*owner)));
      owner.reset();
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      std::optional<platform::ipld::Block> received;
      for (const auto& b : (*got)->Blocks()) {
        if (b.Cid() == row.block.Cid()) received = b;
      }
      ASSERT_TRUE(received.has_value());
      // The received block shares the message's buffer: without a copy, a node of it would too.
      const uint8_t* lo = watch.lock()->data();
      ASSERT_TRUE(received->RawData().data() >= lo && received->RawData().data() < lo + wire.size());
      auto node = platform::blockstore::DAGService(nullptr).Decode(*received).value();
      auto e = std::make_shared<GatewayCache::Entry>();
      e->cidText = row.block.Cid().String();
      e->file = GatewayCache::StandAlone(*node);
      ASSERT_TRUE(e->file);
      EXPECT_EQ(e->file->Cid(), row.block.Cid());
      EXPECT_TRUE(e->file->RawData() == platform::Bytes(row.block.RawData().begin(), row.block.RawData().end()));
      cache.Put(path, e);
    }
    EXPECT_TRUE(watch.expired()) << "the cache holds the received message's buffer";
    auto kept = cache.Find(path);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(GatewayCache::NodeBytes(*kept->file), row.block.RawData().size());
    EXPECT_EQ(cache.Bytes(), GatewayCache::Cost(path, *kept));
  }
}

TEST(GatewayLazySeeker, ARangeMovesTheReaderOnceAndSeeksAreChecked) {
  int seeks = 0;
  const std::string data = Pattern(100);
  lazySeeker ls(std::make_unique<CountingSeekable>(data, &seeks), 100);
  http::Request req;
  req.method = "GET";
  req.header.Set("Range", "bytes=0-9");
  http::ResponseRecorder w;
  w.Header().Set("Content-Type", "application/octet-stream");
  http::ServeContent(w, req, "", std::nullopt, ls);
  EXPECT_EQ(w.Code(), 206);
  EXPECT_EQ(w.Body(), data.substr(0, 10));
  EXPECT_LE(seeks, 1);

  EXPECT_EQ(ls.Seek(-1, 0).error().Text(), "invalid seek offset");
  EXPECT_EQ(ls.Seek(0, 3).error().Text(), "invalid whence: 3");
  EXPECT_EQ(ls.Seek(-5, 2).value(), 95);
  char buf[16];
  EXPECT_EQ(ls.Read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), data.substr(95));
  EXPECT_EQ(ls.Read(buf, sizeof buf).value(), 0u);  // the end
}

TEST(GatewayListingText, SizesIconsAndUrlEscaping) {
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0 B"}, {9, "9 B"}, {999, "999 B"}, {1500, "1.5 kB"}, {12345, "12 kB"},
      {1000000, "1.0 MB"}, {999999999, "1000 MB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(sizeText(n), want) << n;
  const std::set<std::string> known = {".txt", ".pdf"};
  EXPECT_EQ(iconFromExt("a/b.txt", known), "ipfs-txt");
  EXPECT_EQ(iconFromExt("b.TXT", known), "ipfs-_blank");
  EXPECT_EQ(iconFromExt("noext", known), "ipfs-_blank");
  EXPECT_EQ(urlEscape("/ipfs/Qm/a b?#%.txt"), "/ipfs/Qm/a%20b%3F%23%25.txt");
  EXPECT_EQ(urlEscape("javascript:alert(1)"), "./javascript:alert%281%29");
  // A template that places a value where it cannot be escaped is refused.
  EXPECT_FALSE(ListingTemplate::Parse("<script>{{ .Path }}</script>", {}).has_value());
  EXPECT_FALSE(ListingTemplate::Parse("<a href={{ .Path }}>", {}).has_value());
  EXPECT_FALSE(ListingTemplate::Parse("{{ .Nope }}", {}).has_value());
  EXPECT_FALSE(ListingTemplate::Parse("{{ if .Hash }}", {}).has_value());
  auto t = ListingTemplate::Parse("<a href=\"{{ .BackLink }}\" title=\"{{ .Path }}\">{{ .Path }}</a>", {});
  ASSERT_TRUE(t.has_value());
  listingTemplateData d;
  d.BackLink = "javascript:alert(1)";
  d.Path = "\"><b>";
  EXPECT_EQ((*t)->Execute(d), "<a href=\"#ZgotmplZ\" title=\"&#34;&gt;&lt;b&gt;\">&#34;&gt;&lt;b&gt;</a>");
}

}  // namespace
}  // namespace ipfs::core::corehttp
