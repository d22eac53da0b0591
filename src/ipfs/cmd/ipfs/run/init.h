// The "init" command: creates the repository of the IPFS node with a new RSA identity, the
// given profiles, the help documents (one pinned directory) and the node's own name space.
// A second run on the same root prints its first line and refuses with errRepoExists.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/config/config.h"

namespace ipfs::core::node {
struct IpfsNode;
}

namespace ipfs::cmd::ipfs_run {

using platform::Error;
using platform::Result;

// "ipfs configuration file already exists!\nReinitializing would overwrite your keys.\n"
const Error& errRepoExists();

std::shared_ptr<cmds::Command> initCmd();

// Writes the repository at `repoRoot`. A failure after the repository files were written
// removes what this run wrote, so a later run starts afresh.
Result<void> doInit(std::ostream& out, const std::string& repoRoot, bool empty,
                    int nBitsForKeypair, const std::string& confProfiles,
                    std::optional<config::Config> conf);
// Makes the folder (0775) when missing, else checks that a file can be made in it.
Result<void> checkWritable(const std::string& dir);
// Applies the comma-separated profiles in order: "invalid configuration profile: %s".
Result<void> applyProfiles(config::Config& conf, const std::string& profiles);
Result<void> addDefaultAssets(std::ostream& out, const std::string& repoRoot);
Result<void> initializeIpnsKeyspace(const std::string& repoRoot);

// How a new node's name space is made; the name system puts its own in place when it starts
// (it also publishes the empty directory as the node's IPNS record). The default pins an empty
// directory and flushes the pins.
using KeyspaceInitializer = std::function<Result<void>(core::node::IpfsNode& node)>;
void SetKeyspaceInitializer(KeyspaceInitializer f);

}  // namespace ipfs::cmd::ipfs_run
