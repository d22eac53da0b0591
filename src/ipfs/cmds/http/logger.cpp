#include "ipfs/cmds/http/logger.h"

namespace ipfs::cmds::http {

const ipfs::log::EventLogger& Log() {
  static const auto* log = new auto(ipfs::log::Logger("cmds/http"));
  return **log;
}

}  // namespace ipfs::cmds::http
