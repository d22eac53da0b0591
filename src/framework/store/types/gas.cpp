#include "framework/store/types/gas.h"

#include <fmt/format.h>

namespace framework::store::types {
namespace {

// Adds with wrap-around detection; on overflow the sum is reported as 0.
bool AddOverflows(Gas a, Gas b, Gas& sum) {
  if (a > UINT64_MAX - b) {
    sum = 0;
    return true;
  }
  sum = a + b;
  return false;
}

class BasicGasMeter final : public GasMeter {
 public:
  explicit BasicGasMeter(Gas limit) : limit_(limit) {}
  Gas GasConsumed() const override { return consumed_; }
  Gas GasConsumedToLimit() const override { return consumed_ > limit_ ? limit_ : consumed_; }
  Gas Limit() const override { return limit_; }
  void ConsumeGas(Gas amount, const std::string& descriptor) override {
    if (AddOverflows(consumed_, amount, consumed_)) throw ErrorGasOverflow(descriptor);
    if (consumed_ > limit_) throw ErrorOutOfGas(descriptor);
  }
  bool IsPastLimit() const override { return consumed_ > limit_; }
  bool IsOutOfGas() const override { return consumed_ >= limit_; }
  std::string String() const override {
    return fmt::format("BasicGasMeter:\n  limit: {}\n  consumed: {}", limit_, consumed_);
  }

 private:
  Gas limit_;
  Gas consumed_ = 0;
};

class InfiniteGasMeter final : public GasMeter {
 public:
  Gas GasConsumed() const override { return consumed_; }
  Gas GasConsumedToLimit() const override { return consumed_; }
  Gas Limit() const override { return 0; }
  void ConsumeGas(Gas amount, const std::string& descriptor) override {
    if (AddOverflows(consumed_, amount, consumed_)) throw ErrorGasOverflow(descriptor);
  }
  bool IsPastLimit() const override { return false; }
  bool IsOutOfGas() const override { return false; }
  std::string String() const override {
    return fmt::format("InfiniteGasMeter:\n  consumed: {}", consumed_);
  }

 private:
  Gas consumed_ = 0;
};

}  // namespace

std::shared_ptr<GasMeter> NewGasMeter(Gas limit) { return std::make_shared<BasicGasMeter>(limit); }
std::shared_ptr<GasMeter> NewInfiniteGasMeter() { return std::make_shared<InfiniteGasMeter>(); }

GasConfig KVGasConfig() {
  return GasConfig{.HasCost = 1000,
                   .DeleteCost = 1000,
                   .ReadCostFlat = 1000,
                   .ReadCostPerByte = 3,
                   .WriteCostFlat = 2000,
                   .WriteCostPerByte = 30,
                   .IterNextCostFlat = 30};
}

GasConfig TransientGasConfig() { return KVGasConfig(); }

}  // namespace framework::store::types
