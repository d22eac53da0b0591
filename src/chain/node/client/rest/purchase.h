// The purchase, revenue-split and deletion endpoints of the copyright REST routes. Each
// constructor takes the server's client context and the shared services and returns the
// handler, which keeps copies of both; handlers keep no state between requests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <vector>

#include "chain/node/client/rest/rest.h"
#include "framework/types/address.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace chain::node::client::rest {

// POST /copyright/downAndBonusCopyright: one purchase that pays the on-chain price and carries
// the share list the chain splits it by.
platform::http::Handler downAndBonusCopyright(CLIContext ctx, ServicesPtr s);
// POST /copyright/downCopyright: a purchase with a named bid into the resource's escrow account.
platform::http::Handler downCopyright(CLIContext ctx, ServicesPtr s);
// POST /copyright/bonusCopyright: the chain has no handler for the split message this endpoint
// would send, so after its checks it refuses with the chain's own text, before anything is
// signed, claimed, broadcast or stored.
platform::http::Handler bonusCopyright(CLIContext ctx, ServicesPtr s);
// POST /copyright/copyrightBonusExtrainfor/{datahash}/{address}: "none", "unfinish" or
// "finished".
platform::http::Handler bonusCopyrightStatus(CLIContext ctx, ServicesPtr s);
// POST /copyright/deleteCopyright: the creator takes a resource off the chain for a fee of 10.
// The pending trade row names the network's system trade account, read once here from the same
// file the index replay reads (`TradeAccountsFile`).
platform::http::Handler deleteCopyright(CLIContext ctx, ServicesPtr s);

// The network's trade-account settings file under a node's data folder.
std::filesystem::path TradeAccountsFile(const std::filesystem::path& dataDir);

// Whether the index holds a deleted (status 3) copyright row of `dataHash`.
platform::Result<bool> queryDeleteByDatahash(const Services& s, std::string_view dataHash);

// The share list "account:share-account:share...", read entry by entry in list order: the
// share (the entry's second part at ":") must be a decimal, and with `parseAccounts` the
// account (its first part) must be an account address, checked before the share. The shares
// must add up to exactly 1000. Failures carry the REST text to answer: "parse account error",
// "parse string to number error", "Illegal share account" (a wrong sum, or an entry without a
// second part, which includes the empty list).
struct ShareList {
  std::vector<framework::types::AccAddress> accounts;  // with `parseAccounts` only
};
platform::Result<ShareList> ParseShareList(std::string_view list, bool parseAccounts);

}  // namespace chain::node::client::rest
