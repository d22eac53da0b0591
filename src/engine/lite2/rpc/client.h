// The verifying RPC client: stands between a caller and a node's RPC. Most operations pass
// straight through; application queries (their Merkle proof against the application hash of
// the header one above the answer's height), blocks, block-meta lists, commits and
// transactions asked for with a proof are checked against headers the light client trusts
// before they are given back.
//
// The websocket handlers keep each proxy connection's subscriptions apart: the node is
// subscribed once per query, its events go to every connection that subscribed to that query,
// and a connection that unsubscribes or goes away drops only its own subscriptions; the node
// subscription ends with its last subscriber. One forwarding thread per subscribed query, owned
// by this client and joined at Stop.
//
// Threads: every operation may be called from many threads at once (the proxy serves requests
// in parallel). Bringing the light client up to a height is done by one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/crypto/merkle/proof.h"
#include "engine/libs/service/service.h"
#include "engine/lite2/client.h"
#include "engine/rpc/client/http.h"
#include "engine/rpc/jsonrpc/types/types.h"
#include "platform/concurrency/chan.h"

namespace engine::lite2::rpc {

namespace ctypes = ::engine::rpc::core::types;
using NodeClient = ::engine::rpc::client::HTTP;
using ::engine::rpc::client::ABCIQueryOptions;
using ::engine::rpc::client::DefaultABCIQueryOptions;
using RPCContext = ::engine::rpc::jsonrpc::types::Context;
template <class T>
using Ptr = std::shared_ptr<T>;
using platform::Result;

class Client final : public libs::service::BaseService {
 public:
  // Not started; starting it starts `next` when that is not running yet.
  Client(std::shared_ptr<NodeClient> next, std::shared_ptr<lite2::Client> lc);
  ~Client() override;

  platform::Result<void> OnStart() override;
  void OnStop() override;

  // Adds a proof kind for application queries; a kind already known raises "already
  // registered for type <kind>". Call before the client is shared.
  void RegisterOpDecoder(const std::string& type, engine::crypto::merkle::OpDecoder decoder);

  // Passed through.
  Result<Ptr<ctypes::ResultStatus>> Status() { return next_->Status(); }
  Result<Ptr<ctypes::ResultABCIInfo>> ABCIInfo() { return next_->ABCIInfo(); }
  Result<Ptr<ctypes::ResultNetInfo>> NetInfo() { return next_->NetInfo(); }
  Result<Ptr<ctypes::ResultDumpConsensusState>> DumpConsensusState() { return next_->DumpConsensusState(); }
  Result<Ptr<ctypes::ResultConsensusState>> ConsensusState() { return next_->ConsensusState(); }
  Result<Ptr<ctypes::ResultHealth>> Health() { return next_->Health(); }
  Result<Ptr<ctypes::ResultGenesis>> Genesis() { return next_->Genesis(); }
  Result<Ptr<ctypes::ResultUnconfirmedTxs>> NumUnconfirmedTxs() { return next_->NumUnconfirmedTxs(); }
  Result<Ptr<ctypes::ResultBroadcastTxCommit>> BroadcastTxCommit(const engine::types::Tx& tx) {
    return next_->BroadcastTxCommit(tx);
  }
  Result<Ptr<ctypes::ResultBroadcastTx>> BroadcastTxAsync(const engine::types::Tx& tx) {
    return next_->BroadcastTxAsync(tx);
  }
  Result<Ptr<ctypes::ResultBroadcastTx>> BroadcastTxSync(const engine::types::Tx& tx) {
    return next_->BroadcastTxSync(tx);
  }
  Result<Ptr<ctypes::ResultUnconfirmedTxs>> UnconfirmedTxs(int64_t limit) { return next_->UnconfirmedTxs(limit); }
  Result<Ptr<ctypes::ResultConsensusParams>> ConsensusParams(std::optional<int64_t> height) {
    return next_->ConsensusParams(height);
  }
  Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> height) {
    return next_->BlockResults(height);
  }
  // Proofs and validator sets of these two are not checked.
  Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove, int64_t page, int64_t perPage) {
    return next_->TxSearch(query, prove, page, perPage);
  }
  Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page, int64_t perPage) {
    return next_->Validators(height, page, perPage);
  }
  Result<Ptr<ctypes::ResultBroadcastEvidence>> BroadcastEvidence(const engine::types::EvidencePtr& ev) {
    return next_->BroadcastEvidence(ev);
  }

  // Verified.
  // ABCIQueryWithOptions with the default options (height 0, no proof asked for).
  Result<Ptr<ctypes::ResultABCIQuery>> ABCIQuery(const std::string& path, const libs::bytes::HexBytes& data);
  // The answer's proof must prove its value under /<store>/<key> (or the key's absence) against
  // the application hash of the trusted header at the answer's height + 1: "err response code:
  // %v", "empty tree", "negative or zero height", the path's format error, "verify value proof:
  // ...", "verify absence proof: ...", or the light client's error.
  Result<Ptr<ctypes::ResultABCIQuery>> ABCIQueryWithOptions(const std::string& path,
                                                            const libs::bytes::HexBytes& data,
                                                            ABCIQueryOptions opts);
  // "BlockID %X does not match with Block %X", "Block#Header %X does not match with trusted
  // header %X".
  Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height);
  // "invalid BlockMeta: ...", "BlockMeta#Header %X does not match with trusted header %X".
  Result<Ptr<ctypes::ResultBlockchainInfo>> BlockchainInfo(int64_t minHeight, int64_t maxHeight);
  // "header %X does not match with trusted header %X".
  Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height);
  // With prove: "invalid ResultTx: ..." for a height of 0 or less, then the proof against the
  // trusted header's data hash. Without prove: the node's answer unchecked.
  Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove);

  // The websocket routes' handlers. The subscriber is the call's remote address.
  Result<ctypes::ResultSubscribe> SubscribeWS(RPCContext& ctx, const std::string& query);
  Result<ctypes::ResultUnsubscribe> UnsubscribeWS(RPCContext& ctx, const std::string& query);
  Result<ctypes::ResultUnsubscribe> UnsubscribeAllWS(RPCContext& ctx);
  // Drops every subscription of the address (a closed connection); "subscription not found"
  // when it had none.
  Result<void> UnsubscribeAll(const std::string& subscriber);

  // How many proxy connections receive the query's events (0 when the node is not subscribed
  // to it), for diagnostics.
  size_t Subscribers(const std::string& query);

  lite2::Client& LightClient() { return *lc_; }

 private:
  // One node subscription and the proxy connections that receive its events.
  struct Hub {
    std::string query;
    platform::concurrency::Chan<ctypes::ResultEvent> events;
    platform::concurrency::Chan<platform::concurrency::Empty> quit;
    std::map<std::string, RPCContext> subscribers;  // by remote address; guarded by subsMu_
    std::thread forwarder;
  };

  // The trusted header of `height`, verifying up to it first when it is above the newest
  // trusted one.
  Result<SignedHeaderPtr> updateLiteClientIfNeededTo(int64_t height);
  // The header of a height below the newest trusted one that the store does not hold (skipping
  // verification leaves such gaps): linked by block hashes down from the nearest stored
  // trusted header above it.
  Result<SignedHeaderPtr> linkedHeader(int64_t height, const platform::gotext::Time& now);
  void forward(Hub* hub);
  // Ends the node subscription of a hub taken out of the map and joins its thread.
  Result<void> closeHub(std::unique_ptr<Hub> hub);

  std::shared_ptr<NodeClient> next_;
  std::shared_ptr<lite2::Client> lc_;
  engine::crypto::merkle::ProofRuntime prt_;
  std::mutex updateMu_;  // one caller at a time moves the light client forward

  std::mutex subsMu_;
  std::map<std::string, std::unique_ptr<Hub>> hubs_;  // by query; guarded by subsMu_
};

// Store name of a query path "/store/<storeName>/key": "expected path to start with /" or
// "expected format like /store/<storeName>/key".
Result<std::string> parseQueryStorePath(const std::string& path);

}  // namespace engine::lite2::rpc
