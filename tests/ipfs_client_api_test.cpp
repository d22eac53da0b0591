// The client core's IPFS calls against the program's own node: tests/ipfs_run_program runs a
// daemon as a child with IPFS_PATH in a temporary folder and every port chosen by the system;
// the client finds it through the repository's `api` file, as the program does, and every call
// is checked for what the client reads back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/ipfs/api/api_client.h"
#include "ipfs/httpapi/api.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/base58.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using json = nlohmann::ordered_json;
using client::ipfs::api::AddEvent;
using client::ipfs::api::ApiClient;
using namespace std::chrono_literals;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The console program as a child process, killed and reaped when it goes out of scope.
class Child {
 public:
  Child(const fs::path& work, const fs::path& repo, std::vector<std::string> args)
      : out_(work / ("out" + std::to_string(++count_))), err_(out_.string() + ".err") {
    const std::string exe = (fs::current_path() / "tests" / "ipfs_run_program").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("IPFS_PATH", repo.c_str(), 1);
      ::setenv("GOLOG_FILE", (work / "ipfs.log").c_str(), 1);
      if (::chdir(work.c_str()) != 0) _exit(120);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(121);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  int Wait(std::chrono::seconds limit = 180s) {
    int status = -1;
    WaitFor(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          pid_ = -1;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// ---- content identifiers worked out from the block format itself ----
// The expected CIDs are built here from the merkle-DAG and file-system record layouts, so a
// node that chunked, linked or sorted differently from other nodes would not match them.

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void Field(std::string& out, int number, const std::string& bytes) {
  Varint(out, uint64_t(number) << 3 | 2);
  Varint(out, bytes.size());
  out += bytes;
}

struct Block {
  std::string cid;
  uint64_t cumulative = 0;  // the block and every block below it
};

Block FromBytes(const std::string& node, uint64_t below) {
  auto digest = platform::crypto::Sha256(platform::AsBytes(node));
  platform::Bytes mh{0x12, 0x20};
  mh.insert(mh.end(), digest.begin(), digest.end());
  return Block{platform::encoding::Base58Encode(mh), node.size() + below};
}

// A file small enough for one chunk.
Block FileBlock(const std::string& content) {
  std::string data = "\x08\x02";
  Field(data, 2, content);
  data.push_back('\x18');
  Varint(data, content.size());
  std::string node;
  Field(node, 1, data);
  return FromBytes(node, 0);
}

// A folder; the links in name order, as nodes write them.
Block DirBlock(const std::vector<std::pair<std::string, Block>>& links) {
  std::string node;
  uint64_t below = 0;
  for (const auto& [name, b] : links) {
    std::string link;
    auto mh = platform::encoding::Base58Decode(b.cid);
    Field(link, 1, platform::ToString(*mh));
    Field(link, 2, name);
    link.push_back('\x18');
    Varint(link, b.cumulative);
    Field(node, 2, link);
    below += b.cumulative;
  }
  Field(node, 1, std::string("\x08\x01", 2));
  return FromBytes(node, below);
}

class IpfsClientApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::current_path() / "tests" / "ipfs_run_program")) << "run from the build folder";
    repo = dir.path / "data";
  }
  int RunToEnd(std::vector<std::string> args, std::string* err = nullptr) {
    Child r(dir.path, repo, std::move(args));
    int status = r.Wait();
    if (err) *err = r.Out() + r.Err();
    return status;
  }
  void EditConfig(const std::function<void(json&)>& f) {
    json c = json::parse(ReadFile(repo / "config"));
    f(c);
    std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);
  }

  platform::testing::TempDir dir{"ipfsclient"};
  fs::path repo;
};

TEST(IpfsClientBlocks, TheWorkedOutFileBlockIsTheOneEveryNodeGives) {
  // The anchor for the folder CIDs below: the well-known CID of "hello world\n".
  auto b = FileBlock("hello world\n");
  EXPECT_EQ(b.cid, "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o");
  EXPECT_EQ(b.cumulative, 20u);
  EXPECT_EQ(DirBlock({}).cid, "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn");
}

// One online daemon without peers (no bootstrap list, no local discovery): its swarm listens on
// a loopback port chosen by the system, so the calls that need the online node (swarm peers,
// the DHT, publishing a name) run as the program runs them.
TEST_F(IpfsClientApi, EveryCallAgainstTheProgramsOwnNode) {
  std::string err;
  ASSERT_EQ(RunToEnd({"init", "--empty-repo"}, &err), 0) << err;
  EditConfig([](json& c) {
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/tcp/0"});
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
    c["Datastore"]["StorageMax"] = "2GB";
  });
  const std::string peerId = json::parse(ReadFile(repo / "config"))["Identity"]["PeerID"];
  Child d(dir.path, repo, {"daemon"});
  ASSERT_TRUE(WaitFor([&] { return d.Err().find("[ready]") != std::string::npos; })) << d.Out() << d.Err();
  ASSERT_NE(d.Err().find("[ready] ok\n"), std::string::npos) << d.Err();

  auto http = ipfs::httpapi::NewPathApi(repo.string());
  ASSERT_TRUE(http) << http.error().Text();
  ApiClient api(*http);

  // The identity is the repository's.
  auto id = api.Id();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ID, peerId);
  ASSERT_FALSE(id->Addresses.empty());
  for (const auto& a : id->Addresses) {
    EXPECT_EQ(a.rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << a;
    EXPECT_NE(a.find("/p2p/" + peerId), std::string::npos) << a;
  }

  auto peers = api.Peers();
  ASSERT_TRUE(peers) << peers.error().Text();
  EXPECT_TRUE(peers->empty());

  // A file, then a folder with a sub-folder and a name holding two dots that is not a climb.
  const fs::path src = dir.path / "src";
  WriteFile(src / "hello.txt", "hello world\n");
  WriteFile(src / "site" / "hello.txt", "hello world\n");
  WriteFile(src / "site" / "notes..v2.txt", "second file\n");
  WriteFile(src / "site" / "sub" / "deep.txt", std::string(3000, 'd'));
  const Block hello = FileBlock("hello world\n");
  const Block sub = DirBlock({{"deep.txt", FileBlock(std::string(3000, 'd'))}});
  const Block site = DirBlock({{"hello.txt", hello}, {"notes..v2.txt", FileBlock("second file\n")}, {"sub", sub}});

  // The client sends its root without a name, so the node names a single file's root event by
  // its CID and a folder's by the empty name, as other nodes do.
  struct AddCase {
    std::string path, name, cid;
    int64_t bytes;  // the total that progress reaches
  } adds[] = {
      {(src / "hello.txt").string(), hello.cid, hello.cid, 12},
      {(src / "site").string(), "", site.cid, 12 + 12 + 3000},
  };
  for (const auto& c : adds) {
    SCOPED_TRACE(c.path);
    for (bool onlyHash : {true, false}) {
      std::vector<AddEvent> events;
      auto r = api.Add(cc::Background(), c.path, onlyHash, [&](const AddEvent& e) { events.push_back(e); });
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->Path, "/ipfs/" + c.cid);
      EXPECT_EQ((*r)->Name, c.name);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Path, (*r)->Path);
      // Progress events name a file and carry its bytes so far; each file's last one its whole
      // size.
      std::map<std::string, int64_t> lastBytes;
      for (const auto& e : events) {
        if (e.Path.empty()) lastBytes[e.Name] = e.Bytes;
      }
      EXPECT_FALSE(lastBytes.empty());
      int64_t progressed = 0;
      for (const auto& [name, bytes] : lastBytes) progressed += bytes;
      EXPECT_EQ(progressed, c.bytes);
    }
  }

  // An add whose context has ended answers no event and no error.
  {
    auto [ctx, cancel] = cc::WithCancel(cc::Background());
    cancel();
    auto r = api.Add(ctx, (src / "site").string(), false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->has_value());
  }

  // The folder's links.
  auto links = api.LinksCtx(cc::Background(), site.cid);
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[0].Name, "hello.txt");
  EXPECT_EQ((*links)[0].Cid, hello.cid);
  EXPECT_EQ((*links)[0].Size, hello.cumulative);
  EXPECT_EQ((*links)[1].Name, "notes..v2.txt");
  EXPECT_EQ((*links)[2].Name, "sub");
  EXPECT_EQ((*links)[2].Cid, sub.cid);
  EXPECT_EQ((*links)[2].Size, sub.cumulative);

  // Down writes the same bytes back, for a file and for a folder.
  std::ostringstream progress;
  const fs::path got = dir.path / "got";
  fs::create_directories(got);
  auto down = api.Down("/ipfs/" + hello.cid, (got / "hello.txt").string(), &progress);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(ReadFile(got / "hello.txt"), "hello world\n");
  down = api.Down("/ipfs/" + site.cid, (got / "site").string(), &progress);
  ASSERT_TRUE(down) << down.error().Text();
  for (const char* f : {"hello.txt", "notes..v2.txt", "sub/deep.txt"}) {
    EXPECT_EQ(ReadFile(got / "site" / f), ReadFile(src / "site" / f)) << f;
  }
  EXPECT_NE(progress.str().find("下载进度 3024\n"), std::string::npos) << progress.str();
  auto missing = api.Down("/ipfs/" + hello.cid + "/nope", (got / "nope").string(), &progress);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(got / "nope"));

  // The node's own name, published and resolved back.
  auto pub = api.Publish("/ipfs/" + site.cid);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->Name, peerId);
  EXPECT_EQ(pub->Value, "/ipfs/" + site.cid);
  auto resolved = api.ReSolve();
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(*resolved, "/ipfs/" + site.cid);

  // Without peers the DHT finds no one else; the call ends within its limit.
  auto t0 = std::chrono::steady_clock::now();
  auto provs = api.FindProviders(site.cid, 3s);
  ASSERT_TRUE(provs) << provs.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  for (const auto& p : *provs) {
    EXPECT_EQ(platform::encoding::Base58Encode(p.Id), peerId);
  }

  auto repoStat = api.RepoStatus();
  ASSERT_TRUE(repoStat) << repoStat.error().Text();
  EXPECT_EQ(fs::path(repoStat->RepoPath), repo);
  EXPECT_EQ(repoStat->StorageMax, 2000000000u);  // the configured value
  EXPECT_GE(repoStat->NumObjects, 6u);  // the blocks added above
  EXPECT_GT(repoStat->RepoSize, 0u);

  auto bw = api.Bandwidth();
  ASSERT_TRUE(bw) << bw.error().Text();
  EXPECT_GE(bw->total_in, 0);
  EXPECT_GE(bw->total_out, 0);
  EXPECT_GE(bw->rate_in, 0);
  EXPECT_GE(bw->rate_out, 0);

  // The pins: the folder is unpinned once; a second removal is the node's refusal.
  auto pinned = [&](const std::string& cid) {
    auto res = api.Http().Request("pin/ls", {cid}).Option("type", "recursive").Send(cc::Background());
    return res && !res->Error;
  };
  EXPECT_TRUE(pinned(site.cid));
  auto rm = api.PinRm(site.cid, 60s);
  ASSERT_TRUE(rm) << rm.error().Text();
  EXPECT_FALSE(pinned(site.cid));
  EXPECT_TRUE(pinned(hello.cid));
  auto again = api.PinRm(site.cid, 60s);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("not pinned"), std::string::npos) << again.error().Text();
}

}  // namespace
