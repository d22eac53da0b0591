// The provider over a node's RPC: signed headers from the "commit" route, validator sets from
// the "validators" route, read 100 per page. The provider keeps no state of its own; the client
// it asks decides from which threads it may be used.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/lite2/provider/provider.h"
#include "engine/rpc/client/http.h"

namespace engine::lite2::provider::http {

namespace ctypes = ::engine::rpc::core::types;

// The part of the node RPC client that the provider needs (only Commit and Validators are
// called).
class SignStatusClient {
 public:
  virtual ~SignStatusClient() = default;
  virtual platform::Result<std::shared_ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height) = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultBlockResults>> BlockResults(
      std::optional<int64_t> height) = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height) = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultStatus>> Status() = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove) = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove,
                                                                             int64_t page, int64_t perPage) = 0;
  virtual platform::Result<std::shared_ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height,
                                                                                 int64_t page, int64_t perPage) = 0;
};

// The node RPC client as a SignStatusClient; `client` must outlive the result.
std::shared_ptr<SignStatusClient> FromRPCClient(std::shared_ptr<::engine::rpc::client::baseRPCClient> client);

inline constexpr int64_t kValidatorsPerPage = 100;

class http final : public Provider {
 public:
  http(std::string chainID, std::shared_ptr<SignStatusClient> client)
      : chainID_(std::move(chainID)), client_(std::move(client)) {}

  std::string ChainID() const override { return chainID_; }
  // "expected height >= 0, got height %d" for a negative height, the client's error, or
  // "expected chainID %s, got %s" for a header of another chain.
  platform::Result<std::shared_ptr<engine::types::SignedHeader>> SignedHeader(int64_t height) override;
  // Every page of the height's validators in order. A page that comes back exactly full is
  // followed by a request for the next one; when the node answers that request with its
  // page-range error, the list ended on a full page and the set is complete.
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(int64_t height) override;
  std::string String() const override { return "http{" + chainID_ + "}"; }

 private:
  std::string chainID_;
  std::shared_ptr<SignStatusClient> client_;
};

}  // namespace engine::lite2::provider::http
