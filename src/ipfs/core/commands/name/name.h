// The `name` group: publish IPNS records, resolve IPNS names, and the IPNS pubsub state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/request.h"
#include "ipfs/namesys/namesys.h"
#include "platform/json/record.h"

namespace ipfs::core::commands::name {

struct IpnsEntry {
  std::string Name;
  std::string Value;
  static constexpr std::string_view kTypeName = "name.IpnsEntry";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("name.IpnsEntry", j::Field("Name", &IpnsEntry::Name),
                     j::Field("Value", &IpnsEntry::Value));
  }
};

struct ResolvedPath {
  std::string Path;
  static constexpr std::string_view kTypeName = "name.ResolvedPath";
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("name.ResolvedPath", j::Field("Path", &ResolvedPath::Path));
  }
};

struct ipnsPubsubState {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("name.ipnsPubsubState", j::Field("Enabled", &ipnsPubsubState::Enabled));
  }
};

struct ipnsPubsubCancel {
  bool Canceled = false;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("name.ipnsPubsubCancel", j::Field("Canceled", &ipnsPubsubCancel::Canceled));
  }
};

struct stringList {
  std::optional<std::vector<std::string>> Strings;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("name.stringList", j::Field("Strings", &stringList::Strings));
  }
};

// "can't publish while offline: pass `--allow-offline` to override".
const platform::Error& errAllowOffline();

// A duration option: Go's duration text, or the bare "0".
platform::Result<int64_t> parseDuration(const std::string& text);

// The options "dht-record-count" and "dht-timeout" of a request as resolve options ("DHT timeout
// value must be >= 0" for a negative time-out).
platform::Result<void> resolveOptions(const cmds::Request& req, std::vector<namesys::ResolveOpt>& opts);

std::shared_ptr<cmds::Command> NameCmd();
std::shared_ptr<cmds::Command> PublishCmd();
std::shared_ptr<cmds::Command> IpnsCmd();
std::shared_ptr<cmds::Command> IpnsPubsubCmd();

}  // namespace ipfs::core::commands::name
