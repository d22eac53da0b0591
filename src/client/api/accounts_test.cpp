// The account and node route groups in process over a real `.cl`: settings and their effects,
// the height estimate against a stand-in chain REST server on loopback, the seed connection's
// one-attempt rule, single tasks and their owner, the certificate signature, the mnemonic
// shuffle and the plain rows of an earlier build; then, against a running single-validator node
// and a real task engine, the transfer and its watch, key import and node authorisation.
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "chain/db/index_dbs.h"
#include "chain/testutil/rest_node.h"
#include "chain/util/sign.h"
#include "client/api/accounts.h"
#include "client/api/envelope.h"
#include "client/api/sysinfo.h"
#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/chain/node.h"
#include "client/core/globals.h"
#include "client/core/seed.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/select.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"

namespace client::api {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace ecode = util::ecode;
using namespace std::chrono_literals;
using nlohmann::json;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The handler groups over a real `.cl` in a fresh folder.
class Routes {
 public:
  Routes() {
    path = dir.path.string() + "/.cl";
    writer = ::chain::db::InitClientDb(path, false);
    EXPECT_TRUE(writer);
    auto crypt = util::aes::Crypt::Open(dir.path.string());
    EXPECT_TRUE(crypt);
    auto db = db::user::UserDb::Open(writer, std::make_shared<util::aes::Crypt>(*crypt));
    EXPECT_TRUE(db);
    s.db.emplace(std::move(*db));
  }
  void Register() {
    AddConfigHandlers(set, s);
    AddBlockHandlers(set, s);
    AddTaskHandlers(set, s);
    AddAccountHandlers(set, s);
    AddAuthorizeHandlers(set, s);
  }
  // The reply body of one call; `body` is sent URL-encoded with POST.
  std::string Raw(const std::string& route, const std::string& query, const std::string& body = "",
                  const std::string& type = "application/x-www-form-urlencoded") {
    if (!registered_) {
      Register();
      registered_ = true;
    }
    const size_t dot = route.find('.');
    const http::Handler* h = set.Find(route.substr(0, dot), route.substr(dot + 1));
    EXPECT_NE(h, nullptr) << route;
    if (h == nullptr) return "";
    http::Request req;
    req.method = body.empty() ? "GET" : "POST";
    EXPECT_TRUE(req.SetTarget("/x?" + query));
    if (!body.empty()) req.header.Set("Content-Type", type);
    req.SetBody(std::make_unique<http::StringBodyReader>(body));
    http::ResponseRecorder w;
    (*h)(req, w);
    EXPECT_EQ(w.Code(), 200);
    return w.Body();
  }
  json Call(const std::string& route, const std::string& query = "", const std::string& body = "",
            const std::string& type = "application/x-www-form-urlencoded") {
    auto text = Raw(route, query, body, type);
    auto j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << route << ": " << text;
    return j;
  }
  std::string Sqlite3(const std::string& command) {
    auto out = platform::process::Run("sqlite3", {path, command});
    return out ? out->output : "";
  }
  db::user::Account AddAccount(const std::string& address, const std::string& name, bool selected,
                               const std::string& mnemonic = "") {
    db::user::Account a;
    a.Address = address;
    a.Name = name;
    a.NickName = name;
    a.Mnemonic = mnemonic;
    a.Tokens = {"kqz"};
    a.IsSelected = selected;
    EXPECT_TRUE(s.db->InsertAccount(a));
    return a;
  }

  platform::testing::TempDir dir{"zuln-accounts"};
  std::string path;
  std::shared_ptr<platform::sql::Database> writer;
  Services s;
  HandlerSet set;

 private:
  bool registered_ = false;
};

std::string Info(const json& j) { return j.value("info", std::string("?")); }

// ---------------- settings ----------------

TEST(ConfigRoutes, SetOneKeyWithItsEffects) {
  Routes r;
  const fs::path repo = r.dir.path / "repo";
  fs::create_directories(repo);
  core::SetNowRepoPath(repo.string());
  const std::string newDl = (r.dir.path / "dl" / "deep").string();
  struct Case {
    std::string query, info;
  };
  const std::vector<Case> cases = {
      {"key=foo&value=1", "不支持的配置修改"},
      {"key=Seed&value=1", "不支持的配置修改"},  // keys are compared exactly
      {"value=1", "参数错误"},
      {"key=cpu", "参数错误"},
      {"key=download_path&value=" + newDl, ""},
      {"key=download_path&value=/proc/no/such", "创建目录失败"},
      {"key=mint&value=True", ""},
      {"key=shared_account&value=zuln1shared", ""},
      // A limit that is no whole number or no percentage is refused before anything is stored.
      {"key=repo_limit&value=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"key=repo_limit&value=101", "参数错误"},
      {"key=repo_limit&value=-1", "参数错误"},
      {"key=repo_limit&value=99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"key=repo_limit&value=50", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = r.Call("config.SetConfig", c.query);
    EXPECT_EQ(Info(j), c.info);
    EXPECT_EQ(j["status"], c.info.empty() ? 1 : 0);
    if (c.info.empty()) { EXPECT_EQ(j["data"], json::object()); }
  }
  EXPECT_TRUE(fs::is_directory(newDl));
  EXPECT_EQ(*r.s.db->GetConfigKey("download_path"), newDl);
  EXPECT_FALSE(core::StartMint.load());
  EXPECT_EQ(core::StartTime.load(), 0);
  EXPECT_EQ(::ipfs::cmd::wallet::Wallet(), "zuln1shared");
  EXPECT_EQ(*r.s.db->GetConfigKey("repo_limit"), "50");  // none of the refused values was stored
  auto disk = Usage(repo.string());
  ASSERT_TRUE(disk);
  // The free bytes move while the machine works; the limit is half of them at the time.
  EXPECT_NEAR(static_cast<double>(core::NowRepoLimit.load()), static_cast<double>(disk->free) / 2, 64.0 * (1 << 20));

  EXPECT_EQ(r.Call("config.SetConfig", "key=mint&value=true")["status"], 1);
  EXPECT_TRUE(core::StartMint.load());
  EXPECT_GT(core::StartTime.load(), 0);

  core::IsRepoPathChange.store(false);
  const std::string newRepo = (r.dir.path / "repo2").string();
  EXPECT_EQ(r.Call("config.SetConfig", "key=repo_path&value=" + newRepo)["status"], 1);
  EXPECT_TRUE(fs::is_directory(newRepo));
  EXPECT_EQ(*r.s.db->GetConfigKey("repo_limit"), "80");
  EXPECT_TRUE(core::IsRepoPathChange.load());
  core::SwitchMint(false);
  ::ipfs::cmd::wallet::SetWallet("");
}

// The folders that the two path keys create are the user's: the umask decides who else may
// write to them, for the new leaf and for every parent made on the way.
TEST(ConfigRoutes, CreatedFoldersKeepTheUmask) {
  Routes r;
  core::SetNowRepoPath(r.dir.path.string());
  const mode_t old = ::umask(022);
  for (const std::string key : {"download_path", "repo_path"}) {
    SCOPED_TRACE(key);
    const fs::path top = r.dir.path / (key + "-top");
    const fs::path leaf = top / "mid" / "leaf";
    auto j = r.Call("config.SetConfig", "key=" + key + "&value=" + platform::http::QueryEscape(leaf.string()));
    EXPECT_EQ(j["status"], 1) << j.dump();
    for (const fs::path& p : {top, top / "mid", leaf}) {
      SCOPED_TRACE(p.string());
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
  }
  ::umask(old);
  core::IsRepoPathChange.store(false);
}

TEST(ConfigRoutes, BatchStoresAnyKeyAndStopsAtTheFirstFailure) {
  Routes r;
  core::SetNowRepoPath(r.dir.path.string());
  EXPECT_EQ(r.Call("config.GetConfig")["data"], json::array());
  EXPECT_EQ(Info(r.Call("config.SetConfigs", "")), "unexpected end of JSON input");
  EXPECT_EQ(r.Call("config.SetConfigs", "config=[]")["status"], 1);
  EXPECT_EQ(r.Call("config.SetConfigs", "config=null")["status"], 1);
  EXPECT_EQ(r.Call("config.SetConfigs", "config=%7B%7D")["status"], 0);
  ASSERT_TRUE(r.s.db->SetConfigKey("repo_limit", "30"));
  // repo_path in a batch creates nothing and keeps repo_limit; a bad limit stops the batch after
  // the pairs before it were stored, and is not stored itself.
  const std::string batch = R"([{"key":"foo","value":"1"},{"key":"repo_path","value":"/no/such/folder"},)"
                            R"({"key":"repo_limit","value":"abc"},{"key":"cpu","value":"2"}])";
  core::IsRepoPathChange.store(false);
  auto j = r.Call("config.SetConfigs", "", "config=" + platform::http::QueryEscape(batch));
  EXPECT_EQ(Info(j), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_TRUE(core::IsRepoPathChange.load());
  EXPECT_FALSE(fs::exists("/no/such/folder"));
  auto all = r.Call("config.GetConfig")["data"];
  std::map<std::string, std::string> got;
  for (const auto& kv : all) got[kv["key"]] = kv["value"];
  EXPECT_EQ(got["foo"], "1");
  EXPECT_EQ(got["repo_path"], "/no/such/folder");
  EXPECT_EQ(got["repo_limit"], "30");
  EXPECT_EQ(got.count("cpu"), 0u);
}

// ---------------- chain height and the seed ----------------

// A chain REST server that answers the newest block with the given text.
class StandInChain {
 public:
  explicit StandInChain(std::function<std::string()> block)
      : server_([this](http::Request& req, http::ResponseWriter& w) {
          if (req.path == "/blocks/latest") {
            (void)http::WriteWhole(w, 200, block_());
            return;
          }
          (void)http::WriteWhole(w, 404, "");
        }),
        block_(std::move(block)) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    chain::BridgeOptions o;
    o.base = "127.0.0.1:" + std::to_string(server_.Port());
    o.timeout = 5s;
    bridge = std::make_shared<chain::Bridge>(o);
  }
  std::shared_ptr<chain::Bridge> bridge;

 private:
  http::Server server_;
  std::function<std::string()> block_;
};

std::string BlockJson(const std::string& height, const std::string& time) {
  return R"({"block":{"header":{"height":")" + height + R"(","time":")" + time + R"("}}})";
}

TEST(BlockRoutes, HeightEstimateAndItsFailures) {
  EXPECT_EQ(accounts::RemoteHeight(100, 95), 102);
  EXPECT_EQ(accounts::RemoteHeight(100, 30), 100);
  EXPECT_EQ(accounts::RemoteHeight(100, 0), 99);  // a block from the future floors downwards

  std::string answer;
  StandInChain chain([&] { return answer; });
  // 2026-01-01T00:00:00Z and 95.25 s later.
  const int64_t blockUnix = 1767225600;
  const int64_t now = (blockUnix + 95) * 1000000000LL + 250000000;
  struct Case {
    std::optional<int64_t> local;
    std::string block;
    double localWant, remoteWant;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 0, 0, ""},
      {0, "garbage", 0, 0, ""},  // not asked at all
      {2, "garbage", 0, 0, ""},
      {3, BlockJson("100", "2026-01-01T00:00:00.1234567Z"), 100, 102, ""},
      {3, BlockJson("100", "2026-01-01 00:00:00"), 0, 0, "序列化时间失败"},
      {3, BlockJson("1e", "2026-01-01T00:00:00Z"), 0, 0, "序列化数字失败"},
      {3, "garbage", 0, 0, "请求主链失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    answer = c.block;
    auto r = accounts::BlockInfo(c.local, chain.bridge.get(), now);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(InfoText(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->local, c.localWant);
    EXPECT_EQ(r->remote, c.remoteWant);
  }
  // The route itself: heights up to 2 answer zeros even with no chain at all.
  Routes routes;
  routes.s.local_height = [] { return std::optional<int64_t>(2); };
  EXPECT_EQ(routes.Raw("block.Info", ""), R"({"status":1,"info":"","data":{"local_height":0,"remote_height":0}})");
}

TEST(BlockRoutes, SeedSettingAndOneConnectionAttemptAtATime) {
  Routes r;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> attempts{0};
  core::SeedHooks hooks;
  hooks.ipfs_peer_count = [&]() -> platform::Result<size_t> {
    ++attempts;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return size_t{1};
  };
  hooks.replace_bootstrap = [](const std::string&) -> platform::Result<void> { return {}; };
  hooks.switch_seeds = [](const std::string&) -> platform::Result<void> { return platform::Err("no chain"); };
  hooks.chain_outbound_peers = []() -> platform::Result<int> { return 0; };
  hooks.poll = 1ms;
  hooks.checks = 1;
  core::SeedConnector seed(hooks, "builtin-seed");
  r.s.seed = &seed;

  EXPECT_EQ(r.Raw("block.GetSeed", ""), R"({"status":1,"info":"","data":{"local":"","remote":""}})");
  EXPECT_EQ(r.Raw("block.GetSeed", ""), R"({"status":1,"info":"","data":{"local":"","remote":"builtin-seed"}})");
  EXPECT_EQ(r.Raw("block.SeedConnectProcess", ""), R"({"status":1,"info":"","data":{"time_cost":0,"status":0}})");

  const std::string good = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC|abcd@127.0.0.1:4001|26656";
  // Requests arriving together start one attempt; the others are told one is under way.
  std::vector<std::thread> th;
  std::atomic<int> ok{0}, busy{0};
  for (int i = 0; i < 8; ++i) {
    th.emplace_back([&] {
      auto j = r.Call("block.ConnectSeed", "seed=" + platform::http::QueryEscape(good));
      if (j["status"] == 1) ++ok;
      if (Info(j) == "种子节点连接中") ++busy;
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  EXPECT_EQ(r.Raw("block.SeedConnectProcess", ""), R"({"status":1,"info":"","data":{"time_cost":0,"status":2}})");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return r.Call("block.SeedConnectProcess")["data"]["status"] == -1; }));
  // An empty seed is stored and fails at once.
  EXPECT_EQ(r.Call("block.ConnectSeed", "seed=")["status"], 1);
  ASSERT_TRUE(Eventually([&] { return r.Call("block.SeedConnectProcess")["data"]["status"] == -1; }));
  EXPECT_EQ(*r.s.db->GetConfigKey("seed"), "");
  EXPECT_EQ(attempts.load(), 1);  // the empty seed never reached the nodes
}

// Stopping the routes ends a connection attempt that is still waiting for peers: its checks
// may take minutes, and the program's shutdown must not wait them out.
TEST(BlockRoutes, GoingRoutesEndTheRunningSeedAttempt) {
  Routes r;
  std::atomic<bool> bootstrapped{false};
  core::SeedHooks hooks;
  hooks.ipfs_peer_count = []() -> platform::Result<size_t> { return size_t{0}; };
  hooks.replace_bootstrap = [&](const std::string&) -> platform::Result<void> {
    bootstrapped = true;
    return {};
  };
  hooks.switch_seeds = [](const std::string&) -> platform::Result<void> { return {}; };
  hooks.chain_outbound_peers = []() -> platform::Result<int> { return 0; };
  hooks.poll = std::chrono::hours(24);  // a peer that never comes
  hooks.checks = 60;
  core::SeedConnector seed(hooks);
  r.s.seed = &seed;
  auto set = std::make_unique<HandlerSet>();
  AddBlockHandlers(*set, r.s);
  http::Request req;
  ASSERT_TRUE(req.SetTarget("/x?seed=" + platform::http::QueryEscape(
                                             "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC|abcd@127.0.0.1:4001|26656")));
  http::ResponseRecorder w;
  (*set->Find("block", "ConnectSeed"))(req, w);
  ASSERT_EQ(json::parse(w.Body())["status"], 1) << w.Body();
  ASSERT_TRUE(Eventually([&] { return bootstrapped.load(); }));
  EXPECT_EQ(seed.ST().Status, 2);

  std::atomic<bool> gone{false};
  std::thread stopper([&] {
    set.reset();
    gone = true;
  });
  if (!Eventually([&] { return gone.load(); })) {
    ADD_FAILURE() << "the handler set is still waiting for the seed attempt";
    std::_Exit(1);  // the attempt would hold the test for a day
  }
  stopper.join();
  EXPECT_EQ(seed.ST().Status, -1);  // the attempt ended as failed
}

TEST(BlockRoutes, NodeRoutesWithoutTheirNodesAndBadBodies) {
  Routes r;  // no IPFS node, no chain node handed over
  struct Case {
    std::string route, query, body, type, info;
  };
  const std::string json_type = "application/json";
  const std::vector<Case> cases = {
      {"ipfs.Peers", "", "", "", "获取节点失败"},
      {"ipfs.RepoStatus", "", "", "", "获取节点失败"},
      {"ipns.Publish", "", "", "", "绑定ipns入参为空"},
      {"ipns.Publish", "filepath=/tmp", "", "", "校验资源文件失败"},
      {"ipns.Resolve", "", "", "", "绑定ipns失败"},
      // The fetch reads a JSON body only: form values, other JSON and garbage count as nothing.
      {"ipns.Down", "datahash=Qm&savepath=/tmp", "", "", "绑定ipns入参为空"},
      {"ipns.Down", "", "datahash=Qm&savepath=/tmp", "application/x-www-form-urlencoded", "绑定ipns入参为空"},
      {"ipns.Down", "", R"({"datahash":"Qm","savepath":7})", json_type, "绑定ipns入参为空"},
      {"ipns.Down", "", R"({"datahash":"Qm"})", json_type, "绑定ipns入参为空"},
      {"ipns.Down", "", std::string(3 << 20, '['), json_type, "绑定ipns入参为空"},
      {"ipns.Down", "", R"({"datahash":"Qm","savepath":"/tmp/x"})", json_type, "下载ipns失败"},
      {"block.TabCount", "", "", "", "当前帐号不存在"},
      {"block.Peers", "", "", "", "chain node not started"},
      {"config.GetNodeConfig", "", "", "", "ipfs node not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.query + " " + c.body.substr(0, 40));
    EXPECT_EQ(Info(r.Call(c.route, c.query, c.body, c.type.empty() ? "application/x-www-form-urlencoded" : c.type)),
              c.info);
  }
  // The download tabs count the account's downloads by state; publish tasks never count.
  r.AddAccount("zuln1me", "me", true);
  int n = 0;
  for (auto [type, status] : std::vector<std::pair<int, int>>{{2, 4}, {2, -1}, {5, 5}, {2, 5}, {1, 3}, {1, 5}}) {
    db::user::Task t;
    t.TaskId = "t" + std::to_string(n++);
    t.Account = "zuln1me";
    t.Type = type;
    t.Status = status;
    ASSERT_TRUE(r.s.db->InsertTask(t));
  }
  EXPECT_EQ(r.Call("block.TabCount")["data"], json::parse(R"({"downing":2,"completed":2})"));
}

// ---------------- tasks ----------------

TEST(TaskRoutes, InfoRecordRetryAndCancelByIdForAnyLocalAccount) {
  Routes r;
  EXPECT_EQ(Info(r.Call("task.Info", "task_id=x")), "当前帐号不存在");
  r.AddAccount("zuln1me", "me", true);
  auto add = [&](const std::string& id, const std::string& account, int type, int status, const std::string& content) {
    db::user::Task t;
    t.TaskId = id;
    t.Account = account;
    t.Type = type;
    t.Status = status;
    t.Content = content;
    t.CreateTime = 1700000000;
    t.Process = 500;
    ASSERT_TRUE(r.s.db->InsertTask(t));
  };
  add("pub", "zuln1me", 1, 3, R"({"upload_dir":"/data/films/movie.mp4"})");
  add("dl", "zuln1me", 2, 5, R"({"download_path":"rel"})");
  add("p2p", "zuln1me", 5, 5, R"({"download_path":"/a//b/../c/file"})");
  add("txok", "zuln1me", 3, 5, R"({"tx_hash":"AB","active":3,"remark":"转账","data_hash":""})");
  add("txold", "zuln1me", 3, 7, R"({"tx_hash":"AB","active":3,"remark":"转账","data_hash":""})");
  add("txbad", "zuln1me", 3, 7, "not json");
  add("bad", "zuln1me", 1, 3, "not json");
  // Tasks another local account started: found by their ids like the selected account's own.
  add("theirs", "zuln1other", 3, 7, R"({"tx_hash":"CD"})");
  add("theirdl", "zuln1other", 2, 5, R"({"download_path":"/other/films/a.mp4"})");
  struct Case {
    std::string route, query, want;
  };
  const std::vector<Case> cases = {
      {"task.Info", "task_id=pub", R"({"create_time":1700000000,"download_path":"/data/films"})"},
      {"task.Info", "task_id=dl", R"({"create_time":1700000000,"download_path":"."})"},
      {"task.Info", "task_id=p2p", R"({"create_time":1700000000,"download_path":"/a/c"})"},
      {"task.Info", "task_id=txok", "任务不存在"},
      {"task.Info", "", "任务不存在"},
      {"task.Info", "task_id=bad", "序列化失败"},
      {"task.Info", "task_id=theirs", "任务不存在"},  // a transaction task has no folder
      {"task.Info", "task_id=theirdl", R"({"create_time":1700000000,"download_path":"/other/films"})"},
      {"tx.Tx", "", "参数错误"},
      {"tx.Tx", "task_id=nothing", "任务不存在"},
      {"tx.ReTry", "task_id=txok&status=1", "任务无法重试"},
      {"tx.ReTry", "task_id=txok&status=0", "任务无法取消"},
      {"tx.ReTry", "task_id=txok", "参数错误"},
      {"tx.ReTry", "task_id=txok&status=x", "参数错误"},
      {"tx.ReTry", "task_id=theirs&status=2", R"("theirs")"},
      {"tx.ReTry", "task_id=txbad&status=1", "序列化失败"},
      {"tx.ReTry", "task_id=txold&status=2", R"("txold")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.query);
    auto j = r.Call(c.route, c.query);
    if (c.want[0] == '{' || c.want[0] == '"') {
      EXPECT_EQ(j["status"], 1) << j.dump();
      EXPECT_EQ(j["data"], json::parse(c.want));
    } else {
      EXPECT_EQ(Info(j), c.want);
    }
  }
  EXPECT_EQ((*r.s.db->GetTaskById("txold"))->Status, -1);
  EXPECT_EQ((*r.s.db->GetTaskById("theirs"))->Status, -1);  // cancelled by the selected account
  auto theirs = r.Call("tx.Tx", "task_id=theirs");
  ASSERT_EQ(theirs["status"], 1) << theirs.dump();
  EXPECT_EQ(theirs["data"]["account"], "zuln1other");
  EXPECT_EQ(theirs["data"]["task_id"], "theirs");
  auto rec = r.Call("tx.Tx", "task_id=dl")["data"];
  EXPECT_EQ(rec["process"], 500);
  EXPECT_EQ(rec["content"], R"({"download_path":"rel"})");
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 15u);

  // A cancellation that cannot be stored is reported, and the task keeps its status.
  add("txlocked", "zuln1me", 3, 7, R"({"tx_hash":"EF"})");
  ASSERT_TRUE(r.writer->Exec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON task BEGIN SELECT RAISE(FAIL, 'read only'); END"));
  EXPECT_EQ(Info(r.Call("tx.ReTry", "task_id=txlocked&status=0")), "数据库错误");
  EXPECT_EQ((*r.s.db->GetTaskById("txlocked"))->Status, 7);
}

// ---------------- certificate signature ----------------

std::string KeyAddress(const std::string& key_hex) {
  auto key = platform::encoding::HexDecode(key_hex);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_pubkey pub;
  EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &pub, key->data()), 1);
  std::array<uint8_t, 65> out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  auto h = platform::crypto::Keccak256(platform::ByteView(out.data() + 1, 64));
  return platform::encoding::HexEncode(platform::ByteView(h.data() + 12, 20));
}

TEST(AuthorizeRoutes, ChallengeAndSignature) {
  for (int i = 0; i < 50; ++i) {
    auto m = accounts::RandomString(64);
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m.find_first_not_of(accounts::kChallengeAlphabet), std::string::npos) << m;
  }
  // Every character turns up: the draw covers the whole alphabet.
  std::set<char> seen;
  for (char c : accounts::RandomString(4000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 36u);
  EXPECT_NE(accounts::RandomString(64), accounts::RandomString(64));

  const std::string order = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
  const std::string key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  struct Case {
    std::string key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {key, true},
      {key.substr(0, 62), false},
      {key + "00", false},
      {"0x" + key.substr(2), false},
      {"0x" + key, false},
      {std::string(64, '0'), false},
      {order, false},
      {std::string(64, 'f'), false},
      {"zz" + key.substr(2), false},
      {"", false},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140", true},  // order − 1
      {std::string(63, '0') + "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string msg = accounts::RandomString(64);
    auto sig = accounts::CertSign(msg, c.key);
    ASSERT_EQ(sig.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(InfoText(sig.error()), "证书密钥无效");
      continue;
    }
    ASSERT_EQ(sig->size(), 130u);
    EXPECT_EQ(sig->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(sig->ends_with("00") || sig->ends_with("01")) << *sig;
    // The chain's recovery finds the certificate's own address.
    auto [ok, addr] = ::chain::util::PricheckSign(msg, *sig);
    EXPECT_TRUE(ok);
    EXPECT_EQ(addr, KeyAddress(c.key));
  }
  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*accounts::CertSign("same message", upper), *accounts::CertSign("same message", key));
  // The message is lower-cased before its digest.
  EXPECT_EQ(*accounts::CertSign("Same Message", key), *accounts::CertSign("same message", key));

  Routes r;
  EXPECT_EQ(Info(r.Call("authorize.NodeAuthorize", "pwd=p&private_key=" + key + "&cons_addr=c")), "当前帐号不存在");
  r.AddAccount("zuln1me", "me", true);
  EXPECT_EQ(Info(r.Call("authorize.NodeAuthorize", "pwd=p&private_key=" + key)), "参数错误");
  EXPECT_EQ(Info(r.Call("authorize.NodeAuthorize", "pwd=p&private_key=0x" + key + "&cons_addr=c")), "证书密钥无效");
  EXPECT_EQ(Info(r.Call("authorize.QueryNodeAuthorize", "private_key=" + order)), "证书密钥无效");
}

// ---------------- mnemonics ----------------

TEST(WalletRoutes, ShuffledWordsAndPlainRowsOfAnEarlierBuild) {
  const std::string words = "one two three four five six seven eight nine ten eleven twelve";
  std::set<std::string> orders;
  for (int i = 0; i < 20; ++i) {
    auto w = accounts::ShuffleWords(words);
    ASSERT_EQ(w.size(), 12u);
    std::multiset<std::string> a(w.begin(), w.end());
    auto want = accounts::ShuffleWords("");
    EXPECT_EQ(want, std::vector<std::string>{""});
    std::string joined;
    for (auto& x : w) joined += x + " ";
    orders.insert(joined);
    EXPECT_EQ(a, (std::multiset<std::string>{"one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                             "ten", "eleven", "twelve"}));
  }
  EXPECT_GT(orders.size(), 15u);  // 12! orders: repeats among 20 draws are all but impossible
  EXPECT_EQ(accounts::ShuffleWords("a  b").size(), 3u);  // a doubled blank yields an empty word

  Routes r;
  // A row written by an earlier build holds its mnemonic in the clear.
  ASSERT_TRUE(r.writer->Exec(
      "INSERT INTO account (account, name, nick_name, mnemonic, prompt, tokens, password, is_selected) "
      "VALUES ('zuln1old', 'old', 'old', 'alpha beta gamma', '', '[\"kqz\"]', '', 0)"));
  auto j = r.Call("account.VerifyMnemonicSeed", "account=zuln1old&mnemonic=alpha%20beta%20gamma");
  EXPECT_EQ(j["data"], "true") << j.dump();
  EXPECT_EQ(r.Call("account.VerifyMnemonicSeed", "account=zuln1old&mnemonic=alpha%20%20beta%20gamma")["data"],
            "false");
  EXPECT_EQ(r.Sqlite3("SELECT mnemonic FROM account WHERE account='zuln1old'"), "alpha beta gamma\n");
  // Its next write seals it.
  EXPECT_EQ(r.Call("account.AccountEdit", "account=zuln1old&name=renamed")["status"], 1);
  const std::string stored = r.Sqlite3("SELECT mnemonic FROM account WHERE account='zuln1old'");
  EXPECT_EQ(stored.find("alpha"), std::string::npos) << stored;
  EXPECT_GT(stored.size(), 20u);
  EXPECT_EQ(r.Call("account.VerifyMnemonicSeed", "account=zuln1old&mnemonic=alpha%20beta%20gamma")["data"], "true");
  EXPECT_EQ(r.Call("account.Info", "account=%20zuln1old%20")["data"]["name"], "renamed");
  EXPECT_EQ(Info(r.Call("account.Info", "account=ZULN1OLD")), "用户ZULN1OLD不存在");
}

TEST(WalletRoutes, ChecksBeforeAnyChainCall) {
  Routes r;  // no chain bridge: every row here must answer before reaching one
  r.AddAccount("zuln1sel", "sel", true, "w1 w2");
  r.AddAccount("zuln1other", "other", false);
  struct Case {
    std::string route, query, info;
  };
  const std::vector<Case> cases = {
      {"account.Create", "pwd=123456&repwd=123456&accept=true", "参数错误"},
      {"account.Create", "name=a&pwd=12345&repwd=12345&accept=true", "密码格式错误，最少6位"},
      {"account.Create", "name=a&pwd=123456&repwd=123457&accept=true", "两次输入的密码不相同"},
      {"account.Create", "name=a&pwd=123456&repwd=123456&accept=yes", "参数错误"},
      {"account.Delete", "account=ZULN1SEL&pwd=x", "当前钱包正在使用，无法删除"},
      {"account.Delete", "account=zuln1sel", "参数错误"},
      {"account.Delete", "account=zuln1none&pwd=x", "用户zuln1none不存在"},
      {"account.Selected", "", "参数错误"},
      {"account.Password", "account=zuln1sel&pwd=a&new_pwd=1234567&re_pwd=1234568", "两次输入的密码不一致"},
      {"account.Password", "account=zuln1sel&pwd=a&new_pwd=12345&re_pwd=12345", "密码格式错误，最少6位"},
      {"account.Password", "account=zuln1sel&pwd=a&new_pwd=123456", "参数错误"},
      {"account.ExportPrivateKey", "account=zuln1sel&pwd=a", "参数错误"},
      {"account.ImportPrivateKey", "mnemonic=m&pwd=p&export_pwd=e&name=n&accept=true", "参数错误"},
      {"account.ImportPrivateKey", "mnemonic=m&pwd=p&export_pwd=e&name=sel&accept=true&private_key=k", "名称已被使用"},
      {"account.ImportMnemonicSeed", "mnemonic=%20%20&pwd=p&repwd=p&name=n&accept=true", "参数错误"},
      {"account.ImportMnemonicSeed", "mnemonic=m&pwd=p&repwd=q&name=n&accept=true", "两次输入的密码不相同"},
      {"account.ImportMnemonicSeed", "mnemonic=m&pwd=p&repwd=p&name=sel&accept=true", "名称已被使用"},
      {"account.VerifyMnemonicSeed", "account=zuln1sel", "助记词不能为空"},
      {"account.VerifyMnemonicSeed", "account=zuln1other&mnemonic=x", "助记词已验证过"},
      {"account.DeleteMnemonicSeed", "account=zuln1other", "助记词已不存在"},
      {"account.ExportMnemonic", "account=zuln1sel&pwd=x", "密码错误"},  // nobody to check it
      {"account.SelectToken", "token=KQZ", "kqz不存在"},  // lower-cased, and no coin is known yet
      {"account.SelectToken", "token=", "参数错误"},
      {"account.TokenBalance", "", "参数错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.query);
    EXPECT_EQ(Info(r.Call(c.route, c.query)), c.info);
  }
  EXPECT_EQ(r.Raw("account.MyToken", ""), "{\"status\":1,\"info\":\"\",\"data\":[]}\n");
  EXPECT_EQ(r.Raw("account.List", "").rfind("{\"status\":1,\"info\":\"\",\"Data\":[", 0), 0u);
  // The follow toggle: a known denomination goes last, a second toggle takes its first entry.
  ASSERT_TRUE(r.writer->Exec("INSERT INTO coin (denom) VALUES ('kqz'), ('gold')"));
  EXPECT_EQ(r.Call("account.SelectToken", "token=GOLD")["data"], "true");
  EXPECT_EQ(r.Call("account.SelectToken", "token=kqz")["data"], "false");
  EXPECT_EQ(r.Call("account.SelectToken", "token=kqz")["data"], "true");
  EXPECT_EQ(r.s.db->GetCurrentAccount()->Tokens, (std::vector<std::string>{"gold", "kqz"}));
  EXPECT_EQ(r.Call("account.MyToken")["data"],
            json::parse(R"([{"token":"kqz","is_selected":true,"logo":""},{"token":"gold","is_selected":true,"logo":""}])"));
  // Selection without a chain: one row stays selected however many requests race.
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) {
    th.emplace_back([&, i] { r.Call("account.Selected", i % 2 ? "account=ZULN1OTHER" : "account=zuln1sel"); });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(r.Sqlite3("SELECT count(*) FROM account WHERE is_selected"), "1\n");

  // With no task engine to watch it, a transfer or a binding is refused before anything is
  // sent: the chain address here is closed, so a call would answer its connection failure.
  chain::BridgeOptions o;
  o.base = "127.0.0.1:1";
  o.timeout = 2s;
  r.s.bridge = std::make_shared<chain::Bridge>(o);
  EXPECT_EQ(Info(r.Call("account.Transfer", "to=zuln1x&cc=kqz&amo=1&pwd=p")), "任务启动失败");
  EXPECT_EQ(Info(r.Call("authorize.NodeAuthorize", "pwd=p&cons_addr=c&private_key=" + std::string(63, '0') + "1")),
            "任务启动失败");
  EXPECT_EQ(Info(r.Call("account.Current")).empty(), true);  // the figures fail quietly
  EXPECT_EQ(r.Call("account.Current")["data"]["balance"], "0");
}

// The current account's figures: the balance exactly as the chain gives it ("0" when that
// question fails) and the bound publisher ("" when that one fails), each answer independent of
// the other; then many requests at once, more than there are helpers to ask beside them.
TEST(WalletRoutes, CurrentAnswersBothChainQuestions) {
  Routes r;
  EXPECT_EQ(Info(r.Call("account.Current")), "当前帐号不存在");
  r.AddAccount("zuln1me", "me", true);
  struct Case {
    int balanceCode;
    std::string balance;
    int publisherCode;
    std::string publisher, wantBalance, wantPublisher;
  };
  const std::string kqz = R"({"height":"5","result":[{"denom":"kqz","amount":"12.500000"}]})";
  const std::string bound = R"({"height":"5","result":{"id":"pub-1","account":"zuln1me","intro":"","update_time":""}})";
  const std::vector<Case> cases = {
      {200, kqz, 200, bound, "12.500000", "pub-1"},
      {500, R"({"error":"down"})", 200, bound, "0", "pub-1"},
      {200, kqz, 200, R"({"height":"5","result":{"id":""}})", "12.500000", ""},
      {200, R"({"height":"5","result":[{"denom":"gold","amount":"1.000000"}]})", 500, "", "0", ""},
      {200, "garbage", 200, "garbage", "0", ""},
  };
  std::mutex mu;
  Case now;
  http::Server chainRest([&](http::Request& req, http::ResponseWriter& w) {
    Case c;
    {
      std::lock_guard l(mu);
      c = now;
    }
    const bool balance = req.path == "/bank/balances/zuln1me";
    const bool publisher = req.path == "/copyright/queryBindInfo/zuln1me";
    if (!balance && !publisher) return (void)http::WriteWhole(w, 404, "");
    (void)http::WriteWhole(w, balance ? c.balanceCode : c.publisherCode, balance ? c.balance : c.publisher);
  });
  ASSERT_TRUE(chainRest.Listen("127.0.0.1", 0));
  chain::BridgeOptions o;
  o.base = "127.0.0.1:" + std::to_string(chainRest.Port());
  o.timeout = 30s;
  r.s.bridge = std::make_shared<chain::Bridge>(o);
  auto want = [](const Case& c) {
    return json{{"status", 1},
                {"info", ""},
                {"data",
                 {{"account", "zuln1me"}, {"name", "me"}, {"balance", c.wantBalance}, {"token", "kqz"},
                  {"publisher_id", c.wantPublisher}}}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance + " / " + c.publisher);
    {
      std::lock_guard l(mu);
      now = c;
    }
    EXPECT_EQ(r.Call("account.Current"), want(c));
  }
  {
    std::lock_guard l(mu);
    now = cases[0];
  }
  std::vector<std::thread> th;
  std::atomic<int> right{0};
  for (int i = 0; i < 24; ++i) {
    th.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (r.Call("account.Current") == want(cases[0])) ++right;
      }
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(right.load(), 24 * 5);
  chainRest.Shutdown(200ms);
}

// With the node's height at hand, each account's figures are kept until the node commits a
// block: a selection shows the other account's own figures at once, and a block that changes a
// balance is seen by the next request. The reply is the same record as without them.
// The reply of `/account/current` after each route that writes the account table, byte for byte
// against the reply built from the stored row (read by a `sqlite3` shell): switches, a rename,
// a backed-up mnemonic, a failed selection, a token change. Fails when the kept selected row
// outlives a write made through the routes.
TEST(WalletRoutes, CurrentRepliesWithTheStoredRowAfterEachWrite) {
  Routes r;
  r.AddAccount("zuln1a", "a", true, "alpha beta");
  r.AddAccount("zuln1b", "b", false, "gamma delta");
  ASSERT_TRUE(r.writer->Exec("INSERT INTO coin (denom) VALUES ('kqz'), ('gold')"));
  auto stored = [&] {
    const std::string row = r.Sqlite3("SELECT account || '|' || nick_name FROM account WHERE is_selected = 1");
    const size_t bar = row.find('|');
    if (bar == std::string::npos) return std::string(R"({"status":0,"info":"当前帐号不存在","data":{"account":"","name":"","balance":"","token":"","publisher_id":""}})") + "\n";
    return R"({"status":1,"info":"","data":{"account":")" + row.substr(0, bar) + R"(","name":")" +
           row.substr(bar + 1, row.size() - bar - 2) + R"(","balance":"0","token":"kqz","publisher_id":""}})" + "\n";
  };
  struct Step {
    const char* route;
    std::string query;
    int status;
  };
  const std::vector<Step> steps = {
      {"account.Selected", "account=zuln1b", 1},
      {"account.AccountEdit", "account=zuln1b&name=bee&prompt=p", 1},
      {"account.Selected", "account=ZULN1A", 1},
      {"account.AccountEdit", "account=zuln1a&name=ay", 1},
      {"account.DeleteMnemonicSeed", "account=zuln1a", 1},
      {"account.Selected", "account=zuln1nobody", 0},
      {"account.SelectToken", "token=gold", 1},
      {"account.Selected", "account=zuln1b", 1},
  };
  EXPECT_EQ(r.Raw("account.Current", ""), stored());
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.route) + "?" + step.query);
    (void)r.Raw("account.Current", "");  // kept before the write
    auto reply = r.Call(step.route, step.query);
    EXPECT_EQ(reply["status"], step.status) << reply.dump();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(r.Raw("account.Current", ""), stored());
  }
  EXPECT_NE(stored().find("\"name\":\"bee\""), std::string::npos);
}

TEST(WalletRoutes, CurrentKeepsEachAccountsFiguresUntilACommit) {
  Routes r;
  r.AddAccount("zuln1a", "a", true);
  r.AddAccount("zuln1b", "b", false);
  std::mutex mu;
  int64_t committed = 5;                                      // guarded by mu
  std::map<std::string, std::pair<std::string, std::string>> figures = {
      {"zuln1a", {"1.000000", "pub-a"}}, {"zuln1b", {"2.000000", ""}}};  // guarded by mu
  std::atomic<int64_t> stored{5};
  std::atomic<int> asked{0};
  http::Server chainRest([&](http::Request& req, http::ResponseWriter& w) {
    ++asked;
    std::lock_guard l(mu);
    const std::string h = std::to_string(committed);
    if (req.path.rfind("/bank/balances/", 0) == 0) {
      const auto& f = figures[req.path.substr(15)];
      return (void)http::WriteWhole(w, 200, R"({"height":")" + h + R"(","result":[{"denom":"kqz","amount":")" + f.first + R"("}]})");
    }
    if (req.path.rfind("/copyright/queryBindInfo/", 0) == 0) {
      const auto& f = figures[req.path.substr(25)];
      return (void)http::WriteWhole(w, 200, R"({"height":"0","result":{"id":")" + f.second + R"("}})");
    }
    (void)http::WriteWhole(w, 404, "");
  });
  ASSERT_TRUE(chainRest.Listen("127.0.0.1", 0));
  chain::BridgeOptions o;
  o.base = "127.0.0.1:" + std::to_string(chainRest.Port());
  r.s.bridge = std::make_shared<chain::Bridge>(o);
  r.s.bridge_node_height = [&]() -> std::optional<int64_t> { return stored.load(); };
  auto want = [](const std::string& account, const std::string& balance, const std::string& publisher) {
    return json{{"status", 1},
                {"info", ""},
                {"data",
                 {{"account", account}, {"name", account.substr(5)}, {"balance", balance}, {"token", "kqz"},
                  {"publisher_id", publisher}}}};
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.Call("account.Current"), want("zuln1a", "1.000000", "pub-a"));
  int before = asked.load();
  EXPECT_EQ(r.Call("account.Current"), want("zuln1a", "1.000000", "pub-a"));
  EXPECT_EQ(asked.load(), before) << "kept";

  ASSERT_EQ(r.Call("account.Selected", "account=zuln1b")["status"], 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.Call("account.Current"), want("zuln1b", "2.000000", ""));
  ASSERT_EQ(r.Call("account.Selected", "account=zuln1a")["status"], 1);
  before = asked.load();
  EXPECT_EQ(r.Call("account.Current"), want("zuln1a", "1.000000", "pub-a"));
  EXPECT_EQ(asked.load(), before) << "still kept";

  // The block of a transfer from a to b: stored first, then committed.
  stored = 6;
  {
    std::lock_guard l(mu);
    committed = 6;
    figures["zuln1a"].first = "0.500000";
    figures["zuln1b"].first = "2.500000";
  }
  EXPECT_EQ(r.Call("account.Current"), want("zuln1a", "0.500000", "pub-a"));
  ASSERT_EQ(r.Call("account.Selected", "account=zuln1b")["status"], 1);
  EXPECT_EQ(r.Call("account.Current"), want("zuln1b", "2.500000", ""));
  chainRest.Shutdown(200ms);
}

// A selection of the account being deleted, arriving while the chain removes its key, must not
// leave the wallet without a selected account: either the selection waits for the delete (and
// then finds no account) or the delete sees the account selected and refuses.
TEST(WalletRoutes, DeleteRacingASelectionOfTheSameAccount) {
  Routes r;
  r.AddAccount("zuln1sel", "sel", true);
  r.AddAccount("zuln1other", "other", false);
  std::atomic<bool> selectDone{false};
  std::string selectInfo;
  std::thread selector;
  std::atomic<int> deletes{0};
  http::Server chainRest([&](http::Request& req, http::ResponseWriter& w) {
    if (req.path.rfind("/deleteAccount/", 0) == 0) {
      ++deletes;
      // The key is being removed: now the front-end selects that very account.
      selector = std::thread([&] {
        selectInfo = Info(r.Call("account.Selected", "account=zuln1other"));
        selectDone = true;
      });
      // A selection that is made to wait for the delete stays blocked; give up waiting for it
      // after a while and let the delete finish, which releases it.
      (void)Eventually([&] { return selectDone.load(); }, 3s);
      (void)http::WriteWhole(w, 200, R"({"status":"1","message":""})");
      return;
    }
    (void)http::WriteWhole(w, 404, "");
  });
  ASSERT_TRUE(chainRest.Listen("127.0.0.1", 0));
  chain::BridgeOptions o;
  o.base = "127.0.0.1:" + std::to_string(chainRest.Port());
  o.timeout = 60s;
  r.s.bridge = std::make_shared<chain::Bridge>(o);

  auto j = r.Call("account.Delete", "account=zuln1other&pwd=p");
  if (selector.joinable()) selector.join();
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(j["status"], 1) << j.dump();
  EXPECT_EQ(selectInfo, "用户zuln1other不存在");
  EXPECT_EQ(r.Sqlite3("SELECT account FROM account WHERE is_selected"), "zuln1sel\n");
}

// Selections of two accounts racing, again and again, each with the real task engine behind it:
// once both have answered, the engine runs exactly the unfinished tasks of the account that
// ended up selected. Publishes have a worker that holds on until it is stopped, so a switch
// takes a moment and the two switches overlap.
TEST(WalletRoutes, RacingSelectionsLeaveTheSelectedAccountsTasksLoaded) {
  Routes r;
  const std::vector<std::string> accounts = {"zuln1first", "zuln1second"};
  r.AddAccount(accounts[0], "first", true);
  r.AddAccount(accounts[1], "second", false);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::map<std::string, std::string> owner;  // task id -> account
  for (const auto& a : accounts) {
    struct Row {
      int type, status;
      std::string content;
    };
    const std::vector<Row> rows = {
        {1, 3, R"({"data_hash":"Qm)" + a + R"("})"},
        {3, 3, R"({"tx_hash":"A)" + a + R"(","active":3,"remark":"","data_hash":""})"},
        {3, 7, R"({"tx_hash":"B)" + a + R"(","active":3,"remark":"","data_hash":""})"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      db::user::Task t;
      t.TaskId = a + "-" + std::to_string(i);
      t.Account = a;
      t.Type = rows[i].type;
      t.Status = rows[i].status;
      t.Content = rows[i].content;
      t.CreateTime = t.UpdateTime = now;
      ASSERT_TRUE(r.s.db->InsertTask(t));
      owner[t.TaskId] = a;
    }
  }
  task::EngineOptions eo;
  eo.query_tx = [](const std::string&) { return task::TxAnswer{}; };  // never arrives
  eo.watch_pause = 2ms;
  task::TaskEngine engine(*r.s.db, eo);
  engine.RegisterWorker(1, [](task::RunningTask& rt) {
    platform::concurrency::Select().Done(rt.pause).Run();
    std::this_thread::sleep_for(1ms);  // a worker that takes a moment to wind down
  });
  engine.StartDispatcher();
  r.s.engine = &engine;
  EXPECT_EQ(r.Call("account.List")["status"], 1);  // the handler set is made before the threads share it

  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 2; ++i) {
      th.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        // Each round's order differs: sometimes the first account's request starts first.
        const auto& a = accounts[(i + round) % 2];
        EXPECT_EQ(r.Call("account.Selected", "account=" + a)["status"], 1);
      });
    }
    for (auto& t : th) t.join();
    const std::string selected = r.s.db->GetCurrentAccount()->Address;
    for (const auto& [id, a] : owner) {
      EXPECT_EQ(engine.IsRunning(id), a == selected) << id << " with " << selected << " selected";
    }
    if (HasFailure()) break;
  }
  engine.Stop();
}

// ---------------- against a running chain ----------------

class ChainRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new ::chain::testutil::RestNode();
    node_->Start();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    if (HasFatalFailure() || !node_ || !node_->node) GTEST_SKIP() << "node did not start";
    chain::BridgeOptions o;
    o.base = node_->rest;
    r_.s.bridge = std::make_shared<chain::Bridge>(o);
    task::EngineOptions eo;
    eo.query_tx = task::QueryTxFromBridge(r_.s.bridge);
    eo.watch_pause = 200ms;
    engine_ = std::make_unique<task::TaskEngine>(*r_.s.db, eo);
    engine_->StartDispatcher();
    r_.s.engine = engine_.get();
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }
  static inline ::chain::testutil::RestNode* node_ = nullptr;
  Routes r_;
  std::unique_ptr<task::TaskEngine> engine_;
};

// The current account's figures with the node's own height source, as the program has them: a
// transfer committed between two requests is in the second one's balance.
TEST_F(ChainRoutes, CurrentSeesATransferCommittedBetweenTwoRequests) {
  chain::SetChainNode(node_->node.get());
  r_.s.bridge_node_height = chain::OwnRestServerHeight(*r_.s.bridge);
  ASSERT_NE(r_.s.bridge_node_height, nullptr);
  const auto& g = node_->genesis;
  r_.AddAccount(g.address, g.name, true);
  auto to = r_.Call("account.Create", "name=current-receiver&pwd=secret-1&repwd=secret-1&accept=true");
  ASSERT_EQ(to["status"], 1) << to.dump();
  const std::string receiver = to["data"];
  json first;
  for (int i = 0; i < 3; ++i) first = r_.Call("account.Current");
  ASSERT_EQ(first["status"], 1) << first.dump();

  auto j = r_.Call("account.Transfer", "", "to=" + receiver + "&cc=kqz&amo=1.5&fee=1&pwd=" + g.password);
  ASSERT_EQ(j["status"], 1) << j.dump();
  const std::string id = j["data"];
  json rec;
  ASSERT_TRUE(Eventually([&] {
    rec = r_.Call("tx.Tx", "task_id=" + id)["data"];
    return rec["status"] == 5 || rec["status"] == -1;
  }, 120s)) << rec.dump();
  ASSERT_EQ(rec["status"], 5) << rec.dump();

  auto second = r_.Call("account.Current");
  auto uncached = chain::GetAccountTokenBalance(*r_.s.bridge, g.address, "kqz");
  ASSERT_TRUE(uncached);
  EXPECT_NE(second["data"]["balance"], first["data"]["balance"]);
  EXPECT_EQ(second["data"]["balance"], *uncached);
  ASSERT_EQ(r_.Call("account.Selected", "account=" + receiver)["status"], 1);
  EXPECT_EQ(r_.Call("account.Current")["data"]["balance"], "1.500000");
  chain::SetChainNode(nullptr);
}

TEST_F(ChainRoutes, TransferIsWatchedUntilTheChainHasIt) {
  const auto& g = node_->genesis;
  r_.AddAccount(g.address, g.name, true);
  auto to = r_.Call("account.Create", "name=receiver&pwd=secret-1&repwd=secret-1&accept=true");
  ASSERT_EQ(to["status"], 1) << to.dump();
  const std::string receiver = to["data"];

  // The sender is the signing account: another "from" is refused before anything is sent.
  EXPECT_EQ(Info(r_.Call("account.Transfer", "", "from=" + receiver + "&to=" + g.address + "&cc=kqz&amo=1&pwd=" + g.password)),
            "参数错误");
  auto j = r_.Call("account.Transfer", "", "to=" + receiver + "&cc=kqz&amo=1.5&fee=1&remark=hi&pwd=" + g.password);
  ASSERT_EQ(j["status"], 1) << j.dump();
  const std::string id = j["data"];
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  json rec;
  ASSERT_TRUE(Eventually([&] {
    rec = r_.Call("tx.Tx", "task_id=" + id)["data"];
    return rec["status"] == 5 || rec["status"] == -1;
  }, 120s)) << rec.dump();
  EXPECT_EQ(rec["status"], 5) << rec.dump();
  EXPECT_EQ(rec["type"], 3);
  auto content = json::parse(rec["content"].get<std::string>());
  EXPECT_EQ(content["active"], 3);
  EXPECT_EQ(content["remark"], "转账");
  EXPECT_EQ(Info(r_.Call("tx.ReTry", "task_id=" + id + "&status=1")), "任务无法重试");

  // The receiver's balance in both forms.
  EXPECT_EQ(r_.Call("account.TokenBalance", "token=kqz&account=" + receiver)["data"], "1.500000");
  auto list = r_.Call("account.List")["Data"];
  bool found = false;
  for (const auto& e : list) {
    if (e["account"] == receiver) {
      found = true;
      EXPECT_EQ(e["balance"], "1.5");
      EXPECT_EQ(e["is_backup"], false);
    }
  }
  EXPECT_TRUE(found) << list.dump();
  json log;
  ASSERT_TRUE(Eventually([&] {
    log = r_.Call("account.TransferLog", "address=" + receiver);
    return log["status"] == 1 && !log["data"]["data"].empty();
  }, 60s)) << log.dump();
  EXPECT_EQ(log["data"]["per_page"], 0);
  EXPECT_EQ(log["data"]["data"][0]["amount"], "1.5");

  // Importing the receiver's key under another name while its account is still here: refused,
  // and no key is left under the new name.
  auto key = r_.Call("account.ExportPrivateKey", "account=" + receiver + "&pwd=secret-1&export_pwd=export-1");
  ASSERT_EQ(key["status"], 1) << key.dump();
  auto imp = r_.Call("account.ImportPrivateKey", "", "mnemonic=x&pwd=secret-2&export_pwd=export-1&name=again&accept=true&private_key=" +
                                                        platform::http::QueryEscape(key["data"].get<std::string>()));
  EXPECT_EQ(Info(imp), "钱包已存在") << imp.dump();
  EXPECT_FALSE(chain::VerifyPassword(*r_.s.bridge, "again", "secret-2"));
  EXPECT_EQ(r_.Sqlite3("SELECT count(*) FROM account"), "2\n");

  // A key the chain does not know: the chain recovers the certificate's address from the
  // challenge and its signature and answers it with no binding; a prefixed key never leaves.
  const std::string cert = std::string(63, '0') + "7";
  auto q = r_.Call("authorize.QueryNodeAuthorize", "private_key=" + cert);
  EXPECT_EQ(q["status"], 1) << q.dump();
  EXPECT_EQ(q["data"], json({{"address", KeyAddress(cert)}, {"validator_pubkey", ""}, {"account", ""}}));
  EXPECT_EQ(Info(r_.Call("authorize.QueryNodeAuthorize", "private_key=0x" + cert.substr(2))), "证书密钥无效");
}

}  // namespace
}  // namespace client::api
