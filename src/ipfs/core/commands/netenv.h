// What the network command groups (swarm, ping, bitswap, stats, dht, pubsub, p2p) take from
// their environment: the node, the core API view and the repository root, in one place so the
// groups reach the command context the same way.
#pragma once

#include <memory>
#include <string>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/shared.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"

namespace ipfs::core::commands {

using platform::Error;
using platform::Result;

// The groups run over the command context (through cmdenv) as every command does. Until the
// node itself carries its network services (the host, connection manager, bandwidth counter,
// routing and pubsub that the core API's NetServices hold), an API view with those services
// can only be handed in beside the node: `NetEnv` is that environment (in-process callers and
// tests). Its API view honours the request's "offline" option as cmdenv's does.
struct NetEnv {
  std::shared_ptr<node::IpfsNode> Node;
  std::shared_ptr<coreapi::CoreAPI> Api;
  std::string ConfigRoot;
};

namespace netenv {
Result<std::shared_ptr<node::IpfsNode>> GetNode(const cmds::Environment& env);
Result<std::shared_ptr<coreapi::CoreAPI>> GetApi(const cmds::Environment& env,
                                                 const cmds::Request& req);
Result<std::string> ConfigRoot(const cmds::Environment& env);
}  // namespace netenv

// "this command must be run in online mode. Try running 'ipfs daemon' first"

}  // namespace ipfs::core::commands
