// What the directories and files of the mutable file system share: the kind of a node, the
// interface of a node of the tree, and the parent that a changed child reports its new DAG node
// to. A child keeps its name and a weak reference to its parent; a child that was removed from
// its directory is detached and its later changes no longer reach the tree.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"
#include "platform/ipld/node.h"

namespace ipfs::mfs {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
namespace ipld = platform::ipld;
namespace cc = platform::concurrency;

// Entry kinds as listings show them.
enum class NodeType : int { TFile = 0, TDir = 1 };

const Error& ErrNotExist();          // "file does not exist" (the directories' own value)
const Error& ErrExist();             // "file already exists"
const Error& ErrDirExists();         // "directory already has entry by that name"
const Error& ErrNotYetImplemented(); // "not yet implemented"
const Error& ErrInvalidChild();      // "invalid child node"

// Receives the new node of a child. Implemented by directories and by the root.
class Parent {
 public:
  virtual ~Parent() = default;
  virtual Result<void> updateChildEntry(const std::string& name,
                                        const std::shared_ptr<ipld::Node>& node) = 0;
};

// A directory or a file of the tree.
class FSNode {
 public:
  virtual ~FSNode() = default;
  // The node's current DAG node (a copy); a directory first folds in its cached children.
  virtual Result<std::shared_ptr<ipld::Node>> GetNode() = 0;
  // Writes the node's pending changes and propagates its new node up to the root.
  virtual Result<void> Flush() = 0;
  virtual NodeType Type() const = 0;
};

// Name and parent of a node; guarded by their own small lock since a directory detaches its
// child while the child may be propagating a change.
class Inode {
 public:
  Inode(std::string name, std::weak_ptr<Parent> parent, std::shared_ptr<DAGService> dserv)
      : dserv_(std::move(dserv)), name_(std::move(name)), parent_(std::move(parent)) {}

  std::string Name() const {
    std::lock_guard lk(mu_);
    return name_;
  }
  // Cuts the node off its parent: later propagation of its changes does nothing.
  void detach() {
    std::lock_guard lk(mu_);
    parent_.reset();
  }

 protected:
  // Hands `node` to the parent under this node's name; nothing when detached.
  Result<void> propagate(const std::shared_ptr<ipld::Node>& node) {
    std::string name;
    std::shared_ptr<Parent> p;
    {
      std::lock_guard lk(mu_);
      name = name_;
      p = parent_.lock();
    }
    if (!p) return {};
    return p->updateChildEntry(name, node);
  }

  std::shared_ptr<DAGService> dserv_;

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::weak_ptr<Parent> parent_;
};

}  // namespace ipfs::mfs
