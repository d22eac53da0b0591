// The local API's push channel and video finder beside their yardsticks, three rounds each,
// interleaved so that both rows of a pair see the same load:
// - one event broadcast to 1,000 websocket sessions of the push channel, until every client has
//   received it, beside the platform websocket writing the same frame to 1,000 connections from
//   one thread (goal: ours at least 0.7 of its rate);
// - the video walk of a tree of 200,000 files beside `find -name '*.mp4'` over the same tree
//   (goal: ours at least 0.5 of its rate).
// The clients are raw sockets drained by one epoll thread, so neither side pays for a client
// thread per connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/socketio/packet.h"
#include "client/api/socketio/server.h"
#include "client/api/video_finder.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/websocket.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace sio = client::api::socketio;
using namespace std::chrono_literals;

constexpr int kSessions = 1000;
const std::string kText = R"({"local_height":100,"remote_height":102})";

void RaiseFileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min<rlim_t>(r.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// Raw websocket clients: the handshake by hand, then one thread counts every byte that arrives.
class Clients {
 public:
  Clients() : ep_(::epoll_create1(0)) {}
  ~Clients() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    for (int fd : fds_) ::close(fd);
    ::close(ep_);
  }
  bool Connect(uint16_t port, const std::string& path, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
      std::string head;
      char c;
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head += c;
      }
      if (head.find(" 101 ") == std::string::npos) return false;
      fds_.push_back(fd);
    }
    return true;
  }
  // Sends one masked text frame on every connection.
  void SendAll(const std::string& text) {
    uint8_t key[4] = {1, 2, 3, 4};
    uint8_t h[platform::websocket::frame::kMaxHeaderSize];
    const size_t hn = platform::websocket::frame::EncodeHeader(h, platform::websocket::frame::kOpText, text.size(), key);
    std::string frame(reinterpret_cast<char*>(h), hn);
    std::string body = text;
    platform::websocket::frame::ApplyMask(body.data(), body.size(), key, 0);
    frame += body;
    for (int fd : fds_) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  void StartDrain() {
    for (int fd : fds_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    drain_ = std::thread([this] {
      std::vector<epoll_event> evs(256);
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
        for (int i = 0; i < n; ++i) {
          ssize_t r = ::recv(evs[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (r > 0) bytes_ += static_cast<uint64_t>(r);
        }
      }
    });
  }
  uint64_t Bytes() const { return bytes_.load(); }
  bool WaitFor(uint64_t target) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (bytes_.load() < target) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until no byte has arrived for a while (the greetings are through).
  void Settle() {
    uint64_t last = ~0ull;
    while (bytes_.load() != last) {
      last = bytes_.load();
      std::this_thread::sleep_for(200ms);
    }
  }

 private:
  int ep_;
  std::vector<int> fds_;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
};

uint64_t FrameSize(size_t payload) { return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10); }

void BM_PushBroadcast1000(benchmark::State& state) {
  RaiseFileLimit();
  sio::ServerOptions o;
  o.max_sessions = kSessions + 10;
  sio::Server server(o);
  server.On("block", [](sio::Socket& s, const std::vector<std::string>&) { s.Join("block"); });
  http::ServeMux mux;
  mux.HandleFunc("/socket.io/", [&](http::Request& r, http::ResponseWriter& w) { server.ServeHTTP(r, w); });
  http::ServerOptions so;
  so.max_connections = kSessions + 100;
  http::Server hs(mux.AsHandler(), so);
  if (!hs.Listen("127.0.0.1", 0)) return state.SkipWithError("listen failed");
  Clients c;
  if (!c.Connect(hs.Port(), "/socket.io/?EIO=3&transport=websocket", kSessions)) return state.SkipWithError("connect failed");
  c.StartDrain();
  c.SendAll("42[\"block\",\"\"]");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (server.RoomSize("block") < static_cast<size_t>(kSessions) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  if (server.RoomSize("block") < static_cast<size_t>(kSessions)) return state.SkipWithError("sessions did not join");
  c.Settle();
  const uint64_t each = FrameSize(sio::EventPacket("block_info", kText).size()) * kSessions;
  for (auto _ : state) {
    const uint64_t target = c.Bytes() + each;
    server.BroadcastTo("block", "block_info", kText);
    if (!c.WaitFor(target)) return state.SkipWithError("broadcast did not arrive");
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  server.Stop();
}

void BM_WebsocketWrite1000(benchmark::State& state) {
  RaiseFileLimit();
  std::mutex mu;
  std::vector<platform::websocket::Conn*> conns;
  http::ServerOptions so;
  so.max_connections = kSessions + 100;
  http::Server hs(
      [&](http::Request& r, http::ResponseWriter& w) {
        auto conn = platform::websocket::Upgrade(r, w);
        if (!conn) return;
        {
          std::lock_guard l(mu);
          conns.push_back(conn->get());
        }
        while ((*conn)->ReadMessage()) {
        }
        std::lock_guard l(mu);
        std::erase(conns, conn->get());
      },
      so);
  if (!hs.Listen("127.0.0.1", 0)) return state.SkipWithError("listen failed");
  Clients c;
  if (!c.Connect(hs.Port(), "/", kSessions)) return state.SkipWithError("connect failed");
  c.StartDrain();
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (conns.size() == static_cast<size_t>(kSessions)) break;
    }
    if (std::chrono::steady_clock::now() > end) return state.SkipWithError("connections missing");
    std::this_thread::sleep_for(10ms);
  }
  const std::string packet = sio::EventPacket("block_info", kText);
  const uint64_t each = FrameSize(packet.size()) * kSessions;
  for (auto _ : state) {
    const uint64_t target = c.Bytes() + each;
    std::lock_guard l(mu);
    for (auto* conn : conns) (void)conn->WriteText(packet);
    if (!c.WaitFor(target)) return state.SkipWithError("frames did not arrive");
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  {
    std::lock_guard l(mu);
    for (auto* conn : conns) conn->Shutdown();
  }
  hs.Shutdown(2s);
}

// The tree of 200,000 files: 200 folders of 1,000, one file in ten a video.
const fs::path& VideoTree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("zuln-video-bench-" + std::to_string(::getpid()));
    for (int d = 0; d < 200; ++d) {
      fs::path dir = r / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + (f % 10 == 0 ? ".mp4" : ".dat")));
      }
    }
    return r;
  }();
  return root;
}

void BM_VideoWalk200k(benchmark::State& state) {
  const fs::path& root = VideoTree();
  client::util::plog::Logger::Options lo;
  lo.level = client::util::plog::Level::kError;
  client::util::plog::Logger log(lo);
  client::api::VideoFinder finder(nullptr, nullptr, log);
  size_t found = 0;
  for (auto _ : state) {
    auto rec = finder.StartOrJoin(root.string(), true);
    while (rec->Status() == 0) std::this_thread::sleep_for(200us);
    found = rec->Snapshot().list->size();
  }
  if (found != 20000) state.SkipWithError("wrong number of videos");
  state.SetItemsProcessed(state.iterations() * 200000);
}

void BM_Find200k(benchmark::State& state) {
  const fs::path& root = VideoTree();
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    FILE* p = ::popen(("find '" + root.string() + "' -name '*.mp4'").c_str(), "r");
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    ::pclose(p);
  }
  if (lines != 20000) state.SkipWithError("wrong number of videos");
  state.SetItemsProcessed(state.iterations() * 200000);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_PushBroadcast1000" + r).c_str(), BM_PushBroadcast1000)->Iterations(200)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_WebsocketWrite1000" + r).c_str(), BM_WebsocketWrite1000)->Iterations(200)->UseRealTime();
  }
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_VideoWalk200k" + r).c_str(), BM_VideoWalk200k)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Find200k" + r).c_str(), BM_Find200k)->Iterations(3)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / ("zuln-video-bench-" + std::to_string(::getpid())), ec);
  return 0;
}
