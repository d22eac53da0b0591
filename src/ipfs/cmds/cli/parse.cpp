#include "ipfs/cmds/cli/parse.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "ipfs/cmds/cli/help.h"
#include "ipfs/files/multipart.h"
#include "ipfs/files/serial.h"
#include "ipfs/log/eventlog.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace ipfs::cmds::cli {

namespace gotext = platform::gotext;
using platform::Error;

namespace {

std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

struct Pair {
  std::string key;
  Value value;
};

using OptTable = std::map<std::string, Option>;

Result<Value> ParseOpt(const std::string& name, const std::string& text, const OptTable& opts) {
  auto it = opts.find(name);
  if (it == opts.end()) return Fail("unknown option " + gotext::Quote(name));
  return it->second.Parse(text);
}

struct State {
  const std::vector<std::string>& cmdline;
  size_t i = 0;

  const std::string& Word() const { return cmdline[i]; }
  bool Done() const { return i >= cmdline.size(); }

  Result<std::vector<Pair>> ShortOpts(const OptTable& opts) {
    std::string group = Word().substr(1);
    auto eq = group.find('=');
    if (eq != std::string::npos) {
      std::string name = group.substr(0, eq);
      auto v = ParseOpt(name, group.substr(eq + 1), opts);
      if (!v) return std::unexpected(v.error());
      return std::vector<Pair>{{name, *v}};
    }
    std::vector<Pair> out;
    for (size_t j = 0; j < group.size(); ++j) {
      std::string name(1, group[j]);
      auto it = opts.find(name);
      if (it == opts.end()) return Fail("unknown option " + gotext::Quote(group));
      if (it->second.Type() == Kind::Bool) {
        out.push_back({name, Value(true)});
        continue;
      }
      std::string text;
      if (j + 1 < group.size()) {
        text = group.substr(j + 1);
      } else if (i + 1 < cmdline.size()) {
        text = cmdline[++i];
      } else {
        return Fail("missing argument for option " + gotext::Quote(group));
      }
      auto v = ParseOpt(name, text, opts);
      if (!v) return std::unexpected(v.error());
      out.push_back({name, *v});
      break;
    }
    return out;
  }

  Result<Pair> LongOpt(const OptTable& opts) {
    std::string body = Word().substr(2);
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::string text;
    if (eq != std::string::npos) {
      text = body.substr(eq + 1);
    } else {
      auto it = opts.find(name);
      if (it == opts.end()) return Fail("unknown option " + gotext::Quote(name));
      if (it->second.Type() == Kind::Bool) return Pair{name, Value(true)};
      if (i + 1 >= cmdline.size()) {
        return Fail("missing argument for option " + gotext::Quote(name));
      }
      text = cmdline[++i];
    }
    auto v = ParseOpt(name, text, opts);
    if (!v) return std::unexpected(v.error());
    return Pair{name, *v};
  }
};

struct Walked {
  std::vector<std::string> path;
  std::vector<std::string> args;
  OptMap options;
  const Command* cmd = nullptr;
};

Result<Walked> Walk(const std::vector<std::string>& words, const Command* root) {
  Walked w;
  w.cmd = root;
  auto table = root->GetOptions({});
  if (!table) return std::unexpected(table.error());
  OptTable opts = std::move(*table);
  State st{words};
  auto store = [&](const std::string& key, Value v) -> Result<void> {
    const std::string canonical = opts.at(key).Name();
    if (w.options.count(canonical)) {
      return Fail("multiple values for option " + gotext::Quote(canonical));
    }
    w.options[canonical] = std::move(v);
    return {};
  };
  for (; !st.Done(); ++st.i) {
    const std::string& word = st.Word();
    if (word == "--") {
      w.args.insert(w.args.end(), words.begin() + st.i + 1, words.end());
      break;
    }
    if (word.rfind("--", 0) == 0) {
      auto p = st.LongOpt(opts);
      if (!p) return std::unexpected(p.error());
      if (auto r = store(p->key, std::move(p->value)); !r) return std::unexpected(r.error());
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      auto ps = st.ShortOpts(opts);
      if (!ps) return std::unexpected(ps.error());
      for (auto& p : *ps) {
        if (auto r = store(p.key, std::move(p.value)); !r) return std::unexpected(r.error());
      }
      continue;
    }
    auto sub = w.cmd->Subcommands.find(word);
    if (sub != w.cmd->Subcommands.end() && sub->second) {
      w.path.push_back(word);
      w.cmd = sub->second.get();
      auto t = root->GetOptions(w.path);
      if (!t) return std::unexpected(t.error());
      opts = std::move(*t);
      if (w.cmd->External) {
        w.args.insert(w.args.end(), words.begin() + st.i + 1, words.end());
        break;
      }
      continue;
    }
    w.args.push_back(word);
    if (w.path.empty()) return std::unexpected(PrintSuggestions(w.args, root));
  }
  return w;
}

// The command line's logger, "cmds/cli".
const ipfs::log::EventLogger& CliLog() {
  static const auto* log = new auto(ipfs::log::Logger("cmds/cli"));
  return **log;
}

// Standard input, shown with a prompt on its first read when it is a terminal.
class MessageReader final : public platform::http::BodyReader {
 public:
  MessageReader(std::shared_ptr<ConsoleFile> r, std::string message, Writer* err)
      : r_(std::move(r)), message_(std::move(message)), err_(err) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!done_) {
      if (err_) (void)err_->Write(message_ + "\n");
      done_ = true;
    }
    return r_->Read(buf, n);
  }

 private:
  std::shared_ptr<ConsoleFile> r_;
  std::string message_;
  Writer* err_;
  bool done_ = false;
};

Result<std::unique_ptr<platform::http::BodyReader>> MaybeWrapStdin(
    const std::shared_ptr<ConsoleFile>& f, Writer* err) {
  auto tty = f->IsCharDevice();
  if (!tty) {
    CliLog().Error(tty.error().Text());
    return std::unexpected(tty.error());
  }
  // The node reading the stream shares the file; the file outlives the command line.
  struct Shared final : platform::http::BodyReader {
    std::shared_ptr<ConsoleFile> f;
    Result<size_t> Read(char* buf, size_t n) override { return f->Read(buf, n); }
  };
  if (!*tty) {
    auto s = std::make_unique<Shared>();
    s->f = f;
    return std::unique_ptr<platform::http::BodyReader>(std::move(s));
  }
  std::string msg(kMsgStdinInfo);
  msg.replace(msg.find("%s"), 2, f->Name());
  return std::unique_ptr<platform::http::BodyReader>(
      std::make_unique<MessageReader>(f, std::move(msg), err));
}

bool OptBool(const OptMap& o, std::string_view name) {
  auto it = o.find(std::string(name));
  if (it == o.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::string OptString(const OptMap& o, std::string_view name) {
  auto it = o.find(std::string(name));
  if (it == o.end()) return "";
  const std::string* s = it->second.As<std::string>();
  return s ? *s : "";
}

std::optional<platform::http::Url> IsURL(const std::string& word) {
  auto u = platform::http::ParseUrl(word);
  if (!u || u->host.empty()) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  return *u;
}

std::string Base(const std::string& p) {
  auto cleaned = files::CleanPath(p);
  if (cleaned == "/") return "/";
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

Result<std::shared_ptr<files::Node>> AppendFile(const std::string& path, const Argument& def,
                                                bool recursive, bool hidden) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail("lstat " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!def.Recursive) {
      return Fail("invalid path '" + path + "', argument '" + def.Name +
                  "' does not support directories");
    }
    if (!recursive) {
      return Fail("'" + path + "' is a directory, use the '-r' flag to specify directories");
    }
  }
  return files::NewSerialFile(path, hidden, st);
}

struct ArgState {
  const OptMap& options;
  std::shared_ptr<ConsoleFile> stdin_file;
  Writer* err;
  std::map<std::string, std::shared_ptr<files::Node>> file_map;
};

// The file node of one file-argument word and its entry name.
Result<std::pair<std::string, std::shared_ptr<files::Node>>> FileOfWord(
    const std::string& word, const Argument& def, ArgState& as) {
  if (word == "-") {
    if (!as.stdin_file) return Fail("standard input is not available");
    auto r = MaybeWrapStdin(as.stdin_file, as.err);
    if (!r) return std::unexpected(r.error());
    auto node = std::make_shared<files::ReaderFile>(std::move(*r), std::nullopt,
                                                    as.stdin_file->Name());
    return std::pair{OptString(as.options, StdinName), std::shared_ptr<files::Node>(node)};
  }
  if (auto u = IsURL(word)) {
    std::string name = Base(u->path.empty() ? "/" : u->path);
    if (u->path.empty() || name == "/" || name == ".") name = u->host;
    if (as.file_map.count(name)) {
      for (int n = 1;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!as.file_map.count(candidate)) {
          name = candidate;
          break;
        }
      }
    }
    return std::pair{name, std::shared_ptr<files::Node>(std::make_shared<files::WebFile>(word))};
  }
  std::string path = files::CleanPath(word);
  if (OptBool(as.options, DerefLong) || path == ".") {
    std::error_code ec;
    std::string base = path;
    if (path == ".") {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return Fail(std::string("getwd: ") + std::strerror(errno));
      base = cwd;
    }
    auto resolved = std::filesystem::canonical(base, ec);
    if (ec) return Fail("lstat " + base + ": " + ec.message());
    path = resolved.generic_string();
  }
  auto node = AppendFile(path, def, OptBool(as.options, RecLong), OptBool(as.options, Hidden));
  if (!node) return std::unexpected(node.error());
  return std::pair{Base(path), *node};
}

Result<void> ParseArgs(Request& req, const Command* root, ArgState& as) {
  const auto& defs = req.Command->Arguments;
  std::vector<std::string> inputs = std::move(req.Arguments);
  req.Arguments = inputs;  // kept raw until success

  size_t required = 0;
  for (const auto& d : defs) required += d.Required ? 1 : 0;
  bool stdin_available = as.stdin_file != nullptr;
  size_t to_place = inputs.size();
  if (!defs.empty() && defs.back().SupportsStdin && stdin_available) ++to_place;

  if ((defs.empty() || !defs.back().Variadic) && inputs.size() > defs.size()) {
    return Fail("expected " + std::to_string(defs.size()) + " argument(s), got " +
                std::to_string(inputs.size()));
  }

  std::vector<std::string> strings;
  size_t next_word = 0;
  size_t arg_index = 0;
  size_t unfilled = required;
  for (size_t placed = 0; placed < to_place; ++placed) {
    auto current = [&]() -> const Argument& {
      return arg_index < defs.size() ? defs[arg_index] : defs.back();
    };
    const size_t left = to_place - placed;
    while (left <= unfilled && !current().Required && arg_index < defs.size()) ++arg_index;
    if (defs.empty()) break;
    const Argument& def = current();
    if (def.Required && unfilled > 0) --unfilled;
    const bool words_left = next_word < inputs.size();
    const bool within = arg_index < defs.size();
    if (def.Type == ArgumentType::ArgString) {
      if (words_left) {
        strings.push_back(inputs[next_word++]);
      } else if (stdin_available && def.SupportsStdin && within) {
        auto r = MaybeWrapStdin(as.stdin_file, as.err);
        if (r) {
          as.file_map["stdin"] = std::make_shared<files::ReaderFile>(std::move(*r), std::nullopt,
                                                                    as.stdin_file->Name());
          stdin_available = false;
        }
      }
    } else if (words_left) {
      auto f = FileOfWord(inputs[next_word++], def, as);
      if (!f) return std::unexpected(f.error());
      as.file_map[f->first] = f->second;
    } else if (stdin_available && def.SupportsStdin && def.Required && within) {
      auto r = MaybeWrapStdin(as.stdin_file, as.err);
      if (!r) return std::unexpected(r.error());
      as.file_map[OptString(as.options, StdinName)] = std::make_shared<files::ReaderFile>(
          std::move(*r), std::nullopt, as.stdin_file->Name());
    }
    ++arg_index;
  }
  if (!defs.empty() && arg_index + 1 == defs.size() && stdin_available &&
      defs.back().SupportsStdin) {
    ++arg_index;
  }
  for (size_t k = arg_index; k < defs.size(); ++k) {
    if (defs[k].Required) return Fail("argument " + gotext::Quote(defs[k].Name) + " is required");
  }
  req.Arguments = std::move(strings);
  if (!as.file_map.empty()) req.Files = files::NewMapDirectory(std::move(as.file_map));
  return {};
}

}  // namespace

ParseResult Parse(platform::concurrency::Context ctx, const std::vector<std::string>& words,
                  std::shared_ptr<ConsoleFile> stdin_file, const Command* root, Writer* stderr_file) {
  ParseResult out;
  out.request = std::make_shared<Request>();
  Request& req = *out.request;
  req.Context = std::move(ctx);
  auto walked = Walk(words, root);
  if (!walked) {
    out.error = walked.error();
    return out;
  }
  req.Root = root;
  req.Command = walked->cmd;
  req.Path = std::move(walked->path);
  req.Arguments = std::move(walked->args);
  req.Options = std::move(walked->options);
  if (auto r = req.FillDefaults(); !r) {
    out.error = r.error();
    return out;
  }
  ArgState as{req.Options, std::move(stdin_file), stderr_file, {}};
  if (auto r = ParseArgs(req, root, as); !r) {
    out.error = r.error();
    return out;
  }
  auto enc = req.Options.find(std::string(EncLong));
  if (enc != req.Options.end()) {
    if (const auto* s = enc->second.As<std::string>(); s && s->empty()) {
      enc->second = Value(std::string(req.Command->Encoders.count(std::string(Text)) ? Text : JSON));
    }
  }
  if (root->Event && req.Command != root) {
    const_cast<Command*>(req.Command)->Event = root->Event;
  }
  return out;
}

}  // namespace ipfs::cmds::cli
