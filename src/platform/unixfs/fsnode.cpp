#include "platform/unixfs/fsnode.h"

#include <fmt/format.h>

#include "platform/ipld/raw.h"
#include "platform/multiformats/multicodec.h"

namespace platform::unixfs {

const Error& ErrMalformedFileFormat() {
  static const auto* e = new Error("malformed data in file format");
  return *e;
}

const Error& ErrUnrecognizedType() {
  static const auto* e = new Error("unrecognized node type");
  return *e;
}

FSNode FSNode::New(DataType t) {
  unixfs::Data d;
  d.Type = t;
  d.Filesize = 0;
  return FSNode(std::move(d));
}

void FSNode::SetData(Bytes d) {
  uint64_t old = format_.DataField ? format_.DataField->size() : 0;
  format_.Filesize = format_.Filesize.value_or(0) + d.size() - old;
  format_.DataField = std::move(d);
}

void FSNode::UpdateFilesize(int64_t diff) {
  format_.Filesize = format_.Filesize.value_or(0) + static_cast<uint64_t>(diff);
}

uint64_t FSNode::FileSize() const { return size(format_).value_or(0); }

void FSNode::AddBlockSize(uint64_t s) {
  format_.Filesize = format_.Filesize.value_or(0) + s;
  format_.Blocksizes.push_back(s);
}

void FSNode::RemoveBlockSize(size_t i) {
  format_.Filesize = format_.Filesize.value_or(0) - format_.Blocksizes.at(i);
  format_.Blocksizes.erase(format_.Blocksizes.begin() + static_cast<ptrdiff_t>(i));
}

void FSNode::RemoveAllBlockSizes() {
  format_.Blocksizes.clear();
  format_.Filesize = format_.DataField ? format_.DataField->size() : 0;
}

Bytes FilePBData(const std::optional<Bytes>& data, uint64_t totalsize) {
  unixfs::Data d;
  d.Type = TFile;
  d.DataField = data;
  d.Filesize = totalsize;
  return d.Marshal().value();
}

Bytes WrapData(ByteView b) {
  unixfs::Data d;
  d.Type = TRaw;
  d.DataField = Bytes(b.begin(), b.end());
  d.Filesize = b.size();
  return d.Marshal().value();
}

Result<Bytes> SymlinkData(std::string_view path) {
  unixfs::Data d;
  d.Type = TSymlink;
  d.DataField = ToBytes(path);
  return d.Marshal();
}

Result<Bytes> HAMTShardData(ByteView bitfield, uint64_t fanout, uint64_t hashType) {
  unixfs::Data d;
  d.Type = THAMTShard;
  if (!bitfield.empty()) d.DataField = Bytes(bitfield.begin(), bitfield.end());
  d.HashType = hashType;
  d.Fanout = fanout;
  return d.Marshal();
}

std::shared_ptr<ipld::ProtoNode> EmptyDirNode() { return ipld::ProtoNode::WithData(FolderPBData()); }

Result<FSNode> FSNodeFromBytes(ByteView b) {
  auto d = unixfs::Data::Unmarshal(b);
  if (!d) return std::unexpected(d.error());
  return FSNode(std::move(*d));
}

Result<uint64_t> size(const unixfs::Data& pbdata) {
  switch (pbdata.Type.value_or(TRaw)) {
    case TDirectory:
    case THAMTShard:
      return Err("can't get data size of directory");
    case TFile:
      return pbdata.Filesize.value_or(0);
    case TSymlink:
    case TRaw:
      return pbdata.DataField ? pbdata.DataField->size() : 0;
    default:
      return Err("unrecognized node data type");
  }
}

bool IsRawNode(const ipld::Node& n) {
  if (dynamic_cast<const ipld::RawNode*>(&n) != nullptr) return true;
  return dynamic_cast<const ipld::ProtoNode*>(&n) == nullptr &&
         n.Cid().Codec() == multiformats::kCodecRaw && n.Links().empty();
}

Result<Bytes> ReadUnixFSNodeData(const ipld::Node& n) {
  auto d = ReadUnixFSNodeDataShared(n);
  if (!d) return std::unexpected(d.error());
  return d->ToBytes();
}

Result<SharedBytes> ReadUnixFSNodeDataShared(const ipld::Node& n) {
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(&n)) {
    SharedBytes field = pn->SharedData();
    std::optional<ByteView> data;
    auto rec = unixfs::Data::UnmarshalDataView(field, data);
    if (!rec) return Err(fmt::format("incorrectly formatted protobuf: {}", rec.error().Text()));
    DataType t = rec->Type.value_or(TRaw);
    switch (t) {
      case TRaw:
      case TFile:
        return data ? field.SliceOf(*data) : SharedBytes();
      default:
        return Err(fmt::format("found {} node in unexpected place", DataTypeName(t)));
    }
  }
  if (const auto* rn = dynamic_cast<const ipld::RawNode*>(&n)) return rn->SharedData();
  if (IsRawNode(n)) return SharedBytes(n.RawData());
  return std::unexpected(ErrUnrecognizedType());
}

Result<FSNode> ExtractFSNode(const ipld::Node& n) {
  const auto* pn = dynamic_cast<const ipld::ProtoNode*>(&n);
  if (!pn) return Err("expected a ProtoNode as internal node");
  return FSNodeFromBytes(pn->Data());
}

}  // namespace platform::unixfs
