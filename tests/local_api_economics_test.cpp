// The economics routes of the built program, driven with curl: the program runs in a fresh
// folder with its own single-validator chain and its IPFS node on loopback ports chosen at run
// time; the chain REST server's access log shows which requests reached it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that can be bound now on every interface, drawn below the kernel's range of ports for
// outgoing connections (from 32768): a port the kernel picked could be taken by any client's
// socket of a busy test run before the program listens on it.
uint16_t FreePort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const uint16_t port = static_cast<uint16_t>(pick(rng));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// Runs a shell command; its standard output and exit code.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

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
  int Wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  int Signal(int sig) {
    ::kill(pid_, sig);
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
                                   << "rpc = " << FreePort() << "\n"
                                   << "rest = " << FreePort() << "\n"
                                   << "prometheus = " << FreePort() << "\n"
                                   << "p2p = " << FreePort() << "\n"
                                   << "[consensus]\n"
                                   << "timeout_propose = \"1s\"\n"
                                   << "timeout_prevote = \"200ms\"\n"
                                   << "timeout_precommit = \"200ms\"\n"
                                   << "timeout_commit = \"300ms\"\n";
}

// Occurrences of `needle` in the chain node's log.
size_t CountInLog(const fs::path& dir, const std::string& needle) {
  const std::string text = ReadFile(dir / ".data" / "logs" / "logs.log");
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class LocalApiEconomicsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-econ");
    api_ = FreePort();
    WriteSettings(dir_->path, api_, FreePort());
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Curl("", Url("/ping")).status == 200; }, 180s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) EXPECT_EQ(program_->Signal(SIGTERM), 143);
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(api_) + path; }
  // Selects a wallet account row in the program's own database, as the account routes would.
  static void SelectAccount(const std::string& address) {
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' '" + (dir_->path / ".data" / ".cl").string() +
                           "' \"INSERT INTO account (account, name, nick_name, mnemonic, prompt, tokens, password, "
                           "is_selected) VALUES ('" + address + "', 'e2e', '', '', '', '[]', '', 1)\"");
    ASSERT_EQ(rc, 0) << out;
  }
  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline uint16_t api_ = 0;
};

TEST_F(LocalApiEconomicsTest, APublisherValueThatIsNoNumberNeverReachesTheChain) {
  const std::string route = "queryTopCopyrightListById";
  // A good number reaches the chain REST server and shows in its access log.
  auto good = Curl("", Url("/publisher/top_source_sell?publisher_id=12"));
  ASSERT_EQ(good.status, 200);
  ASSERT_TRUE(Eventually([&] { return CountInLog(dir_->path, route) >= 1; }, 60s)) << good.body;
  const size_t before = CountInLog(dir_->path, route);

  for (const std::string bad : {"../x", "..%2Fx", "12ab", "0"}) {
    SCOPED_TRACE(bad);
    auto r = Curl("", Url("/publisher/top_source_sell?publisher_id=" + bad));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":0,\"info\":\"参数错误\",\"data\":[]}\n");
  }
  // A good request after them: once it is logged, anything the refused ones had sent would be too.
  ASSERT_EQ(Curl("", Url("/publisher/top_source_sell?publisher_id=13")).status, 200);
  ASSERT_TRUE(Eventually([&] { return CountInLog(dir_->path, route) >= before + 1; }, 60s));
  EXPECT_EQ(CountInLog(dir_->path, route), before + 1);
  EXPECT_EQ(CountInLog(dir_->path, "../x"), 0u);
}

TEST_F(LocalApiEconomicsTest, AccountRoutesAndTheRemarkLimit) {
  // The node's own validator figures need no account; the local network's node is a validator.
  auto info = Curl("", Url("/validator/info"));
  EXPECT_NE(info.body.find("\"status\":1"), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("zulnvaloper"), std::string::npos) << info.body;

  const std::string none = "\"info\":\"当前帐号不存在\"";
  EXPECT_NE(Curl("", Url("/staking/mortgage/sum")).body.find(none), std::string::npos);
  EXPECT_EQ(Curl("", Url("/complain/vote?status=1&complainId=x&pwd=p")).body,
            "{\"status\":0,\"info\":\"当前帐号不存在\",\"data\":\"\"}\n");

  SelectAccount("zuln1e2eaccount");
  const std::string form =
      "-X POST -d pub_address=zulnvalconspub1x -d token_name=kqz -d amount=100 -d pwd=p -d name=n "
      "-d authority=a -d site_url=s -d contact=c ";
  auto too_long = Curl(form + "-d remark=" + std::string(3001, 'r'), Url("/validator/create"));
  EXPECT_EQ(too_long.body, "{\"status\":0,\"info\":\"最长3000字\",\"data\":{}}");
  auto at_limit = Curl(form + "-d remark=" + std::string(3000, 'r'), Url("/validator/create"));
  EXPECT_EQ(at_limit.body.find("最长3000字"), std::string::npos) << at_limit.body;
  EXPECT_NE(at_limit.body.find("\"status\":0"), std::string::npos) << at_limit.body;  // the chain refuses it
}

}  // namespace
