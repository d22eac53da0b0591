// Walks over DAGs read through the DAG service.
//
// `Walker` is a depth-first walk (parents before children) that can stop after any node and
// continue from there: it keeps the path from the root to its active node and, for each node
// on the path, the index of the active child, and starts before the root. Nodes are fetched as
// they are entered, under the walker's context. A walker belongs to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/context.h"
#include "platform/ipld/node.h"

namespace platform::dag {

// "end of dag": what Iterate answers once every node has been visited; compare with Error::Is.
const Error& ErrEndOfDag();

class Walker {
 public:
  Walker(std::shared_ptr<ipld::Node> root, std::shared_ptr<blockstore::DAGService> getter,
         concurrency::Context ctx);

  // How a node is fetched: the DAG service's Get unless SetFetch chose another way (a reader
  // that fetched the node ahead of time, say). It must answer exactly as Get would.
  using Fetch =
      std::function<Result<std::shared_ptr<ipld::Node>>(const concurrency::Context&, const cid::Cid&)>;

  // The context of later fetches.
  void SetContext(concurrency::Context ctx) { ctx_ = std::move(ctx); }
  void SetFetch(Fetch f) { fetch_ = std::move(f); }
  // A way for Iterate to pass a child without entering it: asked with the link before the child
  // is fetched, it answers true when it has dealt with the child itself (a node it found to have
  // no links, say), which then counts as visited: Iterate goes on after it, or returns if Pause
  // was called. False has the child fetched and visited as usual. Seek never asks it.
  using Take = std::function<bool(const ipld::Link&)>;
  void SetTake(Take t) { take_ = std::move(t); }

  // Enters nodes in depth-first order from the saved position and calls `visit` on each. Ends
  // with the visitor's error, with success after a visit that called Pause (the next Iterate
  // continues after that node), or with ErrEndOfDag once the walk has left the root.
  Result<void> Iterate(const std::function<Result<void>(const ipld::Node&)>& visit);

  // Descends from the current position through the active child of each node, calling `visit`
  // on every node entered (the root first, when the walk has not begun); the visitor chooses
  // the child by turning the active index forward with NextChild. Stops without error at a
  // node without children or when the index has passed the last child.
  Result<void> Seek(const std::function<Result<void>(const ipld::Node&)>& visit);

  // Turns the active node's child index forward; false once it has passed the last child.
  bool NextChild();
  // Asks the running Iterate to stop after the node being visited.
  void Pause() { paused_ = true; }
  // The index of the active node's active child.
  size_t ActiveChildIndex() const { return path_.empty() ? 0 : path_.back().next; }
  // The node being visited (the last one entered), or null before the walk began.
  std::shared_ptr<ipld::Node> ActiveNode() const {
    return path_.empty() ? nullptr : path_.back().node;
  }
  // Calls `fn` on the links not yet entered of each node on the path, the active node's first
  // and the root's last, each node's in order, until `fn` answers false. Where those links lead
  // only to nodes without links, this is the order the walk will enter them in; a link to a node
  // with links is entered before the links after it, its own links first.
  void ForEachUpcoming(const std::function<bool(const ipld::Link&)>& fn) const;

 private:
  struct Frame {
    std::shared_ptr<ipld::Node> node;
    std::vector<ipld::Link> links;
    size_t next = 0;
  };

  void Push(std::shared_ptr<ipld::Node> n);
  // The next node in walk order, or null when the active node had no further child (it is
  // then left).
  Result<std::shared_ptr<ipld::Node>> Enter();
  // The node of `c`, through the fetch chosen with SetFetch or the DAG service.
  Result<std::shared_ptr<ipld::Node>> Get(const cid::Cid& c);

  std::shared_ptr<ipld::Node> root_;
  std::shared_ptr<blockstore::DAGService> getter_;
  Fetch fetch_;
  Take take_;
  concurrency::Context ctx_;
  bool started_ = false;
  bool paused_ = false;
  std::vector<Frame> path_;
};

// Fetches every node reachable from `roots` that is not in `skip`, each once, a bounded batch
// at a time through GetMany; `fetched` (when set) is called once per node fetched. The first
// failure ends the walk.
Result<void> FetchGraph(const concurrency::Context& ctx, blockstore::DAGService& ds,
                        std::vector<cid::Cid> roots,
                        const std::function<void(const ipld::Node&)>& fetched = nullptr);

// The diff walk: fetches the nodes of the DAG under `to` that the DAG under `from` does not
// share. A link of `to` whose CID is also linked from the matching node of `from` is shared and
// not entered; otherwise a link of `from` with the same name is compared below; a link without
// such a partner brings its whole DAG (FetchGraph). `from` equal to `to` fetches nothing. Failures name the node: "get %s:
// %s".
Result<void> DiffEnumerate(const concurrency::Context& ctx, blockstore::DAGService& ds,
                           const cid::Cid& from, const cid::Cid& to,
                           const std::function<void(const ipld::Node&)>& fetched = nullptr);

}  // namespace platform::dag
