// Event-driven sockets on loopback: echo at scale within the pool's threads, deadlines that
// free a stalled peer's connection without a thread, cancellation through a Context, and
// length-prefixed messages.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "platform/concurrency/executor.h"
#include "platform/net/errors.h"
#include "platform/net/message.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using namespace platform::concurrency;
namespace ip = boost::asio::ip;

AnyExecutor Net() { return ExecutorPool::Network().Executor(); }

template <class T>
T Await(Task<T> t) {
  return RunSync(Net(), std::move(t));
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TcpEndpoint Loopback(uint16_t port = 0) { return TcpEndpoint(ip::address_v4::loopback(), port); }

// Echoes every connection until its peer closes; each connection is a coroutine on its own
// strand.
struct EchoServer {
  explicit EchoServer(ConnOptions opts = {}) {
    listener = *TcpListener::Listen(Loopback());
    auto [c, cancel] = WithCancel(Background());
    ctx = c;
    stop = cancel;
    Spawn(Net(), AcceptLoop(listener, ctx, opts, served));
  }
  ~EchoServer() {
    stop();
    listener->Close();
  }
  static Task<void> AcceptLoop(std::shared_ptr<TcpListener> l, Context ctx, ConnOptions opts,
                               std::shared_ptr<std::atomic<int>> served) {
    for (;;) {
      auto conn = co_await l->Accept(ctx, opts);
      if (!conn) co_return;
      (*served)++;
      Spawn((*conn)->Executor(), Echo(*conn));
    }
  }
  static Task<void> Echo(std::shared_ptr<TcpConn> c) {
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(ByteView(buf, *n))) break;
    }
    c->Close();
  }
  std::shared_ptr<TcpListener> listener;
  Context ctx;
  CancelFunc stop;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
};

TEST(Tcp, EchoHoldsTwoThousandConnectionsWithinThePools) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4200) {
    GTEST_SKIP() << "open-file limit " << lim.rlim_cur << " is below the 4,200 this test needs";
  }
  constexpr int kConns = 2000;
  EchoServer server;
  const auto at = server.listener->LocalEndpoint();

  // Every client connects and exchanges one message; all stay open together.
  auto clients = Await([](TcpEndpoint at) -> Task<Result<std::vector<std::shared_ptr<TcpConn>>>> {
    std::vector<std::shared_ptr<TcpConn>> conns;
    for (int i = 0; i < kConns; ++i) {
      auto c = co_await TcpConn::Connect(Background(), at);
      if (!c) co_return std::unexpected(c.error());
      conns.push_back(*c);
    }
    for (int i = 0; i < kConns; ++i) {
      std::string msg = "hello " + std::to_string(i);
      if (auto w = co_await conns[i]->Write(AsBytes(msg)); !w) co_return std::unexpected(w.error());
      Bytes back(msg.size());
      if (auto r = co_await conns[i]->ReadFull(back); !r) co_return std::unexpected(r.error());
      if (ToString(back) != msg) co_return Err("echo mismatch at " + std::to_string(i));
    }
    co_return conns;
  }(at));
  ASSERT_TRUE(clients) << clients.error().Text();
  EXPECT_EQ(server.served->load(), kConns);

  // 4,000 sockets open, and the threads are the pools' plus a fixed few (the test's main
  // thread, the timer queue, gtest's).
  const size_t threads = ThreadCount();
  const size_t budget = ExecutorPool::Network().Threads() + 16 /* blocking pool */ + 8;
  EXPECT_LE(threads, budget) << "threads " << threads;
  for (auto& c : *clients) c->Close();
}

TEST(Tcp, PeerThatStopsReadingIsTimedOutWithoutAThread) {
  auto listener = *TcpListener::Listen(Loopback());
  // The client connects and then never reads.
  auto client = Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
  ASSERT_TRUE(client);
  ConnOptions opts;
  opts.writeTimeout = 200ms;
  auto server = Await(listener->Accept(Background(), opts));
  ASSERT_TRUE(server);
  // A read deadline ends a read that gets nothing, and the connection stays usable.
  (*client)->SetReadDeadline(Clock::now() + 50ms);
  uint8_t b[16];
  auto r = Await((*client)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  const size_t before = ThreadCount();
  Bytes big(64 << 20, 'x');
  auto start = Clock::now();
  auto w = Await((*server)->Write(big));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout())) << w.error().Text();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_LE(ThreadCount(), before);

  (*client)->SetReadDeadline(std::nullopt);
  auto r2 = Await((*client)->Read(b));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(b[0], 'x');
  (*client)->Close();
  (*server)->Close();
  listener->Close();
}

TEST(Tcp, ContextEndsPendingOperationsAndAccept) {
  auto listener = *TcpListener::Listen(Loopback());
  auto [ctx, cancel] = WithCancel(Background());
  auto client = Await(TcpConn::Connect(ctx, listener->LocalEndpoint()));
  ASSERT_TRUE(client);
  auto server = Await(listener->Accept());
  ASSERT_TRUE(server);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  uint8_t b[8];
  auto r = Await((*client)->Read(b));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled())) << r.error().Text();
  // The server's side sees the close.
  auto r2 = Await((*server)->Read(b));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrEOF())) << r2.error().Text();

  // Accept ends with its context, and Close ends it too.
  auto [actx, acancel] = WithTimeout(Background(), 30ms);
  auto a = Await(listener->Accept(actx));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(DeadlineExceeded()));
  acancel();
  listener->Close();
  auto a2 = Await(listener->Accept());
  ASSERT_FALSE(a2);
  EXPECT_TRUE(a2.error().Is(ErrClosed()));

  // Dialling a closed port fails with a clear error.
  auto d = Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("dial tcp 127.0.0.1:"), std::string::npos) << d.error().Text();
}

// A peer whose data is always there cannot keep the loop to itself: a reader that never has to
// wait yields after a short run, so another connection served by the same thread gets its turn
// long before the busy one is drained.
TEST(Tcp, BusyConnectionLeavesItsLoopToOthers) {
  ExecutorPool pool("fair", 1, 0, ExecutorPool::Loops::kPerThread);
  auto listener = *TcpListener::Listen(Loopback(), 16, pool);
  boost::asio::io_context io;
  ip::tcp::socket busyClient(io), quietClient(io);
  busyClient.connect(ip::tcp::endpoint(ip::address_v4::loopback(), listener->LocalEndpoint().port()));
  auto busy = RunSync(pool.Executor(), listener->Accept());
  ASSERT_TRUE(busy);
  quietClient.connect(ip::tcp::endpoint(ip::address_v4::loopback(), listener->LocalEndpoint().port()));
  auto quiet = RunSync(pool.Executor(), listener->Accept());
  ASSERT_TRUE(quiet);

  // Everything the busy reader will take is in its socket before it starts, so none of its
  // one-byte reads has to wait.
  constexpr int kBytes = 32 * 1024;
  boost::asio::write(busyClient, boost::asio::buffer(std::string(kBytes, 'x')));
  boost::asio::write(quietClient, boost::asio::buffer(std::string(1, 'y')));

  auto taken = std::make_shared<std::atomic<int>>(0);
  auto takenWhenQuietServed = std::make_shared<std::atomic<int>>(-1);
  auto done = Chan<Empty>::Make();
  Spawn((*busy)->Executor(),
        [](std::shared_ptr<TcpConn> c, std::shared_ptr<std::atomic<int>> taken) -> Task<void> {
          uint8_t b[1];
          while (*taken < kBytes) {
            if (!co_await c->Read(b)) co_return;
            ++*taken;
          }
        }(*busy, taken));
  Spawn((*quiet)->Executor(),
        [](std::shared_ptr<TcpConn> c, std::shared_ptr<std::atomic<int>> taken,
           std::shared_ptr<std::atomic<int>> at, Chan<Empty> done) -> Task<void> {
          uint8_t b[1];
          if (co_await c->Read(b)) *at = taken->load();
          done.Close();
        }(*quiet, taken, takenWhenQuietServed, done));
  Select wait;
  wait.Recv(done).Timeout(30s);
  wait.Run();
  ASSERT_GE(takenWhenQuietServed->load(), 0);
  EXPECT_LT(takenWhenQuietServed->load(), kBytes / 2);
  (*busy)->Close();
  (*quiet)->Close();
  listener->Close();
}

// Running out of file descriptors pauses accepting; it does not end the listener. The
// pending connections wait in the backlog and are accepted once descriptors are free.
TEST(Tcp, AcceptSurvivesRunningOutOfDescriptors) {
  // Under the undefined-behaviour sanitizer, the first check of each pair of an object's class
  // and the type it is used as probes the object's memory through a pipe, which the tight limit
  // below would deny (a false report, not the listener's); a pair once checked is remembered.
  // So everything the shortage runs is run once while descriptors are plenty: an accept through
  // a coroutine, kept open to the end so that its descriptors are not freed during the shortage,
  // the accept loop's back-off sleep on a cancellable context, and the loop's coroutine itself,
  // made (its arguments copied) before the limit is lowered.
  auto warm = *TcpListener::Listen(Loopback());
  auto warmClient = *Await(TcpConn::Connect(Background(), warm->LocalEndpoint()));
  auto warmServed = *Await(warm->Accept(Background()));
  ASSERT_TRUE(warmServed != nullptr);
  auto listener = *TcpListener::Listen(Loopback());
  constexpr int kClients = 3;
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(*Await(TcpConn::Connect(Background(), listener->LocalEndpoint())));
  }
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, stop] = WithCancel(Background());
  auto done = Chan<Empty>::Make();
  Await(AsyncSleep(ctx, 1ms));
  auto acceptLoop = [](std::shared_ptr<TcpListener> l, Context ctx, std::shared_ptr<std::atomic<int>> accepted,
                       std::shared_ptr<std::atomic<bool>> failed, std::shared_ptr<std::atomic<bool>> started,
                       Chan<Empty> done) -> Task<void> {
    std::vector<std::shared_ptr<TcpConn>> held;
    while (held.size() < kClients) {
      *started = true;
      auto c = co_await l->Accept(ctx);
      if (!c) {
        *failed = true;
        break;
      }
      held.push_back(*c);
      (*accepted)++;
    }
    done.Close();
  }(listener, ctx, accepted, failed, started, done);

  // No descriptor left for accept() while the accept loop starts.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // A new descriptor takes the lowest free number: a limit at that number refuses it.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Spawn(Net(), std::move(acceptLoop));
  // The shortage is real: this process can open no descriptor at all.
  const int probe = dup(0);
  const int probeErrno = errno;
  // The loop is accepting (and backing off) during the shortage, however late a loaded machine
  // runs it; then it is given time to try again.
  for (int i = 0; i < 3000 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  const bool startedDuringShortage = started->load();
  std::this_thread::sleep_for(100ms);
  const int duringShortage = accepted->load();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (probe >= 0) close(probe);
  EXPECT_EQ(probe, -1);
  EXPECT_EQ(probeErrno, EMFILE);
  Select wait;
  wait.Recv(done).Timeout(30s);
  wait.Run();
  EXPECT_TRUE(startedDuringShortage);
  EXPECT_EQ(duringShortage, 0);
  EXPECT_FALSE(failed->load());
  EXPECT_EQ(accepted->load(), kClients);
  stop();
  listener->Close();
  warmServed->Close();
  warmClient->Close();
  warm->Close();
}

TEST(Tcp, VarintMessages) {
  auto listener = *TcpListener::Listen(Loopback());
  auto client = *Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
  auto server = *Await(listener->Accept());
  auto deadline = [] { return Clock::now() + 5s; };

  struct Case {
    const char* name;
    Bytes wire;
    bool closeAfter;
    const char* want;  // null: the payload "hello"
  };
  Bytes big;
  encoding::PutUvarint(big, 1 << 20);
  std::vector<Case> cases = {
      {"whole message", {5, 'h', 'e', 'l', 'l', 'o'}, false, nullptr},
      {"declared length above the limit", big, false, "message too large"},
      {"varint too long", Bytes(11, 0xff), false, "varint overflows a 64-bit integer"},
      {"ends inside the message", {5, 'h', 'e'}, true, "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Await(client->Write(c.wire)));
    if (c.closeAfter) client->Close();
    auto m = Await(ReadVarintMessage(*server, 1024, deadline()));
    if (!c.want) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(ToString(*m), "hello");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.want);
      if (!c.closeAfter) {
        // Start the next case on a clean pair.
        client->Close();
        server->Close();
        client = *Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
        server = *Await(listener->Accept());
      }
    }
  }
  // A peer that sends nothing before the deadline.
  auto client2 = *Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
  auto server2 = *Await(listener->Accept());
  auto m = Await(ReadVarintMessage(*server2, 1024, Clock::now() + 50ms));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrTimeout()));
  EXPECT_EQ(server2->ReadDeadline(), std::nullopt);
  // The writer's helper and the reader's agree, and the deadline the caller had set is
  // there again afterwards.
  const auto callers = Clock::now() + 1h;
  server2->SetReadDeadline(callers);
  ASSERT_TRUE(Await(WriteVarintMessage(*client2, AsBytes("round trip"))));
  auto m2 = Await(ReadVarintMessage(*server2, 1024, deadline()));
  ASSERT_TRUE(m2);
  EXPECT_EQ(ToString(*m2), "round trip");
  EXPECT_EQ(server2->ReadDeadline(), callers);
  listener->Close();
}

// The two halves of a message read apart: the length takes no byte of the body off the stream
// (a reader that waits between them leaves the body to the transport), and each half ends as the
// whole read does.
TEST(Tcp, VarintMessagesReadInTwoHalves) {
  auto listener = *TcpListener::Listen(Loopback());
  auto deadline = [] { return Clock::now() + 5s; };
  auto pair = [&] {
    auto client = *Await(TcpConn::Connect(Background(), listener->LocalEndpoint()));
    return std::make_pair(client, *Await(listener->Accept()));
  };
  {
    auto [client, server] = pair();
    ASSERT_TRUE(Await(client->Write(Bytes{5, 'h', 'e', 'l', 'l', 'o', 3, 'a', 'b', 'c'})));
    auto n = Await(ReadVarintLength(*server, 1024, deadline()));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 5u);
    // The body is still on the stream, byte for byte.
    uint8_t raw[5];
    size_t got = 0;
    while (got < sizeof raw) {
      auto r = Await(server->Read(std::span<uint8_t>(raw + got, sizeof raw - got)));
      ASSERT_TRUE(r) << r.error().Text();
      got += *r;
    }
    EXPECT_EQ(AsStringView(ByteView(raw, 5)), "hello");
    auto n2 = Await(ReadVarintLength(*server, 1024, deadline()));
    ASSERT_TRUE(n2);
    auto body = Await(ReadVarintBody(*server, *n2, deadline()));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(ToString(*body), "abc");
    EXPECT_EQ(server->ReadDeadline(), std::nullopt);
  }
  Bytes big;
  encoding::PutUvarint(big, 1 << 20);
  struct Case {
    const char* name;
    Bytes wire;
    bool close;        // the writer ends the stream after `wire`
    bool bodyToo;      // the body is read after a length that was read
    const char* want;  // the error's text; null: ErrEOF(); "timeout": ErrTimeout()
  };
  std::vector<Case> cases = {
      {"stream ends before the length", {}, true, false, nullptr},
      {"stream ends inside the length", {0x80}, true, false, "unexpected EOF"},
      {"length above the limit", big, false, false, "message too large"},
      {"stream ends inside the body", {5, 'h', 'e'}, true, true, "unexpected EOF"},
      {"body not sent before the deadline", {5, 'h'}, false, true, "timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = pair();
    if (!c.wire.empty()) ASSERT_TRUE(Await(client->Write(c.wire)));
    if (c.close) client->Close();
    Result<Bytes> r = std::unexpected(Error("not read"));
    auto n = Await(ReadVarintLength(*server, 1024, deadline()));
    if (c.bodyToo) {
      ASSERT_TRUE(n) << n.error().Text();
      r = Await(ReadVarintBody(*server, *n, Clock::now() + 100ms));
    } else {
      ASSERT_FALSE(n);
      r = std::unexpected(n.error());
    }
    ASSERT_FALSE(r);
    if (!c.want) {
      EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
    } else if (std::string_view(c.want) == "timeout") {
      EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_EQ(server->ReadDeadline(), std::nullopt);
    client->Close();
    server->Close();
  }
  listener->Close();
}

TEST(Udp, SendReceiveAndDeadline) {
  auto a = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
  auto b = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
  ASSERT_TRUE(Await(a->SendTo(AsBytes("datagram"), b->LocalEndpoint())));
  uint8_t buf[64];
  auto r = Await(b->ReceiveFrom(buf, Clock::now() + 5s));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AsStringView(ByteView(buf, r->first)), "datagram");
  EXPECT_EQ(r->second, a->LocalEndpoint());

  auto t = Await(b->ReceiveFrom(buf, Clock::now() + 30ms));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTimeout()));
  // A receive given no deadline has the socket's default one.
  auto quiet = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0), Background(),
                                UdpOptions{.receiveTimeout = 30ms});
  auto d = Await(quiet->ReceiveFrom(buf));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrTimeout()));
  quiet->Close();
  b->Close();
  auto c = Await(b->ReceiveFrom(buf));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrClosed()));
  a->Close();
}

// A socket set-up the system refuses tells its reason by number, whatever the text: joining a
// multicast group on a host with no route for it (a network namespace of the test's own thread,
// with only its loopback, down) is ENODEV, binding a port that a socket holds is EADDRINUSE.
TEST(Udp, RefusedSetupsCarryTheSystemsErrorNumber) {
  auto held = UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
  ASSERT_TRUE(held) << held.error().Text();
  auto taken = UdpSocket::Bind((*held)->LocalEndpoint());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsErrno(taken.error(), EADDRINUSE)) << taken.error().Text();
  EXPECT_FALSE(IsErrno(taken.error(), ENODEV));
  EXPECT_NE(taken.error().Text().find("listen udp 127.0.0.1:"), std::string::npos) << taken.error().Text();
  (*held)->Close();

  // The namespace belongs to the thread that makes it; the socket is opened on that thread.
  std::optional<Error> joined;
  bool isolated = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    auto r = UdpSocket::BindMulticast(UdpEndpoint(ip::make_address("224.0.0.251"), 0), ip::address_v4::any());
    if (!r) joined = r.error();
    else (*r)->Close();
  }).join();
  if (!isolated) GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
  ASSERT_TRUE(joined.has_value()) << "joining a group with no route for it succeeded";
  EXPECT_TRUE(IsErrno(*joined, ENODEV)) << joined->Text();
  EXPECT_NE(joined->Text().find(": join group: "), std::string::npos) << joined->Text();
  // The number survives the error being wrapped on its way up.
  EXPECT_TRUE(IsErrno(Error::Wrap(*joined, "mdns"), ENODEV));
}

// What a process exit leaves running. When main returns, the network pool's threads go on with
// the coroutines still under way (a connection writing its close through a socket its owner
// has just closed), while the exit destroys the process's statics in reverse order of making.
// Such a write copies the closed socket's error, so that error must outlive every static: an
// exit handler registered before the error was first made (and so run after any static of its
// would be gone) still gets it whole. Before, it was copied from freed memory.
namespace exitcheck {
std::shared_ptr<UdpSocket>* closedSocket = nullptr;

void sendThroughTheClosedSocket() {
  auto r = (*closedSocket)->TrySendTo(AsBytes("late"), (*closedSocket)->LocalEndpoint());
  if (r) std::_Exit(11);
  if (r.error().Text() != "use of closed network connection") {
    std::fprintf(stderr, "at exit, the closed socket's send failed with another text\n");
    std::_Exit(12);
  }
}
}  // namespace exitcheck

// A batch of datagrams goes out with as few calls as the system allows, segmented runs of equal
// sizes included, and arrives as the same datagrams in the same order, whether segmentation is
// on or off; a batched receive takes what waits in one call.
TEST(Udp, BatchesKeepEveryDatagramAndItsOrder) {
  for (const bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "segmented" : "plain");
    auto a = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
    auto b = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
    if (!segmented) a->SetSegmentation(false);
    // Runs of 1200-byte datagrams, a shorter one closing a run, a longer one starting the next.
    std::vector<Bytes> sent;
    for (size_t i = 0; i < 100; i++) {
      const size_t n = i % 30 == 29 ? 700 : i % 45 == 44 ? 1300 : 1200;
      sent.push_back(Bytes(n, static_cast<uint8_t>(i)));
    }
    // In batches of 25, each received before the next goes, so that a receive buffer of the
    // system's default size (a few hundred kilobytes) holds a whole batch.
    std::vector<ByteView> views(sent.begin(), sent.end());
    std::vector<Bytes> got;
    std::vector<Bytes> buffers(32, Bytes(2048));
    for (size_t from = 0; from < views.size(); from += 25) {
      auto r = a->TrySendBatch(std::span<const ByteView>(views).subspan(from, 25), b->LocalEndpoint());
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->taken, 25u);
      EXPECT_EQ(r->refused, 0u);
      while (got.size() < from + 25) {
        std::vector<UdpReceiveSlot> slots;
        for (auto& buf : buffers) slots.push_back(UdpReceiveSlot{std::span<uint8_t>(buf), 0, {}});
        auto n = Await(b->ReceiveBatch(slots, Clock::now() + 5s));
        ASSERT_TRUE(n) << n.error().Text() << " after " << got.size();
        ASSERT_GT(*n, 0u);
        for (size_t i = 0; i < *n; i++) {
          EXPECT_EQ(slots[i].from, a->LocalEndpoint());
          got.emplace_back(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].size);
        }
      }
    }
    EXPECT_EQ(got, sent);
    a->Close();
    b->Close();
  }
}

// A datagram longer than its receive buffer comes out empty, not cut to the buffer's size; the
// ones around it are whole.
TEST(Udp, ABatchedReceiveGivesATruncatedDatagramAsEmpty) {
  auto a = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
  auto b = *UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
  const std::vector<Bytes> sent = {Bytes(100, 1), Bytes(3000, 2), Bytes(200, 3)};
  std::vector<ByteView> views(sent.begin(), sent.end());
  a->SetSegmentation(false);
  auto r = a->TrySendBatch(views, b->LocalEndpoint());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->taken, 3u);
  std::vector<Bytes> buffers(3, Bytes(2048));
  std::vector<size_t> sizes;
  while (sizes.size() < 3) {
    std::vector<UdpReceiveSlot> slots;
    for (size_t i = sizes.size(); i < 3; i++) slots.push_back(UdpReceiveSlot{std::span<uint8_t>(buffers[i]), 0, {}});
    auto n = Await(b->ReceiveBatch(slots, Clock::now() + 5s));
    ASSERT_TRUE(n) << n.error().Text();
    for (size_t i = 0; i < *n; i++) sizes.push_back(slots[i].size);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 0, 200}));
  a->Close();
  b->Close();
}

TEST(Udp, AClosedSocketsErrorOutlivesTheProcessStatics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = UdpSocket::Bind(UdpEndpoint(ip::address_v4::loopback(), 0));
        if (!s) std::_Exit(2);
        (*s)->Close();
        // Kept for the handler, as a connection still running keeps its socket past main.
        exitcheck::closedSocket = new std::shared_ptr<UdpSocket>(*s);
        std::atexit(exitcheck::sendThroughTheClosedSocket);
        // The error is first made now, after the handler.
        auto r = (*s)->TrySendTo(AsBytes("early"), (*s)->LocalEndpoint());
        if (r || !r.error().Is(ErrClosed())) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::net
