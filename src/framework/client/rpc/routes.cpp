#include "framework/client/rpc/routes.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "engine/rpc/client/http.h"
#include "engine/types/validator.h"
#include "framework/codec/codec.h"
#include "framework/types/rest/rest.h"
#include "framework/version/version.h"
#include "platform/gotext/strconv.h"

namespace framework::client::rpc {

namespace rest = framework::types::rest;
using platform::http::Request;
using platform::http::ResponseWriter;

std::string ResultValidatorsOutput::String() const {
  std::string out = fmt::format("block height: {}\n", BlockHeight);
  for (const auto& v : Validators) {
    out += fmt::format(
        "\n  Address:          {}\n  Pubkey:           {}\n  ProposerPriority: {}\n  VotingPower:      {}\n\t\t",
        v.Address.String(), v.PubKey, v.ProposerPriority, v.VotingPower);
  }
  return out;
}

platform::Result<int64_t> GetChainHeight(const CLIContext& cliCtx) {
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto status = (*node)->Status();
  if (!status) return std::unexpected(status.error());
  return (*status)->SyncInfo.LatestBlockHeight;
}

namespace {
platform::Result<std::shared_ptr<engine::rpc::core::types::ResultStatus>> getNodeStatus(const CLIContext& cliCtx) {
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  return (*node)->Status();
}
}  // namespace

platform::Result<std::string> getBlock(const CLIContext& cliCtx, std::optional<int64_t> height) {
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto res = (*node)->Block(height);
  if (!res) return std::unexpected(res.error());
  if (!cliCtx.TrustNode) {
    const int64_t h = (*res)->Block ? (*res)->Block->Header.Height : 0;
    auto sh = cliCtx.Verify(h);
    if (!sh) return std::unexpected(sh.error());
  }
  const auto& cdc = framework::codec::Cdc();
  if (cliCtx.Indent) return cdc.MarshalJSONIndent(**res, "", "  ");
  return cdc.MarshalJSON(**res);
}

platform::Result<ValidatorOutput> bech32ValidatorOutput(const engine::types::Validator& validator) {
  auto pub = types::Bech32ifyPubKey(types::Bech32PubKeyTypeConsPub, *validator.PubKey);
  if (!pub) return std::unexpected(pub.error());
  ValidatorOutput out;
  out.Address = types::ConsAddress(platform::Bytes(validator.Address.begin(), validator.Address.end()));
  out.PubKey = std::move(*pub);
  out.ProposerPriority = validator.ProposerPriority;
  out.VotingPower = validator.VotingPower;
  return out;
}

platform::Result<ResultValidatorsOutput> GetValidators(const CLIContext& cliCtx, std::optional<int64_t> height,
                                                       int page, int limit) {
  auto node = cliCtx.GetNode();
  if (!node) return std::unexpected(node.error());
  auto res = (*node)->Validators(height, page, limit);
  if (!res) return std::unexpected(res.error());
  if (!cliCtx.TrustNode) {
    auto sh = cliCtx.Verify((*res)->BlockHeight);
    if (!sh) return std::unexpected(sh.error());
  }
  ResultValidatorsOutput out;
  out.BlockHeight = (*res)->BlockHeight;
  for (const auto& v : (*res)->Validators) {
    auto o = bech32ValidatorOutput(*v);
    if (!o) return std::unexpected(o.error());
    out.Validators.push_back(std::move(*o));
  }
  return out;
}

platform::http::Handler NodeInfoRequestHandlerFn(CLIContext cliCtx, LocalStatusState localStatus) {
  // The reply holds the node's own information, fixed when its transport was made, and this
  // build's version. With the node in this process it is built once for each state the node's
  // status answers for (at one height the status reads the same stored block and succeeds or
  // fails alike), instead of a full status call, its encoding and decoding per request.
  struct Kept {
    std::mutex mu;
    std::optional<std::pair<bool, int64_t>> state;  // guarded by mu
    std::shared_ptr<const std::string> body;        // guarded by mu; the reply in that state
  };
  auto kept = std::make_shared<Kept>();
  return [cliCtx = std::move(cliCtx), localStatus = std::move(localStatus), kept](Request&, ResponseWriter& w) {
    std::optional<std::pair<bool, int64_t>> before;
    if (localStatus) {
      before = localStatus();
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lock(kept->mu);
        if (kept->state == before) body = kept->body;
      }
      if (body) {
        rest::PostProcessResponseBare(w, cliCtx, rest::RawJSON{*body});
        return;
      }
    }
    auto status = getNodeStatus(cliCtx);
    if (!status) {
      rest::WriteErrorResponse(w, 500, status.error().Text());
      return;
    }
    // {"node_info": the engine's node information, "application_version": this build's record}
    auto nodeInfo = framework::codec::Cdc().MarshalJSON((*status)->NodeInfo);
    if (!nodeInfo) {
      rest::WriteErrorResponse(w, 500, nodeInfo.error().Text());
      return;
    }
    std::string body =
        "{\"node_info\":" + *nodeInfo + ",\"application_version\":" + framework::version::NewInfo().MarshalJSON() + "}";
    if (cliCtx.Indent) {
      auto ind = framework::codec::IndentJSON(body);
      if (ind) body = std::move(*ind);
    }
    // Kept only when the state did not move during the call, so the reply kept for a state is
    // one its status gave.
    if (before && localStatus() == *before) {
      std::lock_guard lock(kept->mu);
      kept->state = before;
      kept->body = std::make_shared<const std::string>(body);
    }
    rest::PostProcessResponseBare(w, cliCtx, rest::RawJSON{std::move(body)});
  };
}

platform::http::Handler NodeSyncingRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request&, ResponseWriter& w) {
    auto status = getNodeStatus(cliCtx);
    if (!status) {
      rest::WriteErrorResponse(w, 500, status.error().Text());
      return;
    }
    std::string body = std::string("{\"syncing\":") + ((*status)->SyncInfo.CatchingUp ? "true" : "false") + "}";
    if (cliCtx.Indent) body = std::string("{\n  \"syncing\": ") + ((*status)->SyncInfo.CatchingUp ? "true" : "false") + "\n}";
    rest::PostProcessResponseBare(w, cliCtx, rest::RawJSON{std::move(body)});
  };
}

platform::http::Handler LatestBlockRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request&, ResponseWriter& w) {
    auto output = getBlock(cliCtx, std::nullopt);
    if (!output) {
      rest::WriteErrorResponse(w, 500, output.error().Text());
      return;
    }
    rest::PostProcessResponseBare(w, cliCtx, rest::RawJSON{std::move(*output)});
  };
}

platform::http::Handler BlockRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto it = r.Vars().find("height");
    auto height = platform::gotext::ParseInt(it == r.Vars().end() ? "" : it->second, 10, 64);
    if (!height) {
      rest::WriteErrorResponse(w, 400, "couldn't parse block height. Assumed format is '/block/{height}'.");
      return;
    }
    auto chainHeight = GetChainHeight(cliCtx);
    if (!chainHeight) {
      rest::WriteErrorResponse(w, 500, "failed to parse chain height");
      return;
    }
    if (*height > *chainHeight) {
      rest::WriteErrorResponse(w, 404, "requested block height is bigger then the chain length");
      return;
    }
    auto output = getBlock(cliCtx, *height);
    if (!output) {
      rest::WriteErrorResponse(w, 500, output.error().Text());
      return;
    }
    rest::PostProcessResponseBare(w, cliCtx, rest::RawJSON{std::move(*output)});
  };
}

platform::http::Handler LatestValidatorSetRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = rest::ParseHTTPArgsWithLimit(r, 100);
    if (!args) {
      rest::WriteErrorResponse(w, 400, "failed to parse pagination parameters");
      return;
    }
    auto output = GetValidators(cliCtx, std::nullopt, args->page, args->limit);
    if (!output) {
      rest::WriteErrorResponse(w, 500, output.error().Text());
      return;
    }
    rest::PostProcessResponse(w, cliCtx, *output);
  };
}

platform::http::Handler ValidatorSetRequestHandlerFn(CLIContext cliCtx) {
  return [cliCtx = std::move(cliCtx)](Request& r, ResponseWriter& w) {
    auto args = rest::ParseHTTPArgsWithLimit(r, 100);
    if (!args) {
      rest::WriteErrorResponse(w, 400, "failed to parse pagination parameters");
      return;
    }
    auto it = r.Vars().find("height");
    auto height = platform::gotext::ParseInt(it == r.Vars().end() ? "" : it->second, 10, 64);
    if (!height) {
      rest::WriteErrorResponse(w, 400, "failed to parse block height");
      return;
    }
    auto chainHeight = GetChainHeight(cliCtx);
    if (!chainHeight) {
      rest::WriteErrorResponse(w, 500, "failed to parse chain height");
      return;
    }
    if (*height > *chainHeight) {
      rest::WriteErrorResponse(w, 404, "requested block height is bigger then the chain length");
      return;
    }
    auto output = GetValidators(cliCtx, *height, args->page, args->limit);
    if (!output) {
      rest::WriteErrorResponse(w, 500, output.error().Text());
      return;
    }
    rest::PostProcessResponse(w, cliCtx, *output);
  };
}

void RegisterRPCRoutes(const CLIContext& cliCtx, platform::http::Router& r, LocalStatusState localStatus) {
  r.HandleFunc("/node_info", NodeInfoRequestHandlerFn(cliCtx, std::move(localStatus))).Methods({"GET"});
  r.HandleFunc("/syncing", NodeSyncingRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/blocks/latest", LatestBlockRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/blocks/{height}", BlockRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/validatorsets/latest", LatestValidatorSetRequestHandlerFn(cliCtx)).Methods({"GET"});
  r.HandleFunc("/validatorsets/{height}", ValidatorSetRequestHandlerFn(cliCtx)).Methods({"GET"});
}

}  // namespace framework::client::rpc
