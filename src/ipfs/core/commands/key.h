// The `key` group: create, list, rename and remove the keystore's named key pairs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct KeyOutput {
  std::string Name;
  std::string Id;
  static constexpr std::string_view kTypeName = "commands.KeyOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.KeyOutput", j::Field("Name", &KeyOutput::Name), j::Field("Id", &KeyOutput::Id));
  }
};

struct KeyOutputList {
  std::vector<KeyOutput> Keys;
  static constexpr std::string_view kTypeName = "commands.KeyOutputList";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.KeyOutputList", j::Field("Keys", &KeyOutputList::Keys));
  }
};

struct KeyRenameOutput {
  std::string Was;
  std::string Now;
  std::string Id;
  bool Overwrite = false;
  static constexpr std::string_view kTypeName = "commands.KeyRenameOutput";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.KeyRenameOutput", j::Field("Was", &KeyRenameOutput::Was),
                     j::Field("Now", &KeyRenameOutput::Now), j::Field("Id", &KeyRenameOutput::Id),
                     j::Field("Overwrite", &KeyRenameOutput::Overwrite));
  }
};

std::shared_ptr<cmds::Command> KeyCmd();

}  // namespace ipfs::core::commands
