// The "pin" command group: add, rm, ls, update and verify, over the node's pin sets.
//
// The records are the JSON forms callers read; every command writes CIDs with the request's
// automatically upgrading CID encoder. Command records are made once and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

namespace json = platform::json;

struct AddPinOutput {
  // Absent (null) on a progress value.
  std::optional<std::vector<std::string>> Pins;
  int64_t Progress = 0;
  static constexpr std::string_view kTypeName = "*commands.AddPinOutput";
  static constexpr auto JsonFields() {
    return json::Fields("commands.AddPinOutput", json::Field("Pins", &AddPinOutput::Pins),
                        json::Field("Progress", &AddPinOutput::Progress).OmitEmpty());
  }
};

struct PinOutput {
  std::vector<std::string> Pins;
  static constexpr std::string_view kTypeName = "*commands.PinOutput";
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinOutput", json::Field("Pins", &PinOutput::Pins));
  }
};

struct PinLsType {
  std::string Type;
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinLsType", json::Field("Type", &PinLsType::Type));
  }
};

struct PinLsList {
  std::optional<std::map<std::string, PinLsType>> Keys;
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinLsList", json::Field("Keys", &PinLsList::Keys));
  }
};

struct PinLsObject {
  std::string Cid;
  std::string Type;
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinLsObject", json::Field("Cid", &PinLsObject::Cid).OmitEmpty(),
                        json::Field("Type", &PinLsObject::Type).OmitEmpty());
  }
};

// The list part and the streamed part of a listing side by side; the JSON encoder writes only
// the part the request asked for.
struct PinLsOutputWrapper {
  std::optional<std::map<std::string, PinLsType>> Keys;
  std::string Cid;
  std::string Type;
  static constexpr std::string_view kTypeName = "*commands.PinLsOutputWrapper";
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinLsOutputWrapper",
                        json::Field("Keys", &PinLsOutputWrapper::Keys).OmitEmpty(),
                        json::Field("Cid", &PinLsOutputWrapper::Cid).OmitEmpty(),
                        json::Field("Type", &PinLsOutputWrapper::Type).OmitEmpty());
  }
};

struct BadNode {
  std::string Cid;
  std::string Err;
  static constexpr auto JsonFields() {
    return json::Fields("commands.BadNode", json::Field("Cid", &BadNode::Cid),
                        json::Field("Err", &BadNode::Err));
  }
};

struct PinStatus {
  bool Ok = false;
  std::vector<BadNode> BadNodes;
};

struct PinVerifyRes {
  std::string Cid;
  bool Ok = false;
  std::vector<BadNode> BadNodes;
  static constexpr std::string_view kTypeName = "*commands.PinVerifyRes";
  static constexpr auto JsonFields() {
    return json::Fields("commands.PinVerifyRes", json::Field("Cid", &PinVerifyRes::Cid),
                        json::Field("Ok", &PinVerifyRes::Ok),
                        json::Field("BadNodes", &PinVerifyRes::BadNodes).OmitEmpty());
  }
  // "%s ok\n", or "%s broken\n" and "  %s: %s\n" per bad node.
  std::string Format() const;
};

std::shared_ptr<cmds::Command> PinCmd();

// Pins each path in order; the CID texts in argument order, or the first failure (earlier
// pins stay).
Result<std::vector<std::string>> pinAddMany(const platform::concurrency::Context& ctx,
                                            const coreapi::CoreAPI& api, const CidEncoder& enc,
                                            const std::vector<std::string>& paths, bool recursive);

// Checks every recursive pin against the blocks stored here (nothing is fetched); a result per
// pin that is broken, or per pin when `includeOk`. The channel closes when all are checked or
// the context ends; the returned thread is the checker, which the caller joins.
struct PinVerifyStream {
  platform::concurrency::Chan<PinVerifyRes> Results;
  platform::concurrency::Thread Worker;
};
Result<std::unique_ptr<PinVerifyStream>> pinVerify(const platform::concurrency::Context& ctx,
                                                   node::IpfsNode& n, bool explain,
                                                   bool includeOk, const CidEncoder& enc);

}  // namespace ipfs::core::commands
