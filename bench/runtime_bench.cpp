// The runtime for many peers.
//
// - Tasks through a serial queue, beside the same tasks handed from one std::thread to
//   another through a mutex, a condition variable and a deque. Items per second is tasks
//   run per second.
// - An echo server at 2,000 loopback connections: the event-driven one (coroutines on the
//   network pool) beside the same server written thread-per-connection with blocking
//   sockets. The clients are the same coroutine clients in both; each of the 2,000
//   connections does a number of 64-byte round trips. The clients run on a pool of their own
//   (as many event loops as the network pool has threads) in both, so the servers' threads
//   are the only difference. Items per second is round trips per second; `threads` is the
//   process's thread count while the load runs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/concurrency/executor.h"
#include "platform/concurrency/serial_queue.h"
#include "platform/net/tcp.h"

namespace {

using namespace platform;
using namespace platform::concurrency;
using namespace std::chrono_literals;

constexpr int kTasks = 200000;

void BM_SerialQueueTasks(benchmark::State& state) {
  for (auto _ : state) {
    SerialQueue q(Background(), kTasks + 1);
    std::atomic<int> ran{0};
    auto done = Chan<Empty>::Make(1);
    for (int i = 0; i < kTasks; ++i) {
      if (!q.TryPost([&ran] { ran.fetch_add(1, std::memory_order_relaxed); })) std::abort();
    }
    // Tasks run in order: the last one tells that all have run (Close would drop the rest).
    if (!q.TryPost([done] { done.TrySend(Empty{}); })) std::abort();
    done.Recv();
    q.Close();
    if (ran.load() != kTasks) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_SerialQueueTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadHandoffTasks(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool done = false;
    std::atomic<int> ran{0};
    std::thread worker([&] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          task = std::move(queue.front());
          queue.pop_front();
        }
        task();
      }
    });
    for (int i = 0; i < kTasks; ++i) {
      {
        std::lock_guard lock(mu);
        queue.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      }
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    worker.join();
    if (ran.load() != kTasks) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ThreadHandoffTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kConns = 2000;
constexpr int kRoundTrips = 50;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur >= 4200;
}

net::TcpEndpoint Loopback(uint16_t port) {
  return net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), port);
}

ExecutorPool& ClientPool() {
  static ExecutorPool pool("client", ExecutorPool::Network().Threads(), 0,
                           ExecutorPool::Loops::kPerThread);
  return pool;
}

// kConns client connections, each doing kRoundTrips 64-byte round trips; returns the
// process's thread count seen once every connection is up.
size_t RunClients(uint16_t port) {
  auto conns = BlockOn([](uint16_t port) -> Task<std::vector<std::shared_ptr<net::TcpConn>>> {
    std::vector<std::shared_ptr<net::TcpConn>> v;
    for (int i = 0; i < kConns; ++i) {
      auto c = co_await net::TcpConn::Connect(Background(), Loopback(port), {},
                                              std::chrono::seconds(60), ClientPool());
      if (!c) std::abort();
      v.push_back(*c);
    }
    co_return v;
  }(port));
  auto done = Chan<Empty>::Make(kConns);
  for (auto& c : conns) {
    Spawn(c->Executor(), [](std::shared_ptr<net::TcpConn> c, Chan<Empty> done) -> Task<void> {
      uint8_t out[64] = {1};
      uint8_t in[64];
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!co_await c->Write(ByteView(out, sizeof out))) std::abort();
        if (!co_await c->ReadFull(in)) std::abort();
      }
      done.TrySend(Empty{});
    }(c, done));
  }
  size_t threads = ThreadCount();
  for (int i = 0; i < kConns; ++i) done.Recv();
  for (auto& c : conns) c->Close();
  return threads;
}

void BM_EchoEventDriven(benchmark::State& state) {
  if (!RaiseFileLimit()) {
    state.SkipWithError("open-file limit below 4,200");
    return;
  }
  auto listener = *net::TcpListener::Listen(Loopback(0));
  auto [ctx, stop] = WithCancel(Background());
  Spawn(ExecutorPool::Network().Executor(),
        [](std::shared_ptr<net::TcpListener> l, Context ctx) -> Task<void> {
          for (;;) {
            auto c = co_await l->Accept(ctx);
            if (!c) co_return;
            Spawn((*c)->Executor(), [](std::shared_ptr<net::TcpConn> c) -> Task<void> {
              uint8_t buf[4096];
              for (;;) {
                auto n = co_await c->Read(buf);
                if (!n || !co_await c->Write(ByteView(buf, *n))) break;
              }
              c->Close();
            }(*c));
          }
        }(listener, ctx));
  size_t threads = 0;
  for (auto _ : state) threads = RunClients(listener->LocalEndpoint().port());
  stop();
  listener->Close();
  state.counters["threads"] = static_cast<double>(threads);
  state.SetItemsProcessed(state.iterations() * kConns * kRoundTrips);
}
BENCHMARK(BM_EchoEventDriven)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EchoThreadPerConnection(benchmark::State& state) {
  if (!RaiseFileLimit()) {
    state.SkipWithError("open-file limit below 4,200");
    return;
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4096) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);

  std::mutex mu;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping) {
        ::close(fd);
        return;
      }
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      workers.emplace_back([fd] {
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          if (::write(fd, buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(fd);
      });
    }
  });
  size_t threads = 0;
  for (auto _ : state) threads = RunClients(port);
  stopping = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  acceptor.join();
  for (auto& w : workers) w.join();
  state.counters["threads"] = static_cast<double>(threads);
  state.SetItemsProcessed(state.iterations() * kConns * kRoundTrips);
}
BENCHMARK(BM_EchoThreadPerConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
