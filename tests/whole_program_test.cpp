// The whole program on one machine, driven from outside through its local API as the front-end
// would: it runs in a fresh folder with the chain node and the IPFS node it starts itself, on
// loopback ports chosen at run time and with short consensus time-outs. One account publishes a
// video made by ffmpeg and edits its title and price, a second one finds it by name, downloads it,
// buys it at the price shown and plays it with a stand-in player of ours that checks the player
// signature and decrypts the copy (a player named by a bare name in the working folder; a missing
// one answers its failure). Then the split and the community withdrawal, a delegation against its
// preview, an undelegation of half a kqz in base units, the rewards, a folder of bought
// resources, a complaint through answer, vote and settlement (a short complaint period set for
// the local network, followed by the REST server and shown to the client), sensitive words and
// the mining switch across a restart, and at the end every object read of the rows the program
// wrote. Up to the publish, no log holds a warning or an error. A second test places genesis
// files that no chain can start from and reads the refusal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/client/classify.h"
#include "chain/db/client/tables.h"
#include "client/api/envelope.h"
#include "client/chain/bridge.h"
#include "client/chain/tx.h"
#include "client/util/ecode/ecode.h"
#include "client/util/player/player.h"
#include "client/util/video/video.h"
#include "framework/types/address.h"
#include "platform/sql/database.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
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
  // SIGTERM, then the exit code; -1 when it did not end within 60 s: then what it was doing is
  // printed and it is killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return WaitForChild(pid_, 60s, dir_ / "stderr.txt", dir_ / "stdout.txt");
  }
  // The exit code once the program ends by itself; -1 when it has not within `limit` (then what
  // it was doing is printed and it is killed).
  int Wait(std::chrono::seconds limit) { return WaitForChild(pid_, limit, dir_ / "stderr.txt", dir_ / "stdout.txt"); }
  pid_t Pid() const { return pid_; }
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

// The stand-in player, placed where the program looks for its player. It accepts a file only
// when the signature is the HMAC-SHA256 of "<md5 of the zero-padded first 512 KiB>:<t>:zuln-player"
// keyed with every other character of the password group, and t is within 300 s of its clock;
// then it decrypts the copy (AES-256-CTR over the first 512 KiB, key SHA-256 of the group, counter
// block the first 16 bytes of SHA-256 of the decimal size) into `out` and logs "ok", else it
// logs "bad" and exits 3.
void WritePlayer(const fs::path& exe, const fs::path& log, const fs::path& out) {
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n"
                        "f=\"$1\"; t=''; sig=''; grp=''\n"
                        "for a in \"$@\"; do case \"$a\" in\n"
                        "  --auth_time=*) t=\"${a#--auth_time=}\";;\n"
                        "  --auth_sign=*) sig=\"${a#--auth_sign=}\";;\n"
                        "  --auth_passwd_group=*) grp=\"${a#--auth_passwd_group=}\";;\n"
                        "esac; done\n"
                        "case \"$t\" in ''|*[!0-9]*) echo \"bad $f\" >> " << Quote(log.string()) << "; exit 3;; esac\n"
                        "now=$(date +%s); d=$((now - t)); [ $d -lt 0 ] && d=$((0 - d))\n"
                        "size=$(stat -c %s \"$f\"); lim=524288\n"
                        "if [ \"$size\" -lt \"$lim\" ]; then\n"
                        "  hh=$( { cat \"$f\"; head -c $((lim - size)) /dev/zero; } | md5sum | cut -d' ' -f1)\n"
                        "else hh=$(head -c $lim \"$f\" | md5sum | cut -d' ' -f1); fi\n"
                        "key=$(printf '%s' \"$grp\" | sed 's/\\(.\\)./\\1/g')\n"
                        "want=$(printf '%s' \"$hh:$t:zuln-player\" | openssl dgst -sha256 -hmac \"$key\" | sed 's/^.*= //')\n"
                        "if [ \"$want\" != \"$sig\" ] || [ $d -gt 300 ]; then echo \"bad $f\" >> "
                     << Quote(log.string()) << "; exit 3; fi\n"
                        "k=$(printf '%s' \"$grp\" | sha256sum | cut -c1-64)\n"
                        "iv=$(printf '%s' \"$size\" | sha256sum | cut -c1-32)\n"
                        "o=" << Quote(out.string()) << "\n"
                        "head -c $lim \"$f\" | openssl enc -d -aes-256-ctr -K \"$k\" -iv \"$iv\" > \"$o.part\" || exit 4\n"
                        "tail -c +$((lim + 1)) \"$f\" >> \"$o.part\" && mv \"$o.part\" \"$o\" || exit 4\n"
                        "echo \"ok $f\" >> " << Quote(log.string()) << "; exit 0\n";
  fs::permissions(exe, fs::perms::owner_all);
}

// Holds a program's block production while it lives: its consensus thread goes into a freezer
// control group of its own, while every other thread (the servers, the application's queries)
// runs on. Hold answers false, with the reason, where no freezer can be written here.
class BlocksHeld {
 public:
  // Whether this machine lets the test hold a thread: a writable freezer control group (version 1).
  static bool Available(std::string* why) {
    const fs::path root = "/sys/fs/cgroup/freezer";
    if (!fs::exists(root / "tasks")) return *why = "no freezer control group", false;
    if (::access(root.c_str(), W_OK) != 0) return *why = "the freezer control group is not writable here", false;
    return true;
  }
  bool Hold(pid_t pid, std::string* why) {
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "consensus") tid_ = e.path().filename().string();
    }
    if (tid_.empty()) return *why = "no consensus thread in the program", false;
    const fs::path root = "/sys/fs/cgroup/freezer";
    if (!fs::exists(root / "tasks")) return *why = "no freezer control group", false;
    dir_ = root / ("zuln-blocks-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directory(dir_, ec);
    if (ec) return *why = "cannot make a freezer control group: " + ec.message(), false;
    std::ofstream tasks(dir_ / "tasks");
    if (!(tasks << tid_ << std::flush)) return *why = "cannot move the consensus thread to the freezer", false;
    std::ofstream(dir_ / "freezer.state") << "FROZEN" << std::flush;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_ / "freezer.state");
      std::string state;
      std::getline(in, state);
      if (state == "FROZEN") return true;
      std::this_thread::sleep_for(10ms);
    }
    return *why = "the consensus thread did not freeze", false;
  }
  ~BlocksHeld() {
    if (dir_.empty()) return;
    std::ofstream(dir_ / "freezer.state") << "THAWED" << std::flush;
    if (!tid_.empty()) std::ofstream("/sys/fs/cgroup/freezer/tasks") << tid_ << std::flush;
    for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  std::string tid_;
  fs::path dir_;
};

// The settings of a program of the tests: loopback ports chosen now (`api` and `rest` given),
// short consensus time-outs, the stand-in player by a bare name and the local network's short
// complaint period.
void WriteSettings(const fs::path& dir, uint16_t api, uint16_t rest, std::chrono::seconds complainPeriod,
                   const std::string& playerName) {
  std::ofstream(dir / "zuln.toml") << "[ports]\n"
                                  << "api = " << api << "\n"
                                  << "debug = " << FreePort() << "\n"
                                  << "gateway = " << FreePort() << "\n"
                                  << "ipfs_api = " << FreePort() << "\n"
                                  << "ipfs_swarm = " << FreePort() << "\n"
                                  << "probe = " << FreePort() << "\n"
                                  << "rpc = " << FreePort() << "\n"
                                  << "rest = " << rest << "\n"
                                  << "prometheus = " << FreePort() << "\n"
                                  << "p2p = " << FreePort() << "\n"
                                  << "bittorrent = 0\n"
                                  << "[bittorrent]\n"
                                  << "port_mapping = false\n"
                                  // A bare name: a program of the working folder.
                                  << "[player]\n"
                                  << "path = \"" << playerName << "\"\n"
                                  << "[consensus]\n"
                                  << "timeout_propose = \"1s\"\n"
                                  << "timeout_prevote = \"200ms\"\n"
                                  << "timeout_precommit = \"200ms\"\n"
                                  // Blocks a second apart, the chain's minimum time step:
                                  // closer ones would carry the block time ahead of the
                                  // clock, and the complaint period would end for the chain
                                  // long before it does for the REST server's clock.
                                  << "timeout_commit = \"1s\"\n"
                                  // The local network's complaints are answered,
                                  // voted on and settled within this period.
                                  << "[local_network]\n"
                                  << "complain_period = \"" << complainPeriod.count() << "s\"\n";
}

class WholeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = std::make_unique<platform::testing::TempDir>("zuln-whole");
    api_ = FreePort();
    rest_ = FreePort();
    WriteSettings(dir_->path, api_, rest_, kComplainPeriod, kPlayerName);
    program_ = std::make_unique<Program>(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([&] { return Get("/ping").value("data", "") == "pong"; }, 300s))
        << "start-up: the local API never answered\n" << ReadFile(dir_->path / "stderr.txt");
  }
  void TearDown() override {
    if (program_) {
      EXPECT_EQ(program_->Stop(), 143) << "the program did not stop cleanly";
    }
    program_.reset();
    dir_.reset();
  }

  std::string Url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(api_) + p; }
  static json Parse(const std::string& out) {
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  json Get(const std::string& path_and_query) const {
    auto [out, rc] = Shell("curl -s -g --max-time 60 " + Quote(Url(path_and_query)));
    return rc == 0 ? Parse(out) : json::object();
  }
  json Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) const {
    std::string args;
    for (const auto& [k, v] : form) args += " --data-urlencode " + Quote(k + "=" + v);
    auto [out, rc] = Shell("curl -s -g --max-time 60 -X POST" + args + " " + Quote(Url(path)));
    return rc == 0 ? Parse(out) : json::object();
  }
  fs::path Find(const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
      if (e.path().filename() == name) return e.path();
    }
    return {};
  }
  // One statement against the client file `.cl`, or against the chain's index `.bl`.
  std::string Sql(const std::string& statement, const std::string& file = ".cl") const {
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' " + Quote(Find(file).string()) + " " + Quote(statement));
    return rc == 0 ? Trim(out) : "<sqlite3 failed>";
  }
  std::map<std::string, std::string> Genesis() const {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(Find("genesis_account.txt")));
    for (std::string line; std::getline(in, line);) {
      const size_t c = line.find(": ");
      if (c != std::string::npos) out[line.substr(0, c)] = line.substr(c + 2);
    }
    return out;
  }
  // Follows a task and the tasks it hands on to (status 6 with next_id) until one ends 5; false
  // when one fails (-1) or the limit passes. `seen` holds the last rows read, for the message.
  bool TaskEnds5(const std::string& task_id, std::string& seen, std::chrono::seconds limit) const {
    std::string id = task_id;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string row = Sql("SELECT status, next_id, msg FROM task WHERE task_id = '" + id + "'");
      seen = id + ": " + row;
      const size_t bar = row.find('|');
      const std::string status = row.substr(0, bar);
      if (status == "5") return true;
      if (status == "-1") return false;
      if (status == "6" && bar != std::string::npos) {
        const std::string next = row.substr(bar + 1, row.find('|', bar + 1) - bar - 1);
        if (!next.empty()) id = next;
      }
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  std::string Logs() const {
    return "\n--- stderr ---\n" + ReadFile(dir_->path / "stderr.txt").substr(0, 20000);
  }
  // The lines at warning level or above of every log the program wrote: its standard streams,
  // the client's, the chain's and the IPFS node's log files.
  std::vector<std::string> AlarmingLines() const {
    std::vector<fs::path> files = {dir_->path / "stderr.txt", dir_->path / "stdout.txt"};
    for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.find(".log") != std::string::npos && name != "player.log") {
        files.push_back(e.path());
      }
    }
    std::vector<std::string> out;
    for (const auto& f : files) {
      for (const auto& line : WarningOrErrorLines(ReadFile(f))) out.push_back(f.filename().string() + ": " + line.substr(0, 400));
    }
    return out;
  }

  // Starts the program again in the same folder (after Stop) and waits for its local API.
  void Restart() {
    program_ = std::make_unique<Program>(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([&] { return Get("/ping").value("data", "") == "pong"; }, 300s))
        << "restart: the local API never answered\n" << Logs();
  }

  // Long enough that a loaded machine answers and votes within it, short enough to keep the test
  // in minutes.
  static constexpr std::chrono::seconds kComplainPeriod{45};
  static constexpr const char* kPlayerName = "rev5play";
  std::unique_ptr<platform::testing::TempDir> dir_;
  std::unique_ptr<Program> program_;
  uint16_t api_ = 0, rest_ = 0;
};

// A number that the API writes as a JSON number or as decimal text; NaN for anything else.
double Num(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      const std::string t = v.get<std::string>();
      const double d = std::stod(t, &used);
      if (used == t.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nan("");
}

TEST_F(WholeProgramTest, PublishSearchDownloadBuyAndPlayOnOneMachine) {
  // ---- step 1: the wallets. The genesis account (its key in the chain node's key store) is the
  // creator, selected as the account routes would; a second wallet is created through the API.
  auto g = Genesis();
  ASSERT_FALSE(g["address"].empty()) << "step 1: no genesis account file";
  fs::create_directories(dir_->path / "downloads");
  // The first start lists the genesis account among the client's accounts itself.
  ASSERT_EQ(Sql("SELECT count(1) FROM account WHERE account = '" + g["address"] + "'"), "1")
      << "step 1: the first start did not list the genesis account";
  ASSERT_EQ(Sql("INSERT OR REPLACE INTO config (key, value) VALUES ('download_path', '" +
                (dir_->path / "downloads").string() + "')"),
            "")
      << "step 1: the download folder";
  ASSERT_EQ(Post("/account/selected", {{"account", g["address"]}})["status"], 1) << "step 1: selecting the genesis account";
  const std::string pwdB = "buyer-pass-1";
  auto b = Post("/account/account", {{"name", "buyer"}, {"pwd", pwdB}, {"repwd", pwdB}, {"accept", "true"}});
  ASSERT_EQ(b["status"], 1) << "step 1: wallet creation: " << b.dump();
  const std::string addrB = b["data"];
  ASSERT_EQ(addrB.rfind("zuln1", 0), 0u) << "step 1: " << b.dump();
  ASSERT_EQ(Get("/account/current")["data"]["account"], g["address"]) << "step 1: the creator is not selected";

  // ---- step 2: publish a video of about 2 MiB made by ffmpeg.
  const fs::path folder = dir_->path / "to-publish";
  fs::create_directories(folder);
  const fs::path source = folder / "clip.mp4";
  auto [ff, ffrc] = Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=640x480:rate=25 -t 8 "
                          "-c:v mpeg4 -q:v 2 -pix_fmt yuv420p -fs 2097152 -y " + Quote(source.string()) + " 2>&1");
  ASSERT_EQ(ffrc, 0) << "step 2: ffmpeg: " << ff;
  ASSERT_GT(fs::file_size(source), 1u << 20) << "step 2: the video is too small";
  const std::string source_bytes = ReadFile(source);

  auto bind = Post("/publisher/bind", {{"intro", "whole program"}, {"pwd", g["password"]}});
  ASSERT_EQ(bind["status"], 1) << "step 2: publisher binding: " << bind.dump();
  ASSERT_TRUE(Eventually([&] { return Get("/account/publisher")["status"] == 1; }, 180s))
      << "step 2: the publisher binding never reached the chain" << Logs();

  auto job = Get("/source/hash?file=" + folder.string());
  ASSERT_EQ(job["status"], 1) << "step 2: hash job: " << job.dump();
  const std::string hash_id = job["data"];
  json st;
  ASSERT_TRUE(Eventually([&] {
    st = Get("/source/hash/status?hash_id=" + hash_id);
    return st.contains("data") && st["data"].is_object() && st["data"]["status"] != 0;
  }, 300s)) << "step 2: the hash job never ended: " << st.dump();
  ASSERT_EQ(st["data"]["status"], 1) << "step 2: hash job: " << st.dump();

  const std::string title = "wholeprogramclip";
  const std::string now = std::to_string(std::time(nullptr));
  auto pub = Post("/source/publish", {{"hash_id", hash_id}, {"price", "1"}, {"source_name", title},
                                      {"finish_time", now}, {"publish_time", now}, {"author", "e2e"},
                                      {"publish_price", "1"}, {"pwd", g["password"]}});
  ASSERT_EQ(pub["status"], 1) << "step 2: publish: " << pub.dump();
  const std::string publish_task = pub["data"];
  std::string seen;
  ASSERT_TRUE(TaskEnds5(publish_task, seen, 900s)) << "step 2: the publish task did not end 5: " << seen << Logs();
  // The publish list shows the tasks still running: a finished publish has left it.
  auto listed = Get("/source/publish/list");
  EXPECT_EQ(listed["data"]["total"], 0) << "step 2: publish list: " << listed.dump();

  // ---- step 3: the name search finds it.
  json found;
  std::string data_hash;
  ASSERT_TRUE(Eventually([&] {
    found = Get("/source/search/name?ex_type=0&name=" + title);
    if (found["status"] != 1 || !found["data"]["data"].is_array()) return false;
    for (const auto& r : found["data"]["data"]) {
      if (r.value("name", "") == title) data_hash = r.value("datahash", "");
    }
    return !data_hash.empty();
  }, 180s)) << "step 3: the name search never found the resource: " << found.dump();
  // A first start and a publish on a network of one node are the states the program expects:
  // nothing in any log alarms the user.
  {
    const auto alarming = AlarmingLines();
    std::string shown;
    for (const auto& l : alarming) shown += "\n  " + l;
    EXPECT_TRUE(alarming.empty()) << "step 3: warning or error lines after a healthy start and publish:" << shown;
  }

  // ---- step 3b: the creator edits title and price; every client view shows the new ones.
  json info = Get("/source/info?hash=" + data_hash);
  ASSERT_EQ(info["status"], 1) << "step 3b: resource info: " << info.dump();
  EXPECT_EQ(info["data"]["name"], title) << "step 3b: " << info.dump();
  EXPECT_EQ(Num(info["data"]["price"]), 1.0) << "step 3b: " << info.dump();
  const std::string edited = "wholeprogramedited";
  auto edit = Post("/source/edit", {{"data_hash", data_hash}, {"source_name", edited}, {"price", "2"},
                                    {"charge_rate", info["data"].value("charge_rate", "0.02")}, {"finish_time", now},
                                    {"publish_time", now}, {"author", "e2e"}, {"pwd", g["password"]}});
  ASSERT_EQ(edit["status"], 1) << "step 3b: edit: " << edit.dump();
  ASSERT_TRUE(TaskEnds5(edit["data"].get<std::string>(), seen, 300s)) << "step 3b: the edit task did not end 5: " << seen;
  ASSERT_TRUE(Eventually([&] {
    info = Get("/source/info?hash=" + data_hash);
    return info["data"].is_object() && info["data"].value("name", "") == edited && Num(info["data"]["price"]) == 2.0;
  }, 120s)) << "step 3b: the edit never reached the resource info: " << info.dump() << Logs();
  json byName;
  ASSERT_TRUE(Eventually([&] {
    byName = Get("/source/search/name?ex_type=0&name=" + edited);
    if (byName["status"] != 1 || !byName["data"]["data"].is_array()) return false;
    for (const auto& r : byName["data"]["data"]) {
      if (r.value("datahash", "") == data_hash && r.value("name", "") == edited) return true;
    }
    return false;
  }, 120s)) << "step 3b: the name search never showed the new title: " << byName.dump();
  const double shown = Num(info["data"]["price"]);

  // ---- step 4: the second account, funded by a transfer, downloads it.
  auto tr = Post("/wallet/transfer", {{"from", g["address"]}, {"to", addrB}, {"cc", "kqz"}, {"amo", "100"}, {"fee", "1"},
                                      {"pwd", g["password"]}});
  ASSERT_EQ(tr["status"], 1) << "step 4: transfer: " << tr.dump();
  ASSERT_TRUE(TaskEnds5(tr["data"].get<std::string>(), seen, 300s)) << "step 4: the transfer task did not end 5: " << seen;
  ASSERT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1) << "step 4: selecting the buyer";
  ASSERT_EQ(Get("/account/current")["data"]["account"], addrB) << "step 4";
  auto down = Get("/source/download?is_copyright=true&data_hash=" + data_hash);
  ASSERT_EQ(down["status"], 1) << "step 4: download: " << down.dump();
  const std::string download_task = down["data"];
  ASSERT_TRUE(TaskEnds5(download_task, seen, 600s)) << "step 4: the download task did not end 5: " << seen << Logs();
  const json content = Parse(Sql("SELECT content FROM task WHERE task_id = '" + download_task + "'"));
  const fs::path got = content.value("download_path", "");
  ASSERT_FALSE(got.empty()) << "step 4: task content: " << content.dump();
  fs::path copy;
  if (fs::is_directory(got)) {
    for (const auto& e : fs::recursive_directory_iterator(got)) {
      if (e.is_regular_file() && e.path().extension() == ".cmp4") copy = e.path();
    }
  } else if (fs::is_regular_file(got)) {
    copy = got;
  }
  ASSERT_FALSE(copy.empty()) << "step 4: no encrypted copy under " << got;
  EXPECT_EQ(fs::file_size(copy), source_bytes.size()) << "step 4";
  EXPECT_NE(ReadFile(copy), source_bytes) << "step 4: the downloaded copy is not encrypted";

  // ---- step 6, first half: the stand-in player is in place, and playing is refused before the buy.
  const fs::path player = dir_->path / kPlayerName;
  const fs::path log = dir_->path / "player.log";
  const fs::path played = dir_->path / "played.mp4";
  WritePlayer(player, log, played);
  auto early = Post("/source/open", {{"data_hash", data_hash}, {"file_path", copy.string()}});
  EXPECT_EQ(early["status"], 0) << "step 6: playing before the buy was not refused: " << early.dump();
  EXPECT_EQ(early["info"], client::api::InfoText(client::util::ecode::SourceNotBuyErr.AsError())) << "step 6: " << early.dump();
  EXPECT_FALSE(fs::exists(log)) << "step 6: the player ran before the buy";

  // ---- step 5: the buy; with one IPFS node every block came from the creator.
  EXPECT_EQ(Sql("SELECT contribute_list FROM contribute WHERE data_hash = '" + data_hash + "'"),
            g["address"] + ":1000")
      << "step 5: the download's contribution row";
  auto buy = Post("/source/buy", {{"data_hash", data_hash}, {"pwd", pwdB}});
  ASSERT_EQ(buy["status"], 1) << "step 5: buy: " << buy.dump();
  ASSERT_TRUE(TaskEnds5(buy["data"].get<std::string>(), seen, 300s)) << "step 5: the buy task did not end 5: " << seen;
  // The buyer paid the price the info showed.
  std::string paid;
  ASSERT_TRUE(Eventually([&] {
    paid = Sql("SELECT txhash || '|' || amount FROM trade_infor WHERE tradeType = 'down' AND facc = '" + addrB + "'",
               ".bl");
    return paid.find('|') != std::string::npos;
  }, 120s)) << "step 5: no purchase row: " << paid;
  const std::string buy_tx = paid.substr(0, paid.find('|'));
  EXPECT_EQ(Num(json(paid.substr(paid.find('|') + 1))), shown) << "step 5: the buyer paid another price: " << paid;

  // ---- step 6: a player that is missing answers its failure and logs it; the one of the working
  // folder, named by its bare name, plays, and its output equals the source bytes.
  json open;
  fs::rename(player, dir_->path / "away");
  ASSERT_TRUE(Eventually([&] {
    open = Post("/source/open", {{"data_hash", data_hash}, {"file_path", copy.string()}});
    return open["status"] == 1;
  }, 120s)) << "step 6: playing after the buy: " << open.dump();
  EXPECT_EQ(open["data"]["status"], -1) << "step 6: a missing player was reported as running: " << open.dump();
  EXPECT_NE(open["data"].value("msg", "").find(kPlayerName), std::string::npos) << "step 6: " << open.dump();
  EXPECT_NE(ReadFile(dir_->path / "stderr.txt").find("player start"), std::string::npos)
      << "step 6: the failed start left no log line";
  fs::rename(dir_->path / "away", player);
  ASSERT_TRUE(Eventually([&] {
    open = Post("/source/open", {{"data_hash", data_hash}, {"file_path", copy.string()}});
    return open["status"] == 1;
  }, 120s)) << "step 6: playing after the buy: " << open.dump();
  ASSERT_TRUE(Eventually([&] { return !ReadFile(log).empty(); }, 120s)) << "step 6: the player never ran";
  EXPECT_EQ(ReadFile(log), "ok " + copy.string() + "\n") << "step 6";
  ASSERT_TRUE(Eventually([&] { return fs::exists(played); }, 60s)) << "step 6: no player output";
  EXPECT_TRUE(ReadFile(played) == source_bytes) << "step 6: the player's output differs from the source";

  // ---- step 7: a wrong or stale signature is refused. The group is the chain's record of the
  // resource, read by the creator's publish task; a fresh right signature is accepted, the same
  // file with a changed signature or one over a time 400 s old is not.
  const json pcontent = Parse(Sql("SELECT content FROM task WHERE task_id = '" + publish_task + "'"));
  std::string group;
  if (pcontent.contains("Group") && pcontent["Group"].is_string()) group = pcontent["Group"];
  ASSERT_EQ(group.size(), 64u) << "step 7: no password group in the publish task: " << pcontent.dump();
  auto head = client::util::video::GetHeaderHash(copy.string());
  ASSERT_TRUE(head) << "step 7";
  auto run = [&](int64_t t, const std::string& sign) {
    fs::remove(played);
    return Shell(Quote(player.string()) + " " + Quote(copy.string()) + " --auth_time=" + std::to_string(t) +
                 " --auth_sign=" + sign + " --auth_passwd_group=" + group)
        .second;
  };
  const int64_t t0 = static_cast<int64_t>(std::time(nullptr));
  auto right = client::util::player::CreatePlayerSign(*head, group, t0);
  ASSERT_TRUE(right) << "step 7";
  EXPECT_EQ(run(t0, *right), 0) << "step 7: a right signature was refused";
  std::string wrong = *right;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(run(t0, wrong), 3) << "step 7: a wrong signature was accepted";
  EXPECT_FALSE(fs::exists(played)) << "step 7";
  auto stale = client::util::player::CreatePlayerSign(*head, group, t0 - 400);
  ASSERT_TRUE(stale) << "step 7";
  EXPECT_EQ(run(t0 - 400, *stale), 3) << "step 7: a stale signature was accepted";
  EXPECT_FALSE(fs::exists(played)) << "step 7";

  // ---- step 8: the split. The local network names the genesis account as its community account;
  // the creator, the one serving node and the community are all that account here, so every part
  // of the price goes to it, the community part included.
  const json genesis_doc = Parse(ReadFile(Find("genesis.json")));
  EXPECT_EQ(genesis_doc["app_state"]["distribution"]["params"].value("community_account", ""), g["address"])
      << "step 8: the genesis names another community account";
  std::string parts;
  ASSERT_TRUE(Eventually([&] {
    parts = Sql("SELECT tacc || ' ' || tradeType || ' ' || amount || ' ' || status FROM trade_infor WHERE txhash = '" +
                buy_tx + "' AND tradeType IN ('copyright-share', 'bonus') ORDER BY uid", ".bl");
    return parts.find("bonus") != std::string::npos;
  }, 120s)) << "step 8: the split was never paid: " << parts;
  {
    std::istringstream in(parts);
    double sum = 0;
    for (std::string tacc, type, amount, status; in >> tacc >> type >> amount >> status;) {
      EXPECT_EQ(tacc, g["address"]) << "step 8: a part went elsewhere: " << parts;
      EXPECT_EQ(status, "1") << "step 8: " << parts;
      sum += Num(json(amount));
    }
    EXPECT_NEAR(sum, shown, 1e-9) << "step 8: the parts do not add up to the price: " << parts;
  }
  // The community withdrawal pays that same account and refuses any other.
  client::chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(rest_);
  const client::chain::Bridge chain_rest(bo);
  auto withdraw = [&](const std::string& from, const std::string& name, const std::string& pwd) {
    auto base = client::chain::NewTxBase(chain_rest, from);
    if (!base) return platform::Result<client::chain::TxReply>(std::unexpected(base.error()));
    client::chain::Route route;
    route.pattern = "copyright/distribution/community/rewards";
    route.body = client::chain::Body()
                     .Raw("base_req", base->Json())
                     .Raw("wallet", client::chain::WalletJson(name, pwd))
                     .Done();
    return client::chain::PostTx(chain_rest, std::move(route));
  };
  auto refused = withdraw(addrB, "buyer", pwdB);
  ASSERT_FALSE(refused) << "step 8: another account withdrew the community pool";
  EXPECT_NE(refused.error().Text().find("withdraw source address invalid"), std::string::npos)
      << "step 8: " << refused.error().Text();
  auto withdrawn = withdraw(g["address"], g["name"], g["password"]);
  ASSERT_TRUE(withdrawn) << "step 8: the community withdrawal: " << withdrawn.error().Text();
  std::string outcome;
  ASSERT_TRUE(Eventually([&] {
    outcome = Sql("SELECT status FROM txhash_infor WHERE txhash = '" + withdrawn->txhash + "'", ".bl");
    return !outcome.empty();
  }, 120s)) << "step 8: the community withdrawal never reached a block";
  EXPECT_EQ(outcome, "1") << "step 8: the community withdrawal failed";

  // ---- step 9: staking. The buyer's delegation takes what its preview showed, earns rewards
  // that the reward sums show (for the validator and for every validator), and withdraws them.
  auto genesis_acc = framework::types::AccAddressFromBech32(g["address"]);
  ASSERT_TRUE(genesis_acc) << "step 9";
  const std::string valoper = framework::types::ValAddress(platform::Bytes(genesis_acc->Bytes().begin(),
                                                                            genesis_acc->Bytes().end())).String();
  ASSERT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1) << "step 9: selecting the buyer";
  auto preview = Get("/staking/mortgage/preview?validator_address=" + valoper + "&amount=10");
  ASSERT_EQ(preview["status"], 1) << "step 9: delegation preview: " << preview.dump();
  auto delegate = Post("/staking/mortgage", {{"validator_address", valoper}, {"amount", "10"}, {"pwd", pwdB}});
  ASSERT_EQ(delegate["status"], 1) << "step 9: delegation: " << delegate.dump();
  ASSERT_TRUE(TaskEnds5(delegate["data"].get<std::string>(), seen, 300s)) << "step 9: the delegation did not end 5: " << seen;
  auto detail = Get("/staking/mortgage/detail?validator_address=" + valoper);
  ASSERT_EQ(detail["status"], 1) << "step 9: delegation detail: " << detail.dump();
  EXPECT_EQ(Num(detail["data"]["amount"]), Num(preview["data"]["balance_amount"]))
      << "step 9: the delegation differs from its preview: " << detail.dump() << " " << preview.dump();
  EXPECT_EQ(Num(detail["data"]["shares"]), Num(preview["data"]["balance_shares"]))
      << "step 9: the delegation differs from its preview: " << detail.dump() << " " << preview.dump();
  // Half a kqz back: the sum and the chain REST server's amounts are base units, fraction kept.
  auto redeem = Post("/staking/redeem", {{"validator_address", valoper}, {"amount", "0.5"}, {"pwd", pwdB}});
  ASSERT_EQ(redeem["status"], 1) << "step 9: undelegation: " << redeem.dump();
  ASSERT_TRUE(TaskEnds5(redeem["data"].get<std::string>(), seen, 300s)) << "step 9: the undelegation did not end 5: " << seen;
  json redeemed;
  EXPECT_TRUE(Eventually([&] {
    redeemed = Get("/staking/redeem/sum");
    return redeemed["status"] == 1 && redeemed["data"] == "500000";
  }, 120s)) << "step 9: the undelegation sum: " << redeemed.dump();
  auto restGet = [&](const std::string& path) {
    auto [out, rc] = Shell("curl -s -g --max-time 60 " + Quote("http://127.0.0.1:" + std::to_string(rest_) + path));
    return rc == 0 ? Parse(out) : json::object();
  };
  const json unbonding = restGet("/staking/delegators/" + addrB + "/unbonding_delegations");
  ASSERT_TRUE(unbonding["result"].is_array() && !unbonding["result"].empty()) << "step 9: " << unbonding.dump();
  EXPECT_EQ(unbonding["result"][0]["entries"][0]["initial_balance"], "500000") << "step 9: " << unbonding.dump();
  EXPECT_EQ(unbonding["result"][0]["entries"][0]["balance"], "500000") << "step 9: " << unbonding.dump();
  // Rewards come from the fees of later blocks: a transfer pays one. The genesis account holds
  // nearly all the stake, so its own delegation earns what the test can see; it takes its
  // rewards out and the reward sums show them.
  auto fee_tx = Post("/wallet/transfer", {{"from", addrB}, {"to", g["address"]}, {"cc", "kqz"}, {"amo", "1"},
                                          {"fee", "1"}, {"pwd", pwdB}});
  ASSERT_EQ(fee_tx["status"], 1) << "step 9: transfer: " << fee_tx.dump();
  ASSERT_TRUE(TaskEnds5(fee_tx["data"].get<std::string>(), seen, 300s)) << "step 9: the transfer did not end 5: " << seen;
  ASSERT_EQ(Post("/account/selected", {{"account", g["address"]}})["status"], 1) << "step 9";
  json unreceived;
  double owed = 0;
  ASSERT_TRUE(Eventually([&] {
    unreceived = Get("/staking/reward/unreceived?op_address=" + valoper);
    owed = 0;
    if (unreceived["status"] != 1 || !unreceived["data"].is_array()) return false;
    for (const auto& e : unreceived["data"]) owed = std::max(owed, Num(e["amount"]));
    return owed > 0;
  }, 180s)) << "step 9: the delegation never earned a reward: " << unreceived.dump();
  auto take = Post("/staking/reward", {{"op_address", valoper}, {"pwd", g["password"]}});
  ASSERT_EQ(take["status"], 1) << "step 9: reward withdrawal: " << take.dump();
  ASSERT_TRUE(TaskEnds5(take["data"].get<std::string>(), seen, 300s)) << "step 9: the withdrawal did not end 5: " << seen;
  // The reward sums add up what was withdrawn, for the validator and over every validator.
  json reward;
  ASSERT_TRUE(Eventually([&] {
    reward = Get("/staking/reward/sum?validator_address=" + valoper);
    return reward["status"] == 1 && Num(reward["data"]) > 0;
  }, 120s)) << "step 9: the withdrawn reward was never summed: " << reward.dump();
  auto everyReward = Get("/staking/reward/sum");
  EXPECT_EQ(everyReward["status"], 1) << "step 9: the reward sum over every validator: " << everyReward.dump();
  EXPECT_EQ(Num(everyReward["data"]), Num(reward["data"])) << "step 9: " << everyReward.dump();
  ASSERT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1) << "step 9";

  // ---- step 10: folders. The bought resource, with the uid its listing shows, moves into a new
  // folder of the bought tree; a data hash in its place is refused with a clear error.
  auto dir = Post("/classify/createDir", {{"name", "films"}, {"parent_id", "0"}, {"is_buy", "1"}});
  ASSERT_EQ(dir["status"], 1) << "step 10: folder: " << dir.dump();
  const std::string dir_uid = dir["data"].is_string() ? dir["data"].get<std::string>() : dir["data"].dump();
  auto listing = [&](const std::string& uid) {
    json out = json::array();
    auto l = Get("/classify/queryClassifyAndCopyrightList?uid=" + uid + "&is_buy=1");
    if (l["status"] != 1) return json(nullptr);
    const std::string text = l["data"].value("copyright_list", "");
    return text.empty() ? out : Parse(text);
  };
  json root = listing("0");
  std::string resource_uid;
  for (const auto& r : root.is_array() ? root : json::array()) {
    if (r.value("data_hash", "") == data_hash) resource_uid = r["uid"].dump();
  }
  ASSERT_FALSE(resource_uid.empty()) << "step 10: the bought resource is not listed: " << root.dump();
  auto bad = Post("/classify/moveClassify",
                  {{"to_classify_id", dir_uid}, {"copyright_id", data_hash}, {"is_buy", "1"}});
  EXPECT_EQ(bad["status"], 0) << "step 10: a data hash was taken as a uid: " << bad.dump();
  EXPECT_EQ(bad["info"], "参数错误") << "step 10: " << bad.dump();
  auto move = Post("/classify/moveClassify",
                   {{"to_classify_id", dir_uid}, {"copyright_id", resource_uid}, {"is_buy", "1"}});
  ASSERT_EQ(move["status"], 1) << "step 10: move: " << move.dump();
  json inside = listing(dir_uid);
  ASSERT_TRUE(inside.is_array() && inside.size() == 1) << "step 10: the folder holds: " << inside.dump();
  EXPECT_EQ(inside[0].value("data_hash", ""), data_hash) << "step 10";
  root = listing("0");
  EXPECT_TRUE(root.is_array() && root.empty()) << "step 10: the root still lists it: " << root.dump();

  // ---- step 11: a complaint. The buyer (bound as a publisher, with a delegation that gives its
  // vote weight) complains; the creator refuses; the buyer's vote carries it when the period
  // ends, and the complainant may then ask for the accused node's address.
  auto bindB = Post("/publisher/bind", {{"intro", "complainant"}, {"pwd", pwdB}});
  ASSERT_EQ(bindB["status"], 1) << "step 11: publisher binding: " << bindB.dump();
  ASSERT_TRUE(Eventually([&] { return Get("/account/publisher")["status"] == 1; }, 180s))
      << "step 11: the buyer's binding never reached the chain";
  auto complain = Post("/complain", {{"data_hash", data_hash}, {"author", "someone else"}, {"producer", "studio"},
                                     {"legal_number", "L-1"}, {"legal_time", "2020-01-01"},
                                     {"content", "this is mine"}, {"pwd", pwdB}});
  ASSERT_EQ(complain["status"], 1) << "step 11: complaint: " << complain.dump() << Logs();
  ASSERT_TRUE(TaskEnds5(complain["data"].get<std::string>(), seen, 300s)) << "step 11: the complaint did not end 5: " << seen;
  ASSERT_EQ(Post("/account/selected", {{"account", g["address"]}})["status"], 1) << "step 11";
  json complaint;
  auto findComplaint = [&] {
    auto l = Get("/complain/list?complain_type=1");
    if (l["status"] != 1 || !l["data"]["data"].is_array()) return false;
    for (const auto& c : l["data"]["data"]) {
      if (c.value("complainHash", "") == data_hash) complaint = c;
    }
    return complaint.is_object();
  };
  ASSERT_TRUE(Eventually(findComplaint, 120s)) << "step 11: the accused never saw the complaint";
  // The client counts down from the network's own period.
  auto info11 = Get("/complain/info?tx_hash=" + complaint.value("txhash", ""));
  ASSERT_EQ(info11["status"], 1) << "step 11: complaint info: " << info11.dump();
  EXPECT_EQ(info11["data"]["voteExpireSecond"], kComplainPeriod.count()) << "step 11: " << info11.dump();
  EXPECT_EQ(info11["data"]["complainExpireSecond"], kComplainPeriod.count()) << "step 11: " << info11.dump();
  auto answer = Post("/complain/response", {{"tx_hash", complaint.value("txhash", "")}, {"status", "2"},
                                            {"content", "it is mine"}, {"pwd", g["password"]}});
  ASSERT_EQ(answer["status"], 1) << "step 11: answer: " << answer.dump();
  ASSERT_TRUE(TaskEnds5(answer["data"].get<std::string>(), seen, 300s)) << "step 11: the answer did not end 5: " << seen;
  ASSERT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1) << "step 11";
  ASSERT_TRUE(Eventually([&] {
    complaint = json();
    return findComplaint() && complaint.value("complainStatus", "") == "4";
  }, 120s)) << "step 11: the vote never opened: " << complaint.dump();
  auto vote = Post("/complain/vote", {{"complainId", complaint.value("complainId", "")}, {"status", "0"}, {"pwd", pwdB}});
  ASSERT_EQ(vote["status"], 1) << "step 11: vote: " << vote.dump();
  ASSERT_TRUE(TaskEnds5(vote["data"].get<std::string>(), seen, 300s)) << "step 11: the vote did not end 5: " << seen;
  if (std::string why; !BlocksHeld::Available(&why)) {
    std::printf("[ skipped  ] step 11's vote after the period: %s\n", why.c_str());
  } else {
    // A vote after the period on a complaint still open (no block has settled it yet) is refused
    // by the REST server for the period itself. Block production is held while the clock passes
    // the end of the period, so the complaint stays open however slowly the machine runs.
    const std::string complainId = complaint.value("complainId", "");
    std::unique_ptr<BlocksHeld> held;
    std::string record;
    int rc = -1;
    // Held in the middle of a block, the consensus thread would keep the application from
    // answering queries: then it is let go and held again.
    for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
      held = std::make_unique<BlocksHeld>();
      std::string why;
      ASSERT_TRUE(held->Hold(program_->Pid(), &why)) << "step 11: " << why;
      std::tie(record, rc) = Shell("curl -s -g --max-time 10 " + Quote("http://127.0.0.1:" + std::to_string(rest_) +
                                                                       "/copyright/complainInfor/" + complainId));
    }
    const auto at = record.find("\"responseTime\":\"");
    ASSERT_TRUE(rc == 0 && at != std::string::npos) << "step 11: the complaint's record: " << record;
    const int64_t answered = std::stoll(record.substr(at + 16));
    complaint = json();
    ASSERT_TRUE(findComplaint() && complaint.value("complainStatus", "") == "4")
        << "step 11: the complaint was settled before the period ended: " << complaint.dump();
    // The block time can run ahead of the clock by the blocks' minimum time step.
    const auto periodEnd = std::chrono::system_clock::time_point(std::chrono::seconds(answered + kComplainPeriod.count()));
    ASSERT_LT(periodEnd - std::chrono::system_clock::now(), 600s) << "step 11: the chain's time runs far ahead";
    while (std::chrono::system_clock::now() < periodEnd + 2s) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Post("/account/selected", {{"account", g["address"]}})["status"], 1) << "step 11";
    auto late = Post("/complain/vote", {{"complainId", complainId}, {"status", "1"}, {"pwd", g["password"]}});
    EXPECT_EQ(late["status"], 0) << "step 11: a vote after the period was taken: " << late.dump();
    EXPECT_NE(late.dump().find("current complain has finished"), std::string::npos)
        << "step 11: the late vote was not refused for the period: " << late.dump();
    ASSERT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1) << "step 11";
  }
  ASSERT_TRUE(Eventually([&] {
    complaint = json();
    return findComplaint() && complaint.value("complainStatus", "") == "5";
  }, kComplainPeriod + 180s)) << "step 11: the complaint was never settled for the complainant: " << complaint.dump();
  auto ip = Post("/complain/ip", {{"complainId", complaint.value("complainId", "")}, {"data_hash", data_hash},
                                  {"complain_account", addrB}, {"pwd", pwdB}});
  EXPECT_EQ(ip["status"], 1) << "step 11: the accused node's address: " << ip.dump();

  // ---- step 12: sensitive words and the mining switch (off) are saved and still there after a
  // restart.
  ASSERT_EQ(Post("/config/set", {{"key", "mint"}, {"value", "false"}})["status"], 1) << "step 12: the mining switch";
  auto words = Post("/copyright/sensitive/save", {{"sensitive_words", "wholeprogramforbidden"}, {"status", "1"}});
  EXPECT_EQ(words["status"], 1) << "step 12: saving sensitive words: " << words.dump();
  EXPECT_NE(Get("/copyright/sensitive").dump().find("wholeprogramforbidden"), std::string::npos) << "step 12";
  ASSERT_EQ(program_->Stop(), 143) << "step 12: the program did not stop cleanly";
  ASSERT_NO_FATAL_FAILURE(Restart());
  json kept;
  EXPECT_TRUE(Eventually([&] {
    kept = Get("/copyright/sensitive");
    return kept.dump().find("wholeprogramforbidden") != std::string::npos;
  }, 120s)) << "step 12: the words were lost at the restart: " << kept.dump();
  bool mintOff = false;
  const json config = Get("/config/get");
  for (const auto& c : config["data"]) {
    if (c.value("key", "") == "mint") mintOff = c.value("value", "") == "false";
  }
  EXPECT_TRUE(mintOff) << "step 12: the mining setting";
  auto monitor = Get("/sys/monitor");
  ASSERT_EQ(monitor["status"], 1) << "step 12: " << monitor.dump();
  EXPECT_EQ(monitor["data"]["start_time"], 0) << "step 12: mining runs after a restart with it off: " << monitor.dump();
  ASSERT_EQ(program_->Stop(), 143) << "step 12: the program did not stop cleanly";
  program_.reset();

  // ---- step 13: every object-mapper read of the rows the program wrote itself.
  auto bl = platform::sql::Database::Open(Find(".bl").string());
  auto cl = platform::sql::Database::Open(Find(".cl").string());
  ASSERT_TRUE(bl && cl) << "step 13: the index files";
  namespace bdb = chain::db::blockchain;
  namespace cdb = chain::db::client;
  auto all_copyright = platform::sql::Find<bdb::Copyright>(**bl);
  ASSERT_TRUE(all_copyright) << "step 13: copyright rows: " << all_copyright.error().Text();
  EXPECT_FALSE(all_copyright->empty());
  auto all_complain = platform::sql::Find<bdb::CopyrightComplain>(**bl);
  ASSERT_TRUE(all_complain) << "step 13: copyright_complain rows: " << all_complain.error().Text();
  EXPECT_FALSE(all_complain->empty());
  auto all_trade = platform::sql::Find<bdb::TradeInfor>(**bl);
  ASSERT_TRUE(all_trade) << "step 13: trade_infor rows: " << all_trade.error().Text();
  EXPECT_FALSE(all_trade->empty());
  auto all_folders = platform::sql::Find<cdb::CopyrightyClassify>(**cl);
  ASSERT_TRUE(all_folders) << "step 13: folder rows: " << all_folders.error().Text();
  EXPECT_EQ(all_folders->size(), 2u) << "step 13: one folder and one placement";
  for (const auto& c : *all_copyright) {
    SCOPED_TRACE("copyright row " + std::to_string(c.Uid));
    EXPECT_TRUE(bdb::QueryCopyrightByUid(**bl, c.Uid));
    EXPECT_TRUE(bdb::QueryCopyrightByDataHashAndCreator(**bl, c.DataHash, c.Creator));
    if (c.Status == 1) { EXPECT_TRUE(bdb::QueryCopyrightByDataHash(**bl, c.DataHash)); }
    if (!c.OriginDataHash.empty()) { EXPECT_TRUE(bdb::QueryCopyrightByOriginDataHash(**bl, c.OriginDataHash)); }
  }
  auto mine = bdb::QueryCopyrightByDataHash(**bl, data_hash);
  ASSERT_TRUE(mine) << "step 13: " << mine.error().Text();
  EXPECT_EQ(mine->Title, edited) << "step 13";
  for (const auto& c : *all_complain) {
    EXPECT_TRUE(bdb::QueryComplainByTxhash(**bl, c.Txhash)) << "step 13: complaint " << c.Uid;
  }
  for (const auto& f : *all_folders) {
    SCOPED_TRACE("folder row " + std::to_string(f.Uid));
    EXPECT_TRUE(cdb::QueryClassifyById(**cl, f.Uid));
    EXPECT_TRUE(cdb::QueryClassifyByIdOf(**cl, f.Uid, f.Account));
    if (f.IsDir == 0) { EXPECT_TRUE(cdb::QueryClassifyByIdAndCopyrightId(**cl, f.ParentId, f.CopyrightUid, f.Account)); }
    EXPECT_TRUE(cdb::QueryClassifyListByParentId(**cl, f.Account, f.ParentId, f.IsBuy));
  }
  const bdb::Page page{0, 100};
  const auto order = bdb::ResourceOrder::kDownloadNum;
  EXPECT_TRUE(cdb::QueryCopyrightByClassify(**cl, **bl, addrB, order, std::stoll(dir_uid), page, 1));
  EXPECT_TRUE(cdb::QueryBuyCopyrightNotInClassify(**cl, **bl, addrB, order, page, 1));
  EXPECT_TRUE(cdb::QueryCopyrightNotInClassify(**cl, **bl, g["address"], order, page, 0));
}

// A genesis file that no chain can start from stops the first start before any block, naming
// the fault, and the program ends with exit code 1: a negative complaint period (which the
// chain's initialisation would raise on) and a community account that is no address (which
// would make every split purchase fail). The files are the genesis of the program's own first
// start, each changed in one value, placed as an operator who joins a network places one.
TEST(WholeProgramGenesis, FaultsOfAPlacedGenesisStopTheFirstStart) {
  ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
  platform::testing::TempDir made("zuln-genesis");
  const uint16_t api = FreePort();
  WriteSettings(made.path, api, FreePort(), std::chrono::seconds(45), "player");
  json genesis;
  fs::path relative;
  {
    Program first(made.path);
    first.Start();
    ASSERT_TRUE(Eventually([&] {
      auto [out, rc] = Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(api) + "/ping");
      return rc == 0 && out.find("pong") != std::string::npos;
    }, 300s)) << "the first start never answered\n" << ReadFile(made.path / "stderr.txt").substr(0, 20000);
    EXPECT_EQ(first.Stop(), 143);
    for (const auto& e : fs::recursive_directory_iterator(made.path)) {
      if (e.path().filename() == "genesis.json") relative = fs::relative(e.path(), made.path);
    }
    ASSERT_FALSE(relative.empty()) << "the first start wrote no genesis";
    genesis = json::parse(ReadFile(made.path / relative), nullptr, false);
    ASSERT_TRUE(genesis.is_object());
  }
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string reason;  // in the refusal
  };
  const std::vector<Case> cases = {
      {"negative complaint period", [](json& g) { g["app_state"]["copyright"]["complain_period"] = "-45"; },
       "complain_period must not be negative"},
      {"community account that is no address",
       [](json& g) { g["app_state"]["distribution"]["params"]["community_account"] = "zuln1notanaddressatall"; },
       "community account is not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("zuln-genesis-placed");
    WriteSettings(dir.path, FreePort(), FreePort(), std::chrono::seconds(45), "player");
    json placed = genesis;
    c.change(placed);
    fs::create_directories((dir.path / relative).parent_path());
    std::ofstream(dir.path / relative) << placed.dump(2);
    Program p(dir.path);
    p.Start();
    EXPECT_EQ(p.Wait(300s), 1) << ReadFile(dir.path / "stderr.txt").substr(0, 20000);
    const std::string err = ReadFile(dir.path / "stderr.txt");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err.substr(0, 20000);
    EXPECT_NE(err.find("genesis"), std::string::npos) << err.substr(0, 20000);
  }
}

}  // namespace
