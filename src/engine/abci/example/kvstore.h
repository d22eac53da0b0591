// An in-memory key-value application for tests of the engine. A transaction "key=value" stores
// value under key; any other transaction stores itself under itself. Each delivery emits one
// event of type "app" with the attributes "creator" (the fixed text "kvstore") and "key".
// Checks accept every transaction and want 1 gas. The application hash after each commit is
// the number of keys, 8 bytes big-endian. Query answers the value stored under its data.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/abci/types/application.h"
#include "platform/concurrency/mutex.h"

namespace engine::abci::example {

class KVStoreApplication : public types::BaseApplication {
 public:
  types::ResponseInfo Info(const types::RequestInfo& req) override;
  types::ResponseCheckTx CheckTx(const types::RequestCheckTx& req) override;
  types::ResponseDeliverTx DeliverTx(const types::RequestDeliverTx& req) override;
  types::ResponseCommit Commit() override;
  types::ResponseQuery Query(const types::RequestQuery& req) override;

  // For tests, from any thread.
  int64_t Height() const;
  size_t Size() const;

 private:
  mutable platform::concurrency::Mutex mu_;
  std::map<std::string, std::string> state_ GUARDED_BY(mu_);
  int64_t height_ GUARDED_BY(mu_) = 0;
};

}  // namespace engine::abci::example
