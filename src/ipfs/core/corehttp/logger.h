// The logger of the node's HTTP servers ("core/server").
#pragma once

#include <memory>

#include "ipfs/log/eventlog.h"

namespace ipfs::core::corehttp {

const std::shared_ptr<ipfs::log::EventLogger>& ServerLog();

}  // namespace ipfs::core::corehttp
