#include "ipfs/core/commands/add.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cat.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/files/multipart.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/progressbar/progressbar.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace env = contentenv;
using cmds::Request;
using platform::Error;
using platform::Result;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

constexpr const char* kQuietOptionName = "quiet";
constexpr const char* kQuieterOptionName = "quieter";
constexpr const char* kSilentOptionName = "silent";
constexpr const char* kProgressOptionName = "progress";
constexpr const char* kTrickleOptionName = "trickle";
constexpr const char* kWrapOptionName = "wrap-with-directory";
constexpr const char* kOnlyHashOptionName = "only-hash";
constexpr const char* kChunkerOptionName = "chunker";
constexpr const char* kPinOptionName = "pin";
constexpr const char* kRawLeavesOptionName = "raw-leaves";
constexpr const char* kNoCopyOptionName = "nocopy";
constexpr const char* kFstoreCacheOptionName = "fscache";
constexpr const char* kCidVersionOptionName = "cid-version";
constexpr const char* kHashOptionName = "hash";
constexpr const char* kInlineOptionName = "inline";
constexpr const char* kInlineLimitOptionName = "inline-limit";

// path.Join of two elements: empty ones dropped, the rest joined by "/" and cleaned.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return files::CleanPath(b);
  if (b.empty()) return files::CleanPath(a);
  return files::CleanPath(a + "/" + b);
}

bool Flag(const Request& req, const char* name) { return env::BoolOpt(req, name).value_or(false); }

Result<void> addRun(Request& req, cmds::ResponseEmitter& res, const cmds::Environment& e) {
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());

  const bool progress = Flag(req, kProgressOptionName);
  const bool trickle = Flag(req, kTrickleOptionName);
  const bool wrap = Flag(req, kWrapOptionName);
  const bool onlyHash = Flag(req, kOnlyHashOptionName);
  const bool silent = Flag(req, kSilentOptionName);
  const std::string chunker = env::StringOpt(req, kChunkerOptionName).value_or("");
  const bool dopin = Flag(req, kPinOptionName);
  const auto rawLeaves = env::BoolOpt(req, kRawLeavesOptionName);
  const bool nocopy = Flag(req, kNoCopyOptionName);
  const bool fscache = Flag(req, kFstoreCacheOptionName);
  const auto cidVer = env::IntOpt(req, kCidVersionOptionName);
  std::string hashName = env::StringOpt(req, kHashOptionName).value_or("");
  const bool inlineOn = Flag(req, kInlineOptionName);
  const int64_t inlineLimit = env::IntOpt(req, kInlineLimitOptionName).value_or(0);

  std::transform(hashName.begin(), hashName.end(), hashName.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const auto hashCode = platform::multiformats::MultihashCode(hashName);
  if (!hashCode) return platform::Err("unrecognized hash function: " + hashName);

  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());

  std::shared_ptr<files::Directory> toadd = req.Files;
  if (!toadd) toadd = std::make_shared<files::SliceDirectory>(std::vector<files::DirEntry>{});
  if (wrap) {
    toadd = std::make_shared<files::SliceDirectory>(
        std::vector<files::DirEntry>{{"", std::static_pointer_cast<files::Node>(toadd)}});
  }

  httpapi::AddSettings base;
  base.MhType = *hashCode;
  base.Inline = inlineOn;
  // Beyond what an int holds every block fits anyway; a negative limit inlines nothing.
  base.InlineLimit = static_cast<int>(std::clamp<int64_t>(inlineLimit, -1, INT32_MAX));
  base.Chunker = chunker;
  base.Pin = dopin;
  base.OnlyHash = onlyHash;
  base.FsCache = fscache;
  base.NoCopy = nocopy;
  base.Progress = progress;
  base.Silent = silent;
  if (cidVer) base.CidVersion = static_cast<int>(*cidVer);
  if (rawLeaves) {
    base.RawLeaves = *rawLeaves;
    base.RawLeavesSet = true;
  }
  if (trickle) base.layout = httpapi::Layout::Trickle;

  int added = 0;
  auto it = toadd->Entries();
  while (it->Next()) {
    const std::string name = it->Name();
    const std::shared_ptr<files::Node> node = it->GetNode();
    const bool isDir = node && node->Kind() == files::NodeKind::Directory;

    auto events = cc::Chan<httpapi::AddEvent>::Make(8);
    auto [wctx, cancel] = cc::WithCancel(req.Context);
    httpapi::AddSettings s = base;
    s.Events = events;
    std::optional<Error> addErr;
    std::shared_ptr<coreapi::CoreAPI> core = *api;
    cc::Thread worker("add-entry", [&, wctx = wctx] {
      auto r = core->Unixfs().Add(wctx, node, s);
      if (!r) addErr = r.error();
      events.Close();
    });

    std::optional<Error> emitErr;
    for (;;) {
      auto ev = events.Recv();
      if (!ev.ok) break;
      // After a failed emit the worker is cancelled; its records are drained so that it can
      // reach its end instead of waiting on a full queue.
      if (emitErr) continue;
      AddEvent out;
      if (ev.value.Path) out.Hash = enc->Encode(ev.value.Path->cid);
      out.Name = (!isDir && !name.empty()) ? name : JoinPath(name, ev.value.Name);
      out.Bytes = ev.value.Bytes;
      out.Size = ev.value.Size;
      if (auto r = res.Emit(cmds::Value(std::move(out))); !r) {
        emitErr = r.error();
        cancel();
      }
    }
    worker.Join();
    cancel();
    if (emitErr) return std::unexpected(*emitErr);
    ++added;
    if (addErr) return std::unexpected(*addErr);
  }
  if (auto err = it->Err()) return std::unexpected(*err);
  if (added == 0) return platform::Err("expected a file argument");
  return {};
}

Result<void> addPreRun(Request& req, const cmds::Environment&) {
  if (Flag(req, kQuietOptionName) || Flag(req, kQuieterOptionName) ||
      Flag(req, kSilentOptionName)) {
    return {};
  }
  if (req.Options.find(kProgressOptionName) == req.Options.end()) {
    req.SetOption(kProgressOptionName, cmds::Value(true));
  }
  return {};
}

// The console output: "added <hash> <name>" lines and a byte progress bar on standard error.
Result<void> addPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  if (console == nullptr || console->Stdout() == nullptr || console->Stderr() == nullptr) {
    return ForwardValues(res, re);
  }
  cmds::Writer& out = *console->Stdout();
  cmds::Writer& errw = *console->Stderr();
  const Request& req = res.Request();

  std::mutex sizeMu;
  std::optional<int64_t> size;
  bool sizeTaken = false;
  std::shared_ptr<files::Directory> tree = req.Files;
  cc::Thread sizer("add-size", [&] {
    if (!tree) return;
    auto s = tree->Size();
    if (!s) {
      Log()->Warnf("error getting files size: {}", s.error().Text());
      return;
    }
    if (!*s) {
      Log()->Warnf("error getting files size: {}", "size unknown");
      return;
    }
    std::lock_guard l(sizeMu);
    size = static_cast<int64_t>(**s);
  });

  if (auto err = res.Error()) {
    sizer.Join();
    return std::unexpected(err->ToError());
  }

  const bool quiet = Flag(req, kQuietOptionName);
  const bool quieter = Flag(req, kQuieterOptionName);
  const bool progress = Flag(req, kProgressOptionName);

  std::unique_ptr<progressbar::ProgressBar> bar;
  if (progress) {
    bar = progressbar::ProgressBar::New64(0);
    bar->units = progressbar::Units::Bytes;
    bar->ManualUpdate = true;
    bar->ShowTimeLeft = false;
    bar->ShowPercent = false;
    bar->Output = &errw;
    bar->Start();
  }

  std::string lastHash;
  std::optional<std::string> lastFile;
  int64_t lastBytes = 0, prevFiles = 0, totalProgress = 0;

  auto takeSize = [&] {
    std::lock_guard l(sizeMu);
    if (sizeTaken || !size) return;
    sizeTaken = true;
    if (bar) {
      bar->SetTotal64(*size);
      bar->ShowPercent = true;
      bar->ShowBar = true;
      bar->ShowTimeLeft = true;
    }
  };

  std::optional<Error> failure;
  for (;;) {
    auto v = res.Next();
    if (!v) {
      if (!cmds::IsEOF(v.error())) failure = v.error();
      break;
    }
    if (req.Context.Err()) {
      failure = *req.Context.Err();
      break;
    }
    takeSize();
    const AddEvent* ev = v->As<AddEvent>();
    if (ev == nullptr) continue;
    bool redraw = progress;
    if (!ev->Hash.empty()) {
      lastHash = ev->Hash;
      if (quieter) {
        redraw = false;
      } else {
        if (progress) (void)errw.Write(progressbar::kClearLine);
        (void)out.Write(quiet ? ev->Hash + "\n" : "added " + ev->Hash + " " + ev->Name + "\n");
      }
    } else if (progress) {
      if (!lastFile) lastFile = ev->Name;
      if (ev->Name != *lastFile || ev->Bytes < lastBytes) {
        prevFiles += lastBytes;
        lastFile = ev->Name;
      }
      lastBytes = ev->Bytes;
      const int64_t delta = prevFiles + lastBytes - totalProgress;
      totalProgress = bar->Add64(delta);
    }
    if (redraw && bar) bar->Update();
  }
  if (!failure) {
    takeSize();
    if (quieter) (void)out.Write(lastHash + "\n");
    if (bar && bar->Total.load() == 0 && bar->Get() != 0) {
      bar->SetTotal64(bar->Get());
      bar->ShowPercent = true;
      bar->ShowBar = true;
      bar->ShowTimeLeft = true;
      bar->Update();
    }
  }
  sizer.Join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::shared_ptr<cmds::Command> AddCmd() {
  using cmds::BoolOption;
  using cmds::IntOption;
  using cmds::StringOption;
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Add a file or directory to ipfs.";
  c->Helptext.ShortDescription =
      "Adds contents of <path> to ipfs. Use -r to add directories (recursively).";
  c->Helptext.LongDescription =
      "Adds contents of <path> to ipfs. Use -r to add directories.\n"
      "Note that directories are added recursively, to form the ipfs\n"
      "MerkleDAG.\n"
      "\n"
      "The wrap option, '-w', wraps the file (or files, if using the\n"
      "recursive option) in a directory. This directory contains only\n"
      "the files which have been added, and means that the file retains\n"
      "its filename. For example:\n"
      "\n"
      "  > ipfs add example.jpg\n"
      "  added QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH example.jpg\n"
      "  > ipfs add example.jpg -w\n"
      "  added QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH example.jpg\n"
      "  added QmaG4FuMqEBnQNn3C8XJ5bpW8kLs7zq2ZXgHptJHbKDDVx\n"
      "\n"
      "You can now refer to the added file in a gateway, like so:\n"
      "\n"
      "  /ipfs/QmaG4FuMqEBnQNn3C8XJ5bpW8kLs7zq2ZXgHptJHbKDDVx/example.jpg\n"
      "\n"
      "The chunker option, '-s', specifies the chunking strategy that dictates\n"
      "how to break files into blocks. Blocks with same content can\n"
      "be deduplicated. The default is a fixed block size of\n"
      "256 * 1024 bytes, 'size-262144'. Alternatively, you can use the\n"
      "Buzhash or Rabin fingerprint chunker for content defined chunking by\n"
      "specifying buzhash or rabin-[min]-[avg]-[max] (where min/avg/max refer\n"
      "to the desired chunk sizes in bytes), e.g. 'rabin-262144-524288-1048576'.\n"
      "\n"
      "The following examples use very small byte sizes to demonstrate the\n"
      "properties of the different chunkers on a small file. You'll likely\n"
      "want to use a 1024 times larger chunk sizes for most files.\n"
      "\n"
      "  > ipfs add --chunker=size-2048 ipfs-logo.svg\n"
      "  > ipfs add --chunker=rabin-512-1024-2048 ipfs-logo.svg\n"
      "\n"
      "You can now check what blocks have been created by:\n"
      "\n"
      "  > ipfs object links <hash>\n"
      "\n"
      "Finally, a note on hash determinism. While not guaranteed, adding the same\n"
      "file/directory with the same flags will almost always result in the same output\n"
      "hash. However, almost all of the flags provided by this command (other than pin,\n"
      "only-hash, and progress/status related flags) will change the final hash.\n";
  c->Arguments = {cmds::EnableStdin(cmds::EnableRecursive(
      cmds::FileArg("path", true, true, "The path to a file to be added to ipfs.")))};
  c->Options = {
      cmds::OptionRecursivePath(),
      cmds::OptionDerefArgs(),
      cmds::OptionStdinName(),
      cmds::OptionHidden(),
      BoolOption({kQuietOptionName, "q", "Write minimal output."}),
      BoolOption({kQuieterOptionName, "Q", "Write only final hash."}),
      BoolOption({kSilentOptionName, "Write no output."}),
      BoolOption({kProgressOptionName, "p", "Stream progress data."}),
      BoolOption({kTrickleOptionName, "t", "Use trickle-dag format for dag generation."}),
      BoolOption({kOnlyHashOptionName, "n", "Only chunk and hash - do not write to disk."}),
      BoolOption({kWrapOptionName, "w", "Wrap files with a directory object."}),
      StringOption({kChunkerOptionName, "s",
                    "Chunking algorithm, size-[bytes], rabin-[min]-[avg]-[max] or buzhash"})
          .WithDefault(std::string("size-262144")),
      BoolOption({kPinOptionName, "Pin this object when adding."}).WithDefault(true),
      BoolOption({kRawLeavesOptionName, "Use raw blocks for leaf nodes. (experimental)"}),
      BoolOption({kNoCopyOptionName,
                  "Add the file using filestore. Implies raw-leaves. (experimental)"}),
      BoolOption({kFstoreCacheOptionName,
                  "Check the filestore for pre-existing blocks. (experimental)"}),
      IntOption({kCidVersionOptionName,
                 "CID version. Defaults to 0 unless an option that depends on CIDv1 is passed. "
                 "(experimental)"}),
      StringOption({kHashOptionName,
                    "Hash function to use. Implies CIDv1 if not sha2-256. (experimental)"})
          .WithDefault(std::string("sha2-256")),
      BoolOption({kInlineOptionName, "Inline small blocks into CIDs. (experimental)"}),
      IntOption({kInlineLimitOptionName, "Maximum block size to inline. (experimental)"})
          .WithDefault(32),
  };
  c->PreRun = addPreRun;
  c->Run = addRun;
  c->PostRun[std::string(cmds::CLI)] = addPostRun;
  c->Type = cmds::ValueType::Of<AddEvent>();
  return c;
}

}  // namespace ipfs::core::commands
