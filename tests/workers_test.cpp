// The task engine's workers against real parts: a real `.cl` in a temporary folder, the real
// engine with the workers registered, the IPFS API client against the program's own IPFS node
// in a child process (tests/ipfs_run_program, every port chosen by the system), the real video
// tool, and a loopback stand-in for the chain REST server where the chain is needed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/db/index_dbs.h"
#include "client/chain/bridge.h"
#include "client/core/globals.h"
#include "client/ipfs/api/api_client.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/aes/video_cipher.h"
#include "client/util/video/video.h"
#include "client/workers/background.h"
#include "client/workers/contribute.h"
#include "client/workers/workers.h"
#include "ipfs/httpapi/api.h"
#include "ipfs/httpapi/views.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"
#include "program_util.h"

namespace {

namespace fs = std::filesystem;
namespace cc = platform::concurrency;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace client::db::user;  // NOLINT: task types and statuses read as in the rows
using client::ipfs::api::ApiClient;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 180s) {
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
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// A stand-in chain REST server: answers by path and records the bodies it got.
class FakeChain {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& path, const std::string& body)>;
  explicit FakeChain(Answer answer)
      : answer_(std::move(answer)),
        server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          std::string body = req.ReadBody().value_or("");
          {
            std::lock_guard l(mu_);
            seen_.emplace_back(req.path, body);
          }
          auto [status, text] = answer_(req.path, body);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(text);
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
  }
  ~FakeChain() { server_.Shutdown(200ms); }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<std::pair<std::string, std::string>> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::optional<std::string> BodyOf(const std::string& path) const {
    for (const auto& [p, b] : Seen()) {
      if (p == path) return b;
    }
    return std::nullopt;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  platform::http::Server server_;
};

std::string Record(const std::string& status, const std::string& data) {
  return json{{"status", status}, {"message", ""}, {"data", data}, {"total", "0"}}.dump();
}

constexpr const char* kAccount = "zuln1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

std::string AccountReply() {
  return R"({"height":"5","result":{"type":"cosmos-sdk/Account","value":{"address":")" + std::string(kAccount) +
         R"(","coins":[{"denom":"kqz","amount":"10.000000"}],"public_key":"","account_number":7,"sequence":3}}})";
}

// One IPFS node for every test of this file: starting one takes seconds on a loaded machine.
class Workers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(fs::current_path() / "tests" / "ipfs_run_program")) << "run from the build folder";
    node_dir_ = new platform::testing::TempDir("workersnode");
    const fs::path repo = node_dir_->path / "data";
    {
      Child init(node_dir_->path, repo, {"init", "--empty-repo"});
      ASSERT_EQ(init.Wait(), 0) << init.Out() << init.Err();
    }
    json c = json::parse(ReadFile(repo / "config"));
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Swarm"] = json::array({"/ip4/127.0.0.1/tcp/0"});
    c["Bootstrap"] = json::array();
    c["Discovery"]["MDNS"]["Enabled"] = false;
    c["Datastore"]["StorageMax"] = "10GB";
    std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);
    daemon_ = new Child(node_dir_->path, repo, {"daemon"});
    ASSERT_TRUE(WaitFor([] { return daemon_->Err().find("[ready]") != std::string::npos; }))
        << daemon_->Out() << daemon_->Err();
    auto http = ipfs::httpapi::NewPathApi(repo.string());
    ASSERT_TRUE(http) << http.error().Text();
    api_ = std::make_shared<const ApiClient>(*http);
  }
  static void TearDownTestSuite() {
    api_.reset();
    delete daemon_;
    delete node_dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(api_);
    writer_ = ::chain::db::InitClientDb((dir_.path / ".cl").string(), false);
    ASSERT_TRUE(writer_);
    auto crypt = client::util::aes::Crypt::Open(dir_.path.string());
    ASSERT_TRUE(crypt);
    crypt_ = std::make_shared<const client::util::aes::Crypt>(*crypt);
    auto db = UserDb::Open(writer_, crypt_);
    ASSERT_TRUE(db);
    db_.emplace(*db);
    deps_.ipfs = api_;
    deps_.crypt = crypt_;
    deps_.logger = std::make_shared<const client::util::plog::Logger>();
    deps_.supplier = [this](const std::string& cid) -> std::optional<std::string> {
      std::lock_guard l(supMu_);
      auto it = suppliers_.find(cid);
      if (it == suppliers_.end()) return std::nullopt;
      return it->second;
    };
    client::util::video::SetToolPath("ffmpeg");
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  void StartEngine(std::function<client::task::TxAnswer(const std::string&)> query_tx = {}) {
    client::task::EngineOptions o;
    o.watch_pause = 50ms;
    o.query_tx = query_tx ? query_tx : [](const std::string&) { return client::task::TxAnswer{}; };
    o.logger = deps_.logger;
    engine_ = std::make_unique<client::task::TaskEngine>(*db_, std::move(o));
    client::workers::RegisterWorkers(*engine_, deps_);
    engine_->StartDispatcher();
  }

  std::optional<Task> Row(const std::string& id) {
    auto t = db_->GetTaskById(id);
    return t && *t ? std::optional<Task>(**t) : std::nullopt;
  }
  int StatusOf(const std::string& id) {
    auto t = Row(id);
    return t ? t->Status : -100;
  }
  bool WaitStatus(const std::string& id, int status) {
    return WaitFor([&] { return StatusOf(id) == status; });
  }

  std::string AddPath(const fs::path& p, bool only_hash = false) {
    auto r = api_->Add(cc::Background(), p.string(), only_hash);
    EXPECT_TRUE(r && *r) << (r ? "no event" : r.error().Text());
    if (!r || !*r) return "";
    return (*r)->Path.substr(6);
  }

  std::string NewDownload(int type, const std::string& hash, const fs::path& path, int64_t total,
                          const std::string& creator = "zulnCreator") {
    client::task::DownloadTaskContent c;
    c.data_hash = hash;
    c.download_path = path.string();
    c.save_name = path.filename().string();
    c.creator = creator;
    const std::string id = NewUUID();
    auto r = engine_->NewDBTask(kAccount, type, total, c, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return id;
  }

  static inline platform::testing::TempDir* node_dir_ = nullptr;
  static inline Child* daemon_ = nullptr;
  static inline std::shared_ptr<const ApiClient> api_;

  platform::testing::TempDir dir_{"workers"};
  std::shared_ptr<platform::sql::Database> writer_;
  std::shared_ptr<const client::util::aes::Crypt> crypt_;
  std::optional<UserDb> db_;
  client::workers::WorkerDeps deps_;
  std::mutex supMu_;
  std::map<std::string, std::string> suppliers_;
  std::unique_ptr<client::task::TaskEngine> engine_;
};

bool SameTree(const fs::path& a, const fs::path& b) {
  if (fs::is_directory(a) != fs::is_directory(b)) return false;
  if (!fs::is_directory(a)) return ReadFile(a) == ReadFile(b);
  std::vector<std::string> na, nb;
  for (auto& e : fs::directory_iterator(a)) na.push_back(e.path().filename().string());
  for (auto& e : fs::directory_iterator(b)) nb.push_back(e.path().filename().string());
  std::sort(na.begin(), na.end());
  std::sort(nb.begin(), nb.end());
  if (na != nb) return false;
  for (const auto& n : na) {
    if (!SameTree(a / n, b / n)) return false;
  }
  return true;
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint8_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(Workers, DownloadFetchesTheFolderWithProgressAndWritesTheContributionRow) {
  const fs::path src = dir_.path / "src" / "site";
  WriteFile(src / "a.bin", Bytes(3 << 20, 'a'));  // several progress lines
  WriteFile(src / "sub" / "b.txt", "hello\n");
  const std::string hash = AddPath(src);
  ASSERT_FALSE(hash.empty());
  // An older row of the same hash is replaced, never kept beside the new one.
  Contribute old{hash, "zulnOld:1000"};
  ASSERT_TRUE(platform::sql::Insert(db_->Engine(), old));
  StartEngine();
  const fs::path target = dir_.path / "dl" / "site";
  const std::string id = NewDownload(kTaskDownload, hash, target, (3 << 20) + 6);
  ASSERT_TRUE(WaitStatus(id, kStatusDone)) << StatusOf(id) << " " << (Row(id) ? Row(id)->Msg : "");
  EXPECT_TRUE(SameTree(src, target));
  auto row = Row(id);
  EXPECT_EQ(row->Process, 1000);
  EXPECT_EQ(row->Now, (3 << 20) + 6);
  auto contrib = db_->GetContribute(hash);
  ASSERT_TRUE(contrib && *contrib);
  // With one node nothing came over the block exchange: all the creator's.
  EXPECT_EQ((*contrib)->ContributeList, "zulnCreator:1000");
  // The front-end saw the task running and finishing through the progress queue.
  std::set<int> pushed;
  while (auto r = engine_->Progress().Pop(cc::Background())) {
    if (r->TaskId == id) pushed.insert(r->Status);
    if (engine_->Progress().Len() == 0) break;
  }
  EXPECT_TRUE(pushed.count(kStatusRunning)) << "no running push";
  EXPECT_TRUE(pushed.count(kStatusDone)) << "no final push";
}

TEST_F(Workers, TheContributionRowSplitsTheBlocksBySupplier) {
  const fs::path src = dir_.path / "src" / "split";
  WriteFile(src / "one", "first\n");
  WriteFile(src / "two", "second\n");
  WriteFile(src / "three", "third\n");
  const std::string hash = AddPath(src);
  auto blocks = client::workers::ListBlocks(cc::Background(), *api_, hash);
  ASSERT_TRUE(blocks) << blocks.error().Text();
  ASSERT_EQ(blocks->size(), 4u);  // the folder and its three files
  EXPECT_EQ((*blocks)[0], hash);
  {
    std::lock_guard l(supMu_);
    suppliers_[(*blocks)[1]] = "zulnB";
    suppliers_[(*blocks)[2]] = "zulnB";
    suppliers_[(*blocks)[3]] = "zulnA";
  }
  StartEngine();
  const std::string id = NewDownload(kTaskDownload, hash, dir_.path / "dl" / "split", 19);
  ASSERT_TRUE(WaitStatus(id, kStatusDone)) << (Row(id) ? Row(id)->Msg : "");
  auto contrib = db_->GetContribute(hash);
  ASSERT_TRUE(contrib && *contrib);
  EXPECT_EQ((*contrib)->ContributeList, "zulnA:250-zulnB:500-zulnCreator:250");
}

TEST_F(Workers, ScreenshotDownloadGoesToItsFolderWithoutAContributionRow) {
  const fs::path shots = dir_.path / "src" / "shots";
  WriteFile(shots / "1.jpg", "jpeg one");
  WriteFile(shots / "2.jpg", "jpeg two");
  const std::string pre = AddPath(shots);
  StartEngine();
  const fs::path target = dir_.path / "dl" / "Qmdata_capture";
  const std::string id = NewDownload(kTaskCapture, pre, target, 16);
  ASSERT_TRUE(WaitStatus(id, kStatusDone)) << (Row(id) ? Row(id)->Msg : "");
  EXPECT_TRUE(SameTree(shots, target));
  auto contrib = db_->GetContribute(pre);
  ASSERT_TRUE(contrib);
  EXPECT_FALSE(*contrib);
}

TEST_F(Workers, ADownloadThatCannotStartFailsWithAReadableMessage) {
  StartEngine();
  const std::string id = NewDownload(kTaskDownload, "not-a-cid", dir_.path / "dl" / "x", 10);
  ASSERT_TRUE(WaitStatus(id, kStatusFailed));
  EXPECT_FALSE(Row(id)->Msg.empty());
  EXPECT_FALSE(fs::exists(dir_.path / "dl" / "x"));
  // A path that names a folder itself is refused before anything there is touched.
  WriteFile(dir_.path / "keep" / "file", "kept");
  for (const fs::path& bad : {dir_.path / "keep" / "..", dir_.path / "keep" / ".", fs::path("/")}) {
    SCOPED_TRACE(bad.string());
    const std::string b = NewDownload(kTaskCapture, "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn", bad, 1);
    ASSERT_TRUE(WaitStatus(b, kStatusFailed));
  }
  EXPECT_EQ(ReadFile(dir_.path / "keep" / "file"), "kept");
}

TEST_F(Workers, AStoppedDownloadEndsPausedAndAnEngineStopLeavesItForTheReload) {
  // Content the node does not have and no peer has: the get waits until the stop.
  WriteFile(dir_.path / "absent", Bytes(1000, 'z'));
  const std::string absent = AddPath(dir_.path / "absent", true);
  StartEngine();
  const std::string a = NewDownload(kTaskDownload, absent, dir_.path / "dl" / "a", 1000);
  ASSERT_TRUE(WaitFor([&] { return StatusOf(a) == kStatusRunning && engine_->IsRunning(a); }));
  engine_->StopTask(a);  // returns once the worker has ended
  EXPECT_FALSE(engine_->IsRunning(a));
  EXPECT_EQ(StatusOf(a), kStatusPaused);

  const std::string b = NewDownload(kTaskDownload, absent, dir_.path / "dl" / "b", 1000);
  ASSERT_TRUE(WaitFor([&] { return StatusOf(b) == kStatusRunning; }));
  engine_->Stop();
  // Still running in the table: the next start's reload picks it up.
  EXPECT_EQ(StatusOf(b), kStatusRunning);
  engine_.reset();
}

TEST_F(Workers, PublishCopiesAddsScreenshotsAndSendsTheCopyright) {
  const fs::path video = dir_.path / "in" / "movie.mp4";
  fs::create_directories(video.parent_path());
  auto made = platform::process::Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                "testsrc=size=320x240:rate=10:duration=3", "-pix_fmt", "yuv420p",
                                                video.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->output : made.error().Text());
  const fs::path upload = dir_.path / "upload";
  fs::create_directories(upload);
  WriteFile(upload / "movie.cmp4", "someone else's file");  // the copy takes a counted name

  std::string relation = "";
  FakeChain chain([&](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply()};
    if (path.rfind("/copyright/queryResourceAndAccountRelation/", 0) == 0) return {200, Record("1", relation)};
    if (path == "/copyright/createCopyright") return {200, R"({"height":"0","txhash":"TXPUB","raw_log":"[]"})"};
    return {404, "{}"};
  });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  std::atomic<int> asked{0};
  StartEngine([&](const std::string& hash) {
    ++asked;
    return client::task::TxAnswer{hash == "TXPUB" ? client::task::TxAnswer::kDone : client::task::TxAnswer::kPending,
                                  ""};
  });

  const std::string secret = "wallet-secret-pw";
  auto sealed = crypt_->Encrypt(platform::AsBytes(secret));
  ASSERT_TRUE(sealed);
  client::task::UploadTaskContent c;
  c.title = "电影";
  c.account = "keyname";
  c.file_path = video.string();
  c.upload_dir = upload.string();
  c.price = "1.5";
  c.charge_rate = "0.02";
  c.pwd = *sealed;
  c.complete_time = "100";
  c.publish_time = "200";
  c.author = "au";
  c.raw_data_hash = "QmRaw";
  c.classify_uid = "0";
  c.publish_price = "2";
  const std::string id = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, id));
  ASSERT_TRUE(WaitStatus(id, kStatusDone)) << StatusOf(id) << " " << (Row(id) ? Row(id)->Msg : "");

  auto row = Row(id);
  client::task::UploadTaskContent got;
  ASSERT_TRUE(platform::json::Unmarshal(row->Content, got));
  // The copy: a counted name with the "c" extension, the header encrypted with the group.
  EXPECT_EQ(got.video_path, (upload / "movie(1).cmp4").string());
  ASSERT_EQ(got.Group.size(), 64u);
  const fs::path back = dir_.path / "back.mp4";
  ASSERT_TRUE(client::util::aes::CopyVideoCipher(got.video_path, back.string(), got.Group));
  EXPECT_EQ(ReadFile(back), ReadFile(video));
  EXPECT_NE(ReadFile(got.video_path), ReadFile(video));
  EXPECT_EQ(ReadFile(upload / "movie.cmp4"), "someone else's file");
  // data_hash is the copy's identifier, pinned by the add.
  EXPECT_EQ(got.data_hash, AddPath(got.video_path, true));
  EXPECT_EQ(row->Hash, got.data_hash);
  // Four screenshots in the preview folder.
  ASSERT_FALSE(got.pre_hash.empty());
  auto links = api_->LinksCtx(cc::Background(), got.pre_hash);
  ASSERT_TRUE(links) << links.error().Text();
  EXPECT_EQ(links->size(), 4u);
  // The watch of the transaction, which gave this task its final status.
  ASSERT_FALSE(row->NextId.empty());
  auto watch = Row(row->NextId);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->Type, kTaskTx);
  client::task::TxTaskContent wc;
  ASSERT_TRUE(platform::json::Unmarshal(watch->Content, wc));
  EXPECT_EQ(wc.tx_hash, "TXPUB");
  EXPECT_EQ(wc.active, 1);
  EXPECT_EQ(wc.remark, "发布资源");
  // What the chain was sent.
  auto body = chain.BodyOf("/copyright/createCopyright");
  ASSERT_TRUE(body);
  auto j = json::parse(*body);
  EXPECT_EQ(j["data_hash"], got.data_hash);
  EXPECT_EQ(j["pre_hash"], got.pre_hash);
  EXPECT_EQ(j["coin"], "1.5kqz");
  EXPECT_EQ(j["publish_price"], "2kqz");
  EXPECT_EQ(j["password"], got.Group);
  EXPECT_EQ(j["origin_data_hash"], "QmRaw");
  EXPECT_EQ(j["ext"], ".cmp4");
  EXPECT_EQ(j["name"], "电影");
  EXPECT_EQ(j["creator"], kAccount);
  EXPECT_EQ(j["size"], std::to_string(fs::file_size(got.video_path)));
  EXPECT_EQ(j["wallet"]["from_name"], "keyname");
  EXPECT_EQ(j["wallet"]["passphrase"], secret);
  // The plain password is in no stored row.
  EXPECT_EQ(row->Content.find(secret), std::string::npos);
  EXPECT_EQ(watch->Content.find(secret), std::string::npos);
}

TEST_F(Workers, APublishedFolderHasItsVideosEncryptedAndNoExtension) {
  const fs::path src = dir_.path / "in" / "season";
  fs::create_directories(src / "extra");
  auto made = platform::process::Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                "testsrc=size=320x240:rate=10:duration=2", "-pix_fmt", "yuv420p",
                                                (src / "e1.mkv").string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  WriteFile(src / "extra" / "notes.txt", "plain notes\n");
  WriteFile(src / "extra" / "e2.MP4", Bytes(600 * 1024, 'v'));  // longer than the encrypted header
  FakeChain chain([&](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply()};
    if (path.rfind("/copyright/queryResourceAndAccountRelation/", 0) == 0) return {200, Record("1", "")};
    if (path == "/copyright/createCopyright") return {200, R"({"height":"0","txhash":"TXDIR","raw_log":"[]"})"};
    return {404, "{}"};
  });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  StartEngine();
  client::task::UploadTaskContent c;
  c.account = "keyname";
  c.file_path = src.string();
  c.upload_dir = (dir_.path / "upload").string();
  c.price = "3";
  c.pwd = *crypt_->Encrypt(platform::AsBytes(std::string("pw")));
  const std::string id = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, id));
  ASSERT_TRUE(WaitStatus(id, kStatusWaitTx)) << StatusOf(id) << " " << (Row(id) ? Row(id)->Msg : "");
  client::task::UploadTaskContent got;
  ASSERT_TRUE(platform::json::Unmarshal(Row(id)->Content, got));
  const fs::path copy(got.video_path);
  EXPECT_EQ(copy, dir_.path / "upload" / "season");
  // Videos under their "c" extension and encrypted; other files as they were.
  EXPECT_EQ(ReadFile(copy / "extra" / "notes.txt"), "plain notes\n");
  ASSERT_TRUE(fs::exists(copy / "e1.cmkv"));
  ASSERT_TRUE(fs::exists(copy / "extra" / "e2.cmp4"));
  const fs::path back = dir_.path / "back.mp4";
  ASSERT_TRUE(client::util::aes::CopyVideoCipher((copy / "extra" / "e2.cmp4").string(), back.string(), got.Group));
  EXPECT_EQ(ReadFile(back), ReadFile(src / "extra" / "e2.MP4"));
  // The screenshots come from the folder's first video.
  EXPECT_FALSE(got.pre_hash.empty());
  auto j = json::parse(*chain.BodyOf("/copyright/createCopyright"));
  EXPECT_EQ(j["ext"], "");
  EXPECT_EQ(j["coin"], "3kqz");
  EXPECT_EQ(j["files"]["is_dir"], true);
  EXPECT_EQ(j["files"]["name"], "season");
}

TEST_F(Workers, APublishResumesAtItsFirstMissingStepAndARegisteredResourceCountsAsSent) {
  const fs::path upload = dir_.path / "upload";
  WriteFile(upload / "done.cmp4", Bytes(4096, 'd'));
  const std::string hash = AddPath(upload / "done.cmp4");
  std::string relation = "";
  FakeChain chain([&](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply()};
    if (path.rfind("/copyright/queryResourceAndAccountRelation/", 0) == 0) return {200, Record("1", relation)};
    if (path == "/copyright/createCopyright") return {200, R"({"height":"0","txhash":"TXR","raw_log":"[]"})"};
    return {404, "{}"};
  });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  StartEngine();

  auto sealed = crypt_->Encrypt(platform::AsBytes(std::string("pw")));
  client::task::UploadTaskContent c;
  c.title = "t";
  c.account = "keyname";
  c.file_path = (dir_.path / "gone.mp4").string();  // the source is no longer needed
  c.upload_dir = upload.string();
  c.price = "1";
  c.pwd = *sealed;
  c.Group = std::string(64, 'G');
  c.video_path = (upload / "done.cmp4").string();
  c.data_hash = hash;
  c.pre_hash = "QmPre";
  const std::string a = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, a));
  ASSERT_TRUE(WaitStatus(a, kStatusWaitTx)) << StatusOf(a) << " " << (Row(a) ? Row(a)->Msg : "");
  auto j = json::parse(*chain.BodyOf("/copyright/createCopyright"));
  EXPECT_EQ(j["data_hash"], hash);
  EXPECT_EQ(j["password"], std::string(64, 'G'));
  EXPECT_EQ(j["pre_hash"], "QmPre");
  // No second copy was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(upload), fs::directory_iterator()), 1);

  // The chain already holds this account's record: done, nothing sent again.
  relation = "author";
  const size_t sent = chain.Seen().size();
  const std::string b = NewUUID();
  engine_->StopTask(a);
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, b));
  ASSERT_TRUE(WaitStatus(b, kStatusDone)) << StatusOf(b) << " " << (Row(b) ? Row(b)->Msg : "");
  for (size_t i = sent; i < chain.Seen().size(); ++i) EXPECT_NE(chain.Seen()[i].first, "/copyright/createCopyright");
  EXPECT_TRUE(Row(b)->NextId.empty());
}

TEST_F(Workers, AStopDuringTheCopyOfALargeFileRemovesThePartialCopyAndTheResumedTaskRedoesIt) {
  FakeChain chain([](const std::string&, const std::string&) { return std::pair<int, std::string>{404, "{}"}; });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  StartEngine();
  // Large files (their bytes do not matter to the copy): the copy takes long enough for the stop
  // to come while it runs.
  const uintmax_t size = 192ull << 20;
  struct Case {
    const char* name;
    fs::path source, bigFile;  // what is published; the large file in it
    std::string copy, bigCopy;  // the copy's path and its large file, under the upload folder
  } cases[] = {
      {"a video, encrypted", "movie.mp4", "movie.mp4", "movie.cmp4", "movie.cmp4"},
      {"a folder's other file, copied as it is", "season", "season/big.bin", "season", "season/big.bin"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path in = dir_.path / "in";
    fs::remove_all(dir_.path / "up");
    fs::create_directories(dir_.path / "up");
    fs::create_directories((in / k.bigFile).parent_path());
    { std::ofstream(in / k.bigFile, std::ios::binary) << ""; }
    fs::resize_file(in / k.bigFile, size);
    client::task::UploadTaskContent c;
    c.account = "keyname";
    c.file_path = (in / k.source).string();
    c.upload_dir = (dir_.path / "up").string();
    c.price = "1";
    c.pwd = *crypt_->Encrypt(platform::AsBytes(std::string("pw")));
    const std::string id = NewUUID();
    ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, id));
    const fs::path copy = dir_.path / "up" / k.copy;
    // Watch closely: the stop must come while the copy is being written.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!fs::exists(copy) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(fs::exists(copy));
    engine_->StopTask(id);  // returns once the worker has ended

    EXPECT_EQ(StatusOf(id), kStatusPaused);
    EXPECT_TRUE(fs::is_empty(dir_.path / "up")) << "a partial copy was left";
    client::task::UploadTaskContent stopped;
    ASSERT_TRUE(platform::json::Unmarshal(Row(id)->Content, stopped));
    EXPECT_TRUE(stopped.video_path.empty());
    ASSERT_EQ(stopped.Group.size(), 64u);

    // Started again, the task makes the copy anew under the same free name, with the same group.
    engine_->AddTask(*Row(id));
    client::task::UploadTaskContent resumed;
    ASSERT_TRUE(WaitFor([&] {
      auto row = Row(id);
      return row && platform::json::Unmarshal(row->Content, resumed).has_value() && !resumed.video_path.empty();
    }));
    engine_->StopTask(id);
    EXPECT_EQ(resumed.video_path, copy.string());
    EXPECT_EQ(fs::file_size(dir_.path / "up" / k.bigCopy), size);
    EXPECT_EQ(resumed.Group, stopped.Group);
    fs::remove_all(in);
  }
}

TEST_F(Workers, AnEngineStopWhileTheCopyrightIsSentLeavesItsWatchForTheNextStart) {
  const fs::path upload = dir_.path / "upload";
  WriteFile(upload / "done.cmp4", Bytes(4096, 's'));
  const std::string hash = AddPath(upload / "done.cmp4");
  // The chain REST server answers the send only once the engine has begun to stop: the program
  // ends while the transaction is on its way.
  std::atomic<bool> sending{false};
  FakeChain chain([&](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path.rfind("/auth/accounts/", 0) == 0) return {200, AccountReply()};
    if (path.rfind("/copyright/queryResourceAndAccountRelation/", 0) == 0) return {200, Record("1", "")};
    if (path == "/copyright/createCopyright") {
      sending = true;
      WaitFor([&] { return engine_->Stopping(); }, 60s);
      return {200, R"({"height":"0","txhash":"TXSTOP","raw_log":"[]"})"};
    }
    return {404, "{}"};
  });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  StartEngine();
  client::task::UploadTaskContent c;
  c.account = "keyname";
  c.file_path = (dir_.path / "gone.mp4").string();
  c.upload_dir = upload.string();
  c.price = "1";
  c.pwd = *crypt_->Encrypt(platform::AsBytes(std::string("pw")));
  c.Group = std::string(64, 'S');
  c.video_path = (upload / "done.cmp4").string();
  c.data_hash = hash;
  c.pre_hash = "QmPre";
  const std::string id = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, id));
  ASSERT_TRUE(WaitFor([&] { return sending.load(); }));
  engine_->Stop();

  // The task waits for its watch, and the watch is one the next start reloads.
  auto row = Row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, kStatusWaitTx);
  ASSERT_FALSE(row->NextId.empty());
  ASSERT_EQ(StatusOf(row->NextId), kStatusRunning);
  engine_.reset();
  StartEngine([](const std::string& tx) {
    return client::task::TxAnswer{tx == "TXSTOP" ? client::task::TxAnswer::kDone : client::task::TxAnswer::kPending, ""};
  });
  engine_->LoadUnfinishedTxTask(kAccount);
  EXPECT_TRUE(WaitStatus(row->NextId, kStatusDone));
  EXPECT_TRUE(WaitStatus(id, kStatusDone));
  // Sent once.
  int sends = 0;
  for (const auto& [p, b] : chain.Seen()) sends += p == "/copyright/createCopyright";
  EXPECT_EQ(sends, 1);
}

TEST_F(Workers, APublishWhosePasswordDoesNotOpenFailsWithoutTheSecret) {
  FakeChain chain([](const std::string&, const std::string&) { return std::pair<int, std::string>{404, "{}"}; });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  deps_.bridge = std::make_shared<const client::chain::Bridge>(bo);
  StartEngine();
  client::task::UploadTaskContent c;
  c.pwd = "bm90IHNlYWxlZCBieSB0aGlzIGtleQ==";
  c.file_path = "/nonexistent";
  c.upload_dir = dir_.path.string();
  const std::string id = NewUUID();
  ASSERT_TRUE(engine_->NewDBTask(kAccount, kTaskPublish, 0, c, id));
  ASSERT_TRUE(WaitStatus(id, kStatusFailed));
  EXPECT_EQ(Row(id)->Msg, "密码解密失败");
  EXPECT_TRUE(chain.Seen().empty());
}

TEST_F(Workers, AutoPinningPinsTheTopListInOrderUntilTheLimitAndOnlyWhileMining) {
  WriteFile(dir_.path / "p1", Bytes(2000, '1'));
  WriteFile(dir_.path / "p2", Bytes(2000, '2'));
  const std::string h1 = AddPath(dir_.path / "p1"), h2 = AddPath(dir_.path / "p2");
  ASSERT_TRUE(api_->PinRm(h1, 60s));
  ASSERT_TRUE(api_->PinRm(h2, 60s));
  const std::string top = json::array({json{{"datahash", h1}}, json{{"datahash", ""}}, json{{"datahash", h2}}}).dump();
  FakeChain chain([&](const std::string& path, const std::string&) -> std::pair<int, std::string> {
    if (path == "/copyright/queryTopCopyrightList/10") return {200, Record("1", top)};
    return {404, "{}"};
  });
  client::chain::BridgeOptions bo;
  bo.base = chain.Base();
  bo.logger = deps_.logger;
  client::workers::PinOptions o;
  o.ipfs = api_;
  o.bridge = std::make_shared<const client::chain::Bridge>(bo);
  o.logger = deps_.logger;
  o.pin_limit = 60s;

  struct Case {
    bool mint, changed;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, INT64_MAX, {}},         // mining off
      {true, true, INT64_MAX, {}},           // the repository folder was changed
      {true, false, 0, {}},                  // the repository already reaches the limit
      {true, false, INT64_MAX, {h1, h2}},    // in the list's order, the empty entry skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mint) + std::to_string(c.changed) + std::to_string(c.limit));
    client::core::StartMint.store(c.mint);
    client::core::IsRepoPathChange.store(c.changed);
    client::core::NowRepoLimit.store(c.limit);
    EXPECT_EQ(client::workers::PinRound(o, cc::Background()), c.want);
  }
  client::core::StartMint.store(false);
  client::core::IsRepoPathChange.store(false);
  auto pins = api_->Http().Pin().Ls(cc::Background(), "recursive");
  ASSERT_TRUE(pins) << pins.error().Text();
  std::set<std::string> pinned;
  for (const auto& p : *pins) pinned.insert(p.Path().String().substr(6));
  EXPECT_TRUE(pinned.count(h1));
  EXPECT_TRUE(pinned.count(h2));
}

TEST_F(Workers, TheAddressBookRoundWritesTheFileAndKeepsSavedPeers) {
  const std::string path = (dir_.path / "address.json").string();
  ASSERT_TRUE(client::workers::WriteBook(path, {{"QmSaved", "/ip4/5.5.5.5/tcp/5", "/ip4/5.5.5.5/tcp/5/p2p/QmSaved"}}));
  client::workers::BookOptions o;
  o.ipfs = api_;
  o.logger = deps_.logger;
  o.path = path;
  ASSERT_TRUE(client::workers::BookRound(o));
  auto book = client::workers::ReadBook(path);
  ASSERT_EQ(book.size(), 1u);  // the node has no peers: the saved entry stays
  EXPECT_EQ(book[0].peer_id, "QmSaved");
}

}  // namespace
