#include "ipfs/core/commands/ls.h"

#include <algorithm>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/ls_table.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/coreapi/coreapi.h"

namespace ipfs::core::commands {

namespace env = contentenv;
using cmds::Request;
using platform::Result;

namespace {

bool Flag(const Request& req, const char* name) { return env::BoolOpt(req, name).value_or(false); }

int32_t TypeNumber(httpapi::FileType t) {
  switch (t) {
    case httpapi::FileType::File:
      return 2;
    case httpapi::FileType::Directory:
      return 1;
    case httpapi::FileType::Symlink:
      return 4;
    default:
      return 0;
  }
}

Result<void> lsRun(Request& req, cmds::ResponseEmitter& res, const cmds::Environment& e) {
  auto api = cmdenv::GetApi(e, req);
  if (!api) return std::unexpected(api.error());
  const bool resolveType = Flag(req, "resolve-type");
  const bool resolveSize = Flag(req, "size");
  const bool stream = Flag(req, "stream");
  if (auto r = req.ParseBodyArgs(); !r) return r;
  const std::vector<std::string> paths = req.Arguments;
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());

  LsOutput collected;
  collected.Objects.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto parsed = coreapi::ParsePath(paths[i]);
    if (!parsed) return std::unexpected(parsed.error());
    httpapi::LsSettings s;
    s.ResolveChildren = resolveType || resolveSize;
    auto results = (*api)->Unixfs().Ls(req.Context, *parsed, s);
    if (!results) return std::unexpected(results.error());
    std::vector<LsLink> links;
    for (;;) {
      auto ent = (*results)->Entries().Recv();
      if (!ent.ok) break;
      if (ent.value.Err) return std::unexpected(*ent.value.Err);
      LsLink lnk{ent.value.Name, enc->Encode(ent.value.cid), ent.value.Size,
                 TypeNumber(ent.value.Type), ent.value.Target};
      if (stream) {
        LsOutput one;
        one.Objects.push_back(LsObject{paths[i], std::vector<LsLink>{std::move(lnk)}});
        if (auto r = res.Emit(cmds::Value(std::move(one))); !r) return r;
      } else {
        links.push_back(std::move(lnk));
      }
    }
    if (req.Context.Err()) return std::unexpected(*req.Context.Err());
    if (!stream) {
      std::sort(links.begin(), links.end(),
                [](const LsLink& a, const LsLink& b) { return a.Name < b.Name; });
      collected.Objects[i] = LsObject{paths[i], std::move(links)};
    }
  }
  if (!stream) return res.Emit(cmds::Value(std::move(collected)));
  return {};
}

Result<void> lsPostRun(cmds::Response& res, cmds::ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  if (console == nullptr || console->Stdout() == nullptr) {
    for (;;) {
      auto v = res.Next();
      if (!v) return cmds::IsEOF(v.error()) ? Result<void>{} : std::unexpected(v.error());
      if (auto r = re.Emit(*v); !r) return r;
    }
  }
  std::string last;
  for (;;) {
    auto v = res.Next();
    if (!v) return cmds::IsEOF(v.error()) ? Result<void>{} : std::unexpected(v.error());
    const auto* out = v->As<LsOutput>();
    if (out == nullptr) continue;
    auto l = tabularOutput(res.Request(), *console->Stdout(), *out, last, false);
    if (!l) return std::unexpected(l.error());
    last = *l;
  }
}

}  // namespace

Result<std::string> tabularOutput(const Request& req, cmds::Writer& w, const LsOutput& out,
                                  std::string lastObjectHash, bool ignoreBreaks) {
  const bool headers = Flag(req, "headers");
  const bool stream = Flag(req, "stream");
  const bool size = Flag(req, "size");
  // One blank of padding after each cell (the tab width only matters when tabs fill).
  TableWriter tw(w, stream ? 10 : 1, 1);
  const bool multipleFolders = req.Arguments.size() > 1;
  for (const auto& object : out.Objects) {
    if (!ignoreBreaks && object.Hash != lastObjectHash) {
      if (multipleFolders) {
        if (!lastObjectHash.empty()) tw.Write("\n");
        tw.Write(object.Hash + ":\n");
      }
      if (headers) tw.Write(size ? "Hash\tSize\tName\n" : "Hash\tName\n");
      lastObjectHash = object.Hash;
    }
    if (!object.Links) continue;
    for (const auto& link : *object.Links) {
      const bool dir = link.Type == 1 || link.Type == 3 || link.Type == 5;
      if (dir) {
        tw.Write(size ? link.Hash + "\t-\t" + link.Name + "/\n" : link.Hash + "\t" + link.Name + "/\n");
      } else {
        tw.Write(size ? link.Hash + "\t" + std::to_string(link.Size) + "\t" + link.Name + "\n"
                      : link.Hash + "\t" + link.Name + "\n");
      }
    }
  }
  if (auto r = tw.Flush(); !r) return std::unexpected(r.error());
  return lastObjectHash;
}

std::shared_ptr<cmds::Command> LsCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List directory contents for Unix filesystem objects.";
  c->Helptext.ShortDescription =
      "Displays the contents of an IPFS or IPNS object(s) at the given path, with\n"
      "the following format:\n"
      "\n"
      "  <link base58 hash> <link size in bytes> <link name>\n"
      "\n"
      "The JSON output contains type information.\n";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg(
      "ipfs-path", true, true, "The path to the IPFS object(s) to list links from."))};
  c->Options = {
      cmds::BoolOption({"headers", "v", "Print table headers (Hash, Size, Name)."}),
      cmds::BoolOption({"resolve-type", "Resolve linked objects to find out their types."})
          .WithDefault(true),
      cmds::BoolOption({"size", "Resolve linked objects to find out their file size."})
          .WithDefault(true),
      cmds::BoolOption({"stream", "s",
                        "Enable experimental streaming of directory entries as they are traversed."}),
  };
  c->Run = lsRun;
  c->PostRun[std::string(cmds::CLI)] = lsPostRun;
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<LsOutput>(
      [](const Request& req, cmds::Writer& w, const LsOutput& out) -> Result<void> {
        auto r = tabularOutput(req, w, out, "", Flag(req, "stream"));
        if (!r) return std::unexpected(r.error());
        return {};
      });
  c->Type = cmds::ValueType::Of<LsOutput>();
  return c;
}

}  // namespace ipfs::core::commands
