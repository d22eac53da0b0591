// The editable form of a UnixFS record (FSNode), the builders of the records that files,
// directories, symlinks and shards carry, and the readers that take a record or the file bytes
// out of a DAG node. The builders always set Type, so their encoding cannot fail; every FSNode
// that an importer makes starts with a present filesize of 0, so that field 3 is written even
// when it is 0. Values; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ipld/node.h"
#include "platform/ipld/protobuf.h"
#include "platform/shared_bytes.h"
#include "platform/unixfs/data.h"

namespace platform::unixfs {

inline constexpr DataType TRaw = DataType::Raw;
inline constexpr DataType TDirectory = DataType::Directory;
inline constexpr DataType TFile = DataType::File;
inline constexpr DataType TMetadata = DataType::Metadata;
inline constexpr DataType TSymlink = DataType::Symlink;
inline constexpr DataType THAMTShard = DataType::HAMTShard;

// "malformed data in file format" (kept for callers that compare with it).
const Error& ErrMalformedFileFormat();
// "unrecognized node type".
const Error& ErrUnrecognizedType();

class FSNode {
 public:
  FSNode() = default;
  explicit FSNode(unixfs::Data d) : format_(std::move(d)) {}

  // Type set, filesize present and 0, no Data, no block sizes.
  static FSNode New(DataType t);

  DataType Type() const { return format_.Type.value_or(DataType::Raw); }
  bool IsDir() const { return Type() == TDirectory || Type() == THAMTShard; }
  ByteView Data() const {
    return format_.DataField ? ByteView(*format_.DataField) : ByteView();
  }
  // filesize += len(d) - len(current Data); then Data := d (held, also when empty).
  void SetData(Bytes d);
  // filesize += diff, wrapping.
  void UpdateFilesize(int64_t diff);
  // The content size with its error dropped (0 for directories and unknown types).
  uint64_t FileSize() const;
  void AddBlockSize(uint64_t s);
  // Requires i < NumChildren().
  void RemoveBlockSize(size_t i);
  uint64_t BlockSize(size_t i) const { return format_.Blocksizes.at(i); }
  const std::vector<uint64_t>& BlockSizes() const { return format_.Blocksizes; }
  void RemoveAllBlockSizes();
  size_t NumChildren() const { return format_.Blocksizes.size(); }
  uint64_t HashType() const { return format_.HashType.value_or(0); }
  uint64_t Fanout() const { return format_.Fanout.value_or(0); }
  Result<Bytes> GetBytes() const { return format_.Marshal(); }

  const unixfs::Data& Record() const { return format_; }

 private:
  unixfs::Data format_;
};

// Type File, Data = `data` when given, filesize = `totalsize`.
Bytes FilePBData(const std::optional<Bytes>& data, uint64_t totalsize);
// Type Raw, Data = b, filesize = len(b).
Bytes WrapData(ByteView b);
// Type Symlink, Data = the path (held even when empty).
Result<Bytes> SymlinkData(std::string_view path);
// Type HAMTShard with the bit field (left out when empty), fanout and hash type.
Result<Bytes> HAMTShardData(ByteView bitfield, uint64_t fanout, uint64_t hashType);

// A new dag-pb node without links holding FolderPBData, with the default CID settings.
std::shared_ptr<ipld::ProtoNode> EmptyDirNode();

// Decodes a record into a new FSNode; decoding errors unchanged.
Result<FSNode> FSNodeFromBytes(ByteView b);

// The content size of a record: Raw and Symlink the length of Data, File its filesize;
// "can't get data size of directory" for Directory and HAMTShard, "unrecognized node data type"
// for anything else. An absent Type counts as Raw.
Result<uint64_t> size(const unixfs::Data& pbdata);

// True for a node that is a block without a record: a raw node, or a node that names itself
// with the raw codec (a file-store reference).
bool IsRawNode(const ipld::Node& n);

// The file bytes a node of a file DAG holds itself: a raw node's block; a dag-pb node's Data
// when it is Raw or File ("incorrectly formatted protobuf: %s" when the record does not decode,
// "found %s node in unexpected place" for any other type); ErrUnrecognizedType otherwise.
Result<Bytes> ReadUnixFSNodeData(const ipld::Node& n);
// ReadUnixFSNodeData without a copy: the bytes are a slice of the node's own buffer (of the
// block it was decoded from), which the result keeps alive. Same results and errors.
Result<SharedBytes> ReadUnixFSNodeDataShared(const ipld::Node& n);

// The record of a dag-pb node; "expected a ProtoNode as internal node" for another kind.
Result<FSNode> ExtractFSNode(const ipld::Node& n);

}  // namespace platform::unixfs

namespace platform::unixfs {

// One element of an asynchronous link listing: a link, or the error that ended the listing.
struct LinkResult {
  ipld::Link Link;
  std::optional<Error> Err;
};

}  // namespace platform::unixfs
