// The local API of the built program, driven from outside with curl (and, for the push channel,
// with the front-end's socket.io client generation under node): the program runs in a fresh
// folder on loopback ports chosen at run time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string type;
  std::string location;
  std::string body;
};

// curl with the given extra arguments against a URL; status, content type, redirect and body.
Reply Curl(const std::string& args, const std::string& url) {
  auto [out, rc] = Shell("curl -s -g --max-time 30 -o - -w '\\n%{http_code} %{content_type}|%{redirect_url}' " + args +
                       " '" + url + "'");
  Reply r;
  const size_t cut = out.rfind('\n');
  if (rc != 0 || cut == std::string::npos) return r;
  r.body = out.substr(0, cut);
  const std::string tail = out.substr(cut + 1);
  r.status = std::atoi(tail.c_str());
  const size_t sp = tail.find(' '), bar = tail.find('|');
  r.type = tail.substr(sp + 1, bar - sp - 1);
  r.location = tail.substr(bar + 1);
  return r;
}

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
  // The exit code, or -1 when the program did not end within the limit: then what it was doing
  // is printed and it is killed.
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, dir_ / "stderr.txt", dir_ / "stdout.txt"); }
  int Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
    return Wait(60s);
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

void WriteSettings(const fs::path& dir, uint16_t api, uint16_t debug) {
  std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                   << "api = " << api << "\n"
                                   << "debug = " << debug << "\n"
                                   << "gateway = " << FreePort() << "\n"
                                   << "ipfs_api = " << FreePort() << "\n"
                                   << "ipfs_swarm = " << FreePort() << "\n"
                                   << "probe = " << FreePort() << "\n"
                                   << "rpc = " << FreePort() << "\n"
                                   << "rest = " << FreePort() << "\n"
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
}

// One program for the whole suite: it takes a while to start and every case only reads or adds
// rows of its own.
class LocalApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-api");
    api_ = FreePort();
    debug_ = FreePort();
    WriteSettings(dir_->path, api_, debug_);
    started_ = static_cast<int64_t>(std::time(nullptr));
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Curl("", Url("/ping")).status == 200; }, 180s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) { EXPECT_EQ(program_->Signal(SIGTERM), 143); }
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Url(const std::string& path, uint16_t port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : api_) + path;
  }
  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline uint16_t api_ = 0, debug_ = 0;
  static inline int64_t started_ = 0;  // Unix seconds just before the program started
};

TEST_F(LocalApiTest, RoutesRedirectsAndNotFound) {
  struct Case {
    std::string args, path;
    int status;
    std::string type, body_or_location;
  };
  const std::string pong = R"({"status":1,"info":"","data":"pong"})";
  const std::vector<Case> cases = {
      {"", "/ping", 200, "application/json", pong},
      {"-X POST -d x=1", "/ping", 200, "application/json", pong},
      {"", "/ping/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"", "/PING", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"", "/block//info", 301, "", Url("/block/info")},
      {"", "/socket.io?EIO=3&transport=polling", 301, "", Url("/socket.io/?EIO=3&transport=polling")},
      {"", "/debug/pprof/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.path);
    auto r = Curl(c.args, Url(c.path));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.location, c.body_or_location);
    } else {
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.body, c.body_or_location);
    }
  }
  auto d = Curl("", Url("/debug/pprof/", debug_));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(Curl("", Url("/debug/vars", debug_)).status, 200);
  EXPECT_EQ(Curl("", Url("/nothing", debug_)).status, 404);
}

TEST_F(LocalApiTest, ContactsAndFollowsInTheOlderReply) {
  const std::string text = "text/plain; charset=utf-8";
  auto list = Curl("", Url("/contracts/list"));
  EXPECT_EQ(list.type, text);
  EXPECT_EQ(list.body, "{\"status\":1,\"info\":\"\",\"data\":[]}\n");
  EXPECT_EQ(Curl("", Url("/interest/switch?publish_id=7")).body, "{\"status\":1,\"info\":\"\",\"data\":\"1\"}\n");
  EXPECT_EQ(Curl("", Url("/interest/switch?publish_id=7")).body, "{\"status\":1,\"info\":\"\",\"data\":\"0\"}\n");
  EXPECT_EQ(Curl("", Url("/interest/status?publish_id=7")).body, "{\"status\":1,\"info\":\"\",\"data\":\"0\"}\n");
  EXPECT_EQ(Curl("", Url("/contracts/save?note=x")).body, "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(Curl("", Url("/contracts/save?note=x")).body, "{\"status\":0,\"info\":\"联系人已存在\",\"data\":\"\"}\n");
  EXPECT_EQ(Curl("-X POST -d account=addr1 -d name=bob", Url("/contracts/save")).body,
            "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(Curl("", Url("/contracts/list?id=abc")).body, "{\"status\":1,\"info\":\"\",\"data\":[]}\n");
  EXPECT_EQ(Curl("", Url("/contracts/list")).body,
            "{\"status\":1,\"info\":\"\",\"data\":[{\"id\":1,\"name\":\"\",\"note\":\"x\",\"account\":\"\"},"
            "{\"id\":2,\"name\":\"bob\",\"note\":\"\",\"account\":\"addr1\"}]}\n");
  EXPECT_EQ(Curl("", Url("/contracts/delete?id=abc")).body,
            "{\"status\":0,\"info\":\"参数错误\",\"data\":\"\"}\n");
  EXPECT_EQ(Curl("", Url("/contracts/delete?id=1")).body, "{\"status\":1,\"info\":\"\",\"data\":\"\"}\n");
  EXPECT_EQ(Curl("", Url("/contracts/list?id=1")).body, "{\"status\":1,\"info\":\"\",\"data\":[]}\n");
}

TEST_F(LocalApiTest, OnlyTheMachineItselfMayDriveIt) {
  struct Case {
    std::string args;
    int status;
  };
  const std::vector<Case> cases = {
      {"-H 'Host: evil.example'", 403},
      {"-H 'Host: evil.example:8000'", 403},
      {"-H 'Origin: http://evil.example'", 403},
      {"-H 'Origin: null'", 403},  // a sandboxed frame of any page
      {"-H 'Origin: http://127.0.0.1:3000'", 200},
      {"-H 'Host: LocalHost:1'", 200},
  };
  for (uint16_t port : {api_, debug_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(port) + " " + c.args);
      auto r = Curl(c.args, Url(port == api_ ? "/ping" : "/debug/pprof/", port));
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "403 forbidden\n");
        EXPECT_EQ(r.type, "text/plain");
      }
    }
  }
  // Cross-origin headers of the push channel name the front-end's origin (a loopback one by
  // default), with credentials.
  auto [out, rc] = Shell("curl -s -D - -o /dev/null -H 'Origin: http://127.0.0.1:3000' '" +
                       Url("/socket.io/?EIO=3&transport=polling") + "'");
  EXPECT_NE(out.find("Access-Control-Allow-Origin: http://127.0.0.1:3000"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Credentials: true"), std::string::npos);
  EXPECT_NE(out.find("Set-Cookie: io="), std::string::npos);
}

TEST_F(LocalApiTest, SystemFiguresAndVideoFinder) {
  auto disks = Curl("", Url("/sys/disk?file_path=/"));
  EXPECT_EQ(disks.body.rfind("{\"status\":1,\"info\":\"\",\"data\":{\"free\":", 0), 0u) << disks.body;
  auto missing = Curl("", Url("/sys/disk?file_path=/no/such/drive"));
  EXPECT_NE(missing.body.find("\"status\":0"), std::string::npos);
  EXPECT_EQ(Curl("", Url("/path/history")).body, R"({"status":1,"info":"","data":[]})");

  // The monitor: mining is off by default (the setting read at start), so its start time is 0;
  // switched on, it is the moment of the switch, and off again 0. Disk figures are never
  // negative.
  auto monitor = nlohmann::json::parse(Curl("", Url("/sys/monitor")).body, nullptr, false);
  ASSERT_EQ(monitor["status"], 1) << monitor.dump();
  EXPECT_EQ(monitor["data"]["start_time"], 0) << monitor.dump();
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_NE(Curl("-d key=mint -d value=true", Url("/config/set")).body.find("\"status\":1"), std::string::npos);
  auto mining = nlohmann::json::parse(Curl("", Url("/sys/monitor")).body, nullptr, false);
  ASSERT_NE(Curl("-d key=mint -d value=false", Url("/config/set")).body.find("\"status\":1"), std::string::npos);
  ASSERT_EQ(mining["status"], 1) << mining.dump();
  const int64_t start = mining["data"]["start_time"];
  EXPECT_GE(start, std::max(before, started_));
  EXPECT_LE(start, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(nlohmann::json::parse(Curl("", Url("/sys/monitor")).body, nullptr, false)["data"]["start_time"], 0);
  for (const auto& [key, value] : monitor["data"]["disk"].items()) {
    if (value.is_number()) { EXPECT_GE(value.get<int64_t>(), 0) << key << " " << monitor.dump(); }
  }
  // The drives offered are real file systems with a size.
  auto drives = nlohmann::json::parse(Curl("", Url("/sys/disk/list")).body, nullptr, false);
  ASSERT_EQ(drives["status"], 1) << drives.dump();
  ASSERT_FALSE(drives["data"].empty()) << drives.dump();
  for (const auto& d : drives["data"]) EXPECT_GT(d["total"].get<uint64_t>(), 0u) << d.dump();
  EXPECT_EQ(Curl("", Url("/path/history/delete?history_id=0")).body, R"({"status":1,"info":"","data":{}})");

  const fs::path videos = dir_->path / "videos";
  fs::create_directories(videos / "sub");
  std::ofstream(videos / "sub" / "Clip.MKV") << "v";
  std::ofstream(videos / "clip.txt") << "t";
  fs::create_directory_symlink(videos, videos / "sub" / "loop");
  const std::string q = "/sys/video/list?path=" + videos.string();
  std::string body;
  ASSERT_TRUE(Eventually([&] {
    body = Curl("", Url(q)).body;
    return body.find("\"status\":1,\"process\":1000") != std::string::npos;
  }, 60s)) << body;
  EXPECT_NE(body.find("\"name\":\"Clip.MKV\""), std::string::npos);
  EXPECT_EQ(body.find("clip.txt"), std::string::npos);
}

TEST_F(LocalApiTest, PushChannelWithTheFrontEndsClient) {
  if (Shell("command -v node >/dev/null && command -v npm >/dev/null").second != 0) {
    GTEST_SKIP() << "node is not installed: the push-channel check with socket.io-client is skipped";
  }
  const fs::path src = fs::path(ZULN_TESTS_DIR) / "socketio";
  const fs::path work = fs::current_path() / "socketio-client";
  fs::create_directories(work);
  for (auto f : {"package.json", "package-lock.json", "push_check.js"}) {
    fs::copy_file(src / f, work / f, fs::copy_options::overwrite_existing);
  }
  if (!fs::exists(work / "node_modules" / "socket.io-client")) {
    auto [out, rc] = Shell("cd '" + work.string() + "' && npm ci --no-audit --no-fund --ignore-scripts 2>&1");
    if (rc != 0) GTEST_SKIP() << "npm could not install the pinned client: " << out;
  }
  for (std::string mode : {"polling", "websocket"}) {
    SCOPED_TRACE(mode);
    auto [out, rc] = Shell("cd '" + work.string() + "' && node push_check.js " + std::to_string(api_) + " " + mode);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"transport\":\"" + mode + "\""), std::string::npos) << out;
  }
}

// With the API's port taken after the start-up check, the start line is logged, then the
// listen error, and the process ends with exit code 0.
TEST(LocalApiStartTest, BusyApiPortEndsTheProcessWithZero) {
  platform::testing::TempDir dir("zuln-api-busy");
  const uint16_t api = FreePort();
  WriteSettings(dir.path, api, FreePort());
  Program p(dir.path);
  p.Start();
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir.path / "stdout.txt").find("chain node started") != std::string::npos; },
                         180s))
      << ReadFile(dir.path / "stderr.txt");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(api);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(p.Wait(120s), 0);
  ::close(fd);
  const std::string err = ReadFile(dir.path / "stderr.txt");
  const size_t started = err.find("api启动成功");
  ASSERT_NE(started, std::string::npos) << err;
  EXPECT_NE(err.find("level=error", started), std::string::npos) << err;
}

}  // namespace
