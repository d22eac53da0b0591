#include "ipfs/core/commands/version.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/repo/fsrepo/fsrepo.h"

namespace ipfs::core::commands {

using platform::Err;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::string compilerVersion() {
#if defined(__clang__)
  return "clang " + std::string(__clang_version__);
#elif defined(__GNUC__)
  return "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

VersionOutput currentVersion() {
  return VersionOutput{std::string(CurrentVersionNumber), std::string(CurrentCommit),
                       std::to_string(repo::fsrepo::RepoVersion), "amd64/linux", compilerVersion()};
}

std::vector<Dependency> BuildDependencies() {
  struct Row {
    const char* path;
    const char* version;
  };
  static constexpr Row kLinked[] = {
#include "ipfs/core/commands/build_deps.inc"
  };
  std::vector<Dependency> out;
  out.push_back(Dependency{"zuln-ipfs", std::string(CurrentVersionNumber), "", ""});
  for (const auto& r : kLinked) out.push_back(Dependency{r.path, r.version, "", ""});
  return out;
}

std::shared_ptr<cmds::Command> VersionCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show ipfs version information.";
  c->Helptext.ShortDescription = "Returns the current version of ipfs and exits.";
  c->Options = {
      cmds::BoolOption({"number", "n", "Only show the version number."}),
      cmds::BoolOption({"commit", "Show the commit hash."}),
      cmds::BoolOption({"repo", "Show repo version."}),
      cmds::BoolOption({"all", "Show all version information"}),
  };
  c->Type = cmds::ValueType::Of<VersionOutput>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    return cmds::EmitOnce(re, currentVersion());
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<VersionOutput>(
      [](const cmds::Request& req, cmds::Writer& w, const VersionOutput& v) -> Result<void> {
        if (flag(req, "all")) {
          std::string out = "zuln-ipfs version: " + v.Version;
          if (!v.Commit.empty()) out += "-" + v.Commit;
          out += "\nRepo version: " + v.Repo + "\nSystem version: " + v.System +
                 "\nCompiler version: " + v.Compiler + "\n";
          return w.Write(out);
        }
        const std::string commit = flag(req, "commit") && !v.Commit.empty() ? "-" + v.Commit : "";
        if (flag(req, "repo")) return w.Write(v.Repo + "\n");
        if (flag(req, "number")) return w.Write(v.Version + commit + "\n");
        return w.Write("ipfs version " + v.Version + commit + "\n");
      });

  auto deps = std::make_shared<cmds::Command>();
  deps->Helptext.Tagline = "Shows information about dependencies used for build";
  deps->Helptext.ShortDescription = "Print out all dependencies and their versions.";
  deps->Type = cmds::ValueType::Of<Dependency>();
  deps->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
    const auto list = BuildDependencies();
    if (list.empty()) return Err("no embedded dependency information");
    for (const auto& d : list) {
      if (auto r = re.Emit(d); !r) return r;
    }
    return {};
  };
  deps->Encoders["text"] = cmds::MakeTypedEncoder<Dependency>(
      [](const cmds::Request&, cmds::Writer& w, const Dependency& d) -> Result<void> {
        std::string out = d.Path + "@" + d.Version;
        if (!d.ReplacedBy.empty()) out += " => " + d.ReplacedBy;
        return w.Write(out + "\n");
      });
  c->Subcommands["deps"] = deps;
  return c;
}

std::shared_ptr<cmds::Command> daemonShutdownCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Shut down the ipfs daemon";
  c->Run = [](cmds::Request&, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto nd = cmdenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsDaemon) return std::unexpected(cmds::ClientError("daemon not running"));
    if (auto r = (*nd)->Close(); !r) {
      Log()->Error("error while shutting down ipfs daemon:", r.error().Text());
    }
    return {};
  };
  return c;
}

std::shared_ptr<cmds::Command> MountCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Not yet implemented on Windows.";
  c->Helptext.ShortDescription = "Not yet implemented on Windows. :(";
  c->Run = [](cmds::Request&, cmds::ResponseEmitter&, const cmds::Environment&) -> Result<void> {
    return Err("Mount isn't compatible with Windows yet");
  };
  return c;
}

}  // namespace ipfs::core::commands
