// The "object" command group: single dag-pb nodes read, stored and inspected through the core
// API's object view (data, get, links, new, put, stat), edited (patch) and compared (diff).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/cmds/command.h"
#include "ipfs/core/commands/cidenv.h"
#include "ipfs/files/files.h"
#include "platform/http/body_reader.h"
#include "platform/json/record.h"

namespace ipfs::core::commands::objectcmd {

namespace json = platform::json;

// "unknown data field encoding".
const platform::Error& ErrDataEncoding();

struct Link {
  std::string Name;
  std::string Hash;
  uint64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields("objectcmd.Link", json::Field("Name", &Link::Name),
                        json::Field("Hash", &Link::Hash), json::Field("Size", &Link::Size));
  }
};

struct Object {
  std::string Hash;
  std::vector<Link> Links;
  static constexpr std::string_view kTypeName = "*objectcmd.Object";
  static constexpr auto JsonFields() {
    return json::Fields("objectcmd.Object", json::Field("Hash", &Object::Hash).OmitEmpty(),
                        json::Field("Links", &Object::Links).OmitEmpty());
  }
};

struct Node {
  // Always written: an empty list as [].
  std::optional<std::vector<Link>> Links;
  std::string Data;
  static constexpr std::string_view kTypeName = "*objectcmd.Node";
  static constexpr auto JsonFields() {
    return json::Fields("objectcmd.Node", json::Field("Links", &Node::Links),
                        json::Field("Data", &Node::Data));
  }
};

struct NodeStat {
  std::string Hash;
  int64_t NumLinks = 0;
  int64_t BlockSize = 0;
  int64_t LinksSize = 0;
  int64_t DataSize = 0;
  int64_t CumulativeSize = 0;
  static constexpr std::string_view kTypeName = "*ipld.NodeStat";
  static constexpr auto JsonFields() {
    return json::Fields("ipld.NodeStat", json::Field("Hash", &NodeStat::Hash),
                        json::Field("NumLinks", &NodeStat::NumLinks),
                        json::Field("BlockSize", &NodeStat::BlockSize),
                        json::Field("LinksSize", &NodeStat::LinksSize),
                        json::Field("DataSize", &NodeStat::DataSize),
                        json::Field("CumulativeSize", &NodeStat::CumulativeSize));
  }
};

struct Change {
  int Type = 0;  // 0 add, 1 remove, 2 modify
  std::string Path;
  CidLink Before;
  CidLink After;
  static constexpr auto JsonFields() {
    return json::Fields("dagutils.Change", json::Field("Type", &Change::Type),
                        json::Field("Path", &Change::Path), json::Field("Before", &Change::Before),
                        json::Field("After", &Change::After));
  }
};

struct Changes {
  std::optional<std::vector<Change>> Changes;
  static constexpr std::string_view kTypeName = "*objectcmd.Changes";
  static constexpr auto JsonFields() {
    return json::Fields("objectcmd.Changes", json::Field("Changes", &Changes::Changes));
  }
};

// A file argument's bytes as a body for the core API's readers.
class FileBody final : public platform::http::BodyReader {
 public:
  explicit FileBody(std::shared_ptr<files::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }

 private:
  std::shared_ptr<files::File> f_;
};

// The next file argument of the request ("expected a file argument" when there is none).
Result<std::shared_ptr<files::File>> FirstFileArg(const cmds::Request& req);

std::shared_ptr<cmds::Command> ObjectCmd();
std::shared_ptr<cmds::Command> ObjectPatchCmd();
std::shared_ptr<cmds::Command> ObjectDiffCmd();

}  // namespace ipfs::core::commands::objectcmd
