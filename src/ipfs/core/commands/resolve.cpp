#include "ipfs/core/commands/resolve.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/name/name.h"
#include "ipfs/core/coreapi/coreapi.h"

namespace ipfs::core::commands {

using platform::Result;

std::shared_ptr<cmds::Command> ResolveCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Resolve the value of names to IPFS.";
  c->Helptext.ShortDescription =
      "\nThere are a number of mutable name protocols that can link among\n"
      "themselves and into IPNS. This command accepts any of these\n"
      "identifiers and resolves them to the referenced item.\n";
  c->Helptext.LongDescription =
      "\nThere are a number of mutable name protocols that can link among\n"
      "themselves and into IPNS. For example IPNS references can (currently)\n"
      "point at an IPFS object, and DNS links can point at other DNS links, IPNS\n"
      "entries, or IPFS objects. This command accepts any of these\n"
      "identifiers and resolves them to the referenced item.\n\n"
      "EXAMPLES\n\n"
      "Resolve the value of your identity:\n\n"
      "  $ ipfs resolve /ipns/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n"
      "  /ipfs/Qmcqtw8FfrVSBaRmbWwHxt3AuySBhJLcvmFYi3Lbc4xnwj\n\n"
      "Resolve the value of another name recursively:\n\n"
      "  $ ipfs resolve -r /ipns/QmbCMUZw6JFeZ7Wp9jkzbye3Fzp2GGcPgC3nmeUjfVF87n\n"
      "  /ipfs/Qmcqtw8FfrVSBaRmbWwHxt3AuySBhJLcvmFYi3Lbc4xnwj\n\n"
      "Resolve the value of an IPFS DAG path:\n\n"
      "  $ ipfs resolve /ipfs/QmeZy1fGbwgVSrqbfh9fKQrAWgeyRnj7h8fsHS1oy3k99x/beep/boop\n"
      "  /ipfs/QmYRMjyvAiHKN9UTi8Bzt1HUspmSRD8T8DwxfSMzLgBon1\n";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("name", true, false, "The name to resolve."))};
  c->Options = {
      cmds::BoolOption({"recursive", "r", "Resolve until the result is an IPFS name."}).WithDefault(true),
      cmds::IntOption({"dht-record-count", "dhtrc", "Number of records to request for DHT resolution."}),
      cmds::StringOption({"dht-timeout", "dhtt",
                          "Max time to collect values during DHT resolution eg \"30s\". Pass 0 for "
                          "no timeout."}),
  };
  c->Type = cmds::ValueType::Of<name::ResolvedPath>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const std::string& text = req.Arguments.at(0);
    bool recursive = false;
    if (auto it = req.Options.find("recursive"); it != req.Options.end()) {
      if (const bool* b = it->second.As<bool>()) recursive = *b;
    }
    const std::string* base = nullptr;
    if (auto it = req.Options.find(cmdenv::OptionCidBase); it != req.Options.end()) {
      base = it->second.As<std::string>();
    }
    Result<cmdenv::CidEncoder> enc = platform::Err("no encoder");
    if (!base || base->empty()) enc = cmdenv::CidEncoderFromPath(text);
    if (!enc) enc = cmdenv::getCidBase(req, true);
    if (!enc) return std::unexpected(enc.error());

    if (text.rfind("/ipns/", 0) != 0 || recursive) {
      // The IPNS front goes through the name view, which reaches the node's name system also
      // when the API view was made without one.
      std::string target = text;
      if (text.rfind("/ipns/", 0) == 0) {
        auto [path, err] = (*api)->Name().Resolve(req.Context, text);
        if (err) return std::unexpected(*err);
        target = path;
      }
      auto resolved = (*api)->ResolvePath(req.Context, httpapi::NewPath(target));
      if (!resolved) return std::unexpected(resolved.error());
      std::string out = "/" + resolved->Namespace() + "/" + enc->Encode(resolved->cid);
      if (!resolved->remainder.empty()) out += "/" + resolved->remainder;
      return cmds::EmitOnce(re, name::ResolvedPath{out});
    }
    coreapi::NameResolveSettings s;
    s.ResolveOpts.push_back(namesys::Depth(1));
    if (auto r = name::resolveOptions(req, s.ResolveOpts); !r) return r;
    auto [path, err] = (*api)->Name().Resolve(req.Context, text, s);
    if (err && !err->Is(namesys::ErrResolveRecursion())) return std::unexpected(*err);
    return cmds::EmitOnce(re, name::ResolvedPath{path});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<name::ResolvedPath>(
      [](const cmds::Request&, cmds::Writer& w, const name::ResolvedPath& p) {
        return w.Write(p.Path + "\n");
      });
  return c;
}

}  // namespace ipfs::core::commands
