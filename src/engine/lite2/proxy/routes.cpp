#include "engine/lite2/proxy/proxy.h"

namespace engine::lite2::proxy {

namespace jserver = ::engine::rpc::jsonrpc::server;
namespace ctypes = ::engine::rpc::core::types;
using jserver::Context;
using jserver::NewRPCFunc;
using jserver::NewWSRPCFunc;
using platform::Result;
template <class T>
using Ptr = std::shared_ptr<T>;
using ClientPtr = std::shared_ptr<rpc::Client>;
using OptHeight = std::optional<int64_t>;

jserver::FuncMap RPCRoutes(ClientPtr c) {
  jserver::FuncMap m;
  // Subscriptions, websocket only.
  m["subscribe"] = NewWSRPCFunc(std::function<Result<ctypes::ResultSubscribe>(Context&, std::string)>(
                                    [c](Context& ctx, std::string q) { return c->SubscribeWS(ctx, q); }),
                                "query");
  m["unsubscribe"] = NewWSRPCFunc(std::function<Result<ctypes::ResultUnsubscribe>(Context&, std::string)>(
                                      [c](Context& ctx, std::string q) { return c->UnsubscribeWS(ctx, q); }),
                                  "query");
  m["unsubscribe_all"] = NewWSRPCFunc(std::function<Result<ctypes::ResultUnsubscribe>(Context&)>(
                                          [c](Context& ctx) { return c->UnsubscribeAllWS(ctx); }),
                                      "");

  // Info.
  m["health"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultHealth>>(Context&)>([c](Context&) { return c->Health(); }), "");
  m["status"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultStatus>>(Context&)>([c](Context&) { return c->Status(); }), "");
  m["net_info"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultNetInfo>>(Context&)>([c](Context&) { return c->NetInfo(); }), "");
  m["blockchain"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBlockchainInfo>>(Context&, int64_t, int64_t)>(
                                   [c](Context&, int64_t minH, int64_t maxH) { return c->BlockchainInfo(minH, maxH); }),
                               "minHeight,maxHeight");
  m["genesis"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultGenesis>>(Context&)>([c](Context&) { return c->Genesis(); }), "");
  m["block"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBlock>>(Context&, OptHeight)>(
                              [c](Context&, OptHeight h) { return c->Block(h); }),
                          "height");
  m["block_results"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBlockResults>>(Context&, OptHeight)>(
                                      [c](Context&, OptHeight h) { return c->BlockResults(h); }),
                                  "height");
  m["commit"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultCommit>>(Context&, OptHeight)>(
                               [c](Context&, OptHeight h) { return c->Commit(h); }),
                           "height");
  m["tx"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultTx>>(Context&, platform::Bytes, bool)>(
                           [c](Context&, platform::Bytes hash, bool prove) { return c->Tx(hash, prove); }),
                       "hash,prove");
  m["tx_search"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultTxSearch>>(Context&, std::string, bool, int64_t, int64_t)>(
                     [c](Context&, std::string q, bool prove, int64_t page, int64_t perPage) {
                       return c->TxSearch(q, prove, page, perPage);
                     }),
                 "query,prove,page,per_page");
  m["validators"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultValidators>>(Context&, OptHeight, int64_t, int64_t)>(
                     [c](Context&, OptHeight h, int64_t page, int64_t perPage) {
                       return c->Validators(h, page, perPage);
                     }),
                 "height,page,per_page");
  m["dump_consensus_state"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultDumpConsensusState>>(Context&)>(
                     [c](Context&) { return c->DumpConsensusState(); }),
                 "");
  m["consensus_state"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultConsensusState>>(Context&)>(
                                        [c](Context&) { return c->ConsensusState(); }),
                                    "");
  m["consensus_params"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultConsensusParams>>(Context&, OptHeight)>(
                                         [c](Context&, OptHeight h) { return c->ConsensusParams(h); }),
                                     "height");
  m["unconfirmed_txs"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultUnconfirmedTxs>>(Context&, int64_t)>(
                                        [c](Context&, int64_t limit) { return c->UnconfirmedTxs(limit); }),
                                    "limit");
  m["num_unconfirmed_txs"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultUnconfirmedTxs>>(Context&)>(
                                            [c](Context&) { return c->NumUnconfirmedTxs(); }),
                                        "");

  // Transactions.
  m["broadcast_tx_commit"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBroadcastTxCommit>>(Context&, engine::types::Tx)>(
                     [c](Context&, engine::types::Tx tx) { return c->BroadcastTxCommit(tx); }),
                 "tx");
  m["broadcast_tx_sync"] = NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBroadcastTx>>(Context&, engine::types::Tx)>(
                                          [c](Context&, engine::types::Tx tx) { return c->BroadcastTxSync(tx); }),
                                      "tx");
  m["broadcast_tx_async"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBroadcastTx>>(Context&, engine::types::Tx)>(
                     [c](Context&, engine::types::Tx tx) { return c->BroadcastTxAsync(tx); }),
                 "tx");

  // Application queries: the route's four arguments, as the node names them, become the query
  // and its options, so a caller can ask for a proof at a height through the proxy.
  m["abci_query"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultABCIQuery>>(Context&, std::string, libs::bytes::HexBytes, int64_t,
                                                         bool)>(
          [c](Context&, std::string path, libs::bytes::HexBytes data, int64_t height, bool prove) {
            return c->ABCIQueryWithOptions(path, data, rpc::ABCIQueryOptions{height, prove});
          }),
      "path,data,height,prove");
  m["abci_info"] = NewRPCFunc(
      std::function<Result<Ptr<ctypes::ResultABCIInfo>>(Context&)>([c](Context&) { return c->ABCIInfo(); }), "");

  // Evidence.
  m["broadcast_evidence"] =
      NewRPCFunc(std::function<Result<Ptr<ctypes::ResultBroadcastEvidence>>(Context&, engine::types::EvidencePtr)>(
                     [c](Context&, engine::types::EvidencePtr ev) { return c->BroadcastEvidence(ev); }),
                 "evidence");
  return m;
}

}  // namespace engine::lite2::proxy
