// The engine's RPC server.
//   bench_rpc                      Google Benchmark: request decoding and websocket event
//                                  fan-out to 100 subscribers on 127.0.0.1.
//   bench_rpc --serve PORT         serves the JSON-RPC routes "health" and "echo" on
//                                  127.0.0.1:PORT until killed (for bench/rpc_bench.sh).
//   bench_rpc --free-port          prints a free loopback port.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/rpc/core/events.h"
#include "engine/rpc/jsonrpc/server/args.h"
#include "engine/rpc/jsonrpc/testing/test_server.h"
#include "platform/concurrency/chan.h"
#include "platform/websocket/websocket.h"

namespace {

using namespace engine::rpc;
namespace cc = platform::concurrency;
namespace ws = platform::websocket;

void BM_DecodeRequestAndBind(benchmark::State& state) {
  auto routes = jsonrpc::testing::TestRoutes();
  platform::amino::Codec cdc;
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"value":"abc","height":"12345","hash":"0A0B","raw":"AQID"}})";
  const auto& fn = routes.at("echo");
  for (auto _ : state) {
    auto req = jsonrpc::types::UnmarshalRPCRequest(body);
    auto args = jsonrpc::server::JSONParamsToArgs(fn, cdc, req->Params);
    benchmark::DoNotOptimize(args);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequestAndBind);

// One event published on the bus reaches every one of 100 websocket subscribers before the
// next is published; items are events delivered to one subscriber each.
void BM_WebsocketFanOut100(benchmark::State& state) {
  constexpr int kSubscribers = 100;
  engine::types::EventBus bus;
  if (!bus.Start()) state.SkipWithError("bus");
  core::EventRoutes events(bus, core::EventRoutesConfig{kSubscribers + 10, 5}, nullptr);
  auto table = jsonrpc::testing::TestRoutes();
  events.AddTo(table);
  jsonrpc::server::Config cfg;
  cfg.MaxOpenConnections = 0;
  auto server = std::make_unique<jsonrpc::testing::TestServer>(
      std::move(table), cfg,
      std::vector<jsonrpc::server::WSConnOption>{jsonrpc::server::OnDisconnect(
          [&events](const std::string& a) { events.OnDisconnect(a); })});
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->Port()) + "/websocket";

  std::vector<std::unique_ptr<ws::Conn>> conns;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = ws::Dial(url);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    (void)(*c)->WriteText(
        R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"query":"tm.event='Bench'"}})");
    (void)(*c)->ReadMessage();
    conns.push_back(std::move(*c));
  }
  // One reader per subscriber counts the events it received.
  auto got = cc::Chan<int>::Make(kSubscribers * 4);
  std::vector<std::thread> readers;
  for (auto& c : conns) {
    readers.emplace_back([&c, got] {
      while (c->ReadMessage()) got.Send(1);
    });
  }
  auto ev = std::make_shared<engine::types::EventDataString>();
  ev->Value = "event";
  for (auto _ : state) {
    (void)bus.Publish("Bench", ev);
    for (int i = 0; i < kSubscribers; ++i) got.Recv();
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
  for (auto& c : conns) c->Shutdown();
  for (auto& t : readers) t.join();
  conns.clear();
  server.reset();
  events.Stop();
  (void)bus.Stop();
}
BENCHMARK(BM_WebsocketFanOut100)->UseRealTime()->Unit(benchmark::kMicrosecond);

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Serve(int port) {
  auto routes = jsonrpc::testing::TestRoutes();
  platform::amino::Codec cdc;
  platform::http::ServeMux mux;
  jsonrpc::server::RegisterRPCFuncs(mux, routes, cdc, engine::libs::log::NewNopLogger());
  jsonrpc::server::Config cfg;
  cfg.MaxOpenConnections = 900;
  auto l = jsonrpc::server::Listen("tcp://127.0.0.1:" + std::to_string(port), cfg);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("%d\n", (*l)->Port());
  std::fflush(stdout);
  (void)jsonrpc::server::StartHTTPServer(**l, mux.AsHandler(), engine::libs::log::NewNopLogger(),
                                         cfg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--free-port") == 0) {
    std::printf("%d\n", FreePort());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
