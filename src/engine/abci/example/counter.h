// A counting application for tests of the engine: each transaction is a number of at most 8
// bytes, big-endian. Delivering a transaction counts it; committing returns the count as the
// application hash. In serial mode a transaction must carry the next number: a check refuses a
// number below the count of delivered transactions, a delivery any number but the count. The
// engine serialises calls into the application; the counters are atomics only so that tests may
// read them from another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/abci/types/application.h"

namespace engine::abci::example {

// Result codes of the example applications.
inline constexpr uint32_t CodeTypeOK = 0;
inline constexpr uint32_t CodeTypeEncodingError = 1;
inline constexpr uint32_t CodeTypeBadNonce = 2;

// The transaction carrying `n`: 8 bytes, big-endian.
platform::Bytes CounterTx(uint64_t n);

class CounterApplication : public types::BaseApplication {
 public:
  explicit CounterApplication(bool serial) : serial_(serial) {}

  types::ResponseInfo Info(const types::RequestInfo& req) override;
  types::ResponseCheckTx CheckTx(const types::RequestCheckTx& req) override;
  types::ResponseDeliverTx DeliverTx(const types::RequestDeliverTx& req) override;
  types::ResponseCommit Commit() override;

  int64_t TxCount() const { return txCount_.load(); }
  int64_t HashCount() const { return hashCount_.load(); }
  // Number of check requests answered, of either kind.
  int64_t CheckCount() const { return checkCount_.load(); }
  int64_t RecheckCount() const { return recheckCount_.load(); }

 private:
  const bool serial_;
  std::atomic<int64_t> txCount_{0};
  std::atomic<int64_t> hashCount_{0};
  std::atomic<int64_t> checkCount_{0};
  std::atomic<int64_t> recheckCount_{0};
};

}  // namespace engine::abci::example
