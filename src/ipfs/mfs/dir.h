// A directory of the mutable file system: a UnixFS directory (plain or sharded) with the
// directories and files below it that were looked up, kept in memory so their pending changes
// are folded in when the directory's node is next taken. One lock per directory serialises its
// edits; a change is propagated upwards one level at a time without holding the lock of the
// level below, so lookups (top down) and propagation (bottom up) never wait on each other in a
// cycle.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipfs/mfs/file.h"
#include "ipfs/mfs/inode.h"
#include "ipfs/unixfs/io/directory.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::mfs {

namespace cid = platform::cid;

// An entry of a listing.
struct NodeListing {
  std::string Name;
  NodeType Type = NodeType::TFile;
  int64_t Size = 0;  // files only
  std::string Hash;  // the CID's default text form
};

class Directory final : public FSNode,
                        public Inode,
                        public Parent,
                        public std::enable_shared_from_this<Directory> {
 public:
  // A directory over `node` (a dag-pb Directory or HAMTShard node).
  static Result<std::shared_ptr<Directory>> New(std::string name,
                                                const std::shared_ptr<ipld::Node>& node,
                                                std::weak_ptr<Parent> parent,
                                                std::shared_ptr<DAGService> dserv);

  // The child `name` (ErrNotExist when there is none).
  Result<std::shared_ptr<FSNode>> Child(const std::string& name);
  // Names in the directory's own order.
  Result<std::vector<std::string>> ListNames();
  // Entries in the directory's own order.
  Result<std::vector<NodeListing>> List();
  // Makes an empty directory `name` with this directory's CID settings; ErrExist when the name
  // is taken (a directory there is returned with the error).
  std::pair<std::shared_ptr<Directory>, std::optional<Error>> Mkdir(const std::string& name);
  // Adds `node` under `name` (stored first); ErrDirExists when the name is taken.
  Result<void> AddChild(const std::string& name, const std::shared_ptr<ipld::Node>& node);
  // Removes the entry `name`; ErrNotExist when there is none.
  Result<void> Unlink(const std::string& name);
  // Forgets the in-memory object of the child `name`; the entry stays and a later look-up reads
  // it again from the DAG. Meant for a directory just flushed: a change the object has not yet
  // passed up is not kept. A handle still held elsewhere keeps working and passes its later
  // changes up as before.
  void Uncache(const std::string& name);
  // The same for every child at once: this directory's node with everything folded in, and no
  // child object kept in memory.
  Result<std::shared_ptr<ipld::Node>> UncacheAll();

  std::optional<cid::Prefix> GetCidBuilder();
  Result<void> SetCidBuilder(std::optional<cid::Prefix> b);

  Result<std::shared_ptr<ipld::Node>> GetNode() override;
  Result<void> Flush() override;
  NodeType Type() const override { return NodeType::TDir; }

  // Parent: stores the child's new node here and passes this directory's new node upwards.
  Result<void> updateChildEntry(const std::string& name,
                                const std::shared_ptr<ipld::Node>& node) override;

  // This directory's node with its recorded entries, without folding in cached children.
  Result<std::shared_ptr<ipld::Node>> localNode();

 private:
  Directory(std::string name, std::weak_ptr<Parent> parent, std::shared_ptr<DAGService> dserv,
            std::unique_ptr<unixfs::io::Directory> dir)
      : Inode(std::move(name), std::move(parent), std::move(dserv)), dir_(std::move(dir)) {}

  Result<std::shared_ptr<FSNode>> childUnsync(const std::string& name) REQUIRES(mu_);
  Result<std::shared_ptr<FSNode>> cacheNode(const std::string& name,
                                            const std::shared_ptr<ipld::Node>& nd) REQUIRES(mu_);
  // Records `node` under `name`, switching to a sharded directory first when sharding is on.
  Result<void> addUnixFSChild(const std::string& name, const std::shared_ptr<ipld::Node>& node)
      REQUIRES(mu_);
  // Folds the cached children's current nodes into the directory.
  Result<void> sync() REQUIRES(mu_);
  Result<std::shared_ptr<ipld::Node>> storedNode() REQUIRES(mu_);

  platform::concurrency::Mutex mu_;
  std::unique_ptr<unixfs::io::Directory> dir_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Directory>> childDirs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<File>> files_ GUARDED_BY(mu_);
};

}  // namespace ipfs::mfs
