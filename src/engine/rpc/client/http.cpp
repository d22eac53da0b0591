#include "engine/rpc/client/http.h"

#include <fmt/format.h>

#include "engine/rpc/jsonrpc/client/ws_client.h"
#include "engine/rpc/jsonrpc/types/param.h"
#include "platform/amino/codec.h"
#include "platform/concurrency/select.h"

namespace engine::rpc::client {

namespace jclient = engine::rpc::jsonrpc::client;
namespace jtypes = engine::rpc::jsonrpc::types;
using jtypes::Param;
using jtypes::ParamMap;

template <class R>
Result<Ptr<R>> baseRPCClient::call(std::string_view method, const ParamMap& params, std::string_view wrap) {
  auto rec = std::make_shared<R>();
  auto r = caller_->Call(method, params, [rec](const platform::amino::Codec& c, std::string_view json) {
    return c.UnmarshalJSON(json, *rec);
  });
  if (!r) return platform::Err(fmt::format("{}: {}", wrap, r.error().Text()));
  remember(rec);
  return rec;
}

Result<Ptr<ctypes::ResultStatus>> baseRPCClient::Status() {
  return call<ctypes::ResultStatus>("status", {}, "Status");
}
Result<Ptr<ctypes::ResultABCIInfo>> baseRPCClient::ABCIInfo() {
  return call<ctypes::ResultABCIInfo>("abci_info", {}, "ABCIInfo");
}
Result<Ptr<ctypes::ResultABCIQuery>> baseRPCClient::ABCIQuery(const std::string& path,
                                                              const libs::bytes::HexBytes& data) {
  return ABCIQueryWithOptions(path, data, DefaultABCIQueryOptions);
}
Result<Ptr<ctypes::ResultABCIQuery>> baseRPCClient::ABCIQueryWithOptions(const std::string& path,
                                                                         const libs::bytes::HexBytes& data,
                                                                         ABCIQueryOptions opts) {
  return call<ctypes::ResultABCIQuery>(
      "abci_query",
      {{"path", Param(path)}, {"data", Param(data)}, {"height", Param(opts.Height)}, {"prove", Param(opts.Prove)}},
      "ABCIQuery");
}
Result<Ptr<ctypes::ResultBroadcastTxCommit>> baseRPCClient::BroadcastTxCommit(const engine::types::Tx& tx) {
  return call<ctypes::ResultBroadcastTxCommit>("broadcast_tx_commit", {{"tx", Param(tx)}}, "broadcast_tx_commit");
}
Result<Ptr<ctypes::ResultBroadcastTx>> baseRPCClient::BroadcastTxAsync(const engine::types::Tx& tx) {
  return call<ctypes::ResultBroadcastTx>("broadcast_tx_async", {{"tx", Param(tx)}}, "broadcast_tx_async");
}
Result<Ptr<ctypes::ResultBroadcastTx>> baseRPCClient::BroadcastTxSync(const engine::types::Tx& tx) {
  return call<ctypes::ResultBroadcastTx>("broadcast_tx_sync", {{"tx", Param(tx)}}, "broadcast_tx_sync");
}
Result<Ptr<ctypes::ResultUnconfirmedTxs>> baseRPCClient::UnconfirmedTxs(int64_t limit) {
  return call<ctypes::ResultUnconfirmedTxs>("unconfirmed_txs", {{"limit", Param(limit)}}, "unconfirmed_txs");
}
Result<Ptr<ctypes::ResultUnconfirmedTxs>> baseRPCClient::NumUnconfirmedTxs() {
  return call<ctypes::ResultUnconfirmedTxs>("num_unconfirmed_txs", {}, "num_unconfirmed_txs");
}
Result<Ptr<ctypes::ResultNetInfo>> baseRPCClient::NetInfo() {
  return call<ctypes::ResultNetInfo>("net_info", {}, "NetInfo");
}
Result<Ptr<ctypes::ResultDumpConsensusState>> baseRPCClient::DumpConsensusState() {
  return call<ctypes::ResultDumpConsensusState>("dump_consensus_state", {}, "DumpConsensusState");
}
Result<Ptr<ctypes::ResultConsensusState>> baseRPCClient::ConsensusState() {
  return call<ctypes::ResultConsensusState>("consensus_state", {}, "ConsensusState");
}
Result<Ptr<ctypes::ResultConsensusParams>> baseRPCClient::ConsensusParams(std::optional<int64_t> height) {
  return call<ctypes::ResultConsensusParams>("consensus_params", {{"height", Param(height)}}, "ConsensusParams");
}
Result<Ptr<ctypes::ResultHealth>> baseRPCClient::Health() {
  return call<ctypes::ResultHealth>("health", {}, "Health");
}
Result<Ptr<ctypes::ResultBlockchainInfo>> baseRPCClient::BlockchainInfo(int64_t minHeight, int64_t maxHeight) {
  return call<ctypes::ResultBlockchainInfo>(
      "blockchain", {{"minHeight", Param(minHeight)}, {"maxHeight", Param(maxHeight)}}, "BlockchainInfo");
}
Result<Ptr<ctypes::ResultGenesis>> baseRPCClient::Genesis() {
  return call<ctypes::ResultGenesis>("genesis", {}, "Genesis");
}
Result<Ptr<ctypes::ResultBlock>> baseRPCClient::Block(std::optional<int64_t> height) {
  return call<ctypes::ResultBlock>("block", {{"height", Param(height)}}, "Block");
}
Result<Ptr<ctypes::ResultBlockResults>> baseRPCClient::BlockResults(std::optional<int64_t> height) {
  return call<ctypes::ResultBlockResults>("block_results", {{"height", Param(height)}}, "Block Result");
}
Result<Ptr<ctypes::ResultCommit>> baseRPCClient::Commit(std::optional<int64_t> height) {
  return call<ctypes::ResultCommit>("commit", {{"height", Param(height)}}, "Commit");
}
Result<Ptr<ctypes::ResultTx>> baseRPCClient::Tx(const platform::Bytes& hash, bool prove) {
  return call<ctypes::ResultTx>("tx", {{"hash", Param(hash)}, {"prove", Param(prove)}}, "Tx");
}
Result<Ptr<ctypes::ResultTxSearch>> baseRPCClient::TxSearch(const std::string& query, bool prove, int64_t page,
                                                             int64_t perPage) {
  return call<ctypes::ResultTxSearch>(
      "tx_search",
      {{"query", Param(query)}, {"prove", Param(prove)}, {"page", Param(page)}, {"per_page", Param(perPage)}},
      "TxSearch");
}
Result<Ptr<ctypes::ResultValidators>> baseRPCClient::Validators(std::optional<int64_t> height, int64_t page,
                                                                int64_t perPage) {
  return call<ctypes::ResultValidators>(
      "validators", {{"height", Param(height)}, {"page", Param(page)}, {"per_page", Param(perPage)}}, "Validators");
}
Result<Ptr<ctypes::ResultBroadcastEvidence>> baseRPCClient::BroadcastEvidence(const engine::types::EvidencePtr& ev) {
  return call<ctypes::ResultBroadcastEvidence>("broadcast_evidence", {{"evidence", Param(ev)}}, "BroadcastEvidence");
}

BatchHTTP::BatchHTTP(std::unique_ptr<jclient::JSONRPCRequestBatch> batch)
    : baseRPCClient(batch.get()), batch_(std::move(batch)) {}

void BatchHTTP::remember(std::shared_ptr<void> r) {
  std::lock_guard l(mu_);
  records_.push_back(std::move(r));
}

Result<std::vector<std::shared_ptr<void>>> BatchHTTP::Send() {
  std::vector<std::shared_ptr<void>> records;
  {
    std::lock_guard l(mu_);
    records.swap(records_);
  }
  if (auto r = batch_->Send(); !r) return std::unexpected(r.error());
  return records;
}

size_t BatchHTTP::Clear() {
  std::lock_guard l(mu_);
  records_.clear();
  return batch_->Clear();
}

size_t BatchHTTP::Count() { return batch_->Count(); }

Result<std::unique_ptr<HTTP>> HTTP::New(const std::string& remote, const std::string& wsEndpoint) {
  auto hc = jclient::DefaultHTTPClient(remote);
  if (!hc) return std::unexpected(hc.error());
  return NewWithClient(remote, wsEndpoint, *hc);
}

Result<std::unique_ptr<HTTP>> HTTP::NewWithClient(const std::string& remote, const std::string& wsEndpoint,
                                                  std::shared_ptr<platform::http::Client> client) {
  return Make(remote, wsEndpoint, std::move(client), nullptr);
}

Result<std::unique_ptr<HTTP>> HTTP::NewWithCaller(const std::string& remote, const std::string& wsEndpoint,
                                                  std::shared_ptr<platform::http::Client> client,
                                                  std::shared_ptr<jclient::JSONRPCCaller> caller) {
  if (!caller) throw platform::Panic("nil caller provided");
  return Make(remote, wsEndpoint, std::move(client), std::move(caller));
}

Result<std::unique_ptr<HTTP>> HTTP::Make(const std::string& remote, const std::string& wsEndpoint,
                                         std::shared_ptr<platform::http::Client> client,
                                         std::shared_ptr<jclient::JSONRPCCaller> caller) {
  if (!client) throw platform::Panic("nil http.Client provided");
  auto rpc = jclient::JSONRPCClient::NewWithHTTPClient(remote, std::move(client));
  if (!rpc) return std::unexpected(rpc.error());
  auto cdc = std::make_shared<platform::amino::Codec>();
  ctypes::RegisterAmino(*cdc);
  (*rpc)->SetCodec(cdc);
  return std::unique_ptr<HTTP>(new HTTP(remote, std::move(*rpc), cdc, wsEndpoint, std::move(caller)));
}

HTTP::HTTP(std::string remote, std::unique_ptr<jclient::JSONRPCClient> rpc,
           std::shared_ptr<const platform::amino::Codec> cdc, std::string endpoint,
           std::shared_ptr<jclient::JSONRPCCaller> caller)
    : baseRPCClient(caller ? caller.get() : rpc.get()),
      caller_(std::move(caller)),
      remote_(std::move(remote)),
      rpc_(std::move(rpc)),
      events_(std::make_unique<WSEvents>(std::move(cdc), remote_, std::move(endpoint))) {}

std::unique_ptr<BatchHTTP> HTTP::NewBatch() { return std::make_unique<BatchHTTP>(rpc_->NewRequestBatch()); }

// Events.

WSEvents::WSEvents(std::shared_ptr<const platform::amino::Codec> cdc, std::string remote, std::string endpoint)
    : BaseService(nullptr, "WSEvents"), cdc_(std::move(cdc)), remote_(std::move(remote)), endpoint_(std::move(endpoint)) {}

WSEvents::~WSEvents() { (void)Stop(); }

platform::Result<void> WSEvents::OnStart() {
  auto ws = jclient::WSClient::New(remote_, endpoint_, {jclient::OnReconnect([this] {
                                     redoSubscriptionsAfter(std::chrono::milliseconds(0));
                                   })});
  if (!ws) return std::unexpected(ws.error());
  (*ws)->SetCodec(cdc_);
  (*ws)->SetLogger(Logger());
  if (auto s = (*ws)->Start(); !s) return s;
  ws_ = std::move(*ws);
  quit_ = platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  listener_ = std::thread([this] { eventListener(); });
  return {};
}

void WSEvents::OnStop() {
  quit_.Close();
  if (ws_) (void)ws_->Stop();  // closes the responses, which ends the listener
  if (listener_.joinable()) listener_.join();
}

Result<platform::concurrency::Chan<ctypes::ResultEvent>> WSEvents::Subscribe(
    const platform::concurrency::Context& ctx, const std::string&, const std::string& query,
    std::optional<int> outCapacity) {
  if (!ws_) return platform::Err("subscription requires a started client");
  if (auto r = ws_->Call(ctx, "subscribe", {{"query", jtypes::Param(query)}}); !r) return std::unexpected(r.error());
  auto ch = platform::concurrency::Chan<ctypes::ResultEvent>::Make(static_cast<size_t>(outCapacity.value_or(1)));
  std::unique_lock l(mtx_);
  subscriptions_[query] = ch;
  return ch;
}

Result<void> WSEvents::Unsubscribe(const platform::concurrency::Context& ctx, const std::string&,
                                   const std::string& query) {
  if (!ws_) return platform::Err("subscription requires a started client");
  if (auto r = ws_->Call(ctx, "unsubscribe", {{"query", jtypes::Param(query)}}); !r) return r;
  std::unique_lock l(mtx_);
  subscriptions_.erase(query);
  return {};
}

Result<void> WSEvents::UnsubscribeAll(const platform::concurrency::Context& ctx, const std::string&) {
  if (!ws_) return platform::Err("subscription requires a started client");
  if (auto r = ws_->Call(ctx, "unsubscribe_all", {}); !r) return r;
  std::unique_lock l(mtx_);
  subscriptions_.clear();
  return {};
}

void WSEvents::redoSubscriptionsAfter(std::chrono::milliseconds d) {
  if (d.count() > 0) {
    bool quit = false;
    platform::concurrency::Select()
        .Recv(quit_, [&](platform::concurrency::Empty, bool) { quit = true; })
        .Timeout(d, [] {})
        .Run();
    if (quit) return;
  }
  std::shared_lock l(mtx_);
  for (const auto& [query, ch] : subscriptions_) {
    if (auto r = ws_->Call(platform::concurrency::Background(), "subscribe", {{"query", jtypes::Param(query)}}); !r) {
      Logger()->Error("Failed to resubscribe", {"err", r.error().Text()});
    }
  }
}

void WSEvents::eventListener() {
  for (;;) {
    std::optional<jtypes::RPCResponse> res;
    bool quit = false;
    platform::concurrency::Select()
        .Recv(ws_->ResponsesCh(),
              [&](jtypes::RPCResponse r, bool ok) {
                if (ok) res = std::move(r);
                else quit = true;
              })
        .Recv(quit_, [&](platform::concurrency::Empty, bool) { quit = true; })
        .Run();
    if (quit) return;
    if (res->Error) {
      std::string text = res->Error->Error();
      Logger()->Error("WS error", {"err", text});
      // The server's report of an ended subscription: subscribe again a second later, unless
      // the server only said that the query was already subscribed.
      if (text.find("already subscribed") == std::string::npos) {
        redoSubscriptionsAfter(std::chrono::seconds(1));
      }
      continue;
    }
    ctypes::ResultEvent ev;
    if (auto d = cdc_->UnmarshalJSON(res->Result, ev); !d) {
      Logger()->Error("failed to unmarshal response", {"err", d.error().Text()});
      continue;
    }
    std::shared_lock l(mtx_);
    auto it = subscriptions_.find(ev.Query);
    if (it == subscriptions_.end()) continue;
    auto& out = it->second;
    if (out.Cap() == 0) {
      // An unbuffered subscriber must take each event; a stop ends the wait.
      platform::concurrency::Select()
          .Send(out, ev, [] {})
          .Recv(quit_, [](platform::concurrency::Empty, bool) {})
          .Run();
    } else if (!out.TrySend(ev)) {
      Logger()->Error("wanted to publish ResultEvent, but out channel is full", {"query", ev.Query});
    }
  }
}

Result<void> DefaultWaitStrategy(int64_t delta) {
  if (delta > 10) return platform::Err(fmt::format("waiting for {} blocks... aborting", delta));
  if (delta > 0) std::this_thread::sleep_for(std::chrono::seconds(delta - 1) + std::chrono::milliseconds(500));
  return {};
}

Result<void> WaitForHeight(baseRPCClient& c, int64_t h, Waiter waiter) {
  if (!waiter) waiter = DefaultWaitStrategy;
  int64_t delta = 1;
  while (delta > 0) {
    auto s = c.Status();
    if (!s) return std::unexpected(s.error());
    delta = h - (*s)->SyncInfo.LatestBlockHeight;
    if (auto w = waiter(delta); !w) return w;
  }
  return {};
}

}  // namespace engine::rpc::client
