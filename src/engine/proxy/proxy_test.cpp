#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "engine/abci/client/local_client.h"
#include "engine/libs/log/testing.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/proxy/multi_app_conn.h"
#include "platform/concurrency/after_unlock.h"
#include "platform/concurrency/mutex.h"

namespace engine::proxy {
namespace {

namespace t = engine::abci::types;
using abci::client::RequestPtr;
using abci::client::ResponsePtr;

// Counts calls and notices any two application calls (or a call and a response callback) that
// run at the same time.
class CountingApp : public t::BaseApplication {
 public:
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  std::atomic<bool> throw_next_deliver{false};
  const t::StatusMap* seen_status = nullptr;

  void Enter() {
    if (in_flight.fetch_add(1) != 0) overlapped = true;
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    calls.fetch_add(1);
    in_flight.fetch_sub(1);
  }
  t::ResponseCheckTx CheckTx(const t::RequestCheckTx& req) override {
    Enter();
    return {.Code = req.Tx.empty() ? 1u : 0u};
  }
  t::ResponseDeliverTx DeliverTx(const t::RequestDeliverTx& req) override {
    if (throw_next_deliver.exchange(false)) throw platform::Panic("boom");
    Enter();
    return {.Code = req.Tx.size() > 1 ? 0u : 5u};
  }
  t::ResponseQuery Query(const t::RequestQuery& req) override {
    Enter();
    return {.Height = req.Height};
  }
  t::ResponseInfo Info(const t::RequestInfo& req) override {
    Enter();
    return {.Data = req.Version};
  }
  t::ResponseEndBlock EndBlock(const t::RequestEndBlock& req) override {
    seen_status = req.Status.get();
    return {};
  }
};

struct Fixture {
  std::shared_ptr<CountingApp> app = std::make_shared<CountingApp>();
  std::shared_ptr<AppConns> conns = NewAppConns(NewLocalClientCreator(app));
  Fixture() { EXPECT_TRUE(conns->Start()); }
};

TEST(AppConns, ConcurrentCallersNeverOverlap) {
  Fixture f;
  std::atomic<int> callbacks{0};
  auto mark = [&](const RequestPtr&, const ResponsePtr&) {
    f.app->Enter();
    callbacks.fetch_add(1);
  };
  f.conns->Mempool()->SetResponseCallback(mark);
  f.conns->Consensus()->SetResponseCallback(mark);
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) f.conns->Consensus()->DeliverTxAsync({.Tx = {1, 2}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) f.conns->Mempool()->CheckTxAsync({.Tx = {1}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(f.conns->Query()->QuerySync({.Height = i})->Height, i);
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(f.app->overlapped);
  EXPECT_EQ(callbacks.load(), 2 * kRounds);
  EXPECT_EQ(f.app->calls.load(), 5 * kRounds);  // 3 application calls + 2 callbacks per round
}

TEST(AppConns, AsyncCallsRunTheCallbackBeforeReturning) {
  Fixture f;
  std::vector<uint32_t> codes;
  f.conns->Consensus()->SetResponseCallback([&](const RequestPtr& req, const ResponsePtr& res) {
    ASSERT_NE(req->GetDeliverTx(), nullptr);
    ASSERT_NE(res->GetDeliverTx(), nullptr);
    codes.push_back(res->GetDeliverTx()->Code);
  });
  auto rr = f.conns->Consensus()->DeliverTxAsync({.Tx = {9}});
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], 5u);
  // A per-request callback attached afterwards runs at once with the answer.
  bool ran = false;
  rr->SetCallback([&](const ResponsePtr& res) { ran = res->GetDeliverTx()->Code == 5; });
  EXPECT_TRUE(ran);

  // Replacing the callback keeps only the second one.
  int second = 0;
  f.conns->Consensus()->SetResponseCallback([&](const RequestPtr&, const ResponsePtr&) { ++second; });
  f.conns->Consensus()->DeliverTxAsync({.Tx = {1, 1}});
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(second, 1);
}

TEST(AppConns, FlushAndEcho) {
  Fixture f;
  int callbacks = 0;
  f.conns->Mempool()->SetResponseCallback([&](const RequestPtr&, const ResponsePtr&) { ++callbacks; });
  auto rr = f.conns->Mempool()->FlushAsync();
  EXPECT_NE(rr->Request->GetFlush(), nullptr);
  EXPECT_EQ(rr->Response, nullptr);
  EXPECT_EQ(callbacks, 0);
  bool ran = false;
  rr->SetCallback([&](const ResponsePtr& res) { ran = res == nullptr; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(f.conns->Mempool()->FlushSync());
  EXPECT_EQ(f.conns->Query()->EchoSync("hi")->Message, "hi");
}

TEST(AppConns, ExceptionReleasesTheLock) {
  Fixture f;
  f.app->throw_next_deliver = true;
  EXPECT_THROW(f.conns->Consensus()->DeliverTxAsync({.Tx = {1, 2}}), platform::Panic);
  // Another connection proceeds; so does the same one.
  EXPECT_TRUE(f.conns->Query()->QuerySync({}));
  f.conns->Consensus()->SetResponseCallback(
      [](const RequestPtr&, const ResponsePtr&) { throw platform::Panic("callback"); });
  EXPECT_THROW(f.conns->Consensus()->DeliverTxAsync({.Tx = {1, 2}}), platform::Panic);
  EXPECT_TRUE(f.conns->Query()->InfoSync(RequestInfo()));
}

TEST(AppConns, LongCallHoldsBackOtherConnectionsButNotEcho) {
  struct BlockingApp : t::BaseApplication {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> queries{0};
    t::ResponseCommit Commit() override {
      entered.set_value();
      release.wait();
      return {.Data = {1}};
    }
    t::ResponseQuery Query(const t::RequestQuery&) override {
      queries.fetch_add(1);
      return {};
    }
  };
  auto app = std::make_shared<BlockingApp>();
  std::promise<void> release;
  app->release = release.get_future().share();
  auto conns = NewAppConns(NewLocalClientCreator(app));
  ASSERT_TRUE(conns->Start());
  auto entered = app->entered.get_future();
  std::thread commit([&] { EXPECT_EQ(conns->Consensus()->CommitSync()->Data.size(), 1u); });
  entered.wait();
  // Echo and flush take no lock.
  EXPECT_EQ(conns->Query()->EchoSync("x")->Message, "x");
  EXPECT_TRUE(conns->Mempool()->FlushSync());
  std::atomic<bool> asked{false};
  std::thread query([&] {
    asked = true;
    conns->Query()->QuerySync({});
  });
  while (!asked) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(app->queries.load(), 0);
  release.set_value();
  commit.join();
  query.join();
  EXPECT_EQ(app->queries.load(), 1);
}

TEST(AppConns, EndBlockSeesTheCallersStatusMap) {
  Fixture f;
  t::RequestEndBlock req{.Height = 3, .Status = std::make_shared<t::StatusMap>()};
  t::RecordTxStatus(*req.Status, platform::ToBytes("tx"), 0);
  ASSERT_TRUE(f.conns->Consensus()->EndBlockSync(req));
  EXPECT_EQ(f.app->seen_status, req.Status.get());
  EXPECT_EQ(f.app->seen_status->size(), 1u);
}

TEST(AppConns, StartOnceWithThreeClientsSharingOneLock) {
  struct CountingCreator : ClientCreator {
    std::shared_ptr<ClientCreator> inner;
    int made = 0;
    platform::Result<std::shared_ptr<abci::client::Client>> NewABCIClient() override {
      ++made;
      return inner->NewABCIClient();
    }
  };
  auto creator = std::make_shared<CountingCreator>();
  creator->inner = NewLocalClientCreator(std::make_shared<t::BaseApplication>());
  AppConns conns(creator);
  EXPECT_EQ(conns.Query(), nullptr);
  ASSERT_TRUE(conns.Start());
  EXPECT_TRUE(conns.IsRunning());
  EXPECT_EQ(creator->made, 3);
  auto again = conns.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already started");
  EXPECT_EQ(creator->made, 3);

  struct FailingCreator : ClientCreator {
    platform::Result<std::shared_ptr<abci::client::Client>> NewABCIClient() override {
      return platform::Err("no app");
    }
  };
  AppConns failing(std::make_shared<FailingCreator>());
  auto err = failing.Start();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "Error creating ABCI client (query connection): no app");
  EXPECT_FALSE(failing.IsRunning());
}

using libs::log::testing::CaptureWriter;

TEST(AppConns, ClientsStartInOrderWithTheirConnectionLoggers) {
  auto w = std::make_shared<CaptureWriter>();
  AppConns conns(NewLocalClientCreator(std::make_shared<t::BaseApplication>()));
  conns.SetLogger(libs::log::NewTMLogger(w)->With({"module", "proxy"}));
  ASSERT_TRUE(conns.Start());
  ASSERT_EQ(w->lines.size(), 4u);
  EXPECT_NE(w->lines[0].find("Starting multiAppConn"), std::string::npos);
  EXPECT_NE(w->lines[0].find(" module=proxy impl=multiAppConn"), std::string::npos) << w->lines[0];
  const char* names[] = {"query", "mempool", "consensus"};
  for (int i = 0; i < 3; ++i) {
    const std::string& line = w->lines[i + 1];
    EXPECT_NE(line.find("Starting localClient"), std::string::npos) << line;
    // The client's module is the one shown; the set's own is not repeated.
    EXPECT_NE(line.find(std::string(" module=abci-client connection=") + names[i] +
                        " impl=localClient"),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(conns.Query()->EchoSync("x"));

  // Stopping the set leaves the clients serving.
  ASSERT_TRUE(conns.Stop());
  EXPECT_FALSE(conns.IsRunning());
  EXPECT_EQ(conns.Query()->EchoSync("y")->Message, "y");
  EXPECT_TRUE(conns.Mempool()->CheckTxAsync({.Tx = {1}}));
}

TEST(AppConns, ClientThatCannotStartFailsTheSet) {
  // A creator that hands out a client that has been started already.
  struct StartedCreator : ClientCreator {
    std::shared_ptr<ClientCreator> inner;
    int made = 0;
    platform::Result<std::shared_ptr<abci::client::Client>> NewABCIClient() override {
      auto c = inner->NewABCIClient();
      if (++made == 2) {
        EXPECT_TRUE((*c)->Start());
      }
      return c;
    }
  };
  auto creator = std::make_shared<StartedCreator>();
  creator->inner = NewLocalClientCreator(std::make_shared<t::BaseApplication>());
  AppConns conns(creator);
  auto err = conns.Start();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "Error starting ABCI client (mempool connection): already started");
  EXPECT_FALSE(conns.IsRunning());
  // The query view made before the failing step stays; the later ones were never made.
  EXPECT_NE(conns.Query(), nullptr);
  EXPECT_EQ(conns.Mempool(), nullptr);
  EXPECT_EQ(conns.Consensus(), nullptr);
}

TEST(AppConns, RequestInfoValues) {
  EXPECT_EQ(RequestInfo().Version, "0.33.0");
  EXPECT_EQ(RequestInfo().BlockVersion, 10u);
  EXPECT_EQ(RequestInfo().P2PVersion, 7u);
}

TEST(LocalClient, ClientWithoutALockHasItsOwn) {
  auto app = std::make_shared<CountingApp>();
  abci::client::LocalClient a(nullptr, app), b(nullptr, app);
  int seen = 0;
  a.SetResponseCallback([&](const RequestPtr& req, const ResponsePtr& res) {
    seen += req->GetEcho() && req->GetEcho()->Message == "m" && res->GetEcho()->Message == "m";
  });
  auto rr = a.EchoAsync("m");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(rr->Response->GetEcho()->Message, "m");
  auto rc = a.CommitAsync();
  EXPECT_NE(rc->Request->GetCommit(), nullptr);
  EXPECT_TRUE(b.CheckTxSync({.Tx = {1}}));
}

TEST(LocalClient, ServiceLifeCycleDoesNotGateRequests) {
  abci::client::LocalClient c(nullptr, std::make_shared<CountingApp>());
  EXPECT_EQ(c.String(), "localClient");
  EXPECT_FALSE(c.IsRunning());
  EXPECT_TRUE(c.QuerySync({}));
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(c.IsRunning());
  auto again = c.Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(libs::service::ErrAlreadyStarted()));
  ASSERT_TRUE(c.Stop());
  EXPECT_FALSE(c.IsRunning());
  auto quit = c.Quit().TryRecv();
  ASSERT_TRUE(quit.has_value());
  EXPECT_FALSE(quit->ok);
  EXPECT_TRUE(c.QuerySync({}));
  EXPECT_EQ(c.EchoAsync("after")->Response->GetEcho()->Message, "after");
}

// An application that hands work to be done after the client's lock is released, and notes
// whether the lock was free when the work ran.
class DeferringApp : public t::BaseApplication {
 public:
  std::shared_ptr<platform::concurrency::Mutex> mtx = std::make_shared<platform::concurrency::Mutex>();
  std::atomic<int> ran{0}, ranUnlocked{0};
  t::ResponseQuery Query(const t::RequestQuery& req) override {
    platform::concurrency::RunAfterUnlock([this] {
      ran.fetch_add(1);
      if (mtx->try_lock()) {
        ranUnlocked.fetch_add(1);
        mtx->unlock();
      }
    });
    return {.Height = req.Height};
  }
};

TEST(LocalClient, QueriesRunTheApplicationsDeferredWorkUnlockedBeforeAnswering) {
  auto app = std::make_shared<DeferringApp>();
  abci::client::LocalClient c(app->mtx, app);
  ASSERT_EQ(c.QuerySync({.Height = 3})->Height, 3);
  EXPECT_EQ(app->ran.load(), 1);
  EXPECT_EQ(c.QueryAsync({.Height = 4})->Response->GetQuery()->Height, 4);
  EXPECT_EQ(app->ran.load(), 2);
  EXPECT_EQ(app->ranUnlocked.load(), 2);
}

}  // namespace
}  // namespace engine::proxy
