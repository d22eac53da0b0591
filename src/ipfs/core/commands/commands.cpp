#include "ipfs/core/commands/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "platform/process/process.h"

namespace ipfs::core::commands {

using platform::Err;

Command cmd2outputCmd(const std::string& name, const cmds::Command& cmd) {
  Command out;
  out.Name = name;
  for (const auto& o : cmd.Options) out.Options.push_back(Option{o.Names()});
  for (const auto& [sub, c] : cmd.Subcommands) {
    if (c) out.Subcommands.push_back(cmd2outputCmd(sub, *c));
  }
  return out;
}

namespace {

void collect(const Command& cmd, const std::string& prefix, bool showOptions,
             std::vector<std::string>& lines) {
  const std::string line = prefix + cmd.Name;
  lines.push_back(line);
  if (!prefix.empty() && showOptions) {
    for (const auto& o : cmd.Options) {
      std::string joined;
      for (size_t i = 0; i < o.Names.size(); ++i) {
        if (i > 0) joined += " / ";
        joined += line + " " + (o.Names[i].size() == 1 ? "-" : "--") + o.Names[i];
      }
      lines.push_back(joined);
    }
  }
  for (const auto& sub : cmd.Subcommands) collect(sub, line + " ", showOptions, lines);
}

}  // namespace

std::vector<std::string> cmdPathStrings(const Command& cmd, bool showOptions) {
  std::vector<std::string> lines;
  collect(cmd, "", showOptions, lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::shared_ptr<cmds::Command> CommandsCmd(const cmds::Command* root) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List all available commands.";
  c->Helptext.ShortDescription = "Lists all available commands (and subcommands) and exits.";
  c->Options = {cmds::BoolOption({"flags", "f", "Show command flags"})};
  c->Type = cmds::ValueType::Of<Command>();
  c->Run = [root](cmds::Request& req, cmds::ResponseEmitter& re,
                  const cmds::Environment&) -> Result<void> {
    Command top = cmd2outputCmd("ipfs", *root);
    auto it = req.Options.find("flags");
    if (it != req.Options.end()) {
      if (const bool* b = it->second.As<bool>()) top.showOpts = *b;
    }
    return cmds::EmitOnce(re, std::move(top));
  };
  c->Encoders["text"] = cmds::MakeEncoder(
      [](const cmds::Request&, cmds::Writer& w, const cmds::Value& v) -> Result<void> {
        const Command* cmd = v.As<Command>();
        if (!cmd) {
          return Err("core/commands: uenxpected type " + v.TypeName() +
                     ", expected *\"core/commands\".Command");
        }
        for (const auto& line : cmdPathStrings(*cmd, cmd->showOpts)) {
          if (auto r = w.Write(line + "\n"); !r) return r;
        }
        return {};
      });
  return c;
}

Result<void> requireCommandLine(const cmds::Request& req, const cmds::ResponseEmitter& re) {
  if (re.Type() == std::string(cmds::CLI)) return {};
  std::string path;
  for (const auto& p : req.Path) path += (path.empty() ? "" : " ") + p;
  return std::unexpected(cmds::ClientError("'ipfs " + path +
                                           "' can only be run on the command line"));
}

namespace {

// Output bytes, copied to the caller unencoded.
cmds::Value bytes(std::string text) {
  return std::shared_ptr<platform::http::BodyReader>(
      std::make_shared<platform::http::StringBodyReader>(std::move(text)));
}

// The program found on the executable search path, as execvp finds it.
std::optional<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<cmds::Command> ExternalBinary(std::string instructions) {
  auto c = std::make_shared<cmds::Command>();
  c->Arguments = {cmds::StringArg("args", false, true, "Arguments for subcommand.")};
  c->External = true;
  c->Run = [instructions = std::move(instructions)](
               cmds::Request& req, cmds::ResponseEmitter& re,
               const cmds::Environment&) -> Result<void> {
    if (auto r = requireCommandLine(req, re); !r) return r;
    std::string binname = "ipfs";
    for (const auto& p : req.Path) binname += "-" + p;
    auto found = lookPath(binname);
    if (!found) {
      for (const auto& a : req.Arguments) {
        if (a == "--help" || a == "-h") {
          return re.Emit(bytes(binname + " is an 'external' command.\n"
                               "It does not currently appear to be installed.\n" +
                               instructions + "\n"));
        }
      }
      return Err(binname + " not installed");
    }
    // The program's output is collected and handed on once it has ended; its standard input is
    // empty (the process runner attaches /dev/null).
    auto out = platform::process::Run(*found, req.Arguments);
    if (!out) return Err("failed to start subcommand: " + out.error().Text());
    if (!out->output.empty()) {
      if (auto r = re.Emit(bytes(std::move(out->output))); !r) return r;
    }
    if (out->exit_code == 0) return {};
    if (out->exit_code < 0) return Err("signal: killed");
    return Err("exit status " + std::to_string(out->exit_code));
  };
  return c;
}

cmds::PostRunFunc streamResult(PrintFunc print) {
  return [print = std::move(print)](cmds::Response& res, cmds::ResponseEmitter& re) -> Result<void> {
    Result<void> result;
    try {
      auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
      cmds::StringWriter sink;
      cmds::Writer& out = console && console->Stdout() ? *console->Stdout() : sink;
      cmds::Writer& err = console && console->Stderr() ? *console->Stderr() : sink;
      bool failed = false;
      for (;;) {
        auto v = res.Next();
        if (!v) {
          if (cmds::IsEOF(v.error())) {
            if (failed) result = Err("errors while displaying some entries");
          } else {
            result = std::unexpected(v.error());
          }
          break;
        }
        std::string msg = print(*v, out);
        if (!msg.empty()) {
          (void)err.Write(msg + "\n");
          failed = true;
        }
      }
    } catch (const std::exception& e) {
      result = Err(std::string("internal error: ") + e.what());
    }
    // The framework closes the emitter with this result.
    (void)re;
    return result;
  };
}

}  // namespace ipfs::core::commands
