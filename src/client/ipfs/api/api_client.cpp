#include "client/ipfs/api/api_client.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "client/util/ecode/ecode.h"
#include "ipfs/files/serial.h"
#include "ipfs/httpapi/api.h"
#include "ipfs/httpapi/views.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"
#include "platform/json/record.h"

namespace client::ipfs::api {

namespace cc = platform::concurrency;
namespace hx = ::ipfs::httpapi;
namespace pj = platform::json;
namespace ecode = client::util::ecode;
namespace fs = std::filesystem;
using platform::Err;

namespace {

struct IdReply {
  std::string ID;
  std::vector<std::string> Addresses;
  static constexpr auto JsonFields() {
    return pj::Fields("api.IdOutput", pj::Field("ID", &IdReply::ID), pj::Field("Addresses", &IdReply::Addresses));
  }
};

struct RepoReply {
  uint64_t RepoSize = 0, StorageMax = 0, NumObjects = 0;
  std::string RepoPath;
  static constexpr auto JsonFields() {
    return pj::Fields("api.RepoStat", pj::Field("RepoSize", &RepoReply::RepoSize),
                      pj::Field("StorageMax", &RepoReply::StorageMax), pj::Field("NumObjects", &RepoReply::NumObjects),
                      pj::Field("RepoPath", &RepoReply::RepoPath));
  }
};

struct BwReply {
  int64_t TotalIn = 0, TotalOut = 0;
  double RateIn = 0, RateOut = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("api.BwStat", pj::Field("TotalIn", &BwReply::TotalIn), pj::Field("TotalOut", &BwReply::TotalOut),
                      pj::Field("RateIn", &BwReply::RateIn), pj::Field("RateOut", &BwReply::RateOut));
  }
};

struct PathReply {
  std::string Path;
  static constexpr auto JsonFields() { return pj::Fields("api.ResolveOutput", pj::Field("Path", &PathReply::Path)); }
};

// The reply's first value decoded into `out`: a failed call is its own error (the node's own
// refusal included); a reply that does not read as the value, whether its body is not JSON, is
// cut short or holds another shape, is `JsonUnmarshalErr`.
template <class T>
Result<void> ExecDecoded(hx::RequestBuilder b, T& out) {
  auto res = b.Send(cc::Background());
  if (!res) return Err(res.error());
  if (res->Error) return Err(res->Error->ToError());
  auto text = res->DecodeText();
  if (!text) return Err(ecode::JsonUnmarshalErr.AsError());
  if (auto d = pj::Unmarshal(*text, out); !d) return Err(ecode::JsonUnmarshalErr.AsError());
  return {};
}

// A rate cut to whole bytes per second; NaN and negative rates read as 0.
int64_t Whole(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= double(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rate);
}

// ---- the "get" archive ----

struct ArchiveSource {
  platform::http::BodyReader* body;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::optional<platform::Error> err;
};

la_ssize_t ReadArchive(struct archive*, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  auto n = src->body->Read(src->buf.data(), src->buf.size());
  if (!n) {
    src->err = n.error();
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

std::string ArchiveError(struct archive* a, const ArchiveSource& src) {
  if (src.err) return src.err->Text();
  const char* text = archive_error_string(a);
  return text ? text : "archive read failed";
}

// The segments of a slash-separated name, without empty and "." ones.
std::vector<std::string> Segments(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool Climbs(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The parts of an entry name below the root, or an error for a name that could leave the
// folder. The root entry itself gives no parts.
Result<std::vector<std::string>> EntryParts(const std::string& name) {
  if (!name.empty() && name.front() == '/') return Err("archive entry with an absolute path: " + name);
  auto parts = Segments(name);
  if (Climbs(parts)) return Err("archive entry leaving its folder: " + name);
  if (parts.empty()) return Err("archive entry without a name");
  parts.erase(parts.begin());  // the root is the save path itself
  return parts;
}

// A link target that stays inside the folder: relative, without "..".
bool SafeLinkTarget(const std::string& target) {
  return !target.empty() && target.front() != '/' && !Climbs(Segments(target));
}

Result<void> WriteFileFrom(struct archive* a, const fs::path& dest, int64_t& written, int64_t& shown,
                           std::ostream& out) {
  // O_NOFOLLOW: a link already at the destination is not written through.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Err("open " + dest.string() + ": " + std::strerror(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      std::string msg = archive_error_string(a) ? archive_error_string(a) : "archive read failed";
      ::close(fd);
      return Err(msg);
    }
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    off_t at = offset;
    while (left > 0) {
      ssize_t w = ::pwrite(fd, p, left, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        std::string msg = "write " + dest.string() + ": " + std::strerror(errno);
        ::close(fd);
        return Err(msg);
      }
      p += w;
      at += w;
      left -= size_t(w);
    }
    written += int64_t(size);
    if (written - shown >= (1 << 20)) {
      out << "下载进度 " << written << "\n";
      shown = written;
    }
  }
  if (::close(fd) != 0) return Err("close " + dest.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

ApiClient::ApiClient(std::shared_ptr<hx::HttpApi> api) : api_(std::move(api)) {}

Result<IdOutput> ApiClient::Id() const {
  IdReply r;
  if (auto e = ExecDecoded(api_->Request("id"), r); !e) return Err(e.error());
  return IdOutput{r.ID, r.Addresses};
}

Result<std::vector<SwarmPeer>> ApiClient::Peers() const {
  auto conns = api_->Swarm().Peers(cc::Background());
  if (!conns) return Err(conns.error());
  std::vector<SwarmPeer> out;
  for (const auto& c : *conns) out.push_back(SwarmPeer{c.peer.Pretty(), c.addr.String(), c.latencyNs, c.direction});
  return out;
}

Result<RepoStat> ApiClient::RepoStatus(const Context& ctx) const {
  RepoReply r;
  auto res = api_->Request("repo/stat").Send(ctx);
  if (!res) return Err(res.error());
  if (auto d = res->Decode(r); !d) return Err(d.error());
  return RepoStat{r.RepoSize, r.StorageMax, r.NumObjects, r.RepoPath};
}

Result<BandwidthStatus> ApiClient::Bandwidth(const Context& ctx) const {
  BwReply r;
  auto res = api_->Request("stats/bw").Send(ctx);
  if (!res) return Err(res.error());
  if (auto d = res->Decode(r); !d) return Err(d.error());
  return BandwidthStatus{r.TotalIn, r.TotalOut, Whole(r.RateIn), Whole(r.RateOut)};
}

Result<std::optional<AddEvent>> ApiClient::Add(const Context& ctx, const std::string& path, bool only_hash,
                                               const std::function<void(const AddEvent&)>& progress) const {
  auto node = ::ipfs::files::NewSerialFile(path, false);
  if (!node) return Err(node.error());
  auto [inner, cancel] = cc::WithCancel(ctx);
  auto events = cc::Chan<hx::AddEvent>::Make(0);
  auto done = cc::Chan<cc::Empty>::Make(0);
  hx::AddSettings s;
  s.OnlyHash = only_hash;
  s.Pin = true;
  s.Progress = true;
  s.Events = events;
  std::optional<Result<hx::ResolvedPath>> result;
  cc::Thread adder("ipfs-add", [&, inner = inner, root = *node] {
    result = api_->Unixfs().Add(inner, root, s);
    done.Close();
  });
  // Should `progress` throw, the add is cancelled before the thread is joined.
  struct CancelOnExit {
    cc::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};
  std::optional<AddEvent> last;
  bool finished = false, ended = false;
  while (!finished && !ended) {
    cc::Select()
        .Recv(events,
              [&](hx::AddEvent ev) {
                AddEvent e{ev.Name, ev.Path ? ev.Path->String() : "", ev.Bytes, ev.Size};
                if (progress) progress(e);
                last = std::move(e);
              })
        .Recv(done, [&] { finished = true; })
        .Done(ctx, [&] { ended = true; })
        .Run();
  }
  cancel();
  adder.Join();
  if (!finished || ctx.Err()) return std::optional<AddEvent>();
  if (!*result) return Err(result->error());
  if (!last || last->Path.empty()) {
    AddEvent root = last.value_or(AddEvent{});
    root.Path = (*result)->String();
    last = std::move(root);
  }
  return last;
}

Result<NameEntry> ApiClient::Publish(const std::string& content_path) const {
  auto r = api_->Name().Publish(cc::Background(), hx::NewPath(content_path));
  if (!r) return Err(r.error());
  return NameEntry{r->first.JName, r->first.JValue};
}

Result<std::string> ApiClient::ReSolve() const {
  PathReply r;
  if (auto e = ExecDecoded(api_->Request("name/resolve"), r); !e) return Err(e.error());
  return r.Path;
}

Result<void> ApiClient::Down(const std::string& content_path, const std::string& save_path, std::ostream* out) const {
  auto res = api_->Request("get", {content_path}).Send(cc::Background());
  if (!res) return Err(res.error());
  if (res->Error) return Err(platform::Error(res->Error->Message));
  auto r = ExtractGetArchive(*res->Output, save_path, out ? *out : std::cout);
  if (!r) (void)res->Cancel();
  return r;
}

Result<void> ExtractGetArchive(platform::http::BodyReader& body, const std::string& save_path, std::ostream& progress) {
  ArchiveSource src{&body};
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  auto close = [&] { archive_read_free(a); };
  if (archive_read_open(a, &src, nullptr, ReadArchive, nullptr) != ARCHIVE_OK) {
    std::string msg = ArchiveError(a, src);
    close();
    return Err(msg);
  }
  const fs::path root(save_path);
  int64_t written = 0, shown = 0;
  Result<void> status;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      status = Err(ArchiveError(a, src));
      break;
    }
    const char* name = archive_entry_pathname(entry);
    auto parts = EntryParts(name ? name : "");
    if (!parts) {
      status = Err(parts.error());
      break;
    }
    fs::path dest = root;
    for (const auto& p : *parts) dest /= p;
    std::error_code ec;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(dest, ec);
        if (ec) status = Err("mkdir " + dest.string() + ": " + ec.message());
        break;
      case AE_IFREG:
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
          status = Err("mkdir " + dest.parent_path().string() + ": " + ec.message());
          break;
        }
        status = WriteFileFrom(a, dest, written, shown, progress);
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !SafeLinkTarget(target)) {
          status = Err(std::string("archive link leaving its folder: ") + (name ? name : ""));
          break;
        }
        fs::create_directories(dest.parent_path(), ec);
        fs::create_symlink(target, dest, ec);
        if (ec) status = Err("symlink " + dest.string() + ": " + ec.message());
        break;
      }
      default:
        break;  // devices, fifos and hard links are not content the node hands out
    }
    if (!status) break;
  }
  close();
  progress << "下载进度 " << written << "\n";
  progress.flush();
  return status;
}

Result<std::vector<Provider>> ApiClient::FindProviders(const std::string& cid, std::chrono::milliseconds limit) const {
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), limit);
  auto ch = api_->Dht().FindProviders(ctx, hx::NewPath(cid));
  if (!ch) {
    cancel();
    return Err(ch.error());
  }
  std::vector<Provider> out;
  for (;;) {
    bool open = false;
    p2p::core::peer::AddrInfo info;
    cc::Select().Recv(*ch, [&](p2p::core::peer::AddrInfo ai, bool ok) { info = std::move(ai); open = ok; }).Done(ctx).Run();
    if (!open) break;
    Provider p;
    p.Id = platform::Bytes(info.ID.Bytes().begin(), info.ID.Bytes().end());
    for (const auto& addr : info.Addrs) p.Addrs.push_back(addr.String());
    out.push_back(std::move(p));
  }
  cancel();
  return out;
}

Result<std::vector<Link>> ApiClient::LinksCtx(const Context& ctx, const std::string& cid) const {
  auto links = api_->Object().Links(ctx, hx::NewPath(cid));
  if (!links) return Err(links.error());
  std::vector<Link> out;
  for (const auto& l : *links) out.push_back(Link{l.Name, l.Cid.String(), l.Size});
  return out;
}

Result<void> ApiClient::PinRm(const std::string& cid, std::chrono::milliseconds limit) const {
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), limit);
  auto r = api_->Pin().Rm(ctx, hx::NewPath(cid), true);
  cancel();
  return r;
}

}  // namespace client::ipfs::api
