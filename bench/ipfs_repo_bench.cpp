// The repository's configuration writes and the daemon's start.
//
// SetConfigKey: one dotted-key change of the configuration file through the open repository
// (read, kind check, validation against the record, one atomic write with file and folder
// sync), beside a bare write, fsync and rename of the same bytes in the same folder, in the same
// run: each alone, and both alternating in one loop (the ratio least moved by the machine's
// load). The goal: SetConfigKey keeps at least half the bare write's rate.
//
// DaemonToReady: wall time from starting "daemon --offline" (tests/ipfs_run_program, a console
// program over the runner) to the daemon's ready status, over a repository made once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_files.h"
#include "ipfs/config/config.h"
#include "ipfs/plugin/loader/loader.h"
#include "ipfs/repo/fsrepo/fsrepo.h"

namespace {

namespace fs = std::filesystem;
namespace fsrepo = ipfs::repo::fsrepo;

fs::path BenchDir() {
  static fs::path dir = bench_files::ScratchDir("zuln_ipfs_repo_bench_");
  return dir;
}

std::shared_ptr<ipfs::repo::Repo> OpenRepo() {
  static std::shared_ptr<ipfs::repo::Repo> repo = [] {
    auto l = ipfs::plugin::loader::PluginLoader::NewPluginLoader("").value();
    (void)l->Initialize();
    (void)l->Inject();
    const std::string root = (BenchDir() / "repo").string();
    std::ostringstream out;
    auto c = ipfs::config::Init(out, 2048).value();
    (void)fsrepo::Init(root, c);
    return fsrepo::Open(root).value();
  }();
  return repo;
}

void BM_SetConfigKey(benchmark::State& state) {
  auto repo = OpenRepo();
  int i = 0;
  for (auto _ : state) {
    auto r = repo->SetConfigKey("Datastore.StorageMax", (i++ & 1) ? "1G" : "2G");
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_SetConfigKey)->UseRealTime();

std::string ConfigBytes() {
  std::ifstream in(BenchDir() / "repo" / "config", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The yardstick: `bytes` written to a new file, synced and renamed over `target`.
bool BareWriteSyncRename(const std::string& tmp, const std::string& target, const std::string& bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
         ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
}

void BM_BareWriteSyncRename(benchmark::State& state) {
  OpenRepo();
  const std::string target = (BenchDir() / "repo" / "bare").string();
  const std::string tmp = target + ".tmp";
  const std::string bytes = ConfigBytes();
  for (auto _ : state) {
    if (!BareWriteSyncRename(tmp, target, bytes)) state.SkipWithError("bare write failed");
  }
}
BENCHMARK(BM_BareWriteSyncRename)->UseRealTime();

// Both in one loop, one after the other, so that the load of a shared machine (its disk above
// all) falls on both alike: the counters give each one's rate and SetConfigKey's rate as a
// share of the bare write's ("ratio").
void BM_SetConfigKeyBesideBareWrite(benchmark::State& state) {
  auto repo = OpenRepo();
  const std::string target = (BenchDir() / "repo" / "bare").string();
  const std::string tmp = target + ".tmp";
  const std::string bytes = ConfigBytes();
  using Clock = std::chrono::steady_clock;
  Clock::duration inKey{}, inBare{};
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = repo->SetConfigKey("Datastore.StorageMax", (i++ & 1) ? "1G" : "2G");
    const auto t1 = Clock::now();
    const bool bare = BareWriteSyncRename(tmp, target, bytes);
    inBare += Clock::now() - t1;
    inKey += t1 - t0;
    if (!r) state.SkipWithError(r.error().Text().c_str());
    if (!bare) state.SkipWithError("bare write failed");
  }
  const double key = std::chrono::duration<double>(inKey).count();
  const double bare = std::chrono::duration<double>(inBare).count();
  if (key > 0 && bare > 0) {
    state.counters["SetConfigKey_per_s"] = static_cast<double>(state.iterations()) / key;
    state.counters["bare_per_s"] = static_cast<double>(state.iterations()) / bare;
    state.counters["ratio"] = bare / key;
  }
}
BENCHMARK(BM_SetConfigKeyBesideBareWrite)->UseRealTime();

void BM_DaemonToReady(benchmark::State& state) {
  const fs::path exe = fs::current_path() / "tests" / "ipfs_run_program";
  if (!fs::exists(exe)) {
    state.SkipWithError("run from the build folder, with tests/ipfs_run_program built");
    return;
  }
  const fs::path repo = BenchDir() / "daemon-repo";
  if (!fs::exists(repo / "config")) {
    const std::string init = "IPFS_PATH=" + repo.string() + " GOLOG_FILE=/dev/null " +
                             exe.string() + " init --empty-repo > /dev/null";
    if (std::system(init.c_str()) != 0) state.SkipWithError("init failed");
    std::ifstream in(repo / "config");
    auto c = nlohmann::ordered_json::parse(in);
    c["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    c["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    std::ofstream(repo / "config", std::ios::trunc) << c.dump(2);
  }
  const fs::path err = BenchDir() / "daemon.err";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("IPFS_PATH", repo.c_str(), 1);
      ::setenv("GOLOG_FILE", "/dev/null", 1);
      int o = ::open("/dev/null", O_WRONLY);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(exe.c_str(), exe.c_str(), "daemon", "--offline", static_cast<char*>(nullptr));
      _exit(121);
    }
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
      std::ifstream f(err);
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ready = s.find("[ready] ok") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!ready) state.SkipWithError("the daemon did not become ready");
  }
}
BENCHMARK(BM_DaemonToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  const auto dir = BenchDir();
  int r = bench_files::RunAndRemove(argc, argv, dir);
  return r;
}
