// The auth module's commands: the query group "auth" with "account", and the transaction group
// "auth" with "multisign" and "sign", which work on transactions prepared elsewhere with
// --generate-only. Nothing mounts them in this system; they are ready for a client program's
// query and transaction groups.
//
// The signing passphrase is never built in: the key base asks for it on the command's input, or
// takes the setting "signing-passphrase". Neither it nor any key material is printed.
//
// Commands belong to the thread that parses them; the run steps write standard output.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/client/flags/flags.h"
#include "framework/x/auth/types/stdtx.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace framework::x::auth::client::cli {

using framework::client::context::CLIContext;
using framework::client::flags::Command;

inline constexpr const char* flagMultisig = "multisig";
inline constexpr const char* flagAppend = "append";
inline constexpr const char* flagValidateSigs = "validate-signatures";
inline constexpr const char* flagOffline = "offline";
inline constexpr const char* flagSigOnly = "signature-only";
inline constexpr const char* flagOutfile = "output-document";

// "auth" holding "account".
Command GetQueryCmd(const platform::amino::Codec& cdc);
Command GetAccountCmd(const platform::amino::Codec& cdc);
// "auth" holding "multisign" and "sign", in this order.
Command GetTxCmd(const platform::amino::Codec& cdc);
Command GetMultiSignCommand(const platform::amino::Codec& cdc);
Command GetSignCommand(const platform::amino::Codec& cdc);

// The run steps, reading the settings the commands bind; `input` is where passphrases and
// confirmations are read.
platform::Result<void> RunAccount(const platform::amino::Codec& cdc, const std::string& address);
platform::Result<void> RunSign(const platform::amino::Codec& cdc, std::istream& input, const std::string& file);
// args: transaction file, multisignature key name, one or more signature files.
platform::Result<void> RunMultiSign(const platform::amino::Codec& cdc, std::istream& input,
                                    const std::vector<std::string>& args);

// A signature file: one StdSignature as plain JSON; the reader's or decoder's error.
platform::Result<types::StdSignature> readAndUnmarshalStdSignature(const platform::amino::Codec& cdc,
                                                                   const std::string& filename);
// With signature-only the first signature as a plain object (an error when there is none),
// otherwise the whole transaction with its type wrapper; two blanks per level when indented.
platform::Result<std::string> getSignatureJSON(const platform::amino::Codec& cdc, const types::StdTx& tx, bool indent,
                                               bool signatureOnly);
// Prints the signers and each signature's verdict on standard output; true when every signer
// signed in its place and (unless offline) every signature verifies against its account.
bool printAndValidateSigs(const CLIContext& cliCtx, const std::string& chainID, const types::StdTx& stdTx,
                          bool offline);
// The JSON and a line feed on standard output, or into the file named by "output-document"
// (created or emptied, mode 0644); a failure to open or write it is the error.
platform::Result<void> writeOutput(const std::string& json);

}  // namespace framework::x::auth::client::cli
