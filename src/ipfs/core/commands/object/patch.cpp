// The patch subcommands and diff of the object group. CIDs here are in their standard text form.
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/object/object.h"
#include "platform/gotext/strconv.h"

namespace ipfs::core::commands::objectcmd {

using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;

namespace {

Result<coreapi::Path> PathArg(const Request& req, size_t i) {
  return coreapi::ParsePath(req.Arguments.at(i));
}

Result<void> patchDataRun(Request& req, ResponseEmitter& re, const Environment& env, bool append) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto root = PathArg(req, 0);
  if (!root) return std::unexpected(root.error());
  auto file = FirstFileArg(req);
  if (!file) return std::unexpected(file.error());
  FileBody body(*file);
  auto p = append ? (*api)->Object().AppendData(req.Context, *root, body)
                  : (*api)->Object().SetData(req.Context, *root, body);
  if (!p) return std::unexpected(p.error());
  return cmds::EmitOnce(re, Object{p->cid.String(), {}});
}

Result<void> addLinkRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto root = PathArg(req, 0);
  if (!root) return std::unexpected(root.error());
  auto child = PathArg(req, 2);
  if (!child) return std::unexpected(child.error());
  const bool create = BoolOpt(req, "create").value_or(false);
  auto p = (*api)->Object().AddLink(req.Context, *root, req.Arguments.at(1), *child, create);
  if (!p) return std::unexpected(p.error());
  return cmds::EmitOnce(re, Object{p->cid.String(), {}});
}

Result<void> rmLinkRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto root = PathArg(req, 0);
  if (!root) return std::unexpected(root.error());
  auto p = (*api)->Object().RmLink(req.Context, *root, req.Arguments.at(1));
  if (!p) return std::unexpected(p.error());
  return cmds::EmitOnce(re, Object{p->cid.String(), {}});
}

Result<void> diffRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto a = PathArg(req, 0);
  if (!a) return std::unexpected(a.error());
  auto b = PathArg(req, 1);
  if (!b) return std::unexpected(b.error());
  auto changes = (*api)->Object().Diff(req.Context, *a, *b);
  if (!changes) return std::unexpected(changes.error());
  Changes out;
  out.Changes.emplace();
  for (const auto& c : *changes) {
    Change ch;
    ch.Type = c.Type;
    ch.Path = c.Path;
    if (c.Before) ch.Before.cid = c.Before->cid;
    if (c.After) ch.After.cid = c.After->cid;
    out.Changes->push_back(std::move(ch));
  }
  return cmds::EmitOnce(re, std::move(out));
}

Result<void> diffText(const Request& req, cmds::Writer& w, const Changes& cs) {
  if (!cs.Changes) return {};
  const bool verbose = BoolOpt(req, "verbose").value_or(false);
  for (const auto& c : *cs.Changes) {
    const std::string path = platform::gotext::Quote(c.Path);
    const std::string before = c.Before.cid.String();
    const std::string after = c.After.cid.String();
    std::string line;
    switch (c.Type) {
      case 0:
        line = verbose ? "Added new link " + path + " pointing to " + after + ".\n"
                       : "+ " + after + " " + path + "\n";
        break;
      case 1:
        line = verbose ? "Removed link " + path + " (was " + before + ").\n"
                       : "- " + before + " " + path + "\n";
        break;
      case 2:
        line = verbose ? "Changed " + path + " from " + before + " to " + after + ".\n"
                       : "~ " + before + " " + after + " " + path + "\n";
        break;
      default:
        break;
    }
    if (auto r = w.Write(line); !r) return r;
  }
  return {};
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, std::string tagline, std::string help) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(help);
  c->Type = cmds::ValueType::Of<Object>();
  c->Encoders["text"] = cmds::MakeTypedEncoder<Object>(
      [](const Request&, cmds::Writer& w, const Object& o) { return w.Write(o.Hash + "\n"); });
  return c;
}

const char* const kRootHelp = "The hash of the node to modify.";

}  // namespace

std::shared_ptr<cmds::Command> ObjectPatchCmd() {
  using cmds::StringArg;

  auto append = Leaf(
      [](Request& req, ResponseEmitter& re, const Environment& env) {
        return patchDataRun(req, re, env, true);
      },
      "Append data to the data segment of a dag node.",
      "Append data to what already exists in the data segment in the given object.\n\n"
      "Example:\n\n\t$ echo \"hello\" | ipfs object patch $HASH append-data\n\n"
      "NOTE: This does not append data to a file - it modifies the actual raw\n"
      "data within an object. Objects have a max size of 1MB and objects larger than\n"
      "the limit will not be respected by the network.");
  append->Arguments = {StringArg("root", true, false, kRootHelp),
                       cmds::EnableStdin(cmds::FileArg("data", true, false, "Data to append."))};

  auto set = Leaf(
      [](Request& req, ResponseEmitter& re, const Environment& env) {
        return patchDataRun(req, re, env, false);
      },
      "Set the data field of an IPFS object.",
      "Set the data of an IPFS object from stdin or with the contents of a file.\n\n"
      "Example:\n\n    $ echo \"my data\" | ipfs object patch $MYHASH set-data");
  set->Arguments = {StringArg("root", true, false, kRootHelp),
                    cmds::EnableStdin(cmds::FileArg("data", true, false, "The data to set the object to."))};

  auto add = Leaf(addLinkRun, "Add a link to a given object.",
                  "Add a Merkle-link to the given object and return the hash of the result.\n\n"
                  "Example:\n\n    $ EMPTY_DIR=$(ipfs object new unixfs-dir)\n"
                  "    $ BAR=$(echo \"bar\" | ipfs add -q)\n"
                  "    $ ipfs object patch $EMPTY_DIR add-link foo $BAR\n\n"
                  "This takes an empty directory, and adds a link named 'foo' under it, pointing\n"
                  "to a file containing 'bar', and returns the hash of the new object.");
  add->Arguments = {StringArg("root", true, false, kRootHelp),
                    StringArg("name", true, false, "Name of link to create."),
                    StringArg("ref", true, false, "IPFS object to add link to.")};
  add->Options = {cmds::BoolOption({"create", "p", "Create intermediary nodes."})};

  auto rm = Leaf(rmLinkRun, "Remove a link from a given object.",
                 "Remove a Merkle-link from the given object and return the hash of the result.");
  rm->Arguments = {StringArg("root", true, false, kRootHelp),
                   StringArg("name", true, false, "Name of the link to remove.")};

  auto patch = std::make_shared<cmds::Command>();
  patch->Helptext.Tagline = "Create a new merkledag object based on an existing one.";
  patch->Helptext.ShortDescription =
      "'ipfs object patch <root> <cmd> <args>' is a plumbing command used to\n"
      "build custom DAG objects. It mutates objects, creating new objects as a\nresult. This "
      "is the Merkle-DAG version of modifying an object.";
  patch->Subcommands["append-data"] = append;
  patch->Subcommands["add-link"] = add;
  patch->Subcommands["rm-link"] = rm;
  patch->Subcommands["set-data"] = set;
  return patch;
}

std::shared_ptr<cmds::Command> ObjectDiffCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Run = diffRun;
  c->Helptext.Tagline = "Display the diff between two ipfs objects.";
  c->Helptext.ShortDescription =
      "'ipfs object diff' is a command used to show the differences between\n"
      "two IPFS objects.";
  c->Helptext.LongDescription =
      "'ipfs object diff' is a command used to show the differences between\n"
      "two IPFS objects.\n\n"
      "Example:\n\n"
      "   > ls foo\n   bar baz/ giraffe\n"
      "   > ipfs add -r foo\n   ...\n   Added QmegHcnrPgMwC7tBiMxChD54fgQMBUecNw9nE9UUU4x1bz foo\n"
      "   > OBJ_A=QmegHcnrPgMwC7tBiMxChD54fgQMBUecNw9nE9UUU4x1bz\n"
      "   > echo \"different content\" > foo/bar\n"
      "   > ipfs add -r foo\n   ...\n   Added QmcmRptkSPWhptCttgHg27QNDmnV33wAJyUkCnAvqD3eCD foo\n"
      "   > OBJ_B=QmcmRptkSPWhptCttgHg27QNDmnV33wAJyUkCnAvqD3eCD\n"
      "   > ipfs object diff -v $OBJ_A $OBJ_B\n"
      "   Changed \"bar\" from QmNgd5cz2jNftnAHBhcRUGdtiaMzb5Rhjqd4etondHHST8 to "
      "QmRfFVsjSXkhFxrfWnLpMae2M4GBVsry6VAuYYcji5MiZb.\n";
  c->Arguments = {cmds::StringArg("obj_a", true, false, "Object to diff against."),
                  cmds::StringArg("obj_b", true, false, "Object to diff.")};
  c->Options = {cmds::BoolOption({"verbose", "v", "Print extra information."})};
  c->Type = cmds::ValueType::Of<Changes>();
  c->Encoders["text"] = cmds::MakeTypedEncoder<Changes>(diffText);
  return c;
}

}  // namespace ipfs::core::commands::objectcmd
