#include "client/ipfs/api/api_client.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/util/ecode/ecode.h"
#include "ipfs/httpapi/api.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace client::ipfs::api {
namespace {

namespace http = platform::http;
namespace ecode = client::util::ecode;

// Valid multihashes for CIDs and peer ids.
constexpr const char* kCid = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
constexpr const char* kCid2 = "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH";
constexpr const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";

// A tar archive holding the given entries: name → content, a trailing "/" for a folder, "->"
// in the content for a symbolic link.
std::string MakeTar(const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buf(8 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0644);
    if (name.ends_with("/")) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (content.starts_with("->")) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, content.substr(2).c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, la_int64_t(content.size()));
    }
    archive_write_header(a, e);
    if (!name.ends_with("/") && !content.starts_with("->")) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A stand-in node answering the API's public JSON shapes by command.
class StandIn {
 public:
  StandIn() : server_([this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    client_ = std::make_unique<ApiClient>(
        ::ipfs::httpapi::NewURLApiWithClient("127.0.0.1:" + std::to_string(server_.Port())));
  }
  ~StandIn() { release_ = true; }

  ApiClient& Client() { return *client_; }
  std::string Query(const std::string& path) {
    std::lock_guard l(mu_);
    return queries_[path];
  }

  std::map<std::string, std::string> replies;  // path → JSON body (set before calls)
  std::string tar;
  std::atomic<bool> stall{false};
  std::atomic<bool> release_{false};

 private:
  void Stall() {
    for (int i = 0; i < 6000 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void Serve(http::Request& r, http::ResponseWriter& w) {
    std::string body = r.ReadBody().value_or("");
    {
      std::lock_guard l(mu_);
      queries_[r.path] = r.raw_query;
    }
    const std::string cmd = r.path.substr(std::string("/api/v0/").size());
    if (cmd == "get") {
      w.Header().Set("Content-Type", "application/x-tar");
      (void)w.Write(tar);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    if (cmd == "add") {
      (void)w.Write(std::string(R"({"Name":"f.bin","Bytes":262144})") + "\n");
      (void)w.Flush();
      if (stall) {
        Stall();
        return;
      }
      (void)w.Write(std::string(R"({"Name":"f.bin","Bytes":300000})") + "\n" + R"({"Name":"f.bin","Hash":")" +
                    kCid + R"(","Size":"300014"})" + "\n");
      return;
    }
    if (cmd == "dht/findprovs") {
      (void)w.Write(std::string(R"({"Extra":"","ID":"","Responses":[{"Addrs":["/ip4/10.1.2.3/tcp/4001"],"ID":")") +
                    kPeer + R"("}],"Type":4})" + "\n");
      (void)w.Flush();
      Stall();
      return;
    }
    if (cmd == "pin/rm") {
      Stall();
      return;
    }
    auto it = replies.find(cmd);
    if (it == replies.end()) {
      w.WriteHeader(500);
      (void)w.Write(R"({"Message":"unknown command","Code":0,"Type":"error"})");
      return;
    }
    (void)w.Write(it->second);
  }

  http::Server server_;
  std::unique_ptr<ApiClient> client_;
  std::mutex mu_;
  std::map<std::string, std::string> queries_;
};

TEST(ApiClientTest, SmallCallsReadTheNodesReplies) {
  StandIn node;
  node.replies["id"] = std::string(R"({"ID":")") + kPeer + R"(","Addresses":["/ip4/127.0.0.1/udp/4001/quic"]})";
  node.replies["swarm/peers"] = std::string(R"({"Peers":[{"Addr":"/ip4/1.2.3.4/udp/4001/quic","Peer":")") + kPeer +
                                R"(","Latency":"","Muxer":"","Direction":2,"Streams":null}]})";
  node.replies["repo/stat"] = R"({"RepoSize":1234,"StorageMax":10000000,"NumObjects":7,"RepoPath":"/r","Version":"fs-repo@10"})";
  node.replies["stats/bw"] = R"({"TotalIn":100,"TotalOut":200,"RateIn":12.9,"RateOut":0.99})";
  node.replies["name/publish"] = std::string(R"({"Name":")") + kPeer + R"(","Value":"/ipfs/)" + kCid + "\"}";
  node.replies["name/resolve"] = std::string(R"({"Path":"/ipfs/)") + kCid + "\"}";
  node.replies["object/links"] = std::string(R"({"Hash":")") + kCid + R"(","Links":[{"Name":"a.mp4","Hash":")" +
                                 kCid2 + R"(","Size":42}]})";

  auto id = node.Client().Id();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ID, kPeer);
  EXPECT_EQ(id->Addresses.size(), 1u);
  auto peers = node.Client().Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Peer, kPeer);
  EXPECT_EQ((*peers)[0].Direction, 2);
  auto repo = node.Client().RepoStatus();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->RepoSize, 1234u);
  EXPECT_EQ(repo->NumObjects, 7u);
  EXPECT_EQ(repo->RepoPath, "/r");
  auto bw = node.Client().Bandwidth();
  ASSERT_TRUE(bw);
  EXPECT_EQ(bw->total_in, 100);
  EXPECT_EQ(bw->rate_in, 12);
  EXPECT_EQ(bw->rate_out, 0);
  auto pub = node.Client().Publish(std::string("/ipfs/") + kCid);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->Value, std::string("/ipfs/") + kCid);
  auto resolved = node.Client().ReSolve();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, std::string("/ipfs/") + kCid);
  auto links = node.Client().LinksCtx(platform::concurrency::Background(), kCid);
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Name, "a.mp4");
  EXPECT_EQ((*links)[0].Cid, kCid2);
  EXPECT_EQ((*links)[0].Size, 42u);

  // Unreadable identity replies are JsonUnmarshalErr; a failed call keeps the node's error.
  node.replies["id"] = R"({"ID":12})";
  node.replies["name/resolve"] = R"({"Path":[1]})";
  for (auto r : {node.Client().Id().error(), node.Client().ReSolve().error()}) {
    EXPECT_EQ(ecode::MessageOf(r), ecode::JsonUnmarshalErr.Message());
  }
  // A successful reply whose body is not JSON at all, or is cut or empty, is just as unreadable.
  for (const char* body : {"not json", "{\"ID\":\"Qm", ""}) {
    node.replies["id"] = body;
    node.replies["name/resolve"] = body;
    auto id = node.Client().Id();
    ASSERT_FALSE(id) << body;
    EXPECT_EQ(ecode::MessageOf(id.error()), ecode::JsonUnmarshalErr.Message()) << body << ": " << id.error().Text();
    auto path = node.Client().ReSolve();
    ASSERT_FALSE(path) << body;
    EXPECT_EQ(ecode::MessageOf(path.error()), ecode::JsonUnmarshalErr.Message()) << body << ": " << path.error().Text();
  }
  node.replies.erase("repo/stat");
  auto failed = node.Client().RepoStatus();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("unknown command"), std::string::npos);
}

TEST(ApiClientTest, AddFollowsTheEventsToTheRoot) {
  StandIn node;
  platform::testing::TempDir dir;
  std::ofstream(dir.File("f.bin")) << std::string(300000, 'x');
  std::vector<int64_t> seen;
  auto ev = node.Client().Add(platform::concurrency::Background(), dir.File("f.bin"), true,
                              [&](const AddEvent& e) { seen.push_back(e.Bytes); });
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_TRUE(*ev);
  EXPECT_EQ((*ev)->Path, std::string("/ipfs/") + kCid);
  EXPECT_EQ((*ev)->Size, "300014");
  EXPECT_EQ(seen, (std::vector<int64_t>{262144, 300000, 0}));
  std::string q = node.Query("/api/v0/add");
  for (const char* opt : {"only-hash=true", "pin=true", "progress=true"}) {
    EXPECT_NE(q.find(opt), std::string::npos) << q;
  }
  auto missing = node.Client().Add(platform::concurrency::Background(), dir.File("absent"), false);
  EXPECT_FALSE(missing);
}

TEST(ApiClientTest, AddAnswersNothingWhenTheContextEnds) {
  StandIn node;
  node.stall = true;
  platform::testing::TempDir dir;
  std::ofstream(dir.File("f.bin")) << "data";
  auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
  auto ev = node.Client().Add(ctx, dir.File("f.bin"), false, [&, c = cancel](const AddEvent&) { c(); });
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_FALSE(*ev);
  // A progress callback that throws ends the add too; the failure passes on.
  EXPECT_THROW((void)node.Client().Add(platform::concurrency::Background(), dir.File("f.bin"), false,
                                       [](const AddEvent&) { throw std::runtime_error("progress failed"); }),
               std::runtime_error);
  node.release_ = true;
}

TEST(ApiClientTest, LimitedCallsEndWithTheirLimit) {
  StandIn node;
  node.replies["dag/resolve"] = std::string(R"({"Cid":{"/":")") + kCid + R"("},"RemPath":""})";
  auto provs = node.Client().FindProviders(kCid, std::chrono::milliseconds(5000));
  ASSERT_TRUE(provs) << provs.error().Text();
  ASSERT_EQ(provs->size(), 1u);
  EXPECT_EQ(provs->front().Addrs, (std::vector<std::string>{"/ip4/10.1.2.3/tcp/4001"}));
  EXPECT_EQ(provs->front().Id.size(), 34u);  // sha2-256 multihash
  auto rm = node.Client().PinRm(kCid, std::chrono::milliseconds(500));
  EXPECT_FALSE(rm);
  EXPECT_NE(node.Query("/api/v0/pin/rm").find("recursive=true"), std::string::npos);
  node.release_ = true;
}

TEST(ApiClientTest, DownWritesTheArchiveAndRefusesEscapes) {
  StandIn node;
  platform::testing::TempDir dir;
  node.tar = MakeTar({{std::string(kCid) + "/", ""},
                      {std::string(kCid) + "/a.txt", "alpha"},
                      {std::string(kCid) + "/sub/", ""},
                      {std::string(kCid) + "/sub/b.txt", std::string(3 << 20, 'b')},
                      {std::string(kCid) + "/sub/link", "->../a.txt"}});
  // A link whose target climbs with ".." stops the download there.
  std::ostringstream out;
  auto r = node.Client().Down(std::string("/ipfs/") + kCid, dir.File("save"), &out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("leaving"), std::string::npos) << r.error().Text();

  node.tar = MakeTar({{std::string(kCid) + "/", ""},
                      {std::string(kCid) + "/a.txt", "alpha"},
                      {std::string(kCid) + "/sub/", ""},
                      {std::string(kCid) + "/sub/b.txt", std::string(3 << 20, 'b')},
                      {std::string(kCid) + "/sub/link", "->b.txt"}});
  out.str("");
  r = node.Client().Down(std::string("/ipfs/") + kCid, dir.File("save2"), &out);
  ASSERT_TRUE(r) << r.error().Text();
  std::ifstream a(dir.File("save2/a.txt"));
  std::string text((std::istreambuf_iterator<char>(a)), {});
  EXPECT_EQ(text, "alpha");
  EXPECT_EQ(std::filesystem::file_size(dir.File("save2/sub/b.txt")), size_t(3 << 20));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("save2/sub/link")));
  EXPECT_NE(out.str().find("下载进度 " + std::to_string((3 << 20) + 5)), std::string::npos) << out.str();

  struct Bad {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  Bad bad[] = {
      {"dot-dot", {{std::string(kCid) + "/../../escape.txt", "x"}}},
      {"absolute", {{"/tmp/escape.txt", "x"}}},
      {"absolute link", {{std::string(kCid) + "/l", "->/etc/passwd"}}},
  };
  for (const auto& b : bad) {
    node.tar = MakeTar(b.entries);
    auto res = node.Client().Down(std::string("/ipfs/") + kCid, dir.File("save3/inner"), &out);
    EXPECT_FALSE(res) << b.name;
  }
  // A cut archive is an error, never a crash or a silent success.
  node.tar = MakeTar({{std::string(kCid) + "/big", std::string(100000, 'z')}}).substr(0, 5000);
  EXPECT_FALSE(node.Client().Down(std::string("/ipfs/") + kCid, dir.File("save4"), &out));
  EXPECT_FALSE(std::filesystem::exists(dir.File("escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("save3/inner/l")));

  // A single file: the root entry becomes the save path itself.
  node.tar = MakeTar({{kCid, "single"}});
  ASSERT_TRUE(node.Client().Down(std::string("/ipfs/") + kCid, dir.File("one.txt"), &out));
  std::ifstream one(dir.File("one.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(one)), {}), "single");
}

}  // namespace
}  // namespace client::ipfs::api
