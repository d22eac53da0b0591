#include "ipfs/core/commands/filestore.h"

#include <cstdio>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/commands.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/node/builder.h"
#include "platform/filestore/filestore.h"

namespace ipfs::core::commands {

namespace fst = platform::filestore;
using cmds::Request;
using platform::Result;

namespace {

Result<std::shared_ptr<fst::Filestore>> getFilestore(const cmds::Environment& e) {
  auto nd = cmdenv::GetNode(e);
  if (!nd) return std::unexpected(nd.error());
  if (!(*nd)->Filestore) {
    return platform::Err(std::string("filestore is not enabled, see ") + fst::kFilestoreDocs);
  }
  return (*nd)->Filestore;
}

FilestoreEntry EntryOf(const fst::ListRes& r) {
  return FilestoreEntry{static_cast<int32_t>(r.status), r.ErrorMsg, CidLink{r.Key}, r.FilePath,
                        r.Offset, r.Size};
}

Result<void> listByArgs(cmds::ResponseEmitter& re, fst::Filestore& fs,
                        const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    auto c = platform::cid::Decode(arg);
    FilestoreEntry ent;
    if (!c) {
      ent.Status = static_cast<int32_t>(fst::Status::OtherError);
      ent.ErrorMsg = arg + ": " + c.error().Text();
    } else {
      ent = EntryOf(fst::Verify(fs, *c));
    }
    if (auto r = re.Emit(cmds::Value(std::move(ent))); !r) return r;
  }
  return {};
}

Result<void> listRun(bool verify, Request& req, cmds::ResponseEmitter& re,
                     const cmds::Environment& e) {
  auto fs = getFilestore(e);
  if (!fs) return std::unexpected(fs.error());
  if (!req.Arguments.empty()) return listByArgs(re, **fs, req.Arguments);
  const bool fileOrder = contentenv::BoolOpt(req, "file-order").value_or(false);
  auto next = verify ? fst::VerifyAll(**fs, fileOrder) : fst::ListAll(**fs, fileOrder);
  if (!next) return std::unexpected(next.error());
  for (;;) {
    auto r = (*next)();
    if (!r) return {};
    if (auto em = re.Emit(cmds::Value(EntryOf(*r))); !em) return em;
  }
}

Result<void> lsPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto enc = cmdenv::getCidBase(res.Request(), true);
  if (!enc) return std::unexpected(enc.error());
  auto step = streamResult([enc = *enc](const cmds::Value& v, cmds::Writer& out) -> std::string {
    const auto* ent = v.As<FilestoreEntry>();
    if (ent == nullptr) return "unexpected type " + v.TypeName();
    if (!ent->ErrorMsg.empty()) return ent->ErrorMsg;
    (void)out.Write(FilestoreLongForm(*ent, enc) + "\n");
    return "";
  });
  return step(res, re);
}

Result<void> verifyPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto enc = cmdenv::getCidBase(res.Request(), true);
  if (!enc) return std::unexpected(enc.error());
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  for (;;) {
    auto v = res.Next();
    if (!v) return cmds::IsEOF(v.error()) ? Result<void>{} : std::unexpected(v.error());
    const auto* ent = v->As<FilestoreEntry>();
    if (ent == nullptr) {
      return platform::Err("expected type *filestore.ListRes, got " + v->TypeName());
    }
    if (console == nullptr) {
      if (auto r = re.Emit(*v); !r) return r;
      continue;
    }
    if (ent->Status == static_cast<int32_t>(fst::Status::OtherError) && console->Stderr()) {
      (void)console->Stderr()->Write(ent->ErrorMsg + "\n");
    }
    char status[32];
    std::snprintf(status, sizeof status, "%-7s", FilestoreStatusWord(ent->Status).c_str());
    (void)console->Stdout()->Write(std::string(status) + " " + FilestoreLongForm(*ent, *enc) + "\n");
  }
}

Result<void> dupsRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
  auto fs = getFilestore(e);
  if (!fs) return std::unexpected(fs.error());
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  std::vector<platform::cid::Cid> refs;
  if (auto r = (*fs)->Manager().AllKeys([&](const platform::cid::Cid& c) {
        refs.push_back(c);
        return !req.Context.Err();
      });
      !r) {
    return r;
  }
  for (const auto& c : refs) {
    auto has = (*fs)->MainBlockstore().Has(c);
    if (!has) return re.Emit(cmds::Value(filestorecmd::RefWrapper{"", has.error().Text()}));
    if (!*has) continue;
    if (auto r = re.Emit(cmds::Value(filestorecmd::RefWrapper{enc->Encode(c), ""})); !r) return r;
  }
  return {};
}

}  // namespace

std::string FilestoreStatusWord(int32_t status) {
  switch (status) {
    case 0:
      return "ok";
    case 10:
      return "error";
    case 11:
      return "no-file";
    case 12:
      return "changed";
    case 20:
      return "ERROR";
    case 30:
      return "missing";
    default:
      return "???";
  }
}

std::string FilestoreLongForm(const FilestoreEntry& e, const cmdenv::CidEncoder& enc) {
  if (!e.Key.cid.Defined()) return "<corrupt key>";
  if (e.FilePath.empty()) return e.Key.cid.String();
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-50s %6llu ", enc.Encode(e.Key.cid).c_str(),
                static_cast<unsigned long long>(e.Size));
  return std::string(buf) + e.FilePath + " " + std::to_string(e.Offset);
}

std::shared_ptr<cmds::Command> FileStoreCmd() {
  auto ls = std::make_shared<cmds::Command>();
  ls->Helptext.Tagline = "List objects in filestore.";
  ls->Helptext.LongDescription =
      "List objects in the filestore.\n\n"
      "If one or more <obj> is specified only list those specific objects,\n"
      "otherwise list all objects.\n\n"
      "The output is:\n\n<hash> <size> <path> <offset>\n";
  ls->Arguments = {cmds::StringArg("obj", false, true, "Cid of objects to list.")};
  ls->Options = {cmds::BoolOption({"file-order", "sort the results based on the path of the backing file"})};
  ls->Run = [](Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
    return listRun(false, req, re, e);
  };
  ls->PostRun[std::string(cmds::CLI)] = lsPostRun;
  ls->Type = cmds::ValueType::Of<FilestoreEntry>();

  auto verify = std::make_shared<cmds::Command>();
  verify->Helptext.Tagline = "Verify objects in filestore.";
  verify->Helptext.LongDescription =
      "Verify objects in the filestore.\n\n"
      "If one or more <obj> is specified only verify those specific objects,\n"
      "otherwise verify all objects.\n\n"
      "The output is:\n\n<status> <hash> <size> <path> <offset>\n\n"
      "Where <status> is one of:\n"
      "ok:       the block can be reconstructed\n"
      "changed:  the contents of the backing file have changed\n"
      "no-file:  the backing file could not be found\n"
      "error:    there was some other problem reading the file\n"
      "missing:  <obj> could not be found in the filestore\n"
      "ERROR:    internal error, most likely due to a corrupt database\n\n"
      "For ERROR entries the error will also be printed to stderr.\n";
  verify->Arguments = {cmds::StringArg("obj", false, true, "Cid of objects to verify.")};
  verify->Options = {cmds::BoolOption({"file-order", "verify the objects based on the order of the backing file"})};
  verify->Run = [](Request& req, cmds::ResponseEmitter& re, const cmds::Environment& e) {
    return listRun(true, req, re, e);
  };
  verify->PostRun[std::string(cmds::CLI)] = verifyPostRun;
  verify->Type = cmds::ValueType::Of<FilestoreEntry>();

  auto dups = std::make_shared<cmds::Command>();
  dups->Helptext.Tagline = "List blocks that are both in the filestore and standard block storage.";
  dups->Run = dupsRun;
  dups->Type = cmds::ValueType::Of<filestorecmd::RefWrapper>();
  dups->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<filestorecmd::RefWrapper>(
      [](const Request&, cmds::Writer& w, const filestorecmd::RefWrapper& r) -> Result<void> {
        if (!r.Err.empty()) return platform::Err(r.Err);
        return w.Write(r.Ref + "\n");
      });

  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Interact with filestore objects.";
  c->Subcommands = {{"ls", ls}, {"verify", verify}, {"dups", dups}};
  return c;
}

}  // namespace ipfs::core::commands
