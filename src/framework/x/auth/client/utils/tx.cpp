// The command-line half: prepare, confirm, sign and broadcast; print unsigned; read and sign
// transactions from files.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "framework/client/flags/flags.h"
#include "framework/client/input/input.h"
#include "framework/x/auth/client/utils/utils.h"

namespace framework::x::auth::client::utils {

namespace flags = framework::client::flags;
namespace input = framework::client::input;
using framework::types::AccAddress;
using platform::Err;
using platform::Result;

namespace {

std::istream& InputOf(const CLIContext& ctx) { return ctx.Input ? *ctx.Input : std::cin; }

// The configuration value "indent" decides between indented and compact JSON.
template <class T>
Result<std::string> MarshalForPrint(const platform::amino::Codec& cdc, const T& v) {
  if (flags::Settings().GetBool(flags::FlagIndentResponse)) return cdc.MarshalJSONIndent(v, "", "  ");
  return cdc.MarshalJSON(v);
}

// A broadcast reply in the form PrintOutput encodes: its own JSON.
struct PrintedTxResponse {
  framework::types::TxResponse res;
  Result<std::string> MarshalJSON() const { return res.MarshalJSON(); }
  Result<void> UnmarshalJSON(std::string_view) { return Err("a broadcast reply is only printed"); }
};

}  // namespace

Result<std::pair<platform::Bytes, int64_t>> ContextQuerier::QueryWithData(const std::string& path,
                                                                          platform::ByteView data) const {
  auto r = ctx_.QueryWithData(path, data);
  if (!r) return std::unexpected(r.error());
  return std::make_pair(std::move(r->value), r->height);
}

Result<std::string> SigningPassphrase(const std::string& keyName, std::istream& in) {
  auto& s = flags::Settings();
  if (s.IsSet(FlagSigningPassphrase)) return s.GetString(FlagSigningPassphrase);
  auto pass = input::GetPassword(fmt::format("Password to sign with '{}':", keyName), in);
  // The key base judges the passphrase; a short one only fails there.
  if (pass.error && pass.password.empty()) return Err(*pass.error);
  return pass.password;
}

Result<void> GenerateOrBroadcastMsgs(const CLIContext& cliCtx, const TxBuilder& txBldr, const std::vector<MsgPtr>& msgs) {
  if (cliCtx.GenerateOnly) return PrintUnsignedStdTx(txBldr, cliCtx, msgs);
  return CompleteAndBroadcastTxCLI(txBldr, cliCtx, msgs);
}

Result<void> CompleteAndBroadcastTxCLI(const TxBuilder& txBldrIn, const CLIContext& cliCtx,
                                       const std::vector<MsgPtr>& msgs) {
  std::cerr << "prepare transaction msg\n\n";
  auto prepared = PrepareTxBuilder(txBldrIn, cliCtx);
  if (!prepared) return std::unexpected(prepared.error());
  TxBuilder txBldr = std::move(*prepared);

  const std::string& fromName = cliCtx.GetFromName();

  if (txBldr.SimulateAndExecute() || cliCtx.Simulate) {
    auto enriched = EnrichWithGas(txBldr, cliCtx, msgs);
    if (!enriched) return std::unexpected(enriched.error());
    txBldr = std::move(*enriched);
    std::cerr << fmt::format("gas estimate: {}\n", txBldr.Gas());
  }
  if (cliCtx.Simulate) return {};

  if (!cliCtx.SkipConfirm) {
    auto stdSignMsg = txBldr.BuildSignMsg(msgs);
    if (!stdSignMsg) return std::unexpected(stdSignMsg.error());
    if (!cliCtx.Codec) return Err("client context has no codec");
    auto json = MarshalForPrint(*cliCtx.Codec, *stdSignMsg);
    if (!json) throw platform::ErrorPanic(json.error());
    std::cerr << *json << "\n\n";
    auto ok = input::GetConfirmation("confirm transaction before signing and broadcasting", InputOf(cliCtx));
    if (!ok || !*ok) {
      std::cerr << "cancelled transaction\n";
      if (!ok) return std::unexpected(ok.error());
      return {};
    }
  }

  auto pass = SigningPassphrase(fromName, InputOf(cliCtx));
  if (!pass) return std::unexpected(pass.error());
  auto txBytes = txBldr.BuildAndSign(fromName, *pass, msgs);
  if (!txBytes) return std::unexpected(txBytes.error());

  auto res = cliCtx.BroadcastTx(*txBytes);
  if (!res) return std::unexpected(res.error());
  return cliCtx.PrintOutput(PrintedTxResponse{std::move(*res)});
}

Result<void> PrintUnsignedStdTx(const TxBuilder& txBldr, const CLIContext& cliCtx, const std::vector<MsgPtr>& msgs) {
  auto stdTx = buildUnsignedStdTxOffline(txBldr, cliCtx, msgs);
  if (!stdTx) return std::unexpected(stdTx.error());
  if (!cliCtx.Codec) return Err("client context has no codec");
  auto json = MarshalForPrint(*cliCtx.Codec, *stdTx);
  if (!json) return std::unexpected(json.error());
  std::ostream& out = cliCtx.Output ? *cliCtx.Output : std::cout;
  out << *json << "\n";
  out.flush();
  return {};
}

Result<StdTx> buildUnsignedStdTxOffline(const TxBuilder& txBldrIn, const CLIContext& cliCtx,
                                        const std::vector<MsgPtr>& msgs) {
  TxBuilder txBldr = txBldrIn;
  if (txBldr.SimulateAndExecute()) {
    if (cliCtx.GenerateOnly) return Err("cannot estimate gas with generate-only");
    auto enriched = EnrichWithGas(txBldr, cliCtx, msgs);
    if (!enriched) return std::unexpected(enriched.error());
    txBldr = std::move(*enriched);
    std::cerr << fmt::format("estimated gas = {}\n", txBldr.Gas());
  }
  auto stdSignMsg = txBldr.BuildSignMsg(msgs);
  if (!stdSignMsg) return std::unexpected(stdSignMsg.error());
  return types::NewStdTx(stdSignMsg->Msgs, stdSignMsg->Fee, {}, stdSignMsg->Memo);
}

Result<TxBuilder> PrepareTxBuilder(const TxBuilder& txBldr, const CLIContext& cliCtx) {
  const AccAddress& from = cliCtx.GetFromAddress();
  ContextQuerier querier(cliCtx);
  keeper::AccountRetriever accGetter(querier);
  if (auto r = accGetter.EnsureExists(from); !r) return std::unexpected(r.error());

  TxBuilder out = txBldr;
  if (txBldr.AccountNumber() == 0 || txBldr.Sequence() == 0) {
    auto numSeq = accGetter.GetAccountNumberSequence(from);
    if (!numSeq) return std::unexpected(numSeq.error());
    if (txBldr.AccountNumber() == 0) out = out.WithAccountNumber(numSeq->first);
    if (txBldr.Sequence() == 0) out = out.WithSequence(numSeq->second);
  }
  return out;
}

namespace {

Result<StdTx> signAs(const TxBuilder& txBldrIn, const CLIContext& cliCtx, const AccAddress& addr,
                     const std::string& name, const StdTx& stdTx, bool appendSig, bool offline) {
  if (!isTxSigner(addr, stdTx.GetSigners())) {
    return Err(fmt::format("{}: {}", errInvalidSigner().Text(), name));
  }
  TxBuilder txBldr = txBldrIn;
  if (!offline) {
    auto populated = populateAccountFromState(txBldr, cliCtx, addr);
    if (!populated) return std::unexpected(populated.error());
    txBldr = std::move(*populated);
  }
  auto pass = SigningPassphrase(name, InputOf(cliCtx));
  if (!pass) return std::unexpected(pass.error());
  return txBldr.SignStdTx(name, *pass, stdTx, appendSig);
}

}  // namespace

Result<StdTx> SignStdTx(const TxBuilder& txBldr, const CLIContext& cliCtx, const std::string& name, const StdTx& stdTx,
                        bool appendSig, bool offline) {
  if (!txBldr.Keybase()) return Err("the transaction builder has no key base");
  auto info = txBldr.Keybase()->Get(name);
  if (!info) return std::unexpected(info.error());
  const auto addr = (*info)->GetPubKey()->Address();
  return signAs(txBldr, cliCtx, AccAddress(platform::Bytes(addr.begin(), addr.end())), name, stdTx, appendSig, offline);
}

Result<StdTx> SignStdTxWithSignerAddress(const TxBuilder& txBldr, const CLIContext& cliCtx, const AccAddress& addr,
                                         const std::string& name, const StdTx& stdTx, bool offline) {
  return signAs(txBldr, cliCtx, addr, name, stdTx, false, offline);
}

Result<StdTx> ReadStdTxFromFile(const platform::amino::Codec& cdc, const std::string& filename) {
  std::string bytes;
  if (filename == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Err("read /dev/stdin: input/output error");
  } else {
    auto contents = framework::client::input::ReadFile(filename);
    if (!contents) return std::unexpected(contents.error());
    bytes = std::move(*contents);
  }
  StdTx stdTx;
  if (auto r = cdc.UnmarshalJSON(bytes, stdTx); !r) return std::unexpected(r.error());
  return stdTx;
}

Result<TxBuilder> populateAccountFromState(const TxBuilder& txBldr, const CLIContext& cliCtx, const AccAddress& addr) {
  ContextQuerier querier(cliCtx);
  auto numSeq = keeper::AccountRetriever(querier).GetAccountNumberSequence(addr);
  if (!numSeq) return std::unexpected(numSeq.error());
  return txBldr.WithAccountNumber(numSeq->first).WithSequence(numSeq->second);
}

bool isTxSigner(const AccAddress& user, const std::vector<AccAddress>& signers) {
  for (const auto& s : signers) {
    if (s == user) return true;
  }
  return false;
}

}  // namespace framework::x::auth::client::utils
