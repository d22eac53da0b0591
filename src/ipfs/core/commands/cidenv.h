// What the content commands (pin, repo, refs, block, cid, dag, object) share beside the command
// environment: typed option values, CIDs as JSON link objects, byte counts in decimal units and
// aligned columns. All functions may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "platform/cid/cid.h"
#include "platform/multiformats/multibase.h"

namespace ipfs::core::commands {

using platform::Result;
using platform::cid::Cid;

// The environment operations come from cmdenv; the content commands name them unqualified.
using cmdenv::CidEncoder;
using cmdenv::CidEncoderFromPath;
using cmdenv::GetApi;
using cmdenv::GetNode;
using cmdenv::getCidBase;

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
