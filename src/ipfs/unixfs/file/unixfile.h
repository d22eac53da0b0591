// File views: a node of a UnixFS DAG as a node of the file tree. A file is a readable,
// seekable file over a DAG reader; a directory lists its entries lazily (each entry's node is
// fetched and opened only when the iterator reaches it, at most 4 links ahead of the consumer);
// a symlink carries its target. An iterator owns its producer task: dropping the iterator
// stops the producer and joins it. Each view and iterator is used by one thread at a time.
#pragma once

#include <memory>

#include "ipfs/files/files.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "ipfs/unixfs/io/directory.h"

namespace ipfs::unixfs::unixfile {

using platform::Result;
namespace ipld = platform::ipld;
namespace cc = platform::concurrency;

// Links waiting in a directory iterator ahead of its consumer.
inline constexpr size_t prefetchFiles = 4;

// A file over a DAG reader.
class ufsFile final : public files::File {
 public:
  explicit ufsFile(std::unique_ptr<io::DagReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<std::optional<uint64_t>> Size() override { return std::optional<uint64_t>(r_->Size()); }
  Result<void> Close() override { return r_->Close(); }
  io::DagReader& Reader() { return *r_; }

 private:
  std::unique_ptr<io::DagReader> r_;
};

// A directory whose entries come from its links as they are asked for.
class ufsDirectory final : public files::Directory {
 public:
  ufsDirectory(cc::Context ctx, std::shared_ptr<io::DAGService> dserv,
               std::shared_ptr<io::Directory> dir, int64_t size)
      : ctx_(std::move(ctx)), dserv_(std::move(dserv)), dir_(std::move(dir)), size_(size) {}
  std::unique_ptr<files::DirIterator> Entries() override;
  // The cumulative size of the directory's node: its encoding and what its links record.
  Result<std::optional<uint64_t>> Size() override {
    return std::optional<uint64_t>(static_cast<uint64_t>(size_));
  }
  Result<void> Close() override { return {}; }

 private:
  cc::Context ctx_;
  std::shared_ptr<io::DAGService> dserv_;
  std::shared_ptr<io::Directory> dir_;
  int64_t size_;
};

// The file-tree node of `nd`: a directory for Directory and HAMTShard records, a symlink for
// Symlink records, a file for raw nodes and the other records; "unknown node type" for any
// other kind of node.
Result<std::shared_ptr<files::Node>> NewUnixfsFile(const cc::Context& ctx,
                                                   std::shared_ptr<io::DAGService> dserv,
                                                   const std::shared_ptr<ipld::Node>& nd);

}  // namespace ipfs::unixfs::unixfile
