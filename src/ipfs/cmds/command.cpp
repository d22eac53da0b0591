#include "ipfs/cmds/command.h"

#include <set>

#include "ipfs/cmds/request.h"
#include "platform/gotext/strconv.h"

namespace ipfs::cmds {

namespace gotext = platform::gotext;

Argument StringArg(std::string name, bool required, bool variadic, std::string description) {
  Argument a;
  a.Name = std::move(name);
  a.Type = ArgumentType::ArgString;
  a.Required = required;
  a.Variadic = variadic;
  a.Description = std::move(description);
  return a;
}

Argument FileArg(std::string name, bool required, bool variadic, std::string description) {
  Argument a = StringArg(std::move(name), required, variadic, std::move(description));
  a.Type = ArgumentType::ArgFile;
  return a;
}

Argument EnableStdin(Argument a) {
  a.SupportsStdin = true;
  return a;
}

Argument EnableRecursive(Argument a) {
  if (a.Type != ArgumentType::ArgFile) throw platform::Panic("Only FileArgs can enable recursive");
  a.Recursive = true;
  return a;
}

Result<std::vector<const Command*>> Command::Resolve(const std::vector<std::string>& path) const {
  std::vector<const Command*> out{this};
  const Command* cur = this;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = cur->Subcommands.find(path[i]);
    if (it == cur->Subcommands.end() || !it->second) {
      std::string joined;
      for (size_t j = 0; j <= i; ++j) {
        if (j) joined += '/';
        joined += path[j];
      }
      return std::unexpected(platform::Error("undefined command: " + gotext::Quote(joined)));
    }
    cur = it->second.get();
    out.push_back(cur);
  }
  return out;
}

Result<const Command*> Command::Get(const std::vector<std::string>& path) const {
  auto cmds = Resolve(path);
  if (!cmds) return std::unexpected(cmds.error());
  return cmds->back();
}

Result<std::map<std::string, Option>> Command::GetOptions(
    const std::vector<std::string>& path) const {
  auto cmds = Resolve(path);
  if (!cmds) return std::unexpected(cmds.error());
  std::map<std::string, Option> out;
  for (const Command* c : *cmds) {
    for (const Option& o : c->Options) {
      for (const std::string& name : o.Names()) {
        if (!out.emplace(name, o).second) {
          return std::unexpected(
              platform::Error("option name " + gotext::Quote(name) + " used multiple times"));
        }
      }
    }
  }
  return out;
}

void Command::Walk(const CommandVisitor& visitor) {
  visitor(*this);
  for (auto& [name, child] : Subcommands) {
    if (child) child->Walk(visitor);
  }
}

void Command::Walk(const std::function<void(const Command&)>& visitor) const {
  visitor(*this);
  for (const auto& [name, child] : Subcommands) {
    if (child) static_cast<const Command&>(*child).Walk(visitor);
  }
}

void Command::ProcessHelp() {
  Walk(CommandVisitor([](Command& c) {
    if (c.Helptext.LongDescription.empty()) {
      c.Helptext.LongDescription = c.Helptext.ShortDescription;
    }
  }));
}

namespace {

using Problems = std::vector<std::pair<std::string, std::vector<std::string>>>;

void AddProblem(Problems& out, const std::string& path, std::string problem) {
  for (auto& [p, list] : out) {
    if (p == path) {
      list.push_back(std::move(problem));
      return;
    }
  }
  out.push_back({path, {std::move(problem)}});
}

void Validate(const Command& c, const std::string& path, std::set<std::string>& live,
              Problems& out) {
  bool seen_optional = false;
  for (size_t i = 0; i < c.Arguments.size(); ++i) {
    const Argument& a = c.Arguments[i];
    if (a.Required) {
      if (seen_optional) {
        AddProblem(out, path, "required argument " + a.Name + " after optional arguments");
        return;
      }
    } else {
      seen_optional = true;
    }
    if ((a.Variadic || a.SupportsStdin) && i + 1 != c.Arguments.size()) {
      AddProblem(out, path, "variadic and/or optional argument " + a.Name + " must be last");
    }
  }
  std::vector<std::string> added;
  for (const Option& o : c.Options) {
    for (const std::string& name : o.Names()) {
      if (live.count(name)) {
        AddProblem(out, path, "duplicate option name " + name);
      } else {
        live.insert(name);
        added.push_back(name);
      }
    }
  }
  for (const auto& [name, child] : c.Subcommands) {
    if (child) Validate(*child, path + "/" + name, live, out);
  }
  for (const auto& name : added) live.erase(name);
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> Command::DebugValidate() const {
  Problems out;
  std::set<std::string> live;
  Validate(*this, "", live, out);
  return out;
}

Result<void> Command::CheckArguments(Request& req) const {
  if (Arguments.empty()) return {};
  const Argument& last = Arguments.back();
  if (!req.bodyArgs && last.Type == ArgumentType::ArgString && last.SupportsStdin && req.Files) {
    auto it = req.Files->Entries();
    if (it->Next()) {
      auto node = it->GetNode();
      auto file = std::dynamic_pointer_cast<files::File>(node);
      if (!file || node->Kind() != files::NodeKind::File) {
        return std::unexpected(platform::Error("argument " + gotext::Quote(last.Name) +
                                     " must be read from a file, not a directory or link"));
      }
      req.bodyArgs = std::make_shared<StdinArguments>(file);
      req.Files.reset();
    } else if (auto e = it->Err()) {
      return std::unexpected(*e);
    }
  }
  size_t required = 0;
  for (const Argument& a : req.Command ? req.Command->Arguments : Arguments) {
    if (a.Type != ArgumentType::ArgString) continue;
    if (!a.Required) return {};
    ++required;
    if (req.Arguments.size() >= required) continue;
    if (a.SupportsStdin && req.bodyArgs) {
      if (req.bodyArgs->Scan()) {
        req.Arguments.push_back(req.bodyArgs->Argument());
        continue;
      }
      if (auto e = req.bodyArgs->Err()) return std::unexpected(*e);
    }
    return std::unexpected(platform::Error("argument " + gotext::Quote(a.Name) + " is required"));
  }
  return {};
}

}  // namespace ipfs::cmds
