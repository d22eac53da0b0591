// The resource routes of the built program, driven with curl: the program runs in a fresh folder
// with its single-validator chain node, the chain REST server and the IPFS node, on loopback
// ports chosen at run time. The video is made by ffmpeg; the wallet account is the genesis
// account of the local chain, selected in the client's tables as the account routes would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <map>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/chain/bridge.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
#include "client/util/files/files.h"
#include "client/util/ecode/ecode.h"
#include "client/api/envelope.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace ecode = client::util::ecode;
using namespace std::chrono_literals;
using nlohmann::json;

class Program {
 public:
  explicit Program(fs::path dir) : dir_(std::move(dir)) {}
  ~Program() { Kill(); }
  void Start() {
    const std::string exe = (fs::current_path() / "zuln").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }
  // SIGTERM, then the exit code; -1 when it did not end within 60 s: then what it was doing is
  // printed and it is killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return WaitForChild(pid_, 60s, dir_ / "stderr.txt", dir_ / "stdout.txt");
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

std::string Enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class ResourceRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-res");
    api_ = FreePort();
    rest_ = FreePort();
    ipfs_ = FreePort();
    std::ofstream(dir_->path / "zuln.toml") << "[ports]\n"
                                            << "api = " << api_ << "\n"
                                            << "debug = " << FreePort() << "\n"
                                            << "gateway = " << FreePort() << "\n"
                                            << "ipfs_api = " << ipfs_ << "\n"
                                            << "ipfs_swarm = " << FreePort() << "\n"
                                            << "probe = " << FreePort() << "\n"
                                            << "rpc = " << FreePort() << "\n"
                                            << "rest = " << rest_ << "\n"
                                            << "prometheus = " << FreePort() << "\n"
                                            << "p2p = " << FreePort() << "\n"
                                            << "bittorrent = 0\n"
                                            << "[bittorrent]\n"
                                            << "port_mapping = false\n"
                                            << "[consensus]\n"
                                            << "timeout_propose = \"1s\"\n"
                                            << "timeout_prevote = \"200ms\"\n"
                                            << "timeout_precommit = \"200ms\"\n"
                                            << "timeout_commit = \"300ms\"\n";
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Get("/ping").value("data", "") == "pong"; }, 240s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) { EXPECT_EQ(program_->Stop(), 143); }
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static json Get(const std::string& path_and_query) {
    auto [out, rc] = Shell("curl -s -g --max-time 60 'http://127.0.0.1:" + std::to_string(api_) + path_and_query + "'");
    if (rc != 0 || out.empty()) return json::object();
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  static std::string Info(const ecode::Code& c) { return client::api::InfoText(c.AsError()); }

  static fs::path Find(const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
      if (e.path().filename() == name) return e.path();
    }
    return {};
  }
  // The genesis account's name, address and password as the first start wrote them.
  static std::map<std::string, std::string> Genesis() {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(Find("genesis_account.txt")));
    std::string line;
    while (std::getline(in, line)) {
      const size_t c = line.find(": ");
      if (c != std::string::npos) out[line.substr(0, c)] = line.substr(c + 2);
    }
    return out;
  }

  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline uint16_t api_ = 0, rest_ = 0, ipfs_ = 0;
};

TEST_F(ResourceRoutesTest, PublishOfAnFfmpegVideoWithTheGenesisAccount) {
  // Before any account is selected: a bad page is the parameter error, a good one the account's.
  auto bad = Get("/source/publish/list?page=abc");
  EXPECT_EQ(bad["status"], 0);
  EXPECT_EQ(bad["info"], Info(ecode::InvalidParams));
  EXPECT_EQ(Get("/source/publish/list")["info"], Info(ecode::CurrentAccountErr));

  // Select the genesis account and a download folder in the client's tables.
  fs::create_directories(dir_->path / "downloads");
  auto g = Genesis();
  ASSERT_FALSE(g["address"].empty());
  const fs::path cl = Find(".cl");
  ASSERT_FALSE(cl.empty());
  auto [out, rc] = Shell("sqlite3 '" + cl.string() +
                         "' \"INSERT OR REPLACE INTO config (key, value) VALUES ('download_path', '" +
                         (dir_->path / "downloads").string() + "');\" 2>&1");
  ASSERT_EQ(rc, 0) << out;
  // The first start listed the genesis account among the wallet accounts; the route selects it.
  auto selected = Get("/account/selected?account=" + g["address"]);
  ASSERT_EQ(selected["status"], 1) << selected.dump();
  auto list = Get("/source/publish/list");
  ASSERT_EQ(list["status"], 1) << list.dump();
  EXPECT_EQ(list["data"], json::parse(R"({"per_page":20,"total":0,"data":[]})"));

  // A short video made by ffmpeg, in a folder of its own.
  const fs::path folder = dir_->path / "to-publish";
  fs::create_directories(folder);
  auto [ff, ffrc] = Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 "
                          "-pix_fmt yuv420p -y '" + (folder / "clip.mp4").string() + "' 2>&1");
  ASSERT_EQ(ffrc, 0) << ff;

  // The file tool prices the tree from the chain's count of today's publishes (none: 0.01).
  auto tree = Get("/tools/files_info?abs_path=" + Enc(folder.string()));
  ASSERT_EQ(tree["status"], 1) << tree.dump();
  EXPECT_EQ(tree["data"]["price"], "0.01");
  EXPECT_EQ(tree["data"]["content"][0]["name"], "clip.mp4");
  EXPECT_EQ(tree["data"]["size"], static_cast<int64_t>(fs::file_size(folder / "clip.mp4")));

  // A text file beside the video fails the probe; the folder of the video alone is hashed by the
  // IPFS node without storing it.
  std::ofstream(folder / "notes.txt") << "notes";
  EXPECT_EQ(Get("/source/hash?file=" + Enc(folder.string()))["info"], Info(ecode::FileTypeErr));
  fs::remove(folder / "notes.txt");
  auto job = Get("/source/hash?file=" + Enc(folder.string()));
  ASSERT_EQ(job["status"], 1) << job.dump() << ReadFile(dir_->path / "stderr.txt");
  const std::string id = job["data"];
  json st;
  ASSERT_TRUE(Eventually(
      [&] {
        st = Get("/source/hash/status?hash_id=" + id);
        return st.contains("data") && st["data"]["status"] != 0;
      },
      300s));
  ASSERT_EQ(st["data"]["status"], 1) << st.dump();
  EXPECT_EQ(st["data"]["err"], "");
  // The job holds the folder's identifier, and the node computed it without storing a block.
  auto [cid, cidrc] = Shell("sqlite3 '" + cl.string() + "' \"SELECT hash FROM source_hash WHERE id = '" + id + "';\"");
  ASSERT_EQ(cidrc, 0);
  while (!cid.empty() && (cid.back() == '\n' || cid.back() == '\r')) cid.pop_back();
  ASSERT_GE(cid.size(), 46u) << cid;
  auto [local, lrc] =
      Shell("curl -s --max-time 60 -X POST 'http://127.0.0.1:" + std::to_string(ipfs_) + "/api/v0/refs/local'");
  ASSERT_EQ(lrc, 0);
  EXPECT_EQ(local.find(cid), std::string::npos);

  // The publish checks against the real chain: a wrong password is refused by the chain REST
  // server's key store; the right one passes the sync, registration, balance and price checks and
  // stops at the account's missing publisher binding. Nothing is stored either way.
  const std::string q = "/source/publish?hash_id=" + id +
                        "&price=1&source_name=clip&finish_time=1700000000&publish_time=1700000001&pwd=";
  EXPECT_EQ(Get(q + "wrong")["info"], Info(ecode::PasswordErr));
  EXPECT_EQ(Get(q + Enc(g["password"]))["info"], Info(ecode::PublisherNotFoundErr));
  EXPECT_EQ(Get("/source/publish/list")["data"]["total"], 0);

  // Once the account is bound on the chain, the same publish passes every check. A program that
  // runs a task engine stores the task (listed, the password sealed); one that runs none answers
  // the publish-task error and stores nothing.
  client::chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(rest_);
  client::chain::Bridge bridge(bo);
  auto bound = client::chain::BindAccountSign(bridge, g["address"], "192168515151", "resources", g["name"],
                                              g["password"]);
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_TRUE(Eventually([&] { return client::chain::GetPublisher(bridge, g["address"]).has_value(); }, 120s));
  auto pub = Get(q + Enc(g["password"]));
  if (pub["status"] == 1) {
    auto listed = Get("/source/publish/list");
    ASSERT_EQ(listed["data"]["total"], 1) << listed.dump();
    EXPECT_EQ(listed["data"]["data"][0]["task_id"], pub["data"]);
    EXPECT_EQ(listed["data"]["data"][0]["title"], "clip");
    auto [content, crc] = Shell("sqlite3 '" + cl.string() + "' \"SELECT content FROM task WHERE type = 1;\"");
    ASSERT_EQ(crc, 0);
    EXPECT_NE(content.find("\"raw_data_hash\":\"" + cid + "\""), std::string::npos) << content;
    EXPECT_EQ(content.find(g["password"]), std::string::npos);
  } else {
    EXPECT_EQ(pub["info"], Info(ecode::UploadErr)) << pub.dump();
    EXPECT_EQ(Get("/source/publish/list")["data"]["total"], 0);
  }
  // The wallet password reaches no log line.
  for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && (n == "stderr.txt" || n == "stdout.txt" || e.path().extension() == ".log")) {
      EXPECT_EQ(ReadFile(e.path()).find(g["password"]), std::string::npos) << e.path();
    }
  }
  // A job id that does not exist, and a job still computing, are parameter errors.
  EXPECT_EQ(Get("/source/publish?hash_id=nope&pwd=x")["info"], Info(ecode::InvalidParams));
}

// A resource registered on the chain under the file name "../x.mp4": its download is named
// inside the download folder. A program that runs a task engine stores the task with that path;
// one that runs none stores nothing, and nothing appears outside the folder either way.
TEST_F(ResourceRoutesTest, ADownloadOfAResourceNamedUpTheTreeStaysInTheFolder) {
  auto g = Genesis();
  ASSERT_FALSE(g["address"].empty());
  const fs::path downloads = dir_->path / "downloads-up";
  fs::create_directories(downloads);
  const fs::path cl = Find(".cl");
  ASSERT_FALSE(cl.empty());
  auto [out, rc] = Shell("sqlite3 '" + cl.string() + "' \"DELETE FROM account WHERE account = '" + g["address"] +
                         "'; INSERT INTO account (account, name, nick_name, mnemonic, prompt, tokens, password, "
                         "is_selected) VALUES ('" + g["address"] + "', '" + g["name"] + "', '', '', '', '', '', 1); "
                         "INSERT OR REPLACE INTO config (key, value) VALUES ('download_path', '" +
                         downloads.string() + "');\" 2>&1");
  ASSERT_EQ(rc, 0) << out;

  client::chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(rest_);
  client::chain::Bridge bridge(bo);
  if (!client::chain::GetPublisher(bridge, g["address"])) {
    auto bound = client::chain::BindAccountSign(bridge, g["address"], "192168626262", "resources", g["name"],
                                                g["password"]);
    ASSERT_TRUE(bound) << bound.error().Text();
    ASSERT_TRUE(Eventually([&] { return client::chain::GetPublisher(bridge, g["address"]).has_value(); }, 120s));
  }
  client::chain::CreateCopyrightReq reg;
  reg.account = g["address"];
  reg.key_name = g["name"];
  reg.password = g["password"];
  reg.data_hash = "QmResourceNamedUpTheTree";
  reg.pre_hash = "QmPre";
  reg.resource_type = "1";
  reg.coin = "2kqz";
  reg.name = "up the tree";
  reg.files = client::util::files::Files{false, 10, "../x.mp4", {}};
  reg.size = 10;
  reg.create_time = 1;
  for (int i = 0; i < 32; ++i) reg.res_password += "r5";
  reg.charge_rate = "0.1";
  reg.finish_time = 2;
  reg.publish_time = 3;
  reg.author = "me";
  reg.origin_data_hash = "O-" + reg.data_hash;
  reg.ext = "mp4";
  reg.publish_price = "1kqz";
  auto created = client::chain::CreateCopyright(bridge, reg);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(Eventually([&] {
    auto cp = client::chain::CopyrightQuery(bridge, reg.data_hash);
    return cp && cp->files.name == "../x.mp4";
  }, 120s));

  auto d = Get("/source/download?is_copyright=true&data_hash=" + reg.data_hash);
  if (d["status"] == 1) {
    auto [content, crc] = Shell("sqlite3 '" + cl.string() + "' \"SELECT content FROM task WHERE task_id = '" +
                                d["data"].get<std::string>() + "';\"");
    ASSERT_EQ(crc, 0);
    auto c = json::parse(content);
    EXPECT_EQ(c["download_path"], (downloads / ".._x.mp4").string());
    EXPECT_EQ(c["save_name"], ".._x.mp4");
  } else {
    EXPECT_EQ(d["info"], "task engine not started") << d.dump();
    auto [count, crc] = Shell("sqlite3 '" + cl.string() + "' \"SELECT count(*) FROM task WHERE type = 2;\"");
    ASSERT_EQ(crc, 0);
    EXPECT_EQ(count, "0\n");
  }
  EXPECT_FALSE(fs::exists(dir_->path / "x.mp4"));
  EXPECT_FALSE(fs::exists(downloads.parent_path() / "x.mp4"));
}

TEST_F(ResourceRoutesTest, IpfsLinksListSmallFilesAndExpandLargeOnes) {
  // A folder of a small file and one just over the listing limit, added to the program's IPFS
  // node through its API.
  const fs::path a = dir_->path / "small.mp4";
  const fs::path big = dir_->path / "large.mp4";
  std::ofstream(a) << std::string(1000, 's');
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 44; ++i) {
      chunk[0] = static_cast<char>(i);  // distinct blocks
      out << chunk;
    }
    out << std::string(1 << 20, 'x');
  }
  auto [out, rc] = Shell("curl -s --max-time 120 -X POST -F 'file=@" + a.string() + ";filename=small.mp4' -F 'file=@" +
                         big.string() + ";filename=large.mp4' 'http://127.0.0.1:" + std::to_string(ipfs_) +
                         "/api/v0/add?wrap-with-directory=true&pin=true'");
  ASSERT_EQ(rc, 0) << out;
  std::string root;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("Hash") && j.value("Name", "x").empty()) root = j["Hash"];
  }
  ASSERT_FALSE(root.empty()) << out;
  auto r = Get("/source/ipfs?source_hash=" + root);
  ASSERT_EQ(r["status"], 1) << r.dump();
  const auto& links = r["data"]["link"];
  ASSERT_GT(links.size(), 1u) << r.dump();
  // The large file is replaced by its pieces (unnamed, each far below the limit); the small one is
  // listed by its name.
  bool small = false;
  for (const auto& l : links) {
    EXPECT_NE(l["name"], "large.mp4");
    EXPECT_LE(l["size"].get<uint64_t>(), 45'623'854u);
    if (l["name"] == "small.mp4") small = true;
  }
  EXPECT_TRUE(small) << r.dump();
  EXPECT_TRUE(r["data"]["peers"].is_array());
}

TEST_F(ResourceRoutesTest, InformationOfAnUnknownResource) {
  auto info = Get("/source/info?hash=QmUnknown");
  EXPECT_EQ(info["status"], 0);
  EXPECT_EQ(info["data"]["files"], json::array());
  auto missing = Get("/source/info");
  EXPECT_EQ(missing["info"], "参数错误");
  auto buyers = Get("/hash_buyers?hash=QmUnknown");
  EXPECT_EQ(buyers["data"], json::array());
}

}  // namespace
