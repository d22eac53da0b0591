// The client context: which engine to talk to, for which chain, at which height, on behalf of
// which key, in which output form and with which codec. Built from the settings registry
// (flags::Settings()); the REST server builds one at start and hands a copy to every route.
//
// A CLIContext is a plain value: the With* operations return changed copies. Copies share the
// engine RPC client, which serves calls from many threads at once, so handlers may work on their
// own copies concurrently. The codec must outlive every context that points to it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/crypto/keys/keybase.h"
#include "framework/types/address.h"
#include "framework/types/events.h"
#include "platform/amino/amino.h"
#include "platform/error.h"

namespace engine::rpc::client {
class HTTP;
}
namespace engine::types {
struct SignedHeader;
}
namespace engine::abci::types {
struct ResponseQuery;
}
namespace engine::lite {
class Verifier;
}

namespace framework::client::context {

using RPCClient = engine::rpc::client::HTTP;

// The light-client verifier that vouches for the node's headers: a context that does not trust
// its node checks every proved store read against the application hash of a header this
// verifier accepted. Copies of a context share it; it may be used from several threads at once.
using LiteVerifier = engine::lite::Verifier;

class CLIContext {
 public:
  types::AccAddress FromAddress;
  std::shared_ptr<RPCClient> Client;
  std::string ChainID;
  crypto::keys::KeybasePtr Keybase;
  std::istream* Input = nullptr;
  std::ostream* Output = nullptr;
  std::string OutputFormat;
  int64_t Height = 0;
  std::string HomeDir;
  std::string NodeURI;
  std::string From;
  std::string BroadcastMode;
  std::shared_ptr<LiteVerifier> Verifier;
  std::string FromName;
  const platform::amino::Codec* Codec = nullptr;
  bool TrustNode = false;
  bool UseLedger = false;
  bool Simulate = false;
  bool GenerateOnly = false;
  bool Indent = false;
  bool SkipConfirm = false;

  CLIContext WithInput(std::istream& r) const;
  CLIContext WithCodec(const platform::amino::Codec& cdc) const;
  CLIContext WithOutput(std::ostream& w) const;
  CLIContext WithFrom(std::string from) const;
  CLIContext WithTrustNode(bool trustNode) const;
  // Also a new engine client for the address; an address that cannot make one raises
  // platform::Panic with the client's error.
  CLIContext WithNodeURI(std::string nodeURI) const;
  CLIContext WithHeight(int64_t height) const;
  CLIContext WithClient(std::shared_ptr<RPCClient> client) const;
  CLIContext WithUseLedger(bool useLedger) const;
  CLIContext WithVerifier(std::shared_ptr<LiteVerifier> verifier) const;
  CLIContext WithChainID(std::string chainID) const;
  CLIContext WithGenerateOnly(bool generateOnly) const;
  CLIContext WithSimulation(bool simulate) const;
  CLIContext WithFromName(std::string name) const;
  CLIContext WithFromAddress(types::AccAddress addr) const;
  CLIContext WithBroadcastMode(std::string mode) const;

  const types::AccAddress& GetFromAddress() const { return FromAddress; }
  const std::string& GetFromName() const { return FromName; }
  // The client, or "no RPC client defined".
  platform::Result<std::shared_ptr<RPCClient>> GetNode() const;

  // The value as Amino JSON of the context's codec (indented by two blanks when Indent is set).
  template <class T>
  platform::Result<std::string> MarshalJSON(const T& v) const {
    if (!Codec) return platform::Err("client context has no codec");
    if (Indent) return Codec->MarshalJSONIndent(v, "", "  ");
    return Codec->MarshalJSON(v);
  }

  // "json": the Amino JSON; "text": its YAML form; any other format: nothing. The output and a
  // line break go to standard output; an encoding error is returned and nothing is printed.
  template <class T>
  platform::Result<void> PrintOutput(const T& v) const {
    std::string out;
    if (OutputFormat == "json" || OutputFormat == "text") {
      auto bz = MarshalJSON(v);
      if (!bz) return std::unexpected(bz.error());
      out = OutputFormat == "json" ? std::move(*bz) : JSONToYAML(*bz);
    }
    printLine(out);
    return {};
  }

  // --- Broadcast (mode "sync", "async" or "block").
  platform::Result<types::TxResponse> BroadcastTx(const platform::Bytes& txBytes) const;
  platform::Result<types::TxResponse> BroadcastTxSync(const platform::Bytes& txBytes) const;
  platform::Result<types::TxResponse> BroadcastTxAsync(const platform::Bytes& txBytes) const;
  platform::Result<types::TxResponse> BroadcastTxCommit(const platform::Bytes& txBytes) const;

  // --- Queries through the engine (height = the context's; proved unless the node is trusted).
  struct QueryResult {
    platform::Bytes value;
    int64_t height = 0;
  };
  // On an error, `height` of the error result still carries the answer's height when there was one.
  platform::Result<QueryResult> Query(const std::string& path) const;
  platform::Result<QueryResult> QueryWithData(const std::string& path, platform::ByteView data) const;
  platform::Result<QueryResult> QueryStore(platform::ByteView key, const std::string& storeName) const;
  platform::Result<std::pair<std::vector<types::KVPair>, int64_t>> QuerySubspace(platform::ByteView subspace,
                                                                               const std::string& storeName) const;
  // The node's header and commit at `height` once the verifier has accepted them. A height
  // below the verifier's oldest trusted commit cannot be vouched for; that failure says so and
  // points to --trust-node.
  platform::Result<std::shared_ptr<engine::types::SignedHeader>> Verify(int64_t height) const;

  // The query routine; the answer's height is written to `*heightOut` when given, also on error.
  platform::Result<platform::Bytes> query(const std::string& path, platform::ByteView data,
                                          int64_t* heightOut = nullptr) const;
  platform::Result<platform::Bytes> queryStore(platform::ByteView key, const std::string& storeName,
                                               const std::string& endPath, int64_t* heightOut = nullptr) const;
  // Checks the answer of a "/store/<name>/key" query against the application hash certified
  // in the header of the next height: an answer without a value must prove the key absent, any
  // other must prove that the key holds exactly that value.
  platform::Result<void> verifyProof(const std::string& path, const engine::abci::types::ResponseQuery& resp) const;

 private:
  static std::string JSONToYAML(const std::string& json);
  static void printLine(const std::string& s);
};

// Reads "from" and builds the context with standard input.
CLIContext NewCLIContext();
CLIContext NewCLIContextWithInput(std::istream& input);
// Fills the context from the registry. An unresolvable signer ("failed to get from fields: %v"),
// an engine address that makes no client ("failted to get client: %v") and, with "trust-node"
// set explicitly, a verifier that cannot be made ("failed to create verifier: %s") print their
// message on standard output and end the process with exit code 1.
CLIContext NewCLIContextWithInputAndFrom(std::istream& input, const std::string& from);

struct FromFields {
  types::AccAddress address;
  std::string name;
};
// Empty `from`: empty fields. Generate-only: `from` must be a bech32 account address. Otherwise
// the key base ("keyring-backend" under "home") is asked by address or by name.
platform::Result<FromFields> GetFromFields(std::istream& input, const std::string& from, bool genOnly);

// The engine's mempool conditions as failed transaction replies carrying only the code and the
// transaction hash: 19 cached, 20 mempool full, 21 too large; none for any other error.
std::optional<types::TxResponse> CheckZidudodaroError(const std::optional<platform::Error>& err,
                                                      platform::ByteView tx);

bool isQueryStoreWithProof(std::string_view path);
platform::Result<std::string> parseQueryStorePath(std::string_view path);

// No verifier for a trusting context; otherwise the checks of the chain id, home folder and
// engine address, then the light client's verifier over the context's client (or a new one for
// NodeURI), keeping `cacheSize` trusted commits in memory before its store in
// <HomeDir>/<ChainID>/.lite_verifier. A verifier with an empty store takes the node's commit of
// height 1 as its root of trust, so making one asks the node.
platform::Result<std::shared_ptr<LiteVerifier>> CreateVerifier(const CLIContext& ctx, int cacheSize);

}  // namespace framework::client::context
