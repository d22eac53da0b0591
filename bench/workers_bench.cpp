// The publish worker from a video file until its data hash is recorded (the encrypted copy into
// the upload folder, the add with progress and pinning; the chain step answered at once by a
// stand-in that reports the resource as already registered), beside its yardstick: `cp` of the
// same file plus `curl -F` posting the copy to the same node's add. Both against the program's
// own IPFS daemon (offline, loopback API). The size is 1 GiB unless ZULN_BENCH_PUBLISH_MIB says
// otherwise. And a 256 MiB download from one node to another on loopback through the download
// worker (into files, with its progress rows and contribution row) beside the bare API `get` of
// the same CID from the same node (the archive to /dev/null); the fetching node forgets the
// blocks before every run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "chain/db/index_dbs.h"
#include "client/chain/bridge.h"
#include "client/ipfs/api/api_client.h"
#include "client/task/content.h"
#include "client/task/engine.h"
#include "client/util/aes/crypt.h"
#include "client/workers/workers.h"
#include "ipfs/httpapi/api.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "platform/testing/temp_dir.h"
#include "own_node.h"

namespace {

namespace fs = std::filesystem;
using namespace client::db::user;  // NOLINT

size_t PublishBytes() {
  const char* v = std::getenv("ZULN_BENCH_PUBLISH_MIB");
  return (v ? std::strtoull(v, nullptr, 10) : 1024) << 20;
}

using bench_node::OwnNode;

// Every iteration writes new bytes, so no run finds the previous run's blocks.
void WriteNoise(const std::string& path, size_t bytes, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    out.write(chunk.data(), std::streamsize(std::min(chunk.size(), bytes - done)));
  }
}

struct Shared {
  OwnNode node;
  platform::testing::TempDir dir;
  uint32_t seed = 1;
};
// Destroyed at exit: the daemon is stopped and the folders removed.
Shared& S() {
  static Shared s;
  return s;
}

void BM_PublishUntilDataHash(benchmark::State& state) {
  auto& s = S();
  const size_t bytes = PublishBytes();
  auto http = ipfs::httpapi::NewPathApi(s.node.Repo());
  if (!http) {
    state.SkipWithError(http.error().Text().c_str());
    return;
  }
  platform::http::Server chain([](platform::http::Request& req, platform::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"status":"1","message":"","data":"author","total":"0"})");
  });
  (void)chain.Listen("127.0.0.1", 0);
  auto writer = chain::db::InitClientDb((s.dir.path / ".cl").string(), false);
  auto crypt = client::util::aes::Crypt::Open(s.dir.path.string());
  auto cryptPtr = std::make_shared<const client::util::aes::Crypt>(*crypt);
  auto db = UserDb::Open(writer, cryptPtr);
  client::workers::WorkerDeps deps;
  deps.ipfs = std::make_shared<const client::ipfs::api::ApiClient>(*http);
  deps.crypt = cryptPtr;
  deps.logger = std::make_shared<const client::util::plog::Logger>();
  client::chain::BridgeOptions bo;
  bo.base = "127.0.0.1:" + std::to_string(chain.Port());
  bo.logger = deps.logger;
  deps.bridge = std::make_shared<const client::chain::Bridge>(bo);
  client::task::TaskEngine engine(*db, client::task::EngineOptions{.logger = deps.logger});
  client::workers::RegisterWorkers(engine, deps);
  engine.StartDispatcher();
  const std::string src = (s.dir.path / "in.mp4").string();
  const std::string upload = (s.dir.path / "upload").string();
  for (auto _ : state) {
    state.PauseTiming();
    WriteNoise(src, bytes, s.seed++);
    fs::remove_all(upload);
    fs::create_directories(upload);
    client::task::UploadTaskContent c;
    c.file_path = src;
    c.upload_dir = upload;
    c.pwd = *cryptPtr->Encrypt(platform::AsBytes(std::string("pw")));
    c.price = "1";
    const std::string id = NewUUID();
    state.ResumeTiming();
    (void)engine.NewDBTask("zulnBench", kTaskPublish, 0, c, id);
    for (;;) {
      auto t = db->GetTaskById(id);
      if (t && *t && ((*t)->Status == kStatusDone || (*t)->Status == kStatusFailed)) {
        if ((*t)->Status == kStatusFailed) state.SkipWithError((*t)->Msg.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  engine.Stop();
  chain.Shutdown(std::chrono::milliseconds(200));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PublishUntilDataHash)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CpThenCurlAdd(benchmark::State& state) {
  auto& s = S();
  const size_t bytes = PublishBytes();
  const std::string src = (s.dir.path / "in.mp4").string();
  const std::string dst = (s.dir.path / "copy.mp4").string();
  const std::string url = "http://" + s.node.ApiHostPort() + "/api/v0/add?pin=true&progress=true";
  for (auto _ : state) {
    state.PauseTiming();
    WriteNoise(src, bytes, s.seed++);
    fs::remove(dst);
    state.ResumeTiming();
    auto cp = platform::process::Run("cp", {src, dst});
    auto r = platform::process::Run("curl", {"-s", "-S", "-f", "-o", "/dev/null", "-F", "file=@" + dst, url});
    if (!cp || cp->exit_code != 0 || !r || r->exit_code != 0) {
      state.SkipWithError("cp or curl failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CpThenCurlAdd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- a 256 MiB download between two nodes on loopback ----

constexpr size_t kDownBytes = size_t(256) << 20;

struct Pair {
  OwnNode a{true}, b{true};
  platform::testing::TempDir dir;
  std::string cid;
  std::shared_ptr<const client::ipfs::api::ApiClient> apiB;
  bool ok = false;
  Pair() {
    auto ha = ipfs::httpapi::NewPathApi(a.Repo());
    auto hb = ipfs::httpapi::NewPathApi(b.Repo());
    if (!ha || !hb) return;
    client::ipfs::api::ApiClient apiA(*ha);
    apiB = std::make_shared<const client::ipfs::api::ApiClient>(*hb);
    const std::string src = (dir.path / "big.bin").string();
    WriteNoise(src, kDownBytes, 77);
    auto added = apiA.Add(platform::concurrency::Background(), src, false);
    if (!added || !*added) return;
    cid = (*added)->Path.substr(6);
    auto id = apiA.Id();
    if (!id || id->Addresses.empty()) return;
    auto r = (*hb)->Request("swarm/connect", {id->Addresses[0]}).Exec(platform::concurrency::Background());
    ok = bool(r);
  }
  // Drops what B fetched, so every run fetches it all over again.
  void Forget() {
    auto r = apiB->Http().Request("repo/gc").Send(platform::concurrency::Background());
    if (r) (void)r->Close();
  }
};
Pair& P() {
  static Pair p;
  return p;
}

void BM_DownloadWorker256MiB(benchmark::State& state) {
  auto& p = P();
  if (!p.ok) {
    state.SkipWithError("two connected nodes did not start");
    return;
  }
  auto writer = chain::db::InitClientDb((p.dir.path / ".cl").string(), false);
  auto crypt = client::util::aes::Crypt::Open(p.dir.path.string());
  auto db = UserDb::Open(writer, std::make_shared<const client::util::aes::Crypt>(*crypt));
  client::workers::WorkerDeps deps;
  deps.ipfs = p.apiB;
  deps.logger = std::make_shared<const client::util::plog::Logger>();
  client::task::TaskEngine engine(*db, client::task::EngineOptions{.logger = deps.logger});
  client::workers::RegisterWorkers(engine, deps);
  engine.StartDispatcher();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.Forget();
    const fs::path target = p.dir.path / ("w" + std::to_string(n++));
    client::task::DownloadTaskContent c;
    c.data_hash = p.cid;
    c.download_path = target.string();
    c.creator = "zulnCreator";
    const std::string id = NewUUID();
    state.ResumeTiming();
    (void)engine.NewDBTask("zulnBench", kTaskDownload, int64_t(kDownBytes), c, id);
    for (;;) {
      auto t = db->GetTaskById(id);
      if (t && *t && ((*t)->Status == kStatusDone || (*t)->Status == kStatusFailed)) {
        if ((*t)->Status == kStatusFailed) state.SkipWithError((*t)->Msg.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  engine.Stop();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownBytes));
}
BENCHMARK(BM_DownloadWorker256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BareApiGet256MiB(benchmark::State& state) {
  auto& p = P();
  if (!p.ok) {
    state.SkipWithError("two connected nodes did not start");
    return;
  }
  const std::string url = "http://" + p.b.ApiHostPort() + "/api/v0/get?arg=" + p.cid;
  for (auto _ : state) {
    state.PauseTiming();
    p.Forget();
    state.ResumeTiming();
    auto r = platform::process::Run("curl", {"-s", "-S", "-f", "-X", "POST", "-o", "/dev/null", url});
    if (!r || r->exit_code != 0) {
      state.SkipWithError(r ? r->output.c_str() : r.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownBytes));
}
BENCHMARK(BM_BareApiGet256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
