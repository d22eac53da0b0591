// The client core: 10,000 task-row writes through UserDb::UpdateTask (each its own statement
// and commit, as the workers write them) beside bare prepared SQLite UPDATEs of the same rows
// and columns on the same kind of file; and adding a 256 MiB file with progress through the
// IPFS API client beside `curl -F` posting the same file to the same API endpoint (an
// in-process stand-in node that reads the upload and answers the add events, and the program's
// own IPFS daemon, which chunks, hashes and stores it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/db/user/user_db.h"
#include "client/ipfs/api/api_client.h"
#include "client/util/aes/crypt.h"
#include "ipfs/httpapi/api.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"
#include "own_node.h"

namespace {

namespace sql = platform::sql;
using client::db::user::Task;
constexpr int kRows = 10000;

Task Row(int i) {
  Task t;
  t.TaskId = client::db::user::NewUUID();
  t.Account = "zuln1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5lzv7xu";
  t.Type = 2;
  t.Total = 1 << 30;
  t.Status = 3;
  t.Hash = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
  t.Content = R"({"data_hash":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","download_path":"download","title":"t"})";
  t.CreateTime = 1609646400 + i;
  return t;
}

struct Fixture {
  platform::testing::TempDir dir;
  std::shared_ptr<sql::Database> writer;
  std::optional<client::db::user::UserDb> db;
  std::vector<Task> rows;
  Fixture() {
    writer = chain::db::InitClientDb(dir.File(".cl"), false);
    auto crypt = client::util::aes::Crypt::Open(dir.path.string());
    db.emplace(*client::db::user::UserDb::Open(writer, std::make_shared<client::util::aes::Crypt>(*crypt)));
    (void)writer->Transaction([&]() -> platform::Result<void> {
      for (int i = 0; i < kRows; ++i) {
        rows.push_back(Row(i));
        if (auto r = db->InsertTask(rows.back()); !r) return r;
      }
      return {};
    });
  }
};

// Writes every row once per iteration, each time with new progress figures; stops at the first
// failed write.
template <class Write>
void WriteRounds(benchmark::State& state, std::vector<Task>& rows, Write write) {
  int64_t step = 0;
  for (auto _ : state) {
    ++step;
    for (auto& t : rows) {
      t.Now = step;
      t.Process = step % 1000;
      if (!write(t)) return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_UpdateTask10k(benchmark::State& state) {
  Fixture f;
  WriteRounds(state, f.rows, [&](Task& t) {
    auto r = f.db->UpdateTask(t);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    return bool(r);
  });
}
BENCHMARK(BM_UpdateTask10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareUpdate10k(benchmark::State& state) {
  Fixture f;
  std::string path = f.writer->Path();
  f.db.reset();
  f.writer.reset();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE task SET account=?,type=?,msg=?,now=?,total=?,process=?,speed_byte=?,left_time=?,"
                     "next_id=?,hash=?,status=?,content=?,create_time=?,update_time=? WHERE task_id=?",
                     -1, &st, nullptr);
  WriteRounds(state, f.rows, [&](Task& t) {
    t.UpdateTime = std::time(nullptr);
    sqlite3_bind_text(st, 1, t.Account.c_str(), int(t.Account.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, t.Type);
    sqlite3_bind_text(st, 3, t.Msg.c_str(), int(t.Msg.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, t.Now);
    sqlite3_bind_int64(st, 5, t.Total);
    sqlite3_bind_int64(st, 6, t.Process);
    sqlite3_bind_int64(st, 7, t.SpeedByte);
    sqlite3_bind_int64(st, 8, t.LeftTime);
    sqlite3_bind_text(st, 9, t.NextId.c_str(), int(t.NextId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 10, t.Hash.c_str(), int(t.Hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 11, t.Status);
    sqlite3_bind_text(st, 12, t.Content.c_str(), int(t.Content.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 13, t.CreateTime);
    sqlite3_bind_int64(st, 14, t.UpdateTime);
    sqlite3_bind_text(st, 15, t.TaskId.c_str(), int(t.TaskId.size()), SQLITE_TRANSIENT);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
    return ok;
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BareUpdate10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- add of 256 MiB ----

constexpr size_t kAddBytes = size_t(256) << 20;
constexpr const char* kCid = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

// Reads the whole upload, then answers a progress event per 256 KiB and the root.
class AddStandIn {
 public:
  AddStandIn()
      : server_([](platform::http::Request& r, platform::http::ResponseWriter& w) {
          int64_t n = 0;
          char buf[1 << 16];
          for (;;) {
            auto got = r.Body().Read(buf, sizeof buf);
            if (!got || *got == 0) break;
            n += int64_t(*got);
          }
          w.Header().Set("Content-Type", "application/json");
          std::string out;
          for (int64_t at = 262144; at < n; at += 262144) {
            out += R"({"Name":"big.bin","Bytes":)" + std::to_string(at) + "}\n";
          }
          out += std::string(R"({"Name":"big.bin","Hash":")") + kCid + R"(","Size":")" + std::to_string(n) + "\"}\n";
          (void)w.Write(out);
        },
        platform::http::ServerOptions{.max_body_bytes = 0}) {
    (void)server_.Listen("127.0.0.1", 0);
  }
  uint16_t Port() const { return server_.Port(); }

 private:
  platform::http::Server server_;
};

struct AddFixture {
  platform::testing::TempDir dir;
  std::string file = dir.File("big.bin");
  AddStandIn node;
  AddFixture() {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < kAddBytes / chunk.size(); ++i) out.write(chunk.data(), std::streamsize(chunk.size()));
  }
};

void BM_ApiAdd256MiB(benchmark::State& state) {
  AddFixture f;
  platform::http::ClientOptions opts;
  client::ipfs::api::ApiClient api(
      ipfs::httpapi::NewURLApiWithClient("127.0.0.1:" + std::to_string(f.node.Port()), opts));
  for (auto _ : state) {
    int64_t seen = 0;
    auto r = api.Add(platform::concurrency::Background(), f.file, false,
                     [&](const client::ipfs::api::AddEvent& e) { seen = e.Bytes; });
    if (!r || !*r) {
      state.SkipWithError(r ? "no event" : r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAddBytes));
}
BENCHMARK(BM_ApiAdd256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CurlAdd256MiB(benchmark::State& state) {
  AddFixture f;
  std::string url = "http://127.0.0.1:" + std::to_string(f.node.Port()) + "/api/v0/add?pin=true&progress=true";
  for (auto _ : state) {
    auto r = platform::process::Run("curl", {"-s", "-S", "-o", "/dev/null", "-F", "file=@" + f.file, url});
    if (!r || r->exit_code != 0) {
      state.SkipWithError(r ? r->output.c_str() : r.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAddBytes));
}
BENCHMARK(BM_CurlAdd256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the same add against the program's own node ----

using bench_node::OwnNode;

struct OwnNodeAddFixture {
  platform::testing::TempDir dir;
  std::string file = dir.File("big.bin");
  OwnNode node;
  OwnNodeAddFixture() {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < kAddBytes / chunk.size(); ++i) out.write(chunk.data(), std::streamsize(chunk.size()));
  }
};

void BM_OwnNodeApiAdd256MiB(benchmark::State& state) {
  OwnNodeAddFixture f;
  auto http = ipfs::httpapi::NewPathApi(f.node.Repo());
  if (!http) {
    state.SkipWithError(http.error().Text().c_str());
    return;
  }
  client::ipfs::api::ApiClient api(*http);
  for (auto _ : state) {
    int64_t seen = 0;
    auto r = api.Add(platform::concurrency::Background(), f.file, false,
                     [&](const client::ipfs::api::AddEvent& e) { seen = e.Bytes; });
    if (!r || !*r) {
      state.SkipWithError(r ? "no event" : r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAddBytes));
}
BENCHMARK(BM_OwnNodeApiAdd256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OwnNodeCurlAdd256MiB(benchmark::State& state) {
  OwnNodeAddFixture f;
  std::string url = "http://" + f.node.ApiHostPort() + "/api/v0/add?pin=true&progress=true";
  for (auto _ : state) {
    auto r = platform::process::Run("curl", {"-s", "-S", "-f", "-o", "/dev/null", "-F", "file=@" + f.file, url});
    if (!r || r->exit_code != 0) {
      state.SkipWithError(r ? r->output.c_str() : r.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAddBytes));
}
BENCHMARK(BM_OwnNodeCurlAdd256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
