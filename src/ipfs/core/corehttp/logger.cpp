#include "ipfs/core/corehttp/logger.h"

namespace ipfs::core::corehttp {

const std::shared_ptr<ipfs::log::EventLogger>& ServerLog() {
  static const auto* log = new auto(ipfs::log::Logger("core/server"));
  return *log;
}

}  // namespace ipfs::core::corehttp
