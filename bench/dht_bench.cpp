// KRPC on loopback: queries decoded and answered by a running DHT node per second, beside
// bencode decoding alone of the same messages, and beside a bare UDP echo of the same sizes
// (the floor that the kernel's loopback sets on this machine). The echo runs on one thread or
// on several threads sharing one socket, reading and writing in batches (recvmmsg/sendmmsg) or
// one datagram per call as the node's workers do.
//
// The clients are threads of their own, one socket each, that keep a window of queries in
// flight with sendmmsg and read answers with recvmmsg; a round ends after a fixed number of
// answers, so the figure is answers per second of wall time and not the clients' waits. A
// query the node dropped (all its workers busy) is counted lost when no answer came within
// 100 ms, and its place in the window is filled again; "lost" counts those, "stray" the
// answers that came after that (late, so a lost query that was only slow).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chain/db/dht/bencode.h"
#include "chain/db/dht/krpc.h"
#include "chain/testutil/dht_config.h"

namespace {

using namespace chain::db::dht;
using namespace std::chrono_literals;

// A four-byte transaction id keeps every message of one kind at one length, so the echo
// server can pick the answer of the same size by the length alone.
std::vector<std::string> Queries(char idByte, const std::string& t = "aaaa") {
  const std::string id(20, idByte);
  auto q = [&](const std::string& type, Dict a) {
    return Encode(Value(Dict{{"t", Value(t)}, {"y", Value("q")}, {"q", Value(type)}, {"a", Value(std::move(a))}}));
  };
  return {
      q("ping", Dict{{"id", Value(id)}}),
      q("find_node", Dict{{"id", Value(id)}, {"target", Value(std::string(20, 'b'))}}),
      q("get_peers", Dict{{"id", Value(id)}, {"info_hash", Value(std::string(20, 'c'))}}),
  };
}

void BM_BencodeDecode(benchmark::State& state) {
  auto msgs = Queries('a');
  size_t i = 0;
  for (auto _ : state) {
    auto v = Decode(msgs[i++ % msgs.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BencodeDecode);

int OpenClient() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UdpAddr self(boost::asio::ip::make_address("127.0.0.1"), 0);
  ::bind(fd, self.data(), socklen_t(self.size()));
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

struct RoundResult {
  int64_t answered = 0;
  int64_t lost = 0;
  int64_t stray = 0;
};

// Both the node's answers and the queries end in "1:t4:" + id + "1:y1:?e": the id sits at a
// fixed distance from the end.
constexpr size_t kTidFromEnd = 11;

// One client: keeps `window` queries in flight to `to` until `remaining` reaches zero. Every
// query carries its own sequence number as transaction id; one unanswered after 100 ms counts
// as lost and frees its place in the window.
void Client(int fd, const UdpAddr& to, std::vector<std::string> msgs, int window,
            std::atomic<int64_t>& remaining, RoundResult& out) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  constexpr uint32_t kRing = 1 << 16;
  constexpr auto kLost = 100ms;
  std::vector<Clock::time_point> sentAt(kRing);
  std::vector<uint8_t> open(kRing, 0);
  std::vector<mmsghdr> sm(kBatch), rm(kBatch);
  std::vector<iovec> siov(kBatch), riov(kBatch);
  std::vector<std::array<char, 2048>> rbuf(kBatch);
  std::vector<std::string> out_(kBatch);
  uint32_t next = 0, oldest = 0;
  int outstanding = 0;
  while (remaining.load(std::memory_order_relaxed) > 0) {
    auto now = Clock::now();
    while (oldest != next && (!open[oldest % kRing] || now - sentAt[oldest % kRing] > kLost)) {
      if (open[oldest % kRing]) {
        open[oldest % kRing] = 0;
        --outstanding;
        ++out.lost;
      }
      ++oldest;
    }
    int n = std::min(kBatch, window - outstanding);
    if (next - oldest + uint32_t(std::max(n, 0)) >= kRing) n = 0;
    for (int i = 0; i < n; ++i) {
      std::string& m = out_[i];
      m = msgs[next % msgs.size()];
      uint32_t seq = next + uint32_t(i);
      std::memcpy(m.data() + m.size() - kTidFromEnd, &seq, 4);
      siov[i] = {m.data(), m.size()};
      sm[i] = {};
      sm[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      sm[i].msg_hdr.msg_namelen = socklen_t(to.size());
      sm[i].msg_hdr.msg_iov = &siov[i];
      sm[i].msg_hdr.msg_iovlen = 1;
      sentAt[seq % kRing] = now;
      open[seq % kRing] = 1;
    }
    if (n > 0) {
      int sent = ::sendmmsg(fd, sm.data(), unsigned(n), 0);
      if (sent < 0) sent = 0;
      for (int i = sent; i < n; ++i) open[(next + uint32_t(i)) % kRing] = 0;
      next += uint32_t(sent);
      outstanding += sent;
    }
    for (int i = 0; i < kBatch; ++i) {
      riov[i] = {rbuf[i].data(), rbuf[i].size()};
      rm[i] = {};
      rm[i].msg_hdr.msg_iov = &riov[i];
      rm[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, rm.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, outstanding < window ? 0 : 1);
      continue;
    }
    int64_t counted = 0;
    for (int i = 0; i < got; ++i) {
      size_t len = rm[i].msg_len;
      if (len < kTidFromEnd + 1) continue;
      uint32_t seq;
      std::memcpy(&seq, rbuf[i].data() + len - kTidFromEnd, 4);
      if (seq - oldest >= next - oldest || !open[seq % kRing]) {  // late or stray
        ++out.stray;
        continue;
      }
      open[seq % kRing] = 0;
      --outstanding;
      ++counted;
    }
    out.answered += counted;
    remaining.fetch_sub(counted, std::memory_order_relaxed);
  }
}

// Runs `sockets` clients until `total` answers have come back; gives the sums.
RoundResult Round(const std::vector<int>& fds, const UdpAddr& to,
                  const std::vector<std::vector<std::string>>& msgs, int window, int64_t total) {
  std::atomic<int64_t> remaining{total};
  std::vector<RoundResult> res(fds.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < fds.size(); ++i)
    ts.emplace_back([&, i] { Client(fds[i], to, msgs[i], window, remaining, res[i]); });
  for (auto& t : ts) t.join();
  RoundResult sum;
  for (const auto& r : res) {
    sum.answered += r.answered;
    sum.lost += r.lost;
    sum.stray += r.stray;
  }
  // Answers still on their way belong to this round; read them so the next one starts clean.
  char buf[2048];
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  return sum;
}

constexpr int64_t kAnswersPerRound = 20000;

void Measure(benchmark::State& state, const UdpAddr& to, int sockets, int window) {
  std::vector<int> fds;
  std::vector<std::vector<std::string>> msgs;
  for (int i = 0; i < sockets; ++i) {
    fds.push_back(OpenClient());
    msgs.push_back(Queries(char('a' + i)));
  }
  int64_t answered = 0, lost = 0, stray = 0;
  for (auto _ : state) {
    auto r = Round(fds, to, msgs, window, window == 1 ? kAnswersPerRound / 10 : kAnswersPerRound);
    answered += r.answered;
    lost += r.lost;
    stray += r.stray;
  }
  for (int fd : fds) ::close(fd);
  state.SetItemsProcessed(answered);
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
  state.counters["stray"] = benchmark::Counter(double(stray), benchmark::Counter::kAvgIterations);
}

// Args: queries in flight per client socket, client sockets.
void BM_KrpcAnswered(benchmark::State& state) {
  Config c = chain::testutil::LoopbackDhtConfig();
  c.PacketWorkerLimit = 64;
  auto d = DHT::New(c);
  if (!d || !(*d)->Run()) {
    state.SkipWithError("node did not start");
    return;
  }
  Measure(state, (*d)->LocalAddr(), int(state.range(1)), int(state.range(0)));
  (*d)->Stop();
}
BENCHMARK(BM_KrpcAnswered)->Args({1, 1})->Args({16, 1})->Args({16, 4})->Args({16, 8})->Args({64, 4})->UseRealTime();

// The floor: `threads` threads sharing one socket, each answering every datagram it reads with
// an answer of the node's size for that query, with no decoding. With `batch` above one a
// thread reads whatever is ready (up to `batch`) in one recvmmsg and answers it in one
// sendmmsg; with one it reads and answers one datagram per call.
class EchoServer {
 public:
  EchoServer(std::map<size_t, std::string> answers, int threads, int batch)
      : answers_(std::move(answers)), batch_(batch) {
    fd_ = OpenClient();
    socklen_t l = sizeof(sockaddr_storage);
    ::getsockname(fd_, addr_.data(), &l);
    addr_.resize(l);
    // The threads wait in their reads; the time-out lets them see the stop flag.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  const UdpAddr& Addr() const { return addr_; }

 private:
  void Loop() {
    const int batch = batch_;
    const size_t nb = size_t(batch_);
    std::vector<mmsghdr> rm(nb), sm(nb);
    std::vector<iovec> riov(nb), siov(nb);
    std::vector<std::array<char, 8192>> buf(nb);
    std::vector<sockaddr_storage> from(nb);
    std::vector<std::string> out_(nb);
    while (!stop_) {
      for (int i = 0; i < batch; ++i) {
        riov[i] = {buf[i].data(), buf[i].size()};
        rm[i] = {};
        rm[i].msg_hdr.msg_name = &from[i];
        rm[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        rm[i].msg_hdr.msg_iov = &riov[i];
        rm[i].msg_hdr.msg_iovlen = 1;
      }
      int n;
      if (batch == 1) {
        ssize_t r = ::recvfrom(fd_, buf[0].data(), buf[0].size(), 0, reinterpret_cast<sockaddr*>(&from[0]),
                               &rm[0].msg_hdr.msg_namelen);
        n = r < 0 ? -1 : 1;
        if (r >= 0) rm[0].msg_len = unsigned(r);
      } else {
        n = ::recvmmsg(fd_, rm.data(), unsigned(batch), MSG_WAITFORONE, nullptr);
      }
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) {
        auto it = answers_.find(rm[i].msg_len);
        std::string& a = out_[i];
        a = it == answers_.end() ? answers_.begin()->second : it->second;
        // The transaction id goes back, as a node's answer carries it.
        if (rm[i].msg_len >= kTidFromEnd && a.size() >= kTidFromEnd)
          std::memcpy(a.data() + a.size() - kTidFromEnd, buf[i].data() + rm[i].msg_len - kTidFromEnd, 4);
        siov[i] = {a.data(), a.size()};
        sm[i] = {};
        sm[i].msg_hdr.msg_name = &from[i];
        sm[i].msg_hdr.msg_namelen = rm[i].msg_hdr.msg_namelen;
        sm[i].msg_hdr.msg_iov = &siov[i];
        sm[i].msg_hdr.msg_iovlen = 1;
      }
      if (batch == 1) {
        ::sendto(fd_, siov[0].iov_base, siov[0].iov_len, 0, reinterpret_cast<sockaddr*>(&from[0]),
                 sm[0].msg_hdr.msg_namelen);
        continue;
      }
      for (int done = 0; done < n;) {
        int s = ::sendmmsg(fd_, sm.data() + done, unsigned(n - done), 0);
        if (s <= 0) break;
        done += s;
      }
    }
  }

  std::map<size_t, std::string> answers_;
  const int batch_;
  int fd_ = -1;
  UdpAddr addr_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The node's own answers to the three queries, by query length.
std::map<size_t, std::string> NodeAnswers() {
  Config c = chain::testutil::LoopbackDhtConfig();
  auto d = DHT::New(c);
  std::map<size_t, std::string> out;
  if (!d || !(*d)->Run()) return out;
  int fd = OpenClient();
  const UdpAddr to = (*d)->LocalAddr();
  for (const auto& m : Queries('a')) {
    ::sendto(fd, m.data(), m.size(), 0, to.data(), socklen_t(to.size()));
    pollfd p{fd, POLLIN, 0};
    char buf[8192];
    if (::poll(&p, 1, 5000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out[m.size()] = std::string(buf, size_t(n));
  }
  ::close(fd);
  (*d)->Stop();
  return out;
}

void BM_UdpEcho(benchmark::State& state) {
  auto answers = NodeAnswers();
  if (answers.size() != 3) {
    state.SkipWithError("the node did not answer the sample queries");
    return;
  }
  EchoServer echo(std::move(answers), int(state.range(2)), int(state.range(3)));
  Measure(state, echo.Addr(), int(state.range(1)), int(state.range(0)));
}
// Args: queries in flight per client socket, client sockets, echo threads, datagrams per call.
BENCHMARK(BM_UdpEcho)
    ->Args({1, 1, 1, 64})
    ->Args({16, 1, 1, 64})
    ->Args({16, 4, 1, 64})
    ->Args({64, 4, 1, 64})
    ->Args({16, 4, 4, 64})
    ->Args({16, 8, 4, 64})
    ->Args({64, 4, 4, 64})
    ->Args({16, 4, 4, 1})
    ->Args({16, 8, 8, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
