// The `urlstore` group: `urlstore add` adds the content of a web URL without copying it into the
// repository. The node downloads the content once to build its DAG; the leaves stay references
// to byte ranges of the URL in the file store, read back by ranged GETs. The other nodes of the
// DAG are stored as ordinary blocks.
//
// The URL is fetched by the node on behalf of whoever sent the request, so targets on this
// machine (loopback and link-local addresses) are refused unless the file store's
// AllowLoopbackUrls is set.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"

namespace ipfs::core::commands {

// "Interact with urlstore."
std::shared_ptr<cmds::Command> UrlStoreCmd();

}  // namespace ipfs::core::commands
