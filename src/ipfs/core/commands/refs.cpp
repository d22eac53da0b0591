#include "ipfs/core/commands/refs.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"

namespace ipfs::core::commands {

using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;

namespace {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

Result<std::vector<std::shared_ptr<platform::ipld::Node>>> objectsForPaths(
    const platform::concurrency::Context& ctx, const coreapi::CoreAPI& api,
    const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<platform::ipld::Node>> out;
  for (const auto& p : paths) {
    auto parsed = coreapi::ParsePath(p);
    if (!parsed) return std::unexpected(parsed.error());
    auto n = api.ResolveNode(ctx, *parsed);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

Result<void> refsRun(Request& req, ResponseEmitter& re, const Environment& env) {
  if (auto r = req.ParseBodyArgs(); !r) return r;
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  const bool unique = BoolOpt(req, "unique").value_or(false);
  const bool recursive = BoolOpt(req, "recursive").value_or(false);
  const int64_t maxDepth = IntOpt(req, "max-depth").value_or(0);
  const bool edges = BoolOpt(req, "edges").value_or(false);
  std::string format = StringOpt(req, "format").value_or("<dst>");
  if (edges) {
    if (format != "<dst>") return Err("using format argument with edges is not allowed");
    format = "<src> -> <dst>";
  }
  auto objs = objectsForPaths(req.Context, **api, req.Arguments);
  if (!objs) return std::unexpected(objs.error());
  RefWriter rw(re, (*api)->dag, req.Context, unique, recursive ? maxDepth : 1, format);
  for (const auto& o : *objs) {
    auto [count, err] = rw.WriteRefs(*o, *enc);
    if (err) {
      if (auto r = re.Emit(RefWrapper{"", err->Text()}); !r) return r;
    }
  }
  return {};
}

Result<void> refsLocalRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  Result<void> emitted;
  auto listed = (*n)->Blockstore->AllKeys([&](const Cid& c) {
    emitted = re.Emit(RefWrapper{c.String(), ""});
    return emitted.has_value();
  });
  if (!listed) return listed;
  return emitted;
}

}  // namespace

std::pair<bool, bool> RefWriter::visit(const Cid& c, int64_t depth) {
  if (MaxDepth >= 0 && depth > MaxDepth) return {false, false};
  const bool deeper = MaxDepth < 0 || depth < MaxDepth;
  if (!Unique) return {deeper, true};
  const std::string key = c.KeyString();
  auto it = seen_.find(key);
  if (it != seen_.end() && (MaxDepth < 0 || it->second <= depth)) return {false, false};
  const bool first = it == seen_.end();
  seen_[key] = depth;
  return {deeper, first};
}

std::pair<int, std::optional<platform::Error>> RefWriter::WriteRefs(
    const platform::ipld::Node& root, const CidEncoder& enc) {
  return writeRefsRecursive(root, 0, enc);
}

std::pair<int, std::optional<platform::Error>> RefWriter::writeRefsRecursive(
    const platform::ipld::Node& n, int64_t depth, const CidEncoder& enc) {
  const auto links = n.Links();
  int count = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    auto [deeper, write] = visit(links[i].Cid, depth + 1);
    // A child that is neither written nor walked is never fetched, so one that cannot be had
    // does not hold up the walk.
    if (!deeper && !write) continue;
    auto child = DAG->Get(Ctx, links[i].Cid);
    if (!child) return {count, child.error()};
    if (write) {
      if (auto r = WriteEdge(n.Cid(), links[i].Cid, links[i].Name, enc); !r) return {count, r.error()};
      ++count;
    }
    if (deeper) {
      auto [sub, err] = writeRefsRecursive(**child, depth + 1, enc);
      count += sub;
      if (err) return {count, err};
    }
  }
  return {count, std::nullopt};
}

Result<void> RefWriter::WriteEdge(const Cid& from, const Cid& to, const std::string& linkname,
                                  const CidEncoder& enc) {
  if (auto e = Ctx.Err()) return Err(*e);
  std::string s;
  if (!PrintFmt.empty()) {
    s = PrintFmt;
    ReplaceAll(s, "<src>", enc.Encode(from));
    ReplaceAll(s, "<dst>", enc.Encode(to));
    ReplaceAll(s, "<linkname>", linkname);
  } else {
    s = enc.Encode(to);
  }
  return res_.Emit(RefWrapper{std::move(s), ""});
}

cmds::EncoderMap refsEncoderMap() {
  cmds::EncoderMap m;
  m["text"] = cmds::MakeTypedEncoder<RefWrapper>(
      [](const Request&, cmds::Writer& w, const RefWrapper& r) -> Result<void> {
        if (!r.Err.empty()) return Err(r.Err);
        return w.Write(r.Ref + "\n");
      });
  return m;
}

std::shared_ptr<cmds::Command> RefsLocalCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List all local references.";
  c->Helptext.ShortDescription = "Displays the hashes of all local objects.";
  c->Run = refsLocalRun;
  c->Encoders = refsEncoderMap();
  c->Type = cmds::ValueType::Of<RefWrapper>();
  return c;
}

std::shared_ptr<cmds::Command> RefsCmd() {
  using cmds::BoolOption;
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "List links (references) from an object.";
  c->Helptext.ShortDescription =
      "Lists the hashes of all the links an IPFS or IPNS object(s) contains,\n"
      "with the following format:\n\n  <link base58 hash>\n\n"
      "NOTE: List all references recursively by using the flag '-r'.";
  c->Arguments = {cmds::EnableStdin(
      cmds::StringArg("ipfs-path", true, true, "Path to the object(s) to list refs from."))};
  c->Options = {
      cmds::StringOption({"format", "Emit edges with given format. Available tokens: <src> <dst> <linkname>."})
          .WithDefault(std::string("<dst>")),
      BoolOption({"edges", "e", "Emit edge format: `<from> -> <to>`."}),
      BoolOption({"unique", "u", "Omit duplicate refs from output."}),
      BoolOption({"recursive", "r", "Recursively list links of child nodes."}),
      cmds::IntOption({"max-depth", "Only for recursive refs, limits fetch and listing to the given depth"})
          .WithDefault(-1)};
  c->Run = refsRun;
  c->Encoders = refsEncoderMap();
  c->Type = cmds::ValueType::Of<RefWrapper>();
  c->Subcommands["local"] = RefsLocalCmd();
  return c;
}

}  // namespace ipfs::core::commands
