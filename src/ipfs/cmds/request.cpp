#include "ipfs/cmds/request.h"

#include "platform/gotext/strconv.h"

namespace ipfs::cmds {

namespace gotext = platform::gotext;

Result<void> Request::ParseBodyArgs() {
  if (!bodyArgs) return {};
  while (bodyArgs->Scan()) Arguments.push_back(bodyArgs->Argument());
  if (auto e = bodyArgs->Err()) return std::unexpected(*e);
  return {};
}

void Request::SetOption(const std::string& name, Value value) {
  if (Root) {
    auto opts = Root->GetOptions(Path);
    if (opts) {
      auto it = opts->find(name);
      if (it != opts->end()) {
        Options[it->second.Name()] = std::move(value);
        return;
      }
    }
  }
  Options[name] = std::move(value);
}

Result<void> Request::FillDefaults() {
  if (!Root) return {};
  auto opts = Root->GetOptions(Path);
  if (!opts) return std::unexpected(opts.error());
  for (const auto& [name, opt] : *opts) {
    if (name != opt.Name() && opts->count(opt.Name())) continue;  // visit each option once
    if (opt.Default().IsNull()) continue;
    bool set = false;
    for (const auto& n : opt.Names()) set = set || Options.count(n);
    if (!set) Options[opt.Name()] = opt.Default();
  }
  return {};
}

Result<void> Request::ConvertOptions() {
  if (!Root) return {};
  auto opts = Root->GetOptions(Path);
  if (!opts) return std::unexpected(opts.error());
  for (auto& [name, value] : Options) {
    auto it = opts->find(name);
    if (it == opts->end() || value.IsNull()) continue;
    const Option& opt = it->second;
    Kind kind = KindOf(value);
    if (kind != opt.Type()) {
      if (const auto* text = value.As<std::string>()) {
        auto parsed = opt.Parse(*text);
        if (!parsed) {
          std::string what = text->empty() ? "empty value" : "value " + gotext::Quote(*text);
          return std::unexpected(ClientError("Could not convert " + what + " to type " +
                                             gotext::Quote(KindName(opt.Type())) +
                                             " (for option " + gotext::Quote("-" + name) + ")"));
        }
        value = std::move(*parsed);
      } else {
        return std::unexpected(ClientError("Option " + gotext::Quote(name) + " should be type " +
                                           gotext::Quote(KindName(opt.Type())) +
                                           ", but got type " + gotext::Quote(KindName(kind))));
      }
    }
    for (const auto& other : opt.Names()) {
      if (other != name && Options.count(other)) {
        return std::unexpected(ClientError("Duplicate command options were provided (" +
                                           gotext::Quote(name) + " and " + gotext::Quote(other) +
                                           ")"));
      }
    }
  }
  return {};
}

NewRequestResult NewRequest(platform::concurrency::Context ctx, std::vector<std::string> path,
                            OptMap options, std::vector<std::string> args,
                            std::shared_ptr<files::Directory> files, const Command* root) {
  NewRequestResult out;
  auto cmd = root->Get(path);
  if (!cmd) {
    out.error = cmd.error();
    return out;
  }
  auto req = std::make_shared<Request>();
  req->Context = std::move(ctx);
  req->Root = root;
  req->Command = *cmd;
  req->Path = std::move(path);
  req->Arguments = std::move(args);
  req->Options = std::move(options);
  req->Files = std::move(files);
  if (auto r = req->ConvertOptions(); !r) out.error = r.error();
  out.request = std::move(req);
  return out;
}

EncodingType GetEncoding(const Request& req, const EncodingType& def) {
  auto it = req.Options.find(std::string(EncLong));
  if (it != req.Options.end()) {
    if (const auto* s = it->second.As<std::string>()) return *s;
  }
  return def.empty() ? std::string(JSON) : def;
}

}  // namespace ipfs::cmds
