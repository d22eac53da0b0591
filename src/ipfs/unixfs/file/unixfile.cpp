#include "ipfs/unixfs/file/unixfile.h"

#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::unixfs::unixfile {

namespace fs = platform::unixfs;
using platform::Error;

namespace {

class ufsIterator final : public files::DirIterator {
 public:
  ufsIterator(const cc::Context& parent, std::shared_ptr<io::DAGService> dserv,
              std::shared_ptr<io::Directory> dir)
      : dserv_(std::move(dserv)) {
    // The producer runs under a context of the iterator's own, so that an iterator dropped
    // before the end stops its producer at once instead of leaving it blocked on a full
    // channel until the directory's context ends.
    auto [ctx, cancel] = cc::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    files_ = cc::Chan<ipld::Link>::Make(prefetchFiles);
    errCh_ = cc::Chan<std::optional<Error>>::Make(1);
    producer_ = cc::Thread("ufs-entries", [ctx = ctx_, files = files_, errCh = errCh_,
                                           dir = std::move(dir)] {
      auto r = dir->ForEachLink(ctx, [&](const ipld::Link& l) -> Result<void> {
        if (auto e = ctx.Err()) return std::unexpected(*e);
        bool sent = false;
        cc::Select().Send(files, l, [&] { sent = true; }).Done(ctx).Run();
        if (!sent) return std::unexpected(ctx.Err().value_or(cc::Canceled()));
        return {};
      });
      errCh.Send(r ? std::nullopt : std::optional<Error>(r.error()));
      errCh.Close();
      files.Close();
    });
  }

  ~ufsIterator() override {
    cancel_();
    producer_.Join();
  }

  bool Next() override {
    if (err_) return false;
    std::optional<ipld::Link> link;
    while (!link) {
      if (filesDone_ && errDone_) return false;
      cc::Select sel;
      if (!filesDone_) {
        sel.Recv(files_, [&](ipld::Link l, bool ok) {
          if (ok) {
            link = std::move(l);
          } else {
            filesDone_ = true;
          }
        });
      }
      if (!errDone_) {
        sel.Recv(errCh_, [&](std::optional<Error> e, bool ok) {
          errDone_ = true;
          if (ok && e) err_ = std::move(e);
        });
      }
      sel.Run();
      if (err_) return false;
    }
    curFile_.reset();
    auto nd = dserv_->Get(ctx_, link->Cid);
    if (!nd) {
      err_ = nd.error();
      return false;
    }
    curName_ = link->Name;
    auto f = NewUnixfsFile(ctx_, dserv_, *nd);
    if (!f) {
      err_ = f.error();
      return false;
    }
    curFile_ = std::move(*f);
    return true;
  }

  const std::string& Name() const override { return curName_; }
  std::shared_ptr<files::Node> GetNode() const override { return curFile_; }
  std::optional<Error> Err() const override { return err_; }

 private:
  cc::Context ctx_;
  cc::CancelFunc cancel_;
  std::shared_ptr<io::DAGService> dserv_;
  cc::Chan<ipld::Link> files_;
  cc::Chan<std::optional<Error>> errCh_;
  bool filesDone_ = false;
  bool errDone_ = false;
  std::string curName_;
  std::shared_ptr<files::Node> curFile_;
  std::optional<Error> err_;
  cc::Thread producer_;
};

}  // namespace

Result<size_t> ufsFile::Read(char* buf, size_t n) {
  auto r = r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  if (r.err && !r.err->Is(io::ErrEOF())) return std::unexpected(*r.err);
  return r.n;
}

std::unique_ptr<files::DirIterator> ufsDirectory::Entries() {
  return std::make_unique<ufsIterator>(ctx_, dserv_, dir_);
}

Result<std::shared_ptr<files::Node>> NewUnixfsFile(const cc::Context& ctx,
                                                   std::shared_ptr<io::DAGService> dserv,
                                                   const std::shared_ptr<ipld::Node>& nd) {
  if (auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(nd)) {
    auto fsn = fs::FSNodeFromBytes(pn->Data());
    if (!fsn) return std::unexpected(fsn.error());
    if (fsn->IsDir()) {
      auto dir = io::NewDirectoryFromNode(dserv, nd);
      if (!dir) return std::unexpected(dir.error());
      auto size = nd->Size();
      if (!size) return std::unexpected(size.error());
      return std::shared_ptr<files::Node>(std::make_shared<ufsDirectory>(
          ctx, dserv, std::shared_ptr<io::Directory>(std::move(*dir)),
          static_cast<int64_t>(*size)));
    }
    if (fsn->Type() == fs::TSymlink) {
      platform::ByteView target = fsn->Data();
      return std::shared_ptr<files::Node>(
          std::make_shared<files::Symlink>(std::string(platform::AsStringView(target))));
    }
  } else if (!fs::IsRawNode(*nd)) {
    return platform::Err("unknown node type");
  }
  auto r = io::NewDagReader(ctx, nd, std::move(dserv));
  if (!r) return std::unexpected(r.error());
  return std::shared_ptr<files::Node>(std::make_shared<ufsFile>(std::move(*r)));
}

}  // namespace ipfs::unixfs::unixfile
