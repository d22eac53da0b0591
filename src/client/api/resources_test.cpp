// The resource routes in process: a real `.cl` in a temporary folder, a real task engine with
// stand-in workers, and a loopback stand-in for the chain REST server that records what it was
// asked.
#include "client/api/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/api/binder.h"
#include "client/api/envelope.h"
#include "client/chain/bridge.h"
#include "client/core/globals.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/util/ecode/ecode.h"
#include "platform/encoding/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/sql/database.h"
#include "platform/sql/orm.h"
#include "platform/testing/temp_dir.h"

namespace client::api {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace ecode = util::ecode;
using namespace std::chrono_literals;
using db::user::Task;
using nlohmann::json;

constexpr const char* kAddr = "zuln1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
constexpr const char* kOther = "zuln1other";

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string Iso(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(ms));
  return out;
}

std::string Rec(const std::string& status, const std::string& data, const std::string& total = "0") {
  return json{{"status", status}, {"message", ""}, {"data", data}, {"total", total}}.dump();
}

std::string Env64(const std::string& payload) {
  return json{{"status", "1"},
              {"info", ""},
              {"data", platform::encoding::Base64Encode(
                           platform::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))},
              {"total", "0"}}
      .dump();
}

// A stand-in for the chain REST server: answers by exact path, 404 otherwise, and records paths
// and bodies.
class FakeChain {
 public:
  FakeChain()
      : server_([this](http::Request& req, http::ResponseWriter& w) {
          const std::string body = req.ReadBody().value_or("");
          std::pair<int, std::string> a{404, R"({"error":"no route"})"};
          {
            std::lock_guard l(mu_);
            seen_.push_back({req.path, body});
            if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(a.first);
          (void)w.Write(a.second);
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0).has_value());
  }
  ~FakeChain() { server_.Shutdown(200ms); }
  void Set(const std::string& path, int status, const std::string& body) {
    std::lock_guard l(mu_);
    answers_[path] = {status, body};
  }
  std::vector<std::pair<std::string, std::string>> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::string LastBodyOf(const std::string& path) const {
    std::lock_guard l(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->first == path) return it->second;
    }
    return "";
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> seen_;
  http::Server server_;
};

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::sql::Database::Open((dir.path / ".cl").string());
    ASSERT_TRUE(db);
    auto c = util::aes::Crypt::Open(dir.path.string());
    ASSERT_TRUE(c);
    crypt = std::make_shared<const util::aes::Crypt>(std::move(*c));
    auto u = db::user::UserDb::Open(std::shared_ptr<platform::sql::Database>(std::move(*db)), crypt);
    ASSERT_TRUE(u);
    s.db = *u;
    s.crypt = crypt;
    chain::BridgeOptions bo;
    bo.base = chain.Base();
    bo.timeout = 10s;
    s.bridge = std::make_shared<const chain::Bridge>(bo);
    task::EngineOptions eo;
    eo.query_tx = [](const std::string&) { return task::TxAnswer{}; };
    eo.watch_pause = 50ms;
    engine = std::make_unique<task::TaskEngine>(*u, eo);
    // Stand-in workers: mark the task running, hold until stopped, then mark it paused.
    for (int type : {1, 2, 4, 5}) {
      engine->RegisterWorker(type, [this](task::RunningTask& rt) {
        rt.row.Status = db::user::kStatusRunning;
        (void)rt.engine->Db().UpdateTask(rt.row);
        ++started;
        (void)rt.pause.Done().Recv();
        rt.row.Status = db::user::kStatusPaused;
        (void)rt.engine->Db().UpdateTask(rt.row);
      });
    }
    engine->StartDispatcher();
    s.engine = engine.get();
    AddResourceHandlers(set, s);
    fs::create_directories(downloads);
    ASSERT_TRUE(s.db->SetConfigKey("download_path", downloads.string()));
    core::IsRepoPathChange = false;
  }
  void TearDown() override {
    set = HandlerSet();
    engine->Stop();
  }

  void SelectAccount() {
    db::user::Account a;
    a.Address = kAddr;
    a.Name = "alice";
    ASSERT_TRUE(s.db->InsertAccount(a));
    ASSERT_TRUE(s.db->SelectAccount(a));
  }

  json Call(const std::string& pkg, const std::string& name, const std::string& query) {
    auto req = std::make_unique<http::Request>();
    req->method = "GET";
    EXPECT_TRUE(req->SetTarget("/x?" + query));
    req->SetBody(std::make_unique<http::StringBodyReader>(""));
    http::ResponseRecorder w;
    const auto* h = set.Find(pkg, name);
    EXPECT_NE(h, nullptr);
    (*h)(*req, w);
    return json::parse(w.Body());
  }
  static std::string Info(const ecode::Code& c) { return InfoText(c.AsError()); }

  // A chain whose newest block is `age` old, with this publish count and kqz balance.
  void HealthyChain(std::chrono::seconds age = 5s, int64_t count = 0, const std::string& kqz = "10.000000") {
    chain.Set("/blocks/latest", 200,
              json{{"block", {{"header", {{"height", "500"}, {"time", Iso(std::chrono::system_clock::now() - age)}}}}}}
                  .dump());
    chain.Set("/copyright/publishCount", 200, Env64(R"({"date_str":"2026-12-19","count":)" + std::to_string(count) + "}"));
    chain.Set("/bank/balances/" + std::string(kAddr), 200,
              kqz.empty() ? R"({"height":"1","result":[{"denom":"other","amount":"5"}]})"
                          : R"({"height":"1","result":[{"denom":"kqz","amount":")" + kqz + R"("}]})");
    chain.Set("/copyright/copyrightOriginHash/QmRaw", 200, Rec("0", ""));
    chain.Set("/account/validpassword/alice/pw", 200, Rec("1", ""));
    chain.Set("/copyright/queryBindInfo/" + std::string(kAddr), 200,
              R"({"height":"1","result":{"id":"777","account":"a","intro":"","update_time":""}})");
    chain.Set("/auth/accounts/" + std::string(kAddr), 200,
              R"({"height":"5","result":{"type":"cosmos-sdk/Account","value":{"address":")" + std::string(kAddr) +
                  R"(","coins":[],"public_key":"","account_number":7,"sequence":3}}})");
  }

  std::string Job(int status, const std::string& hash, const std::string& path) {
    db::user::SourceHash j;
    j.Id = db::user::NewUUID();
    j.Hash = hash;
    j.FilePath = path;
    j.Status = status;
    EXPECT_TRUE(platform::sql::Insert(s.db->Engine(), j));
    return j.Id;
  }

  Task StoreTask(const std::string& account, int type, int status, const std::string& content,
                 const std::string& hash = "") {
    Task t;
    t.TaskId = db::user::NewUUID();
    t.Account = account;
    t.Type = type;
    t.Status = status;
    t.Content = content;
    t.Hash = hash;
    t.CreateTime = ++clock;
    EXPECT_TRUE(s.db->InsertTask(t));
    return t;
  }

  int64_t TaskCount() {
    auto n = platform::sql::Count<Task>(s.db->Engine());
    return n ? *n : -1;
  }

  void CopyrightRecord(const std::string& hash, const std::string& file_tree, const std::string& size = "1000",
                       const std::string& extra = "") {
    chain.Set("/copyright/query/" + hash, 200,
              Rec("1", "[{\"datahash\":\"" + hash + "\",\"prehash\":\"QmPre\",\"title\":\"T\",\"price\":\"12.500000\"," +
                           "\"size\":\"" + size + "\",\"creator\":\"zuln1creator\",\"publisher_id\":\"9\"" + extra +
                           ",\"files\":" + json(file_tree).dump() + "}]",
                  "1"));
  }

  platform::testing::TempDir dir;
  fs::path downloads = dir.path / "downloads";
  FakeChain chain;
  std::shared_ptr<const util::aes::Crypt> crypt;
  Services s;
  std::unique_ptr<task::TaskEngine> engine;
  HandlerSet set;
  std::atomic<int> started{0};
  int64_t clock = 1000;
};

// ---------------- pure pieces ----------------

TEST(ResourcePieces, FilePriceIsExactPerStartedBlockOfTen) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1, "0.01"},  {9, "0.01"},   {10, "0.01"}, {11, "0.02"},  {20, "0.02"},  {21, "0.03"},
      {26, "0.03"}, {91, "0.1"},   {100, "0.1"}, {101, "0.11"}, {999, "1"},    {1000, "1"},
      {1001, "1.01"}, {0, "0.01"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(resources::FilePrice(n), want) << n;
}

TEST(ResourcePieces, SyncEstimateBoundary) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto at = [&](std::chrono::milliseconds age) { return Iso(now - age); };
  struct Case {
    std::string height, time;
    bool ok;
    int64_t behind;
  };
  const std::vector<Case> cases = {
      {"500", at(3029s), true, 99},       // passes
      {"500", at(3030s), true, 100},      // refused
      {"500", at(2s), true, -1},          // negative lag passes
      {"500.7", at(3060s), true, 101},    // the local height's fraction plays no part
      {"500", "2026-12-19T10:00:00Z", true, 0},
      {"500", "2026-12-19T10:00:00.123456789123Z", true, 0},
      {"500", "2026-12-19 10:00:00Z", false, 0},
      {"500", "2026-12-19T10:00:00", false, 0},
      {"500", "2026-12-19T10:00:00.Z", false, 0},
      {"500", "", false, 0},
      {"abc", at(5s), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height + " " + c.time);
    auto b = resources::BlocksBehind(c.height, c.time, now);
    ASSERT_EQ(b.has_value(), c.ok);
    if (c.ok && c.time.rfind("2026", 0) != 0) { EXPECT_EQ(*b, c.behind); }
  }
}

TEST(ResourcePieces, SaveNamesStayOneElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"movie.mp4", "movie.mp4"},   {"../x.mp4", ".._x.mp4"},   {"a/b\\c", "a_b_c"},
      {std::string("a\0b", 3), "a_b"}, {"tab\there", "tab_here"}, {"", "HASH"},
      {".", "HASH"},                {"..", "HASH"},              {"...", "..."},
      {"/", "_"},                   {"电影.mkv", "电影.mkv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resources::SafeSaveName(in, "HASH"), want) << in;
}

TEST(ResourcePieces, DirTreeByLstat) {
  platform::testing::TempDir d;
  util::plog::Logger log;
  const fs::path top = d.path / "album";
  fs::create_directories(top / "empty");
  std::ofstream(top / "b.mp4") << std::string(2000, 'b');
  std::ofstream(top / "a.mkv") << std::string(1000, 'a');
  auto t = resources::GetDirStruct(top.string(), log);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->is_dir);
  EXPECT_EQ(t->name, "album");
  EXPECT_EQ(t->size, 3000);
  ASSERT_EQ(t->content->size(), 3u);
  EXPECT_EQ((*t->content)[0].name, "a.mkv");
  EXPECT_EQ((*t->content)[1].name, "b.mp4");
  EXPECT_EQ((*t->content)[2].name, "empty");
  EXPECT_EQ((*t->content)[2].size, 0);
  EXPECT_EQ(*platform::json::Marshal((*t->content)[2]),
            R"({"is_dir":true,"name":"empty","size":0,"price":"","content":[]})");

  // A single video.
  auto one = resources::GetDirStruct((top / "b.mp4").string(), log);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->is_dir);
  EXPECT_EQ(one->size, 2000);
  EXPECT_TRUE(one->content->empty());

  // A link is never followed: a link named like a video counts its own size, not the target's;
  // a link to a folder is no folder.
  fs::create_directories(d.path / "big");
  std::ofstream(d.path / "big" / "huge.mp4") << std::string(50000, 'h');
  fs::create_directories(d.path / "linked");
  fs::create_symlink(d.path / "big" / "huge.mp4", d.path / "linked" / "l.mp4");
  auto linked = resources::GetDirStruct((d.path / "linked").string(), log);
  ASSERT_TRUE(linked);
  EXPECT_LT(linked->size, 1000);
  fs::create_symlink(d.path / "big", d.path / "linked" / "zdir");
  auto loop = resources::GetDirStruct((d.path / "linked").string(), log);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ecode::FileTypeErr.AsError()));

  // A text file anywhere inside is the file-type error; a missing top path answers its own text.
  std::ofstream(top / "empty" / "notes.txt") << "x";
  auto bad = resources::GetDirStruct(top.string(), log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ecode::FileTypeErr.AsError()));
  auto missing = resources::GetDirStruct((d.path / "nothing").string(), log);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ecode::FileTypeErr.AsError()));
  EXPECT_NE(missing.error().Text().find("nothing"), std::string::npos);
  // A NUL would cut the path short (to "", or to the folder above): refused, naming the fault.
  for (const std::string& cut : {std::string(1, '\0'), top.string() + std::string("\0/b.mp4", 7)}) {
    auto nul = resources::GetDirStruct(cut, log);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().Text(), "the path must not contain NUL characters");
  }
}

TEST(ResourcePieces, FileCheckProbesEveryFile) {
  platform::testing::TempDir d;
  util::plog::Logger log;
  fs::create_directories(d.path / "empty");
  EXPECT_TRUE(resources::CheckFile((d.path / "empty").string(), log));
  std::ofstream(d.path / "fake.mp4") << "not a video";
  EXPECT_FALSE(resources::CheckFile((d.path / "fake.mp4").string(), log));
  EXPECT_FALSE(resources::CheckFile((d.path / "missing").string(), log));
  // A link back to its own folder is probed as a file, never walked: the check ends.
  fs::create_directories(d.path / "loop");
  fs::create_symlink(d.path / "loop", d.path / "loop" / "again");
  EXPECT_FALSE(resources::CheckFile((d.path / "loop").string(), log));
}

// ---------------- common answers ----------------

TEST_F(ResourcesTest, EveryAccountRouteNeedsTheSelectedAccountAndBadPagesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"source", "Hash"},          {"source", "HashStatus"},   {"source", "Publish"},
      {"source", "UploadingList"}, {"source", "StartPublish"}, {"source", "Download"},
      {"source", "DownloadList"},  {"source", "PreStatus"},    {"source", "MySource"},
      {"source", "MySourceAside"}, {"source", "Edit"},         {"source", "Buy"},
      {"source", "Delete"},        {"tool", "FilesInfo"},      {"source", "InfoWithCreator"},
  };
  // Required keys are given, so only the account is missing.
  const std::string q = "task_id=t&data_hash=h&pwd=p&source_type=1&abs_path=/x";
  for (const auto& [pkg, name] : routes) {
    auto r = Call(pkg, name, q);
    EXPECT_EQ(r["status"], 0) << name;
    EXPECT_EQ(r["info"], Info(ecode::CurrentAccountErr)) << name;
  }
  SelectAccount();
  auto r = Call("source", "UploadingList", "page=abc");
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["info"], Info(ecode::InvalidParams));
  EXPECT_EQ(Call("source", "StartPublish", "")["info"], Info(ecode::InvalidParams));  // task_id required
}

// ---------------- publishing ----------------

TEST_F(ResourcesTest, HashRouteChecksInOrderAndRecordsTheJob) {
  SelectAccount();
  // An empty file answers before the chain is asked anything.
  EXPECT_EQ(Call("source", "Hash", "file=")["info"], Info(ecode::FileNotFoundErr));
  EXPECT_TRUE(chain.Seen().empty());
  EXPECT_EQ(Call("source", "Hash", "file=/x")["info"], Info(ecode::IoReaderErr));  // no block answer
  HealthyChain(3030s);
  EXPECT_EQ(Call("source", "Hash", "file=/x")["info"], Info(ecode::SyncErr));
  // The exact boundary is the lag table's; here a block well inside it, as the calls below take time.
  HealthyChain(3000s);
  fs::create_directories(dir.path / "pub");
  std::ofstream(dir.path / "pub" / "readme.txt") << "text";
  EXPECT_EQ(Call("source", "Hash", "file=" + (dir.path / "pub").string())["info"], Info(ecode::FileTypeErr));
  fs::remove(dir.path / "pub" / "readme.txt");
  // An empty folder passes the check; without an IPFS node the job fails with its reason.
  auto ok = Call("source", "Hash", "file=" + (dir.path / "pub").string());
  ASSERT_EQ(ok["status"], 1) << ok.dump();
  const std::string id = ok["data"];
  EXPECT_EQ(id.size(), 32u);
  json st;
  ASSERT_TRUE(Eventually([&] {
    st = Call("source", "HashStatus", "hash_id=" + id);
    return st["data"]["status"] != 0;
  }));
  EXPECT_EQ(st["data"]["status"], -1);
  EXPECT_FALSE(st["data"]["err"].get<std::string>().empty());
  EXPECT_EQ(Call("source", "HashStatus", "hash_id=nope")["info"], Info(ecode::InvalidParams));
}

TEST_F(ResourcesTest, PublishChecksInOrderAndStoresNothingWhenRefused) {
  SelectAccount();
  HealthyChain();
  fs::create_directories(dir.path / "video");
  const std::string path = (dir.path / "video").string();
  const std::string done = Job(1, "QmRaw", path);
  // Each case appends what it changes; a key given twice would read as empty.
  auto q = [&](const std::string& job, const std::string& name = "film", const std::string& pt = "1700000001",
               const std::string& ft = "1700000000") {
    return "price=5&pwd=pw&source_name=" + name + "&finish_time=" + ft + "&publish_time=" + pt + "&hash_id=" + job;
  };
  std::string wide21;  // 21 three-byte characters: 63 bytes though only 21 characters
  for (int i = 0; i < 21; ++i) wide21 += "%E5%AD%97";
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stale chain", [&] { HealthyChain(4000s); }, q(done), Info(ecode::SyncErr)},
      {"name of 61 bytes", [&] { HealthyChain(); }, q(done, std::string(61, 'n')), Info(ecode::SourceNameLenError)},
      {"name of 21 wide characters", nullptr, q(done, wide21), Info(ecode::SourceNameLenError)},
      {"unknown job", nullptr, q("nope"), Info(ecode::InvalidParams)},
      {"job still computing", nullptr, q(Job(0, "", path)), Info(ecode::InvalidParams)},
      {"job failed", nullptr, q(Job(-1, "", path)), Info(ecode::InvalidParams)},
      {"path gone", nullptr, q(Job(1, "QmRaw", (dir.path / "gone").string())), Info(ecode::OpenFileErr)},
      {"registered already", [&] { chain.Set("/copyright/copyrightOriginHash/QmRaw", 200, Rec("1", "")); },
       q(done), Info(ecode::SourceExistedErr)},
      {"wrong password",
       [&] {
         chain.Set("/copyright/copyrightOriginHash/QmRaw", 200, Rec("0", ""));
         chain.Set("/account/validpassword/alice/pw", 400, R"({"error":"wrong"})");
       },
       q(done), Info(ecode::PasswordErr)},
      {"no kqz", [&] { HealthyChain(5s, 0, ""); }, q(done), Info(ecode::InvalidBalance)},
      {"balance below price", [&] { HealthyChain(5s, 10, "0.019999"); }, q(done), Info(ecode::InvalidBalance)},
      {"publish time 0", [&] { HealthyChain(5s, 10, "0.02"); },  // exactly the price passes
       q(done, "film", "0"), Info(ecode::PublishTimeErr)},
      {"publish time letters", nullptr, q(done, "film", "abc"), Info(ecode::PublishTimeInvalidErr)},
      {"finish time 0", nullptr, q(done, "film", "1", "0"), Info(ecode::CompleteTimeErr)},
      {"finish time date", nullptr, q(done, "film", "1", "2026-01-01"), Info(ecode::CompleteTimeInvalidErr)},
      {"no publisher", [&] {
         chain.Set("/copyright/queryBindInfo/" + std::string(kAddr), 200, R"({"height":"1","result":{"id":""}})");
       },
       q(done), Info(ecode::PublisherNotFoundErr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup();
    auto r = Call("source", "Publish", c.query);
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["info"], c.want);
    EXPECT_EQ(TaskCount(), 0);
  }
  // The repository-changed flag refuses before the chain is asked about the hash.
  HealthyChain(5s, 10, "0.02");
  core::IsRepoPathChange = true;
  EXPECT_EQ(Call("source", "Publish", q(done))["info"], Info(ecode::RepoPathChanged));
  core::IsRepoPathChange = false;
  EXPECT_EQ(TaskCount(), 0);
}

TEST_F(ResourcesTest, PublishStoresTheTaskWithSealedPasswordAndComputedPrice) {
  SelectAccount();
  HealthyChain(5s, 25, "1");
  fs::create_directories(dir.path / "video");
  const std::string path = (dir.path / "video").string();
  const std::string q = "price=5&pwd=pw&source_name=film&author=me&finish_time=1700000000&publish_time=1700000001"
                        "&publish_price=99&hash_id=";
  auto r = Call("source", "Publish", q + Job(1, "QmRaw", path));
  ASSERT_EQ(r["status"], 1) << r.dump();
  auto t = s.db->GetTaskById(r["data"]);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Type, 1);
  EXPECT_EQ((*t)->Account, kAddr);
  auto c = json::parse((*t)->Content);
  EXPECT_EQ(c["title"], "film");
  EXPECT_EQ(c["account"], "alice");
  EXPECT_EQ(c["file_path"], path);
  EXPECT_EQ(c["upload_dir"], downloads.string());
  EXPECT_EQ(c["publish_price"], "0.03");  // 25 today: the request's 99 has no effect
  EXPECT_EQ(c["charge_rate"], "0.02");
  EXPECT_EQ(c["classify_uid"], "0");
  EXPECT_EQ(c["publisher_id"], "777");
  EXPECT_EQ(c["raw_data_hash"], "QmRaw");
  EXPECT_EQ(c["is_dir"], true);
  EXPECT_EQ(c["video_path"], "");
  // The password is kept only as cipher text.
  const std::string sealed = c["pwd"];
  EXPECT_EQ((*t)->Content.find("\"pw\""), std::string::npos);
  auto open = crypt->Decrypt(sealed);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::string(open->begin(), open->end()), "pw");

  // While that publish counts, the next is stored paused and not run.
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  auto second = Call("source", "Publish", q + Job(1, "QmRaw", path));
  ASSERT_EQ(second["status"], 1);
  auto t2 = s.db->GetTaskById(second["data"]);
  EXPECT_EQ((*t2)->Status, db::user::kStatusPaused);
  EXPECT_EQ(Call("source", "StartPublish", "task_id=" + second["data"].get<std::string>())["info"],
            Info(ecode::TaskUploadLimitErr));

  // The list shows both (created within the same second, so in either order).
  auto list = Call("source", "UploadingList", "page=1&page_size=20");
  ASSERT_EQ(list["status"], 1);
  EXPECT_EQ(list["data"]["total"], 2);
  EXPECT_EQ(list["data"]["per_page"], 20);
  ASSERT_EQ(list["data"]["data"].size(), 2u);
  EXPECT_EQ(list["data"]["data"][0]["title"], "film");
  EXPECT_EQ(list["data"]["data"][1]["dir_path"], downloads.string());
  EXPECT_EQ(Call("source", "UploadingList", "page=2&page_size=1")["data"]["data"].size(), 1u);
}

TEST_F(ResourcesTest, PublishTaskRoutesActOnlyOnTheAccountsOwnPublishTasks) {
  SelectAccount();
  const std::string upload = R"({"title":"x","video_path":""})";
  const Task other = StoreTask(kOther, 1, db::user::kStatusPaused, upload);
  const Task download = StoreTask(kAddr, 2, db::user::kStatusPaused, "{}");
  for (const char* route : {"StartPublish", "StopPublish", "RemovePublish"}) {
    for (const Task* t : {&other, &download}) {
      EXPECT_EQ(Call("source", route, "task_id=" + t->TaskId)["info"], Info(ecode::TaskNotExistErr)) << route;
    }
    EXPECT_EQ(Call("source", route, "task_id=missing")["info"], Info(ecode::TaskNotExistErr)) << route;
  }
  EXPECT_EQ(TaskCount(), 2);

  const Task queued = StoreTask(kAddr, 1, db::user::kStatusQueued, upload);
  const Task waiting = StoreTask(kAddr, 1, db::user::kStatusWaitTx, upload);
  EXPECT_EQ(Call("source", "StartPublish", "task_id=" + queued.TaskId)["info"], Info(ecode::TaskCantStartErr));
  EXPECT_EQ(Call("source", "StopPublish", "task_id=" + queued.TaskId)["info"], Info(ecode::TaskCantPauseErr));
  EXPECT_EQ(Call("source", "StopPublish", "task_id=" + waiting.TaskId)["info"], Info(ecode::TaskTxPendingErr));
  EXPECT_EQ(Call("source", "RemovePublish", "task_id=" + waiting.TaskId)["info"], Info(ecode::TaskTxPendingErr));

  // Start a paused one, stop it while it runs, then remove it with its encrypted copy.
  fs::create_directories(dir.path / "copy" / "inner");
  std::ofstream(dir.path / "copy" / "inner" / "a.cmp4") << "x";
  const Task mine = StoreTask(kAddr, 1, db::user::kStatusPaused,
                              json{{"title", "m"}, {"video_path", (dir.path / "copy").string()}}.dump());
  ASSERT_EQ(Call("source", "StartPublish", "task_id=" + mine.TaskId)["status"], 1);
  ASSERT_TRUE(Eventually([&] { return (*s.db->GetTaskById(mine.TaskId))->Status == db::user::kStatusRunning; }));
  ASSERT_EQ(Call("source", "StopPublish", "task_id=" + mine.TaskId)["status"], 1);
  EXPECT_FALSE(engine->IsRunning(mine.TaskId));
  EXPECT_EQ((*s.db->GetTaskById(mine.TaskId))->Status, db::user::kStatusPaused);
  ASSERT_EQ(Call("source", "RemovePublish", "task_id=" + mine.TaskId)["status"], 1);
  EXPECT_FALSE(*s.db->GetTaskById(mine.TaskId));
  EXPECT_FALSE(fs::exists(dir.path / "copy"));

  // A content that does not decode is answered before anything is deleted.
  const Task broken = StoreTask(kAddr, 1, db::user::kStatusPaused, "not json");
  EXPECT_EQ(Call("source", "RemovePublish", "task_id=" + broken.TaskId)["info"], Info(ecode::JsonUnmarshalErr));
  EXPECT_TRUE(*s.db->GetTaskById(broken.TaskId));
}

// ---------------- downloads ----------------

TEST_F(ResourcesTest, DownloadNamesStayInsideTheFolderAndCountFreeNames) {
  SelectAccount();
  const std::string file = R"({"is_dir":false,"size":1000,"name":"../x.mp4","content":[]})";
  CopyrightRecord("QmEvil", file);
  auto r = Call("source", "Download", "is_copyright=true&data_hash=QmEvil");
  ASSERT_EQ(r["status"], 1) << r.dump();
  auto t = s.db->GetTaskById(r["data"]);
  ASSERT_TRUE(t && *t);
  auto c = json::parse((*t)->Content);
  EXPECT_EQ(c["download_path"], (downloads / ".._x.mp4").string());
  EXPECT_EQ(c["save_name"], ".._x.mp4");
  EXPECT_EQ(c["data_hash"], "QmEvil");
  EXPECT_EQ(c["creator"], "zuln1creator");
  EXPECT_EQ((*t)->Total, 1000);
  EXPECT_EQ((*t)->Type, 2);
  // The same resource again is refused while listed, and as complete once done.
  EXPECT_EQ(Call("source", "Download", "is_copyright=true&data_hash=QmEvil")["info"], Info(ecode::TaskExisted));

  struct Case {
    std::string name;
    bool is_dir;
    std::vector<std::string> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"movie.mp4", false, {"movie.mp4"}, "movie(1).mp4"},
      {"clip.mp4", false, {"clip.mp4", "clip(1).mp4"}, "clip(2).mp4"},
      // Only the last extension is split off.
      {"a.mp4.mp4", false, {"a.mp4.mp4"}, "a.mp4(1).mp4"},
      {"album", true, {"album"}, "album(1)"},
      {"", false, {}, "QmCase4"},  // an empty name becomes the data hash
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string hash = "QmCase" + std::to_string(i);
    for (const auto& e : k.existing) {
      if (k.is_dir) fs::create_directories(downloads / e);
      else std::ofstream(downloads / e) << "x";
    }
    CopyrightRecord(hash, json{{"is_dir", k.is_dir}, {"size", 1}, {"name", k.name}, {"content", json::array()}}.dump());
    auto d = Call("source", "Download", "is_copyright=true&data_hash=" + hash);
    ASSERT_EQ(d["status"], 1) << d.dump();
    auto row = s.db->GetTaskById(d["data"]);
    EXPECT_EQ(json::parse((*row)->Content)["download_path"], (downloads / k.want).string());
  }
  // The folder is remembered once.
  auto hist = s.db->GetDownloadPathHistory();
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].Path, downloads.string());
}

TEST_F(ResourcesTest, DownloadRefusals) {
  SelectAccount();
  CopyrightRecord("QmBig", R"({"is_dir":false,"size":1,"name":"big.mp4","content":[]})", "999999999999999999");
  CopyrightRecord("QmOk", R"({"is_dir":false,"size":1,"name":"ok.mp4","content":[]})");
  StoreTask(kAddr, 2, db::user::kStatusDone, R"({"data_hash":"QmDone"})", "QmDone");
  struct Case {
    std::string what, query, want;
  };
  const std::vector<Case> cases = {
      {"unknown resource", "is_copyright=true&data_hash=QmNone", Info(ecode::SourceNotExistErr)},
      {"not enough disk", "is_copyright=true&data_hash=QmBig", Info(ecode::NotEnoughDisk)},
      {"missing folder", "is_copyright=true&data_hash=QmOk&file_path=" + (dir.path / "nope").string(),
       Info(ecode::DownloadPathErr)},
      {"complete already", "is_copyright=true&data_hash=QmDone", Info(ecode::TaskCompleteExisted)},
      {"torrent without meta-info", "is_copyright=false&data_hash=abcd", Info(ecode::P2pMetaInfoMissing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call("source", "Download", c.query)["info"], c.want);
  }
  EXPECT_EQ(TaskCount(), 1);
  // Without the setting and without a folder in the request.
  ASSERT_TRUE(platform::sql::Delete<db::user::Config>(s.db->Engine(), platform::sql::Where("1")));
  EXPECT_EQ(Call("source", "Download", "is_copyright=true&data_hash=QmOk")["info"], Info(ecode::DownloadPathErr));
}

TEST_F(ResourcesTest, DownloadsPastFiveArePausedAndCapturesAreNeverRefused) {
  SelectAccount();
  for (int i = 0; i < 6; ++i) {
    const std::string h = "QmN" + std::to_string(i);
    CopyrightRecord(h, json{{"is_dir", false}, {"size", 1}, {"name", h + ".mp4"}, {"content", json::array()}}.dump());
    auto r = Call("source", "Download", "is_copyright=true&data_hash=" + h);
    ASSERT_EQ(r["status"], 1);
    auto t = s.db->GetTaskById(r["data"]);
    // The first five are admitted (queued, or already running by the stand-in worker).
    if (i < 5) EXPECT_NE((*t)->Status, db::user::kStatusPaused) << i;
    else EXPECT_EQ((*t)->Status, db::user::kStatusPaused);
  }
  // Screenshots of a resource already downloading: fetched from the pre-hash into H_capture.
  for (const char* want : {"QmN0_capture", "QmN0_capture(1)"}) {
    auto cap = Call("source", "Download", "is_copyright=true&is_capture=true&data_hash=QmN0");
    ASSERT_EQ(cap["status"], 1) << cap.dump();
    auto t = s.db->GetTaskById(cap["data"]);
    EXPECT_EQ((*t)->Type, 4);
    auto c = json::parse((*t)->Content);
    EXPECT_EQ(c["data_hash"], "QmPre");
    EXPECT_EQ(c["download_path"], (downloads / want).string());
    fs::create_directories(downloads / want);
  }
}

TEST_F(ResourcesTest, TorrentDownloadReadsTheMetaInfo) {
  SelectAccount();
  auto meta = [&](const std::string& hash, const std::string& bencoded, int status) {
    db::user::P2pMetaInfo m;
    m.Hash = hash;
    m.MetaInfo.assign(bencoded.begin(), bencoded.end());
    m.Status = status;
    ASSERT_TRUE(platform::sql::Insert(s.db->Engine(), m));
  };
  meta("aa", "d4:infod5:filesld6:lengthi300e4:pathl1:aeed6:lengthi200e4:pathl1:beee4:name6:../dire12:piece lengthi16384eee", 1);
  meta("bb", "d4:infod6:lengthi5e4:name1:xee", 0);
  meta("cc", "not bencode", 1);
  auto r = Call("source", "Download", "is_copyright=false&data_hash=aa");
  ASSERT_EQ(r["status"], 1) << r.dump();
  auto t = s.db->GetTaskById(r["data"]);
  EXPECT_EQ((*t)->Type, 5);
  EXPECT_EQ((*t)->Total, 500);
  auto c = json::parse((*t)->Content);
  EXPECT_EQ(c["download_path"], (downloads / ".._dir").string());
  EXPECT_EQ(c["is_dir"], true);
  EXPECT_EQ(c["title"], "../dir");
  EXPECT_EQ(Call("source", "Download", "is_copyright=false&data_hash=bb")["info"], Info(ecode::P2pMetaInfoMissing));
  EXPECT_EQ(Call("source", "Download", "is_copyright=false&data_hash=cc")["status"], 0);
}

TEST_F(ResourcesTest, DownloadListStartAndRestart) {
  SelectAccount();
  const fs::path target = dir.path / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "keep.mp4") << "keep";
  // The download's own path is a link to a folder outside: restarting removes the link only.
  fs::create_symlink(target, downloads / "linked");
  const Task linked = StoreTask(kAddr, 2, db::user::kStatusFailed,
                                json{{"data_hash", "QmL"}, {"title", "L"}, {"is_dir", true},
                                     {"download_path", (downloads / "linked").string()}}
                                    .dump(),
                                "QmL");
  const Task file = StoreTask(kAddr, 5, db::user::kStatusPaused,
                              json{{"data_hash", "QmF"}, {"title", "F"}, {"is_dir", false},
                                   {"download_path", (downloads / "f.mp4").string()}}
                                  .dump(),
                              "QmF");
  StoreTask(kAddr, 2, db::user::kStatusPaused, "broken");
  StoreTask(kAddr, 2, db::user::kStatusDone, "{}");
  const Task publish = StoreTask(kAddr, 1, db::user::kStatusPaused, "{}");
  auto list = Call("source", "DownloadList", "page_size=0");
  ASSERT_EQ(list["status"], 1);
  EXPECT_EQ(list["data"]["per_page"], 20);
  EXPECT_EQ(list["data"]["total"], 3);  // the broken content still counts
  ASSERT_EQ(list["data"]["data"].size(), 2u);
  EXPECT_EQ(list["data"]["data"][0]["task_id"], file.TaskId);
  EXPECT_EQ(list["data"]["data"][0]["dir_path"], downloads.string());
  EXPECT_EQ(list["data"]["data"][0]["type"], 5);
  EXPECT_EQ(list["data"]["data"][1]["dir_path"], (downloads / "linked").string());

  ASSERT_EQ(Call("source", "RestartDownload", "task_id=" + linked.TaskId)["status"], 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / "linked")));
  EXPECT_TRUE(fs::exists(target / "keep.mp4"));
  ASSERT_TRUE(Eventually([&] { return (*s.db->GetTaskById(linked.TaskId))->Status == db::user::kStatusRunning; }));
  EXPECT_EQ(Call("source", "StartDownload", "task_id=" + linked.TaskId)["info"], Info(ecode::TaskHasStarted));
  EXPECT_EQ(Call("source", "RestartDownload", "task_id=" + publish.TaskId)["info"], Info(ecode::TaskNotExistErr));
  ASSERT_EQ(Call("source", "StartDownload", "task_id=" + file.TaskId)["status"], 1);
}

TEST_F(ResourcesTest, CaptureStatus) {
  SelectAccount();
  EXPECT_EQ(Call("source", "PreStatus", "data_hash=QmC")["info"], Info(ecode::DataHashNotExistErr));
  const fs::path shots = downloads / "QmC_capture";
  Task t = StoreTask(kAddr, 4, db::user::kStatusRunning,
                     json{{"data_hash", "QmC"}, {"download_path", shots.string()}}.dump());
  auto r = Call("source", "PreStatus", "data_hash=QmC");
  ASSERT_EQ(r["status"], 1);
  EXPECT_EQ(r["data"]["images"], json::array());
  t.Status = db::user::kStatusDone;
  t.Process = 1000;
  ASSERT_TRUE(s.db->UpdateTask(t));
  EXPECT_EQ(Call("source", "PreStatus", "data_hash=QmC")["info"], Info(ecode::OpenCaptureDirErr));
  fs::create_directories(shots);
  std::ofstream(shots / "2.jpg") << "2";
  std::ofstream(shots / "1.jpg") << "1";
  r = Call("source", "PreStatus", "data_hash=QmC");
  EXPECT_EQ(r["data"]["process"], 1000);
  EXPECT_EQ(r["data"]["images"], (json::array({(shots / "1.jpg").string(), (shots / "2.jpg").string()})));
}

// ---------------- information, file tool, transactions ----------------

TEST_F(ResourcesTest, ResourceInformation) {
  auto r = Call("source", "HashInfo", "");
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["info"], "参数错误");
  EXPECT_EQ(r["data"]["files"], json::array());
  CopyrightRecord("QmI", R"({"is_dir":true,"size":3,"name":"d","content":[]})", "3000",
                  ",\"createTimeStamp\":\"1700000000\",\"publish_price\":\"0.010000\"");
  chain.Set("/copyright/sellList", 200,
            Rec("1", R"([{"createTime":"2026-12-19 08:00:00","purchaser":"p1"},{"createTime":"","purchaser":"p2"},{"createTime":"x","purchaser":"p3"}])",
                "3"));
  r = Call("source", "HashInfo", "hash=QmI");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["sell_times"], 3);
  EXPECT_EQ(r["data"]["price"], "12.5");
  EXPECT_EQ(r["data"]["publish_price"], "0.01");
  EXPECT_EQ(r["data"]["publisher"], 9);
  EXPECT_EQ(r["data"]["create_time"], 1700000000);
  EXPECT_EQ(r["data"]["files"][0]["name"], "d");
  auto b = Call("source", "HashBuyers", "hash=QmI");
  ASSERT_EQ(b["status"], 1);
  ASSERT_EQ(b["data"].size(), 3u);
  EXPECT_EQ(b["data"][0]["time"], 1797638400);  // 08:00 at UTC+8
  EXPECT_EQ(b["data"][1]["time"], 0);
  EXPECT_EQ(Call("source", "HashBuyers", "")["data"], json::array());

  SelectAccount();
  chain.Set("/copyright/copyrightAndShareList", 200, Rec("1", "[]", "0"));
  auto counts = Call("source", "MySourceAside", "");
  ASSERT_EQ(counts["status"], 1) << counts.dump();
  EXPECT_EQ(counts["data"],
            json::parse(R"({"publish_count":0,"buy_count":0,"upload_count":0,"download_count":0,"complete_count":0})"));
  chain.Set("/copyright/copyrightAndShareList", 200,
            Rec("1", R"([{"datahash":"QmM","files":"{\"is_dir\":true}"}])", "1"));
  StoreTask(kAddr, 1, db::user::kStatusDone, "{}", "QmM");
  const Task later = StoreTask(kAddr, 2, db::user::kStatusDone, "{}", "QmM");
  StoreTask(kAddr, 3, db::user::kStatusDone, "{}", "QmM");
  auto mine = Call("source", "MySource", "source_type=0");
  ASSERT_EQ(mine["status"], 1) << mine.dump();
  EXPECT_EQ(mine["data"]["total"], 1);
  EXPECT_EQ(mine["data"]["data"][0]["datahash"], "QmM");
  EXPECT_EQ(mine["data"]["data"][0]["task_id"], later.TaskId);
  EXPECT_EQ(Call("source", "Ipfs", "source_hash=x")["info"], Info(ecode::IpfsErr));  // no IPFS node
}

TEST_F(ResourcesTest, FilesInfoPricesTheTree) {
  SelectAccount();
  HealthyChain(5s, 25);
  fs::create_directories(dir.path / "tree");
  std::ofstream(dir.path / "tree" / "a.mp4") << std::string(10, 'a');
  auto r = Call("tool", "FilesInfo", "abs_path=" + (dir.path / "tree").string());
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["price"], "0.03");
  EXPECT_EQ(r["data"]["size"], 10);
  EXPECT_EQ(r["data"]["content"][0]["price"], "");
  std::ofstream(dir.path / "tree" / "b.txt") << "b";
  EXPECT_EQ(Call("tool", "FilesInfo", "abs_path=" + (dir.path / "tree").string())["info"], Info(ecode::FileTypeErr));
}

TEST_F(ResourcesTest, EditBuyAndDeleteSendTheTransactionAndWatchIt) {
  SelectAccount();
  HealthyChain();
  const std::string tx = R"({"height":"0","txhash":"TXH","raw_log":"[]","gas_wanted":"1","gas_used":"1"})";
  chain.Set("/copyright/editorCopyright", 200, tx);
  chain.Set("/copyright/downAndBonusCopyright", 200, tx);
  chain.Set("/copyright/deleteCopyright", 200, tx);
  CopyrightRecord("QmE", R"({"is_dir":false,"size":1,"name":"e.mp4","content":[]})", "4096");

  chain.Set("/copyright/query/QmNone", 200, Rec("1", "[]"));
  EXPECT_EQ(Call("source", "Edit", "data_hash=QmNone")["info"], Info(ecode::SourceNotExistErr));
  EXPECT_EQ(Call("source", "Edit", "data_hash=QmE&publish_time=0")["info"], Info(ecode::PublishTimeErr));
  EXPECT_EQ(Call("source", "Edit", "data_hash=QmE&publish_time=1&finish_time=2026-01-01")["info"],
            Info(ecode::CompleteTimeInvalidErr));
  EXPECT_EQ(TaskCount(), 0);
  auto e = Call("source", "Edit", "data_hash=QmE&publish_time=1&finish_time=2&price=3&pwd=pw&source_name=n");
  ASSERT_EQ(e["status"], 1) << e.dump();
  auto et = s.db->GetTaskById(e["data"]);
  ASSERT_TRUE(et && *et);
  EXPECT_EQ((*et)->Type, 3);
  EXPECT_EQ((*et)->Total, 0);
  EXPECT_EQ(json::parse((*et)->Content), json::parse(R"({"tx_hash":"TXH","active":12,"remark":"修改资源","data_hash":""})"));
  auto sent = json::parse(chain.LastBodyOf("/copyright/editorCopyright"));
  EXPECT_EQ(sent["coin"], "3kqz");
  EXPECT_EQ(sent["creator"], kAddr);
  EXPECT_EQ(sent["wallet"]["passphrase"], "pw");

  // Without a contribution row the creator takes the whole share; the watch's total is the size.
  auto b = Call("source", "Buy", "data_hash=QmE&pwd=pw");
  ASSERT_EQ(b["status"], 1) << b.dump();
  EXPECT_EQ(json::parse(chain.LastBodyOf("/copyright/downAndBonusCopyright"))["data_account"], "zuln1creator:1000");
  auto bt = s.db->GetTaskById(b["data"]);
  EXPECT_EQ((*bt)->Type, 3);
  EXPECT_EQ((*bt)->Total, 4096);
  EXPECT_EQ(json::parse((*bt)->Content), json::parse(R"({"tx_hash":"TXH","active":2,"remark":"购买资源","data_hash":"QmE"})"));
  db::user::Contribute row;
  row.DataHash = "QmE";
  row.ContributeList = "zuln1a:600-zuln1b:400";
  ASSERT_TRUE(platform::sql::Insert(s.db->Engine(), row));
  ASSERT_EQ(Call("source", "Buy", "data_hash=QmE&pwd=pw")["status"], 1);
  EXPECT_EQ(json::parse(chain.LastBodyOf("/copyright/downAndBonusCopyright"))["data_account"], "zuln1a:600-zuln1b:400");
  EXPECT_EQ(Call("source", "Buy", "data_hash=QmNone&pwd=pw")["status"], 0);

  auto d = Call("source", "Delete", "data_hash=QmE&pwd=pw");
  ASSERT_EQ(d["status"], 1) << d.dump();
  EXPECT_EQ(json::parse(chain.LastBodyOf("/copyright/deleteCopyright"))["coin"], "10kqz");
  auto dt = s.db->GetTaskById(d["data"]);
  EXPECT_EQ((*dt)->Total, 0);
  EXPECT_EQ(json::parse((*dt)->Content)["active"], 13);
  EXPECT_EQ(Call("source", "Delete", "data_hash=QmE")["info"], Info(ecode::InvalidParams));  // pwd required
}

// While the program runs no task engine, no watch task can be stored: each transaction route
// answers the task-creation error and sends nothing the engine would have to follow.
TEST_F(ResourcesTest, TransactionRoutesWithoutTaskEngineAnswerTaskCreateErrAndSendNothing) {
  SelectAccount();
  HealthyChain();
  const std::string tx = R"({"height":"0","txhash":"TXH","raw_log":"[]","gas_wanted":"1","gas_used":"1"})";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"Edit", "/copyright/editorCopyright"},
      {"Buy", "/copyright/downAndBonusCopyright"},
      {"Delete", "/copyright/deleteCopyright"},
  };
  for (const auto& [route, path] : routes) chain.Set(path, 200, tx);
  CopyrightRecord("QmE", R"({"is_dir":false,"size":1,"name":"e.mp4","content":[]})", "4096");

  Services bare = s;
  bare.engine = nullptr;
  HandlerSet bare_set;
  AddResourceHandlers(bare_set, bare);
  for (const auto& [route, path] : routes) {
    SCOPED_TRACE(route);
    auto req = std::make_unique<http::Request>();
    req->method = "GET";
    ASSERT_TRUE(req->SetTarget("/x?data_hash=QmE&pwd=pw&publish_time=1&finish_time=2&price=3"));
    req->SetBody(std::make_unique<http::StringBodyReader>(""));
    http::ResponseRecorder w;
    const auto* h = bare_set.Find("source", route);
    ASSERT_NE(h, nullptr);
    (*h)(*req, w);
    EXPECT_EQ(json::parse(w.Body())["info"], Info(ecode::TaskCreateErr));
    for (const auto& [seen, body] : chain.Seen()) EXPECT_NE(seen, path);
  }
  EXPECT_EQ(TaskCount(), 0);
}

}  // namespace
}  // namespace client::api
