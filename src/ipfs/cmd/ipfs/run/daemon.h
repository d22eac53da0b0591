// The "daemon" command: opens the repository, builds the node, starts the plugins, serves the
// HTTP API and the gateway, announces readiness on DaemonReady and runs until the command's
// context ends (the first interrupt), then stops the servers, the node and the repository.
//
// An outdated repository is never converted here: the daemon reports it and stops (the user
// converts it with the published migration tool first).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/node/builder.h"
#include "platform/concurrency/chan.h"

namespace ipfs::cmd::ipfs_run {

using platform::Result;

// What a daemon run reports to whoever started it: readiness, or the failure that ended it
// before it was ready.
struct DaemonStatus {
  bool Ready = false;
  std::string Err;
};
// One status per daemon run. It holds one value, so the daemon never waits on it: a starter that
// comes later still finds the status, and a failed run ends without waiting for anyone.
platform::concurrency::Chan<DaemonStatus> DaemonReady();

// How the daemon builds the network side of an online node; none means the node's own
// (core::node::libp2p::ConstructOnline).
void SetDaemonHostConstructor(core::node::HostConstructor f);

std::shared_ptr<cmds::Command> daemonCmd();

}  // namespace ipfs::cmd::ipfs_run
