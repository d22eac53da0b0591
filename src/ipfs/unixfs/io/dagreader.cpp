#include "ipfs/unixfs/io/dagreader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "ipfs/unixfs/hamt/hamt.h"
#include "platform/dag/walker.h"
#include "platform/ipld/raw.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::io {

namespace fs = platform::unixfs;

const Error& ErrIsDir() {
  static const Error e("this dag node is a directory");
  return e;
}
const Error& ErrCantReadSymlinks() {
  static const Error e("cannot currently read symlinks");
  return e;
}
const Error& ErrUnkownNodeType() {
  static const Error e("unknown node type");
  return e;
}
const Error& ErrSeekNotSupported() {
  static const Error e("file does not support seeking");
  return e;
}
const Error& ErrNotADir() {
  static const Error e("merkledag node was not a directory or shard");
  return e;
}
const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

namespace {

using platform::dag::Walker;

class dagReader final : public DagReader {
 public:
  dagReader(const cc::Context& ctx, std::shared_ptr<ipld::Node> root,
            std::shared_ptr<DAGService> serv, uint64_t size)
      : size_(size), rootNode_(std::move(root)), serv_(std::move(serv)) {
    auto [c, cancel] = cc::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    walker_ = std::make_unique<Walker>(rootNode_, serv_, ctx_);
  }
  ~dagReader() override { cancel_(); }

  Result<void> Close() override {
    cancel_();
    return {};
  }

  uint64_t Size() const override { return size_; }

  ReadResult Read(std::span<uint8_t> buf) override { return CtxReadFull(ctx_, buf); }

  ReadResult CtxReadFull(const cc::Context& ctx, std::span<uint8_t> buf) override {
    walker_->SetContext(ctx);
    size_t n = 0;
    if (current_) {
      n = readNodeDataBuffer(buf);
      if (n == buf.size()) return {n, std::nullopt};
    }
    auto r = walker_->Iterate([&](const ipld::Node& node) -> Result<void> {
      if (!node.Links().empty()) return {};
      if (auto s = saveNodeData(node); !s) return s;
      n += readNodeDataBuffer(buf.subspan(n));
      if (n == buf.size()) walker_->Pause();
      return {};
    });
    if (!r) return {n, r.error().Is(platform::dag::ErrEndOfDag()) ? ErrEOF() : r.error()};
    return {n, std::nullopt};
  }

  std::pair<int64_t, std::optional<Error>> WriteTo(Writer& w) override {
    walker_->SetContext(ctx_);
    int64_t written = 0;
    if (current_) {
      auto r = writeNodeDataBuffer(w);
      if (!r) return {written, r.error()};
      written += *r;
    }
    auto r = walker_->Iterate([&](const ipld::Node& node) -> Result<void> {
      if (!node.Links().empty()) return {};
      if (auto s = saveNodeData(node); !s) return s;
      auto wr = writeNodeDataBuffer(w);
      if (!wr) return std::unexpected(wr.error());
      written += *wr;
      return {};
    });
    if (!r && !r.error().Is(platform::dag::ErrEndOfDag())) return {written, r.error()};
    return {written, std::nullopt};
  }

  SeekResult Seek(int64_t offset, int whence) override {
    switch (whence) {
      case 0: {
        if (offset < 0) return {offset_, Error("invalid offset")};
        if (offset == offset_) return {offset_, std::nullopt};
        resetPosition();
        if (offset == 0) return {0, std::nullopt};
        walker_->SetContext(ctx_);
        uint64_t left = static_cast<uint64_t>(offset);
        auto r = walker_->Seek([&](const ipld::Node& node) -> Result<void> {
          auto links = node.Links();
          if (!links.empty()) {
            auto fsn = fs::ExtractFSNode(node);
            if (!fsn) return std::unexpected(fsn.error());
            if (fsn->NumChildren() != links.size()) return std::unexpected(ErrSeekNotSupported());
            for (;;) {
              uint64_t bs = fsn->BlockSize(walker_->ActiveChildIndex());
              if (left < bs) break;
              left -= bs;
              if (!walker_->NextChild()) break;
            }
            return {};
          }
          if (auto s = saveNodeData(node); !s) return s;
          current_->pos = static_cast<size_t>(std::min<uint64_t>(left, current_->data.size()));
          return {};
        });
        if (!r) return {0, r.error()};
        offset_ = offset;
        return {offset_, std::nullopt};
      }
      case 1:
        if (offset == 0) return {offset_, std::nullopt};
        return Seek(offset_ + offset, 0);
      case 2:
        return Seek(static_cast<int64_t>(size_) + offset, 0);
      default:
        return {0, Error("invalid whence")};
    }
  }

 private:
  // The leaf being read: a slice of the block it came from (no copy of its bytes).
  struct Pending {
    platform::SharedBytes data;
    size_t pos = 0;
  };

  size_t readNodeDataBuffer(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), current_->data.size() - current_->pos);
    if (n > 0) std::memcpy(out.data(), current_->data.data() + current_->pos, n);
    current_->pos += n;
    if (current_->pos >= current_->data.size()) current_.reset();
    offset_ += static_cast<int64_t>(n);
    return n;
  }

  Result<size_t> writeNodeDataBuffer(Writer& w) {
    ByteView rest = current_->data.View().subspan(current_->pos);
    if (auto r = w.Write(rest); !r) return std::unexpected(r.error());
    current_.reset();
    offset_ += static_cast<int64_t>(rest.size());
    return rest.size();
  }

  Result<void> saveNodeData(const ipld::Node& node) {
    auto d = fs::ReadUnixFSNodeDataShared(node);
    if (!d) return std::unexpected(d.error());
    current_ = Pending{std::move(*d), 0};
    return {};
  }

  void resetPosition() {
    current_.reset();
    offset_ = 0;
    walker_ = std::make_unique<Walker>(rootNode_, serv_, ctx_);
  }

  std::unique_ptr<Walker> walker_;
  std::optional<Pending> current_;
  uint64_t size_;
  int64_t offset_ = 0;
  std::shared_ptr<ipld::Node> rootNode_;
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<DAGService> serv_;
};

}  // namespace

Result<std::unique_ptr<DagReader>> NewDagReader(const cc::Context& ctx,
                                                const std::shared_ptr<ipld::Node>& n,
                                                std::shared_ptr<DAGService> serv) {
  uint64_t size = 0;
  if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(n)) {
    auto fsn = fs::FSNodeFromBytes(pn->Data());
    if (!fsn) return std::unexpected(fsn.error());
    switch (fsn->Type()) {
      case fs::TRaw:
      case fs::TFile:
        size = fsn->FileSize();
        break;
      case fs::TDirectory:
      case fs::THAMTShard:
        return std::unexpected(ErrIsDir());
      case fs::TMetadata: {
        auto links = pn->Links();
        if (links.empty()) return platform::Err("incorrectly formatted metadata object");
        auto child = serv->Get(ctx, links[0].Cid);
        if (!child) return std::unexpected(child.error());
        if (!std::dynamic_pointer_cast<ipld::ProtoNode>(*child)) {
          return std::unexpected(ipld::ErrNotProtobuf());
        }
        return NewDagReader(ctx, *child, std::move(serv));
      }
      case fs::TSymlink:
        return std::unexpected(ErrCantReadSymlinks());
      default:
        return std::unexpected(fs::ErrUnrecognizedType());
    }
  } else if (auto rn = std::dynamic_pointer_cast<ipld::RawNode>(n)) {
    size = rn->Data().size();
  } else if (fs::IsRawNode(*n)) {
    size = n->RawData().size();
  } else {
    return std::unexpected(ErrUnkownNodeType());
  }
  return std::unique_ptr<DagReader>(new dagReader(ctx, n, std::move(serv), size));
}

Result<ipld::ResolvedLink> ResolveUnixfsOnce(const cc::Context& ctx,
                                             std::shared_ptr<DAGService> ds,
                                             const std::shared_ptr<ipld::Node>& nd,
                                             const std::vector<std::string>& names) {
  if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd)) {
    auto fsn = fs::FSNodeFromBytes(pn->Data());
    if (fsn && fsn->Type() == fs::THAMTShard) {
      // Looking a name up loads shard nodes only; nothing is written through the service.
      auto s = hamt::Shard::NewHamtFromDag(std::move(ds), nd);
      if (!s) return std::unexpected(s.error());
      auto l = (*s)->Find(ctx, names.at(0));
      if (!l) return std::unexpected(l.error());
      return ipld::ResolvedLink{*l, std::vector<std::string>(names.begin() + 1, names.end())};
    }
  }
  return nd->ResolveLink(names);
}

}  // namespace ipfs::unixfs::io
