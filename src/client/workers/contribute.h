// The contribution row of a finished download: which accounts supplied its blocks, as shares
// per mille, so the buy that follows can split the price among the suppliers.
//
// Every block of the DAG (the root and everything below it, each counted once) is looked up in
// the supplier record; a block without a supplier counts for the resource's creator. Shares are
// the blocks of an account × 1000 ÷ all blocks, rounded down; what rounding leaves goes to the
// account with the most blocks (the first in byte order on a tie), so the shares sum to 1000.
// Accounts whose share is 0 are left out. The text is "account:share" entries joined by "-",
// in byte order of the accounts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/db/user/user_db.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace client::ipfs::api {
class ApiClient;
}

namespace client::workers {

using SupplierLookup = std::function<std::optional<std::string>(const std::string& cid)>;

// The contribution text of these blocks; "" for no block.
std::string SplitContribution(const std::vector<std::string>& blocks, const SupplierLookup& supplier,
                              const std::string& creator);

// The root and every block below it, each once: the node's `refs -r --unique` after the root.
platform::Result<std::vector<std::string>> ListBlocks(const platform::concurrency::Context& ctx,
                                                      const ipfs::api::ApiClient& api, const std::string& root);

// Lists the blocks of `data_hash`, splits them and writes the row, replacing an older one.
platform::Result<std::string> WriteContribution(const platform::concurrency::Context& ctx,
                                                const ipfs::api::ApiClient& api, const db::user::UserDb& db,
                                                const std::string& data_hash, const std::string& creator,
                                                const SupplierLookup& supplier);

}  // namespace client::workers
