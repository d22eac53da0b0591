// The `dns` command: the content path a DNSLink domain points to.
#pragma once

#include <memory>

#include "ipfs/cmds/command.h"
#include "ipfs/namesys/namesys.h"

namespace ipfs::core::commands {

using platform::Result;

// Over `lookup` (the system's TXT look-up in the tree; tests hand in their own records).
std::shared_ptr<cmds::Command> DNSCmd(namesys::LookupTXTFunc lookup = namesys::SystemLookupTXT());

}  // namespace ipfs::core::commands
