// A file of the mutable file system and its open handles. Opening for reading takes a shared
// claim on the file, opening for writing an exclusive one; the claim is held until the handle
// is closed (or destroyed), so a writer waits for readers and writers of the same file and
// readers wait for a writer. Claims are not tied to threads: a handle may be closed on another
// thread than the one that opened it. Writes go through a DAG modifier of the node the file had
// when the handle was opened; closing a write handle stores the new node in the file and, when
// the handle was opened with Sync, propagates it up to the root.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ipfs/mfs/batch.h"
#include "ipfs/mfs/inode.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "ipfs/unixfs/mod/dagmodifier.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::mfs {

struct Flags {
  bool Read = false;
  bool Write = false;
  // Closing or flushing the handle propagates the file's new node to the root.
  bool Sync = false;
};

// A writing handle stores its new blocks in batches of about this many bytes (128 blocks of the
// default 256 KiB), so its memory stays bounded however large the file grows.
inline constexpr size_t kMaxHeldBytes = 32 << 20;

class File;

class FileDescriptor {
 public:
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // Fills `buf` until it is full or the file ends; the count and the error (EOF at the end).
  unixfs::io::ReadResult CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf);
  unixfs::io::ReadResult Read(std::span<uint8_t> buf);
  // Writes at the current position, growing the file as needed.
  Result<size_t> Write(ByteView b);
  // whence 0: from the start, 1: from the current position, 2: from the end.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<void> Truncate(int64_t size);
  Result<int64_t> Size();
  // Stores the written bytes in the file and propagates the new node to the root.
  Result<void> Flush();
  // Stores pending writes in the file (propagating them with Sync) and releases the claim.
  // "file closed" the second time.
  Result<void> Close();

 private:
  friend class File;
  enum class State { Created, Dirty, Flushed, Closed };
  FileDescriptor(std::shared_ptr<File> inode, Flags flags,
                 std::unique_ptr<unixfs::mod::DagModifier> mod,
                 std::shared_ptr<BatchingBlockstore> batch)
      : inode_(std::move(inode)), flags_(flags), mod_(std::move(mod)), batch_(std::move(batch)) {}
  Result<void> flushUp(bool fullSync);

  std::shared_ptr<File> inode_;
  Flags flags_;
  std::unique_ptr<unixfs::mod::DagModifier> mod_;
  std::shared_ptr<BatchingBlockstore> batch_;  // a writing handle's held blocks
  State state_ = State::Created;
};

class File final : public FSNode, public Inode, public std::enable_shared_from_this<File> {
 public:
  // A file over `node` (a raw node or a dag-pb File, Raw or Symlink node). New leaves are raw
  // when the node's CID has version 1 or higher.
  static std::shared_ptr<File> New(std::string name, std::shared_ptr<ipld::Node> node,
                                   std::weak_ptr<Parent> parent,
                                   std::shared_ptr<DAGService> dserv);

  // Waits for the claim the flags ask for. "file opened for neither reading nor writing",
  // "unsupported fsnode type for 'file'", "symlinks not yet supported" are refused at once.
  Result<std::unique_ptr<FileDescriptor>> Open(Flags flags);
  // The file's content size.
  Result<int64_t> Size();
  Result<std::shared_ptr<ipld::Node>> GetNode() override;
  Result<void> Flush() override;
  NodeType Type() const override { return NodeType::TFile; }

  bool RawLeaves();
  void SetRawLeaves(bool raw);

 private:
  friend class FileDescriptor;
  File(std::string name, std::shared_ptr<ipld::Node> node, std::weak_ptr<Parent> parent,
       std::shared_ptr<DAGService> dserv)
      : Inode(std::move(name), std::move(parent), std::move(dserv)), node_(std::move(node)) {}
  void acquire(bool write);
  void release(bool write);
  void setNode(std::shared_ptr<ipld::Node> n);

  platform::concurrency::Mutex mu_;
  platform::concurrency::CondVar cv_;
  std::shared_ptr<ipld::Node> node_ GUARDED_BY(mu_);
  bool rawLeaves_ GUARDED_BY(mu_) = false;
  int readers_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace ipfs::mfs
