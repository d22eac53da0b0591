// The whole program against hostile local programs: its servers listen on loopback with no
// credential, so any local program can open connections to them. One program runs for the
// suite, with its own folder and ports; each row of the table plays one kind of client against
// it, and after every row the program must still be alive and answering on the local API and on
// the chain's REST port, with no panic in its output. Counts (threads, descriptors) are read
// from /proc; the only times measured are waits with generous limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A blocking connection to 127.0.0.1:port with every read and write bounded; -1 on failure.
Fd Connect(uint16_t port, std::chrono::milliseconds timeout = 10s) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Fd();
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// Reads one answer: the head, then a body of its Content-Length, or up to the close.
Reply ReadReply(int fd) {
  Reply r;
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    in.append(buf, static_cast<size_t>(n));
    head_end = in.find("\r\n\r\n");
  }
  r.head = in.substr(0, head_end);
  if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  r.body = in.substr(head_end + 4);
  std::optional<size_t> length;
  for (size_t at = 0; (at = r.head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(r.head.c_str() + at, "Content-Length:", 15) == 0) {
      length = std::strtoull(r.head.c_str() + at + 15, nullptr, 10);
    }
  }
  if (r.status == 101) return r;
  while (!length || r.body.size() < *length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// One request on a fresh connection. `head_lines` are extra header lines ("Name: value").
Reply Request(uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::string>& head_lines = {}, const std::string& body = {},
              std::chrono::milliseconds timeout = 30s) {
  Fd s = Connect(port, timeout);
  if (s.fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& l : head_lines) has_host = has_host || strncasecmp(l.c_str(), "Host:", 5) == 0;
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& l : head_lines) req += l + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  if (!SendAll(s.fd, req)) return {};
  return ReadReply(s.fd);
}

size_t CountDir(const fs::path& p) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Resident memory of a process in bytes.
size_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The socket.io session id out of a handshake answer.
std::string SidOf(const std::string& body) {
  const size_t at = body.find("\"sid\":\"");
  if (at == std::string::npos) return {};
  const size_t from = at + 7;
  return body.substr(from, body.find('"', from) - from);
}

// Raises this process's descriptor limit so that the test can hold thousands of sockets.
void RaiseOwnDescriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(std::max(lim.rlim_cur, want), lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

class HostileClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    RaiseOwnDescriptorLimit(16384);
    dir_ = new platform::testing::TempDir("zuln-hostile");
    api_ = FreePort();
    rest_ = FreePort();
    debug_ = FreePort();
    std::ofstream(dir_->path / "zuln.toml") << "[ports]\n"
                                            << "api = " << api_ << "\n"
                                            << "debug = " << debug_ << "\n"
                                            << "gateway = " << FreePort() << "\n"
                                            << "ipfs_api = " << FreePort() << "\n"
                                            << "ipfs_swarm = " << FreePort() << "\n"
                                            << "probe = " << FreePort() << "\n"
                                            << "rpc = " << FreePort() << "\n"
                                            << "rest = " << rest_ << "\n"
                                            << "prometheus = " << FreePort() << "\n"
                                            << "p2p = " << FreePort() << "\n"
                                            << "bittorrent = 0\n"
                                            << "[bittorrent]\n"
                                            << "port_mapping = false\n";
    const std::string exe = (fs::current_path() / "zuln").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_->path.c_str()) != 0) _exit(120);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Room for the thousands of connections the rows open, as a user's session would have.
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    ASSERT_TRUE(Eventually([] { return Pong(); }, 300s))
        << "start-up: the local API never answered\n" << ReadFile(dir_->path / "stderr.txt");
    ASSERT_TRUE(Eventually([] { return Request(rest_, "GET", "/node_info").status == 200; }, 300s))
        << "start-up: the chain's REST server never answered\n" << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      EXPECT_EQ(WaitForChild(pid_, 60s, dir_->path / "stderr.txt", dir_->path / "stdout.txt"), 143)
          << "the program did not stop cleanly";
    }
    delete dir_;
    dir_ = nullptr;
  }

  static bool Pong(std::chrono::milliseconds timeout = 30s) {
    auto r = Request(api_, "GET", "/ping", {}, {}, timeout);
    return r.status == 200 && r.body.find("pong") != std::string::npos;
  }
  static bool Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  static size_t Threads() { return CountDir("/proc/" + std::to_string(pid_) + "/task"); }
  static size_t Descriptors() { return CountDir("/proc/" + std::to_string(pid_) + "/fd"); }
  static std::string Stderr() { return FileTail(dir_->path / "stderr.txt", 6000); }

  // What every row ends with: the program runs and serves both of its front doors.
  static void ExpectServing(const std::string& row) {
    ASSERT_TRUE(Alive()) << row << ": the program ended\n" << Stderr();
    EXPECT_TRUE(Eventually([] { return Pong(); }, 60s)) << row << ": /ping no longer answers\n" << Stderr();
    EXPECT_TRUE(Eventually([] { return Request(rest_, "GET", "/node_info").status == 200; }, 60s))
        << row << ": the chain's REST server no longer answers\n" << Stderr();
    EXPECT_EQ(ReadFile(dir_->path / "stderr.txt").find("panic"), std::string::npos) << row << "\n" << Stderr();
  }

  static std::string Handshake() {
    auto r = Request(api_, "GET", "/socket.io/?EIO=3&transport=polling");
    return r.status == 200 ? SidOf(r.body) : std::string();
  }
  static void CloseSession(const std::string& sid) {
    (void)Request(api_, "POST", "/socket.io/?EIO=3&transport=polling&sid=" + sid, {"Content-Type: text/plain"}, "1:1");
  }

  static platform::testing::TempDir* dir_;
  static pid_t pid_;
  static uint16_t api_, rest_, debug_;
};

platform::testing::TempDir* HostileClientsTest::dir_ = nullptr;
pid_t HostileClientsTest::pid_ = -1;
uint16_t HostileClientsTest::api_ = 0;
uint16_t HostileClientsTest::rest_ = 0;
uint16_t HostileClientsTest::debug_ = 0;

std::string UpgradeRequest(uint16_t port, const std::string& sid) {
  return "GET /socket.io/?EIO=3&transport=websocket&sid=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

TEST_F(HostileClientsTest, EveryHostileClientLeavesTheProgramServing) {
  struct Row {
    std::string name;
    std::function<void()> play;
  };
  const std::vector<Row> rows = {
      {"1,000 long polls wait without a thread each",
       [] {
         // Idle figures first, with the program settled.
         std::this_thread::sleep_for(2s);
         const size_t idle_threads = Threads();
         const size_t idle_rss = RssBytes(pid_);
         std::vector<std::string> sids;
         for (int i = 0; i < 1000; ++i) {
           std::string sid = Handshake();
           ASSERT_FALSE(sid.empty()) << "handshake " << i;
           sids.push_back(std::move(sid));
         }
         std::vector<Fd> polls;
         for (const auto& sid : sids) {
           Fd s = Connect(api_, 120s);
           ASSERT_GE(s.fd, 0);
           ASSERT_TRUE(SendAll(s.fd, "GET /socket.io/?EIO=3&transport=polling&sid=" + sid +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
           polls.push_back(std::move(s));
         }
         // Every poll has arrived and waits once the program's thread count no longer moves.
         size_t last = 0, threads = Threads();
         for (int i = 0; i < 20 && threads != last; ++i) {
           std::this_thread::sleep_for(500ms);
           last = threads;
           threads = Threads();
         }
         std::printf("[ figures ] threads idle %zu, with 1,000 waiting polls %zu; rss idle %zu MiB, with polls %zu MiB\n",
                     idle_threads, threads, idle_rss >> 20, RssBytes(pid_) >> 20);
         EXPECT_LE(threads, idle_threads + 32) << "waiting polls hold threads";
         // A poll still answers: one of them gets its session's close.
         CloseSession(sids.front());
         Reply first = ReadReply(polls.front().fd);
         EXPECT_EQ(first.status, 200) << first.head;
         polls.clear();
         for (const auto& sid : sids) CloseSession(sid);
         const bool back = Eventually([&] { return RssBytes(pid_) <= idle_rss + (32u << 20); }, 90s);
         std::printf("[ figures ] rss after the polls closed %zu MiB\n", RssBytes(pid_) >> 20);
         if (!kSanitized) {
           EXPECT_TRUE(back) << "memory of the closed polls was not given back";
         }
       }},
      {"many websocket upgrades on one session",
       [] {
         const std::string sid = Handshake();
         ASSERT_FALSE(sid.empty());
         const size_t before = Descriptors();
         std::vector<Fd> conns;
         for (int i = 0; i < 300; ++i) {
           Fd s = Connect(api_);
           ASSERT_GE(s.fd, 0);
           ASSERT_TRUE(SendAll(s.fd, UpgradeRequest(api_, sid)));
           conns.push_back(std::move(s));
         }
         int upgraded = 0, refused = 0;
         for (auto& c : conns) {
           Reply r = ReadReply(c.fd);
           upgraded += r.status == 101;
           refused += r.status == 400;
         }
         EXPECT_EQ(upgraded, 1) << "one session took several websockets";
         EXPECT_EQ(refused, 299);
         // A refused upgrade stays an HTTP connection of one descriptor, gone with its client.
         EXPECT_LE(Descriptors(), before + conns.size() + 40) << "upgrades cost descriptors of their own";
         conns.clear();
         CloseSession(sid);
         EXPECT_TRUE(Eventually([&] { return Descriptors() <= before + 40; }, 30s))
             << "descriptors left after the clients closed: " << Descriptors() << " (before: " << before << ")";
       }},
      {"2,300 silent connections beside a fresh /ping",
       [] {
         std::vector<Fd> silent;
         for (int i = 0; i < 2300; ++i) {
           Fd s = Connect(api_);
           ASSERT_GE(s.fd, 0) << "connection " << i;
           silent.push_back(std::move(s));
         }
         // More silent connections than the local API's cap (2,200) stay open on this side
         // while /ping is asked: its answer must come while they sit, not once they are gone.
         const auto start = Clock::now();
         const bool pong = Eventually([] { return Pong(10s); }, 120s);
         const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
         std::printf("[ figures ] /ping beside 2,300 silent connections: %lld ms\n",
                     static_cast<long long>(took.count()));
         EXPECT_TRUE(pong) << "no answer to /ping while silent connections sit";
       }},
      {"descriptors exhausted under a lowered limit",
       [] {
         // The program's limit drops to a little above what it holds now; the flood takes the
         // rest, and stays past the log's and the stores' check ticks.
         rlimit old{};
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0);
         // What the program has said of running out so far: the flood below must add to it.
         const auto out_of_descriptors = [] {
           const std::string said = ReadFile(dir_->path / "stderr.txt") + ReadFile(dir_->path / "stdout.txt");
           size_t n = 0;
           for (size_t at = 0; (at = said.find("Too many open files", at)) != std::string::npos; ++at) ++n;
           return n;
         };
         const size_t said_before = out_of_descriptors();
         rlimit tight = old;
         tight.rlim_cur = Descriptors() + 64;
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);
         std::vector<Fd> flood;
         for (int i = 0; i < 400; ++i) {
           Fd s = Connect(api_, 5s);
           if (s.fd >= 0) flood.push_back(std::move(s));
           Fd r = Connect(rest_, 5s);
           if (r.fd >= 0) flood.push_back(std::move(r));
         }
         // Upgrades that need a descriptor more each.
         const std::string sid = Handshake();
         for (int i = 0; i < 50 && !sid.empty(); ++i) {
           Fd s = Connect(api_, 5s);
           if (s.fd >= 0 && SendAll(s.fd, UpgradeRequest(api_, sid))) flood.push_back(std::move(s));
         }
         // The program ran out (an accept loop said so), and the spell then lasts past two of
         // the log's and the stores' check ticks (5 s each): a hold, not a wait for an event.
         const bool ran_out = Eventually([&] { return out_of_descriptors() > said_before; }, 60s);
         std::this_thread::sleep_for(12s);
         const bool alive = Alive();
         flood.clear();
         ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &old, nullptr), 0);
         ASSERT_TRUE(alive) << "the program ended while short of descriptors\n" << Stderr();
         EXPECT_TRUE(ran_out) << "the flood did not exhaust the program's descriptors\n" << Stderr();
         if (!sid.empty()) CloseSession(sid);
       }},
      {"the chain's REST server refuses bad input with 400",
       [] {
         // The program's own genesis account: an address that decodes.
         std::string address;
         {
           std::ifstream in(dir_->path / ".data" / "config" / "genesis_account.txt");
           for (std::string line; std::getline(in, line);) {
             if (line.rfind("address: ", 0) == 0) address = line.substr(9);
           }
         }
         ASSERT_FALSE(address.empty()) << "no genesis account file";
         const std::string negative_gas_price =
             "{\"base_req\":{\"from\":\"" + address +
             "\",\"chain_id\":\"copyright\",\"gas_prices\":[{\"denom\":\"kqz\",\"amount\":\"-1.0\"}]},"
             "\"amount\":[{\"denom\":\"kqz\",\"amount\":\"1\"}]}";
         struct Case {
           std::string method, target, body, text;
         };
         // Coins that are no coins (an amount that is no number), in a simulated transfer.
         const std::string invalid_coins =
             "{\"base_req\":{\"from\":\"" + address +
             "\",\"chain_id\":\"copyright\",\"simulate\":true},"
             "\"amount\":[{\"denom\":\"kqz\",\"amount\":\"x1\"}]}";
         const std::vector<Case> cases = {
             {"GET", "/txs/zzzz", "", "encoding/hex: invalid byte"},
             {"POST", "/bank/accounts/" + address + "/transfers", invalid_coins, "invalid amount"},
             {"GET", "/txs/abc", "", "encoding/hex: odd length hex string"},
             {"POST", "/bank/accounts/" + address + "/transfers", negative_gas_price, "invalid fees or gas prices"},
             {"GET", "/createAccount/a..b/pw1", "", "invalid account name"},
             {"POST", "/mnemonicAccount/alice/pw1", "not a mnemonic at all", "invalid mnemonic"},
             {"GET", "/deleteAccount/nobody-here/pw1", "", "account key not exist"},
             {"GET", "/exportAccount/nobody-here/pw1/pw2", "", "account key not exist"},
             {"GET", "/bank/balances/notanaddress", "", "decoding bech32 failed"},
             {"GET", "/auth/accounts/notanaddress", "", "decoding bech32 failed"},
         };
         for (const auto& c : cases) {
           Reply r = Request(rest_, c.method, c.target, {"Content-Type: application/json"}, c.body);
           EXPECT_EQ(r.status, 400) << c.method << " " << c.target << ": " << r.body;
           EXPECT_NE(r.body.find(c.text), std::string::npos) << c.method << " " << c.target << ": " << r.body;
         }
       }},
      {"two Host fields",
       [] {
         for (uint16_t port : {api_, debug_, rest_}) {
           Reply r = Request(port, "GET", "/ping", {"Host: 127.0.0.1", "Host: evil.example"});
           EXPECT_EQ(r.status, 400) << "port " << port << ": " << r.head;
         }
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.play();
    ExpectServing(row.name);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
