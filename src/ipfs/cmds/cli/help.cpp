#include "ipfs/cmds/cli/help.h"

#include <algorithm>

#include "ipfs/cmds/cli/console.h"
#include "platform/gotext/utf8.h"

namespace ipfs::cmds::cli {

namespace {

constexpr std::string_view kSpace = "\r\n\t ";

std::string_view Trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> Align(std::vector<std::string> lines) {
  size_t longest = 0;
  for (auto& l : lines) longest = std::max(longest, l.size());
  for (auto& l : lines) {
    if (!l.empty()) l.resize(longest, ' ');
  }
  return lines;
}

std::string OptionFlag(const std::string& name) {
  return (name.size() == 1 ? "-" : "--") + name;
}

std::string ArgUsageText(const Argument& a) {
  std::string s = a.Required ? "<" + a.Name + ">" : "[<" + a.Name + ">]";
  if (a.Variadic) s += "...";
  return s;
}

std::string UsageText(const Command& c) {
  std::vector<std::string> parts;
  for (const auto& a : c.Arguments) parts.push_back(ArgUsageText(a));
  return Join(parts, " ");
}

std::vector<std::string> ArgumentText(int width, const Command& c) {
  std::vector<std::string> lines;
  for (const auto& a : c.Arguments) lines.push_back(ArgUsageText(a));
  lines = Align(std::move(lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = AppendWrapped(lines[i] + " - ", c.Arguments[i].Description, width);
  }
  return lines;
}

std::vector<std::string> OptionText(int width, const std::vector<const Command*>& cmds) {
  std::vector<Option> opts;
  for (const Command* c : cmds) opts.insert(opts.end(), c->Options.begin(), c->Options.end());
  std::vector<std::string> lines;
  for (const auto& o : opts) {
    std::vector<std::string> names = o.Names();
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (auto& n : names) n = OptionFlag(n);
    lines.push_back(Join(names, ", "));
  }
  lines = Align(std::move(lines));
  for (size_t i = 0; i < lines.size(); ++i) lines[i] += "  " + KindName(opts[i].Type());
  lines = Align(std::move(lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = AppendWrapped(lines[i] + " - ", opts[i].Description(), width);
  }
  return lines;
}

std::string PathPrefix(const std::string& root_name, const std::vector<std::string>& path) {
  return root_name + " " + Join(path, " ");
}

std::vector<std::string> SubcommandText(int width, const Command& c, const std::string& root_name,
                                        const std::vector<std::string>& path) {
  std::string prefix = PathPrefix(root_name, path);
  if (!path.empty()) prefix += " ";
  std::vector<std::string> lines;
  std::vector<const Command*> subs;
  for (const auto& [name, sub] : c.Subcommands) {  // std::map: ascending byte order
    std::string line = prefix + name;
    std::string usage = UsageText(*sub);
    if (!usage.empty()) line += " " + usage;
    lines.push_back(std::move(line));
    subs.push_back(sub.get());
  }
  lines = Align(std::move(lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = AppendWrapped(lines[i] + " - ", subs[i]->Helptext.Tagline, width);
  }
  return lines;
}

std::string CommandUsageText(int width, const Command& c, const std::string& root_name,
                             const std::vector<std::string>& path) {
  std::string s = PathPrefix(root_name, path);
  std::string usage = UsageText(c);
  if (!usage.empty()) s += " " + usage;
  s += " - ";
  return AppendWrapped(s, c.Helptext.Tagline, width);
}

struct HelpFields {
  std::string Indent = "  ";
  std::string Usage, Path, Tagline, Arguments, Options, Synopsis, Subcommands, Description;
  bool MoreHelp = false;

  void TrimNewlines() {
    for (std::string* f : {&Path, &Usage, &Tagline, &Arguments, &Options, &Synopsis, &Subcommands,
                           &Description}) {
      *f = std::string(Trim(*f, "\n"));
    }
  }
  static std::string IndentString(const std::string& s, const std::string& prefix) {
    std::string out = prefix;
    for (char c : s) {
      out += c;
      if (c == '\n') out += prefix;
    }
    return out;
  }
  void IndentAll() {
    for (std::string* f : {&Usage, &Arguments, &Options, &Synopsis, &Subcommands, &Description}) {
      if (!f->empty()) *f = IndentString(*f, Indent);
    }
  }
  std::string MoreHelpLines() const {
    return Indent + "For more information about each command, use:\n" + Indent + "'" + Path +
           " <subcmd> --help'\n";
  }
  std::string Long() const {
    std::string out = "USAGE\n" + Usage + "\n\n";
    if (!Synopsis.empty()) out += "SYNOPSIS\n" + Synopsis + "\n\n";
    if (!Arguments.empty()) out += "ARGUMENTS\n\n" + Arguments + "\n\n";
    if (!Options.empty()) out += "OPTIONS\n\n" + Options + "\n\n";
    if (!Description.empty()) out += "DESCRIPTION\n\n" + Description + "\n\n";
    if (!Subcommands.empty()) out += "SUBCOMMANDS\n" + Subcommands + "\n\n" + MoreHelpLines();
    return out + "\n";
  }
  std::string Short() const {
    std::string out = "USAGE\n" + Usage + "\n";
    if (!Synopsis.empty()) out += "\n" + Synopsis + "\n";
    if (!Description.empty()) out += "\n" + Description + "\n";
    if (!Subcommands.empty()) out += "\nSUBCOMMANDS\n" + Subcommands + "\n";
    if (MoreHelp) out += "\n" + MoreHelpLines();
    return out + "\n";
  }
};

std::string PathText(const std::string& root_name, const std::vector<std::string>& path) {
  return path.empty() ? root_name : root_name + " " + Join(path, " ");
}

}  // namespace

const platform::Error& ErrNoHelpRequested() {
  static const auto* e = new platform::Error("no help requested");
  return *e;
}

std::string AppendWrapped(const std::string& prefix, std::string_view text, int width) {
  text = Trim(text, kSpace);
  const int room = width - static_cast<int>(prefix.size());
  std::string out = prefix;
  if (room < 30) return out + std::string(text);
  const size_t r = static_cast<size_t>(room);
  while (text.size() > r) {
    size_t at = std::string_view::npos;
    for (size_t i = r; i-- > 0;) {
      if (kSpace.find(text[i]) != std::string_view::npos) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) at = text.find_first_of(kSpace);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out += '\n';
    out.append(prefix.size(), ' ');
    text = text.substr(at);
    while (!text.empty() && kSpace.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  }
  return out + std::string(text);
}

std::string GenerateSynopsis(int width, const Command& cmd, const std::string& path) {
  std::string res = path;
  size_t cur = path.size();
  auto append = [&](const std::string& item) {
    if (static_cast<int>(cur + item.size() + 1) > width) {
      res += "\n" + std::string(path.size(), ' ');
      cur = path.size();
    }
    res += " " + item;
    cur += item.size() + 1;
  };
  for (const Option& o : cmd.Options) {
    std::string text;
    const bool is_bool = o.Type() == Kind::Bool;
    const bool* def = o.Default().As<bool>();
    if (is_bool && def && *def) {
      text = "--" + o.Name() + "=false";
    } else {
      auto it = cmd.Helptext.SynopsisOptionsValues.find(o.Name());
      std::string value = it != cmd.Helptext.SynopsisOptionsValues.end() ? it->second : o.Name();
      for (size_t i = 0; i < o.Names().size(); ++i) {
        const std::string& n = o.Names()[i];
        std::string dash = n.size() == 1 ? "-" : "--";
        if (i == 0) {
          text = is_bool ? dash + n : dash + n + "=<" + value + ">";
        } else {
          text += " | " + dash + n;
        }
      }
    }
    append("[" + text + "]");
  }
  if (!cmd.Arguments.empty()) append("[--]");
  for (const Argument& a : cmd.Arguments) {
    std::string s = "<" + a.Name + ">";
    if (a.Variadic) s += "...";
    if (!a.Required) s = "[" + s + "]";
    append(s);
  }
  return std::string(Trim(res, " "));
}

Result<void> LongHelp(const std::string& root_name, const Command& root,
                      const std::vector<std::string>& path, Writer& out) {
  auto got = root.Get(path);
  if (!got) return std::unexpected(got.error());
  const Command& cmd = **got;
  HelpFields f;
  f.Path = PathText(root_name, path);
  f.Tagline = cmd.Helptext.Tagline;
  f.Arguments = cmd.Helptext.Arguments;
  f.Options = cmd.Helptext.Options;
  f.Synopsis = cmd.Helptext.Synopsis;
  f.Subcommands = cmd.Helptext.Subcommands;
  f.Usage = cmd.Helptext.Usage;
  f.Description = !cmd.Helptext.LongDescription.empty() ? cmd.Helptext.LongDescription
                                                        : cmd.Helptext.ShortDescription;
  f.MoreHelp = &cmd != &root;
  const int width = TerminalWidth(out) - 2;
  if (f.Usage.empty()) f.Usage = CommandUsageText(width, cmd, root_name, path);
  if (f.Arguments.empty()) f.Arguments = Join(ArgumentText(width, cmd), "\n");
  if (f.Options.empty()) f.Options = Join(OptionText(width, {&cmd}), "\n");
  if (f.Subcommands.empty()) f.Subcommands = Join(SubcommandText(width, cmd, root_name, path), "\n");
  if (f.Synopsis.empty()) f.Synopsis = GenerateSynopsis(width, cmd, f.Path);
  f.TrimNewlines();
  f.IndentAll();
  return out.Write(f.Long());
}

Result<void> ShortHelp(const std::string& root_name, const Command& root,
                       const std::vector<std::string>& path, Writer& out) {
  auto got = root.Get(path);
  if (!got) return std::unexpected(got.error());
  const Command& cmd = **got;
  HelpFields f;
  f.Path = PathText(root_name, path);
  f.Tagline = cmd.Helptext.Tagline;
  f.Synopsis = cmd.Helptext.Synopsis;
  f.Subcommands = cmd.Helptext.Subcommands;
  f.Usage = cmd.Helptext.Usage;
  f.Description = cmd.Helptext.ShortDescription;
  f.MoreHelp = &cmd != &root;
  const int width = TerminalWidth(out) - 2;
  if (f.Usage.empty()) f.Usage = CommandUsageText(width, cmd, root_name, path);
  if (f.Subcommands.empty()) f.Subcommands = Join(SubcommandText(width, cmd, root_name, path), "\n");
  if (f.Synopsis.empty()) f.Synopsis = GenerateSynopsis(width, cmd, f.Path);
  f.TrimNewlines();
  f.IndentAll();
  return out.Write(f.Short());
}

Result<void> HandleHelp(const std::string& app_name, const Request& req, Writer& out) {
  auto flag = [&](const char* name) {
    auto it = req.Options.find(name);
    if (it == req.Options.end()) return false;
    const bool* b = it->second.As<bool>();
    return b && *b;
  };
  if (!req.Root) return std::unexpected(ErrNoHelpRequested());
  if (flag("help")) return LongHelp(app_name, *req.Root, req.Path, out);
  if (flag("h")) return ShortHelp(app_name, *req.Root, req.Path, out);
  return std::unexpected(ErrNoHelpRequested());
}

int Levenshtein(std::string_view word, std::string_view name) {
  auto runes = [](std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
      auto d = platform::gotext::DecodeRune(s);
      out.push_back(d.rune);
      s.remove_prefix(d.width);
    }
    return out;
  };
  auto a = runes(word), b = runes(name);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({cur[j - 1] + 1, prev[j] + 3, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 2)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> SuggestUnknownCmd(const std::vector<std::string>& args,
                                           const Command* root) {
  if (!root || args.empty()) return {};
  const std::string& word = args[0];
  std::vector<std::string> out;
  for (const auto& [name, sub] : root->Subcommands) {
    if (word.find(name) != std::string::npos) out.push_back(name);
  }
  if (!out.empty()) return out;
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& [name, sub] : root->Subcommands) {
    int d = Levenshtein(word, name);
    if (d <= 3) scored.push_back({d, name});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [d, name] : scored) out.push_back(name);
  return out;
}

platform::Error PrintSuggestions(const std::vector<std::string>& args, const Command* root) {
  auto s = SuggestUnknownCmd(args, root);
  const std::string word = args.empty() ? "" : args[0];
  if (s.size() > 1) {
    return platform::Error("Unknown Command \"" + word + "\"\n\nDid you mean any of these?\n\n\t" +
                           Join(s, "\n\t"));
  }
  if (s.size() == 1) {
    return platform::Error("Unknown Command \"" + word + "\"\n\nDid you mean this?\n\n\t" + s[0]);
  }
  return platform::Error("Unknown Command \"" + word + "\"\n");
}

}  // namespace ipfs::cmds::cli
