// The runner's "all_links" command: walks the DAG below one object depth-first and hands every
// link met below it, keyed by the linked CID's text, to an in-process caller through the
// command's result slot (a std::map<std::string, Link> held in the slot's std::any). Nothing is
// written to the response. The command is external: it always runs in this process, on the
// node of the command environment.
//
// Each run walks with its own map and its own set of visited nodes, so a node reached along
// several paths is listed once per link but walked once, and overlapping runs never share a
// map. AllLinks keeps the latest run's result under its root text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/node/builder.h"

namespace ipfs::cmd::ipfs_run {

struct Link {
  std::string Name;
  std::string Hash;
  uint64_t Size = 0;
  bool operator==(const Link&) const = default;
};
using LinkMap = std::map<std::string, Link>;

std::shared_ptr<cmds::Command> allLinksCmd();

// The latest run's links of `root`, if that run was for `root`.
std::optional<LinkMap> AllLinks(const std::string& root);

// Walks below the object named by `hash` (a CID text or "/ipfs/<cid>[/<names>...]"), adding
// every link to `out` keyed by its CID as `enc` writes it (the request's "cid-base" and
// "upgrade-cidv0-in-output"); a node that cannot be resolved or listed is skipped with what
// lies below it. Nothing fails.
void AnalyseCid(const platform::concurrency::Context& ctx, core::node::IpfsNode& node,
                const std::string& hash, LinkMap& out, std::set<std::string>& visited,
                const core::commands::cmdenv::CidEncoder& enc = {});

}  // namespace ipfs::cmd::ipfs_run
