#include "ipfs/core/commands/repo.h"

#include <thread>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/corerepo/corerepo.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/thread.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace bs = platform::blockstore;
using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

// ---- repo gc ----

Result<void> repoGcRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  const bool streamErrors = BoolOpt(req, "stream-errors").value_or(false);
  auto results = corerepo::GarbageCollectAsync(**n, req.Context);
  if (streamErrors) {
    bool sawError = false;
    // The collector's results are drained to the end either way, so it never waits on a
    // reader that stopped.
    Result<void> out;
    while (true) {
      auto r = results.Recv();
      if (!r.ok) break;
      if (!out) continue;
      if (r.value.Error) {
        sawError = true;
        out = re.Emit(GcResult{CidLink{}, r.value.Error->Text()});
      } else {
        out = re.Emit(GcResult{CidLink{r.value.KeyRemoved}, ""});
      }
    }
    if (!out) return out;
    if (sawError) return Err("encountered errors during gc run");
    return {};
  }
  return corerepo::CollectResult(req.Context, results, [&re](const Cid& k) {
    // A reader that went away does not stop the collection; only the context's end does.
    (void)re.Emit(GcResult{CidLink{k}, ""});
  });
}

Result<void> repoGcText(const Request& req, cmds::Writer& w, const GcResult& r) {
  if (!r.Error.empty()) return w.Write("Error: " + r.Error + "\n");
  const std::string prefix = BoolOpt(req, "quiet").value_or(false) ? "" : "removed ";
  return w.Write(prefix + r.Key.cid.String() + "\n");
}

// ---- repo stat ----

Result<void> repoStatRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  if (BoolOpt(req, "size-only").value_or(false)) {
    auto s = corerepo::RepoSize(req.Context, **n);
    if (!s) return std::unexpected(s.error());
    return cmds::EmitOnce(re, RepoStatOutput{s->RepoSize, s->StorageMax, 0, "", ""});
  }
  auto s = corerepo::RepoStat(req.Context, **n);
  if (!s) return std::unexpected(s.error());
  return cmds::EmitOnce(
      re, RepoStatOutput{s->RepoSize, s->StorageMax, s->NumObjects, s->RepoPath, s->Version});
}

Result<void> repoStatText(const Request& req, cmds::Writer& w, const RepoStatOutput& s) {
  const bool sizeOnly = BoolOpt(req, "size-only").value_or(false);
  const bool human = BoolOpt(req, "human").value_or(false);
  auto size = [&](uint64_t v) { return human ? HumanBytes(v) : std::to_string(v); };
  std::vector<std::vector<std::string>> rows;
  if (!sizeOnly) rows.push_back({"NumObjects:", std::to_string(s.NumObjects)});
  rows.push_back({"RepoSize:", size(s.RepoSize)});
  rows.push_back({"StorageMax:", size(s.StorageMax)});
  if (!sizeOnly) {
    rows.push_back({"RepoPath:", s.RepoPath});
    rows.push_back({"Version:", s.Version});
  }
  return w.Write(AlignColumns(rows));
}

// ---- repo verify ----

Result<void> repoVerifyRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  // A store of its own that hashes every block it reads, so the node's store keeps its setting.
  auto store = bs::NewBlockstore((*n)->Repo->Datastore());
  store->HashOnRead(true);

  auto [ctx, cancel] = cc::WithCancel(req.Context);
  auto keys = cc::Chan<Cid>::Make(0);
  auto results = cc::Chan<std::string>::Make(0);
  auto listed = std::make_shared<Result<void>>();
  cc::ThreadGroup workers;
  workers.Go("repo-verify-keys", [ctx = ctx, store, keys, listed] {
    *listed = store->AllKeys([&](const Cid& c) {
      bool sent = false;
      cc::Select().Send(keys, c, [&] { sent = true; }).Done(ctx).Run();
      return sent;
    });
    keys.Close();
  });
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * cpus; ++i) {
    workers.Go("repo-verify", [ctx = ctx, store, keys, results] {
      while (true) {
        std::optional<Cid> c;
        cc::Select()
            .Recv(keys, [&](Cid k, bool ok) {
              if (ok) c = std::move(k);
            })
            .Done(ctx)
            .Run();
        if (!c) return;
        std::string text;
        if (auto b = store->Get(*c); !b) {
          text = "block " + c->String() + " was corrupt (" + b.error().Text() + ")";
        }
        bool sent = false;
        cc::Select().Send(results, std::move(text), [&] { sent = true; }).Done(ctx).Run();
        if (!sent) return;
      }
    });
  }
  cc::Thread closer("repo-verify-end", [&workers, results] {
    workers.JoinAll();
    results.Close();
  });

  Result<void> out;
  int64_t count = 0;
  int64_t fails = 0;
  while (true) {
    auto r = results.Recv();
    if (!r.ok) break;
    ++count;
    if (!r.value.empty()) {
      ++fails;
      out = re.Emit(VerifyProgress{r.value, 0});
      if (!out) break;
    }
    out = re.Emit(VerifyProgress{"", count});
    if (!out) break;
  }
  cancel();
  closer.Join();
  if (!out) return out;
  if (!*listed) {
    Log()->Error(listed->error().Text());
    return std::unexpected(listed->error());
  }
  if (fails > 0) return Err("verify complete, some blocks were corrupt");
  return re.Emit(VerifyProgress{"verify complete, all blocks validated.", 0});
}

Result<void> repoVerifyText(const Request&, cmds::Writer& w, const VerifyProgress& v) {
  if (v.Msg.empty()) return w.Write(std::to_string(v.Progress) + " blocks processed.\r");
  // A corruption report belongs to the reply like every other line: the caller, local or
  // remote, is the one who asked.
  if (v.Msg.find("was corrupt") != std::string::npos) return w.Write(v.Msg + "\n");
  std::string msg = v.Msg;
  // Covers what is left of the last progress line.
  if (msg.size() < 20) msg += std::string(13, ' ');
  return w.Write(msg + "\n");
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, cmds::HelpText help) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext = std::move(help);
  return c;
}

}  // namespace

std::shared_ptr<cmds::Command> RepoCmd() {
  using cmds::BoolOption;

  auto gc = Leaf(repoGcRun, {.Tagline = "Perform a garbage collection sweep on the repo.",
                             .ShortDescription =
                                 "'ipfs repo gc' is a plumbing command that will sweep the local\n"
                                 "set of stored objects and remove ones that are not pinned in\n"
                                 "order to reclaim hard disk space."});
  gc->Options = {BoolOption({"stream-errors", "Stream errors."}),
                 BoolOption({"quiet", "q", "Write minimal output."})};
  gc->Type = cmds::ValueType::Of<GcResult>();
  gc->Encoders["text"] = cmds::MakeTypedEncoder<GcResult>(repoGcText);

  auto stat = Leaf(repoStatRun,
                   {.Tagline = "Get stats for the currently used repo.",
                    .ShortDescription =
                        "'ipfs repo stat' provides information about the local set of\n"
                        "stored objects. It outputs:\n\n"
                        "RepoSize        int Size in bytes that the repo is currently taking.\n"
                        "StorageMax      string Maximum datastore size (from configuration)\n"
                        "NumObjects      int Number of objects in the local repo.\n"
                        "RepoPath        string The path to the repo being currently used.\n"
                        "Version         string The repo version."});
  stat->Options = {BoolOption({"size-only", "s", "Only report RepoSize and StorageMax."}),
                   BoolOption({"human", "H", "Print sizes in human readable format (e.g., 1K 234M 2G)"})};
  stat->Type = cmds::ValueType::Of<RepoStatOutput>();
  stat->Encoders["text"] = cmds::MakeTypedEncoder<RepoStatOutput>(repoStatText);

  auto fsck = Leaf(
      [](Request&, ResponseEmitter& re, const Environment&) -> Result<void> {
        return cmds::EmitOnce(re,
                              MessageOutput{"`ipfs repo fsck` is deprecated and does nothing.\n"});
      },
      {.Tagline = "Remove repo lockfiles.",
       .ShortDescription = "'ipfs repo fsck' is now a no-op."});
  fsck->Type = cmds::ValueType::Of<MessageOutput>();
  fsck->Encoders["text"] = cmds::MakeTypedEncoder<MessageOutput>(
      [](const Request&, cmds::Writer& w, const MessageOutput& m) { return w.Write(m.Message); });

  auto version = Leaf(
      [](Request&, ResponseEmitter& re, const Environment&) -> Result<void> {
        return cmds::EmitOnce(re, RepoVersion{std::to_string(repo::fsrepo::RepoVersion)});
      },
      {.Tagline = "Show the repo version.",
       .ShortDescription = "'ipfs repo version' returns the current repo version."});
  version->Options = {BoolOption({"quiet", "q", "Write minimal output."})};
  version->Type = cmds::ValueType::Of<RepoVersion>();
  version->Encoders["text"] = cmds::MakeTypedEncoder<RepoVersion>(
      [](const Request& req, cmds::Writer& w, const RepoVersion& v) {
        if (BoolOpt(req, "quiet").value_or(false)) return w.Write("fs-repo@" + v.Version + "\n");
        return w.Write("ipfs repo version fs-repo@" + v.Version + "\n");
      });

  auto verify = Leaf(repoVerifyRun, {.Tagline = "Verify all blocks in repo are not corrupted."});
  verify->Type = cmds::ValueType::Of<VerifyProgress>();
  verify->Encoders["text"] = cmds::MakeTypedEncoder<VerifyProgress>(repoVerifyText);

  auto repoCmd = std::make_shared<cmds::Command>();
  repoCmd->Helptext.Tagline = "Manipulate the IPFS repo.";
  repoCmd->Helptext.ShortDescription = "'ipfs repo' is a plumbing command used to manipulate the repo.";
  repoCmd->Subcommands["gc"] = gc;
  repoCmd->Subcommands["stat"] = stat;
  repoCmd->Subcommands["fsck"] = fsck;
  repoCmd->Subcommands["version"] = version;
  repoCmd->Subcommands["verify"] = verify;
  return repoCmd;
}

}  // namespace ipfs::core::commands
