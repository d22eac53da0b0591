// The light client's source of new full commits and validator sets: a running node, reached
// through its RPC. Nothing is kept between calls; every answer comes fresh from the node.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/lite/provider.h"
#include "engine/rpc/core/types/responses.h"

namespace engine::rpc::client {
class baseRPCClient;
}

namespace engine::lite::client {

template <class T>
using Ptr = std::shared_ptr<T>;
namespace ctypes = engine::rpc::core::types;

// The node RPC calls a source may use; each may be called from several threads at once.
class SignStatusClient {
 public:
  virtual ~SignStatusClient() = default;
  virtual platform::Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height) = 0;
  virtual platform::Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> height) = 0;
  virtual platform::Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height) = 0;
  virtual platform::Result<Ptr<ctypes::ResultStatus>> Status() = 0;
  virtual platform::Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove) = 0;
  virtual platform::Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove, int64_t page,
                                                                 int64_t perPage) = 0;
  virtual platform::Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page,
                                                                     int64_t perPage) = 0;
};

// The calls of a node RPC client (which must outlive the result) as a SignStatusClient.
std::shared_ptr<SignStatusClient> FromRPCClient(std::shared_ptr<engine::rpc::client::baseRPCClient> c);

class provider final : public Provider {
 public:
  provider(std::string chainID, std::shared_ptr<SignStatusClient> client);

  // Keeps `logger` extended with "module" "lite/client".
  void SetLogger(libs::log::LoggerPtr logger) override;
  // The node's commit of the greatest height in [minHeight, maxHeight] (maxHeight 0: the
  // latest) with the sets of that height and the next. Errors: "expected chainID %s, got %s",
  // "need maxHeight == 0 or minHeight <= maxHeight, got min %v and max %v", "provider is at %v
  // but require minHeight=%v", the node call's failure, or ErrUnknownValidators for a set.
  platform::Result<FullCommit> LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                int64_t maxHeight) override;
  // "expected chainID %s, got %s", "expected height >= 1, got height %v"; any failure of the
  // node call is ErrUnknownValidators.
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(const std::string& chainID,
                                                                              int64_t height) override;
  SignStatusClient& StatusClient() { return *client_; }

 private:
  platform::Result<Ptr<ctypes::ResultCommit>> fetchLatestCommit(int64_t minHeight, int64_t maxHeight);
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> getValidatorSet(const std::string& chainID,
                                                                                 int64_t height);
  platform::Result<FullCommit> fillFullCommit(const engine::types::SignedHeader& sh);

  libs::log::LoggerPtr logger_;
  std::string chainID_;
  std::shared_ptr<SignStatusClient> client_;
};

std::shared_ptr<provider> NewProvider(std::string chainID, std::shared_ptr<SignStatusClient> client);

}  // namespace engine::lite::client
