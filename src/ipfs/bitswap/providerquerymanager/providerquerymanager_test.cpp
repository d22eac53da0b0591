// Provider searches: shared per CID, at most six at once, only connected providers, and the
// last requester's departure ending its search.
#include "ipfs/bitswap/providerquerymanager/providerquerymanager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "platform/concurrency/executor.h"
#include "platform/ipld/block.h"

namespace ipfs::bitswap::providerquerymanager {
namespace {

using namespace std::chrono_literals;
using platform::Result;

Cid C(int i) { return platform::ipld::Block(platform::Bytes{uint8_t(i), 11}).Cid(); }
ID P(int i) { return ID::FromRaw("p" + std::to_string(i)); }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Content routing by script: each search yields `providers` spaced by `gap` and then, unless
// `hold` is set, ends; searches in flight are counted. Connections to `unreachable` fail.
struct ScriptedNet final : network::BitSwapNetwork, std::enable_shared_from_this<ScriptedNet> {
  std::vector<ID> providers;
  std::chrono::milliseconds gap{0};
  bool hold = false;
  std::set<std::string> unreachable;
  std::atomic<int> searches{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> ended{0};

  cc::Chan<ID> FindProvidersAsync(const cc::Context& ctx, const Cid&, int max) override {
    searches++;
    auto out = cc::Chan<ID>::Make(std::max(max, 0));
    cc::Spawn(cc::ExecutorPool::Network().Executor(), feed(shared_from_this(), ctx, out, max));
    return out;
  }
  static cc::Task<void> feed(std::shared_ptr<ScriptedNet> self, cc::Context ctx, cc::Chan<ID> out, int max) {
    const int now = ++self->running;
    int prev = self->maxRunning.load();
    while (now > prev && !self->maxRunning.compare_exchange_weak(prev, now)) {
    }
    int n = 0;
    for (const ID& p : self->providers) {
      if (n++ >= max) break;
      auto op = cc::AsyncSleep(ctx, self->gap);
      if (!co_await std::move(op)) break;
      out.TrySend(p);
    }
    if (self->hold) {
      auto op = cc::AsyncDone(ctx);
      co_await std::move(op);
    }
    --self->running;
    ++self->ended;
    out.Close();
  }
  cc::Task<Result<void>> ConnectTo(cc::Context, ID p) override {
    if (unreachable.count(p.raw())) co_return platform::Err("dial failed");
    co_return Result<void>{};
  }
  std::shared_ptr<decision::PeerTagger> ConnectionManager() override { return nullptr; }
  cc::Task<Result<network::MessageSenderPtr>> NewMessageSender(cc::Context, ID) override {
    co_return platform::Err("unused");
  }
  cc::Task<Result<void>> Provide(cc::Context, Cid) override { co_return Result<void>{}; }
  cc::Task<Result<void>> SendMessage(cc::Context, ID, message::MessagePtr) override { co_return Result<void>{}; }
  void SetDelegate(network::Receiver*) override {}
  void RemoveDelegate() override {}
  network::Stats Stats() const override { return {}; }
  ID Self() const override { return {}; }
};

std::vector<ID> Drain(cc::Chan<ID> ch) {
  std::vector<ID> out;
  for (;;) {
    auto [p, ok] = ch.Recv();
    if (!ok) return out;
    out.push_back(p);
  }
}

class ProviderQueryManagerTest : public ::testing::Test {
 protected:
  void Start() {
    std::tie(ctx_, cancel_) = cc::WithCancel(cc::Background());
    px_ = cc::Process::New();
    pqm_ = ProviderQueryManager::New(ctx_, net_);
    pqm_->Startup(px_);
  }
  void TearDown() override {
    cancel_();
    (void)px_->Close();
  }
  cc::Chan<ID> Find(const cc::Context& ctx, const Cid& k) { return cc::BlockOn(pqm_->FindProvidersAsync(ctx, k)); }

  std::shared_ptr<ScriptedNet> net_ = std::make_shared<ScriptedNet>();
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<cc::Process> px_;
  std::shared_ptr<ProviderQueryManager> pqm_;
};

TEST_F(ProviderQueryManagerTest, RequestersOfOneCidShareOneSearch) {
  for (int i = 0; i < 12; ++i) net_->providers.push_back(P(i));
  net_->unreachable = {P(3).raw()};
  net_->gap = 20ms;
  Start();
  auto first = Find(cc::Background(), C(1));
  auto [p0, ok] = first.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(p0, P(0));
  // The second requester first gets what was reported so far, then the rest.
  auto second = Find(cc::Background(), C(1));
  auto a = Drain(first);
  a.insert(a.begin(), p0);
  auto b = Drain(second);
  EXPECT_EQ(net_->searches.load(), 1);
  // Ten asked of routing, the unreachable one dropped.
  std::vector<ID> want;
  for (int i = 0; i < 10; ++i) {
    if (i != 3) want.push_back(P(i));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST_F(ProviderQueryManagerTest, SixSearchesRunAtOnceAndTheSeventhWaits) {
  net_->providers = {P(1)};
  net_->hold = true;
  Start();
  pqm_->SetFindProviderTimeout(300ms);
  std::vector<cc::Chan<ID>> chans;
  for (int i = 0; i < 7; ++i) chans.push_back(Find(cc::Background(), C(i)));
  ASSERT_TRUE(Eventually([&] { return net_->searches.load() == 6; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net_->searches.load(), 6);
  // The held searches end at their time-out; then the seventh runs.
  ASSERT_TRUE(Eventually([&] { return net_->searches.load() == 7; }));
  EXPECT_EQ(net_->maxRunning.load(), 6);
  for (auto& ch : chans) EXPECT_EQ(Drain(ch), std::vector<ID>{P(1)});
}

TEST_F(ProviderQueryManagerTest, TheLastRequesterLeavingEndsTheSearch) {
  net_->providers = {P(1)};
  net_->hold = true;
  Start();
  auto [rctx, rcancel] = cc::WithCancel(cc::Background());
  auto ch = Find(rctx, C(1));
  ASSERT_TRUE(Eventually([&] { return net_->running.load() == 1; }));
  rcancel();
  ASSERT_TRUE(Eventually([&] { return net_->ended.load() == 1; }, 5s));
  Drain(ch);
  // A new request for the same CID starts a new search.
  auto again = Find(cc::Background(), C(1));
  ASSERT_TRUE(Eventually([&] { return net_->searches.load() == 2; }));
  cancel_();
  EXPECT_TRUE(Drain(again).size() <= 1);
  // Once stopped, a request is answered with a closed stream at once.
  EXPECT_TRUE(Drain(Find(cc::Background(), C(2))).empty());
}

}  // namespace
}  // namespace ipfs::bitswap::providerquerymanager
