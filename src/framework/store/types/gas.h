// Gas: the metered cost of store work. A meter belongs to one transaction (or one block) and is
// used by one thread at a time. Exceeding a limit or the 64-bit range is a raised failure
// (`ErrorOutOfGas`, `ErrorGasOverflow`), caught where a transaction is run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace framework::store::types {

using Gas = uint64_t;

// Raised by a limited meter when a charge takes the consumed amount above the limit. The text
// is the value's rendering "{<descriptor>}".
class ErrorOutOfGas : public platform::Panic {
 public:
  explicit ErrorOutOfGas(std::string descriptor)
      : platform::Panic("{" + descriptor + "}"), Descriptor(std::move(descriptor)) {}
  std::string Descriptor;
};

// Raised by any meter when a charge would take the consumed amount past 2^64 - 1.
class ErrorGasOverflow : public platform::Panic {
 public:
  explicit ErrorGasOverflow(std::string descriptor)
      : platform::Panic("{" + descriptor + "}"), Descriptor(std::move(descriptor)) {}
  std::string Descriptor;
};

class GasMeter {
 public:
  virtual ~GasMeter() = default;
  virtual Gas GasConsumed() const = 0;
  // The consumed amount, capped at the limit (the consumed amount when there is no limit).
  virtual Gas GasConsumedToLimit() const = 0;
  // 0 for a meter without limit.
  virtual Gas Limit() const = 0;
  // Adds `amount`; raises ErrorGasOverflow (resetting the consumed amount to 0) past 2^64 - 1,
  // and on a limited meter ErrorOutOfGas (keeping the new amount) above the limit.
  virtual void ConsumeGas(Gas amount, const std::string& descriptor) = 0;
  // Consumed greater than the limit.
  virtual bool IsPastLimit() const = 0;
  // Consumed greater than or equal to the limit.
  virtual bool IsOutOfGas() const = 0;
  // "BasicGasMeter:\n  limit: %d\n  consumed: %d" and the infinite form.
  virtual std::string String() const = 0;
};

std::shared_ptr<GasMeter> NewGasMeter(Gas limit);
std::shared_ptr<GasMeter> NewInfiniteGasMeter();

// The costs a gas-metered store charges, in this order.
struct GasConfig {
  Gas HasCost = 0;
  Gas DeleteCost = 0;
  Gas ReadCostFlat = 0;
  Gas ReadCostPerByte = 0;
  Gas WriteCostFlat = 0;
  Gas WriteCostPerByte = 0;
  Gas IterNextCostFlat = 0;
};

// Costs for persistent stores and for transient stores (the same figures).
GasConfig KVGasConfig();
GasConfig TransientGasConfig();

// Descriptors under which the gas-metered store charges.
inline constexpr const char* GasIterNextCostFlatDesc = "IterNextFlat";
inline constexpr const char* GasValuePerByteDesc = "ValuePerByte";
inline constexpr const char* GasWritePerByteDesc = "WritePerByte";
inline constexpr const char* GasReadPerByteDesc = "ReadPerByte";
inline constexpr const char* GasWriteCostFlatDesc = "WriteFlat";
inline constexpr const char* GasReadCostFlatDesc = "ReadFlat";
inline constexpr const char* GasHasDesc = "Has";
inline constexpr const char* GasDeleteDesc = "Delete";

}  // namespace framework::store::types
