// The handlers of the engine's RPC routes. Each reads the node's Environment, takes its
// arguments already decoded, and returns one result record or an error whose text the server
// sends as the JSON-RPC error's data. Handlers run on the server's request threads, several at
// once; they change nothing but the mempool (broadcasts), the evidence pool and subscriptions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rpc/core/env.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/types/evidence.h"
#include "engine/types/tx.h"

namespace engine::rpc::core {

namespace ctypes = engine::rpc::core::types;
using platform::Result;

// Node, block, validator and consensus routes.
Result<ctypes::ResultHealth> Health(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultStatus> Status(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultNetInfo> NetInfo(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultGenesis> Genesis(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultBlockchainInfo> BlockchainInfo(const Environment& env, const CallContext& ctx,
                                                    int64_t minHeight, int64_t maxHeight);
Result<ctypes::ResultBlock> Block(const Environment& env, const CallContext& ctx, std::optional<int64_t> height);
Result<ctypes::ResultBlock> BlockByHash(const Environment& env, const CallContext& ctx, platform::ByteView hash);
Result<ctypes::ResultBlockResults> BlockResults(const Environment& env, const CallContext& ctx,
                                                std::optional<int64_t> height);
Result<ctypes::ResultCommit> Commit(const Environment& env, const CallContext& ctx, std::optional<int64_t> height);
Result<ctypes::ResultValidators> Validators(const Environment& env, const CallContext& ctx,
                                            std::optional<int64_t> height, int64_t page, int64_t perPage);
Result<ctypes::ResultConsensusParams> ConsensusParams(const Environment& env, const CallContext& ctx,
                                                      std::optional<int64_t> height);
Result<ctypes::ResultDumpConsensusState> DumpConsensusState(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultConsensusState> ConsensusState(const Environment& env, const CallContext& ctx);

// Transaction routes.
Result<ctypes::ResultBroadcastTx> BroadcastTxAsync(const Environment& env, const CallContext& ctx,
                                                   const engine::types::Tx& tx);
Result<ctypes::ResultBroadcastTx> BroadcastTxSync(const Environment& env, const CallContext& ctx,
                                                  const engine::types::Tx& tx);
Result<ctypes::ResultBroadcastTxCommit> BroadcastTxCommit(const Environment& env, const CallContext& ctx,
                                                          const engine::types::Tx& tx);
// BroadcastTxCommit for a caller that must not hold a thread while the transaction waits for its
// block (up to the commit time-out): subscribes and checks on the calling thread, then waits on
// the shared network pool and calls `done` once with what BroadcastTxCommit would return, from
// any thread, possibly before this returns.
void StartBroadcastTxCommit(std::shared_ptr<const Environment> env, const CallContext& ctx,
                            const engine::types::Tx& tx,
                            std::function<void(Result<ctypes::ResultBroadcastTxCommit>)> done);
Result<ctypes::ResultUnconfirmedTxs> UnconfirmedTxs(const Environment& env, const CallContext& ctx, int64_t limit);
Result<ctypes::ResultUnconfirmedTxs> NumUnconfirmedTxs(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultTx> Tx(const Environment& env, const CallContext& ctx, platform::ByteView hash, bool prove);
Result<ctypes::ResultTxSearch> TxSearch(const Environment& env, const CallContext& ctx, const std::string& query,
                                        bool prove, int64_t page, int64_t perPage);

// Application and evidence routes.
Result<ctypes::ResultABCIQuery> ABCIQuery(const Environment& env, const CallContext& ctx, const std::string& path,
                                          platform::ByteView data, int64_t height, bool prove);
Result<ctypes::ResultABCIInfo> ABCIInfo(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultBroadcastEvidence> BroadcastEvidence(const Environment& env, const CallContext& ctx,
                                                          const engine::types::EvidencePtr& evidence);

// Operator routes (mounted only when the configuration allows unsafe routes). Dialing hands the
// addresses to the switch, which checks them all before it dials any; profiles are written
// into env.DataDir under a plain file name (one with "/" or ".." is refused). The CPU profiler
// is one per process: a second start fails until a stop.
Result<ctypes::ResultDialSeeds> UnsafeDialSeeds(const Environment& env, const CallContext& ctx,
                                                const std::vector<std::string>& seeds);
Result<ctypes::ResultDialPeers> UnsafeDialPeers(const Environment& env, const CallContext& ctx,
                                                const std::vector<std::string>& peers, bool persistent);
Result<ctypes::ResultUnsafeFlushMempool> UnsafeFlushMempool(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultUnsafeProfile> UnsafeStartCPUProfiler(const Environment& env, const CallContext& ctx,
                                                           const std::string& filename);
Result<ctypes::ResultUnsafeProfile> UnsafeStopCPUProfiler(const Environment& env, const CallContext& ctx);
Result<ctypes::ResultUnsafeProfile> UnsafeWriteHeapProfile(const Environment& env, const CallContext& ctx,
                                                           const std::string& filename);

// The block metas of heights maxHeight down to minHeight after the bounds are adjusted against
// `height` with at most `limit` entries: the (minHeight, maxHeight) pair or the bound errors.
Result<std::pair<int64_t, int64_t>> filterMinMax(int64_t height, int64_t minHeight, int64_t maxHeight,
                                                 int64_t limit);

}  // namespace engine::rpc::core
