// Application and evidence routes.
#include "engine/rpc/core/routes.h"

#include "platform/encoding/hex.h"

namespace engine::rpc::core {

Result<ctypes::ResultABCIQuery> ABCIQuery(const Environment& env, const CallContext&, const std::string& path,
                                          platform::ByteView data, int64_t height, bool prove) {
  abci::types::RequestQuery req;
  req.Data = platform::Bytes(data.begin(), data.end());
  req.Path = path;
  req.Height = height;
  req.Prove = prove;
  auto res = env.ProxyAppQuery->QuerySync(req);
  if (!res) return std::unexpected(res.error());
  env.Logger->Info("ABCIQuery", {"path", path, "data", platform::encoding::HexEncodeUpper(data), "result",
                                 res->Log});
  return ctypes::ResultABCIQuery{*res};
}

Result<ctypes::ResultABCIInfo> ABCIInfo(const Environment& env, const CallContext&) {
  auto res = env.ProxyAppQuery->InfoSync(proxy::RequestInfo());
  if (!res) return std::unexpected(res.error());
  return ctypes::ResultABCIInfo{*res};
}

Result<ctypes::ResultBroadcastEvidence> BroadcastEvidence(const Environment& env, const CallContext&,
                                                          const engine::types::EvidencePtr& evidence) {
  if (!evidence) return platform::Err("evidence is empty");
  if (auto err = env.EvidencePool->AddEvidence(evidence); !err) return std::unexpected(err.error());
  return ctypes::ResultBroadcastEvidence{evidence->Hash()};
}

}  // namespace engine::rpc::core
