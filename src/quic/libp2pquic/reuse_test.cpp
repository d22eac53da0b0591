#include "quic/libp2pquic/reuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/executor.h"
#include "quic/libp2pquic/transport.h"
#include "quic/session_test_util.h"

namespace quic::libp2pquic {
namespace {

using namespace std::chrono_literals;
using platform::concurrency::ExecutorPool;
using platform::net::UdpEndpoint;
using quic::testing::eventually;

const UdpEndpoint kLoopback(boost::asio::ip::address_v4::loopback(), 0);

// True once the multiplexer has forgotten `c`: its packet handler map's read loop has ended
// (a map unregisters as its loop ends). Removing a registration that is still there would
// succeed, so this is a probe without side effects only when it answers true.
bool readLoopEnded(packetConn& c) { return !getMultiplexer().RemoveConn(c).has_value(); }

// Short collector periods, so the collector closes idle sockets while the users and the closer
// race; restored at the end.
struct FastCollector {
  Duration interval = garbageCollectInterval.load(), unused = maxUnusedDuration.load();
  FastCollector() {
    garbageCollectInterval = 1ms;
    maxUnusedDuration = 0ms;
  }
  ~FastCollector() {
    garbageCollectInterval = interval;
    maxUnusedDuration = unused;
  }
};

// Users listen and dial (each socket served by a packet handler map with its read loop) and give
// their uses back while the collector closes idle sockets, and the reuse object is closed under
// them: from a plain thread, from two threads at once, or from a network thread (which only
// starts the end). Afterwards nothing of it runs: every socket it handed out is closed and its
// read loop has ended, at once where the closer may wait, and later calls fail.
TEST(Libp2pQuicReuse, CloseRacingItsUsersLeavesNothingRunning) {
  FastCollector fast;
  enum class Closer { kThread, kTwoThreads, kNetworkThread };
  for (Closer closer : {Closer::kThread, Closer::kTwoThreads, Closer::kNetworkThread}) {
    SCOPED_TRACE(static_cast<int>(closer));
    auto r = std::make_shared<reuse>();
    // Sockets in use when the close comes (never collected): each with a map.
    std::vector<std::shared_ptr<reuseConn>> held;
    for (int i = 0; i < 4; ++i) {
      auto c = r->Listen("udp4", kLoopback);
      ASSERT_TRUE(c.has_value()) << c.error().Text();
      ASSERT_TRUE(getMultiplexer().AddConn(*c, 8, nullptr).has_value());
      held.push_back(*c);
    }
    std::atomic<int> rounds{0};
    std::atomic<bool> refused{false};
    std::mutex mu;
    std::vector<std::shared_ptr<reuseConn>> handedOut;  // guarded by mu
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
      users.emplace_back([&, u] {
        while (!refused) {
          auto c = (u % 2 == 0) ? r->Listen("udp4", kLoopback) : r->Dial("udp4", kLoopback);
          if (!c) {
            EXPECT_EQ(c.error().Text(), "use of closed network connection");
            refused = true;
            break;
          }
          // The map may find the socket already closed by the close racing in: that is fine.
          (void)getMultiplexer().AddConn(*c, 8, nullptr);
          {
            std::lock_guard l(mu);
            handedOut.push_back(*c);
          }
          (*c)->DecreaseCount();
          ++rounds;
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return rounds >= 200; }));
    switch (closer) {
      case Closer::kThread:
        r->Close();
        for (auto& c : held) EXPECT_TRUE(readLoopEnded(*c));
        break;
      case Closer::kTwoThreads: {
        // The second closer finds the close begun: it too returns only once it has ended.
        std::atomic<int> ended{0};
        auto close = [&] {
          r->Close();
          for (auto& c : held) {
            if (readLoopEnded(*c)) ++ended;
          }
        };
        std::thread a(close), b(close);
        a.join();
        b.join();
        EXPECT_EQ(ended, 8);
        break;
      }
      case Closer::kNetworkThread: {
        auto done = platform::concurrency::Chan<platform::concurrency::Empty>::Make(1);
        boost::asio::post(ExecutorPool::Network().Executor(), [&] {
          r->Close();
          done.Close();
        });
        (void)done.Recv();
        for (auto& c : held) EXPECT_TRUE(eventually([&] { return readLoopEnded(*c); }));
        break;
      }
    }
    for (auto& t : users) t.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(r->numSockets(), 0u);
    EXPECT_FALSE(r->Listen("udp4", kLoopback).has_value());
    EXPECT_FALSE(r->Dial("udp4", kLoopback).has_value());
    // Every socket handed out is closed (reads fail) and its read loop ends.
    std::lock_guard l(mu);
    handedOut.insert(handedOut.end(), held.begin(), held.end());
    for (auto& c : handedOut) {
      Bytes buf(16);
      EXPECT_FALSE(platform::concurrency::BlockOn(c->ReadFrom(buf)).has_value());
      EXPECT_TRUE(eventually([&] { return readLoopEnded(*c); }));
    }
    // A close after the end returns at once, and so does the destructor's.
    r->Close();
    r.reset();
  }
}

// The swarm's close closes the QUIC transport too: its listening socket is closed and
// forgotten then, not only when the last reference to the transport goes (which, for a node
// held until the process exits, comes after the executors its read loop needs have stopped).
TEST(Libp2pQuicReuse, TheSwarmsCloseEndsTheTransportsSockets) {
  auto key = quic::testing::newHostKey();
  auto t = NewTransport(key);
  ASSERT_TRUE(t.has_value());
  auto id = p2p::core::peer::IDFromPrivateKey(*key);
  ASSERT_TRUE(id.has_value());
  auto ps = std::make_shared<p2p::peerstore::pstoremem::Peerstore>();
  auto sw = p2p::swarm::Swarm::NewSwarm(platform::concurrency::Background(), *id, ps);
  ASSERT_TRUE(sw->AddTransport(*t).has_value());
  auto addr = multiaddr::NewMultiaddr("/ip4/127.0.0.1/udp/0/quic");
  ASSERT_TRUE(addr.has_value());
  ASSERT_TRUE(sw->AddListenAddr(*addr).has_value());
  ASSERT_EQ((*t)->sockets().udp4().numSockets(), 1u);
  ASSERT_TRUE(sw->Close().has_value());
  EXPECT_EQ((*t)->sockets().udp4().numSockets(), 0u);
  auto again = (*t)->Listen(*addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "use of closed network connection");
}

}  // namespace
}  // namespace quic::libp2pquic
