// The DAG reader: the file under a UnixFS root as a seekable byte stream. It walks the DAG
// depth first, fetching nodes on demand, and yields the bytes of the nodes without links in
// order (bytes that inner nodes hold themselves are never returned). Seeking descends one path
// by the block sizes of the inner nodes. Blocks in memory are read on the caller's thread (a
// leaf whose bytes fit in what is left of the caller's buffer straight into it); once
// the local store has had to wait for the disk, the next leaves' blocks are read ahead from it on
// the blocking pool while the caller consumes the current one (a few at a time; what the reader
// returns and where it fails are those of fetching each node in turn). One thread at a time uses
// a reader; Close may come from another thread: it cancels the reader's context and the reads
// ahead, and waits for those under way, so none touches the store once it returns.
//
// ResolveUnixfsOnce resolves one path step through a plain directory (the node's own links) or
// a HAMT-sharded one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/context.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::unixfs::io {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
namespace ipld = platform::ipld;
namespace cc = platform::concurrency;

const Error& ErrIsDir();             // "this dag node is a directory"
const Error& ErrCantReadSymlinks();  // "cannot currently read symlinks"
const Error& ErrUnkownNodeType();    // "unknown node type"
const Error& ErrSeekNotSupported();  // "file does not support seeking"
const Error& ErrNotADir();           // "merkledag node was not a directory or shard"
// "EOF": the end of the stream, returned together with the count of a read.
const Error& ErrEOF();

// A count and the error met (ErrEOF at the end of the stream).
struct ReadResult {
  size_t n = 0;
  std::optional<Error> err;
};

// A position and the error met.
struct SeekResult {
  int64_t pos = 0;
  std::optional<Error> err;
};

// Where WriteTo puts the bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `b` or fails.
  virtual Result<void> Write(ByteView b) = 0;
};

// Where DagReader::SendFile hands the file's bytes: `n` bytes of the open file `fd` from
// `offset`, written whole or failed.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Result<void> WriteFile(int fd, int64_t offset, size_t n) = 0;
};

class DagReader {
 public:
  virtual ~DagReader() = default;
  virtual Result<void> Close() = 0;
  // Fills `buf` as far as the file allows; node fetches run under `ctx`.
  virtual ReadResult CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf) = 0;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
  // whence 0: from the start, 1: from the current position, 2: from the end.
  virtual SeekResult Seek(int64_t offset, int whence) = 0;
  virtual uint64_t Size() const = 0;
  // Writes the rest of the file; the count written and the error (none at the end).
  virtual std::pair<int64_t, std::optional<Error>> WriteTo(Writer& w) = 0;
  // Hands the file's next bytes to `sink` from the local store's block files themselves, a
  // leaf at a time, while the leaves at the position lie whole in files the page cache holds and
  // fit in what is left of `max`; the position moves by the count handed on. 0 when the next
  // bytes are not such a leaf's (Read serves them); an error when the sink or the walk failed.
  // The bytes are those Read would give. By default 0.
  virtual Result<size_t> SendFile(FileSink& sink, size_t max) {
    (void)sink;
    (void)max;
    return size_t{0};
  }
};

// Opens the file under `n`: a raw node, or a dag-pb node of type Raw or File (a Metadata node
// reads as its first child). ErrIsDir, ErrCantReadSymlinks, "incorrectly formatted metadata
// object", ErrUnrecognizedType, ErrUnkownNodeType otherwise.
Result<std::unique_ptr<DagReader>> NewDagReader(const cc::Context& ctx,
                                                const std::shared_ptr<ipld::Node>& n,
                                                std::shared_ptr<DAGService> serv);

// The link for names[0] below `nd` and the names after it. `names` holds at least one name.
// With `read`, also the CIDs of the nodes below `nd` the step read on its way (the inner
// shard nodes of a sharded directory; none for a plain one).
Result<ipld::ResolvedLink> ResolveUnixfsOnce(const cc::Context& ctx,
                                             std::shared_ptr<DAGService> ds,
                                             const std::shared_ptr<ipld::Node>& nd,
                                             const std::vector<std::string>& names,
                                             std::vector<platform::cid::Cid>* read = nullptr);

}  // namespace ipfs::unixfs::io
