// KRPC on loopback: queries decoded and answered by a running DHT node per second, beside
// bencode decoding alone of the same messages.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chain/db/dht/bencode.h"
#include "chain/db/dht/krpc.h"
#include "chain/testutil/dht_config.h"

namespace {

using namespace chain::db::dht;
using namespace std::chrono_literals;

std::string Id(char c) { return std::string(20, c); }

std::vector<std::string> Queries() {
  auto q = [](const std::string& type, Dict a) {
    return Encode(Value(Dict{{"t", Value("aa")}, {"y", Value("q")}, {"q", Value(type)}, {"a", Value(std::move(a))}}));
  };
  return {
      q("ping", Dict{{"id", Value(Id('a'))}}),
      q("find_node", Dict{{"id", Value(Id('a'))}, {"target", Value(Id('b'))}}),
      q("get_peers", Dict{{"id", Value(Id('a'))}, {"info_hash", Value(Id('c'))}}),
  };
}

void BM_BencodeDecode(benchmark::State& state) {
  auto msgs = Queries();
  size_t i = 0;
  for (auto _ : state) {
    auto v = Decode(msgs[i++ % msgs.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BencodeDecode);

// Keeps `window` queries in flight against one node and counts the answers.
void BM_KrpcAnswered(benchmark::State& state) {
  Config c = chain::testutil::LoopbackDhtConfig();
  c.PacketWorkerLimit = 64;  // no drops at the window sizes below
  auto d = DHT::New(c);
  if (!d || !(*d)->Run()) {
    state.SkipWithError("node did not start");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  UdpAddr self(boost::asio::ip::make_address("127.0.0.1"), 0);
  ::bind(fd, self.data(), socklen_t(self.size()));
  const UdpAddr to = (*d)->LocalAddr();
  auto msgs = Queries();
  const int window = int(state.range(0));
  int inflight = 0;
  size_t next = 0;
  char buf[8192];
  int64_t answered = 0;
  for (auto _ : state) {
    while (inflight < window) {
      const auto& m = msgs[next++ % msgs.size()];
      ::sendto(fd, m.data(), m.size(), 0, to.data(), socklen_t(to.size()));
      ++inflight;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      inflight = 0;  // dropped under load: refill the window
      continue;
    }
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      --inflight;
      ++answered;
    }
  }
  state.SetItemsProcessed(answered);
  ::close(fd);
  (*d)->Stop();
}
BENCHMARK(BM_KrpcAnswered)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
