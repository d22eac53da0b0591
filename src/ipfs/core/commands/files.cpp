#include "ipfs/core/commands/files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cidenv.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/multipart.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/mfs/dir.h"
#include "ipfs/mfs/file.h"
#include "ipfs/mfs/ops.h"
#include "ipfs/mfs/root.h"
#include "ipfs/unixfs/io/dagreader.h"
#include "platform/blockstore/dagservice.h"
#include "platform/ipld/protobuf.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace ipld = platform::ipld;
namespace mf = platform::multiformats;
namespace ufs = platform::unixfs;
namespace phttp = platform::http;
namespace env = contentenv;
using cmds::Request;
using platform::Error;
using platform::Result;
using platform::cid::Cid;
using platform::cid::Prefix;

namespace {

const auto& flog() {
  static const auto* log = new auto(ipfs::log::Logger("cmds/files"));
  return *log;
}

constexpr const char* kFlushOptionName = "flush";
const std::string kDefaultStatFormat =
    "<hash>\nSize: <size>\nCumulativeSize: <cumulsize>\nChildBlocks: <childs>\nType: <type>";

const Error& errFormat() {
  static const auto* e =
      new Error("format was set by multiple options. Only one format option is allowed");
  return *e;
}

bool Flag(const Request& req, const char* name) { return env::BoolOpt(req, name).value_or(false); }

struct Mfs {
  std::shared_ptr<node::IpfsNode> nd;
  std::shared_ptr<mfs::Root> root;
};

Result<Mfs> GetMfs(const cmds::Environment& e) {
  auto nd = cmdenv::GetNode(e);
  if (!nd) return std::unexpected(nd.error());
  if (!(*nd)->FilesRoot || !(*nd)->FilesRoot->Mfs()) {
    return platform::Err("the node has no mutable file system");
  }
  return Mfs{*nd, (*nd)->FilesRoot->Mfs()};
}

std::string ArgOr(const Request& req, size_t i, const std::string& def) {
  return req.Arguments.size() > i ? req.Arguments[i] : def;
}

Result<std::shared_ptr<ipld::Node>> getNodeFromPath(const cc::Context& ctx, Mfs& m,
                                                    const coreapi::CoreAPI& api,
                                                    const std::string& p) {
  if (p.rfind("/ipfs/", 0) == 0) {
    auto parsed = coreapi::ParsePath(p);
    if (!parsed) return std::unexpected(parsed.error());
    return api.ResolveNode(ctx, *parsed);
  }
  auto fsn = mfs::Lookup(*m.root, p);
  if (!fsn) return std::unexpected(fsn.error());
  return (*fsn)->GetNode();
}

Result<statOutput> statNode(const ipld::Node& nd, const cmdenv::CidEncoder& enc) {
  auto cumulsize = nd.Size();
  if (!cumulsize) return std::unexpected(cumulsize.error());
  statOutput out;
  out.Hash = enc.Encode(nd.Cid());
  out.CumulativeSize = *cumulsize;
  if (const auto* pn = dynamic_cast<const ipld::ProtoNode*>(&nd)) {
    auto d = ufs::FSNodeFromBytes(pn->Data());
    if (!d) return std::unexpected(d.error());
    switch (d->Type()) {
      case ufs::TRaw:
      case ufs::TFile:
      case ufs::TMetadata:
        out.Type = "file";
        break;
      case ufs::TDirectory:
      case ufs::THAMTShard:
        out.Type = "directory";
        break;
      default:
        return platform::Err("unrecognized node type: " + ufs::DataTypeName(d->Type()));
    }
    out.Blocks = static_cast<int>(pn->Links().size());
    out.Size = d->FileSize();
    return out;
  }
  if (nd.Cid().Codec() == mf::kCodecRaw) {
    out.Size = *cumulsize;
    out.Type = "file";
    return out;
  }
  return platform::Err("not unixfs node (proto or raw)");
}

struct Locality {
  bool local = true;
  uint64_t size = 0;
};

Result<Locality> walkBlock(const cc::Context& ctx, platform::blockstore::DAGService& dag,
                           const ipld::Node& nd) {
  Locality l;
  l.size = nd.RawData().size();
  for (const auto& link : nd.Links()) {
    auto child = dag.Get(ctx, link.Cid);
    if (!child) {
      if (child.error().Is(ipld::ErrNotFound())) {
        l.local = false;
        continue;
      }
      return std::unexpected(child.error());
    }
    auto sub = walkBlock(ctx, dag, **child);
    if (!sub) return std::unexpected(sub.error());
    l.size += sub->size;
    l.local = l.local && sub->local;
  }
  return l;
}

// Reads an MFS file handle with the request's context; the handle closes with the reader.
class MfsReader final : public phttp::BodyReader {
 public:
  MfsReader(cc::Context ctx, std::unique_ptr<mfs::FileDescriptor> fd, std::optional<int64_t> count)
      : ctx_(std::move(ctx)), fd_(std::move(fd)), left_(count) {}
  ~MfsReader() override { (void)fd_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_) n = static_cast<size_t>(std::min<int64_t>(*left_, static_cast<int64_t>(n)));
    if (n == 0) return size_t{0};
    auto r = fd_->CtxReadFull(ctx_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    if (r.err && r.n == 0 && !r.err->Is(unixfs::io::ErrEOF()) &&
        r.err->Text() != "unexpected EOF" && r.err->Text() != "EOF") {
      return std::unexpected(*r.err);
    }
    if (left_) *left_ -= static_cast<int64_t>(r.n);
    return r.n;
  }

 private:
  cc::Context ctx_;
  std::unique_ptr<mfs::FileDescriptor> fd_;
  std::optional<int64_t> left_;
};

// ---- reading ----

Result<void> filesReadRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  auto p = checkPath(ArgOr(req, 0, ""));
  if (!p) return std::unexpected(p.error());
  auto fsn = mfs::Lookup(*m->root, *p);
  if (!fsn) return std::unexpected(fsn.error());
  auto fi = std::dynamic_pointer_cast<mfs::File>(*fsn);
  if (!fi) return platform::Err(*p + " was not a file");
  auto fd = fi->Open(mfs::Flags{true, false, false});
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<mfs::FileDescriptor> rfd = std::move(*fd);
  auto closeErr = [&](Error err) -> Result<void> {
    (void)rfd->Close();
    return std::unexpected(std::move(err));
  };
  const int64_t offset = env::IntOpt(req, "offset").value_or(0);
  if (offset < 0) return closeErr(Error("cannot specify negative offset"));
  auto size = rfd->Size();
  if (!size) return closeErr(size.error());
  if (offset > *size) {
    return closeErr(Error("offset was past end of file (" + std::to_string(offset) + " > " +
                          std::to_string(*size) + ")"));
  }
  if (auto s = rfd->Seek(offset, 0); !s) return closeErr(s.error());
  const auto count = env::IntOpt(req, "count");
  if (count && *count < 0) return closeErr(Error("cannot specify negative 'count'"));
  std::shared_ptr<phttp::BodyReader> r =
      std::make_shared<MfsReader>(req.Context, std::move(rfd), count);
  return re.Emit(cmds::Value(r));
}

Result<void> filesLsRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto p = checkPath(ArgOr(req, 0, "/"));
  if (!p) return std::unexpected(p.error());
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  auto fsn = mfs::Lookup(*m->root, *p);
  if (!fsn) return std::unexpected(fsn.error());
  const bool long_ = Flag(req, "long");
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  filesLsOutput out;
  if (auto dir = std::dynamic_pointer_cast<mfs::Directory>(*fsn)) {
    if (!long_) {
      auto names = dir->ListNames();
      if (!names) return std::unexpected(names.error());
      for (auto& n : *names) out.Entries.push_back(filesLsEntry{n, 0, 0, ""});
    } else {
      auto list = dir->List();
      if (!list) return std::unexpected(list.error());
      for (auto& l : *list) {
        out.Entries.push_back(filesLsEntry{l.Name, static_cast<int>(l.Type), l.Size, l.Hash});
      }
    }
    return cmds::EmitOnce(re, cmds::Value(std::move(out)));
  }
  if (auto fi = std::dynamic_pointer_cast<mfs::File>(*fsn)) {
    filesLsEntry ent;
    ent.Name = p->substr(p->rfind('/') + 1);
    if (long_) {
      auto size = fi->Size();
      if (!size) return std::unexpected(size.error());
      auto nd = fi->GetNode();
      if (!nd) return std::unexpected(nd.error());
      ent.Size = *size;
      ent.Hash = enc->Encode((*nd)->Cid());
    }
    out.Entries.push_back(ent);
    return cmds::EmitOnce(re, cmds::Value(std::move(out)));
  }
  return platform::Err("unrecognized type");
}

Result<void> filesLsText(const Request& req, cmds::Writer& w, const filesLsOutput& out) {
  auto entries = out.Entries;
  if (!Flag(req, "U")) {
    std::sort(entries.begin(), entries.end(),
              [](const filesLsEntry& a, const filesLsEntry& b) { return a.Name < b.Name; });
  }
  const bool long_ = Flag(req, "long");
  for (const auto& ent : entries) {
    std::string line;
    if (long_) {
      line = ent.Name + (ent.Type == 1 ? "/" : "") + "\t" + ent.Hash + "\t" +
             std::to_string(ent.Size) + "\n";
    } else {
      line = ent.Name + "\n";
    }
    if (auto r = w.Write(line); !r) return r;
  }
  return {};
}

std::string StatFormat(const Request& req) {
  return env::StringOpt(req, "format").value_or(kDefaultStatFormat);
}

Result<void> filesStatRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  const int formats = (Flag(req, "hash") ? 1 : 0) + (Flag(req, "size") ? 1 : 0) +
                      (StatFormat(req) != kDefaultStatFormat ? 1 : 0);
  if (formats > 1) return std::unexpected(cmds::ClientError(errFormat().Text()));
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  auto p = checkPath(ArgOr(req, 0, ""));
  if (!p) return std::unexpected(p.error());
  const bool withLocal = Flag(req, "with-local");
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  auto nd = getNodeFromPath(req.Context, *m, **api, *p);
  if (!nd) return std::unexpected(nd.error());
  auto o = statNode(**nd, *enc);
  if (!o) return std::unexpected(o.error());
  if (withLocal) {
    // Only what is stored here counts: nothing is fetched.
    auto dag = std::make_shared<platform::blockstore::DAGService>(
        std::make_shared<platform::blockstore::BlockService>(
            m->nd->Blockstore, std::make_shared<coreapi::OfflineExchange>(m->nd->Blockstore)));
    auto l = walkBlock(req.Context, *dag, **nd);
    if (!l) return std::unexpected(l.error());
    o->WithLocality = true;
    o->Local = l->local;
    o->SizeLocal = l->size;
  }
  return cmds::EmitOnce(re, cmds::Value(std::move(*o)));
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

Result<void> filesStatText(const Request& req, cmds::Writer& w, const statOutput& out) {
  std::string s;
  const int formats = (Flag(req, "hash") ? 1 : 0) + (Flag(req, "size") ? 1 : 0) +
                      (StatFormat(req) != kDefaultStatFormat ? 1 : 0);
  if (Flag(req, "hash")) {
    s = "<hash>";
  } else if (Flag(req, "size")) {
    s = "<cumulsize>";
  } else {
    s = StatFormat(req);
  }
  if (formats > 1) s.clear();
  ReplaceAll(s, "<hash>", out.Hash);
  ReplaceAll(s, "<size>", std::to_string(out.Size));
  ReplaceAll(s, "<cumulsize>", std::to_string(out.CumulativeSize));
  ReplaceAll(s, "<childs>", std::to_string(out.Blocks));
  ReplaceAll(s, "<type>", out.Type);
  s += "\n";
  if (out.WithLocality) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.2f", 100.0 * static_cast<double>(out.SizeLocal) /
                                               static_cast<double>(out.CumulativeSize));
    s += "Local: " + HumanBytes(out.SizeLocal) + " of " + HumanBytes(out.CumulativeSize) + " (" +
         pct + "%)\n";
  }
  return w.Write(s);
}

Result<void> filesFlushRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  const std::string p = ArgOr(req, 0, "/");
  auto nd = mfs::FlushPath(req.Context, *m->root, p);
  if (!nd) return std::unexpected(nd.error());
  return cmds::EmitOnce(re, cmds::Value(flushRes{enc->Encode((*nd)->Cid())}));
}

// ---- editing ----

// The CID form the options ask for; none when neither is given.
Result<std::optional<Prefix>> getPrefix(const Request& req) {
  auto cidVer = env::IntOpt(req, "cid-version");
  auto hash = env::StringOpt(req, "hash");
  if (!cidVer && !hash) return std::optional<Prefix>();
  int64_t version = cidVer.value_or(0);
  if (hash && version == 0) version = 1;
  Prefix prefix;
  if (version == 0) {
    prefix = platform::cid::V0Prefix();
  } else if (version == 1) {
    prefix = platform::cid::V1Prefix(mf::kCodecDagProtobuf, mf::kSha2_256);
  } else {
    return platform::Err("unknown CID version: " + std::to_string(version));
  }
  if (hash) {
    std::string name = *hash;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto code = mf::MultihashCode(name);
    if (!code) return platform::Err("unrecognized hash function: " + name);
    prefix.MhType = *code;
    prefix.MhLength = -1;
  }
  return std::optional<Prefix>(prefix);
}

Result<std::shared_ptr<mfs::Directory>> getParentDir(mfs::Root& root, const std::string& dir) {
  auto fsn = mfs::Lookup(root, dir);
  if (!fsn) return std::unexpected(fsn.error());
  auto d = std::dynamic_pointer_cast<mfs::Directory>(*fsn);
  if (!d) return platform::Err("expected *mfs.Directory, didn't get it. This is likely a race condition.");
  return d;
}

std::pair<std::string, std::string> SplitLast(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

Result<std::shared_ptr<mfs::File>> getFileHandle(mfs::Root& root, const std::string& path,
                                                 bool create, std::optional<Prefix> builder) {
  auto target = mfs::Lookup(root, path);
  if (target) {
    auto fi = std::dynamic_pointer_cast<mfs::File>(*target);
    if (!fi) return platform::Err(path + " was not a file");
    return fi;
  }
  if (!target.error().Is(mfs::ErrNotExist()) || !create) return std::unexpected(target.error());
  auto [dirname, fname] = SplitLast(path);
  auto pdir = getParentDir(root, dirname);
  if (!pdir) return std::unexpected(pdir.error());
  if (!builder) builder = (*pdir)->GetCidBuilder();
  auto nd = std::make_shared<ipld::ProtoNode>();
  nd->SetData(ufs::FilePBData(std::nullopt, 0));
  if (auto r = nd->SetCidBuilder(builder ? builder->WithCodec(mf::kCodecDagProtobuf)
                                         : platform::cid::V0Prefix());
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = (*pdir)->AddChild(fname, nd); !r) return std::unexpected(r.error());
  auto child = (*pdir)->Child(fname);
  if (!child) return std::unexpected(child.error());
  auto fi = std::dynamic_pointer_cast<mfs::File>(*child);
  if (!fi) return platform::Err("expected *mfs.File, didn't get it. This is likely a race condition.");
  return fi;
}

Result<void> ensureContainingDirectoryExists(mfs::Root& root, const std::string& p,
                                             std::optional<Prefix> builder) {
  std::string dir = files::CleanPath(SplitLast(p).first);
  if (dir == "/") return {};
  mfs::MkdirOpts o;
  o.Mkparents = true;
  o.CidBuilder = builder;
  return mfs::Mkdir(root, dir, o);
}

Result<void> filesWriteRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto path = checkPath(ArgOr(req, 0, ""));
  if (!path) return std::unexpected(path.error());
  const bool create = Flag(req, "create");
  const bool mkParents = Flag(req, "parents");
  const bool trunc = Flag(req, "truncate");
  const bool flush = Flag(req, kFlushOptionName);
  const auto rawLeaves = env::BoolOpt(req, "raw-leaves");
  auto prefix = getPrefix(req);
  if (!prefix) return std::unexpected(prefix.error());
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  const int64_t offset = env::IntOpt(req, "offset").value_or(0);
  if (offset < 0) return platform::Err("cannot have negative write offset");
  // A negative count is refused before anything is created, made or truncated.
  const auto count = env::IntOpt(req, "count");
  if (count && *count < 0) return platform::Err("cannot have negative byte count");
  if (mkParents) {
    if (auto r = ensureContainingDirectoryExists(*m->root, *path, *prefix); !r) return r;
  }
  auto fi = getFileHandle(*m->root, *path, create, *prefix);
  if (!fi) return std::unexpected(fi.error());
  if (rawLeaves) (*fi)->SetRawLeaves(*rawLeaves);
  auto wfd = (*fi)->Open(mfs::Flags{false, true, flush});
  if (!wfd) return std::unexpected(wfd.error());
  std::unique_ptr<mfs::FileDescriptor> fd = std::move(*wfd);

  auto work = [&]() -> Result<void> {
    if (trunc) {
      if (auto r = fd->Truncate(0); !r) return r;
    }
    if (auto r = fd->Seek(offset, 0); !r) {
      flog()->Errorf("seekfail: {}", r.error().Text());
      return std::unexpected(r.error());
    }
    if (!req.Files) return platform::Err("expected a file argument");
    auto it = req.Files->Entries();
    auto input = cmdenv::GetFileArg(*it);
    if (!input) return std::unexpected(input.error());
    std::string buf(64 * 1024, '\0');
    int64_t left = count.value_or(-1);
    for (;;) {
      size_t want = buf.size();
      if (count) {
        if (left <= 0) break;
        want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
      }
      auto n = (*input)->Read(buf.data(), want);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (count) left -= static_cast<int64_t>(*n);
      auto w = fd->Write(platform::ByteView(reinterpret_cast<const uint8_t*>(buf.data()), *n));
      if (!w) return std::unexpected(w.error());
    }
    return {};
  };
  auto r = work();
  auto c = fd->Close();
  if (!c) {
    if (r) return c;
    flog()->Errorf("files: error closing file mfs file descriptor{}", c.error().Text());
  }
  return r;
}

Result<void> filesMvRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  const bool flush = Flag(req, kFlushOptionName);
  auto src = checkPath(ArgOr(req, 0, ""));
  if (!src) return std::unexpected(src.error());
  auto dst = checkPath(ArgOr(req, 1, ""));
  if (!dst) return std::unexpected(dst.error());
  if (auto r = mfs::Mv(*m->root, *src, *dst); !r) return r;
  if (flush) {
    auto f = mfs::FlushPath(req.Context, *m->root, "/");
    if (!f) return std::unexpected(f.error());
  }
  return {};
}

Result<void> filesCpRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  const bool flush = Flag(req, kFlushOptionName);
  auto src = checkPath(ArgOr(req, 0, ""));
  if (!src) return std::unexpected(src.error());
  std::string source = *src;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  auto dst = checkPath(ArgOr(req, 1, ""));
  if (!dst) return std::unexpected(dst.error());
  std::string dest = *dst;
  if (!dest.empty() && dest.back() == '/') dest += SplitLast(source).second;
  auto nd = getNodeFromPath(req.Context, *m, **api, source);
  if (!nd) {
    return platform::Err("cp: cannot get node from path " + source + ": " + nd.error().Text());
  }
  if (auto r = mfs::PutNode(*m->root, dest, *nd); !r) {
    return platform::Err("cp: cannot put node in path " + dest + ": " + r.error().Text());
  }
  if (flush) {
    if (auto f = mfs::FlushPath(req.Context, *m->root, dest); !f) {
      return platform::Err("cp: cannot flush the created file " + dest + ": " + f.error().Text());
    }
  }
  return {};
}

Result<void> filesMkdirRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  const bool dashp = Flag(req, "parents");
  auto dirtomake = checkPath(ArgOr(req, 0, ""));
  if (!dirtomake) return std::unexpected(dirtomake.error());
  const bool flush = Flag(req, kFlushOptionName);
  auto prefix = getPrefix(req);
  if (!prefix) return std::unexpected(prefix.error());
  mfs::MkdirOpts o;
  o.Mkparents = dashp;
  o.Flush = flush;
  o.CidBuilder = *prefix;
  return mfs::Mkdir(*m->root, *dirtomake, o);
}

Result<void> removePath(mfs::Root& root, const std::string& arg, bool force, bool recursive) {
  auto p = checkPath(arg);
  if (!p) return std::unexpected(p.error());
  std::string path = *p;
  if (path == "/") return platform::Err("cannot delete root");
  if (!path.empty() && path.back() == '/') path.pop_back();
  auto [dir, name] = SplitLast(path);
  auto pdir = getParentDir(root, dir);
  if (!pdir) {
    if (force && pdir.error().Is(mfs::ErrNotExist())) return {};
    return platform::Err("parent lookup: " + pdir.error().Text());
  }
  if (force) {
    if (auto r = (*pdir)->Unlink(name); !r) {
      if (r.error().Is(mfs::ErrNotExist())) return {};
      return r;
    }
  } else {
    auto child = (*pdir)->Child(name);
    if (!child) return std::unexpected(child.error());
    if ((*child)->Type() == mfs::NodeType::TDir && !recursive) {
      return platform::Err(path + " is a directory, use -r to remove directories");
    }
    if (auto r = (*pdir)->Unlink(name); !r) return r;
  }
  return (*pdir)->Flush();
}

Result<void> filesRmRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  const bool force = Flag(req, "force");
  const bool recursive = Flag(req, "recursive");
  // Every path given is removed, in order, until the first failure.
  for (const auto& arg : req.Arguments) {
    if (auto r = removePath(*m->root, arg, force, recursive); !r) return r;
  }
  return {};
}

Result<void> filesChcidRun(Request& req, cmds::ResponseEmitter&, const cmds::Environment& e) {
  auto m = GetMfs(e);
  if (!m) return std::unexpected(m.error());
  const std::string path = ArgOr(req, 0, "/");
  const bool flush = Flag(req, kFlushOptionName);
  auto prefix = getPrefix(req);
  if (!prefix) return std::unexpected(prefix.error());
  if (!*prefix) return {};
  auto fsn = mfs::Lookup(*m->root, path);
  if (!fsn) return std::unexpected(fsn.error());
  auto dir = std::dynamic_pointer_cast<mfs::Directory>(*fsn);
  if (!dir) return platform::Err("can only update directories");
  if (auto r = dir->SetCidBuilder(*prefix); !r) return r;
  if (flush) {
    auto f = mfs::FlushPath(req.Context, *m->root, path);
    if (!f) return std::unexpected(f.error());
  }
  return {};
}

std::shared_ptr<cmds::Command> Leaf(std::string tagline, std::vector<cmds::Argument> args,
                                    std::vector<cmds::Option> opts, cmds::Function run) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = std::move(tagline);
  c->Arguments = std::move(args);
  c->Options = std::move(opts);
  c->Run = std::move(run);
  return c;
}

cmds::Option CidVersionOption() {
  return cmds::IntOption({"cid-version", "cid-ver", "Cid version to use. (experimental)"});
}
cmds::Option HashOption() {
  return cmds::StringOption(
      {"hash", "Hash function to use. Will set Cid version to 1 if used. (experimental)"});
}

}  // namespace

Result<std::string> checkPath(const std::string& p) {
  if (p.empty()) return platform::Err("paths must not be empty");
  if (p[0] != '/') return platform::Err("paths must start with a leading slash");
  // A NUL inside a name would reach the directory's entry and every program that reads it as a
  // C string would cut it there.
  if (p.find('\0') != std::string::npos) return platform::Err("paths must not contain NUL characters");
  std::string cleaned = files::CleanPath(p);
  if (p.back() == '/' && p != "/") cleaned += "/";
  return cleaned;
}

std::shared_ptr<cmds::Command> FilesCmd() {
  using cmds::BoolOption;
  using cmds::Int64Option;
  using cmds::StringArg;
  using cmds::StringOption;
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Interact with unixfs files.";
  c->Helptext.ShortDescription =
      "Files is an API for manipulating IPFS objects as if they were a unix\n"
      "filesystem.\n"
      "\n"
      "The files facility interacts with MFS (Mutable File System). MFS acts as a\n"
      "single, dynamic filesystem mount. MFS has a root CID which is transparently\n"
      "updated when a change happens (and can be checked with \"ipfs files stat /\").\n"
      "\n"
      "All files and folders within MFS are respected and will not be cleaned up\n"
      "during garbage collections. MFS is independent from the list of pinned items\n"
      "(\"ipfs pin ls\"). Calls to \"ipfs pin add\" and \"ipfs pin rm\" will add and remove\n"
      "pins independently of MFS.\n"
      "\n"
      "Content added with \"ipfs add\" (which by default also becomes pinned), is not\n"
      "added to MFS. Any content can be put into MFS with the command \"ipfs files cp\n"
      "/ipfs/<cid> /some/path/\".\n"
      "\n"
      "NOTE:\n"
      "Most of the subcommands of 'ipfs files' accept the '--flush' flag. It defaults\n"
      "to true. Use caution when setting this flag to false. It will improve\n"
      "performance for large numbers of file operations, but it does so at the cost\n"
      "of consistency guarantees. If the daemon is unexpectedly killed before running\n"
      "'ipfs files flush' on the files in question, then data may be lost.\n";
  c->Options = {BoolOption({kFlushOptionName, "f", "Flush target and ancestors after write."})
                    .WithDefault(true)};

  auto read = Leaf("Read a file in a given mfs.", {StringArg("path", true, false, "Path to file to be read.")},
                   {Int64Option({"offset", "o", "Byte offset to begin reading from."}),
                    Int64Option({"count", "n", "Maximum number of bytes to read."})},
                   filesReadRun);

  auto ls = Leaf("List directories in the local mutable namespace.",
                 {StringArg("path", false, false, "Path to show listing for. Defaults to '/'.")},
                 {BoolOption({"long", "l", "Use long listing format."}),
                  BoolOption({"U", "Do not sort; list entries in directory order."})},
                 filesLsRun);
  ls->Encoders[std::string(cmds::Text)] =
      cmds::MakeTypedEncoder<filesLsOutput>(filesLsText);
  ls->Type = cmds::ValueType::Of<filesLsOutput>();

  auto stat = Leaf(
      "Display file status.", {StringArg("path", true, false, "Path to node to stat.")},
      {StringOption({"format",
                     "Print statistics in given format. Allowed tokens: <hash> <size> <cumulsize> "
                     "<type> <childs>. Conflicts with other format options."})
           .WithDefault(kDefaultStatFormat),
       BoolOption({"hash", "Print only hash. Implies '--format=<hash>'. Conflicts with other "
                           "format options."}),
       BoolOption({"size", "Print only size. Implies '--format=<cumulsize>'. Conflicts with "
                           "other format options."}),
       BoolOption({"with-local", "Compute the amount of the dag that is local, and if possible "
                                 "the total size"})},
      filesStatRun);
  stat->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<statOutput>(filesStatText);
  stat->Type = cmds::ValueType::Of<statOutput>();

  auto flush = Leaf("Flush a given path's data to disk.",
                    {StringArg("path", false, false, "Path to flush. Default: '/'.")}, {},
                    filesFlushRun);
  flush->Type = cmds::ValueType::Of<flushRes>();

  auto write = Leaf(
      "Write to a mutable file in a given filesystem.",
      {StringArg("path", true, false, "Path to write to."),
       cmds::EnableStdin(cmds::FileArg("data", true, false, "Data to write."))},
      {Int64Option({"offset", "o", "Byte offset to begin writing at."}),
       BoolOption({"create", "e", "Create the file if it does not exist."}),
       BoolOption({"parents", "p", "Make parent directories as needed."}),
       BoolOption({"truncate", "t", "Truncate the file to size zero before writing."}),
       Int64Option({"count", "n", "Maximum number of bytes to read."}),
       BoolOption({"raw-leaves", "Use raw blocks for newly created leaf nodes. (experimental)"}),
       CidVersionOption(), HashOption()},
      filesWriteRun);
  write->Helptext.LongDescription =
      "Write data to a file in a given filesystem. This command allows you to specify\n"
      "a beginning offset to write to. The entire length of the input will be\n"
      "written.\n"
      "\n"
      "If the '--create' option is specified, the file will be created if it does not\n"
      "exist. Nonexistent intermediate directories will not be created.\n"
      "\n"
      "Newly created files will have the same CID version and hash function of the\n"
      "parent directory unless the --cid-version and --hash options are used.\n"
      "\n"
      "Newly created leaves will be in the legacy format (Protobuf) if the\n"
      "CID version is 0, or raw is the CID version is non-zero.  Use of the\n"
      "--raw-leaves option will override this behavior.\n"
      "\n"
      "If the '--flush' option is set to false, changes will not be propagated to the\n"
      "merkledag root. This can make operations much faster when doing a large number\n"
      "of writes to a deeper directory structure.\n"
      "\n"
      "EXAMPLE:\n"
      "\n"
      "    echo \"hello world\" | ipfs files write --create /myfs/a/b/file\n"
      "    echo \"hello world\" | ipfs files write --truncate /myfs/a/b/file\n";

  auto mv = Leaf("Move files.",
                 {StringArg("source", true, false, "Source file to move."),
                  StringArg("dest", true, false, "Destination path for file to be moved to.")},
                 {}, filesMvRun);
  mv->Helptext.LongDescription =
      "Move files around. Just like traditional unix mv.\n\nExample:\n\n"
      "    $ ipfs files mv /myfs/a/b/c /myfs/foo/newc\n";
  auto cp = Leaf("Copy files into mfs.",
                 {StringArg("source", true, false, "Source object to copy."),
                  StringArg("dest", true, false, "Destination to copy object to.")},
                 {}, filesCpRun);
  auto mkdir = Leaf("Make directories.", {StringArg("path", true, false, "Path to dir to make.")},
                    {BoolOption({"parents", "p", "No error if existing, make parent directories as needed."}),
                     CidVersionOption(), HashOption()},
                    filesMkdirRun);
  mkdir->Helptext.LongDescription =
      "Create the directory if it does not already exist.\n\n"
      "The directory will have the same CID version and hash function of the\n"
      "parent directory unless the --cid-version and --hash options are used.\n\n"
      "NOTE: All paths must be absolute.\n\nExamples:\n\n"
      "    $ ipfs files mkdir /test/newdir\n"
      "    $ ipfs files mkdir -p /test/does/not/exist/yet\n";
  auto rm = Leaf("Remove a file.", {StringArg("path", true, true, "File to remove.")},
                 {BoolOption({"recursive", "r", "Recursively remove directories."}),
                  BoolOption({"force", "Forcibly remove target at path; implies -r for directories"})},
                 filesRmRun);
  rm->Helptext.LongDescription =
      "Remove files or directories.\n\n"
      "    $ ipfs files rm /foo\n    $ ipfs files ls /bar\n    cat\n    dog\n    fish\n"
      "    $ ipfs files rm -r /bar\n";
  auto chcid = Leaf("Change the cid version or hash function of the root node of a given path.",
                    {StringArg("path", false, false, "Path to change. Default: '/'.")},
                    {CidVersionOption(), HashOption()}, filesChcidRun);

  c->Subcommands = {{"read", read}, {"write", write}, {"mv", mv},       {"cp", cp},
                    {"ls", ls},     {"mkdir", mkdir}, {"stat", stat},   {"rm", rm},
                    {"flush", flush}, {"chcid", chcid}};
  return c;
}

}  // namespace ipfs::core::commands
