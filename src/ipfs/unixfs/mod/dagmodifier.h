// The DAG modifier: a UnixFS file edited as a byte stream. Writes gather in a buffer of up to
// 2 MiB and are applied by Sync: bytes inside the file overwrite the leaves that hold them
// (every node on the path gets a new CID), bytes past the end are appended in the trickle
// shape, gaps become zero bytes. Old nodes stay in the DAG service. A failed Sync changes
// nothing: the root, the write offset and the whole buffer stay, so a retry writes the same
// bytes at the same offsets. One thread at a time uses a modifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "ipfs/unixfs/io/dagreader.h"
#include "platform/chunker/chunker.h"
#include "platform/cid/cid.h"

namespace ipfs::unixfs::mod {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
namespace ipld = platform::ipld;
namespace cc = platform::concurrency;
namespace cid = platform::cid;

// Pending bytes beyond this many are applied at once.
inline constexpr size_t writebufferSize = 2097152;
// Chunk size of zero fill.
inline constexpr int64_t zeroFillChunk = 4096;

const Error& ErrNotUnixfs();           // "dagmodifier only supports unixfs nodes (proto or raw)"
const Error& ErrSeekFail();            // "failed to seek properly"
const Error& ErrUnrecognizedWhence();  // "unrecognized whence"

// Makes the splitter for appended bytes.
using SplitterGen = std::function<std::unique_ptr<platform::chunker::Splitter>(
    std::shared_ptr<platform::chunker::Reader>)>;

class DagModifier {
 public:
  // A dag-pb or raw node; ErrNotUnixfs for another kind.
  static Result<std::unique_ptr<DagModifier>> NewDagModifier(const cc::Context& ctx,
                                                             const std::shared_ptr<ipld::Node>& from,
                                                             std::shared_ptr<DAGService> serv,
                                                             SplitterGen spl);
  ~DagModifier();

  // Appends at the current position; the count and the error of an implied Sync.
  io::ReadResult Write(ByteView b);
  io::ReadResult WriteAt(ByteView b, uint64_t offset);
  Result<uint64_t> Size();
  Result<void> Sync();
  io::ReadResult Read(std::span<uint8_t> buf);
  io::ReadResult CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf);
  // The current root after a Sync (a copy).
  Result<std::shared_ptr<ipld::Node>> GetNode();
  bool HasChanges() const { return wrBuf_.has_value(); }
  // A position beyond the end grows the file with zero bytes.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<void> Truncate(int64_t size);

  // CID settings of new nodes and the leaf kind of appended bytes.
  cid::Prefix Prefix;
  bool RawLeaves = false;

 private:
  DagModifier() = default;
  Result<uint64_t> fileSize(const ipld::Node& n) const;
  Result<std::shared_ptr<ipld::Node>> appendData(const std::shared_ptr<ipld::Node>& node,
                                                 std::unique_ptr<platform::chunker::Splitter> spl);
  // The node grown by `count` zero bytes, stored; curNode is not touched.
  Result<std::shared_ptr<ipld::Node>> zeroExtended(const std::shared_ptr<ipld::Node>& node,
                                                   uint64_t count);
  Result<void> expandSparse(uint64_t count);
  Result<cid::Cid> modifyDag(const std::shared_ptr<ipld::Node>& node, uint64_t offset,
                             ByteView data, size_t& used);
  Result<std::shared_ptr<ipld::Node>> dagTruncate(const std::shared_ptr<ipld::Node>& node,
                                                  uint64_t size);
  Result<void> readPrep();
  void dropReader();

  std::shared_ptr<DAGService> dagserv_;
  std::shared_ptr<ipld::Node> curNode_;
  SplitterGen splitter_;
  cc::Context ctx_;
  cc::CancelFunc readCancel_;
  uint64_t writeStart_ = 0;
  uint64_t curWrOff_ = 0;
  std::optional<Bytes> wrBuf_;
  std::unique_ptr<io::DagReader> read_;
};

}  // namespace ipfs::unixfs::mod
