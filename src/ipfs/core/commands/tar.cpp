#include "ipfs/core/commands/tar.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/add.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/tar/format.h"

namespace ipfs::core::commands {

using cmds::Request;
using platform::Result;

namespace {

Result<void> tarAddRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto nd = cmdenv::GetNode(e);
  if (!nd) return std::unexpected(nd.error());
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  if (!req.Files) return platform::Err("expected a file argument");
  auto it = req.Files->Entries();
  auto fi = cmdenv::GetFileArg(*it);
  if (!fi) return std::unexpected(fi.error());
  auto root = ipfs::tar::ImportTar(req.Context, **fi, (*nd)->DAG);
  if (!root) return std::unexpected(root.error());
  AddEvent ev;
  ev.Name = it->Name();
  ev.Hash = enc->Encode((*root)->Cid());
  return cmds::EmitOnce(re, cmds::Value(std::move(ev)));
}

Result<void> tarCatRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto nd = cmdenv::GetNode(e);
  if (!nd) return std::unexpected(nd.error());
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  if (req.Arguments.empty()) return platform::Err("argument \"path\" is required");
  auto p = coreapi::ParsePath(req.Arguments[0]);
  if (!p) return std::unexpected(p.error());
  auto root = (*api)->ResolveNode(req.Context, *p);
  if (!root) return std::unexpected(root.error());
  auto pn = std::dynamic_pointer_cast<platform::ipld::ProtoNode>(*root);
  if (!pn) return platform::Err("expected protobuf dag node");
  auto r = ipfs::tar::ExportTar(req.Context, pn, (*nd)->DAG);
  if (!r) return std::unexpected(r.error());
  return re.Emit(cmds::Value(*r));
}

}  // namespace

std::shared_ptr<cmds::Command> TarCmd() {
  auto add = std::make_shared<cmds::Command>();
  add->Helptext.Tagline = "Import a tar file into ipfs.";
  add->Helptext.ShortDescription =
      "'ipfs tar add' will parse a tar file and create a merkledag structure to\nrepresent it.\n";
  add->Arguments = {cmds::EnableStdin(cmds::FileArg("file", true, false, "Tar file to add."))};
  add->Run = tarAddRun;
  add->Type = cmds::ValueType::Of<AddEvent>();
  add->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<AddEvent>(
      [](const Request&, cmds::Writer& w, const AddEvent& ev) { return w.Write(ev.Hash + "\n"); });

  auto cat = std::make_shared<cmds::Command>();
  cat->Helptext.Tagline = "Export a tar file from IPFS.";
  cat->Helptext.ShortDescription = "'ipfs tar cat' will export a tar file from a previously imported one in IPFS.\n";
  cat->Arguments = {cmds::EnableStdin(
      cmds::StringArg("path", true, false, "ipfs path of archive to export."))};
  cat->Run = tarCatRun;

  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Utility functions for tar files in ipfs.";
  c->Subcommands = {{"add", add}, {"cat", cat}};
  return c;
}

}  // namespace ipfs::core::commands
