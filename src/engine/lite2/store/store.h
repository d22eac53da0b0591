// Where the light client keeps what it trusts: each trusted signed header under its height,
// with the validator set of the next height saved beside it. Heights are 1 or more; a lower
// height is refused with "negative or zero height". Implementations may be called from several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/types/block.h"
#include "engine/types/validator_set.h"
#include "platform/error.h"

namespace engine::lite2::store {

class Store {
 public:
  virtual ~Store() = default;
  // Removes header `height` and the validator set saved with it (that of height + 1); absent
  // entries are no error.
  virtual platform::Result<void> DeleteSignedHeaderAndNextValidatorSet(int64_t height) = 0;
  // The lowest and the highest stored header height; -1 when nothing is stored.
  virtual platform::Result<int64_t> FirstSignedHeaderHeight() = 0;
  virtual platform::Result<int64_t> LastSignedHeaderHeight() = 0;
  // Saves sh under its height and valSet (the next height's set) under the height + 1.
  virtual platform::Result<void> SaveSignedHeaderAndNextValidatorSet(const engine::types::SignedHeader& sh,
                                                                     const engine::types::ValidatorSet& valSet) = 0;
  // The stored record, or null when none is stored at the height.
  virtual platform::Result<std::shared_ptr<engine::types::SignedHeader>> SignedHeader(int64_t height) = 0;
  virtual platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(int64_t height) = 0;
};

}  // namespace engine::lite2::store
