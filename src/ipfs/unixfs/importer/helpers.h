// The DAG builder of one import: it pulls chunks from a splitter with one chunk of look-ahead,
// makes leaf nodes (raw blocks or dag-pb records), and pairs each inner dag-pb node with its
// UnixFS record (FSNodeOverDag) so that links and block sizes are edited together. The layouts
// (balanced.h, trickle.h) are written entirely in terms of this file. For the same chunks and
// settings every node comes out byte for byte the same, which is what makes CIDs agree across
// nodes. A DagBuilderHelper belongs to one thread.
//
// Encoding and hashing a leaf costs far more than reading its chunk, so NewLeafDataNode keeps a
// window of the next leaves being built on the blocking pool while the layout links the current
// one. The leaves still reach the layout one by one in chunk order, and nothing is stored
// before the layout asks for it: the nodes, their order and every CID stay those of a build on
// one thread. A leaf whose build no pool thread has started yet is built by the caller itself,
// so an import never waits on a busy pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/blockstore/dagservice.h"
#include "platform/chunker/chunker.h"
#include "platform/cid/cid.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::importer::helpers {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;
using platform::blockstore::DAGService;
using platform::unixfs::DataType;
using platform::unixfs::FSNode;
namespace ipld = platform::ipld;
namespace cid = platform::cid;

// The largest chunk a leaf may hold (a chunk of exactly this size is accepted).
inline constexpr size_t BlockSizeLimit = 1048576;
inline constexpr int roughLinkBlockSize = 1 << 13;
inline constexpr int roughLinkSize = 34 + 8 + 5;
// The fan-out of importer nodes: 8192 / 47 = 174.
inline constexpr int DefaultLinksPerBlock = roughLinkBlockSize / roughLinkSize;

// "missing file path or URL, can't create filestore reference".
const Error& ErrMissingFsRef();
// "object size limit exceeded".
const Error& ErrSizeLimitExceeded();

// A chunk source that is a file on this machine, or a resource behind an http(s) URL: the import
// may then reference its bytes in place instead of copying them. A URL has no stat.
class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual std::optional<std::string> AbsPath() const = 0;
  virtual std::optional<struct stat> Stat() const = 0;
};

// Where a file-store leaf's bytes lie in the source file (FullPath: the file's absolute path or
// the URL).
struct PosInfo {
  uint64_t Offset = 0;
  std::string FullPath;
  struct stat Stat {};
};

// Whether a source path is a URL (http or https) rather than a file.
bool IsURLPath(std::string_view p);

// A raw leaf together with the position of its bytes in a file on disk. It is the raw node in
// every respect (CID, bytes); the position is what a file store keeps instead of the bytes.
class FilestoreNode final : public ipld::Node {
 public:
  FilestoreNode(std::shared_ptr<ipld::RawNode> raw, PosInfo pos)
      : raw_(std::move(raw)), pos_(std::move(pos)) {}
  cid::Cid Cid() const override { return raw_->Cid(); }
  Bytes RawData() const override { return raw_->RawData(); }
  std::vector<ipld::Link> Links() const override { return {}; }
  Result<ipld::ResolvedLink> ResolveLink(const std::vector<std::string>& p) const override {
    return raw_->ResolveLink(p);
  }
  std::vector<std::string> Tree(const std::string&, int) const override { return {}; }
  Result<uint64_t> Size() const override { return raw_->Size(); }
  Result<ipld::NodeStat> Stat() const override { return raw_->Stat(); }
  std::shared_ptr<ipld::Node> Copy() const override {
    return std::make_shared<FilestoreNode>(raw_, pos_);
  }
  // The raw block with its position, so that a file store keeps the position, not the bytes.
  ipld::Block AsBlock() const override;
  const PosInfo& Pos() const { return pos_; }
  // The raw node it carries.
  const std::shared_ptr<ipld::RawNode>& Raw() const { return raw_; }

 private:
  std::shared_ptr<ipld::RawNode> raw_;
  PosInfo pos_;
};

struct DagBuilderParams {
  int Maxlinks = DefaultLinksPerBlock;
  bool RawLeaves = false;
  // None: dag-pb nodes take CID version 0, raw leaves version 1 with the raw codec.
  std::optional<cid::Prefix> CidBuilder;
  std::shared_ptr<DAGService> Dagserv;
  bool NoCopy = false;
};

class DagBuilderHelper;

// A dag-pb node and its UnixFS record, edited together: entry i of the record's block sizes is
// the file size under link i.
class FSNodeOverDag {
 public:
  FSNodeOverDag(std::shared_ptr<ipld::ProtoNode> dag, FSNode file)
      : dag_(std::move(dag)), file_(std::move(file)) {}

  // Links `child` (empty name), records its file size and stores it.
  Result<void> AddChild(const std::shared_ptr<ipld::Node>& child, uint64_t fileSize,
                        DagBuilderHelper& db);
  // Requires index < NumChildren().
  void RemoveChild(size_t index, DagBuilderHelper& db);
  // Writes the record into the node's byte field.
  Result<std::shared_ptr<ipld::ProtoNode>> Commit();
  size_t NumChildren() const { return file_.NumChildren(); }
  uint64_t FileSize() const { return file_.FileSize(); }
  void SetFileData(Bytes data) { file_.SetData(std::move(data)); }
  std::shared_ptr<ipld::ProtoNode> GetDagNode() const { return dag_; }
  // The node of link `i` with its record; "expected protobuf dag node" for a raw child.
  Result<FSNodeOverDag> GetChild(const platform::concurrency::Context& ctx, size_t i,
                                 DAGService& ds) const;

 private:
  std::shared_ptr<ipld::ProtoNode> dag_;
  FSNode file_;
};

// Decodes the record of `nd` and pairs the two.
Result<FSNodeOverDag> NewFSNFromDag(std::shared_ptr<ipld::ProtoNode> nd);

class DagBuilderHelper {
 public:
  // Reads nothing yet. With NoCopy the splitter's reader must be a FileSource that knows its
  // absolute path (and, for a file, its stat) or its URL, else ErrMissingFsRef.
  static Result<std::unique_ptr<DagBuilderHelper>> New(
      const DagBuilderParams& p, std::unique_ptr<platform::chunker::Splitter> spl);

  // True when no chunk is left and no error is held.
  bool Done();
  // The next chunk (none at the end); a held splitter error, again on every call.
  Result<std::optional<Bytes>> Next();

  // A leaf of `data` (none: a File leaf without Data) of record type `t`, or a raw block.
  Result<std::shared_ptr<ipld::Node>> NewLeafNode(const std::optional<Bytes>& data, DataType t);
  // The next chunk as a leaf, with its length.
  Result<std::pair<std::shared_ptr<ipld::Node>, uint64_t>> NewLeafDataNode(DataType t);
  // A raw leaf of an in-place import becomes a file-store reference at the current offset.
  std::shared_ptr<ipld::Node> ProcessFileStore(std::shared_ptr<ipld::Node> node,
                                               uint64_t dataSize);
  // Adds Raw leaves to `node` until it has Maxlinks children or the chunks run out; commits.
  Result<void> FillNodeLayer(FSNodeOverDag& node);
  FSNodeOverDag NewFSNodeOverDag(DataType t);
  // Stores `node` in the DAG service.
  Result<void> Add(const ipld::Node& node);

  int Maxlinks() const { return maxlinks_; }
  DAGService& GetDagServ() { return *dserv_; }
  const std::optional<cid::Prefix>& GetCidBuilder() const { return cidBuilder_; }

 private:
  struct LeafJob;
  DagBuilderHelper() = default;
  void prepareNext();
  // Starts building leaves of the chunks after the window's last, up to its size.
  void fillAhead();

  std::shared_ptr<DAGService> dserv_;
  std::unique_ptr<platform::chunker::Splitter> spl_;
  std::optional<Error> recvdErr_;
  bool rawLeaves_ = false;
  std::optional<Bytes> nextData_;
  // Leaves of the chunks after the ones the layout has taken, in chunk order, built as
  // record type aheadType_ (the type the layout last asked for).
  std::deque<std::shared_ptr<LeafJob>> ahead_;
  DataType aheadType_ = platform::unixfs::TRaw;
  int maxlinks_ = DefaultLinksPerBlock;
  std::optional<cid::Prefix> cidBuilder_;
  std::string fullPath_;
  struct stat stat_ {};
  uint64_t offset_ = 0;
};

}  // namespace ipfs::unixfs::importer::helpers
