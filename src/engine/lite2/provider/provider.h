// Where the light client reads signed headers and validator sets: a full node, in practice over
// its RPC. Height 0 asks for the newest. Providers may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/types/block.h"
#include "engine/types/validator_set.h"
#include "platform/error.h"

namespace engine::lite2::provider {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string ChainID() const = 0;
  // The signed header (header and commit) of the height.
  virtual platform::Result<std::shared_ptr<engine::types::SignedHeader>> SignedHeader(int64_t height) = 0;
  // The validator set of the height.
  virtual platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(int64_t height) = 0;
  // How error texts name the provider.
  virtual std::string String() const = 0;
};

}  // namespace engine::lite2::provider
