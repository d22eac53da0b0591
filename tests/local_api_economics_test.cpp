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
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/resource.h"
#include "client/chain/search.h"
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
                                   << "timeout_commit = \"300ms\"\n"
                                   // The stand-in player in a place of the test's own, with an
                                   // id of its own, as the settings name them.
                                   << "[player]\n"
                                   << "path = \"players/stand-in.sh\"\n"
                                   << "id = \"econ-test-player\"\n";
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
    if (program_) { EXPECT_EQ(program_->Signal(SIGTERM), 143); }
    delete program_;
    program_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // The chain REST server's port from the program's settings.
  static uint16_t RestPort() {
    const std::string text = ReadFile(dir_->path / "zuln.toml");
    const size_t at = text.find("rest = ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(text.c_str() + at + 7));
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(api_) + path; }
  // Stores a wallet account row in the program's own database and selects it through the
  // program's route, which is the one writer of the selection (the program keeps the selected
  // row in memory, so a selection written beside it would go unseen).
  static void SelectAccount(const std::string& address, const std::string& name = "e2e") {
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' '" + (dir_->path / ".data" / ".cl").string() +
                           "' \"INSERT INTO account (account, name, nick_name, mnemonic, prompt, tokens, password, "
                           "is_selected) VALUES ('" + address + "', '" + name + "', '', '', '', '[]', '', 0)\"");
    ASSERT_EQ(rc, 0) << out;
    auto selected = Curl("", Url("/account/selected?account=" + address));
    ASSERT_NE(selected.body.find("\"status\":1"), std::string::npos) << selected.body;
  }
  static void Sql(const std::string& statement) {
    auto [out, rc] = Shell("sqlite3 -cmd '.timeout 10000' '" + (dir_->path / ".data" / ".cl").string() + "' \"" +
                           statement + "\"");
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

  Sql("DELETE FROM account");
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

// The genesis account of the program's own network (its key is in the wallet store).
struct Genesis {
  std::string name, address, password;
};
Genesis ReadGenesis(const fs::path& dir) {
  std::istringstream in(ReadFile(dir / ".data" / "config" / "genesis_account.txt"));
  Genesis g;
  for (std::string line; std::getline(in, line);) {
    auto take = [&](const char* key, std::string& out) {
      if (line.rfind(key, 0) == 0) out = line.substr(std::string(key).size());
    };
    take("name: ", g.name);
    take("address: ", g.address);
    take("password: ", g.password);
  }
  return g;
}

// The genesis account binds, registers a resource on the chain, and then:
// a complaint against its own resource is refused, and the stand-in player (the program and the
// player id that the settings name) gets a signature it accepts for a file of the account's own
// download, while a file elsewhere answers PlayerErr.
TEST_F(LocalApiEconomicsTest, OwnResourceComplaintAndThePlayer) {
  const Genesis g = ReadGenesis(dir_->path);
  ASSERT_FALSE(g.address.empty());
  Sql("DELETE FROM account");
  SelectAccount(g.address, g.name);

  client::chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(RestPort());
  client::chain::Bridge bridge(bo);

  // While the program runs no task engine, a transaction route answers TaskCreateErr before it
  // sends anything: no transaction goes out without a watch to follow it.
  auto bind = Curl("-X POST -d intro=e2e -d pwd=" + g.password, Url("/publisher/bind"));
  if (bind.body.find("任务启动失败") != std::string::npos) {
    EXPECT_EQ(CountInLog(dir_->path, "bindAccount"), 0u);
    auto bound = client::chain::BindAccountSign(bridge, g.address, "192168424242", "e2e", g.name, g.password);
    ASSERT_TRUE(bound) << bound.error().Text();
  } else {
    ASSERT_NE(bind.body.find("\"publisher_id\":\"192168"), std::string::npos) << bind.body;
  }
  ASSERT_TRUE(Eventually([&] { return Curl("", Url("/account/publisher")).body.find("\"status\":1") != std::string::npos; },
                         120s));

  std::string group;
  for (int i = 0; i < 32; ++i) group += "q7";
  client::chain::CreateCopyrightReq reg;
  reg.account = g.address;
  reg.key_name = g.name;
  reg.password = g.password;
  reg.data_hash = "QmEconomicsEndToEnd";
  reg.pre_hash = "QmPre";
  reg.resource_type = "1";
  reg.coin = "2kqz";
  reg.name = "economics title";
  reg.files = client::util::files::Files{true, 10, "film", {client::util::files::Files{false, 10, "a.cmp4", {}}}};
  reg.size = 10;
  reg.create_time = 1;
  reg.res_password = group;
  reg.charge_rate = "0.1";
  reg.finish_time = 2;
  reg.publish_time = 3;
  reg.author = "me";
  reg.origin_data_hash = "O-QmEconomicsEndToEnd";
  reg.ext = "mp4";
  reg.publish_price = "1kqz";
  auto created = client::chain::CreateCopyright(bridge, reg);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(Eventually([&] {
    auto cp = client::chain::CopyrightQuery(bridge, reg.data_hash);
    return cp && cp->status == "1";
  }, 120s));

  auto own = Curl("-X POST -d data_hash=" + reg.data_hash +
                      " -d author=a -d producer=p -d legal_number=1 -d legal_time=2020 -d content=c -d pwd=" +
                      g.password,
                  Url("/complain"));
  EXPECT_EQ(own.body, "{\"status\":0,\"info\":\"无法申诉自己\",\"data\":{}}");

  // The stand-in player checks the signature as the real one must and records the verdict.
  const fs::path player = dir_->path / "players" / "stand-in.sh";
  fs::create_directories(player.parent_path());
  const std::string log = (dir_->path / "player.log").string();
  std::ofstream(player) << "#!/bin/sh\n"
                           "f=\"$1\"; t=''; sig=''; grp=''\n"
                           "for a in \"$@\"; do case \"$a\" in\n"
                           "  --auth_time=*) t=\"${a#--auth_time=}\";;\n"
                           "  --auth_sign=*) sig=\"${a#--auth_sign=}\";;\n"
                           "  --auth_passwd_group=*) grp=\"${a#--auth_passwd_group=}\";;\n"
                           "esac; done\n"
                           "now=$(date +%s); d=$((now - t)); [ $d -lt 0 ] && d=$((0 - d))\n"
                           "size=$(stat -c %s \"$f\"); lim=524288\n"
                           "if [ \"$size\" -lt \"$lim\" ]; then\n"
                           "  hh=$( { cat \"$f\"; head -c $((lim - size)) /dev/zero; } | md5sum | cut -d' ' -f1)\n"
                           "else hh=$(head -c $lim \"$f\" | md5sum | cut -d' ' -f1); fi\n"
                           "key=$(printf '%s' \"$grp\" | sed 's/\\(.\\)./\\1/g')\n"
                           "want=$(printf '%s' \"$hh:$t:econ-test-player\" | openssl dgst -sha256 -hmac \"$key\" | sed 's/^.*= //')\n"
                           "if [ \"$want\" = \"$sig\" ] && [ $d -le 300 ]; then echo \"ok $f\" >> " << log
                        << "; exit 0; fi\n"
                           "echo \"bad $f\" >> " << log << "; exit 3\n";
  fs::permissions(player, fs::perms::owner_all);

  const fs::path film = dir_->path / "download" / "film";
  fs::create_directories(film);
  std::ofstream(film / "a.cmp4") << std::string(10, 'v');
  fs::create_directories(dir_->path / "elsewhere");
  std::ofstream(dir_->path / "elsewhere" / "b.cmp4") << "other";
  Sql("INSERT INTO task (task_id, account, type, msg, now, total, process, speed_byte, left_time, next_id, hash, "
      "status, content, create_time, update_time) VALUES ('0123456789abcdef0123456789abcdef', '" + g.address +
      "', 2, '', 0, 0, 0, 0, 0, '', '" + reg.data_hash + "', 5, '{\\\"data_hash\\\":\\\"" + reg.data_hash +
      "\\\",\\\"download_path\\\":\\\"" + film.string() + "\\\"}', 0, 0)");

  auto elsewhere = Curl("-X POST -d data_hash=" + reg.data_hash + " -d file_path=" +
                            (dir_->path / "elsewhere" / "b.cmp4").string(),
                        Url("/source/open"));
  EXPECT_EQ(elsewhere.body, "{\"status\":0,\"info\":\"播放失败\",\"data\":{}}");
  auto open = Curl("-X POST -d data_hash=" + reg.data_hash + " -d file_path=" + (film / "a.cmp4").string(),
                   Url("/source/open"));
  EXPECT_EQ(open.body, "{\"status\":1,\"info\":\"\",\"data\":{\"status\":0,\"msg\":\"\"}}");
  ASSERT_TRUE(Eventually([&] { return !ReadFile(log).empty(); }, 60s));
  EXPECT_EQ(ReadFile(log), "ok " + (film / "a.cmp4").string() + "\n");
  // The player closed normally: answered once with status 1.
  ASSERT_TRUE(Eventually([&] {
    return Curl("-X POST -d data_hash=" + reg.data_hash + " -d file_path=" + (film / "a.cmp4").string(),
                Url("/source/open"))
               .body.find("\"data\":{\"status\":1") != std::string::npos;
  }, 60s));
}

// A standard-unit amount text ("1000000.5") in base units (1,000,000 a standard unit).
int64_t BaseUnitsOf(const std::string& standard) {
  const size_t dot = standard.find('.');
  std::string frac = dot == std::string::npos ? "" : standard.substr(dot + 1);
  frac.resize(6, '0');
  return std::stoll(standard.substr(0, dot)) * 1'000'000 + std::stoll(frac);
}

// The member names of a JSON object in the order the text holds them.
std::vector<std::string> KeysInOrder(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  }
  return out;
}

// The genesis account's staking figures as the program's own chain holds them: the sum of its
// delegations equals the sum of the chain REST server's own answer, worked out here in base
// units; the local validator's state carries its commission under "Commission"; the unclaimed
// rewards come as the two entries that the mortgage guard reads; the records keep their keys in
// their fixed order.
TEST_F(LocalApiEconomicsTest, StakingFiguresOfTheGenesisAccount) {
  const Genesis g = ReadGenesis(dir_->path);
  ASSERT_FALSE(g.address.empty());
  Sql("DELETE FROM account");
  SelectAccount(g.address, g.name);

  auto raw = Curl("", "http://127.0.0.1:" + std::to_string(RestPort()) + "/staking/delegators/" + g.address +
                          "/delegationsForVote");
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto answer = nlohmann::json::parse(raw.body);
  int64_t want = 0;
  for (const auto& d : answer["result"]) want += BaseUnitsOf(d["balance"]["amount"].get<std::string>());
  ASSERT_GT(want, 0) << raw.body;
  auto sum = Curl("", Url("/staking/mortgage/sum"));
  EXPECT_EQ(sum.body, "{\"status\":1,\"info\":\"\",\"data\":\"" + std::to_string(want) + "\"}");
  EXPECT_EQ(Curl("", Url("/staking/redeem/sum")).body, "{\"status\":1,\"info\":\"\",\"data\":\"0\"}");

  auto info = nlohmann::json::parse(Curl("", Url("/validator/info")).body);
  const std::string op = info["data"]["validator_operaddr"];
  ASSERT_EQ(op.rfind("zulnvaloper", 0), 0u) << info.dump();

  auto state = Curl("", Url("/validator/address/info?address=" + op));
  EXPECT_NE(state.body.find("\"status\":1"), std::string::npos) << state.body;
  EXPECT_NE(state.body.find("\"Commission\":"), std::string::npos) << state.body;
  EXPECT_EQ(state.body.find("\"commission\":"), std::string::npos) << state.body;
  auto stateJ = nlohmann::ordered_json::parse(state.body);
  EXPECT_EQ(KeysInOrder(stateJ["data"]), (std::vector<std::string>{"height", "result"})) << state.body;
  EXPECT_EQ(KeysInOrder(stateJ["data"]["result"]),
            (std::vector<std::string>{"operator_address", "consensus_pubkey", "jailed", "status", "tokens",
                                      "delegator_shares", "description", "unbonding_height", "unbonding_time",
                                      "Commission", "min_self_delegation"}))
      << state.body;
  EXPECT_EQ(KeysInOrder(stateJ["data"]["result"]["description"]),
            (std::vector<std::string>{"moniker", "identity", "website", "security_contact", "details"}));

  const std::string consKey = info["data"]["validator_pubaddr"];
  auto sign = nlohmann::ordered_json::parse(Curl("", Url("/validator/sign/info?pub_address=" + consKey)).body);
  ASSERT_EQ(sign["status"], 1) << sign.dump();
  EXPECT_EQ(KeysInOrder(sign["data"]), (std::vector<std::string>{"height", "Result"})) << sign.dump();
  EXPECT_EQ(KeysInOrder(sign["data"]["Result"]),
            (std::vector<std::string>{"address", "start_height", "index_offset", "jailed_until", "tombstoned",
                                      "missed_blocks_counter"}))
      << sign.dump();

  auto detail = nlohmann::ordered_json::parse(Curl("", Url("/staking/mortgage/detail?validator_address=" + op)).body);
  ASSERT_EQ(detail["status"], 1) << detail.dump();
  EXPECT_EQ(KeysInOrder(detail["data"]),
            (std::vector<std::string>{"delegation_addr", "validator_addr", "amount", "shares"}))
      << detail.dump();
  auto report = nlohmann::ordered_json::parse(Curl("", Url("/staking/posMinerReportForm?validator=" + op)).body);
  ASSERT_EQ(report["status"], 1) << report.dump();
  EXPECT_EQ(KeysInOrder(report["data"]),
            (std::vector<std::string>{"unbond_amount", "pos_reward_received", "pos_reward_unreceived", "mortg_amount",
                                      "shares", "validator_shares", "total_shares"}))
      << report.dump();

  auto rewards = Curl("", Url("/staking/reward/unreceived?op_address=" + op));
  EXPECT_NE(rewards.body.find("\"status\":1"), std::string::npos) << rewards.body;
  size_t entries = 0;
  for (size_t p = rewards.body.find("\"denom\""); p != std::string::npos; p = rewards.body.find("\"denom\"", p + 1)) ++entries;
  EXPECT_EQ(entries, 2u) << rewards.body;

  // The reward sum without a validator filter is the sum over every validator (it was the
  // request failure): nothing withdrawn yet, as with the local validator named.
  const std::string none = "{\"status\":1,\"info\":\"\",\"data\":\"0\"}";
  EXPECT_EQ(Curl("", Url("/staking/reward/sum")).body, none);
  EXPECT_EQ(Curl("", Url("/staking/reward/sum?validator_address=" + op)).body, none);
}

}  // namespace
