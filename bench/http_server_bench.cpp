// HTTP layer speed. Run plainly, it measures in-process round trips of our client against our
// server on loopback, the multipart parser's throughput and how fast a websocket connection
// reads messages as their bytes arrive. Run as
// `bench_http_server --serve PORT` (0: any free port, printed on stdout), it serves the small handler that bench/http_bench.sh loads
// with wrk beside nginx (until stdin closes or the process is terminated).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/multipart.h"
#include "platform/http/server.h"
#include "platform/websocket/websocket.h"

namespace {

using namespace platform::http;

// The body both servers answer with: 13 bytes, as nginx serves from the file of the same text.
constexpr std::string_view kBody = "hello, world\n";

void SmallHandler(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(kBody);
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  Server server(SmallHandler);
  if (!server.Listen("127.0.0.1", 0)) {
    state.SkipWithError("listen failed");
    return;
  }
  Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  for (auto _ : state) {
    auto r = client.Get(url);
    if (!r || r->body != kBody) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

void BM_MultipartForm(benchmark::State& state) {
  MultipartWriter w;
  w.WriteField("title", "movie");
  w.WriteFile("file", "a.bin", std::string(static_cast<size_t>(state.range(0)), 'z'));
  std::string body = w.Finish();
  for (auto _ : state) {
    StringBodyReader src(body);
    auto form = ReadMultipartForm(src, w.Boundary(), 64 << 20);
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartForm)->Arg(64 << 10)->Arg(4 << 20);

// Messages of range(0) bytes sent by a client connection and read by a server connection over
// a socket pair, the payload unmasked on the way.
void BM_WebsocketRead(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (int fd : sv) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  using platform::websocket::internal::OverSocket;
  auto reader = OverSocket(sv[0], false, {});
  auto writer = OverSocket(sv[1], true, {});
  const std::string payload(static_cast<size_t>(state.range(0)), 'w');
  std::atomic<bool> stop{false};
  std::thread send([&] {
    while (!stop && writer->WriteMessage(platform::websocket::MessageType::kBinary, payload)) {
    }
  });
  for (auto _ : state) {
    auto m = reader->ReadMessage();
    if (!m || m->data.size() != payload.size()) {
      state.SkipWithError("read failed");
      break;
    }
  }
  stop = true;
  ::shutdown(sv[0], SHUT_RDWR);  // ends a write that waits for room
  send.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_WebsocketRead)->Arg(128)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

int Serve(uint16_t port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  ServerOptions opt;
  opt.max_connections = 4096;
  Server server(SmallHandler, opt);
  if (auto r = server.Listen("127.0.0.1", port); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%u\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::seconds(1));
  return 0;
}

}  // namespace

// Prints a port that is free on 127.0.0.1 right now (for the nginx side of the script).
int FreePort() {
  Server probe([](Request&, ResponseWriter&) {});
  if (!probe.Listen("127.0.0.1", 0)) return 1;
  std::printf("%u\n", probe.Port());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--free-port") == 0) return FreePort();
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(static_cast<uint16_t>(std::stoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
