// The "cid" command group: format and base32 conversions of CIDs, and the listings of the
// multibase, codec and hash tables. Nothing here touches the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "platform/cid/cid.h"
#include "platform/error.h"
#include "platform/json/record.h"
#include "platform/multiformats/multibase.h"

namespace ipfs::core::commands {

struct CidFormatRes {
  std::string CidStr;
  std::string Formatted;
  std::string ErrorMsg;
  static constexpr std::string_view kTypeName = "*commands.CidFormatRes";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.CidFormatRes", j::Field("CidStr", &CidFormatRes::CidStr),
                     j::Field("Formatted", &CidFormatRes::Formatted),
                     j::Field("ErrorMsg", &CidFormatRes::ErrorMsg));
  }
};

struct CodeAndName {
  int64_t Code = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("commands.CodeAndName", j::Field("Code", &CodeAndName::Code),
                     j::Field("Name", &CodeAndName::Name));
  }
};

// A fault of the format string itself, which ends the whole command.
struct FormatStringError {
  std::string Message;
  std::string Specifier;
  std::string Text() const { return Specifier.empty() ? Message : Message + ": " + Specifier; }
};

// Formats `c` by `fmt` with the base `base` (see the cid format help for the directives). A
// fault of the format string comes back as `fmtErr` (and an empty result); any other failure
// as the error.
platform::Result<std::string> FormatCid(const std::string& fmt, platform::multiformats::Multibase base,
                                        const platform::cid::Cid& c,
                                        std::optional<FormatStringError>& fmtErr);

// True for hash functions whose CIDs the node accepts (see cid hashes).
bool IsSecureHash(uint64_t code);

std::shared_ptr<cmds::Command> CidCmd();

}  // namespace ipfs::core::commands
