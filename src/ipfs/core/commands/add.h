// The `add` command: imports the request's files and directories as UnixFS DAGs and streams one
// record per stored item, interleaved with progress records.
//
// Entries are added one after another by a worker thread per entry that the run owns and joins;
// the worker feeds a queue of 8 records that the run relays to the emitter. When an emit fails
// the worker's context is cancelled and its queue drained, so it never stays blocked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

// One record of the add stream: a result (Hash set) or a progress record (Bytes set).
struct AddEvent {
  std::string Name;
  std::string Hash;
  int64_t Bytes = 0;
  std::string Size;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return json::Fields("coreiface.AddEvent", json::Field("Name", &AddEvent::Name),
                        json::Field("Hash", &AddEvent::Hash).OmitEmpty(),
                        json::Field("Bytes", &AddEvent::Bytes).OmitEmpty(),
                        json::Field("Size", &AddEvent::Size).OmitEmpty());
  }
};

// "Add a file or directory to ipfs."
std::shared_ptr<cmds::Command> AddCmd();

}  // namespace ipfs::core::commands
