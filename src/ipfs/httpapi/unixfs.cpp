// The file view: adding file trees, reading remote files and directories, listing.
#include <cstdio>

#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"
#include "ipfs/httpapi/views.h"
#include "platform/multiformats/multihash.h"
#include "platform/unixfs/data.h"

namespace ipfs::httpapi {

using platform::Error;
using platform::unixfs::DataType;

namespace {

// Reads "Type" as a number or as the type's name.
struct JsonDataType {
  DataType t = DataType::Raw;
  platform::Result<void> UnmarshalJSON(std::string_view json) {
    auto r = platform::unixfs::DataTypeFromJSON(json);
    if (!r) return std::unexpected(r.error());
    t = *r;
    return {};
  }
  platform::Result<std::string> MarshalJSON() const {
    return platform::unixfs::DataTypeToJSON(t);
  }
};

struct AddReply {
  std::string Name, Hash;
  int64_t Bytes = 0;
  std::string Size;
  static constexpr auto JsonFields() {
    return platform::json::Fields("coreiface.AddEvent", platform::json::Field("Name", &AddReply::Name),
                                  platform::json::Field("Hash", &AddReply::Hash),
                                  platform::json::Field("Bytes", &AddReply::Bytes),
                                  platform::json::Field("Size", &AddReply::Size));
  }
};

struct StatReply {
  std::string Hash, Type;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return platform::json::Fields("httpapi.stat", platform::json::Field("Hash", &StatReply::Hash),
                                  platform::json::Field("Type", &StatReply::Type),
                                  platform::json::Field("Size", &StatReply::Size));
  }
};

struct LsLink {
  std::string Name, Hash;
  uint64_t Size = 0;
  JsonDataType Type;
  std::string Target;
  static constexpr auto JsonFields() {
    return platform::json::Fields("httpapi.lsLink", platform::json::Field("Name", &LsLink::Name),
                                  platform::json::Field("Hash", &LsLink::Hash),
                                  platform::json::Field("Size", &LsLink::Size),
                                  platform::json::Field("Type", &LsLink::Type),
                                  platform::json::Field("Target", &LsLink::Target));
  }
};

struct LsObject {
  std::string Hash;
  std::vector<LsLink> Links;
  static constexpr auto JsonFields() {
    return platform::json::Fields("httpapi.lsObject", platform::json::Field("Hash", &LsObject::Hash),
                                  platform::json::Field("Links", &LsObject::Links));
  }
};

struct LsOutput {
  std::vector<LsObject> Objects;
  static constexpr auto JsonFields() {
    return platform::json::Fields("httpapi.lsOutput",
                                  platform::json::Field("Objects", &LsOutput::Objects));
  }
};

std::string Dec(int64_t v) { return std::to_string(v); }

Result<std::shared_ptr<ApiFile>> GetFile(const Context& ctx, const HttpApi& core, const Path& p,
                                         int64_t size, std::optional<Error>* open_err) {
  auto f = std::make_shared<ApiFile>(ctx, core, size, p);
  auto r = f->Reset();
  if (!r) {
    if (!open_err) return std::unexpected(r.error());
    *open_err = r.error();
  }
  return f;
}

Result<std::shared_ptr<ApiDir>> GetDir(const Context& ctx, const HttpApi& core, const Path& p,
                                       int64_t size) {
  auto b = core.Request("ls", {p.String()});
  b.Option("resolve-size", cmds::Value(true)).Option("stream", cmds::Value(true));
  auto s = OpenStream(b, ctx);
  if (!s) return std::unexpected(s.error());
  return std::make_shared<ApiDir>(ctx, core, size, std::move(*s));
}

class ApiIter final : public files::DirIterator {
 public:
  ApiIter(Context ctx, const HttpApi& core, std::shared_ptr<JsonStream> dec)
      : ctx_(std::move(ctx)), core_(core), dec_(std::move(dec)) {}

  bool Next() override {
    if (auto e = ctx_.Err()) return Fail(*e);
    LsOutput out;
    auto more = dec_->Next(out);
    if (!more) return Fail(more.error());
    if (!*more) return false;
    if (out.Objects.size() != 1) {
      return Fail(Error("ls returned more objects than expected (" +
                        std::to_string(out.Objects.size()) + ")"));
    }
    const auto& links = out.Objects[0].Links;
    if (links.size() != 1) {
      return Fail(Error("ls returned more links than expected (" + std::to_string(links.size()) +
                        ")"));
    }
    cur_ = links[0];
    auto c = platform::cid::Decode(cur_.Hash);
    if (!c) return Fail(c.error());
    const Path p{"/ipfs/" + c->String()};
    const auto size = static_cast<int64_t>(cur_.Size);
    switch (cur_.Type.t) {
      case DataType::Directory:
      case DataType::Metadata:
      case DataType::HAMTShard: {
        auto d = GetDir(ctx_, core_, p, size);
        if (!d) return Fail(d.error());
        node_ = std::move(*d);
        break;
      }
      case DataType::File: {
        auto f = GetFile(ctx_, core_, p, size, nullptr);
        if (!f) return Fail(f.error());
        node_ = std::move(*f);
        break;
      }
      default:
        return Fail(Error("file type " + std::to_string(static_cast<int>(cur_.Type.t)) +
                          " not supported"));
    }
    return true;
  }
  const std::string& Name() const override { return cur_.Name; }
  std::shared_ptr<files::Node> GetNode() const override { return node_; }
  std::optional<Error> Err() const override { return err_; }

 private:
  bool Fail(Error e) {
    err_ = std::move(e);
    node_.reset();
    return false;
  }
  Context ctx_;
  const HttpApi& core_;
  std::shared_ptr<JsonStream> dec_;
  LsLink cur_;
  std::shared_ptr<files::Node> node_;
  std::optional<Error> err_;
};

}  // namespace

// ---- remote file ----

Result<void> ApiFile::Reset() {
  if (r_) {
    (void)r_->Cancel();
    r_.reset();
  }
  auto b = core_.Request("cat", {path_.String()});
  if (at_ != 0) b.Option("offset", cmds::Value(Dec(at_)));
  auto res = b.Send(ctx_);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return std::unexpected(res->Error->ToError());
  r_ = std::move(*res);
  return {};
}

Result<size_t> ApiFile::Read(char* buf, size_t n) {
  // A node whose open failed has nothing to read from; say so rather than pretend it is empty.
  if (!r_ || !r_->Output) return std::unexpected(Error("file is not open"));
  auto got = r_->Output->Read(buf, n);
  if (got && *got > 0) at_ += static_cast<int64_t>(*got);
  return got;
}

Result<size_t> ApiFile::ReadAt(char* buf, size_t n, int64_t offset) const {
  auto b = core_.Request("cat", {path_.String()});
  b.Option("offset", cmds::Value(Dec(offset))).Option("length", cmds::Value(Dec(static_cast<int64_t>(n))));
  auto res = b.Send(ctx_);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return std::unexpected(res->Error->ToError());
  size_t got = 0;
  Result<size_t> out = got;
  while (got < n) {
    auto r = res->Output->Read(buf + got, n - got);
    if (!r) {
      out = std::unexpected(r.error());
      break;
    }
    if (*r == 0) {
      out = std::unexpected(cmds::ErrEOF());
      break;
    }
    got += *r;
  }
  (void)res->Cancel();
  if (!out && got > 0 && out.error().Is(cmds::ErrEOF())) return got;
  if (!out) return out;
  return got;
}

Result<int64_t> ApiFile::Seek(int64_t offset, int whence) {
  int64_t target = offset;
  if (whence == 1) target = at_ + offset;
  if (whence == 2) target = size_ + offset;
  if (target == at_) return at_;
  constexpr int64_t kForwardSeekLimit = 16384;
  if (target > at_ && target - at_ < kForwardSeekLimit && r_ && r_->Output) {
    char buf[kForwardSeekLimit];
    int64_t left = target - at_;
    while (left > 0) {
      auto r = r_->Output->Read(buf, static_cast<size_t>(left));
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return std::unexpected(cmds::ErrEOF());
      at_ += static_cast<int64_t>(*r);
      left -= static_cast<int64_t>(*r);
    }
    return at_;
  }
  at_ = target;
  if (auto r = Reset(); !r) return std::unexpected(r.error());
  return at_;
}

Result<void> ApiFile::Close() {
  if (r_) {
    (void)r_->Cancel();
    r_.reset();
  }
  return {};
}

std::unique_ptr<files::DirIterator> ApiDir::Entries() {
  return std::make_unique<ApiIter>(ctx_, core_, dec_);
}

// ---- the view ----

Result<ResolvedPath> UnixfsAPI::Add(const Context& ctx, std::shared_ptr<files::Node> node,
                                    AddSettings s) const {
  bool raw_leaves = s.RawLeaves;
  if (s.NoCopy && !raw_leaves) {
    if (s.RawLeavesSet) {
      return std::unexpected(Error("nocopy option requires '--raw-leaves' to be enabled as well"));
    }
    raw_leaves = true;
  }
  int version = s.CidVersion;
  if (s.MhType != 0x12) {
    if (version == 0) return std::unexpected(Error("CIDv0 only supports sha2-256"));
    if (version != -1 && version != 1) {
      return std::unexpected(Error("unknown CID version: " + std::to_string(version)));
    }
    version = 1;
  } else {
    if (version < 0) version = 0;
    if (version > 1) return std::unexpected(Error("unknown CID version: " + std::to_string(version)));
  }
  (void)raw_leaves;  // the node works this out again; only an explicit setting is sent
  auto hash = platform::multiformats::MultihashName(s.MhType);
  if (hash.empty()) return std::unexpected(Error("unknowm mhType " + std::to_string(s.MhType)));

  auto b = api_.Request("add");
  b.Option("hash", cmds::Value(std::string(hash)))
      .Option("chunker", cmds::Value(s.Chunker))
      .Option("cid-version", cmds::Value(Dec(version)))
      .Option("fscache", cmds::Value(s.FsCache))
      .Option("inline", cmds::Value(s.Inline))
      .Option("inline-limit", cmds::Value(Dec(s.InlineLimit)))
      .Option("nocopy", cmds::Value(s.NoCopy))
      .Option("only-hash", cmds::Value(s.OnlyHash))
      .Option("pin", cmds::Value(s.Pin))
      .Option("silent", cmds::Value(s.Silent))
      .Option("progress", cmds::Value(s.Progress));
  if (s.RawLeavesSet) b.Option("raw-leaves", cmds::Value(s.RawLeaves));
  if (s.layout == Layout::Trickle) b.Option("trickle", cmds::Value(true));
  b.FilesBody(std::make_shared<files::SliceDirectory>(
      std::vector<files::DirEntry>{{"", std::move(node)}}));

  auto stream = OpenStream(b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto& st = **stream;
  AddReply last;
  bool any = false;
  for (;;) {
    AddReply v;
    auto more = st.Next(v);
    if (!more) {
      st.Cancel();
      return std::unexpected(more.error());
    }
    if (!*more) break;
    last = v;
    any = true;
    if (s.Events) {
      AddEvent ev{v.Name, std::nullopt, v.Bytes, v.Size};
      if (!v.Hash.empty()) {
        auto c = platform::cid::Decode(v.Hash);
        if (!c) {
          st.Cancel();
          return std::unexpected(c.error());
        }
        ev.Path = IpfsPath(*c);
      }
      if (!Deliver(s.Events, std::move(ev), ctx)) {
        st.Cancel();
        return std::unexpected(ctx.Err().value_or(platform::concurrency::Canceled()));
      }
    }
  }
  st.Cancel();
  (void)any;
  auto c = platform::cid::Decode(last.Hash);
  if (!c) return std::unexpected(c.error());
  return IpfsPath(*c);
}

std::pair<std::shared_ptr<files::Node>, std::optional<Error>> UnixfsAPI::Get(
    const Context& ctx, const Path& given) const {
  Path p = given;
  if (p.Mutable()) {
    auto r = ResolvePath(api_, ctx, p);
    if (!r) return {nullptr, r.error()};
    p = Path{r->text};
  }
  StatReply stat;
  if (auto r = api_.Request("files/stat", {p.String()}).Exec(ctx, stat); !r) {
    return {nullptr, r.error()};
  }
  if (stat.Type == "file") {
    std::optional<Error> open_err;
    auto f = GetFile(ctx, api_, p, stat.Size, &open_err);
    return {*f, open_err};
  }
  if (stat.Type == "directory") {
    auto d = GetDir(ctx, api_, p, stat.Size);
    if (!d) return {nullptr, d.error()};
    return {*d, std::nullopt};
  }
  return {nullptr, Error("unsupported file type '" + stat.Type + "'")};
}

Result<cc::Chan<DirEntry>> UnixfsAPI::Ls(const Context& ctx, const Path& p, LsSettings s) const {
  auto b = api_.Request("ls", {p.String()});
  b.Option("resolve-type", cmds::Value(s.ResolveChildren))
      .Option("size", cmds::Value(s.ResolveChildren))
      .Option("stream", cmds::Value(true));
  auto stream = OpenStream(b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto ch = cc::Chan<DirEntry>::Make();
  api_.Go("ipfs-ls", [ch, ctx, st = std::move(*stream)] {
    auto fail = [&](Error e) {
      DirEntry d;
      d.Err = std::move(e);
      (void)Deliver(ch, std::move(d), ctx);
    };
    for (;;) {
      LsOutput out;
      auto more = st->Next(out);
      if (!more) {
        fail(more.error());
        break;
      }
      if (!*more) break;
      if (out.Objects.size() != 1) {
        fail(Error("unexpected Objects len"));
        break;
      }
      if (out.Objects[0].Links.size() != 1) {
        fail(Error("unexpected Links len"));
        break;
      }
      const auto& l = out.Objects[0].Links[0];
      auto c = platform::cid::Decode(l.Hash);
      if (!c) {
        fail(c.error());
        break;
      }
      DirEntry d{l.Name, *c, l.Size, FileType::Unknown, l.Target, std::nullopt};
      switch (l.Type.t) {
        case DataType::Raw:
        case DataType::File: d.Type = FileType::File; break;
        case DataType::Directory:
        case DataType::Metadata:
        case DataType::HAMTShard: d.Type = FileType::Directory; break;
        case DataType::Symlink: d.Type = FileType::Symlink; break;
        default: d.Type = FileType::Unknown;
      }
      (void)Deliver(ch, std::move(d), ctx);
    }
    ch.Close();
    (void)st->Close();
  });
  return ch;
}

}  // namespace ipfs::httpapi
