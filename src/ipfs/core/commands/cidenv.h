// What the content commands (pin, repo, refs, block, cid, dag, object) take from their
// environment and their request: the node, the core API view, the CID encoder of their output
// and typed option values.
//
// The node and the API come from the command context the environment holds; every call checks
// that it holds one. All functions may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "platform/cid/cid.h"
#include "platform/multiformats/multibase.h"

namespace ipfs::core::commands {

using platform::Result;
using platform::cid::Cid;

// How CIDs are written in a command's output: version-1 CIDs in `Base` with its prefix;
// version-0 CIDs in base58btc, or first made version 1 when `Upgrade` is set.
struct CidEncoder {
  platform::multiformats::Multibase Base = platform::multiformats::Multibase::kBase32;
  bool Upgrade = false;

  std::string Encode(const Cid& c) const;
};

// The environment the content commands run with: the node and how to get the core API.
struct ContentEnv {
  std::shared_ptr<node::IpfsNode> Node;
  std::shared_ptr<coreapi::CoreAPI> Api;
};

Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env);
// The API view, switched to offline work when the request's "offline" option is true.
Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req);
// The request's CID encoder: "cid-base" names the base (name or one-character code; else
// "Unsupported multibase encoding: %s"); with `autoUpgrade`, naming a base also upgrades
// version-0 CIDs; "upgrade-cidv0-in-output", when given, decides the upgrade.
Result<CidEncoder> getCidBase(const cmds::Request& req, bool autoUpgrade);
// The encoder that matches how the CID inside a path is written; "no cid in path: %s".
Result<CidEncoder> CidEncoderFromPath(const std::string& path);

// A CID written as a link object: {"/": standard text}, or null for the undefined CID.
struct CidLink {
  Cid cid;
  Result<std::string> MarshalJSON() const;
  Result<void> UnmarshalJSON(std::string_view text);
  bool operator==(const CidLink&) const = default;
};

// A byte count in decimal units: "7 B", "1.5 kB", "345 B", "18 EB".
std::string HumanBytes(uint64_t n);

// Lines of cells joined so that every column but the last is padded with spaces to the width
// of its widest cell plus `padding`; each row is followed by a line end.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows, size_t padding = 1);

// Typed option values; none when the option is absent or of another kind.
std::optional<bool> BoolOpt(const cmds::Request& req, const std::string& name);
std::optional<std::string> StringOpt(const cmds::Request& req, const std::string& name);
std::optional<int64_t> IntOpt(const cmds::Request& req, const std::string& name);

}  // namespace ipfs::core::commands
