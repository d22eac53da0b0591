// Broadcasting and querying through the engine's RPC.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "engine/crypto/merkle/proof.h"
#include "engine/crypto/merkle/proof_key_path.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "engine/lite/errors.h"
#include "engine/lite/proxy/verifier.h"
#include "engine/rpc/client/http.h"
#include "engine/types/block.h"
#include "framework/client/context/context.h"
#include "framework/store/rootmulti/proof.h"
#include "framework/types/errors/errors.h"
#include "platform/encoding/hex.h"

namespace framework::client::context {

namespace {
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string TxHashHex(platform::ByteView tx) {
  return platform::encoding::HexEncodeUpper(engine::crypto::tmhash::Sum(tx));
}

// The Amino record of one key/value pair of a subspace answer.
struct KVPairRecord {
  platform::Bytes Key;
  platform::Bytes Value;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.KVPair", a::Field(1, "key", &KVPairRecord::Key), a::Field(2, "value", &KVPairRecord::Value));
  }
};
}  // namespace

std::optional<types::TxResponse> CheckZidudodaroError(const std::optional<platform::Error>& err, platform::ByteView tx) {
  if (!err) return std::nullopt;
  const std::string text = Lower(err->Text());
  uint32_t code = 0;
  if (text.find("tx already exists in cache") != std::string::npos) {
    code = types::errors::ErrTxInMempoolCache.Code();
  } else if (text.find("mempool is full") != std::string::npos) {
    code = types::errors::ErrMempoolIsFull.Code();
  } else if (text.find("tx too large") != std::string::npos) {
    code = types::errors::ErrTxTooLarge.Code();
  } else {
    return std::nullopt;
  }
  types::TxResponse res;
  res.Code = code;
  res.TxHash = TxHashHex(tx);
  return res;
}

platform::Result<types::TxResponse> CLIContext::BroadcastTx(const platform::Bytes& txBytes) const {
  if (BroadcastMode == "sync") return BroadcastTxSync(txBytes);
  if (BroadcastMode == "async") return BroadcastTxAsync(txBytes);
  if (BroadcastMode == "block") return BroadcastTxCommit(txBytes);
  return platform::Err("unsupported return type " + BroadcastMode + "; supported types: sync, async, block");
}

namespace {
template <class Call>
platform::Result<types::TxResponse> broadcastAndFormat(const CLIContext& ctx, const platform::Bytes& tx, Call call) {
  auto node = ctx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto res = call(**node, tx);
  std::optional<platform::Error> err;
  if (!res) err = res.error();
  if (auto r = CheckZidudodaroError(err, tx)) return *r;
  if (err) return std::unexpected(*err);
  return types::NewResponseFormatBroadcastTx(res->get());
}
}  // namespace

platform::Result<types::TxResponse> CLIContext::BroadcastTxSync(const platform::Bytes& txBytes) const {
  return broadcastAndFormat(*this, txBytes, [](RPCClient& c, const engine::types::Tx& t) { return c.BroadcastTxSync(t); });
}

platform::Result<types::TxResponse> CLIContext::BroadcastTxAsync(const platform::Bytes& txBytes) const {
  return broadcastAndFormat(*this, txBytes,
                            [](RPCClient& c, const engine::types::Tx& t) { return c.BroadcastTxAsync(t); });
}

platform::Result<types::TxResponse> CLIContext::BroadcastTxCommit(const platform::Bytes& txBytes) const {
  auto node = GetNode();
  if (!node) return std::unexpected(node.error());
  auto res = (*node)->BroadcastTxCommit(txBytes);
  if (!res) {
    if (auto r = CheckZidudodaroError(res.error(), txBytes)) return *r;
    return std::unexpected(res.error());
  }
  return types::NewResponseFormatBroadcastTxCommit(res->get());
}

bool isQueryStoreWithProof(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto i = rest.find('/');
    if (i == std::string_view::npos) break;
    parts.push_back(rest.substr(0, i));
    rest = rest.substr(i + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) return false;
  return parts[0] == "store" && parts[2] == "key";
}

platform::Result<std::string> parseQueryStorePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return platform::Err("expected path to start with /");
  std::string_view rest = path.substr(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto i = rest.find('/');
    if (i == std::string_view::npos) break;
    parts.push_back(rest.substr(0, i));
    rest = rest.substr(i + 1);
  }
  parts.push_back(rest);
  if (parts.size() == 3 && parts[0] == "store" && parts[2] == "key") return std::string(parts[1]);
  return platform::Err("expected format like /store/<storeName>/key");
}

platform::Result<platform::Bytes> CLIContext::query(const std::string& path, platform::ByteView data,
                                                    int64_t* heightOut) const {
  if (heightOut) *heightOut = 0;
  auto node = GetNode();
  if (!node) return std::unexpected(node.error());
  engine::rpc::client::ABCIQueryOptions opts{Height, !TrustNode};
  auto result = (*node)->ABCIQueryWithOptions(path, engine::libs::bytes::HexBytes(platform::Bytes(data.begin(), data.end())), opts);
  if (!result) return std::unexpected(result.error());
  const auto& resp = (*result)->Response;
  if (heightOut) *heightOut = resp.Height;
  // The node's refusal keeps its code: a caller tells a refusal of what it asked (a simulated
  // transaction that fails its checks) from a failure to ask.
  if (!resp.IsOK()) return platform::Err(platform::Error(resp.Codespace, resp.Code, resp.Log));
  if (TrustNode || !isQueryStoreWithProof(path)) return resp.Value;
  if (auto v = verifyProof(path, resp); !v) return std::unexpected(v.error());
  return resp.Value;
}

platform::Result<void> CLIContext::verifyProof(const std::string& path,
                                               const engine::abci::types::ResponseQuery& resp) const {
  // A proof can only be checked against a certified header, which needs a verifier.
  if (!Verifier) return platform::Err("missing valid certifier to verify data from distrusted node");
  // The application hash after the queried height is in the header of the next one.
  auto commit = Verify(resp.Height + 1);
  if (!commit) return std::unexpected(commit.error());
  auto storeName = parseQueryStorePath(path);
  if (!storeName) return std::unexpected(storeName.error());

  namespace merkle = engine::crypto::merkle;
  const std::string keyPath = merkle::KeyPath()
                                  .AppendKey(platform::AsBytes(*storeName), merkle::keyEncoding::KeyEncodingURL)
                                  .AppendKey(resp.Key, merkle::keyEncoding::KeyEncodingURL)
                                  .String();
  // Filled once, then only read: safe to share between the threads that query.
  static const auto* runtime = new merkle::ProofRuntime(store::rootmulti::DefaultProofRuntime());
  const merkle::Proof proof = resp.Proof.value_or(merkle::Proof{});
  const auto& appHash = (*commit)->Header->AppHash;
  // The answer's value travels as bytes that are left out when empty, so an empty value is the
  // node saying the key has none.
  auto checked = resp.Value.empty() ? runtime->VerifyAbsence(proof, appHash, keyPath)
                                    : runtime->VerifyValue(proof, appHash, keyPath, resp.Value);
  if (!checked) return std::unexpected(platform::Error::Wrap(checked.error(), "failed to prove merkle proof"));
  return {};
}

platform::Result<platform::Bytes> CLIContext::queryStore(platform::ByteView key, const std::string& storeName,
                                                         const std::string& endPath, int64_t* heightOut) const {
  return query("/store/" + storeName + "/" + endPath, key, heightOut);
}

platform::Result<CLIContext::QueryResult> CLIContext::Query(const std::string& path) const {
  return QueryWithData(path, {});
}

platform::Result<CLIContext::QueryResult> CLIContext::QueryWithData(const std::string& path,
                                                                    platform::ByteView data) const {
  int64_t h = 0;
  auto r = query(path, data, &h);
  if (!r) return std::unexpected(r.error());
  return QueryResult{std::move(*r), h};
}

platform::Result<CLIContext::QueryResult> CLIContext::QueryStore(platform::ByteView key,
                                                                 const std::string& storeName) const {
  int64_t h = 0;
  auto r = queryStore(key, storeName, "key", &h);
  if (!r) return std::unexpected(r.error());
  return QueryResult{std::move(*r), h};
}

platform::Result<std::pair<std::vector<types::KVPair>, int64_t>> CLIContext::QuerySubspace(
    platform::ByteView subspace, const std::string& storeName) const {
  int64_t h = 0;
  auto r = queryStore(subspace, storeName, "subspace", &h);
  if (!r) return std::unexpected(r.error());
  std::vector<KVPairRecord> recs;
  if (!Codec) throw platform::Panic("client context has no codec");
  if (auto d = Codec->UnmarshalBinaryLengthPrefixed(*r, recs); !d) throw platform::ErrorPanic(d.error());
  std::vector<types::KVPair> out;
  out.reserve(recs.size());
  for (auto& kv : recs) out.push_back(types::KVPair{std::move(kv.Key), std::move(kv.Value)});
  return std::make_pair(std::move(out), h);
}

platform::Result<std::shared_ptr<engine::types::SignedHeader>> CLIContext::Verify(int64_t height) const {
  auto node = GetNode();
  if (!node) return std::unexpected(node.error());
  if (!Verifier) return platform::Err("missing valid certifier to verify data from distrusted node");
  auto sh = engine::lite::proxy::GetCertifiedCommit(height, **node, *Verifier);
  if (!sh) {
    // The verifier trusts nothing at or below this height: it was seeded later than that.
    if (engine::lite::errors::IsErrCommitNotFound(sh.error())) {
      return platform::Err(fmt::format(
          "the height of base truststore in the light client is higher than height {}. \nCan't verify blockchain "
          "proof at this height. Please set --trust-node to true and try again",
          height));
    }
    return std::unexpected(sh.error());
  }
  return std::make_shared<engine::types::SignedHeader>(std::move(*sh));
}

}  // namespace framework::client::context
