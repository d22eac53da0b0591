// The package's logger, "cmds/http", shared by the server, the emitter and the client.
#pragma once

#include "ipfs/log/eventlog.h"

namespace ipfs::cmds::http {

const ipfs::log::EventLogger& Log();

}  // namespace ipfs::cmds::http
