#include "engine/lite/client/provider.h"

#include <fmt/format.h>

#include "engine/lite/errors.h"
#include "engine/rpc/client/http.h"

namespace engine::lite::client {

namespace {

class rpcClient final : public SignStatusClient {
 public:
  explicit rpcClient(std::shared_ptr<engine::rpc::client::baseRPCClient> c) : c_(std::move(c)) {}
  platform::Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height) override { return c_->Block(height); }
  platform::Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> height) override {
    return c_->BlockResults(height);
  }
  platform::Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height) override {
    return c_->Commit(height);
  }
  platform::Result<Ptr<ctypes::ResultStatus>> Status() override { return c_->Status(); }
  platform::Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove) override {
    return c_->Tx(hash, prove);
  }
  platform::Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove, int64_t page,
                                                         int64_t perPage) override {
    return c_->TxSearch(query, prove, page, perPage);
  }
  platform::Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page,
                                                             int64_t perPage) override {
    return c_->Validators(height, page, perPage);
  }

 private:
  std::shared_ptr<engine::rpc::client::baseRPCClient> c_;
};

// The most validators the node's route answers per page.
constexpr int64_t kValidatorsPerPage = 100;

}  // namespace

std::shared_ptr<SignStatusClient> FromRPCClient(std::shared_ptr<engine::rpc::client::baseRPCClient> c) {
  return std::make_shared<rpcClient>(std::move(c));
}

provider::provider(std::string chainID, std::shared_ptr<SignStatusClient> client)
    : logger_(libs::log::NewNopLogger()), chainID_(std::move(chainID)), client_(std::move(client)) {}

std::shared_ptr<provider> NewProvider(std::string chainID, std::shared_ptr<SignStatusClient> client) {
  return std::make_shared<provider>(std::move(chainID), std::move(client));
}

void provider::SetLogger(libs::log::LoggerPtr logger) { logger_ = logger->With({"module", "lite/client"}); }

platform::Result<FullCommit> provider::LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                        int64_t maxHeight) {
  if (chainID != chainID_) return platform::Err(fmt::format("expected chainID {}, got {}", chainID_, chainID));
  if (maxHeight != 0 && maxHeight < minHeight) {
    return platform::Err(fmt::format("need maxHeight == 0 or minHeight <= maxHeight, got min {} and max {}",
                                     minHeight, maxHeight));
  }
  auto commit = fetchLatestCommit(minHeight, maxHeight);
  if (!commit) return std::unexpected(commit.error());
  return fillFullCommit((*commit)->SignedHeader);
}

platform::Result<Ptr<ctypes::ResultCommit>> provider::fetchLatestCommit(int64_t minHeight, int64_t maxHeight) {
  auto status = client_->Status();
  if (!status) return std::unexpected(status.error());
  int64_t latest = (*status)->SyncInfo.LatestBlockHeight;
  if (latest < minHeight) {
    return platform::Err(fmt::format("provider is at {} but require minHeight={}", latest, minHeight));
  }
  if (maxHeight == 0 || maxHeight > latest) maxHeight = latest;
  return client_->Commit(maxHeight);
}

platform::Result<std::shared_ptr<engine::types::ValidatorSet>> provider::ValidatorSet(const std::string& chainID,
                                                                                      int64_t height) {
  return getValidatorSet(chainID, height);
}

platform::Result<std::shared_ptr<engine::types::ValidatorSet>> provider::getValidatorSet(const std::string& chainID,
                                                                                         int64_t height) {
  if (chainID != chainID_) return platform::Err(fmt::format("expected chainID {}, got {}", chainID_, chainID));
  if (height < 1) return platform::Err(fmt::format("expected height >= 1, got height {}", height));
  // Every page of the set: a set larger than one page read from its first page alone would
  // never hash to the header's validators hash.
  std::vector<engine::types::ValidatorPtr> vals;
  for (int64_t page = 1;; ++page) {
    auto res = client_->Validators(height, page, kValidatorsPerPage);
    if (!res) {
      // A full last page is followed by a page the node no longer has: the set is complete.
      if (page > 1 && res.error().Text().find("page should be within") != std::string::npos) break;
      return std::unexpected(errors::ErrUnknownValidators(chainID, height));
    }
    const auto& got = (*res)->Validators;
    vals.insert(vals.end(), got.begin(), got.end());
    if (static_cast<int64_t>(got.size()) < kValidatorsPerPage) break;
  }
  if (vals.empty()) return platform::Err(fmt::format("node answered no validators for height {}", height));
  for (const auto& v : vals) {
    if (!v || !v->PubKey) return platform::Err(fmt::format("node answered a validator without key for height {}", height));
  }
  try {
    return engine::types::ValidatorSet::New(vals);
  } catch (const platform::Panic& e) {
    // Duplicate addresses or powers out of range: not a set, whatever the node says.
    return platform::Err(fmt::format("node answered an invalid validator set for height {}: {}", height, e.what()));
  }
}

platform::Result<FullCommit> provider::fillFullCommit(const engine::types::SignedHeader& sh) {
  if (!sh.Header || !sh.Commit) return platform::Err("node answered a commit without header or commit");
  auto vals = getValidatorSet(chainID_, sh.Header->Height);
  if (!vals) return std::unexpected(vals.error());
  auto next = getValidatorSet(chainID_, sh.Header->Height + 1);
  if (!next) return std::unexpected(next.error());
  return FullCommit{sh, *vals, *next};
}

}  // namespace engine::lite::client
