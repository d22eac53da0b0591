// The resource routes on large inputs, each beside its yardstick in the same run:
//   - /source/download/list answering 20 of 100,000 task rows, beside bare prepared SQLite
//     statements that count and read the same rows from the same file;
//   - /tools/files_info on a tree of 100,000 video files, beside `du -sb` of the same tree.
// Each pair is registered three times, interleaved, so a loaded machine shows in both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/db/index_dbs.h"
#include "client/api/resources.h"
#include "client/chain/bridge.h"
#include "client/db/user/user_db.h"
#include "client/util/aes/crypt.h"
#include "platform/encoding/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using client::db::user::Task;
constexpr const char* kAddr = "zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5lzv7xu";
constexpr int kRows = 100'000;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1'000;

// The chain REST server's publish count, for the file tool's price.
struct FakeChain {
  http::Server server{[](http::Request&, http::ResponseWriter& w) {
    const std::string payload = R"({"date_str":"2026-12-19","count":25})";
    const std::string body =
        nlohmann::json{{"status", "1"},
                       {"info", ""},
                       {"data", platform::encoding::Base64Encode(platform::ByteView(
                                    reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))},
                       {"total", "0"}}
            .dump();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  }};
  FakeChain() { (void)server.Listen("127.0.0.1", 0); }
  ~FakeChain() { server.Shutdown(std::chrono::milliseconds(200)); }
};

struct World {
  platform::testing::TempDir dir;
  std::shared_ptr<platform::sql::Database> writer;
  FakeChain chain;
  client::api::Services s;
  client::api::HandlerSet set;
  fs::path tree;

  World() {
    writer = chain::db::InitClientDb(dir.File(".cl"), false);
    auto crypt = client::util::aes::Crypt::Open(dir.path.string());
    auto db = client::db::user::UserDb::Open(writer, std::make_shared<client::util::aes::Crypt>(*crypt));
    s.db = *db;
    client::chain::BridgeOptions bo;
    bo.base = "127.0.0.1:" + std::to_string(chain.server.Port());
    s.bridge = std::make_shared<const client::chain::Bridge>(bo);
    client::db::user::Account a;
    a.Address = kAddr;
    a.Name = "bench";
    (void)s.db->InsertAccount(a);
    (void)s.db->SelectAccount(a);
    (void)writer->Transaction([&]() -> platform::Result<void> {
      for (int i = 0; i < kRows; ++i) {
        Task t;
        t.TaskId = client::db::user::NewUUID();
        t.Account = kAddr;
        t.Type = i % 2 ? 2 : 5;
        t.Total = 1 << 30;
        t.Status = i % 7 == 0 ? 5 : 3;
        t.Hash = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
        t.Content = R"({"data_hash":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","download_path":"/d/movie.mp4","title":"t","is_dir":false})";
        t.CreateTime = 1609646400 + i;
        if (auto r = s.db->InsertTask(t); !r) return r;
      }
      return {};
    });
    tree = dir.path / "tree";
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = tree / ("season" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("episode" + std::to_string(f) + ".mp4")) << "v";
    }
    client::api::AddResourceHandlers(set, s);
  }

  std::string Call(const std::string& pkg, const std::string& name, const std::string& query) {
    http::Request req;
    req.method = "GET";
    (void)req.SetTarget("/x?" + query);
    req.SetBody(std::make_unique<http::StringBodyReader>(""));
    http::ResponseRecorder w;
    (*set.Find(pkg, name))(req, w);
    return w.Body();
  }
};

World& TheWorld() {
  static World* w = new World();  // built once, for every run of every benchmark
  return *w;
}

void BM_DownloadListRoute(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto body = w.Call("source", "DownloadList", "page=3&page_size=20");
    if (body.find("\"status\":1") == std::string::npos) state.SkipWithError(body.c_str());
    benchmark::DoNotOptimize(body);
  }
}

void BM_DownloadListRawSqlite(benchmark::State& state) {
  World& w = TheWorld();
  sqlite3* db = nullptr;
  sqlite3_open_v2(w.writer->Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM task WHERE account = ? AND type IN (2, 5) AND status <> 5", -1, &count,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT task_id, account, type, msg, now, total, process, speed_byte, left_time, next_id, hash, "
                     "status, content, create_time, update_time FROM task WHERE account = ? AND type IN (2, 5) AND "
                     "status <> 5 ORDER BY create_time DESC LIMIT 20 OFFSET 40",
                     -1, &page, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(count, 1, kAddr, -1, SQLITE_STATIC);
    int64_t n = 0;
    if (sqlite3_step(count) == SQLITE_ROW) n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    sqlite3_bind_text(page, 1, kAddr, -1, SQLITE_STATIC);
    std::string bytes;
    while (sqlite3_step(page) == SQLITE_ROW) {
      for (int c = 0; c < 15; ++c) {
        const unsigned char* t = sqlite3_column_text(page, c);
        if (t) bytes.append(reinterpret_cast<const char*>(t));
      }
    }
    sqlite3_reset(page);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close(db);
}

void BM_FilesInfoRoute(benchmark::State& state) {
  World& w = TheWorld();
  const std::string q = "abs_path=" + w.tree.string();
  for (auto _ : state) {
    auto body = w.Call("tool", "FilesInfo", q);
    if (body.find("\"price\":\"0.03\"") == std::string::npos) state.SkipWithError(body.substr(0, 200).c_str());
    benchmark::DoNotOptimize(body);
  }
}

// The walk alone, without the reply's encoding: where the route's time goes.
void BM_FilesInfoWalkOnly(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto t = client::api::resources::GetDirStruct(w.tree.string(), w.s.Log());
    if (!t) state.SkipWithError(t.error().Text().c_str());
    benchmark::DoNotOptimize(t);
  }
}

void BM_FilesInfoDuSb(benchmark::State& state) {
  World& w = TheWorld();
  const std::string cmd = "du -sb '" + w.tree.string() + "'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    std::string out;
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (!p || ::pclose(p) != 0) state.SkipWithError("du failed");
    benchmark::DoNotOptimize(out);
  }
}

[[maybe_unused]] const bool registered = [] {
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("DownloadList/route", BM_DownloadListRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("DownloadList/raw_sqlite", BM_DownloadListRawSqlite)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("FilesInfo/route", BM_FilesInfoRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("FilesInfo/du_sb", BM_FilesInfoDuSb)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("FilesInfo/walk_only", BM_FilesInfoWalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
