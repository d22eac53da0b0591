#include "engine/rpc/core/env.h"

#include <fmt/format.h>

#include "engine/state/txindex/null/null.h"

namespace engine::rpc::core {

bool Environment::TxIndexDisabled() const {
  return TxIndexer == nullptr || dynamic_cast<const state::txindex::null::TxIndex*>(TxIndexer.get()) != nullptr;
}

platform::Result<int64_t> getHeight(int64_t current, std::optional<int64_t> requested) {
  if (!requested) return current;
  if (*requested <= 0) return platform::Err("height must be greater than 0");
  if (*requested > current) {
    return platform::Err("height must be less than or equal to the current blockchain height");
  }
  return *requested;
}

int64_t validatePerPage(int64_t perPage) {
  if (perPage < 1) return kDefaultPerPage;
  if (perPage > kMaxPerPage) return kMaxPerPage;
  return perPage;
}

platform::Result<int64_t> validatePage(int64_t page, int64_t perPage, int64_t total) {
  if (perPage < 1) {
    // The clamp runs before every call, so only a broken caller gets here.
    throw platform::Panic(fmt::format("zero or negative perPage: {}", perPage));
  }
  if (page == 0) return 1;
  int64_t pages = total > 0 ? (total - 1) / perPage + 1 : 1;
  if (pages == 0) pages = 1;
  if (page < 0 || page > pages) {
    return platform::Err(fmt::format("page should be within [0, {}] range, given {}", pages, page));
  }
  return page;
}

int64_t validateSkipCount(int64_t page, int64_t perPage) {
  int64_t skip = (page - 1) * perPage;
  return skip < 0 ? 0 : skip;
}

}  // namespace engine::rpc::core
