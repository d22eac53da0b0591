// The message queue against a scripted network: merging, per-session want tracking, the
// periodic resend, retries, and a shutdown that ends a connect in progress.
#include "ipfs/bitswap/messagequeue/messagequeue.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/concurrency/executor.h"

namespace ipfs::bitswap::messagequeue {
namespace {

using namespace std::chrono_literals;
using message::Entry;
using platform::Result;
using platform::cid::Cid;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

Cid C(int i) { return platform::ipld::Block(platform::Bytes{uint8_t(i), uint8_t(i >> 8), 7}).Cid(); }
Entry Want(int i, int64_t prio = 10) { return Entry{{C(i), prio}, false}; }
Entry Cancel(int i) { return Entry{{C(i), 0}, true}; }

// A network whose sender records messages and fails the first `failures` writes; ConnectTo
// either answers at once or (`hangConnect`) waits for its context and reports whether it ended.
struct ScriptedNet final : network::BitSwapNetwork {
  cc::Mutex mu;
  std::vector<message::MessagePtr> sent GUARDED_BY(mu);
  int failures GUARDED_BY(mu) = 0;
  int openFailures GUARDED_BY(mu) = 0;
  int senders GUARDED_BY(mu) = 0;
  bool hangConnect = false;
  std::atomic<bool> connectEnded{false};

  struct Sender final : network::MessageSender {
    ScriptedNet* net;
    explicit Sender(ScriptedNet* n) : net(n) {}
    cc::Task<Result<void>> Close() override { co_return Result<void>{}; }
    Result<void> Reset() override { return {}; }
    cc::Task<Result<void>> SendMsg(cc::Context, message::MessagePtr m) override {
      cc::ScopedLock l(net->mu);
      if (net->failures > 0) {
        net->failures--;
        co_return platform::Err("write failed");
      }
      net->sent.push_back(std::move(m));
      co_return Result<void>{};
    }
  };

  cc::Task<Result<void>> ConnectTo(cc::Context ctx, network::ID) override {
    if (hangConnect) {
      auto op = cc::AsyncDone(ctx);
      co_await std::move(op);
      connectEnded = true;
      co_return platform::Err("context canceled");
    }
    co_return Result<void>{};
  }
  std::shared_ptr<decision::PeerTagger> ConnectionManager() override { return nullptr; }
  cc::Chan<network::ID> FindProvidersAsync(const cc::Context&, const Cid&, int) override {
    auto c = cc::Chan<network::ID>::Make();
    c.Close();
    return c;
  }
  cc::Task<Result<network::MessageSenderPtr>> NewMessageSender(cc::Context, network::ID) override {
    {
      cc::ScopedLock l(mu);
      senders++;
      if (openFailures > 0) {
        openFailures--;
        co_return platform::Err("protocol not supported");
      }
    }
    co_return std::make_shared<Sender>(this);
  }
  cc::Task<Result<void>> Provide(cc::Context, Cid) override { co_return Result<void>{}; }
  cc::Task<Result<void>> SendMessage(cc::Context, network::ID, message::MessagePtr) override {
    co_return Result<void>{};
  }
  void SetDelegate(network::Receiver*) override {}
  void RemoveDelegate() override {}
  network::Stats Stats() const override { return {}; }
  network::ID Self() const override { return {}; }

  size_t Sent() {
    cc::ScopedLock l(mu);
    return sent.size();
  }
  message::MessagePtr At(size_t i) {
    cc::ScopedLock l(mu);
    return sent.at(i);
  }
};

// Entries of a message as (CID index, cancel) pairs, sorted.
std::vector<std::pair<Cid, bool>> Shape(const message::MessagePtr& m) {
  std::vector<std::pair<Cid, bool>> out;
  for (const auto& e : m->Wantlist()) out.emplace_back(e.Cid, e.Cancel);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.String() < b.first.String(); });
  return out;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    px_ = cc::Process::New();
  }
  void TearDown() override {
    cancel_();
    (void)px_->Close();
  }
  std::shared_ptr<MessageQueue> Make() {
    return MessageQueue::New(ctx_, network::ID::FromRaw("peer"), net_, px_);
  }
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::shared_ptr<ScriptedNet> net_ = std::make_shared<ScriptedNet>();
};

TEST_F(MessageQueueTest, ChangesBeforeTheTaskRunsLeaveAsOneMessage) {
  auto q = Make();
  q->AddMessage({Want(1), Want(2)}, 1);
  q->AddMessage({Want(3)}, 2);
  q->AddMessage({Cancel(2)}, 1);
  q->Startup();
  ASSERT_TRUE(Eventually([&] { return net_->Sent() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net_->Sent(), 1u);
  auto shape = Shape(net_->At(0));
  std::vector<std::pair<Cid, bool>> want{{C(1), false}, {C(2), true}, {C(3), false}};
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first.String() < b.first.String(); });
  EXPECT_EQ(shape, want);
  EXPECT_FALSE(net_->At(0)->Full());
  q->Shutdown();
}

TEST_F(MessageQueueTest, APeerHearsOfACidOnceAndOfItsCancelAfterTheLastSession) {
  auto q = Make();
  q->Startup();
  q->AddMessage({Want(1)}, 1);
  ASSERT_TRUE(Eventually([&] { return net_->Sent() == 1; }));
  // The same CID for a second session, and cancels that change nothing: no message.
  q->AddMessage({Want(1, 99)}, 2);
  q->AddMessage({Cancel(1)}, 1);
  q->AddMessage({Cancel(5)}, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net_->Sent(), 1u);
  EXPECT_EQ(q->WantCount(), 1u);
  q->AddMessage({Cancel(1)}, 2);
  ASSERT_TRUE(Eventually([&] { return net_->Sent() == 2; }));
  EXPECT_EQ(Shape(net_->At(1)), (std::vector<std::pair<Cid, bool>>{{C(1), true}}));
  EXPECT_EQ(q->WantCount(), 0u);
  q->Shutdown();
}

TEST_F(MessageQueueTest, TheWholeWantListIsResentPeriodicallyAndAfterFailedAttempts) {
  auto q = Make();
  q->SetRebroadcastInterval(24h);
  q->Startup();
  // An empty list is not resent.
  q->SetRebroadcastInterval(50ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(net_->Sent(), 0u);
  q->SetRebroadcastInterval(24h);

  // Ten failed attempts drop the message; after each the sender is reopened 100 ms later.
  {
    cc::ScopedLock l(net_->mu);
    net_->failures = 10;
  }
  q->AddMessage({Want(1), Want(2)}, 1);
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(net_->mu);
    return net_->failures == 0;
  }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(net_->Sent(), 0u);
  {
    cc::ScopedLock l(net_->mu);
    // The first sender and one reopened after each failure.
    EXPECT_EQ(net_->senders, 11);
  }
  // The wants are still the queue's: the next resend carries them.
  q->SetRebroadcastInterval(50ms);
  ASSERT_TRUE(Eventually([&] { return net_->Sent() >= 1; }));
  EXPECT_EQ(Shape(net_->At(0)).size(), 2u);
  q->Shutdown();
  ASSERT_TRUE(Eventually([&] { return q->Stopped(); }));
}

// A peer whose streams open but whose writes fail: the wait before the whole list goes again
// keeps growing through those failures and starts over only once a message went out.
TEST_F(MessageQueueTest, TheOpenBackoffEndsOnlyWithASendThatWorked) {
  auto q = Make();
  q->SetRebroadcastInterval(24h);
  q->Startup();
  ASSERT_EQ(q->NextOpenRetry(), kOpenRetryFirstWait);
  {
    cc::ScopedLock l(net_->mu);
    net_->openFailures = 1;
    net_->failures = 1000;
  }
  // The first open fails (the list goes again after the first wait); the next opens, and every
  // write on it and on the senders reopened after it fails.
  q->AddMessage({Want(1), Want(2)}, 1);
  ASSERT_TRUE(Eventually([&] {
    cc::ScopedLock l(net_->mu);
    return net_->senders >= 1 + kMaxSendAttempts && 1000 - net_->failures >= kMaxSendAttempts;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(net_->Sent(), 0u);
  EXPECT_EQ(q->NextOpenRetry(), 2 * kOpenRetryFirstWait) << "an opened stream whose writes failed ended the backoff";
  // A write that works ends it.
  {
    cc::ScopedLock l(net_->mu);
    net_->failures = 0;
  }
  q->AddMessage({Want(3)}, 1);
  ASSERT_TRUE(Eventually([&] { return net_->Sent() >= 1; }));
  ASSERT_TRUE(Eventually([&] { return q->NextOpenRetry() == kOpenRetryFirstWait; }));
  q->Shutdown();
  ASSERT_TRUE(Eventually([&] { return q->Stopped(); }));
}

TEST_F(MessageQueueTest, ShutdownEndsAConnectInProgress) {
  net_->hangConnect = true;
  auto q = Make();
  q->Startup();
  q->AddMessage({Want(1)}, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(net_->connectEnded.load());
  q->Shutdown();
  ASSERT_TRUE(Eventually([&] { return net_->connectEnded.load() && q->Stopped(); }, 5s));
  EXPECT_EQ(net_->Sent(), 0u);
}

TEST_F(MessageQueueTest, TheEndOfTheExchangeContextStopsTheQueue) {
  auto q = Make();
  q->Startup();
  cancel_();
  ASSERT_TRUE(Eventually([&] { return q->Stopped(); }));
}

}  // namespace
}  // namespace ipfs::bitswap::messagequeue
