#include "ipfs/core/commands/unixfs/ls.h"

#include <algorithm>
#include <set>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/ls_table.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "platform/blockstore/dagservice.h"
#include "platform/ipld/protobuf.h"
#include "platform/unixfs/fsnode.h"

namespace ipfs::core::commands::unixfs {

namespace ipld = platform::ipld;
namespace ufs = platform::unixfs;
using cmds::Request;
using platform::Result;

namespace {

Result<void> lsRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto nd = cmdenv::GetNode(e);
  if (!nd) return std::unexpected(nd.error());
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  if (auto r = req.ParseBodyArgs(); !r) return r;

  LsOutput out;
  out.Arguments.emplace();
  out.Objects.emplace();
  for (const auto& arg : req.Arguments) {
    auto p = coreapi::ParsePath(arg);
    if (!p) return std::unexpected(p.error());
    auto merkleNode = (*api)->ResolveNode(req.Context, *p);
    if (!merkleNode) return std::unexpected(merkleNode.error());
    const std::string c = (*merkleNode)->Cid().String();
    (*out.Arguments)[arg] = c;
    if (out.Objects->count(c) != 0) continue;
    auto pn = std::dynamic_pointer_cast<ipld::ProtoNode>(*merkleNode);
    if (!pn) return platform::Err("expected protobuf dag node");
    auto d = ufs::FSNodeFromBytes(pn->Data());
    if (!d) return std::unexpected(d.error());
    LsObject obj{c, d->FileSize(), ufs::DataTypeName(d->Type()), {}};
    switch (d->Type()) {
      case ufs::TFile:
        break;
      case ufs::TDirectory: {
        obj.Links.emplace();
        obj.Links->reserve(pn->Links().size());
        for (const auto& link : pn->Links()) {
          auto child = (*nd)->DAG->Get(req.Context, link.Cid);
          if (!child) return std::unexpected(child.error());
          auto cpn = std::dynamic_pointer_cast<ipld::ProtoNode>(*child);
          if (!cpn) return platform::Err("expected protobuf dag node");
          auto cd = ufs::FSNodeFromBytes(cpn->Data());
          if (!cd) return std::unexpected(cd.error());
          LsLink l{link.Name, link.Cid.String(), link.Size, ufs::DataTypeName(cd->Type())};
          if (cd->Type() == ufs::TFile) l.Size = cd->FileSize();
          obj.Links->push_back(std::move(l));
        }
        break;
      }
      case ufs::THAMTShard:
        return platform::Err("cannot list large directories yet");
      case ufs::TSymlink:
        return platform::Err("cannot list symlinks yet");
      default:
        return platform::Err("unrecognized type: " + ufs::DataTypeName(d->Type()));
    }
    (*out.Objects)[c] = std::move(obj);
  }
  return cmds::EmitOnce(re, cmds::Value(std::move(out)));
}

Result<void> lsText(const Request&, cmds::Writer& w, const LsOutput& out) {
  TableWriter tw(w, 1, 1);
  std::vector<std::string> nonDirectories, directories;
  const auto& args = out.Arguments ? *out.Arguments : std::map<std::string, std::string>{};
  const auto& objects = out.Objects ? *out.Objects : std::map<std::string, LsObject>{};
  for (const auto& [arg, hash] : args) {
    auto it = objects.find(hash);
    if (it == objects.end()) return platform::Err("unresolved hash: " + hash);
    (it->second.Type == "Directory" ? directories : nonDirectories).push_back(arg);
  }
  std::sort(nonDirectories.begin(), nonDirectories.end());
  std::sort(directories.begin(), directories.end());
  for (const auto& arg : nonDirectories) tw.Write(arg + "\n");
  std::set<std::string> seen;
  for (size_t i = 0; i < directories.size(); ++i) {
    const std::string& hash = args.at(directories[i]);
    if (seen.count(hash) != 0) continue;
    seen.insert(hash);
    if (i > 0 || !nonDirectories.empty()) tw.Write("\n");
    if (args.size() > 1) {
      for (size_t j = i; j < directories.size(); ++j) {
        if (args.at(directories[j]) == hash) tw.Write(directories[j] + ":\n");
      }
    }
    const auto& links = objects.at(hash).Links;
    if (links) {
      for (const auto& link : *links) tw.Write(link.Name + "\n");
    }
  }
  return tw.Flush();
}

}  // namespace

std::shared_ptr<cmds::Command> UnixFSCmd() {
  auto ls = std::make_shared<cmds::Command>();
  ls->Helptext.Tagline = "List directory contents for Unix filesystem objects.";
  ls->Helptext.ShortDescription =
      "Displays the contents of an IPFS or IPNS object(s) at the given path.\n"
      "\n"
      "The JSON output contains size information. For files, the child size\n"
      "is the total size of the file contents. For directories, the child\n"
      "size is the IPFS link size.\n"
      "\n"
      "This functionality is deprecated, and will be removed in future versions as it isn't\n"
      "very useful. If possible, please use 'ipfs ls' instead.\n";
  ls->Helptext.LongDescription =
      "Displays the contents of an IPFS or IPNS object(s) at the given path.\n"
      "\n"
      "The JSON output contains size information. For files, the child size\n"
      "is the total size of the file contents. For directories, the child\n"
      "size is the IPFS link size.\n"
      "\n"
      "The path can be a prefixless ref; in this case, we assume it to be an\n"
      "/ipfs ref and not /ipns.\n"
      "\n"
      "Example:\n"
      "\n"
      "    > ipfs file ls QmW2WQi7j6c7UgJTarActp7tDNikE4B2qXtFCfLPdsgaTQ\n"
      "    cat.jpg\n"
      "    > ipfs file ls /ipfs/QmW2WQi7j6c7UgJTarActp7tDNikE4B2qXtFCfLPdsgaTQ\n"
      "    cat.jpg\n"
      "\n"
      "This functionality is deprecated, and will be removed in future versions as it isn't\n"
      "very useful. If possible, please use 'ipfs ls' instead.\n";
  ls->Arguments = {cmds::EnableStdin(cmds::StringArg(
      "ipfs-path", true, true, "The path to the IPFS object(s) to list links from."))};
  ls->Run = lsRun;
  ls->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<LsOutput>(lsText);
  ls->Type = cmds::ValueType::Of<LsOutput>();

  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Interact with IPFS objects representing Unix filesystems.";
  c->Helptext.ShortDescription =
      "'ipfs file' provides a familiar interface to file systems represented\n"
      "by IPFS objects, which hides ipfs implementation details like layout\n"
      "objects (e.g. fanout and chunking).\n";
  c->Subcommands["ls"] = ls;
  return c;
}

}  // namespace ipfs::core::commands::unixfs
