#include "engine/state/txindex/indexer.h"

#include <fmt/format.h>

namespace engine::state::txindex {

platform::Result<void> Batch::Add(TxResultPtr result) {
  if (!result || result->Index >= Ops.size()) {
    return platform::Err(fmt::format("transaction index {} outside a batch of {}",
                                     result ? result->Index : 0, Ops.size()));
  }
  Ops[result->Index] = std::move(result);
  return {};
}

const platform::Error& ErrorEmptyHash() {
  static const auto* e = new platform::Error("transaction hash cannot be empty");
  return *e;
}

}  // namespace engine::state::txindex
