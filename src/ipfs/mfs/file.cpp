#include "ipfs/mfs/file.h"

#include "platform/chunker/chunker.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::mfs {

namespace fs = platform::unixfs;
using platform::concurrency::ScopedLock;

namespace {

const Error& ErrClosed() {
  static const auto* e = new Error("file closed");
  return *e;
}

unixfs::mod::SplitterGen DefaultSplitter() {
  return [](std::shared_ptr<platform::chunker::Reader> r) {
    return platform::chunker::NewSizeSplitter(std::move(r), platform::chunker::kDefaultBlockSize);
  };
}

}  // namespace

std::shared_ptr<File> File::New(std::string name, std::shared_ptr<ipld::Node> node,
                                std::weak_ptr<Parent> parent,
                                std::shared_ptr<DAGService> dserv) {
  bool raw = node->Cid().GetPrefix().Version > 0;
  std::shared_ptr<File> f(
      new File(std::move(name), std::move(node), std::move(parent), std::move(dserv)));
  ScopedLock lk(f->mu_);
  f->rawLeaves_ = raw;
  return f;
}

void File::acquire(bool write) {
  ScopedLock lk(mu_);
  if (write) {
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !writer_ && readers_ == 0; });
    writer_ = true;
  } else {
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !writer_; });
    ++readers_;
  }
}

void File::release(bool write) {
  {
    ScopedLock lk(mu_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  cv_.NotifyAll();
}

void File::setNode(std::shared_ptr<ipld::Node> n) {
  ScopedLock lk(mu_);
  node_ = std::move(n);
}

bool File::RawLeaves() {
  ScopedLock lk(mu_);
  return rawLeaves_;
}

void File::SetRawLeaves(bool raw) {
  ScopedLock lk(mu_);
  rawLeaves_ = raw;
}

Result<std::unique_ptr<FileDescriptor>> File::Open(Flags flags) {
  if (!flags.Write && !flags.Read) {
    return platform::Err("file opened for neither reading nor writing");
  }
  std::shared_ptr<ipld::Node> node;
  bool raw = false;
  {
    ScopedLock lk(mu_);
    node = node_->Copy();
    raw = rawLeaves_;
  }
  // Refuse what no handle can serve before waiting for a claim.
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(node.get())) {
    auto f = fs::FSNodeFromBytes(pn->Data());
    if (!f) return std::unexpected(f.error());
    if (f->Type() == fs::TSymlink) return platform::Err("symlinks not yet supported");
    if (f->Type() != fs::TFile && f->Type() != fs::TRaw) {
      return platform::Err("unsupported fsnode type for 'file'");
    }
  } else if (!fs::IsRawNode(*node)) {
    return platform::Err("unsupported fsnode type for 'file'");
  }
  acquire(flags.Write);
  // The node may have changed while waiting for the claim: edit the one the claim protects.
  {
    ScopedLock lk(mu_);
    node = node_->Copy();
    raw = rawLeaves_;
  }
  // A writing handle's new blocks are held and stored in batches (see batch.h).
  std::shared_ptr<BatchingBlockstore> batch;
  if (flags.Write) batch = std::make_shared<BatchingBlockstore>(dserv_, kMaxHeldBytes);
  auto dmod = unixfs::mod::DagModifier::NewDagModifier(cc::Background(), node,
                                                       batch ? batch->DAG() : dserv_,
                                                       DefaultSplitter());
  if (!dmod) {
    release(flags.Write);
    return std::unexpected(dmod.error());
  }
  (*dmod)->RawLeaves = raw;
  return std::unique_ptr<FileDescriptor>(
      new FileDescriptor(shared_from_this(), flags, std::move(*dmod), std::move(batch)));
}

Result<int64_t> File::Size() {
  ScopedLock lk(mu_);
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(node_.get())) {
    auto f = fs::FSNodeFromBytes(pn->Data());
    if (!f) return std::unexpected(f.error());
    return static_cast<int64_t>(f->FileSize());
  }
  if (fs::IsRawNode(*node_)) return static_cast<int64_t>(node_->RawData().size());
  return platform::Err("unrecognized node type in mfs/file.Size()");
}

Result<std::shared_ptr<ipld::Node>> File::GetNode() {
  ScopedLock lk(mu_);
  return node_->Copy();
}

Result<void> File::Flush() {
  auto fd = Open(Flags{.Read = false, .Write = true, .Sync = true});
  if (!fd) return std::unexpected(fd.error());
  auto r = (*fd)->Flush();
  auto c = (*fd)->Close();
  if (!r) return r;
  return c;
}

FileDescriptor::~FileDescriptor() {
  if (state_ != State::Closed) (void)Close();
}

unixfs::io::ReadResult FileDescriptor::CtxReadFull(const cc::Context& ctx,
                                                   std::span<uint8_t> buf) {
  if (state_ == State::Closed) return {0, ErrClosed()};
  if (!flags_.Read) return {0, Error("cannot read on write-only descriptor")};
  return mod_->CtxReadFull(ctx, buf);
}

unixfs::io::ReadResult FileDescriptor::Read(std::span<uint8_t> buf) {
  return CtxReadFull(cc::Background(), buf);
}

Result<size_t> FileDescriptor::Write(ByteView b) {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  if (!flags_.Write) return platform::Err("cannot write on not writeable descriptor");
  state_ = State::Dirty;
  auto r = mod_->Write(b);
  if (r.err) return std::unexpected(*r.err);
  return r.n;
}

Result<int64_t> FileDescriptor::Seek(int64_t offset, int whence) {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  // Seeking past the end grows the file with zeros: that is a change.
  if (flags_.Write) state_ = State::Dirty;
  return mod_->Seek(offset, whence);
}

Result<void> FileDescriptor::Truncate(int64_t size) {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  if (!flags_.Write) return platform::Err("truncate failed: file is not open for writing");
  state_ = State::Dirty;
  return mod_->Truncate(size);
}

Result<int64_t> FileDescriptor::Size() {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  auto s = mod_->Size();
  if (!s) return std::unexpected(s.error());
  return static_cast<int64_t>(*s);
}

Result<void> FileDescriptor::Flush() {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  return flushUp(true);
}

Result<void> FileDescriptor::flushUp(bool fullSync) {
  std::shared_ptr<ipld::Node> nd;
  switch (state_) {
    case State::Closed:
      return std::unexpected(ErrClosed());
    case State::Flushed:
      return {};
    case State::Created: {
      auto n = inode_->GetNode();
      if (!n) return std::unexpected(n.error());
      nd = *n;
      break;
    }
    case State::Dirty: {
      auto n = mod_->GetNode();
      if (!n) return std::unexpected(n.error());
      nd = *n;
      // The node's blocks are stored before the node itself, and before anyone can see it.
      if (auto r = batch_->Commit(); !r) return r;
      if (auto r = inode_->dserv_->Add(cc::Background(), *nd); !r) return r;
      inode_->setNode(nd->Copy());
      if (!fullSync) return {};
      break;
    }
  }
  if (!fullSync) return {};
  if (auto r = inode_->propagate(nd); !r) return r;
  state_ = State::Flushed;
  return {};
}

Result<void> FileDescriptor::Close() {
  if (state_ == State::Closed) return std::unexpected(ErrClosed());
  Result<void> r;
  if (flags_.Write) r = flushUp(flags_.Sync);
  state_ = State::Closed;
  mod_.reset();
  batch_.reset();
  inode_->release(flags_.Write);
  return r;
}

}  // namespace ipfs::mfs
