#include "framework/x/auth/client/cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/multisig/threshold_pubkey.h"
#include "framework/client/input/input.h"
#include "framework/crypto/keys/keybase.h"
#include "framework/types/address.h"
#include "framework/version/version.h"
#include "framework/x/auth/client/utils/utils.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/keys.h"
#include "framework/x/auth/types/txbuilder.h"
#include "framework/x/cli_common.h"
#include "platform/gotext/strconv.h"

namespace framework::x::auth::client::cli {

namespace flags = framework::client::flags;
namespace ft = framework::types;
namespace ms = engine::crypto::multisig;
namespace xc = framework::x::cli;
using platform::Err;
using platform::Result;

namespace {

CLI::Option* AddBool(CLI::App& app, const char* name, bool def, const std::string& help) {
  auto* o = app.add_flag(std::string("--") + name, help);
  o->default_str(def ? "true" : "false");
  return o;
}

void AddText(CLI::App& app, const char* name, const std::string& help) {
  app.add_option(std::string("--") + name, help)->default_str("");
}

// The transaction commands read these by name; the common ones among them ("from", the
// account number and sequence of offline signing, "indent") are bound with them so that the
// values typed on this command are the ones the builder and the context see.
std::vector<std::string> BoundNames(std::vector<std::string> own) {
  for (const char* common : {flags::FlagFrom, flags::FlagAccountNumber, flags::FlagSequence, flags::FlagIndentResponse}) {
    own.emplace_back(common);
  }
  return own;
}

std::string ServiceName() {
  std::string name = framework::version::NewInfo().Name;
  return name.empty() ? "zuln" : name;
}

ft::AccAddress AddressOf(const engine::crypto::PubKeyPtr& pk) {
  if (!pk) return {};
  const auto a = pk->Address();
  return ft::AccAddress(platform::Bytes(a.begin(), a.end()));
}

// A threshold key's member list for the validation report, or the reason it cannot be read.
Result<std::string> MultisigMembers(const ms::PubKeyMultisigThreshold& pk, platform::ByteView sig) {
  ms::Multisignature m;
  if (auto r = engine::crypto::cryptoamino::MultisigCodec().UnmarshalBinaryBare(sig, m); !r) {
    return std::unexpected(r.error());
  }
  std::string out = "\n  MultiSig Signatures:\n";
  const int size = m.BitArray ? m.BitArray->Size() : 0;
  if (m.BitArray && m.BitArray->ExtraBitsStored > 7) return Err("malformed bit array");
  for (int j = 0; j < size; ++j) {
    if (!m.BitArray->GetIndex(j)) continue;
    // A bit past the member list names no key.
    if (static_cast<size_t>(j) >= pk.PubKeys.size()) return Err(fmt::format("bit {} names no member key", j));
    out += fmt::format("    {}: {} (weight: {})\n", j, AddressOf(pk.PubKeys[static_cast<size_t>(j)]).String(), 1);
  }
  return out;
}

}  // namespace

// ---- Groups

Command GetQueryCmd(const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Querying commands for the auth module");
  cmd->add_subcommand(GetAccountCmd(cdc));
  return cmd;
}

Command GetTxCmd(const platform::amino::Codec& cdc) {
  auto cmd = flags::NewGroupCommand(types::ModuleName, "Auth transaction subcommands");
  cmd->add_subcommand(GetMultiSignCommand(cdc));
  cmd->add_subcommand(GetSignCommand(cdc));
  return cmd;
}

// ---- account

Command GetAccountCmd(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = xc::NewCmd("account [address]", "Query account balance", 1, 1, "",
                        [codec](const std::vector<std::string>& args) { return RunAccount(*codec, args[0]); });
  return flags::GetCommands({cmd}).front();
}

Result<void> RunAccount(const platform::amino::Codec& cdc, const std::string& address) {
  CLIContext cliCtx = framework::client::context::NewCLIContext().WithCodec(cdc);
  auto key = ft::AccAddressFromBech32(address);
  if (!key) return std::unexpected(key.error());
  utils::ContextQuerier querier(cliCtx);
  auto acc = keeper::AccountRetriever(querier).GetAccountWithHeight(*key);
  if (!acc) return std::unexpected(acc.error());
  return cliCtx.PrintOutput(std::shared_ptr<const types::Account>(acc->first));
}

// ---- sign

Command GetSignCommand(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = std::make_shared<CLI::App>("Sign transactions generated offline", "sign");
  cmd->footer(
      "Sign a transaction made with the --generate-only flag: it is read from [file], signed, and\n"
      "printed as JSON.\n\n"
      "With --signature-only only the JSON of the new signature is printed.\n\n"
      "With --validate-signatures nothing is signed: the command lists the addresses that must\n"
      "sign the transaction and those that have signed it, checks that the signatures come in the\n"
      "signers' order and that each one is valid over the transaction. With --offline as well the\n"
      "last check is skipped, because it needs a full node.\n\n"
      "With --offline no full node is asked, so the account number and sequence are not looked\n"
      "up: give them with --account-number and --sequence. Wrong values make the transaction\n"
      "fail.\n\n"
      "--multisig=<multisig_key> signs on behalf of a multisignature account and implies\n"
      "--signature-only; the fully signed transaction is then made with the 'multisign' command.");
  auto file = std::make_shared<std::string>();
  cmd->add_option("file", *file)->required();
  AddText(*cmd, flagMultisig, "Address of the multisig account on behalf of which the transaction shall be signed");
  AddBool(*cmd, flagAppend, true,
          "Append the signature to the existing ones. If disabled, old signatures would be overwritten. Ignored if "
          "--multisig is on");
  AddBool(*cmd, flagValidateSigs, false,
          "Print the addresses that must sign the transaction, those who have already signed it, and make sure that "
          "signatures are in the correct order");
  AddBool(*cmd, flagSigOnly, false, "Print only the generated signature, then exit");
  AddBool(*cmd, flagOffline, false,
          "Offline mode; Do not query a full node. --account and --sequence options would be required if offline is "
          "set");
  AddText(*cmd, flagOutfile, "The document will be written to the given file instead of STDOUT");
  flags::PostCommands({cmd});
  cmd->get_option(std::string("--") + flags::FlagFrom)->required();
  flags::BindFlagsOnRun(
      cmd, BoundNames({flagMultisig, flagAppend, flagValidateSigs, flagSigOnly, flagOffline, flagOutfile}));
  cmd->callback([codec, file] {
    // Offline signing cannot look the account up, so both numbers must be given.
    if (flags::Settings().GetBool(flagOffline)) {
      for (const char* required : {flags::FlagAccountNumber, flags::FlagSequence}) {
        if (!flags::Settings().IsSet(required)) throw CLI::RequiredError(std::string("--") + required);
      }
    }
    flags::RaiseCommandFailure(RunSign(*codec, std::cin, *file));
  });
  return cmd;
}

Result<void> RunSign(const platform::amino::Codec& cdc, std::istream& in, const std::string& file) {
  auto stdTx = utils::ReadStdTxFromFile(cdc, file);
  if (!stdTx) return std::unexpected(stdTx.error());
  auto& s = flags::Settings();
  const bool offline = s.GetBool(flagOffline);
  CLIContext cliCtx = framework::client::context::NewCLIContextWithInput(in).WithCodec(cdc);
  auto txBldr = types::NewTxBuilderFromCLI(in);
  if (!txBldr) return std::unexpected(txBldr.error());

  if (s.GetBool(flagValidateSigs)) {
    if (!printAndValidateSigs(cliCtx, txBldr->ChainID(), *stdTx, offline)) return Err("signatures validation failed");
    return {};
  }

  bool signatureOnly = s.GetBool(flagSigOnly);
  Result<types::StdTx> newTx = Err("not signed");
  if (const std::string multisigAddrStr = s.GetString(flagMultisig); !multisigAddrStr.empty()) {
    auto multisigAddr = ft::AccAddressFromBech32(multisigAddrStr);
    if (!multisigAddr) return std::unexpected(multisigAddr.error());
    newTx = utils::SignStdTxWithSignerAddress(*txBldr, cliCtx, *multisigAddr, cliCtx.GetFromName(), *stdTx, offline);
    signatureOnly = true;
  } else {
    // A signature printed alone replaces nothing, so appending makes no sense there.
    const bool appendSig = s.GetBool(flagAppend) && !signatureOnly;
    newTx = utils::SignStdTx(*txBldr, cliCtx, cliCtx.GetFromName(), *stdTx, appendSig, offline);
  }
  if (!newTx) return std::unexpected(newTx.error());

  auto json = getSignatureJSON(cdc, *newTx, cliCtx.Indent, signatureOnly);
  if (!json) return std::unexpected(json.error());
  return writeOutput(*json);
}

Result<std::string> getSignatureJSON(const platform::amino::Codec& cdc, const types::StdTx& tx, bool indent,
                                     bool signatureOnly) {
  if (signatureOnly) {
    if (tx.Signatures.empty()) return Err("the transaction carries no signature");
    if (indent) return cdc.MarshalJSONIndent(tx.Signatures.front(), "", "  ");
    return cdc.MarshalJSON(tx.Signatures.front());
  }
  if (indent) return cdc.MarshalJSONIndent(tx, "", "  ");
  return cdc.MarshalJSON(tx);
}

Result<void> writeOutput(const std::string& json) {
  const std::string path = flags::Settings().GetString(flagOutfile);
  if (path.empty()) {
    std::cout << json << "\n";
    std::cout.flush();
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, framework::client::input::ErrnoReason(errno)));
  // A document cut short must not pass for a written one.
  const std::string text = json + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Err(fmt::format("write {}: {}", path, framework::client::input::ErrnoReason(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(fmt::format("close {}: {}", path, framework::client::input::ErrnoReason(errno)));
  return {};
}

bool printAndValidateSigs(const CLIContext& cliCtx, const std::string& chainID, const types::StdTx& stdTx,
                          bool offline) {
  std::ostream& out = std::cout;
  out << "Signers:\n";
  const auto signers = stdTx.GetSigners();
  for (size_t i = 0; i < signers.size(); ++i) out << fmt::format("  {}: {}\n", i, signers[i].String());
  out << "\nSignatures:\n";

  bool success = signers.size() == stdTx.Signatures.size();
  utils::ContextQuerier querier(cliCtx);
  for (size_t i = 0; i < stdTx.Signatures.size(); ++i) {
    const auto& sig = stdTx.Signatures[i];
    // A signature without a key belongs to no signer.
    const ft::AccAddress sigAddr = AddressOf(sig.PubKey);
    std::string sigSanity = "OK";
    std::string multiSigHeader, multiSigMsg;
    if (!sig.PubKey || i >= signers.size() || !(sigAddr == signers[i])) {
      sigSanity = "ERROR: signature does not match its respective signer";
      success = false;
    }
    if (!offline && success) {
      auto acc = keeper::AccountRetriever(querier).GetAccountWithHeight(sigAddr);
      if (!acc) {
        out << fmt::format("failed to get account: {}\n", sigAddr.String());
        out.flush();
        return false;
      }
      const auto sigBytes = types::StdSignBytes(chainID, acc->first->GetAccountNumber(), acc->first->GetSequence(),
                                                stdTx.Fee, stdTx.Msgs, stdTx.Memo);
      if (!sig.PubKey->VerifyBytes(sigBytes, sig.Signature)) {
        sigSanity = "ERROR: signature invalid";
        success = false;
      }
    }
    if (const auto* multiPK = dynamic_cast<const ms::PubKeyMultisigThreshold*>(sig.PubKey.get())) {
      multiSigHeader = fmt::format(" [multisig threshold: {}/{}]", multiPK->K, multiPK->PubKeys.size());
      auto members = MultisigMembers(*multiPK, sig.Signature);
      if (members) {
        multiSigMsg = std::move(*members);
      } else {
        // Bytes that are no multisignature of this key cannot be a valid signature.
        sigSanity = "ERROR: invalid multisignature: " + members.error().Text();
        success = false;
      }
    }
    out << fmt::format("  {}: {}\t\t\t[{}]{}{}\n", i, sigAddr.String(), sigSanity, multiSigHeader, multiSigMsg);
  }
  out << "\n";
  out.flush();
  return success;
}

// ---- multisign

Command GetMultiSignCommand(const platform::amino::Codec& cdc) {
  const auto* codec = &cdc;
  auto cmd = xc::NewCmd(
      "multisign [file] [name] [[signature]...]", "Generate multisig signatures for transactions generated offline", 3,
      1 << 20,
      fmt::format(
          "Sign transactions created with the --generate-only flag that need the signatures of a multisig account.\n\n"
          "Read the signatures from the [signature] files, build the multisignature that fits the multisig\n"
          "key [name], and attach it to the transaction read from [file].\n\n"
          "Example:\n"
          "$ {} multisign transaction.json k1k2k3 k1sig.json k2sig.json k3sig.json\n\n"
          "With --signature-only only the JSON of the generated signature is printed.\n\n"
          "With --offline no full node is asked, so the account number and sequence are not looked up;\n"
          "give them with --account-number and --sequence.",
          xc::App()),
      [codec](const std::vector<std::string>& args) { return RunMultiSign(*codec, std::cin, args); });
  AddBool(*cmd, flagSigOnly, false, "Print only the generated signature, then exit");
  AddBool(*cmd, flagOffline, false, "Offline mode. Do not query a full node");
  AddText(*cmd, flagOutfile, "The document will be written to the given file instead of STDOUT");
  flags::PostCommands({cmd});
  flags::BindFlagsOnRun(cmd, BoundNames({flagSigOnly, flagOffline, flagOutfile}));
  return cmd;
}

Result<void> RunMultiSign(const platform::amino::Codec& cdc, std::istream& in, const std::vector<std::string>& args) {
  if (args.size() < 3) return Err("multisign takes a transaction file, a key name and at least one signature file");
  auto stdTx = utils::ReadStdTxFromFile(cdc, args[0]);
  if (!stdTx) return std::unexpected(stdTx.error());

  auto& s = flags::Settings();
  auto keybase = crypto::keys::NewKeyring(ServiceName(), s.GetString(flags::FlagKeyringBackend),
                                          s.GetString(flags::FlagHome), in);
  if (!keybase) return std::unexpected(keybase.error());
  auto multisigInfo = (*keybase)->Get(args[1]);
  if (!multisigInfo) return std::unexpected(multisigInfo.error());
  if ((*multisigInfo)->GetType() != crypto::keys::KeyType::Multi) {
    return Err(fmt::format("{} must be of type {}: {}", platform::gotext::Quote(args[1]),
                           crypto::keys::KeyTypeString(crypto::keys::KeyType::Multi),
                           crypto::keys::KeyTypeString((*multisigInfo)->GetType())));
  }
  const auto multisigPubPtr = (*multisigInfo)->GetPubKey();
  const auto* multisigPub = dynamic_cast<const ms::PubKeyMultisigThreshold*>(multisigPubPtr.get());
  if (!multisigPub) return Err(fmt::format("key {} holds no threshold key", platform::gotext::Quote(args[1])));
  ms::Multisignature multisigSig = ms::NewMultisig(static_cast<int>(multisigPub->PubKeys.size()));

  CLIContext cliCtx = framework::client::context::NewCLIContextWithInput(in).WithCodec(cdc);
  auto txBldr = types::NewTxBuilderFromCLI(in);
  if (!txBldr) return std::unexpected(txBldr.error());

  if (!s.GetBool(flagOffline)) {
    utils::ContextQuerier querier(cliCtx);
    auto numSeq = keeper::AccountRetriever(querier).GetAccountNumberSequence(AddressOf(multisigPubPtr));
    if (!numSeq) return std::unexpected(numSeq.error());
    txBldr = txBldr->WithAccountNumber(numSeq->first).WithSequence(numSeq->second);
  }

  for (size_t i = 2; i < args.size(); ++i) {
    auto stdSig = readAndUnmarshalStdSignature(cdc, args[i]);
    if (!stdSig) return std::unexpected(stdSig.error());
    const auto sigBytes = types::StdSignBytes(txBldr->ChainID(), txBldr->AccountNumber(), txBldr->Sequence(),
                                              stdTx->Fee, stdTx->Msgs, stdTx->Memo);
    // A signature file without a key proves nothing.
    if (!stdSig->PubKey || !stdSig->PubKey->VerifyBytes(sigBytes, stdSig->Signature)) {
      return Err("couldn't verify signature");
    }
    if (auto r = multisigSig.AddSignatureFromPubKey(stdSig->Signature, *stdSig->PubKey, multisigPub->PubKeys); !r) {
      return r;
    }
  }

  types::StdSignature newStdSig{multisigPubPtr, multisigSig.Marshal()};
  types::StdTx newTx = types::NewStdTx(stdTx->Msgs, stdTx->Fee, {newStdSig}, stdTx->Memo);

  Result<std::string> json = s.GetBool(flagSigOnly)
                                 ? (cliCtx.Indent ? cdc.MarshalJSONIndent(newStdSig, "", "  ") : cdc.MarshalJSON(newStdSig))
                                 : (cliCtx.Indent ? cdc.MarshalJSONIndent(newTx, "", "  ") : cdc.MarshalJSON(newTx));
  if (!json) return std::unexpected(json.error());
  return writeOutput(*json);
}

Result<types::StdSignature> readAndUnmarshalStdSignature(const platform::amino::Codec& cdc,
                                                         const std::string& filename) {
  auto contents = framework::client::input::ReadFile(filename);
  if (!contents) return std::unexpected(contents.error());
  types::StdSignature stdSig;
  if (auto r = cdc.UnmarshalJSON(*contents, stdSig); !r) return std::unexpected(r.error());
  return stdSig;
}

}  // namespace framework::x::auth::client::cli
