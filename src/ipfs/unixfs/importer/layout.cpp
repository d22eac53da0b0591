#include "ipfs/unixfs/importer/layout.h"

namespace ipfs::unixfs::importer {

using helpers::DagBuilderHelper;
using helpers::FSNodeOverDag;
using helpers::Result;
using platform::unixfs::TFile;
using NodePtr = std::shared_ptr<helpers::ipld::Node>;
using ProtoPtr = std::shared_ptr<helpers::ipld::ProtoNode>;
namespace cc = platform::concurrency;

namespace balanced {
namespace {

Result<std::pair<NodePtr, uint64_t>> fillNodeRec(DagBuilderHelper& db,
                                                 std::optional<FSNodeOverDag> node, int depth) {
  if (depth < 1) return platform::Err("attempt to fillNode at depth < 1");
  if (!node) node = db.NewFSNodeOverDag(TFile);
  while (node->NumChildren() < static_cast<size_t>(db.Maxlinks()) && !db.Done()) {
    NodePtr child;
    uint64_t childSize = 0;
    if (depth == 1) {
      auto leaf = db.NewLeafDataNode(TFile);
      if (!leaf) return std::unexpected(leaf.error());
      std::tie(child, childSize) = std::move(*leaf);
    } else {
      auto sub = fillNodeRec(db, std::nullopt, depth - 1);
      if (!sub) return std::unexpected(sub.error());
      std::tie(child, childSize) = std::move(*sub);
    }
    if (auto r = node->AddChild(child, childSize, db); !r) return std::unexpected(r.error());
  }
  uint64_t size = node->FileSize();
  auto c = node->Commit();
  if (!c) return std::unexpected(c.error());
  return std::pair<NodePtr, uint64_t>{std::move(*c), size};
}

}  // namespace

Result<NodePtr> Layout(DagBuilderHelper& db) {
  if (db.Done()) {
    auto root = db.NewLeafNode(std::nullopt, TFile);
    if (!root) return root;
    if (auto r = db.Add(**root); !r) return std::unexpected(r.error());
    return root;
  }
  auto first = db.NewLeafDataNode(TFile);
  if (!first) return std::unexpected(first.error());
  auto [root, rootSize] = std::move(*first);
  for (int depth = 1; !db.Done(); ++depth) {
    FSNodeOverDag newRoot = db.NewFSNodeOverDag(TFile);
    if (auto r = newRoot.AddChild(root, rootSize, db); !r) return std::unexpected(r.error());
    auto filled = fillNodeRec(db, std::move(newRoot), depth);
    if (!filled) return std::unexpected(filled.error());
    std::tie(root, rootSize) = std::move(*filled);
  }
  if (auto r = db.Add(*root); !r) return std::unexpected(r.error());
  return root;
}

}  // namespace balanced

namespace trickle {
namespace {

Result<std::pair<NodePtr, uint64_t>> fillTrickleRec(DagBuilderHelper& db, FSNodeOverDag node,
                                                    int maxDepth) {
  if (auto r = db.FillNodeLayer(node); !r) return std::unexpected(r.error());
  for (int depth = 1; maxDepth == -1 || depth < maxDepth; ++depth) {
    if (db.Done()) break;
    for (int repeat = 0; repeat < depthRepeat && !db.Done(); ++repeat) {
      auto child = fillTrickleRec(db, db.NewFSNodeOverDag(TFile), depth);
      if (!child) return child;
      if (auto r = node.AddChild(child->first, child->second, db); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  uint64_t size = node.FileSize();
  auto c = node.Commit();
  if (!c) return std::unexpected(c.error());
  return std::pair<NodePtr, uint64_t>{std::move(*c), size};
}

// Adds trickle subtrees of depth `depth` to `node` while the builder has chunks, starting
// from the count `repeat` that the node already holds at that depth.
Result<void> addSubtrees(DagBuilderHelper& db, FSNodeOverDag& node, int depth, int repeat) {
  for (; repeat < depthRepeat && !db.Done(); ++repeat) {
    auto child = fillTrickleRec(db, db.NewFSNodeOverDag(TFile), depth);
    if (!child) return std::unexpected(child.error());
    if (auto r = node.AddChild(child->first, child->second, db); !r) return r;
  }
  return {};
}

Result<std::pair<FSNodeOverDag, uint64_t>> appendRec(const cc::Context& ctx, FSNodeOverDag node,
                                                     int maxDepth, DagBuilderHelper& db);

Result<void> appendFillLastChild(const cc::Context& ctx, FSNodeOverDag& node, int depth,
                                 int repeat, DagBuilderHelper& db) {
  if (node.NumChildren() <= static_cast<size_t>(db.Maxlinks())) return {};
  size_t last = node.NumChildren() - 1;
  auto child = node.GetChild(ctx, last, db.GetDagServ());
  if (!child) return std::unexpected(child.error());
  auto extended = appendRec(ctx, std::move(*child), depth - 1, db);
  if (!extended) return std::unexpected(extended.error());
  node.RemoveChild(last, db);
  auto committed = extended->first.Commit();
  if (!committed) return std::unexpected(committed.error());
  if (auto r = node.AddChild(*committed, extended->second, db); !r) return r;
  if (repeat != 0) return addSubtrees(db, node, depth, repeat);
  return {};
}

Result<std::pair<FSNodeOverDag, uint64_t>> appendRec(const cc::Context& ctx, FSNodeOverDag node,
                                                     int maxDepth, DagBuilderHelper& db) {
  if (maxDepth == 0 || db.Done()) {
    uint64_t size = node.FileSize();
    return std::pair{std::move(node), size};
  }
  auto [depth, repeat] = trickleDepthInfo(node.NumChildren(), db.Maxlinks());
  if (depth == 0) {
    if (auto r = db.FillNodeLayer(node); !r) return std::unexpected(r.error());
    depth = 1;
  }
  if (depth == maxDepth) {
    uint64_t size = node.FileSize();
    return std::pair{std::move(node), size};
  }
  if (auto r = appendFillLastChild(ctx, node, depth, repeat, db); !r) {
    return std::unexpected(r.error());
  }
  if (!db.Done()) ++depth;
  for (; depth < maxDepth && !db.Done(); ++depth) {
    if (auto r = addSubtrees(db, node, depth, 0); !r) return std::unexpected(r.error());
  }
  uint64_t size = node.FileSize();
  return std::pair{std::move(node), size};
}

}  // namespace

std::pair<int, int> trickleDepthInfo(size_t n, int maxlinks) {
  auto l = static_cast<size_t>(maxlinks);
  if (n < l) return {0, 0};
  return {static_cast<int>((n - l) / depthRepeat + 1), static_cast<int>((n - l) % depthRepeat)};
}

Result<NodePtr> Layout(DagBuilderHelper& db) {
  auto root = fillTrickleRec(db, db.NewFSNodeOverDag(TFile), -1);
  if (!root) return std::unexpected(root.error());
  if (auto r = db.Add(*root->first); !r) return std::unexpected(r.error());
  return root->first;
}

Result<ProtoPtr> Append(const cc::Context& ctx, const NodePtr& base, DagBuilderHelper& db) {
  auto pn = std::dynamic_pointer_cast<helpers::ipld::ProtoNode>(base);
  if (!pn) return std::unexpected(helpers::ipld::ErrNotProtobuf());
  auto node = helpers::NewFSNFromDag(pn);
  if (!node) return std::unexpected(node.error());
  auto [depth, repeat] = trickleDepthInfo(node->NumChildren(), db.Maxlinks());
  if (depth == 0) {
    if (auto r = db.FillNodeLayer(*node); !r) return std::unexpected(r.error());
    if (db.Done()) return node->GetDagNode();
    depth = 1;
  }
  if (auto r = appendFillLastChild(ctx, *node, depth - 1, repeat, db); !r) {
    return std::unexpected(r.error());
  }
  if (!db.Done()) ++depth;
  for (; !db.Done(); ++depth) {
    if (auto r = addSubtrees(db, *node, depth, 0); !r) return std::unexpected(r.error());
  }
  return node->Commit();
}

}  // namespace trickle

Result<NodePtr> BuildDagFromReader(std::shared_ptr<helpers::DAGService> ds,
                                   std::unique_ptr<platform::chunker::Splitter> spl) {
  helpers::DagBuilderParams p;
  p.Dagserv = std::move(ds);
  p.Maxlinks = helpers::DefaultLinksPerBlock;
  auto db = DagBuilderHelper::New(p, std::move(spl));
  if (!db) return std::unexpected(db.error());
  return balanced::Layout(**db);
}

}  // namespace ipfs::unixfs::importer
