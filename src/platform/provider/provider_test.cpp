#include "platform/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/datastore/leveldb.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/testing/temp_dir.h"

namespace platform::provider {
namespace {

namespace cc = platform::concurrency;

cid::Cid C(const std::string& s) { return ipld::RawNode(ToBytes(s)).Cid(); }

// A router that records announcements; `gate` false makes it wait until its context ends.
class Recorder final : public ContentRouting {
 public:
  std::atomic<bool> gate{true};
  std::atomic<bool> fail{false};
  Result<void> Provide(const cc::Context& ctx, const cid::Cid& c, bool) override {
    while (!gate) {
      if (auto e = ctx.Err()) return std::unexpected(*e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fail) return Err("no route");
    std::lock_guard lk(mu_);
    got_.push_back(c);
    return {};
  }
  std::vector<cid::Cid> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<cid::Cid> got_;
};

template <class F>
bool WaitFor(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ProviderQueue, UnannouncedCidsSurviveARestartInOrder) {
  platform::testing::TempDir dir("provq");
  std::vector<cid::Cid> cids;
  for (int i = 0; i < 12; ++i) cids.push_back(C("block" + std::to_string(i)));
  {
    auto ds = datastore::LevelDatastore::Open(dir.File("ds"), datastore::Compression::kNone).value();
    auto q = Queue::NewQueue(cc::Background(), "provider-v1", ds).value();
    for (const auto& c : cids) ASSERT_TRUE(q->Enqueue(c).has_value());
    // Three announced and removed; the rest are still owed.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(q->Peek(cc::Background()).value(), cids[i]);
      ASSERT_TRUE(q->Remove().has_value());
    }
    ASSERT_TRUE(ds->Close().has_value());
  }
  auto ds = datastore::LevelDatastore::Open(dir.File("ds"), datastore::Compression::kNone).value();
  // A damaged entry under the queue's name is dropped, not announced.
  ASSERT_TRUE(ds->Put(datastore::Key("/provider-v1/junk"), AsBytes("x")).has_value());
  auto q = Queue::NewQueue(cc::Background(), "provider-v1", ds).value();
  EXPECT_EQ(q->Len(), 9u);
  EXPECT_FALSE(ds->Has(datastore::Key("/provider-v1/junk")).value());
  ASSERT_TRUE(q->Enqueue(C("after restart")).has_value());
  std::vector<cid::Cid> order;
  while (q->Len() > 0) {
    order.push_back(q->Peek(cc::Background()).value());
    ASSERT_TRUE(q->Remove().has_value());
  }
  std::vector<cid::Cid> want(cids.begin() + 3, cids.end());
  want.push_back(C("after restart"));
  EXPECT_EQ(order, want);
  // An empty queue waits: until the context ends, or until it is closed.
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(q->Peek(ctx).has_value());
  std::thread closer([&] { q->Close(); });
  EXPECT_TRUE(q->Peek(cc::Background()).error().Is(ErrQueueClosed()));
  closer.join();
}

TEST(Provider, DrainsTheQueueAndKeepsWhatItCouldNotAnnounce) {
  platform::testing::TempDir dir("prov");
  auto router = std::make_shared<Recorder>();
  std::vector<cid::Cid> cids;
  for (int i = 0; i < 5; ++i) cids.push_back(C("p" + std::to_string(i)));
  {
    auto ds = datastore::LevelDatastore::Open(dir.File("ds"), datastore::Compression::kNone).value();
    auto q = Queue::NewQueue(cc::Background(), "provider-v1", ds).value();
    Provider p(cc::Background(), q, router);
    p.Run();
    ASSERT_TRUE(p.Provide(cids[0]).has_value());
    ASSERT_TRUE(WaitFor([&] { return router->Got().size() == 1; }));
    // The router hangs: the node stops with four CIDs still owed.
    router->gate = false;
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(p.Provide(cids[i]).has_value());
    p.Close();
    EXPECT_EQ(q->Len(), 4u);
    ASSERT_TRUE(ds->Close().has_value());
  }
  router->gate = true;
  auto ds = datastore::LevelDatastore::Open(dir.File("ds"), datastore::Compression::kNone).value();
  auto q = Queue::NewQueue(cc::Background(), "provider-v1", ds).value();
  Provider p(cc::Background(), q, router);
  p.Run();
  ASSERT_TRUE(WaitFor([&] { return router->Got().size() == 5; }));
  EXPECT_EQ(router->Got(), cids);
  ASSERT_TRUE(WaitFor([&] { return q->Len() == 0; }));
  // A failed announcement is dropped (the reprovider covers it) and the queue moves on.
  router->fail = true;
  ASSERT_TRUE(p.Provide(C("fails")).has_value());
  ASSERT_TRUE(WaitFor([&] { return q->Len() == 0; }));
  p.Close();
}

struct Dag {
  std::shared_ptr<blockstore::Blockstore> bs =
      blockstore::NewBlockstore(std::make_shared<datastore::MapDatastore>());
  std::shared_ptr<blockstore::DAGService> dag = std::make_shared<blockstore::DAGService>(
      std::make_shared<blockstore::BlockService>(bs, nullptr));
  void Add(const ipld::Node& n) { ASSERT_TRUE(dag->Add(cc::Background(), n).has_value()); }
};

TEST(Reprovider, StrategiesIntervalsAndTriggers) {
  Dag d;
  ipld::RawNode x(ToBytes("x")), direct(ToBytes("direct"));
  ipld::ProtoNode y;
  ASSERT_TRUE(y.AddNodeLink("x", x).has_value());
  ipld::ProtoNode root;
  ASSERT_TRUE(root.AddNodeLink("x", x).has_value());
  ASSERT_TRUE(root.AddNodeLink("y", y).has_value());
  d.Add(x);
  d.Add(y);
  d.Add(root);
  d.Add(direct);
  PinListFunc directs = [&](const cc::Context&) -> Result<std::vector<cid::Cid>> {
    return std::vector<cid::Cid>{direct.Cid()};
  };
  PinListFunc recursives = [&](const cc::Context&) -> Result<std::vector<cid::Cid>> {
    return std::vector<cid::Cid>{root.Cid()};
  };
  auto keysOf = [](const KeyChanFunc& f) {
    std::vector<cid::Cid> out;
    EXPECT_TRUE(f(cc::Background(), [&](const cid::Cid& c) {
                  out.push_back(c);
                  return true;
                }).has_value());
    return out;
  };
  EXPECT_EQ(keysOf(NewPinnedProvider(true, directs, recursives, d.dag)),
            (std::vector<cid::Cid>{direct.Cid(), root.Cid()}));
  EXPECT_EQ(keysOf(NewPinnedProvider(false, directs, recursives, d.dag)),
            (std::vector<cid::Cid>{direct.Cid(), root.Cid(), x.Cid(), y.Cid()}));
  EXPECT_EQ(keysOf(NewBlockstoreProvider(d.bs)).size(), 4u);
  // A walk that cannot fetch ends the keys after those it had.
  PinListFunc missing = [&](const cc::Context&) -> Result<std::vector<cid::Cid>> {
    return std::vector<cid::Cid>{C("nowhere")};
  };
  EXPECT_EQ(keysOf(NewPinnedProvider(false, directs, missing, d.dag)).size(), 2u);

  // Interval 0: triggers only.
  auto router = std::make_shared<Recorder>();
  Reprovider onDemand(cc::Background(), router, NewPinnedProvider(true, directs, recursives, d.dag),
                      std::chrono::milliseconds(0));
  onDemand.Run();
  EXPECT_EQ(onDemand.Rounds(), 0u);
  ASSERT_TRUE(onDemand.Trigger(cc::Background()).has_value());
  EXPECT_EQ(onDemand.Rounds(), 1u);
  EXPECT_EQ(router->Got(), (std::vector<cid::Cid>{direct.Cid(), root.Cid()}));
  router->fail = true;
  EXPECT_EQ(onDemand.Trigger(cc::Background()).error().Text(), "no route");
  router->fail = false;
  onDemand.Close();
  EXPECT_EQ(onDemand.Trigger(cc::Background()).error().Text(), "reprovider closed");

  // With an interval: a round at start and then one per interval, without triggers.
  auto ticks = std::make_shared<Recorder>();
  Reprovider timed(cc::Background(), ticks, NewBlockstoreProvider(d.bs),
                   std::chrono::milliseconds(10));
  timed.Run();
  ASSERT_TRUE(WaitFor([&] { return timed.Rounds() >= 3; }));
  timed.Close();
  EXPECT_GE(ticks->Got().size(), 12u);

  // The system runs both and stops both.
  auto q = Queue::NewQueue(cc::Background(), "provider-v1",
                           std::make_shared<datastore::MapDatastore>()).value();
  auto sysRouter = std::make_shared<Recorder>();
  System sys(std::make_shared<Provider>(cc::Background(), q, sysRouter),
             std::make_shared<Reprovider>(cc::Background(), sysRouter,
                                          NewPinnedProvider(true, directs, recursives, d.dag),
                                          std::chrono::milliseconds(0)));
  sys.Run();
  ASSERT_TRUE(sys.Provide(x.Cid()).has_value());
  ASSERT_TRUE(WaitFor([&] { return sysRouter->Got().size() == 1; }));
  ASSERT_TRUE(sys.Reprovide(cc::Background()).has_value());
  EXPECT_EQ(sysRouter->Got().size(), 3u);
  sys.Close();
}

}  // namespace
}  // namespace platform::provider
