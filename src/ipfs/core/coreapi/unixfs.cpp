// Reading content back: Get and Ls of the file view.
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/unixfs/file/unixfile.h"
#include "ipfs/unixfs/io/directory.h"
#include "platform/concurrency/select.h"
#include "platform/multiformats/multicodec.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::coreapi {

namespace mf = platform::multiformats;
namespace ufs = platform::unixfs;
using httpapi::DirEntry;
using httpapi::FileType;

Result<std::shared_ptr<files::Node>> UnixfsAPI::Get(const Context& ctx, const Path& p) const {
  auto ses = api_.getSession(ctx);
  auto nd = ses->ResolveNode(ctx, p);
  if (!nd) return std::unexpected(nd.error());
  return unixfs::unixfile::NewUnixfsFile(ctx, ses->dag, *nd);
}

namespace {

DirEntry processLink(const Context& ctx, bs::DAGService& dag, const ufs::LinkResult& r,
                     const httpapi::LsSettings& s) {
  DirEntry e;
  e.Name = r.Link.Name;
  e.cid = r.Link.Cid;
  if (r.Err) {
    e.Err = r.Err;
    return e;
  }
  const uint64_t codec = r.Link.Cid.Codec();
  if (codec == mf::kCodecRaw) {
    e.Type = FileType::File;
    e.Size = r.Link.Size;
    return e;
  }
  if (codec != mf::kCodecDagProtobuf || !s.ResolveChildren) return e;
  auto child = dag.Get(ctx, r.Link.Cid);
  if (!child) {
    e.Err = child.error();
    return e;
  }
  auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*child);
  if (!pn) return e;
  auto d = ufs::FSNodeFromBytes(pn->Data());
  if (!d) {
    e.Err = d.error();
    return e;
  }
  switch (d->Type()) {
    case ufs::TRaw:
    case ufs::TFile:
      e.Type = FileType::File;
      break;
    case ufs::TDirectory:
    case ufs::TMetadata:
    case ufs::THAMTShard:
      e.Type = FileType::Directory;
      break;
    case ufs::TSymlink:
      e.Type = FileType::Symlink;
      e.Target = platform::ToString(Bytes(d->Data().begin(), d->Data().end()));
      break;
    default:
      break;
  }
  if (d->Type() == ufs::TFile) {
    e.Size = d->Record().Filesize.value_or(0);
  } else if (d->Type() == ufs::TRaw || d->Type() == ufs::TSymlink) {
    e.Size = d->Data().size();
  }
  return e;
}

}  // namespace

Result<std::unique_ptr<UnixfsAPI::LsStream>> UnixfsAPI::Ls(const Context& ctx, const Path& p,
                                                           httpapi::LsSettings s) const {
  auto ses = api_.getSession(ctx);
  auto nd = ses->ResolveNode(ctx, p);
  if (!nd) return std::unexpected(nd.error());
  auto dir = unixfs::io::NewDirectoryFromNode(ses->dag, *nd);
  if (!dir) {
    if (!dir.error().Is(unixfs::io::ErrNotADir())) return std::unexpected(dir.error());
    // Not a directory: the node's own links, all in the queue before it is handed out.
    const auto links = (*nd)->Links();
    auto ch = cc::Chan<DirEntry>::Make(links.size());
    for (const auto& l : links) ch.Send(processLink(ctx, *ses->dag, ufs::LinkResult{l, {}}, s));
    ch.Close();
    return std::make_unique<LsStream>(ch, nullptr, cc::Thread());
  }
  auto [c, cancel] = cc::WithCancel(ctx);
  auto ch = cc::Chan<DirEntry>::Make(0);
  std::shared_ptr<unixfs::io::Directory> d = std::move(*dir);
  cc::Thread t("coreapi-ls", [c = c, ch, d, ses, s] {
    {
      auto links = d->EnumLinksAsync(c);
      while (!c.Err()) {
        auto r = links->Results().Recv();
        if (!r.ok) break;
        DirEntry e = processLink(c, *ses->dag, r.value, s);
        bool sent = false;
        cc::Select().Send(ch, std::move(e), [&] { sent = true; }).Done(c).Run();
        if (!sent) break;
      }
    }
    ch.Close();
  });
  return std::make_unique<LsStream>(ch, cancel, std::move(t));
}

}  // namespace ipfs::core::coreapi
