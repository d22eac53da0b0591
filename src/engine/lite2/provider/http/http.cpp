#include "engine/lite2/provider/http/http.h"

#include <fmt/format.h>

namespace engine::lite2::provider::http {

using platform::Err;
using platform::Result;
template <class T>
using Ptr = std::shared_ptr<T>;

namespace {

class rpcSignStatusClient final : public SignStatusClient {
 public:
  explicit rpcSignStatusClient(std::shared_ptr<::engine::rpc::client::baseRPCClient> c) : c_(std::move(c)) {}
  Result<Ptr<ctypes::ResultBlock>> Block(std::optional<int64_t> height) override { return c_->Block(height); }
  Result<Ptr<ctypes::ResultBlockResults>> BlockResults(std::optional<int64_t> height) override {
    return c_->BlockResults(height);
  }
  Result<Ptr<ctypes::ResultCommit>> Commit(std::optional<int64_t> height) override { return c_->Commit(height); }
  Result<Ptr<ctypes::ResultStatus>> Status() override { return c_->Status(); }
  Result<Ptr<ctypes::ResultTx>> Tx(const platform::Bytes& hash, bool prove) override { return c_->Tx(hash, prove); }
  Result<Ptr<ctypes::ResultTxSearch>> TxSearch(const std::string& query, bool prove, int64_t page,
                                               int64_t perPage) override {
    return c_->TxSearch(query, prove, page, perPage);
  }
  Result<Ptr<ctypes::ResultValidators>> Validators(std::optional<int64_t> height, int64_t page,
                                                   int64_t perPage) override {
    return c_->Validators(height, page, perPage);
  }

 private:
  std::shared_ptr<::engine::rpc::client::baseRPCClient> c_;
};

Result<std::optional<int64_t>> nodeHeight(int64_t height) {
  if (height < 0) return Err(fmt::format("expected height >= 0, got height {}", height));
  if (height == 0) return std::optional<int64_t>();
  return std::optional<int64_t>(height);
}

// The node's refusal of a page past the last one.
bool isPageRangeError(const platform::Error& e) {
  return e.Text().find("page should be within [") != std::string::npos;
}

}  // namespace

std::shared_ptr<SignStatusClient> FromRPCClient(std::shared_ptr<::engine::rpc::client::baseRPCClient> client) {
  return std::make_shared<rpcSignStatusClient>(std::move(client));
}

Result<Ptr<engine::types::SignedHeader>> http::SignedHeader(int64_t height) {
  auto h = nodeHeight(height);
  if (!h) return std::unexpected(h.error());
  auto commit = client_->Commit(*h);
  if (!commit) return std::unexpected(commit.error());
  if (!*commit) return Err("empty commit answer");
  const auto& sh = (*commit)->SignedHeader;
  if (sh.Header && sh.Header->ChainID != chainID_) {
    return Err(fmt::format("expected chainID {}, got {}", chainID_, sh.Header->ChainID));
  }
  return std::make_shared<engine::types::SignedHeader>(sh);
}

Result<Ptr<engine::types::ValidatorSet>> http::ValidatorSet(int64_t height) {
  auto h = nodeHeight(height);
  if (!h) return std::unexpected(h.error());
  std::vector<engine::types::ValidatorPtr> vals;
  for (int64_t page = 1;; ++page) {
    auto res = client_->Validators(*h, page, kValidatorsPerPage);
    if (!res) {
      // A full page was the last one: the node refuses the page after it.
      if (page > 1 && isPageRangeError(res.error())) break;
      return std::unexpected(res.error());
    }
    if (!*res) return Err("empty validators answer");
    const auto& got = (*res)->Validators;
    for (const auto& v : got) {
      if (!v) return Err("nil validator in the node's answer");
      vals.push_back(v);
    }
    if (static_cast<int64_t>(got.size()) != kValidatorsPerPage) break;
  }
  try {
    return engine::types::ValidatorSet::New(vals);
  } catch (const platform::Panic& e) {
    // A list the set refuses (a duplicate address, a power out of range) came from the node:
    // it is that node's fault, not this process's.
    return Err(e.what());
  }
}

}  // namespace engine::lite2::provider::http
