// How the content commands reach what their environment offers: the core API (in its offline
// form when the request asks for it) and the encoder that writes CIDs into their output.
//
// The environment of a command run holds the node's command context; until the shared command
// environment is in place, an environment that holds a core API directly serves as well, which
// is what the content commands' tests use. Every function may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "platform/cid/cid.h"
#include "platform/multiformats/multibase.h"

namespace ipfs::core::commands::contentenv {

using platform::Result;

// Writes CIDs: version 0 in base58btc unless upgraded to version 1, version 1 in `Base`.
struct CidEncoder {
  platform::multiformats::Multibase Base = platform::multiformats::Multibase::kBase32;
  bool Upgrade = false;
  std::string Encode(const platform::cid::Cid& c) const;
};

// The core API of the environment; offline when the request's "offline" (or the older "local")
// option is true.
Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req);

// The request's CID encoder from its "cid-base" and "upgrade-cidv0-in-output" options; with
// `autoUpgrade`, a chosen base also upgrades version-0 CIDs. "Unsupported multibase encoding:
// %s" for a base that does not exist.
Result<CidEncoder> GetCidBase(const cmds::Request& req, bool autoUpgrade);

// Typed option reads: the value when the option was given with that type, else none.
std::optional<bool> BoolOpt(const cmds::Request& req, const std::string& name);
std::optional<std::string> StringOpt(const cmds::Request& req, const std::string& name);
std::optional<int64_t> IntOpt(const cmds::Request& req, const std::string& name);

}  // namespace ipfs::core::commands::contentenv
