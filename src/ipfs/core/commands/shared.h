// Result records and encoders that several command groups share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/encoding.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

using platform::Result;

// A list of texts; JSON {"Strings": [...]}, null when the list was never filled.
struct stringList {
  // Null until filled; an emptied list is written as [].
  std::optional<std::vector<std::string>> Strings;
  static constexpr std::string_view kTypeName = "commands.stringList";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.stringList",
                                  platform::json::Field("Strings", &stringList::Strings));
  }
};

// Each text and "\n", in list order; the first failed write ends the output.
cmds::EncoderFunc stringListEncoder();

// One message; its text form is the message unchanged.
struct MessageOutput {
  std::string Message;
  static constexpr std::string_view kTypeName = "commands.MessageOutput";
  std::string String() const { return Message; }
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.MessageOutput",
                                  platform::json::Field("Message", &MessageOutput::Message));
  }
};

}  // namespace ipfs::core::commands
