// Help texts of the command line and the error for a first word that is not a command. Both
// helps come from a command's HelpText, generating what it leaves empty from the declared
// options, arguments and subcommands, wrapped to the console width. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/io.h"
#include "ipfs/cmds/request.h"

namespace ipfs::cmds::cli {

// "no help requested".
const platform::Error& ErrNoHelpRequested();

// Prints the long help for "--help", the short help for "-h", else ErrNoHelpRequested().
Result<void> HandleHelp(const std::string& app_name, const Request& req, Writer& out);
Result<void> LongHelp(const std::string& root_name, const Command& root,
                      const std::vector<std::string>& path, Writer& out);
Result<void> ShortHelp(const std::string& root_name, const Command& root,
                       const std::vector<std::string>& path, Writer& out);

// The names of the root's commands close to the first word.
std::vector<std::string> SuggestUnknownCmd(const std::vector<std::string>& args,
                                           const Command* root);
// Always an error: "Unknown Command ..." with the suggestions.
platform::Error PrintSuggestions(const std::vector<std::string>& args, const Command* root);

// Builders, exposed for tests.
std::string GenerateSynopsis(int width, const Command& cmd, const std::string& path);
std::string AppendWrapped(const std::string& prefix, std::string_view text, int width);
// The weighted edit distance of the suggestions (insert 1, delete 3, substitute 2).
int Levenshtein(std::string_view word, std::string_view name);

}  // namespace ipfs::cmds::cli
