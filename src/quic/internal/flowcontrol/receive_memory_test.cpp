// What received data holds on all sessions of an endpoint, over real UDP sockets on 127.0.0.1:
// many connections (as cheap as peer identities) that each send a full window nobody reads
// hold no more than the endpoint's bound together, the ones holding the most are ended, and an
// honest connection beside them carries its data whole at full speed.
#include "quic/internal/flowcontrol/receive_memory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "platform/crypto/hash.h"
#include "quic/session.h"
#include "quic/session_test_util.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using platform::concurrency::Background;
using testing::Endpoints;
using testing::eventually;

// The server side: accepts sessions and their first stream, and holds each stream unread for
// as long as its session lives, as a handler that waits for a whole message would.
class UnreadHolder {
 public:
  explicit UnreadHolder(baseServer& server) : server_(server) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = server_.Accept(Background());
        if (!s) return;
        auto [ctx, cancel] = platform::concurrency::WithTimeout(Background(), std::chrono::seconds(20));
        auto str = (*s)->AcceptStream(ctx);
        cancel();
        std::lock_guard l(mu_);
        held_.push_back({*s, str ? *str : nullptr});
      }
    });
  }
  ~UnreadHolder() {
    (void)server_.Close();
    thread_.join();
  }
  // Lets go of the streams of sessions that ended, as their handlers would.
  size_t prune() {
    std::lock_guard l(mu_);
    size_t ended = 0;
    for (auto& h : held_) {
      if (h.session && h.session->Context().Err()) {
        h.stream.reset();
        h.session.reset();
        ++ended;
      } else if (!h.session) {
        ++ended;
      }
    }
    return ended;
  }
  size_t accepted() {
    std::lock_guard l(mu_);
    return held_.size();
  }
  // The first stream of the i-th session accepted, once there is one.
  std::shared_ptr<Stream> streamAt(size_t i) {
    std::lock_guard l(mu_);
    return i < held_.size() ? held_[i].stream : nullptr;
  }

 private:
  struct Held {
    std::shared_ptr<Session> session;
    std::shared_ptr<Stream> stream;
  };
  baseServer& server_;
  std::mutex mu_;
  std::vector<Held> held_;
  std::thread thread_;
};

Bytes pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(ReceiveMemory, ManyConnectionsHoldNoMoreThanTheBoundAndAnHonestOneKeepsGoing) {
  constexpr ByteCount kBound = 4 << 20;
  constexpr size_t kHostile = 24;
  // Within the first windows a new stream and connection get: sent without any reading.
  constexpr size_t kPerConnection = 480 * 1024;
  Config conf;
  conf.ReceiveMemory = std::make_shared<flowcontrol::receiveMemory>(kBound);
  Endpoints e(conf);
  auto& memory = *e.serverConf.ReceiveMemory;
  ASSERT_TRUE(e.server);
  UnreadHolder holder(*e.server);

  // The hostile connections, one after another, each a fresh identity.
  std::vector<std::shared_ptr<Session>> hostile;
  std::vector<std::shared_ptr<Stream>> streams;
  const Bytes junk = pseudoRandom(kPerConnection, 7);
  size_t refused = 0;
  for (size_t i = 0; i < kHostile; ++i) {
    e.clientKey = testing::newHostKey();
    auto d = e.dial(nullptr, std::chrono::seconds(20));
    if (!d) {
      ++refused;
      continue;
    }
    auto s = (*d)->OpenStreamSync(Background());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    (void)(*s)->Write(junk);
    hostile.push_back(*d);
    streams.push_back(*s);
    // Each one's stream reaches the server before the next comes: what they hold adds up.
    ASSERT_TRUE(eventually([&] { return holder.accepted() >= hostile.size() || (*d)->Context().Err(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holder.prune();
  }
  // Together they would hold some 12 MiB: the ones that held the most were ended.
  EXPECT_TRUE(eventually([&] {
    holder.prune();
    return memory.now() <= kBound;
  })) << memory.now();
  EXPECT_GT(memory.relieved(), 0u);
  size_t ended = 0;
  for (auto& h : hostile) ended += h->Context().Err() ? 1 : 0;
  EXPECT_GT(ended + refused, 0u);
  std::printf("bound %llu: %zu connections ended, %zu refused, %llu bytes held at the end\n",
              static_cast<unsigned long long>(kBound), ended, refused,
              static_cast<unsigned long long>(memory.now()));

  // An honest connection now: its reader keeps up, so it holds little, and its 16 MiB come
  // whole while the others still hold what they sent.
  e.clientKey = testing::newHostKey();
  const size_t honestAt = holder.accepted();
  std::shared_ptr<Session> honest;
  ASSERT_TRUE(eventually([&] {
    auto d = e.dial(nullptr, std::chrono::seconds(5));
    if (d) honest = *d;
    return d.has_value();
  }));
  auto hs = honest->OpenStreamSync(Background());
  ASSERT_TRUE(hs.has_value());
  constexpr size_t kHonest = 16 << 20;
  const Bytes data = pseudoRandom(kHonest, 9);
  std::thread writer([&] {
    EXPECT_FALSE((*hs)->Write(data).err);
    EXPECT_TRUE((*hs)->Close().has_value());
  });
  // The holder took this session too; its stream is read here instead.
  std::shared_ptr<Stream> in;
  ASSERT_TRUE(eventually([&] {
    in = holder.streamAt(honestAt);
    return in != nullptr;
  }));
  Bytes got;
  Bytes buf(64 * 1024);
  for (;;) {
    auto r = in->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_EQ(r.err->Text(), ErrEOF().Text());
      break;
    }
  }
  writer.join();
  EXPECT_EQ(got.size(), kHonest);
  EXPECT_TRUE(got == data) << "the honest stream brought other bytes";
  EXPECT_FALSE(honest->Context().Err()) << "the honest connection was ended";

  for (auto& h : hostile) (void)h->Close();
  (void)honest->Close();
  (void)e.server->Close();
}

TEST(ReceiveMemory, ANewConnectionIsRefusedWhileTheBoundIsPassed) {
  Config conf;
  conf.ReceiveMemory = std::make_shared<flowcontrol::receiveMemory>(1 << 20);
  Endpoints e(conf);
  ASSERT_TRUE(e.server);
  auto& memory = *e.serverConf.ReceiveMemory;
  // What other connections hold, as counted.
  memory.charge((1 << 20) + 1);
  auto refused = e.dial(nullptr, std::chrono::seconds(10));
  EXPECT_FALSE(refused.has_value()) << "a dial was taken while the bound was passed";
  memory.refund((1 << 20) + 1);
  std::thread acceptor([&] { (void)e.server->Accept(Background()); });
  auto taken = e.dial(nullptr, std::chrono::seconds(10));
  EXPECT_TRUE(taken.has_value()) << taken.error().Text();
  acceptor.join();
  if (taken) (void)(*taken)->Close();
}

}  // namespace
}  // namespace quic
