// The account and node routes of the built program, driven with curl: the program runs in a
// fresh folder on loopback ports chosen at run time, with its own single-validator chain.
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
#include <nlohmann/json.hpp>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "free_port.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
  json j() const { return json::parse(body, nullptr, false); }
};

// curl with extra arguments (form values as -d or --data-urlencode) against a URL.
Reply Curl(const std::string& args, const std::string& url) {
  auto [out, rc] = Shell("curl -s -g --max-time 60 -o - -w '\\n%{http_code} %{content_type}' " + args + " '" + url + "'");
  Reply r;
  const size_t cut = out.rfind('\n');
  if (rc != 0 || cut == std::string::npos) return r;
  r.body = out.substr(0, cut);
  const std::string tail = out.substr(cut + 1);
  r.status = std::atoi(tail.c_str());
  r.type = tail.substr(tail.find(' ') + 1);
  return r;
}

// Form values as curl arguments, each URL-encoded.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) out += " --data-urlencode '" + k + "=" + v + "'";
  return out;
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
  // The exit code, or -1 when the program did not end within 60 s: then what it was doing is
  // printed and it is killed.
  int Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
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

class AccountsApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "zuln")) << "run from the build folder";
    dir_ = new platform::testing::TempDir("zuln-accounts-api");
    api_ = FreePort();
    rest_ = FreePort();
    std::ofstream(dir_->path / "zuln.toml") << "[ports]\n"
                                            << "api = " << api_ << "\n"
                                            << "debug = " << FreePort() << "\n"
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
                                            << "port_mapping = false\n"
                                            << "[consensus]\n"
                                            << "timeout_propose = \"1s\"\n"
                                            << "timeout_prevote = \"200ms\"\n"
                                            << "timeout_precommit = \"200ms\"\n"
                                            << "timeout_commit = \"300ms\"\n";
    // The program's IPFS repository made beforehand, with discovery on the local network off:
    // the other programs that a test run starts on this machine would otherwise join the node's
    // routing table, and a name published after some of them ended waits on each gone peer in
    // turn (seconds each), past the time the test allows.
    const fs::path repo = dir_->path / ".zuln" / "data";
    fs::create_directories(repo);
    auto [initOut, initRc] = Shell("IPFS_PATH=" + Quote(repo.string()) + " GOLOG_FILE=" +
                                   Quote((dir_->path / "init.log").string()) + " " +
                                   Quote((fs::current_path() / "tests" / "ipfs_run_program").string()) +
                                   " init 2>&1");
    ASSERT_EQ(initRc, 0) << initOut;
    json config = json::parse(ReadFile(repo / "config"));
    config["Discovery"]["MDNS"]["Enabled"] = false;
    std::ofstream(repo / "config", std::ios::trunc) << config.dump(2);
    program_ = new Program(dir_->path);
    program_->Start();
    ASSERT_TRUE(Eventually([] { return Curl("", Url("/ping")).status == 200; }, 180s))
        << ReadFile(dir_->path / "stderr.txt");
  }
  static void TearDownTestSuite() {
    if (program_) {
      EXPECT_EQ(program_->Signal(SIGTERM), 143);
    }
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(api_) + path; }
  // A POST of form values to a route, its JSON reply.
  static json Post(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> kv) {
    auto r = Curl(Form(kv), Url(path));
    EXPECT_EQ(r.status, 200) << path;
    auto j = r.j();
    EXPECT_FALSE(j.is_discarded()) << path << ": " << r.body;
    return j;
  }
  static fs::path ClientDb() {
    for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
      if (e.path().filename() == ".cl") return e.path();
    }
    return {};
  }
  static std::string Sqlite3(const std::string& sql) {
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' '" + ClientDb().string() + "' \"" + sql + "\"");
    EXPECT_EQ(rc, 0) << sql;
    return out;
  }
  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline Program* program_ = nullptr;
  static inline uint16_t api_ = 0, rest_ = 0;
};

TEST_F(AccountsApiTest, SettingsAndChainHeight) {
  EXPECT_EQ(Curl("", Url("/config/set?key=foo&value=1")).body, R"({"status":0,"info":"不支持的配置修改","data":{}})");
  EXPECT_EQ(Post("/config/batch/set", {{"config", R"([{"key":"foo","value":"1"}])"}})["status"], 1);
  auto all = Curl("", Url("/config/get")).j();
  bool found = false;
  for (const auto& kv : all["data"]) found = found || (kv["key"] == "foo" && kv["value"] == "1");
  EXPECT_TRUE(found) << all.dump();
  // The height's shape: two numbers (the chain moves on, so the figures vary).
  auto info = Curl("", Url("/block/info"));
  EXPECT_EQ(info.type, "application/json");
  auto j = info.j();
  EXPECT_EQ(j["status"], 1) << info.body;
  EXPECT_TRUE(j["data"]["local_height"].is_number());
  EXPECT_TRUE(j["data"]["remote_height"].is_number());
  EXPECT_EQ(Curl("", Url("/ping")).body, R"({"status":1,"info":"","data":"pong"})");
}

TEST_F(AccountsApiTest, NodesAndNaming) {
  auto node = Curl("", Url("/config/node")).j();
  ASSERT_EQ(node["status"], 1) << node.dump();
  EXPECT_FALSE(node["data"]["ipfs_id"].get<std::string>().empty());
  EXPECT_FALSE(node["data"]["chain_node_id"].get<std::string>().empty());
  EXPECT_TRUE(Curl("", Url("/ipfs/peers")).j()["data"].is_array());
  EXPECT_TRUE(Curl("", Url("/chain/peers")).j()["data"].is_array());
  auto repo = Curl("", Url("/ipfs/repo/status")).j();
  EXPECT_EQ(repo["status"], 1) << repo.dump();
  EXPECT_TRUE(repo["data"]["RepoSize"].is_number());
  EXPECT_EQ(Curl("", Url("/block/node")).body, R"({"status":1,"info":"","data":{"local":"","remote":""}})");

  // A file named under the node's own name, resolved, and fetched back by its content path.
  const fs::path file = dir_->path / "named.txt";
  std::ofstream(file) << "named content";
  auto pub = Post("/ipns/publish", {{"filepath", file.string()}});
  ASSERT_EQ(pub["status"], 1) << pub.dump();
  const std::string value = pub["data"]["Value"];
  EXPECT_EQ(value.rfind("/ipfs/", 0), 0u) << value;
  EXPECT_FALSE(pub["data"]["Name"].get<std::string>().empty());
  auto res = Curl("", Url("/ipns/resolve")).j();
  EXPECT_EQ(res["data"]["Path"], value) << res.dump();
  const fs::path out = dir_->path / "fetched.txt";
  EXPECT_EQ(Post("/ipns/down", {{"datahash", value}, {"savepath", out.string()}})["info"], "绑定ipns入参为空");
  auto down = Curl("-H 'Content-Type: application/json' -d '" +
                       json{{"datahash", value}, {"savepath", out.string()}}.dump() + "'",
                   Url("/ipns/down"));
  EXPECT_EQ(down.body, R"({"status":1,"info":"","data":"success"})");
  EXPECT_EQ(ReadFile(out), "named content");
}

TEST_F(AccountsApiTest, WalletRound) {
  // Two accounts: the first selects itself, the second does not.
  auto a = Post("/account/account", {{"name", "acct-a"}, {"pwd", "secret/a?1"}, {"repwd", "secret/a?1"},
                                     {"prompt", "hint"}, {"accept", "true"}});
  ASSERT_EQ(a["status"], 1) << a.dump();
  auto b = Post("/account/account",
                {{"name", "acct-b"}, {"pwd", "secret-b1"}, {"repwd", "secret-b1"}, {"accept", "true"}});
  ASSERT_EQ(b["status"], 1) << b.dump();
  const std::string addrA = a["data"], addrB = b["data"];
  ASSERT_EQ(addrA.rfind("zuln1", 0), 0u);

  auto list = Curl("", Url("/account/list"));
  EXPECT_EQ(list.type, "text/plain; charset=utf-8");
  ASSERT_TRUE(list.body.ends_with("\n"));
  auto lj = list.j();
  // The two, beside the genesis account of the first start (GenesisAccountOfTheFirstStart).
  ASSERT_EQ(lj["Data"].size(), 3u) << list.body;
  EXPECT_FALSE(lj.contains("data"));
  for (const auto& e : lj["Data"]) {
    if (e["name"] == "genesis") continue;
    EXPECT_EQ(e["is_backup"], false);
    EXPECT_EQ(e["balance"], "0");
    EXPECT_EQ(e["token"], "kqz");
    EXPECT_EQ(e["is_selected"], e["account"] == addrA);
  }

  // Select the second, back up its mnemonic and delete it.
  EXPECT_EQ(Post("/account/selected", {{"account", addrB}})["status"], 1);
  EXPECT_EQ(Curl("", Url("/account/current")).j()["data"]["account"], addrB);
  auto words = Post("/account/export_mnemonic_seed", {{"account", addrB}, {"pwd", "secret-b1"}});
  ASSERT_EQ(words["status"], 1) << words.dump();
  const std::string mnemonic = words["data"];
  EXPECT_GE(std::count(mnemonic.begin(), mnemonic.end(), ' '), 11);
  EXPECT_EQ(Post("/account/export_mnemonic_seed", {{"account", addrB}, {"pwd", "wrong-pwd"}})["info"], "密码错误");
  EXPECT_EQ(Post("/account/mnemonic_seed_verify", {{"account", addrB}, {"mnemonic", mnemonic}})["data"], "true");
  auto shuffled = Post("/account/mnemonic_seed_list", {{"account", addrB}, {"pwd", "secret-b1"}})["data"];
  EXPECT_EQ(shuffled.size(), static_cast<size_t>(std::count(mnemonic.begin(), mnemonic.end(), ' ') + 1));
  // The stored mnemonic is sealed: the file holds none of it in the clear.
  const std::string stored = Sqlite3("SELECT mnemonic FROM account");
  EXPECT_EQ(stored.find(mnemonic.substr(0, mnemonic.find(' ', mnemonic.find(' ') + 1))), std::string::npos) << stored;
  EXPECT_EQ(Post("/account/mnemonic_seed_delete", {{"account", addrB}})["data"], "true");
  EXPECT_EQ(Post("/account/export_mnemonic_seed", {{"account", addrB}, {"pwd", "secret-b1"}})["info"], "助记词已导出");
  auto infoB = Post("/account/info", {{"account", addrB}})["data"];
  EXPECT_EQ(infoB["is_backup"], true);
  EXPECT_EQ(infoB["is_mnemonic"], false);

  // Change its password, export its key, and delete it (while another account is selected).
  auto pw = Post("/account/password",
                 {{"account", addrB}, {"pwd", "secret-b1"}, {"new_pwd", "secret-b2"}, {"re_pwd", "secret-b2"}});
  EXPECT_EQ(pw["status"], 1) << pw.dump();
  EXPECT_EQ(Post("/account/export_mnemonic_seed", {{"account", addrA}, {"pwd", "secret/a?1"}})["status"], 1);
  auto key = Post("/account/export_private_key", {{"account", addrB}, {"pwd", "secret-b2"}, {"export_pwd", "exp-1"}});
  ASSERT_EQ(key["status"], 1) << key.dump();
  const std::string armor = key["data"];
  EXPECT_NE(armor.find("BEGIN"), std::string::npos);
  EXPECT_EQ(Post("/account/delete", {{"account", addrB}, {"pwd", "secret-b2"}})["info"], "当前钱包正在使用，无法删除");
  EXPECT_EQ(Post("/account/selected", {{"account", addrA}})["status"], 1);
  EXPECT_EQ(Post("/account/delete", {{"account", addrB}, {"pwd", "secret-b2"}})["status"], 1);

  // Import the key under a new name: the same address, selected at once.
  auto imp = Post("/account/import_private_key", {{"mnemonic", "-"}, {"pwd", "secret-c1"}, {"export_pwd", "exp-1"},
                                                  {"name", "acct-c"}, {"accept", "true"}, {"private_key", armor}});
  ASSERT_EQ(imp["status"], 1) << imp.dump();
  EXPECT_EQ(imp["data"], addrB);
  EXPECT_EQ(Curl("", Url("/account/current")).j()["data"]["account"], addrB);
  // Again while that address is a local account: refused, and no key is left under the name.
  auto again = Post("/account/import_private_key", {{"mnemonic", "-"}, {"pwd", "secret-d1"}, {"export_pwd", "exp-1"},
                                                    {"name", "acct-d"}, {"accept", "true"}, {"private_key", armor}});
  EXPECT_EQ(again["info"], "钱包已存在") << again.dump();
  auto probe = Curl("-X POST", "http://127.0.0.1:" + std::to_string(rest_) + "/account/validpassword/acct-d/secret-d1");
  EXPECT_EQ(probe.body.find("\"true\""), std::string::npos) << probe.body;
  EXPECT_NE(probe.status, 200) << probe.body;

  // The unselected first account goes.
  EXPECT_EQ(Post("/account/delete", {{"account", addrA}, {"pwd", "secret/a?1"}})["status"], 1);
  auto after = Curl("", Url("/account/list")).j()["Data"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["account"], addrB);
  EXPECT_EQ(after[1]["is_backup"], true);
  EXPECT_EQ(after[1]["name"], "acct-c");

  // A task that is not timed out cannot be retried; another "from" than the signer is refused.
  Sqlite3("INSERT INTO task (task_id, account, type, msg, now, total, process, speed_byte, left_time, next_id, hash, "
          "status, content, create_time, update_time) VALUES ('t1', '" + addrB +
          "', 3, '', 0, 0, 0, 0, 0, '', '', 5, '{}', 1, 1)");
  EXPECT_EQ(Post("/tx/retry", {{"task_id", "t1"}, {"status", "1"}})["info"], "任务无法重试");
  EXPECT_EQ(Post("/tx/retry", {{"task_id", "t1"}, {"status", "0"}})["info"], "任务无法取消");
  EXPECT_EQ(Post("/queue/hash", {{"task_id", "t1"}})["data"]["status"], 5);
  EXPECT_EQ(Post("/wallet/transfer", {{"from", addrA}, {"to", addrA}, {"cc", "kqz"}, {"amo", "1.5"}, {"pwd", "x"}})["info"],
            "参数错误");

  // Node authorisation: a key the chain does not know comes back with no binding, only the
  // address the chain recovered; a prefixed key is refused before anything is sent.
  auto q = Post("/copyright/queryAuthorize", {{"private_key", std::string(63, '0') + "9"}});
  EXPECT_EQ(q["status"], 1) << q.dump();
  EXPECT_EQ(q["data"]["account"], "");
  EXPECT_EQ(q["data"]["address"].get<std::string>().size(), 40u);
  EXPECT_EQ(Post("/copyright/queryAuthorize", {{"private_key", "0x" + std::string(62, '0') + "9"}})["info"],
            "证书密钥无效");

  // No password or mnemonic reached the program's logs.
  std::string logs = ReadFile(dir_->path / "stdout.txt") + ReadFile(dir_->path / "stderr.txt");
  for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
    if (e.is_regular_file() && e.path().string().find("log") != std::string::npos) logs += ReadFile(e.path());
  }
  for (const std::string& secret : std::vector<std::string>{"secret/a?1", "secret-b1", "secret-b2", "secret-c1", "exp-1", mnemonic}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// The first start made the local network, and its genesis account (whose key the wallet store
// holds under the password of the genesis account file) is one of the wallet accounts: listed
// with its coins, not selected, and usable with that password once selected.
TEST_F(AccountsApiTest, GenesisAccountOfTheFirstStart) {
  std::map<std::string, std::string> g;
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(dir_->path)) {
    if (e.path().filename() == "genesis_account.txt") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    const size_t c = line.find(": ");
    if (c != std::string::npos) g[line.substr(0, c)] = line.substr(c + 2);
  }
  ASSERT_FALSE(g["address"].empty());

  json entry;
  auto list = Curl("", Url("/account/list"));
  const json accounts = list.j()["Data"];
  for (const auto& e : accounts) {
    if (e["account"] == g["address"]) entry = e;
  }
  ASSERT_FALSE(entry.is_null()) << "the genesis account " << g["address"] << " is not listed: " << list.body;
  EXPECT_EQ(entry["name"], g["name"]);
  EXPECT_EQ(entry["token"], "kqz");
  EXPECT_EQ(entry["is_selected"], false);
  EXPECT_NE(entry["balance"], "0") << entry.dump();

  // Imported again under its own name: the name is taken, and nothing changes.
  auto again = Post("/account/import_mnemonic_seed", {{"mnemonic", g["mnemonic"]}, {"pwd", g["password"]},
                                                      {"repwd", g["password"]}, {"name", g["name"]},
                                                      {"accept", "true"}});
  EXPECT_EQ(again["status"], 0) << again.dump();

  // Selected, it signs with the file's password: its key can be exported.
  EXPECT_EQ(Post("/account/selected", {{"account", g["address"]}})["status"], 1);
  EXPECT_EQ(Curl("", Url("/account/current")).j()["data"]["account"], g["address"]);
  auto key = Post("/account/export_private_key",
                  {{"account", g["address"]}, {"pwd", g["password"]}, {"export_pwd", "exp-genesis"}});
  EXPECT_EQ(key["status"], 1) << key.dump();
  EXPECT_EQ(Post("/account/export_private_key",
                 {{"account", g["address"]}, {"pwd", "not-the-password"}, {"export_pwd", "exp-genesis"}})["status"],
            0);
}

}  // namespace
