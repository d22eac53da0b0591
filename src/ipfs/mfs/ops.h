// Path operations on a mutable file system: look-up, make directory, move, put a node, flush a
// path. Paths are "/"-separated; slashes at both ends are ignored where a path names an entry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ipfs/mfs/root.h"

namespace ipfs::mfs {

// The directory or file at `path` below the root. A missing entry is ErrNotExist; an entry
// under a file is "cannot access %s: Not a directory" (the parts up to the first unreachable
// one, joined without a leading slash).
Result<std::shared_ptr<FSNode>> Lookup(Root& r, const std::string& path);
Result<std::shared_ptr<FSNode>> DirLookup(const std::shared_ptr<Directory>& d,
                                          const std::string& path);

struct MkdirOpts {
  bool Mkparents = false;
  bool Flush = false;
  std::optional<cid::Prefix> CidBuilder;
};

// Makes the directory at `path`: "no path given to Mkdir", "cannot create directory '/':
// Already exists" (nothing happens for "/" with Mkparents), "%s was not a directory" for a file
// on the way, ErrNotExist for a missing parent without Mkparents, ErrExist for a taken name (an
// existing directory is accepted with Mkparents and takes the given builder).
Result<void> Mkdir(Root& r, const std::string& path, const MkdirOpts& opts);

// Moves `src` to `dst`. A `dst` ending in "/" is a directory the source moves into under its
// own name; an existing directory at `dst` likewise; an existing file at `dst` is replaced.
// A directory cannot move into itself or below itself.
Result<void> Mv(Root& r, const std::string& src, const std::string& dst);

// Adds `nd` at `path` as a new entry of the path's directory.
Result<void> PutNode(Root& r, const std::string& path, const std::shared_ptr<ipld::Node>& nd);

// Writes the pending changes of the entry at `path`, propagates them to the root and returns
// once the root's new CID is published; the entry's node.
Result<std::shared_ptr<ipld::Node>> FlushPath(const cc::Context& ctx, Root& r,
                                              const std::string& path);

}  // namespace ipfs::mfs
