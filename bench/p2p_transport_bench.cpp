// One multiplexed stream over TCP loopback, in bytes per second: yamux straight over TCP, and
// yamux over secio over TCP (AES-128 or AES-256 with HMAC-SHA256, as the handshake chooses).
// p2p_transport_bench.sh runs this beside iperf3 and `openssl speed`. Each row also reports
// the cores the host took from the process while it ran and its two busiest loops' CPU per MiB
// (RowFigures below), so a low figure shows whether the code or the machine made it low.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/muxer/yamux/yamux.h"
#include "p2p/transport/testing.h"

namespace {

using p2p::core::transport::RawConnPtr;
namespace conc = platform::concurrency;
namespace testing = p2p::transport::testing;

constexpr size_t kChunk = 1 << 20;

// What explains a row's figure beside its bytes per second. This machine's cores are virtual:
// the host may take them for others (stolen time, which the kernel keeps apart from every
// thread's run time), and a stolen slice stalls both ends of the stream at once. The CPU per
// MiB of the two busiest network threads (the sending and the receiving loop) is what the
// code costs, whatever the host took. A virtual core that falls asleep is slow to wake (the
// host must schedule it again, and the thread that wakes it waits on that too), so each row
// also counts the times a thread went to sleep per MiB: the two busiest loops', and those of
// the benchmark's own writing and reading threads together.
class RowFigures {
 public:
  RowFigures() : steal0_(StolenSeconds()), threads0_(Threads()), start_(std::chrono::steady_clock::now()) {}

  void Report(benchmark::State& state, double mib) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double stolen = StolenSeconds() - steal0_;
    std::vector<std::pair<double, double>> loops;  // CPU ms, sleeps
    double appSleeps = 0;
    for (const auto& [tid, t] : Threads()) {
      auto it = threads0_.find(tid);
      const ThreadTimes before = it == threads0_.end() ? ThreadTimes{} : it->second;
      const double sleeps = t.sleeps - before.sleeps;
      if (t.net) {
        loops.emplace_back((t.ns - before.ns) * 1e-6, sleeps);
      } else {
        appSleeps += sleeps;
      }
    }
    std::sort(loops.rbegin(), loops.rend());
    loops.resize(2, {0, 0});
    auto perMiB = [&](double x) { return mib > 0 ? x / mib : 0; };
    state.counters["host_steal_cores"] = wall > 0 ? stolen / wall : 0;
    state.counters["loop1_ms_per_MiB"] = perMiB(loops[0].first);
    state.counters["loop2_ms_per_MiB"] = perMiB(loops[1].first);
    state.counters["loop1_sleeps_per_MiB"] = perMiB(loops[0].second);
    state.counters["loop2_sleeps_per_MiB"] = perMiB(loops[1].second);
    state.counters["app_sleeps_per_MiB"] = perMiB(appSleeps);
  }

 private:
  // Stolen time of the cores this process may run on, in seconds.
  static double StolenSeconds() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    std::ifstream f("/proc/stat");
    double ticks = 0;
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream in(line.substr(3));
      int cpu = -1;
      double v[8] = {};
      in >> cpu;
      for (double& x : v) in >> x;
      if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) ticks += v[7];  // the steal column
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
  }
  struct ThreadTimes {
    bool net = false;   // a network pool thread ("net-<i>")
    double ns = 0;      // run time
    double sleeps = 0;  // voluntary context switches: waits that gave up the core
  };
  // Every network pool thread and every thread of the benchmark's own (the process's threads
  // that belong to no pool), by thread id.
  static std::map<std::string, ThreadTimes> Threads() {
    std::map<std::string, ThreadTimes> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string comm;
      if (std::ifstream f(e.path() / "comm"); !(f >> comm)) continue;
      ThreadTimes t;
      t.net = comm.rfind("net-", 0) == 0;
      if (!t.net && comm.find('-') != std::string::npos) continue;  // another pool's thread
      if (std::ifstream f(e.path() / "schedstat"); !(f >> t.ns)) continue;
      std::ifstream status(e.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stod(line.substr(24));
      }
      out[e.path().filename().string()] = t;
    }
    return out;
  }

  double steal0_;
  std::map<std::string, ThreadTimes> threads0_;
  std::chrono::steady_clock::time_point start_;
};

// `window`: the largest receive window a stream grows to (the default, or the protocol's
// initial 256 KiB for a peer whose windows never grow).
void StreamThroughput(benchmark::State& state, RawConnPtr a, RawConnPtr b,
                      uint32_t window = p2p::muxer::yamux::DefaultConfig().MaxStreamWindowSize) {
  p2p::muxer::yamux::Config cfg = p2p::muxer::yamux::DefaultConfig();
  cfg.MaxStreamWindowSize = window;
  p2p::muxer::yamux::Transport t(cfg);
  auto client = *t.NewConn(a, false);
  auto server = *t.NewConn(b, true);
  auto out = *client->OpenStream();
  (void)out->Write(platform::AsBytes("x"));
  auto in = *server->AcceptStream();
  std::thread drain([&] {
    platform::Bytes buf(kChunk);
    while (in->Read(buf)) {
    }
  });
  const platform::Bytes chunk = testing::Pattern(kChunk, 1);
  const RowFigures figures;
  for (auto _ : state) {
    if (!out->Write(chunk)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  figures.Report(state, double(state.iterations()) * double(kChunk) / double(1 << 20));
  (void)out->Close();
  (void)client->Close();
  drain.join();
}

void BM_YamuxStreamTcp(benchmark::State& state) {
  auto [a, b] = testing::RawPair();
  StreamThroughput(state, a, b);
}
BENCHMARK(BM_YamuxStreamTcp)->UseRealTime()->MinTime(3);

void BM_YamuxStreamTcpWindow16M(benchmark::State& state) {
  auto [a, b] = testing::RawPair();
  StreamThroughput(state, a, b, 16 << 20);
}
BENCHMARK(BM_YamuxStreamTcpWindow16M)->UseRealTime()->MinTime(3);

std::pair<RawConnPtr, RawConnPtr> SecioPair() {
  auto [ra, rb] = testing::RawPair();
  auto ka = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto kb = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  p2p::security::secio::Transport ta(ka), tb(kb);
  p2p::core::sec::SecureConnPtr sb;
  std::thread listener([&] { sb = *tb.SecureInbound({}, rb); });
  auto sa = *ta.SecureOutbound({}, ra, *p2p::core::peer::IDFromPrivateKey(*kb));
  listener.join();
  return {sa, sb};
}

void BM_YamuxStreamTcpSecio(benchmark::State& state) {
  auto [a, b] = SecioPair();
  StreamThroughput(state, a, b);
}
BENCHMARK(BM_YamuxStreamTcpSecio)->UseRealTime()->MinTime(3);

void BM_YamuxStreamTcpSecioWindow16M(benchmark::State& state) {
  auto [a, b] = SecioPair();
  StreamThroughput(state, a, b, 16 << 20);
}
BENCHMARK(BM_YamuxStreamTcpSecioWindow16M)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
