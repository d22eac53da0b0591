// The "refs" command and "refs local": the links of DAG nodes, one reference per value, as CIDs
// or as edges in a format of the caller's choice; and every block of the local store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/contracts.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/blockstore/dagservice.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

struct RefWrapper {
  std::string Ref;
  std::string Err;
  static constexpr std::string_view kTypeName = "*commands.RefWrapper";
  static constexpr auto JsonFields() {
    return platform::json::Fields("commands.RefWrapper",
                                  platform::json::Field("Ref", &RefWrapper::Ref),
                                  platform::json::Field("Err", &RefWrapper::Err));
  }
};

// One walk over all the root objects of a request; used by its run step alone.
class RefWriter {
 public:
  RefWriter(cmds::ResponseEmitter& res, std::shared_ptr<platform::blockstore::DAGService> dag,
            platform::concurrency::Context ctx, bool unique, int64_t maxDepth, std::string fmt)
      : res_(res), DAG(std::move(dag)), Ctx(std::move(ctx)), Unique(unique), MaxDepth(maxDepth),
        PrintFmt(std::move(fmt)) {}

  // The references below `root` (its links are at depth 1), emitted as they are found, in link
  // order depth first; each child is fetched when it is reached. The
  // number written, or the failure that ended the walk with the count so far.
  std::pair<int, std::optional<platform::Error>> WriteRefs(const platform::ipld::Node& root,
                                                           const CidEncoder& enc);
  Result<void> WriteEdge(const Cid& from, const Cid& to, const std::string& linkname,
                         const CidEncoder& enc);

 private:
  std::pair<int, std::optional<platform::Error>> writeRefsRecursive(
      const platform::ipld::Node& n, int64_t depth, const CidEncoder& enc);
  // Whether to walk below `c` at `depth`, and whether to write it.
  std::pair<bool, bool> visit(const Cid& c, int64_t depth);

  cmds::ResponseEmitter& res_;

 public:
  std::shared_ptr<platform::blockstore::DAGService> DAG;
  platform::concurrency::Context Ctx;
  bool Unique = false;
  int64_t MaxDepth = -1;
  std::string PrintFmt;

 private:
  std::unordered_map<std::string, int64_t> seen_;
};

// The text encoder of both commands: a value with Err ends the output with that error.
cmds::EncoderMap refsEncoderMap();

std::shared_ptr<cmds::Command> RefsCmd();
std::shared_ptr<cmds::Command> RefsLocalCmd();

}  // namespace ipfs::core::commands
