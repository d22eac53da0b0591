#include "framework/client/context/context.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "engine/libs/log/logger.h"
#include "engine/libs/os/os.h"
#include "engine/lite/client/provider.h"
#include "engine/lite/proxy/verifier.h"
#include "engine/rpc/client/http.h"
#include "framework/client/flags/flags.h"

namespace framework::client::context {

namespace flags = framework::client::flags;

CLIContext CLIContext::WithInput(std::istream& r) const {
  auto c = *this;
  c.Input = &r;
  return c;
}
CLIContext CLIContext::WithCodec(const platform::amino::Codec& cdc) const {
  auto c = *this;
  c.Codec = &cdc;
  return c;
}
CLIContext CLIContext::WithOutput(std::ostream& w) const {
  auto c = *this;
  c.Output = &w;
  return c;
}
CLIContext CLIContext::WithFrom(std::string from) const {
  auto c = *this;
  c.From = std::move(from);
  return c;
}
CLIContext CLIContext::WithTrustNode(bool trustNode) const {
  auto c = *this;
  c.TrustNode = trustNode;
  return c;
}
CLIContext CLIContext::WithNodeURI(std::string nodeURI) const {
  auto c = *this;
  auto client = RPCClient::New(nodeURI, "/websocket");
  if (!client) throw platform::ErrorPanic(client.error());
  c.NodeURI = std::move(nodeURI);
  c.Client = std::shared_ptr<RPCClient>(std::move(*client));
  return c;
}
CLIContext CLIContext::WithHeight(int64_t height) const {
  auto c = *this;
  c.Height = height;
  return c;
}
CLIContext CLIContext::WithClient(std::shared_ptr<RPCClient> client) const {
  auto c = *this;
  c.Client = std::move(client);
  return c;
}
CLIContext CLIContext::WithUseLedger(bool useLedger) const {
  auto c = *this;
  c.UseLedger = useLedger;
  return c;
}
CLIContext CLIContext::WithVerifier(std::shared_ptr<LiteVerifier> verifier) const {
  auto c = *this;
  c.Verifier = std::move(verifier);
  return c;
}
CLIContext CLIContext::WithChainID(std::string chainID) const {
  auto c = *this;
  c.ChainID = std::move(chainID);
  return c;
}
CLIContext CLIContext::WithGenerateOnly(bool generateOnly) const {
  auto c = *this;
  c.GenerateOnly = generateOnly;
  return c;
}
CLIContext CLIContext::WithSimulation(bool simulate) const {
  auto c = *this;
  c.Simulate = simulate;
  return c;
}
CLIContext CLIContext::WithFromName(std::string name) const {
  auto c = *this;
  c.FromName = std::move(name);
  return c;
}
CLIContext CLIContext::WithFromAddress(types::AccAddress addr) const {
  auto c = *this;
  c.FromAddress = std::move(addr);
  return c;
}
CLIContext CLIContext::WithBroadcastMode(std::string mode) const {
  auto c = *this;
  c.BroadcastMode = std::move(mode);
  return c;
}

platform::Result<std::shared_ptr<RPCClient>> CLIContext::GetNode() const {
  if (!Client) return platform::Err("no RPC client defined");
  return Client;
}

namespace {
void emitYAML(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key << kv.first.as<std::string>() << YAML::Value;
        emitYAML(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& e : n) emitYAML(out, e);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      out << n.as<std::string>();
      break;
    default:
      out << YAML::Null;
  }
}
}  // namespace

std::string CLIContext::JSONToYAML(const std::string& json) {
  try {
    YAML::Emitter out;
    emitYAML(out, YAML::Load(json));
    return out.c_str();
  } catch (const std::exception&) {
    return json;
  }
}

void CLIContext::printLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

CLIContext NewCLIContext() { return NewCLIContextWithInput(std::cin); }

CLIContext NewCLIContextWithInput(std::istream& input) {
  return NewCLIContextWithInputAndFrom(input, flags::Settings().GetString(flags::FlagFrom));
}

CLIContext NewCLIContextWithInputAndFrom(std::istream& input, const std::string& from) {
  auto& s = flags::Settings();
  const bool genOnly = s.GetBool(flags::FlagGenerateOnly);
  auto fromFields = GetFromFields(input, from, genOnly);
  if (!fromFields) engine::libs::os::Exit("failed to get from fields: " + fromFields.error().Text());

  CLIContext ctx;
  if (!genOnly) {
    ctx.NodeURI = s.GetString(flags::FlagNode);
    if (!ctx.NodeURI.empty()) {
      auto client = RPCClient::New(ctx.NodeURI, "/websocket");
      if (!client) engine::libs::os::Exit("failted to get client: " + client.error().Text());
      ctx.Client = std::shared_ptr<RPCClient>(std::move(*client));
    }
  }
  ctx.ChainID = s.GetString(flags::FlagChainID);
  ctx.From = s.GetString(flags::FlagFrom);
  ctx.OutputFormat = s.GetString("output");
  ctx.Height = s.GetInt64(flags::FlagHeight);
  ctx.HomeDir = s.GetString(flags::FlagHome);
  ctx.TrustNode = s.GetBool(flags::FlagTrustNode);
  ctx.UseLedger = s.GetBool(flags::FlagUseLedger);
  ctx.BroadcastMode = s.GetString(flags::FlagBroadcastMode);
  ctx.Simulate = s.GetBool(flags::FlagDryRun);
  ctx.Indent = s.GetBool(flags::FlagIndentResponse);
  ctx.SkipConfirm = s.GetBool(flags::FlagSkipConfirmation);
  ctx.Input = &input;
  ctx.Output = &std::cout;
  ctx.GenerateOnly = genOnly;
  ctx.FromAddress = fromFields->address;
  ctx.FromName = fromFields->name;

  auto verifier = CreateVerifier(ctx, 10);
  if (!verifier) {
    if (s.IsSet(flags::FlagTrustNode)) {
      engine::libs::os::Exit("failed to create verifier: " + verifier.error().Text());
    }
  } else {
    ctx.Verifier = *verifier;
  }
  return ctx;
}

platform::Result<FromFields> GetFromFields(std::istream& input, const std::string& from, bool genOnly) {
  if (from.empty()) return FromFields{};
  if (genOnly) {
    auto addr = types::AccAddressFromBech32(from);
    if (!addr) return platform::Err("must provide a valid Bech32 address for generate-only: " + addr.error().Text());
    return FromFields{std::move(*addr), ""};
  }
  auto& s = flags::Settings();
  auto kb = crypto::keys::NewKeyring("zuln", s.GetString(flags::FlagKeyringBackend), s.GetString(flags::FlagHome), input);
  if (!kb) return std::unexpected(kb.error());
  crypto::keys::InfoPtr info;
  if (auto addr = types::AccAddressFromBech32(from); addr && !addr->Empty()) {
    auto r = (*kb)->GetByAddress(addr->Bytes());
    if (!r) return std::unexpected(r.error());
    info = *r;
  } else {
    auto r = (*kb)->Get(from);
    if (!r) return std::unexpected(r.error());
    info = *r;
  }
  auto pub = info->GetPubKey();
  auto a = pub->Address();
  return FromFields{types::AccAddress(platform::Bytes(a.begin(), a.end())), info->GetName()};
}

platform::Result<std::shared_ptr<LiteVerifier>> CreateVerifier(const CLIContext& ctx, int cacheSize) {
  if (ctx.TrustNode) return std::shared_ptr<LiteVerifier>();
  if (ctx.ChainID.empty()) return platform::Err("must provide a valid chain ID to create verifier");
  if (ctx.HomeDir.empty()) return platform::Err("must provide a valid home directory to create verifier");
  if (!ctx.Client && ctx.NodeURI.empty()) {
    return platform::Err("must provide a valid RPC client or RPC URI to create verifier");
  }
  std::shared_ptr<RPCClient> client = ctx.Client;
  if (!client) {
    auto made = RPCClient::New(ctx.NodeURI, "/websocket");
    if (!made) return std::unexpected(made.error());
    client = std::shared_ptr<RPCClient>(std::move(*made));
  }
  const auto cacheDir = (std::filesystem::path(ctx.HomeDir) / ctx.ChainID / ".lite_verifier").string();
  // The verifier's source holds the client, so a client made here lives as long as it.
  auto verifier = engine::lite::proxy::NewVerifier(ctx.ChainID, cacheDir, engine::lite::client::FromRPCClient(client),
                                                   engine::libs::log::NewNopLogger(), cacheSize);
  if (!verifier) return std::unexpected(verifier.error());
  return std::shared_ptr<LiteVerifier>(std::move(*verifier));
}

}  // namespace framework::client::context
