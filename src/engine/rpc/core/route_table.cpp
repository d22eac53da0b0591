#include "engine/rpc/core/route_table.h"

#include "engine/rpc/core/routes.h"

namespace engine::rpc::core {

namespace {

using jsonrpc::server::Context;
using jsonrpc::server::NewRPCFunc;
using EnvPtr = std::shared_ptr<const Environment>;
using HexBytes = libs::bytes::HexBytes;

}  // namespace

CallContext CallContextOf(const Context& ctx) { return CallContext{ctx.RemoteAddr(), ctx.CallContext()}; }

jsonrpc::server::FuncMap Routes(EnvPtr env) {
  jsonrpc::server::FuncMap m;
  // Each handler sees the environment and the caller's context first, then its arguments.
  m["health"] = NewRPCFunc(std::function<Result<ctypes::ResultHealth>(Context&)>(
                               [env](Context& c) { return Health(*env, CallContextOf(c)); }),
                           "");
  m["status"] = NewRPCFunc(std::function<Result<ctypes::ResultStatus>(Context&)>(
                               [env](Context& c) { return Status(*env, CallContextOf(c)); }),
                           "");
  m["net_info"] = NewRPCFunc(std::function<Result<ctypes::ResultNetInfo>(Context&)>(
                                 [env](Context& c) { return NetInfo(*env, CallContextOf(c)); }),
                             "");
  m["blockchain"] = NewRPCFunc(
      std::function<Result<ctypes::ResultBlockchainInfo>(Context&, int64_t, int64_t)>(
          [env](Context& c, int64_t minH, int64_t maxH) { return BlockchainInfo(*env, CallContextOf(c), minH, maxH); }),
      "minHeight,maxHeight");
  m["genesis"] = NewRPCFunc(std::function<Result<ctypes::ResultGenesis>(Context&)>(
                                [env](Context& c) { return Genesis(*env, CallContextOf(c)); }),
                            "");
  m["block"] = NewRPCFunc(std::function<Result<ctypes::ResultBlock>(Context&, std::optional<int64_t>)>(
                              [env](Context& c, std::optional<int64_t> h) { return Block(*env, CallContextOf(c), h); }),
                          "height");
  m["block_by_hash"] = NewRPCFunc(std::function<Result<ctypes::ResultBlock>(Context&, platform::Bytes)>(
                                      [env](Context& c, platform::Bytes hash) {
                                        return BlockByHash(*env, CallContextOf(c), hash);
                                      }),
                                  "hash");
  m["block_results"] =
      NewRPCFunc(std::function<Result<ctypes::ResultBlockResults>(Context&, std::optional<int64_t>)>(
                     [env](Context& c, std::optional<int64_t> h) { return BlockResults(*env, CallContextOf(c), h); }),
                 "height");
  m["commit"] = NewRPCFunc(std::function<Result<ctypes::ResultCommit>(Context&, std::optional<int64_t>)>(
                               [env](Context& c, std::optional<int64_t> h) { return Commit(*env, CallContextOf(c), h); }),
                           "height");
  m["tx"] = NewRPCFunc(std::function<Result<ctypes::ResultTx>(Context&, platform::Bytes, bool)>(
                           [env](Context& c, platform::Bytes hash, bool prove) {
                             return Tx(*env, CallContextOf(c), hash, prove);
                           }),
                       "hash,prove");
  m["tx_search"] =
      NewRPCFunc(std::function<Result<ctypes::ResultTxSearch>(Context&, std::string, bool, int64_t, int64_t)>(
                     [env](Context& c, std::string q, bool prove, int64_t page, int64_t perPage) {
                       return TxSearch(*env, CallContextOf(c), q, prove, page, perPage);
                     }),
                 "query,prove,page,per_page");
  m["validators"] =
      NewRPCFunc(std::function<Result<ctypes::ResultValidators>(Context&, std::optional<int64_t>, int64_t, int64_t)>(
                     [env](Context& c, std::optional<int64_t> h, int64_t page, int64_t perPage) {
                       return Validators(*env, CallContextOf(c), h, page, perPage);
                     }),
                 "height,page,per_page");
  m["dump_consensus_state"] = NewRPCFunc(std::function<Result<ctypes::ResultDumpConsensusState>(Context&)>(
                                             [env](Context& c) { return DumpConsensusState(*env, CallContextOf(c)); }),
                                         "");
  m["consensus_state"] = NewRPCFunc(std::function<Result<ctypes::ResultConsensusState>(Context&)>(
                                        [env](Context& c) { return ConsensusState(*env, CallContextOf(c)); }),
                                    "");
  m["consensus_params"] =
      NewRPCFunc(std::function<Result<ctypes::ResultConsensusParams>(Context&, std::optional<int64_t>)>(
                     [env](Context& c, std::optional<int64_t> h) { return ConsensusParams(*env, CallContextOf(c), h); }),
                 "height");
  m["unconfirmed_txs"] = NewRPCFunc(std::function<Result<ctypes::ResultUnconfirmedTxs>(Context&, int64_t)>(
                                        [env](Context& c, int64_t limit) {
                                          return UnconfirmedTxs(*env, CallContextOf(c), limit);
                                        }),
                                    "limit");
  m["num_unconfirmed_txs"] = NewRPCFunc(std::function<Result<ctypes::ResultUnconfirmedTxs>(Context&)>(
                                            [env](Context& c) { return NumUnconfirmedTxs(*env, CallContextOf(c)); }),
                                        "");
  m["broadcast_tx_commit"] =
      NewRPCFunc(std::function<Result<ctypes::ResultBroadcastTxCommit>(Context&, engine::types::Tx)>(
                     [env](Context& c, engine::types::Tx tx) { return BroadcastTxCommit(*env, CallContextOf(c), tx); }),
                 "tx");
  // A commit waits up to its time-out for the block: over a websocket that wait holds no thread.
  m["broadcast_tx_commit"].start = [env](Context& c, jsonrpc::server::Args& args,
                                         std::function<void(Result<jsonrpc::server::RouteResult>)> done) {
    auto& tx = std::any_cast<engine::types::Tx&>(args.at(0));
    StartBroadcastTxCommit(env, CallContextOf(c), tx,
                           [done = std::move(done)](Result<ctypes::ResultBroadcastTxCommit> r) {
                             if (!r) return done(std::unexpected(r.error()));
                             done(jsonrpc::server::detail::MakeRouteResult(std::move(*r)));
                           });
  };
  m["broadcast_tx_sync"] =
      NewRPCFunc(std::function<Result<ctypes::ResultBroadcastTx>(Context&, engine::types::Tx)>(
                     [env](Context& c, engine::types::Tx tx) { return BroadcastTxSync(*env, CallContextOf(c), tx); }),
                 "tx");
  m["broadcast_tx_async"] =
      NewRPCFunc(std::function<Result<ctypes::ResultBroadcastTx>(Context&, engine::types::Tx)>(
                     [env](Context& c, engine::types::Tx tx) { return BroadcastTxAsync(*env, CallContextOf(c), tx); }),
                 "tx");
  m["abci_query"] =
      NewRPCFunc(std::function<Result<ctypes::ResultABCIQuery>(Context&, std::string, HexBytes, int64_t, bool)>(
                     [env](Context& c, std::string path, HexBytes data, int64_t height, bool prove) {
                       return ABCIQuery(*env, CallContextOf(c), path, data, height, prove);
                     }),
                 "path,data,height,prove");
  m["abci_info"] = NewRPCFunc(std::function<Result<ctypes::ResultABCIInfo>(Context&)>(
                                  [env](Context& c) { return ABCIInfo(*env, CallContextOf(c)); }),
                              "");
  m["broadcast_evidence"] =
      NewRPCFunc(std::function<Result<ctypes::ResultBroadcastEvidence>(Context&, engine::types::EvidencePtr)>(
                     [env](Context& c, engine::types::EvidencePtr ev) {
                       return BroadcastEvidence(*env, CallContextOf(c), ev);
                     }),
                 "evidence");
  return m;
}

void AddUnsafeRoutes(jsonrpc::server::FuncMap& m, EnvPtr env) {
  using Strings = std::vector<std::string>;
  m["dial_seeds"] = NewRPCFunc(std::function<Result<ctypes::ResultDialSeeds>(Context&, Strings)>(
                                   [env](Context& c, Strings seeds) {
                                     return UnsafeDialSeeds(*env, CallContextOf(c), seeds);
                                   }),
                               "seeds");
  m["dial_peers"] = NewRPCFunc(std::function<Result<ctypes::ResultDialPeers>(Context&, Strings, bool)>(
                                   [env](Context& c, Strings peers, bool persistent) {
                                     return UnsafeDialPeers(*env, CallContextOf(c), peers, persistent);
                                   }),
                               "peers,persistent");
  m["unsafe_flush_mempool"] = NewRPCFunc(std::function<Result<ctypes::ResultUnsafeFlushMempool>(Context&)>(
                                             [env](Context& c) { return UnsafeFlushMempool(*env, CallContextOf(c)); }),
                                         "");
  m["unsafe_start_cpu_profiler"] =
      NewRPCFunc(std::function<Result<ctypes::ResultUnsafeProfile>(Context&, std::string)>(
                     [env](Context& c, std::string f) { return UnsafeStartCPUProfiler(*env, CallContextOf(c), f); }),
                 "filename");
  m["unsafe_stop_cpu_profiler"] =
      NewRPCFunc(std::function<Result<ctypes::ResultUnsafeProfile>(Context&)>(
                     [env](Context& c) { return UnsafeStopCPUProfiler(*env, CallContextOf(c)); }),
                 "");
  m["unsafe_write_heap_profile"] =
      NewRPCFunc(std::function<Result<ctypes::ResultUnsafeProfile>(Context&, std::string)>(
                     [env](Context& c, std::string f) { return UnsafeWriteHeapProfile(*env, CallContextOf(c), f); }),
                 "filename");
}

}  // namespace engine::rpc::core
