#include "ipfs/core/commands/cat.h"

#include <algorithm>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/progressbar/progressbar.h"
#include "ipfs/unixfs/file/unixfile.h"

namespace ipfs::core::commands {

namespace phttp = platform::http;
using platform::Error;
using platform::Result;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

constexpr int64_t kProgressBarMinSize = 1024 * 1024 * 8;

// Reads its sources one after another.
class MultiReader final : public phttp::BodyReader {
 public:
  explicit MultiReader(std::vector<std::shared_ptr<phttp::BodyReader>> rs) : rs_(std::move(rs)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (i_ < rs_.size()) {
      auto r = rs_[i_]->Read(buf, n);
      if (!r) return r;
      if (*r > 0) return r;
      ++i_;
    }
    return size_t{0};
  }

 private:
  std::vector<std::shared_ptr<phttp::BodyReader>> rs_;
  size_t i_ = 0;
};

// At most `left` bytes of its source.
class LimitReader final : public phttp::BodyReader {
 public:
  LimitReader(std::shared_ptr<phttp::BodyReader> r, int64_t left) : r_(std::move(r)), left_(left) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    auto r = r_->Read(buf, n);
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  std::shared_ptr<phttp::BodyReader> r_;
  int64_t left_;
};

// A file of the tree as a stream, keeping the node alive while it is read.
class NodeReader final : public phttp::BodyReader {
 public:
  explicit NodeReader(std::shared_ptr<files::File> f) : f_(std::move(f)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }

 private:
  std::shared_ptr<files::File> f_;
};

// Moves `f` to `offset` from its start; the position reached.
Result<int64_t> SeekStart(files::File& f, int64_t offset) {
  if (auto* uf = dynamic_cast<unixfs::unixfile::ufsFile*>(&f)) {
    auto r = uf->Reader().Seek(offset, 0);
    if (r.err) return std::unexpected(*r.err);
    return r.pos;
  }
  // Any other file (a symbolic link's target text): skip by reading.
  char buf[4096];
  int64_t done = 0;
  while (done < offset) {
    auto r = f.Read(buf, static_cast<size_t>(std::min<int64_t>(offset - done, sizeof buf)));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    done += static_cast<int64_t>(*r);
  }
  return done;
}

Result<int64_t> SizeOf(files::File& f) {
  auto s = f.Size();
  if (!s) return std::unexpected(s.error());
  return static_cast<int64_t>(s->value_or(0));
}

Result<void> catRun(cmds::Request& req, cmds::ResponseEmitter& res, const cmds::Environment& e) {
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  const int64_t offset = contentenv::IntOpt(req, "offset").value_or(0);
  if (offset < 0) return platform::Err("cannot specify negative offset");
  const auto max = contentenv::IntOpt(req, "length");
  if (max && *max < 0) return platform::Err("cannot specify negative length");
  if (auto r = req.ParseBodyArgs(); !r) return r;

  auto sel = cat(req.Context, **api, req.Arguments, offset, max);
  if (!sel) return std::unexpected(sel.error());
  res.SetLength(static_cast<uint64_t>(sel->length));
  std::shared_ptr<phttp::BodyReader> out = std::make_shared<MultiReader>(std::move(sel->readers));
  return res.Emit(cmds::Value(out));
}

Result<void> catPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  const int64_t length = static_cast<int64_t>(res.Length());
  if (console == nullptr || console->Stderr() == nullptr ||
      (length > 0 && length < kProgressBarMinSize)) {
    return ForwardValues(res, re);
  }
  for (;;) {
    auto v = res.Next();
    if (!v) {
      if (cmds::IsEOF(v.error())) return {};
      return std::unexpected(v.error());
    }
    const auto* reader = v->As<std::shared_ptr<phttp::BodyReader>>();
    if (reader == nullptr) {
      Log()->Warnf("cat postrun: received unexpected type {}", v->TypeName());
      continue;
    }
    auto br = progressbar::ProgressBarForReader(*console->Stderr(), *reader, length);
    br.bar->Start();
    auto r = re.Emit(cmds::Value(br.reader));
    if (!r) return r;
  }
}

}  // namespace

Result<void> ForwardValues(cmds::Response& res, cmds::ResponseEmitter& re) {
  for (;;) {
    auto v = res.Next();
    if (!v) {
      if (cmds::IsEOF(v.error())) return {};
      return std::unexpected(v.error());
    }
    if (auto r = re.Emit(*v); !r) return r;
  }
}

Result<CatSelection> cat(const platform::concurrency::Context& ctx, const coreapi::CoreAPI& api,
                         const std::vector<std::string>& paths, int64_t offset,
                         std::optional<int64_t> max) {
  CatSelection sel;
  if (max && *max == 0) return sel;
  for (const auto& p : paths) {
    auto parsed = coreapi::ParsePath(p);
    if (!parsed) return std::unexpected(parsed.error());
    auto node = api.Unixfs().Get(ctx, *parsed);
    if (!node) return std::unexpected(node.error());
    if ((*node)->Kind() == files::NodeKind::Directory) {
      return platform::Err("this dag node is a directory");
    }
    auto file = std::dynamic_pointer_cast<files::File>(*node);
    if (!file) return std::unexpected(files::ErrNotSupported());
    auto size = SizeOf(*file);
    if (!size) return std::unexpected(size.error());
    if (offset > *size) {
      offset -= *size;
      continue;
    }
    auto pos = SeekStart(*file, offset);
    if (!pos) return std::unexpected(pos.error());
    offset = 0;
    size = SizeOf(*file);
    if (!size) return std::unexpected(size.error());
    const int64_t before = sel.length;
    sel.length += *size - *pos;
    std::shared_ptr<phttp::BodyReader> r = std::make_shared<NodeReader>(file);
    if (max && sel.length >= *max) {
      if (sel.length != *max) r = std::make_shared<LimitReader>(r, *max - before);
      sel.readers.push_back(std::move(r));
      sel.length = *max;
      return sel;
    }
    sel.readers.push_back(std::move(r));
  }
  return sel;
}

std::shared_ptr<cmds::Command> CatCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show IPFS object data.";
  c->Helptext.ShortDescription =
      "Displays the data contained by an IPFS or IPNS object(s) at the given path.";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg(
      "ipfs-path", true, true, "The path to the IPFS object(s) to be outputted."))};
  c->Options = {
      cmds::Int64Option({"offset", "o", "Byte offset to begin reading from."}).WithDefault(int64_t{0}),
      cmds::Int64Option({"length", "l", "Maximum number of bytes to read."}),
  };
  c->Run = catRun;
  c->PostRun[std::string(cmds::CLI)] = catPostRun;
  return c;
}

}  // namespace ipfs::core::commands
