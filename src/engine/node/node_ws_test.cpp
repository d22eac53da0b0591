// Hostile local clients of a running node's websocket endpoint, as any program on the machine
// can be (the endpoint listens on loopback with no credential): clients that hold calls waiting
// for a block beside a fresh client, and hundreds of websockets holding subscriptions. After
// each the node must still serve.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/node/test_util.h"
#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/encoding/base64.h"
#include "platform/testing/idle_websockets.h"
#include "platform/websocket/websocket.h"

namespace engine::node {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace ws = platform::websocket;
using rpc::jsonrpc::types::RPCResponse;

// A node whose transactions wait: its first block is ten minutes away (a height starts once the
// commit time-out after the last one passed), and a commit broadcast waits up to five before it
// gives up.
std::unique_ptr<TestNode> StartWaitingNode(size_t maxConnections = 900) {
  auto started = StartTestNode(TestGenesis(1), 1, [&](config::Config& c) {
    c.Consensus->TimeoutCommit = 10min;
    c.RPC->TimeoutBroadcastTxCommit = 5min;
    c.RPC->MaxOpenConnections = static_cast<int>(maxConnections);
    c.RPC->MaxSubscriptionClients = static_cast<int>(maxConnections);
  });
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Text());
  if (!started) return nullptr;
  return std::move(*started);
}

std::unique_ptr<ws::Conn> Dial(const TestNode& n) {
  auto c = ws::Dial("ws://" + n.rpcAddr + "/websocket");
  if (!c) throw platform::ErrorPanic(c.error());
  return std::move(*c);
}

void Send(ws::Conn& c, int id, const std::string& method, const std::string& params = "{}") {
  const std::string msg =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
  if (auto w = c.WriteText(msg); !w) throw platform::ErrorPanic(w.error());
}

// The next reply, or nullopt when none came before `wait` passed (the connection is then of no
// further use: a read that timed out ends it).
std::optional<RPCResponse> Read(ws::Conn& c, std::chrono::milliseconds wait) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + wait);
  auto m = c.ReadMessage();
  if (!m) return std::nullopt;
  auto r = rpc::jsonrpc::types::UnmarshalRPCResponse(m->data);
  if (!r) throw platform::ErrorPanic(r.error());
  return *r;
}

std::string Tx(int i) {
  const std::string kv = "wait" + std::to_string(i) + "=" + std::to_string(i);
  return "{\"tx\":\"" + platform::encoding::Base64Encode(platform::ToBytes(kv)) + "\"}";
}

// The node answers a fresh websocket's status and an HTTP status.
void ExpectServing(const TestNode& n) {
  auto c = Dial(n);
  Send(*c, 900, "status");
  auto r = Read(*c, 60s);
  ASSERT_TRUE(r.has_value()) << "a fresh websocket's status got no answer";
  EXPECT_FALSE(r->Error) << r->Error->Data;
  RPC http(n.rpcAddr);
  EXPECT_GE(http.Height(), 0);
}

// The transactions in the node's mempool.
int64_t Pooled(RPC& http) {
  auto n = http.Result("num_unconfirmed_txs")["n_txs"];
  if (n.is_string()) return std::stoll(n.get<std::string>());
  return n.is_number() ? n.get<int64_t>() : -1;
}

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Clients that each hold a commit broadcast waiting for its block delay no other client: a fresh
// websocket's status is answered while every one of them still waits (none has a reply), however
// many wait (more than the calls the blocking pool runs at once, too), and a second call on a
// waiting connection is answered only after the first, in order. Clients that go away while
// their commits wait free what the waits held (their subscriptions, counted against the node's
// cap of subscribers) at once, not when the commits time out.
TEST(NodeWebsocketClients, WaitingCommitsDelayNoOtherClient) {
  auto node = StartWaitingNode();
  ASSERT_TRUE(node);
  RPC http(node->rpcAddr);
  ASSERT_TRUE(Eventually([&] { return http.Height() >= 0; }));
  // The node's own subscribers (its indexer).
  const int own = node->node->EventBus()->NumClients();
  int nextTx = 0;
  for (const int waiting : {4, 40}) {
    SCOPED_TRACE("waiting clients: " + std::to_string(waiting));
    const int64_t pooled = Pooled(http);
    std::vector<std::unique_ptr<ws::Conn>> holders;
    for (int i = 0; i < waiting; ++i) {
      holders.push_back(Dial(*node));
      Send(*holders.back(), 1, "broadcast_tx_commit", Tx(nextTx++));
    }
    // Every commit passed its check and waits for the block.
    ASSERT_TRUE(Eventually([&] {
      return Pooled(http) == pooled + waiting;
    })) << "the commits never all reached the mempool";

    auto fresh = Dial(*node);
    Send(*fresh, 2, "status");
    auto status = Read(*fresh, 60s);
    ASSERT_TRUE(status.has_value()) << "status waited behind the commits";
    EXPECT_FALSE(status->Error);
    EXPECT_EQ(status->ID, rpc::jsonrpc::types::JSONRPCID::Int(2));
    // A second call on a waiting connection waits its turn.
    Send(*holders.front(), 3, "status");
    for (auto& h : holders) {
      auto early = Read(*h, 50ms);
      EXPECT_FALSE(early.has_value()) << "a waiting connection was answered: "
                                      << rpc::jsonrpc::types::MarshalRPCResponse(*early, false);
    }
    ASSERT_EQ(node->node->EventBus()->NumClients(), own + waiting);
    holders.clear();
    // Well inside the five minutes the commits would wait.
    EXPECT_TRUE(Eventually([&] { return node->node->EventBus()->NumClients() == own; }))
        << "the waits of clients that left still hold " << node->node->EventBus()->NumClients() - own
        << " subscriptions";
    ExpectServing(*node);
  }
}

// Websockets that hold subscriptions wait for events without a thread each, and what they held
// is given back once they close.
TEST(NodeWebsocketClients, SubscribedWebsocketsHoldNoThreadAndGiveTheirMemoryBack) {
  constexpr int kClients = 900;
  const char* kQueries[] = {"tm.event='NewBlock'", "tm.event='NewBlockHeader'", "tm.event='Tx'",
                            "tm.event='Vote'", "tm.event='NewRound'"};
  ASSERT_TRUE(platform::testing::RaiseDescriptorLimit(4 * kClients + 512)) << "needs more descriptors";
  auto node = StartWaitingNode(kClients + 10 + 5);
  ASSERT_TRUE(node);
  RPC http(node->rpcAddr);
  ASSERT_TRUE(Eventually([&] { return http.Height() >= 0; }));
  // The node's own subscribers (its indexer).
  const int own = node->node->EventBus()->NumClients();

  auto subscribeAll = [&](int clients) {
    std::vector<std::unique_ptr<ws::Conn>> conns;
    for (int i = 0; i < clients; ++i) {
      conns.push_back(Dial(*node));
      for (int q = 0; q < 5; ++q) Send(*conns.back(), q + 1, "subscribe", std::string("{\"query\":\"") + kQueries[q] + "\"}");
    }
    for (auto& c : conns) {
      for (int q = 0; q < 5; ++q) {
        auto r = Read(*c, 60s);
        if (!r.has_value()) {
          ADD_FAILURE() << "a subscribe got no answer";
          return conns;
        }
        EXPECT_FALSE(r->Error) << r->Error->Data;
      }
    }
    return conns;
  };
  // The pools that serve them start with the first connections; a first round warms them.
  subscribeAll(20).clear();
  ASSERT_TRUE(Eventually([&] { return node->node->EventBus()->NumClients() == own; }));
  const int idleThreads = platform::testing::ThreadCount();
  const int64_t idleBytes = ResidentBytes();

  {
    auto conns = subscribeAll(kClients);
    ASSERT_EQ(node->node->EventBus()->NumClients(), own + kClients);
    const int threads = platform::testing::ThreadCount();
    EXPECT_LE(threads - idleThreads, 32) << "threads idle " << idleThreads << ", with " << kClients
                                         << " subscribed websockets " << threads;
    std::printf("[ websockets ] threads idle %d, with %d subscribed websockets %d; resident %lld MiB -> %lld MiB\n",
                idleThreads, kClients, threads, static_cast<long long>(idleBytes >> 20),
                static_cast<long long>(ResidentBytes() >> 20));
    ExpectServing(*node);
  }
  // Their subscriptions go with them.
  ASSERT_TRUE(Eventually([&] { return node->node->EventBus()->NumClients() == own; }));
  int64_t after = ResidentBytes();
  for (int i = 0; i < 600 && after - idleBytes > (32 << 20); ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentBytes();
  }
  std::printf("[ websockets ] resident after they closed %lld MiB (idle %lld MiB)\n",
              static_cast<long long>(after >> 20), static_cast<long long>(idleBytes >> 20));
  // Each connection's reply queue grows with what waits in it instead of a ring of a thousand
  // replies made at open, and the heap is trimmed after the last close: what is left is the
  // pools' and the allocator's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's own allocator keeps freed memory in quarantine, out of the C library's reach.
  std::printf("[ websockets ] the memory bound is not checked under a sanitizer\n");
#else
  EXPECT_LE(after - idleBytes, int64_t{32} << 20) << "resident idle " << (idleBytes >> 20) << " MiB, a minute after "
                                                  << kClients << " websockets closed " << (after >> 20) << " MiB";
#endif
  ExpectServing(*node);
}

}  // namespace
}  // namespace engine::node
