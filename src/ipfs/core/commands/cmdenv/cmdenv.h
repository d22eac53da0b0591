// What a command reaches through its environment: the node, the core API view (offline when
// the request asks), the repository path, its next file argument and the encoder its output
// writes CIDs with. Commands use only these, never the command context's fields.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/option.h"
#include "ipfs/cmds/request.h"
#include "ipfs/files/files.h"
#include "platform/cid/cid.h"
#include "platform/multiformats/multibase.h"
#include "platform/error.h"

namespace ipfs::core::node { struct IpfsNode; }
namespace ipfs::core::coreapi { class CoreAPI; }
namespace ipfs::commands { class Context; }

namespace ipfs::core::commands::cmdenv {

using platform::Result;

// "cid-base": "Multibase encoding used for version 1 CIDs in output."
inline constexpr const char* OptionCidBase = "cid-base";
// "upgrade-cidv0-in-output": "Upgrade version 0 to version 1 CIDs in output."
inline constexpr const char* OptionUpgradeCidV0InOutput = "upgrade-cidv0-in-output";
// The two option descriptors the root command carries.
cmds::Option CidBaseOption();
cmds::Option UpgradeCidV0InOutputOption();

// How CIDs are written in a command's output.
struct CidEncoder {
  platform::multiformats::Multibase Base = platform::multiformats::Multibase::kBase32;
  bool Upgrade = false;

  // Version 0 (unless upgraded) in base58btc without prefix; version 1 in Base with its
  // prefix.
  std::string Encode(const platform::cid::Cid& c) const;
  bool operator==(const CidEncoder&) const = default;
};

// The command context an environment holds; "expected env to be of type *commands.Context,
// got %T" for anything else.
Result<std::shared_ptr<ipfs::commands::Context>> ContextOf(const cmds::Environment& env);

Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env);
// The context's API view; with "offline" (or the deprecated "local") set, a view derived from it
// that works on local data only.
Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req);
Result<std::string> GetConfigRoot(const cmds::Environment& env);
// The next entry of the request's file arguments, which must be a regular file.
Result<std::shared_ptr<files::File>> GetFileArg(files::DirIterator& it);

// The encoder of a command's output: "cid-base" and "upgrade-cidv0-in-output" of `req`;
// with `autoUpgrade`, naming a base also upgrades version-0 CIDs.
Result<CidEncoder> getCidBase(const cmds::Request& req, bool autoUpgrade);
// The encoder matching how the CID inside `path` is written.
Result<CidEncoder> CidEncoderFromPath(std::string_view path);

}  // namespace ipfs::core::commands::cmdenv
