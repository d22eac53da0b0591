// Transaction routes: broadcasts into the mempool, the mempool's content and the transaction
// index.
#include <fmt/format.h>

#include "engine/libs/pubsub/query/query.h"
#include "engine/rpc/core/routes.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/encoding/hex.h"

namespace engine::rpc::core {

namespace {

using ResponseChan = platform::concurrency::Chan<abci::client::ResponsePtr>;

// Hands `tx` to the mempool with a callback that puts the application's answer on a one-slot
// channel; the callback never blocks whichever thread runs it.
Result<ResponseChan> checkTxWithAnswer(const Environment& env, const engine::types::Tx& tx) {
  auto ch = ResponseChan::Make(1);
  auto err = env.Mempool->CheckTx(
      tx, [ch](const abci::client::ResponsePtr& res) { ch.TrySend(res); }, mempool::TxInfo{});
  if (!err) return std::unexpected(err.error());
  return ch;
}

abci::types::ResponseCheckTx checkTxOf(const abci::client::ResponsePtr& res) {
  if (res) {
    if (const auto* r = res->GetCheckTx()) return *r;
  }
  return {};
}

// Waits for the answer; the caller going away ends the wait early with its context's error.
Result<abci::types::ResponseCheckTx> awaitCheckTx(const CallContext& ctx, const ResponseChan& ch) {
  abci::client::ResponsePtr res;
  std::optional<platform::Error> err;
  platform::concurrency::Select()
      .Recv(ch, [&](abci::client::ResponsePtr r, bool) { res = std::move(r); })
      .Done(ctx.Ctx, [&] { err = ctx.Ctx.Err(); })
      .Run();
  if (err) return std::unexpected(*err);
  return checkTxOf(res);
}

Result<void> checkSubscriptionLimits(const Environment& env, const std::string& subscriber) {
  if (env.EventBus->NumClients() >= env.Config.MaxSubscriptionClients) {
    return platform::Err(fmt::format("max_subscription_clients {} reached", env.Config.MaxSubscriptionClients));
  }
  if (env.EventBus->NumClientSubscriptions(subscriber) >= env.Config.MaxSubscriptionsPerClient) {
    return platform::Err(
        fmt::format("max_subscriptions_per_client {} reached", env.Config.MaxSubscriptionsPerClient));
  }
  return {};
}

ctypes::ResultTx resultTx(const Environment& env, const state::txindex::TxResultPtr& r, platform::Bytes hash,
                          bool prove) {
  ctypes::ResultTx res;
  res.Hash = std::move(hash);
  res.Height = r->Height;
  res.Index = r->Index;
  res.TxResult = r->Result;
  res.Tx = r->Tx;
  if (prove) {
    auto block = env.BlockStore->LoadBlock(r->Height);
    if (block && r->Index < block->Data.Txs.size()) {
      res.Proof = engine::types::TxsProof(block->Data.Txs, r->Index);
    }
  }
  return res;
}

}  // namespace

Result<void> CheckSubscriptionLimits(const Environment& env, const std::string& subscriber) {
  return checkSubscriptionLimits(env, subscriber);
}

Result<ctypes::ResultBroadcastTx> BroadcastTxAsync(const Environment& env, const CallContext&,
                                                   const engine::types::Tx& tx) {
  if (auto err = env.Mempool->CheckTx(tx, nullptr, mempool::TxInfo{}); !err) return std::unexpected(err.error());
  return ctypes::ResultBroadcastTx{0, {}, "", engine::types::TxHash(tx)};
}

Result<ctypes::ResultBroadcastTx> BroadcastTxSync(const Environment& env, const CallContext& ctx,
                                                  const engine::types::Tx& tx) {
  auto ch = checkTxWithAnswer(env, tx);
  if (!ch) return std::unexpected(ch.error());
  auto r = awaitCheckTx(ctx, *ch);
  if (!r) return std::unexpected(r.error());
  return ctypes::ResultBroadcastTx{r->Code, r->Data, r->Log, engine::types::TxHash(tx)};
}

namespace {

// A commit broadcast past its check: the subscription to the transaction's event (dropped with
// this object, whichever way the route ends) and the answer so far.
struct commitWatch {
  std::shared_ptr<engine::types::EventBus> bus;
  std::string subscriber;
  libs::pubsub::QueryPtr query;
  libs::pubsub::SubscriptionPtr sub;
  ctypes::ResultBroadcastTxCommit res;
  std::chrono::steady_clock::duration timeout{};
  bool final = false;  // the check refused the transaction: nothing to wait for
  std::optional<platform::Error> failure;
  // The caller's: a websocket that closes ends the wait, and the subscription with it.
  platform::concurrency::Context callCtx;

  ~commitWatch() {
    if (sub) (void)bus->Unsubscribe(platform::concurrency::Background(), subscriber, query);
  }

  // The cases of the wait for the transaction's block, filling `res` or `failure`.
  void AddCases(platform::concurrency::Select& sel) {
    sel.Recv(sub->Out(),
             [this](libs::pubsub::Message msg, bool ok) {
               if (!ok) {
                 failure = platform::Error("deliverTxSub was cancelled (reason: Zidudodaro exited)");
                 return;
               }
               const auto* data = std::any_cast<std::shared_ptr<const engine::types::TMEventData>>(&msg.Data());
               auto txEvent = data ? std::dynamic_pointer_cast<const engine::types::EventDataTx>(*data) : nullptr;
               if (txEvent) {
                 res.DeliverTx = txEvent->TxResult.Result;
                 res.Height = txEvent->TxResult.Height;
               }
             })
        .Recv(sub->Cancelled(),
              [this](platform::concurrency::Empty, bool) {
                auto err = sub->Err();
                std::string reason = err ? err->Text() : "Zidudodaro exited";
                failure = platform::Error(fmt::format("deliverTxSub was cancelled (reason: {})", reason));
              })
        .Done(callCtx, [this] { failure = platform::Error("the caller went away"); })
        .Timeout(timeout, [this] { failure = platform::Error("timed out waiting for tx to be included in a block"); });
  }

  Result<ctypes::ResultBroadcastTxCommit> Answer(const Environment& env) {
    if (failure) {
      env.Logger->Error("Error on broadcastTxCommit", {"err", failure->Text()});
      return std::unexpected(*failure);
    }
    return res;
  }
};

// Subscribes to the transaction's event and checks it: what is left to wait for.
Result<std::unique_ptr<commitWatch>> beginCommit(const Environment& env, const CallContext& ctx,
                                                 const engine::types::Tx& tx) {
  const std::string& subscriber = ctx.RemoteAddr;
  if (auto lim = checkSubscriptionLimits(env, subscriber); !lim) return std::unexpected(lim.error());

  auto w = std::make_unique<commitWatch>();
  w->bus = env.EventBus;
  w->subscriber = subscriber;
  w->callCtx = ctx.Ctx;
  w->query = engine::types::EventQueryTxFor(tx);
  w->timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(env.Config.TimeoutBroadcastTxCommit);
  auto [subCtx, cancel] = platform::concurrency::WithTimeout(ctx.Ctx, kSubscribeTimeout);
  auto sub = env.EventBus->Subscribe(subCtx, subscriber, w->query);
  cancel();
  if (!sub) {
    env.Logger->Error("Error on broadcast_tx_commit", {"err", sub.error().Text()});
    return platform::Err("failed to subscribe to tx: " + sub.error().Text());
  }
  w->sub = *sub;

  auto ch = checkTxWithAnswer(env, tx);
  if (!ch) {
    env.Logger->Error("Error on broadcastTxCommit", {"err", ch.error().Text()});
    return platform::Err("error on broadcastTxCommit: " + ch.error().Text());
  }
  auto checkTx = awaitCheckTx(ctx, *ch);
  if (!checkTx) return std::unexpected(checkTx.error());
  w->res.CheckTx = *checkTx;
  w->res.Hash = engine::types::TxHash(tx);
  w->final = checkTx->Code != 0;
  return w;
}

platform::concurrency::Task<void> awaitCommit(std::shared_ptr<const Environment> env, std::unique_ptr<commitWatch> w,
                                              std::function<void(Result<ctypes::ResultBroadcastTxCommit>)> done) {
  platform::concurrency::Select sel;
  w->AddCases(sel);
  co_await platform::concurrency::AsyncRun(sel);
  auto answer = w->Answer(*env);
  // Nothing is left to the task once its caller has the answer: the caller waits for it alone.
  w.reset();
  env.reset();
  auto finish = std::move(done);
  finish(std::move(answer));
}

}  // namespace

Result<ctypes::ResultBroadcastTxCommit> BroadcastTxCommit(const Environment& env, const CallContext& ctx,
                                                          const engine::types::Tx& tx) {
  auto w = beginCommit(env, ctx, tx);
  if (!w) return std::unexpected(w.error());
  if ((*w)->final) return (*w)->res;
  platform::concurrency::Select sel;
  (*w)->AddCases(sel);
  sel.Run();
  return (*w)->Answer(env);
}

void StartBroadcastTxCommit(std::shared_ptr<const Environment> env, const CallContext& ctx,
                            const engine::types::Tx& tx,
                            std::function<void(Result<ctypes::ResultBroadcastTxCommit>)> done) {
  auto w = beginCommit(*env, ctx, tx);
  if (!w) return done(std::unexpected(w.error()));
  if ((*w)->final) return done((*w)->res);
  auto task = awaitCommit(std::move(env), std::move(*w), std::move(done));
  platform::concurrency::Spawn(platform::concurrency::ExecutorPool::Network().Executor(), std::move(task));
}

Result<ctypes::ResultUnconfirmedTxs> UnconfirmedTxs(const Environment& env, const CallContext&, int64_t limit) {
  limit = validatePerPage(limit);
  auto txs = env.Mempool->ReapMaxTxs(static_cast<int>(limit));
  ctypes::ResultUnconfirmedTxs res;
  res.Count = static_cast<int64_t>(txs.size());
  res.Total = env.Mempool->Size();
  res.TotalBytes = env.Mempool->TxsBytes();
  res.Txs = std::move(txs);
  return res;
}

Result<ctypes::ResultUnconfirmedTxs> NumUnconfirmedTxs(const Environment& env, const CallContext&) {
  ctypes::ResultUnconfirmedTxs res;
  res.Count = env.Mempool->Size();
  res.Total = res.Count;
  res.TotalBytes = env.Mempool->TxsBytes();
  return res;
}

Result<ctypes::ResultTx> Tx(const Environment& env, const CallContext&, platform::ByteView hash, bool prove) {
  if (env.TxIndexDisabled()) return platform::Err("transaction indexing is disabled");
  auto r = env.TxIndexer->Get(hash);
  if (!r) return std::unexpected(r.error());
  if (!*r) return platform::Err(fmt::format("tx ({}) not found", platform::encoding::HexEncodeUpper(hash)));
  return resultTx(env, *r, platform::Bytes(hash.begin(), hash.end()), prove);
}

Result<ctypes::ResultTxSearch> TxSearch(const Environment& env, const CallContext&, const std::string& query,
                                        bool prove, int64_t page, int64_t perPage) {
  if (env.TxIndexDisabled()) return platform::Err("transaction indexing is disabled");
  auto q = libs::pubsub::query::Query::New(query);
  if (!q) return std::unexpected(q.error());
  auto results = env.TxIndexer->Search(**q);
  if (!results) return std::unexpected(results.error());
  int64_t total = static_cast<int64_t>(results->size());
  perPage = validatePerPage(perPage);
  auto p = validatePage(page, perPage, total);
  if (!p) return std::unexpected(p.error());
  int64_t skip = validateSkipCount(*p, perPage);
  ctypes::ResultTxSearch res;
  res.TotalCount = total;
  for (int64_t i = skip; i < total && i < skip + perPage; ++i) {
    const auto& r = (*results)[i];
    res.Txs.push_back(resultTx(env, r, engine::types::TxHash(r->Tx), prove));
  }
  return res;
}

}  // namespace engine::rpc::core
