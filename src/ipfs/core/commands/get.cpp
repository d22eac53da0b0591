#include "ipfs/core/commands/get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/get_stream.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/multipart.h"
#include "ipfs/progressbar/progressbar.h"
#include "ipfs/tar/ustar.h"
#include "platform/concurrency/thread.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace phttp = platform::http;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kOutputOptionName = "output";
constexpr const char* kArchiveOptionName = "archive";
constexpr const char* kCompressOptionName = "compress";
constexpr const char* kCompressionLevelOptionName = "compression-level";

Error SysErr(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return files::CleanPath(b);
  if (b.empty()) return files::CleanPath(a);
  return files::CleanPath(a + "/" + b);
}

std::string BaseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The stream of an archive, owning the worker that writes it.
class ArchiveStream final : public phttp::BodyReader {
 public:
  explicit ArchiveStream(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
  ~ArchiveStream() override {
    pipe_->CloseRead();
    worker_.Join();
  }
  Result<size_t> Read(char* buf, size_t n) override { return pipe_->Read(buf, n); }
  void Start(std::function<void()> fn) { worker_ = cc::Thread("get-archive", std::move(fn)); }

 private:
  std::shared_ptr<Pipe> pipe_;
  cc::Thread worker_;
};

Result<void> CopyFile(files::File& f, tar::Sink& out, tar::Writer* tw) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    std::string_view chunk(buf.data(), *n);
    auto w = tw ? tw->Write(chunk) : out.Write(chunk);
    if (!w) return w;
  }
}

Result<void> WriteNode(tar::Writer& tw, tar::Sink& sink, const std::shared_ptr<files::Node>& nd,
                       const std::string& fpath) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  switch (nd->Kind()) {
    case files::NodeKind::Directory: {
      tar::Header h;
      h.Name = fpath;
      h.Typeflag = tar::TypeDir;
      h.Mode = 0777;
      h.ModTime = now;
      if (auto r = tw.WriteHeader(h); !r) return r;
      auto& dir = static_cast<files::Directory&>(*nd);
      auto it = dir.Entries();
      while (it->Next()) {
        if (auto r = WriteNode(tw, sink, it->GetNode(), JoinPath(fpath, it->Name())); !r) return r;
      }
      if (auto e = it->Err()) return std::unexpected(*e);
      return {};
    }
    case files::NodeKind::Symlink: {
      tar::Header h;
      h.Name = fpath;
      h.Typeflag = tar::TypeSymlink;
      h.Linkname = static_cast<files::Symlink&>(*nd).Target();
      h.Mode = 0777;
      return tw.WriteHeader(h);
    }
    case files::NodeKind::File: {
      auto& f = static_cast<files::File&>(*nd);
      auto size = f.Size();
      if (!size) return std::unexpected(size.error());
      tar::Header h;
      h.Name = fpath;
      h.Typeflag = tar::TypeReg;
      h.Mode = 0644;
      h.Size = static_cast<int64_t>(size->value_or(0));
      h.ModTime = now;
      if (auto r = tw.WriteHeader(h); !r) return r;
      return CopyFile(f, sink, &tw);
    }
  }
  return platform::Err("file type is not supported");
}

bool Inside(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       (root == "/" || p[root.size()] == '/'));
}

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(SysErr("realpath", p));
  return std::string(buf);
}

// The entry's path below the output folder: its name without the first element. Absolute
// names and ".." elements are refused, whatever they would resolve to.
Result<std::string> RelPath(const std::string& name) {
  if (!name.empty() && name[0] == '/') {
    return platform::Err("tar entry " + name + " has an absolute name");
  }
  std::string rel;
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i != name.size() && name[i] != '/') continue;
    const std::string part = name.substr(start, i - start);
    start = i + 1;
    if (part == "..") return platform::Err("tar entry " + name + " leads outside the output folder");
    if (first) {
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    rel += rel.empty() ? part : "/" + part;
  }
  return rel;
}

// Creates the folders of `rel` below `out`, refusing to pass through a link that leads out.
Result<void> SafeMkdirAll(const std::string& out, const std::string& realOut,
                          const std::string& rel) {
  std::string cur = out;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    cur += "/" + rel.substr(start, slash - start);
    start = slash + 1;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(SysErr("lstat", cur));
      if (::mkdir(cur.c_str(), 0755) != 0) return std::unexpected(SysErr("mkdir", cur));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto rp = RealPath(cur);
      if (!rp) return std::unexpected(rp.error());
      if (!Inside(*rp, realOut)) {
        return platform::Err("tar entry below " + cur + " leads outside the output folder");
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return platform::Err("mkdir " + cur + ": not a directory");
  }
  return {};
}

// Whether a relative link target, followed from the real folder `parent` (inside `realOut`),
// stays inside `realOut`. ".." may only lead the target, and no further up than `parent` lies
// below `realOut`: a ".." after another element would climb from wherever that element points,
// which may be a link, so it cannot be judged by the name and is refused. Every later element
// descends, and every link it meets was held to the same rule when it was made.
bool LinkStaysInside(const std::string& target, const std::string& parent,
                     const std::string& realOut) {
  size_t depth = 0;
  for (size_t i = realOut.size(); i < parent.size(); ++i) {
    if (parent[i] != '/' && (i == realOut.size() || parent[i - 1] == '/')) ++depth;
  }
  size_t ups = 0;
  bool descended = false;
  size_t start = 0;
  for (size_t i = 0; i <= target.size(); ++i) {
    if (i != target.size() && target[i] != '/') continue;
    const std::string_view part(target.data() + start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended || ++ups > depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

std::string DirOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

Result<void> MkdirAllPlain(const std::string& p) {
  std::string cur;
  size_t start = 0;
  if (!p.empty() && p[0] == '/') cur = "";
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    cur = p.substr(0, slash);
    start = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(SysErr("mkdir", cur));
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return platform::Err("mkdir " + p + ": not a directory");
  return {};
}

Result<void> getPreRun(cmds::Request& req, const cmds::Environment&) {
  auto l = getCompressOptions(req);
  if (!l) return std::unexpected(l.error());
  return {};
}

Result<void> getRun(cmds::Request& req, cmds::ResponseEmitter& res, const cmds::Environment& e) {
  auto level = getCompressOptions(req);
  if (!level) return std::unexpected(level.error());
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  if (req.Arguments.empty()) return platform::Err("argument \"ipfs-path\" is required");
  auto p = coreapi::ParsePath(req.Arguments[0]);
  if (!p) return std::unexpected(p.error());
  auto file = (*api)->Unixfs().Get(req.Context, *p);
  if (!file) return std::unexpected(file.error());
  auto size = (*file)->Size();
  if (!size) return std::unexpected(size.error());
  res.SetLength(size->value_or(0));
  const bool archive = contentenv::BoolOpt(req, kArchiveOptionName).value_or(false);
  auto reader = fileArchive(*file, p->String(), archive, *level);
  if (!reader) return std::unexpected(reader.error());
  return res.Emit(cmds::Value(*reader));
}

Result<void> writeArchive(phttp::BodyReader& r, std::string path, bool archive, int level,
                          int64_t size, cmds::Writer& out, cmds::Writer& err) {
  auto ends = [&](const std::string& s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (archive && !ends(".tar") && !ends(".tar.gz")) path += ".tar";
  if (level != 0 && !ends(".gz")) path += ".gz";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SysErr("open", path));
  (void)out.Write("Saving archive to " + path + "\n");
  auto bar = progressbar::MakeProgressBar(err, size);
  progressbar::Reader counted(std::shared_ptr<phttp::BodyReader>(&r, [](phttp::BodyReader*) {}),
                              *bar);
  bar->Start();
  std::string buf(64 * 1024, '\0');
  Result<void> copied;
  for (;;) {
    auto n = counted.Read(buf.data(), buf.size());
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
      copied = std::unexpected(SysErr("write", path));
      break;
    }
  }
  bar->Finish();
  ::close(fd);
  return copied;
}

Result<void> getPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  if (console == nullptr || console->Stdout() == nullptr || console->Stderr() == nullptr) {
    return ForwardValues(res, re);
  }
  auto v = res.Next();
  if (!v) return std::unexpected(v.error());
  const auto* reader = v->As<std::shared_ptr<phttp::BodyReader>>();
  if (reader == nullptr || !*reader) {
    return platform::Err("expected type *io.Reader, got " + v->TypeName());
  }
  const cmds::Request& req = res.Request();
  const std::string outPath = getOutPath(req);
  auto level = getCompressOptions(req);
  if (!level) return std::unexpected(level.error());
  const bool archive = contentenv::BoolOpt(req, kArchiveOptionName).value_or(false);
  const int64_t size = static_cast<int64_t>(res.Length());
  if (archive || *level != 0) {
    return writeArchive(**reader, outPath, archive, *level, size, *console->Stdout(),
                        *console->Stderr());
  }
  (void)console->Stdout()->Write("Saving file(s) to " + outPath + "\n");
  auto bar = progressbar::MakeProgressBar(*console->Stderr(), size);
  bar->Start();
  auto r = Extract(**reader, outPath, [&](int64_t n) { bar->Add64(n); });
  bar->Set64(size);
  bar->Finish();
  return r;
}

}  // namespace

Result<int> getCompressOptions(const cmds::Request& req) {
  const bool compress = contentenv::BoolOpt(req, kCompressOptionName).value_or(false);
  const auto level = contentenv::IntOpt(req, kCompressionLevelOptionName);
  if (!compress) return 0;
  if (!level) return -1;
  if (*level < 1 || *level > 9) return std::unexpected(ErrInvalidCompressionLevel());
  return static_cast<int>(*level);
}

Result<std::shared_ptr<phttp::BodyReader>> fileArchive(std::shared_ptr<files::Node> node,
                                                       const std::string& path, bool archive,
                                                       int level) {
  const std::string filename = BaseName(files::CleanPath(path));
  auto pipe = std::make_shared<Pipe>(DefaultBufSize);
  struct Sinks {
    explicit Sinks(std::shared_ptr<Pipe> p) : pipeSink(std::move(p)) {}
    PipeSink pipeSink;
    std::unique_ptr<GzipSink> gz;
    tar::Sink& Out() { return gz ? static_cast<tar::Sink&>(*gz) : pipeSink; }
  };
  auto sinks = std::make_shared<Sinks>(pipe);
  if (level != 0) {
    auto gz = GzipSink::New(sinks->pipeSink, level);
    if (!gz) {
      pipe->CloseWrite(gz.error());
      return std::unexpected(gz.error());
    }
    sinks->gz = std::move(*gz);
  }
  // Ends the compressed member, then the stream; a failure on the way closes it with that error.
  auto closeAll = [pipe, sinks](Result<void> r) {
    if (r && sinks->gz) r = sinks->gz->Close();
    pipe->CloseWrite(r ? std::nullopt : std::optional<Error>(r.error()));
  };
  auto stream = std::make_shared<ArchiveStream>(pipe);
  if (!archive && level != 0) {
    auto file = std::dynamic_pointer_cast<files::File>(node);
    if (!file || node->Kind() == files::NodeKind::Directory) {
      return platform::Err("file is not regular");
    }
    stream->Start([file, sinks, closeAll] { closeAll(CopyFile(*file, sinks->Out(), nullptr)); });
  } else {
    stream->Start([node, filename, sinks, closeAll] {
      tar::Writer tw(sinks->Out());
      auto r = WriteNode(tw, sinks->Out(), node, filename);
      if (r) r = tw.Close();
      closeAll(r);
    });
  }
  return std::shared_ptr<phttp::BodyReader>(stream);
}

std::string getOutPath(const cmds::Request& req) {
  auto out = contentenv::StringOpt(req, kOutputOptionName).value_or("");
  if (!out.empty()) return out;
  std::string arg = req.Arguments.empty() ? "" : req.Arguments[0];
  while (!arg.empty() && arg.back() == '/') arg.pop_back();
  const size_t slash = arg.rfind('/');
  if (slash != std::string::npos) arg = arg.substr(slash + 1);
  return files::CleanPath(arg);
}

Result<void> Extract(phttp::BodyReader& in, const std::string& out,
                     const std::function<void(int64_t)>& progress) {
  std::string lower = out;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "nul") return {};
  // Only an existing folder changes where a lone file goes.
  bool rootIsDir = false;
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) {
    rootIsDir = S_ISDIR(st.st_mode);
  } else if (errno != ENOENT) {
    return std::unexpected(SysErr("stat", out));
  }
  std::optional<std::string> realOut;
  auto ensureRoot = [&]() -> Result<std::string> {
    if (realOut) return *realOut;
    if (auto r = MkdirAllPlain(out); !r) return std::unexpected(r.error());
    auto rp = RealPath(out);
    if (!rp) return std::unexpected(rp.error());
    realOut = *rp;
    return *rp;
  };

  tar::Reader tr(in);
  for (int index = 0;; ++index) {
    auto next = tr.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const tar::Header& h = **next;
    auto rel = RelPath(h.Name);
    if (!rel) return std::unexpected(rel.error());
    std::string loc = rel->empty() ? out : out + "/" + *rel;
    switch (h.Typeflag) {
      case tar::TypeDir: {
        auto root = ensureRoot();
        if (!root) return std::unexpected(root.error());
        if (auto r = SafeMkdirAll(out, *root, *rel); !r) return r;
        break;
      }
      case tar::TypeReg: {
        std::string fileRel = *rel;
        if (index == 0 && rootIsDir && BaseName(out) != BaseName(h.Name)) {
          fileRel = BaseName(h.Name);
          loc = out + "/" + fileRel;
        }
        if (!fileRel.empty()) {
          auto root = ensureRoot();
          if (!root) return std::unexpected(root.error());
          if (auto r = SafeMkdirAll(out, *root, DirOf(fileRel)); !r) return r;
        }
        // Never write through a link that is already there.
        const int fd = ::open(loc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(SysErr("open", loc));
        char buf[4096];
        Result<void> copied;
        for (;;) {
          auto n = tr.Read(buf, sizeof buf);
          if (!n) {
            copied = std::unexpected(n.error());
            break;
          }
          if (*n == 0) break;
          if (progress) progress(static_cast<int64_t>(*n));
          if (::write(fd, buf, *n) != static_cast<ssize_t>(*n)) {
            copied = std::unexpected(SysErr("write", loc));
            break;
          }
        }
        ::close(fd);
        if (!copied) return copied;
        break;
      }
      case tar::TypeSymlink: {
        if (!h.Linkname.empty() && h.Linkname[0] == '/') {
          return platform::Err("symlink " + h.Name + " has an absolute target");
        }
        if (!rel->empty()) {
          auto root = ensureRoot();
          if (!root) return std::unexpected(root.error());
          if (auto r = SafeMkdirAll(out, *root, DirOf(*rel)); !r) return r;
          // The link's folder may itself have been reached through an earlier link, so the
          // target is measured from where the folder really is, not from the entry's name.
          auto parent = RealPath(DirOf(*rel).empty() ? out : out + "/" + DirOf(*rel));
          if (!parent) return std::unexpected(parent.error());
          if (!LinkStaysInside(h.Linkname, *parent, *root)) {
            return platform::Err("symlink " + h.Name + " leads outside the output folder");
          }
        }
        if (::symlink(h.Linkname.c_str(), loc.c_str()) != 0) {
          return std::unexpected(SysErr("symlink", loc));
        }
        break;
      }
      default:
        return platform::Err("unrecognized tar header type: " +
                             std::to_string(static_cast<unsigned char>(h.Typeflag)));
    }
  }
}

std::shared_ptr<cmds::Command> GetCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Download IPFS objects.";
  c->Helptext.ShortDescription =
      "Stores to disk the data contained an IPFS or IPNS object(s) at the given path.\n"
      "\n"
      "By default, the output will be stored at './<ipfs-path>', but an alternate\n"
      "path can be specified with '--output=<path>' or '-o=<path>'.\n"
      "\n"
      "To output a TAR archive instead of unpacked files, use '--archive' or '-a'.\n"
      "\n"
      "To compress the output with GZIP compression, use '--compress' or '-C'. You\n"
      "may also specify the level of compression by specifying '-l=<1-9>'.\n";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg(
      "ipfs-path", true, false, "The path to the IPFS object(s) to be outputted."))};
  c->Options = {
      cmds::StringOption({kOutputOptionName, "o", "The path where the output should be stored."}),
      cmds::BoolOption({kArchiveOptionName, "a", "Output a TAR archive."}),
      cmds::BoolOption({kCompressOptionName, "C", "Compress the output with GZIP compression."}),
      cmds::IntOption({kCompressionLevelOptionName, "l", "The level of compression (1-9)."}),
  };
  c->PreRun = getPreRun;
  c->Run = getRun;
  c->PostRun[std::string(cmds::CLI)] = getPostRun;
  return c;
}

}  // namespace ipfs::core::commands
