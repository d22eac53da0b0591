// The copyright module's command line: one query command and five transaction commands for a
// command-line client of the chain. No command tree of the running program adds them (the
// program takes no arguments and the front-end goes through the REST server); the module basic
// hands them out on request.
//
// Each command's work is a `Run...` function taking its arguments and input, so it can be called
// without a command tree. The transaction commands build one message, check it, and hand it to
// the framework's generate-or-broadcast step (print the unsigned transaction with the
// generate-only setting, else sign with the key of the "from" setting and broadcast).
#pragma once

#include <iosfwd>
#include <string>

#include "chain/db/index_dbs.h"
#include "framework/client/flags/flags.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace chain::node::client::cli {

namespace flags = framework::client::flags;

// "copyright" with the sub-command "copyright [datahash]".
flags::Command GetQueryCmd(const std::string& storeKey, const platform::amino::Codec& cdc);
// "copyright" with "copyright-create", "copyright-down", "copyright-bonus", "copyright-delete" and
// "bind-account", in this order. copyright-create checks and writes the node's index files.
flags::Command GetTxCmd(const std::string& storeKey, const platform::amino::Codec& cdc);

// The record of "custom/<storeKey>/copyright/<datahash>" printed in the output format; a failed
// query is only written out ("could not get query copyright <error>").
platform::Result<void> RunQueryCopyright(const std::string& storeKey, const platform::amino::Codec& cdc,
                                         const std::string& datahash);

// The eight arguments of copyright-create, in order.
struct CreateArgs {
  std::string datahash, prehash, resourceType, amount, title, files, size, price;
};
// Refuses a datahash the index already holds ("datahash has exist") and writes the pending row
// before broadcasting.
platform::Result<void> RunCopyrightCreate(const platform::amino::Codec& cdc, std::istream& input,
                                          const chain::db::IndexDbs& index, const CreateArgs& args);
platform::Result<void> RunCopyrightDown(const platform::amino::Codec& cdc, std::istream& input,
                                        const std::string& datahash, const std::string& price);
platform::Result<void> RunCopyrightBonus(const platform::amino::Codec& cdc, std::istream& input,
                                         const std::string& datahash, const std::string& price,
                                         const std::string& creator, const std::string& dataAccount);
platform::Result<void> RunCopyrightDelete(const platform::amino::Codec& cdc, std::istream& input,
                                          const std::string& datahash, const std::string& price);
platform::Result<void> RunBindAccount(const platform::amino::Codec& cdc, std::istream& input, const std::string& id,
                                      const std::string& intro);

}  // namespace chain::node::client::cli
