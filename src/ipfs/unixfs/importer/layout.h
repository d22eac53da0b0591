// The two file layouts. Balanced: every leaf at the same depth, each inner node filled to
// Maxlinks before its next sibling starts (File-type leaves). Trickle: a row of up to Maxlinks
// leaves under the root, then 4 subtrees of each growing depth (Raw-type leaves), so a file can
// grow at its end: Append continues a stored trickle DAG and gives the DAG that importing the
// whole would give. Both run on the caller's thread and store every node through the builder's
// DAG service; a node is stored when it is attached to its parent, the root at the end.
#pragma once

#include "ipfs/unixfs/importer/helpers.h"

namespace ipfs::unixfs::importer {

namespace balanced {
// The root of the balanced DAG of the builder's chunks (stored).
helpers::Result<std::shared_ptr<helpers::ipld::Node>> Layout(helpers::DagBuilderHelper& db);
}  // namespace balanced

namespace trickle {
inline constexpr int depthRepeat = 4;

// (depth, repeat) of a trickle node with `n` children.
std::pair<int, int> trickleDepthInfo(size_t n, int maxlinks);

// The root of the trickle DAG of the builder's chunks (stored).
helpers::Result<std::shared_ptr<helpers::ipld::Node>> Layout(helpers::DagBuilderHelper& db);

// Extends the trickle DAG under `base` with the builder's chunks; the new root is committed
// but not stored. "expected protobuf dag node" for a base that is not dag-pb.
helpers::Result<std::shared_ptr<helpers::ipld::ProtoNode>> Append(
    const platform::concurrency::Context& ctx, const std::shared_ptr<helpers::ipld::Node>& base,
    helpers::DagBuilderHelper& db);
}  // namespace trickle

// The balanced DAG with the defaults: dag-pb File leaves, CID version 0, 174 links per node.
helpers::Result<std::shared_ptr<helpers::ipld::Node>> BuildDagFromReader(
    std::shared_ptr<helpers::DAGService> ds, std::unique_ptr<platform::chunker::Splitter> spl);

}  // namespace ipfs::unixfs::importer
