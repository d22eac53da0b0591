#include "ipfs/core/commands/dns.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/name/name.h"

namespace ipfs::core::commands {

std::shared_ptr<cmds::Command> DNSCmd(namesys::LookupTXTFunc lookup) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Resolve DNS links.";
  c->Helptext.ShortDescription =
      "\nMultihashes are hard to remember, but domain names are usually easy to\n"
      "remember.  To create memorable aliases for multihashes, DNS TXT\n"
      "records can point to other DNS links, IPFS objects, IPNS keys, etc.\n"
      "This command resolves those links to the referenced object.\n";
  c->Helptext.LongDescription =
      "\nMultihashes are hard to remember, but domain names are usually easy to\n"
      "remember.  To create memorable aliases for multihashes, DNS TXT\n"
      "records can point to other DNS links, IPFS objects, IPNS keys, etc.\n"
      "This command resolves those links to the referenced object.\n\n"
      "Note: This command can only recursively resolve DNS links,\n"
      "it will fail to recursively resolve through IPNS keys etc.\n"
      "For general-purpose recursive resolution, use ipfs name resolve -r.\n\n"
      "For example, with this DNS TXT record:\n\n"
      "\t> dig +short TXT _dnslink.ipfs.io\n"
      "\tdnslink=/ipfs/QmRzTuh2Lpuz7Gr39stNr6mTFdqAghsZec1JoUnfySUzcy\n\n"
      "The resolver will give:\n\n"
      "\t> ipfs dns ipfs.io\n"
      "\t/ipfs/QmRzTuh2Lpuz7Gr39stNr6mTFdqAghsZec1JoUnfySUzcy\n\n"
      "The resolver can recursively resolve:\n\n"
      "\t> dig +short TXT recursive.ipfs.io\n"
      "\tdnslink=/ipns/ipfs.io\n"
      "\t> ipfs dns -r recursive.ipfs.io\n"
      "\t/ipfs/QmRzTuh2Lpuz7Gr39stNr6mTFdqAghsZec1JoUnfySUzcy\n";
  c->Arguments = {cmds::EnableStdin(
      cmds::StringArg("domain-name", true, false, "The domain-name name to resolve."))};
  c->Options = {cmds::BoolOption({"recursive", "r", "Resolve until the result is not a DNS link."})
                    .WithDefault(true)};
  c->Type = cmds::ValueType::Of<name::ResolvedPath>();
  c->Run = [lookup](cmds::Request& req, cmds::ResponseEmitter& re,
                    const cmds::Environment&) -> Result<void> {
    bool recursive = false;
    if (auto it = req.Options.find("recursive"); it != req.Options.end()) {
      if (const bool* b = it->second.As<bool>()) recursive = *b;
    }
    const std::string& name = req.Arguments.at(0);
    auto resolver = std::make_shared<namesys::DNSResolver>(lookup);
    std::vector<namesys::ResolveOpt> opts;
    if (!recursive) opts.push_back(namesys::Depth(1));
    auto [path, err] = resolver->Resolve(req.Context, name, opts);
    if (err && !(err->Is(namesys::ErrResolveRecursion()) && !recursive)) {
      return std::unexpected(*err);
    }
    return cmds::EmitOnce(re, name::ResolvedPath{path});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<name::ResolvedPath>(
      [](const cmds::Request&, cmds::Writer& w, const name::ResolvedPath& p) {
        return w.Write(p.Path + "\n");
      });
  return c;
}

}  // namespace ipfs::core::commands
