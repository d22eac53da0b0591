// Turning a list of messages into a standard transaction on the client side.
//
// The REST half answers a transaction request of a REST route: the unsigned transaction built
// from the request's common part, or only a gas estimate; gas estimation runs the transaction in
// simulation through the application query "/app/simulate". The chain REST server's signing
// routes call EnrichWithGas and GetTxEncoder directly.
//
// The command-line half completes, confirms, signs and broadcasts a transaction for a
// transaction command, prints an unsigned one, reads one from a file and signs one. The signing
// passphrase is never built in: it comes from the setting "signing-passphrase" when that is set,
// otherwise it is asked for on the context's input.
//
// No state besides the two error values; every operation works on the values it is given and
// may run on many threads at once (the REST half does, on the HTTP server's request threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/client/context/context.h"
#include "framework/types/config.h"
#include "framework/types/rest/rest.h"
#include "framework/x/auth/keeper/keeper.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/auth/types/txbuilder.h"
#include "platform/amino/amino.h"
#include "platform/http/response_writer.h"

namespace engine::rpc::core::types {
struct ResultTx;
struct ResultBlock;
}  // namespace engine::rpc::core::types

namespace framework::x::auth::client::utils {

using framework::client::context::CLIContext;
using framework::types::MsgPtr;
using types::StdTx;
using types::TxBuilder;

// The setting that holds the passphrase of the signing key for the command-line operations.
inline constexpr const char* FlagSigningPassphrase = "signing-passphrase";

// "tx intended signer does not match the given signer"
const platform::Error& errInvalidSigner();
// "invalid gas adjustment"
const platform::Error& errInvalidGasAdjustment();

// The application query path of a simulation.
inline constexpr const char* SimulatePath = "/app/simulate";

// ---- REST half ----

// Answers a transaction request: 400 for an unreadable gas adjustment or gas ("gas must be either
// integer or \"auto\""), for a negative adjustment when simulating ("invalid gas adjustment") and
// for a sign document that cannot be built; 500 when the simulation fails. With `simulate` set the
// reply is {"gas_estimate": "<adjusted gas>"}; otherwise the unsigned transaction in its wrapped
// Amino JSON form, fees converted from standard to base units, gas the given one, 200000 when
// empty, or the adjusted estimate for "auto", and "signatures": null. A fee that cannot be
// converted raises (the REST server answers 500 with its text).
void WriteGenerateStdTxResponse(platform::http::ResponseWriter& w, const CLIContext& cliCtx,
                                const framework::types::rest::BaseReq& br, std::vector<MsgPtr> msgs);

// The builder with its gas set to the adjusted simulated gas; on failure the builder unchanged
// with the failure.
platform::Result<TxBuilder> EnrichWithGas(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                          const std::vector<MsgPtr>& msgs);
// Whether a failed EnrichWithGas is the transaction's own fault (the node ran the simulation and
// refused it with its code, or the request makes no transaction): the caller's, answered 400.
// A failure to ask (no node, no answer, an answer that does not decode) or the node's own
// failure (internal, a panic) is not.
bool SimulationRefused(const platform::Error& e);

// The configured transaction encoder, else the default length-prefixed Amino encoder of `cdc`
// (which must outlive the encoder).
framework::types::TxEncoder GetTxEncoder(const platform::amino::Codec& cdc);

// Runs an application query: (answer bytes, height) or the failure.
using QueryFunc =
    std::function<platform::Result<std::pair<platform::Bytes, int64_t>>(const std::string&, platform::ByteView)>;

// (estimate, adjusted) where the estimate is the gas the simulated run used and adjusted is
// adjustment × estimate with the fraction dropped. An adjusted value outside the unsigned 64-bit
// range (or not a number) is refused with an error rather than converted.
platform::Result<std::pair<uint64_t, uint64_t>> CalculateGas(const QueryFunc& queryFunc, const platform::amino::Codec& cdc,
                                                             platform::ByteView txBytes, double adjustment);

// The steps of EnrichWithGas.
platform::Result<std::pair<uint64_t, uint64_t>> simulateMsgs(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                             const std::vector<MsgPtr>& msgs);
platform::Result<uint64_t> parseQueryResponse(const platform::amino::Codec& cdc, platform::ByteView rawRes);

// ---- Command-line half (single-threaded: reads the context's input, writes standard error) ----

// Application queries through a client context, for the account retriever.
class ContextQuerier final : public keeper::NodeQuerier {
 public:
  explicit ContextQuerier(CLIContext ctx) : ctx_(std::move(ctx)) {}
  platform::Result<std::pair<platform::Bytes, int64_t>> QueryWithData(const std::string& path,
                                                                      platform::ByteView data) const override;

 private:
  CLIContext ctx_;
};

// PrintUnsignedStdTx when the context is generate-only, else CompleteAndBroadcastTxCLI.
platform::Result<void> GenerateOrBroadcastMsgs(const CLIContext& cliCtx, const TxBuilder& txBldr,
                                               const std::vector<MsgPtr>& msgs);
// Prepares the builder from the chain, estimates gas when asked (printing "gas estimate: <n>"),
// stops there when the context only simulates, asks for confirmation unless skipped (a "no"
// prints "cancelled transaction" and succeeds with nothing sent), signs with the context's key,
// broadcasts and prints the reply.
platform::Result<void> CompleteAndBroadcastTxCLI(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                 const std::vector<MsgPtr>& msgs);
// The unsigned transaction as wrapped Amino JSON and a line feed on the context's output.
platform::Result<void> PrintUnsignedStdTx(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                          const std::vector<MsgPtr>& msgs);
// "cannot estimate gas with generate-only" when the builder would simulate in a generate-only
// context.
platform::Result<StdTx> buildUnsignedStdTxOffline(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                  const std::vector<MsgPtr>& msgs);
// The sender must exist; an account number or sequence of 0 is taken from the chain, a non-zero
// one stays.
platform::Result<TxBuilder> PrepareTxBuilder(const TxBuilder& txBldr, const CLIContext& cliCtx);
// Signs `stdTx` with the named key of the builder's key base; the key must be one of the
// transaction's signers ("tx intended signer does not match the given signer: <name>").
platform::Result<StdTx> SignStdTx(const TxBuilder& txBldr, const CLIContext& cliCtx, const std::string& name,
                                  const StdTx& stdTx, bool appendSig, bool offline);
// Signs as one member of the multisignature account `addr`; the result carries the new
// signature alone.
platform::Result<StdTx> SignStdTxWithSignerAddress(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                   const framework::types::AccAddress& addr, const std::string& name,
                                                   const StdTx& stdTx, bool offline);
// The wrapped Amino JSON transaction of the file, or of standard input for "-".
platform::Result<StdTx> ReadStdTxFromFile(const platform::amino::Codec& cdc, const std::string& filename);
// Both account number and sequence from the chain.
platform::Result<TxBuilder> populateAccountFromState(const TxBuilder& txBldr, const CLIContext& cliCtx,
                                                     const framework::types::AccAddress& addr);
bool isTxSigner(const framework::types::AccAddress& user, const std::vector<framework::types::AccAddress>& signers);

// The signing passphrase: the setting "signing-passphrase" when set, else asked on `in`.
platform::Result<std::string> SigningPassphrase(const std::string& keyName, std::istream& in);

// ---- Transaction look-ups (any thread; they share the context's engine client) ----

// One page of a search: counts as decimal texts, then the replies.
struct SearchTxsResult {
  int64_t TotalCount = 0;
  int64_t Count = 0;
  int64_t PageNumber = 0;
  int64_t PageTotal = 0;
  int64_t Limit = 0;
  std::vector<framework::types::TxResponse> Txs;

  // {"total_count","count","page_number","page_total","limit","txs"}
  platform::Result<std::string> MarshalJSON() const;
  platform::Result<void> UnmarshalJSON(std::string_view) { return platform::Err("a search result is only written"); }
};

// The conditions joined with " AND " (checked: at least one, page and limit at least 1), searched
// on the engine, each result with its decoded transaction and its block's time (RFC 3339).
// PageTotal is the total over the limit rounded up.
platform::Result<SearchTxsResult> QueryTxsByEvents(const CLIContext& cliCtx, const std::vector<std::string>& events,
                                                   int page, int limit);
// The transaction of the hexadecimal hash (either case).
platform::Result<framework::types::TxResponse> QueryTx(const CLIContext& cliCtx, std::string_view hashHexStr);
// Nothing for a trusting context; otherwise the proof against the certified header.
platform::Result<void> ValidateTxResult(const CLIContext& cliCtx, const engine::rpc::core::types::ResultTx& res);

using BlocksByHeight = std::map<int64_t, std::shared_ptr<engine::rpc::core::types::ResultBlock>>;
platform::Result<BlocksByHeight> getBlocksForTxResults(const CLIContext& cliCtx,
                                                       const std::vector<engine::rpc::core::types::ResultTx>& resTxs);
platform::Result<std::vector<framework::types::TxResponse>> formatTxResults(
    const platform::amino::Codec& cdc, const std::vector<engine::rpc::core::types::ResultTx>& resTxs,
    const BlocksByHeight& resBlocks);
platform::Result<framework::types::TxResponse> formatTxResult(const platform::amino::Codec& cdc,
                                                              const engine::rpc::core::types::ResultTx& resTx,
                                                              const engine::rpc::core::types::ResultBlock& resBlock);
platform::Result<std::shared_ptr<StdTx>> parseTx(const platform::amino::Codec& cdc, platform::ByteView txBytes);

}  // namespace framework::x::auth::client::utils
