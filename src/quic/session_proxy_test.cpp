// End-to-end checks through a UDP proxy between client and server that drops or damages
// datagrams, and the thread count of an endpoint holding many sessions.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "platform/concurrency/executor.h"
#include "platform/crypto/hash.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::Background;
using platform::concurrency::ExecutorPool;
using platform::concurrency::RunSync;
using platform::net::UdpEndpoint;
using testing::Endpoints;
using testing::eventually;

// Forwards datagrams between one client and the server; `filter` sees every datagram from the
// client (true) or the server (false) and may change or drop it. One thread of the test's own.
class Proxy {
 public:
  using Filter = std::function<bool(Bytes& d, bool fromClient)>;
  Proxy(UdpEndpoint server, Filter f) : server_(server), filter_(std::move(f)) {
    sock_ = testing::bindLoopback();
    thread_ = std::thread([this] { run(); });
  }
  ~Proxy() {
    stop_ = true;
    sock_->Close();
    thread_.join();
  }
  Addr addr() const { return addrFromEndpoint(sock_->LocalEndpoint()); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void run() {
    auto ex = ExecutorPool::Network().Executor();
    Bytes buf(2000);
    std::optional<UdpEndpoint> client;
    while (!stop_) {
      auto r = RunSync(ex, sock_->ReceiveFrom(buf, std::chrono::steady_clock::now() + 200ms));
      if (!r) {
        if (sock_->IsClosed()) return;
        continue;
      }
      Bytes d(buf.begin(), buf.begin() + r->first);
      const bool fromClient = r->second != server_;
      if (fromClient) client = r->second;
      if (!filter_(d, fromClient)) {
        dropped_++;
        continue;
      }
      UdpEndpoint to = fromClient ? server_ : *client;
      (void)RunSync(ex, sock_->SendTo(d, to));
    }
  }

  UdpEndpoint server_;
  Filter filter_;
  std::shared_ptr<platform::net::UdpSocket> sock_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

Result<std::shared_ptr<Session>> dialVia(Endpoints& e, const Proxy& p) {
  auto tls = testing::tlsFor(e.clientKey, e.serverKey);
  auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), 30s);
  auto r = DialContext(ctx, e.clientConn, p.addr(), "proxy", &tls, nullptr);
  cancel();
  return r;
}

TEST(SessionProxy, TransferSurvivesFivePercentLoss) {
  Endpoints e;
  std::mt19937 rng(20261218);
  std::mutex mu;
  Proxy p(e.serverSock->LocalEndpoint(), [&](Bytes&, bool) {
    std::lock_guard l(mu);
    return std::uniform_int_distribution<int>(0, 99)(rng) >= 5;
  });
  std::shared_ptr<Session> accepted;
  std::thread acceptor([&] {
    auto s = e.server->Accept(Background());
    if (s) accepted = *s;
  });
  auto s = dialVia(e, p);
  acceptor.join();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(accepted);

  constexpr size_t kSize = 16 << 20;
  auto str = (*s)->OpenStreamSync(Background());
  ASSERT_TRUE(str.has_value());
  platform::crypto::Sha256Hasher sent;
  std::thread writer([&] {
    std::mt19937 data(7);
    Bytes chunk(32 * 1024);
    for (size_t left = kSize; left > 0; left -= chunk.size()) {
      for (auto& b : chunk) b = static_cast<uint8_t>(data());
      sent.Write(chunk);
      auto r = (*str)->Write(chunk);
      ASSERT_FALSE(r.err) << r.err->Text();
    }
    (void)(*str)->Close();
  });
  auto in = accepted->AcceptStream(Background());
  ASSERT_TRUE(in.has_value());
  platform::crypto::Sha256Hasher got;
  size_t total = 0;
  Bytes buf(64 * 1024);
  for (;;) {
    auto r = (*in)->Read(buf);
    got.Write(ByteView(buf.data(), r.n));
    total += r.n;
    if (r.err) break;
  }
  writer.join();
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(got.Sum(), sent.Sum());
  EXPECT_GT(p.dropped(), 0u);
  (void)(*s)->Close();
}

// Streams reset, closed and let go by application threads while their frames are still in
// flight over a lossy path. The acknowledgements and losses that the connection's loop handles
// name a stream's sending half without holding it, so a stream must stay alive for them until
// the loop itself lets it go, however its end came about: reset here as the datagram carrying
// the acknowledgement of its last frame reaches the loop, reset after its end was sent, read to
// its end, or stopped by the peer. Eight writers at once, so that one datagram acknowledges the
// last frames of several streams while their threads reset them; half the streams are let go
// by a thread of their own. Every stream must be let go in the end on both sides: the server
// takes eight at a time, so the run ends only if it lets its streams go, and the client's
// streams are watched until none is held any more.
TEST(SessionProxy, StreamsResetAndReleasedOffTheLoopWhileAcksArrive) {
  enum class End { Reset, CloseThenReset, ReadToEnd, StoppedByPeer };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"reset while the last acknowledgements arrive", End::Reset},
      {"closed, then reset as the acknowledgement of the end arrives", End::CloseThenReset},
      {"closed and read to the end", End::ReadToEnd},
      {"stopped by the peer while its data is in flight", End::StoppedByPeer},
  };
  constexpr int kWriters = 8, kStreamsEach = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config sconf;
    sconf.MaxIncomingStreams = kWriters;
    Endpoints e(sconf);
    std::mutex mu;
    std::condition_variable fromServerCv;
    uint64_t fromServer = 0;  // datagrams passed on to the client, under mu
    std::mt19937 lossRng(20270101);
    Proxy p(e.serverSock->LocalEndpoint(), [&](Bytes&, bool fromClient) {
      std::lock_guard l(mu);
      const bool pass = std::uniform_int_distribution<int>(0, 99)(lossRng) >= 3;
      if (pass && !fromClient) {
        fromServer++;
        fromServerCv.notify_all();
      }
      return pass;
    });
    std::shared_ptr<Session> accepted;
    std::thread acceptor([&] {
      auto s = e.server->Accept(Background());
      if (s) accepted = *s;
    });
    auto s = dialVia(e, p);
    acceptor.join();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_TRUE(accepted);

    // The server ends its own direction at once and reads each stream to its end or reset; a
    // peer that stops the stream does so after its first bytes.
    std::vector<std::thread> servers;
    for (int i = 0; i < 4; i++) {
      servers.emplace_back([&] {
        Bytes buf(4096);
        for (;;) {
          auto in = accepted->AcceptStream(Background());
          if (!in) return;
          (void)(*in)->Close();
          for (bool first = true;; first = false) {
            auto r = (*in)->Read(buf);
            if (r.err) break;
            if (first && c.end == End::StoppedByPeer) {
              (*in)->CancelRead(7);
              break;
            }
          }
        }
      });
    }

    // Streams handed over to be let go on a thread of their own.
    std::deque<std::shared_ptr<Stream>> handedOver;
    std::atomic<bool> writersDone{false};
    std::thread releaser([&] {
      for (;;) {
        std::shared_ptr<Stream> str;
        {
          std::lock_guard l(mu);
          if (!handedOver.empty()) {
            str = std::move(handedOver.front());
            handedOver.pop_front();
          } else if (writersDone.load()) {
            return;
          }
        }
        if (!str) std::this_thread::sleep_for(200us);
        str.reset();
      }
    });

    std::mutex watchMu;
    std::vector<std::weak_ptr<Stream>> watched;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        std::mt19937 rng(1000 + w);
        for (int i = 0; i < kStreamsEach; i++) {
          auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), 60s);
          auto opened = (*s)->OpenStreamSync(ctx);
          cancel();
          if (!opened) {
            ADD_FAILURE() << "stream " << i << " of writer " << w << ": " << opened.error().Text();
            failures++;
            return;
          }
          std::shared_ptr<Stream> str = *opened;
          {
            std::lock_guard l(watchMu);
            watched.push_back(str);
          }
          Bytes data(std::uniform_int_distribution<size_t>(4 << 10, 24 << 10)(rng), static_cast<uint8_t>(i));
          if (auto r = str->Write(data); r.err && c.end != End::StoppedByPeer) {
            ADD_FAILURE() << "write: " << r.err->Text();
            failures++;
            return;
          }
          if (c.end != End::Reset) (void)str->Close();
          if (c.end == End::Reset || c.end == End::CloseThenReset) {
            // Reset as one of the next datagrams from the server reaches the client's loop:
            // the one that acknowledges the stream's last frame, now and then.
            std::unique_lock l(mu);
            const uint64_t until = fromServer + std::uniform_int_distribution<uint64_t>(1, 3)(rng);
            fromServerCv.wait_for(l, 200ms, [&] { return fromServer >= until; });
            l.unlock();
            const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150)(rng));
            for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < spin;) {
            }
            str->CancelRead(0);
            str->CancelWrite(0);
          } else {
            Bytes buf(4096);
            while (!str->Read(buf).err) {
            }
          }
          if (i % 2 == 0) {
            std::lock_guard l(mu);
            handedOver.push_back(std::move(str));
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    writersDone = true;
    releaser.join();
    ASSERT_EQ(failures.load(), 0);
    EXPECT_FALSE((*s)->Context().Err().has_value());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(watchMu);
      return std::all_of(watched.begin(), watched.end(), [](const auto& w) { return w.expired(); });
    })) << "streams the client's connection still holds";
    (void)(*s)->Close();
    for (auto& t : servers) t.join();
  }
}

TEST(SessionProxy, DamagedInitialMakesNoSessionAndTheRetransmissionConnects) {
  Endpoints e;
  std::atomic<int> initials{0};
  std::atomic<int> fromServer{0};
  std::atomic<int> answersBeforeRetransmission{-1};
  Proxy p(e.serverSock->LocalEndpoint(), [&](Bytes& d, bool fromClient) {
    if (!fromClient) {
      fromServer++;
      return true;
    }
    if ((d[0] & 0xf0) == 0xc0) {
      int n = initials++;
      if (n == 0) d[d.size() / 2] ^= 0x01;  // the first Initial only
      if (n == 1) answersBeforeRetransmission = fromServer.load();
    }
    return true;
  });
  std::shared_ptr<Session> accepted;
  std::thread acceptor([&] {
    auto s = e.server->Accept(Background());
    if (s) accepted = *s;
  });
  auto s = dialVia(e, p);
  acceptor.join();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_GE(initials.load(), 2);
  EXPECT_EQ(answersBeforeRetransmission.load(), 0);
  // The damaged Initial drew no answer: the server's first datagram answers the clean one, and
  // only one session was made.
  EXPECT_EQ(e.server->sessionQueueLen(), 0);
  auto none = [&] {
    auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), 300ms);
    auto r = e.server->Accept(ctx);
    cancel();
    return !r.has_value();
  }();
  EXPECT_TRUE(none);
  (void)(*s)->Close();
}

TEST(SessionProxy, ServerSendsAnUnvalidatedAddressAtMostThreeTimesWhatItReceived) {
  Endpoints e;
  std::atomic<int> clientDatagrams{0};
  std::atomic<uint64_t> received{0}, sent{0};
  // Only the client's first datagram gets through; nothing reaches the client.
  Proxy p(e.serverSock->LocalEndpoint(), [&](Bytes& d, bool fromClient) {
    if (fromClient) {
      if (clientDatagrams++ > 0) return false;
      received += d.size();
      return true;
    }
    sent += d.size();
    return false;
  });
  std::thread dialer([&] {
    auto tls = testing::tlsFor(e.clientKey, e.serverKey);
    Config conf;
    conf.HandshakeTimeout = 3s;
    (void)DialContext(Background(), e.clientConn, p.addr(), "proxy", &tls, &conf);
  });
  // The server's first flight and its probes: never more than three times the 1200 bytes.
  ASSERT_TRUE(eventually([&] { return sent.load() > 0; }));
  dialer.join();
  EXPECT_EQ(received.load(), 1200u);
  EXPECT_LE(sent.load(), 3 * received.load());
}

// A client Initial of a few dozen bytes carrying one PING, sealed with the Initial keys of
// `dcid` as the client would seal it.
Bytes smallInitial(const ConnectionID& dcid, const ConnectionID& scid, PacketNumber pn) {
  using namespace protocol;  // NOLINT
  auto keys = handshake::NewInitialAEAD(dcid, PerspectiveClient);
  auto& sealer = keys.first;
  wire::PingFrame ping;
  wire::ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = PacketTypeInitial;
  h.Version = VersionTLS;
  h.DestConnectionID = dcid;
  h.SrcConnectionID = scid;
  h.PacketNumberLen_ = PacketNumberLen4;
  h.PacketNumber_ = pn;
  h.Length = ping.Length(VersionTLS) + sealer->Overhead() + 4;
  Bytes b;
  EXPECT_TRUE(h.Write(b, VersionTLS).has_value());
  const size_t payloadOffset = b.size();
  EXPECT_TRUE(ping.Write(b, VersionTLS).has_value());
  const Bytes header(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(payloadOffset));
  const Bytes plain(b.begin() + static_cast<std::ptrdiff_t>(payloadOffset), b.end());
  b.resize(payloadOffset);
  sealer->Seal(b, plain, pn, header);
  sealer->EncryptHeader(ByteView(b.data() + payloadOffset, 16), b.data(),
                        std::span<uint8_t>(b.data() + payloadOffset - 4, 4));
  return b;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(SessionProxy, ServerWithItsAllowanceSpentDoesNotSpinOnAnAckItMayNotSend) {
  Endpoints e;
  std::mutex mu;
  ConnectionID dcid, scid;
  std::atomic<int> clientDatagrams{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> inject{false}, injected{false};
  // The client's first datagram gets through; nothing reaches the client. Once the server has
  // spent its allowance, one later client datagram is replaced by a tiny Initial with a PING:
  // the server owes it an ACK but may not send one.
  Proxy p(e.serverSock->LocalEndpoint(), [&](Bytes& d, bool fromClient) {
    if (!fromClient) {
      sent += d.size();
      return false;
    }
    if (clientDatagrams++ == 0) {
      auto parsed = wire::ParsePacket(d, 0);
      EXPECT_TRUE(parsed.has_value());
      if (parsed) {
        std::lock_guard l(mu);
        dcid = parsed->hdr.DestConnectionID;
        scid = parsed->hdr.SrcConnectionID;
      }
      return true;
    }
    if (!inject.load() || injected.exchange(true)) return false;
    std::lock_guard l(mu);
    d = smallInitial(dcid, scid, 1);
    return true;
  });
  std::thread dialer([&] {
    auto tls = testing::tlsFor(e.clientKey, e.serverKey);
    Config conf;
    conf.HandshakeTimeout = 8s;
    (void)DialContext(Background(), e.clientConn, p.addr(), "proxy", &tls, &conf);
  });
  // No room left for a full packet within three times the client's 1200 bytes.
  EXPECT_TRUE(eventually([&] { return sent.load() + 1252 > 3 * 1200; }));
  inject = true;
  EXPECT_TRUE(eventually([&] { return injected.load(); }));
  // A loop woken again and again by the due ACK alarm would burn a core for the whole wait.
  const double before = cpuSeconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuSeconds() - before, 0.5);
  dialer.join();
}

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

TEST(SessionProxy, FiveHundredSessionsWithOpenStreamsStayWithinTwoHundredThreads) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &rl);

  // Under a sanitizer on a loaded machine 500 handshakes can take longer than the default idle
  // time-out, which would end the first sessions before their streams are accepted; this test
  // is about threads, so the sessions may idle for longer.
  Config conf;
  conf.IdleTimeout = std::chrono::minutes(5);
  Endpoints e(conf);
  constexpr int kSessions = 500;
  std::vector<std::shared_ptr<Session>> accepted;
  std::thread acceptor([&] {
    for (int i = 0; i < kSessions; i++) {
      auto s = e.server->Accept(Background());
      if (!s) return;
      accepted.push_back(*s);
    }
  });
  std::vector<std::shared_ptr<Session>> dialed;
  std::vector<std::shared_ptr<Stream>> streams;
  // Many clients share one socket, so the endpoint holds 500 sessions on two sockets.
  for (int i = 0; i < kSessions; i++) {
    auto s = e.dial(&conf);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().Text();
    auto str = (*s)->OpenStreamSync(Background());
    ASSERT_TRUE(str.has_value());
    ASSERT_FALSE((*str)->Write(Bytes{1, 2, 3}).err);
    dialed.push_back(*s);
    streams.push_back(*str);
  }
  acceptor.join();
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kSessions));
  for (auto& a : accepted) {
    auto in = a->AcceptStream(Background());
    ASSERT_TRUE(in.has_value());
    streams.push_back(*in);
  }
  EXPECT_LE(threadCount(), 200u);
  for (auto& s : dialed) (void)s->Close();
}

}  // namespace
}  // namespace quic
