#include "ipfs/core/commands/dag/dag.h"

#include <charconv>
#include <cmath>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/coreapi/dagparsers.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/strconv.h"
#include "platform/ipld/cbor.h"
#include "platform/ipld/protobuf.h"
#include "platform/ipld/raw.h"
#include "platform/json/writer.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands::dagcmd {

namespace ipld = platform::ipld;
namespace json = platform::json;
using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;

namespace {

void WriteCidLink(json::Writer& w, const Cid& c) {
  w.BeginObject();
  w.Key("/");
  w.String(c.String());
  w.EndObject();
}

void WriteCbor(json::Writer& w, const ipld::CborValue& v) {
  using K = ipld::CborValue::Kind;
  switch (v.kind) {
    case K::kUint:
      w.Uint(v.uint);
      break;
    case K::kNegInt:
      if (v.uint <= static_cast<uint64_t>(INT64_MAX)) {
        w.Int(-1 - static_cast<int64_t>(v.uint));
      } else {
        // Below the 64-bit range: -1 - uint written out in full.
        unsigned __int128 m = static_cast<unsigned __int128>(v.uint) + 1;
        std::string digits;
        while (m > 0) {
          digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
          m /= 10;
        }
        w.Raw("-" + digits);
      }
      break;
    case K::kBytes:
      w.String(platform::encoding::Base64Encode(v.bytes));
      break;
    case K::kText:
      w.String(v.text);
      break;
    case K::kArray:
      w.BeginArray();
      for (const auto& i : v.items) WriteCbor(w, i);
      w.EndArray();
      break;
    case K::kMap:
      w.BeginObject();
      for (size_t i = 0; i < v.items.size(); ++i) {
        w.Key(v.keys[i]);
        WriteCbor(w, v.items[i]);
      }
      w.EndObject();
      break;
    case K::kLink:
      WriteCidLink(w, v.link);
      break;
    case K::kBool:
      w.Bool(v.boolean);
      break;
    case K::kNull:
    case K::kUndefined:
      w.Null();
      break;
    case K::kFloat:
      if (std::isfinite(v.number)) {
        w.Float(v.number);
      } else {
        w.Null();
      }
      break;
  }
}

// The value a path names inside a CBOR document.
Result<const ipld::CborValue*> Walk(const ipld::CborValue& root, const std::vector<std::string>& path) {
  const ipld::CborValue* at = &root;
  for (const auto& seg : path) {
    if (at->kind == ipld::CborValue::Kind::kMap) {
      const ipld::CborValue* next = nullptr;
      for (size_t i = 0; i < at->keys.size(); ++i) {
        if (at->keys[i] == seg) next = &at->items[i];
      }
      if (!next) return Err("no such link found");
      at = next;
    } else if (at->kind == ipld::CborValue::Kind::kArray) {
      size_t idx = 0;
      auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (ec != std::errc() || end != seg.data() + seg.size()) {
        return Err("strconv.Atoi: parsing " + platform::gotext::Quote(seg) + ": invalid syntax");
      }
      if (idx >= at->items.size()) return Err("array index out of range");
      at = &at->items[idx];
    } else {
      return Err("tried to resolve through object that had no links");
    }
  }
  return at;
}

Result<coreapi::ResolvedPath> ResolveArg(const coreapi::CoreAPI& api, const Request& req) {
  auto p = coreapi::ParsePath(req.Arguments.at(0));
  if (!p) return std::unexpected(p.error());
  return api.ResolvePath(req.Context, *p);
}

std::vector<std::string> SplitPath(const std::string& rem) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= rem.size()) {
    size_t slash = rem.find('/', at);
    if (slash == std::string::npos) slash = rem.size();
    if (slash > at) out.push_back(rem.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Reads a whole input, refused once it passes the limit.
Result<platform::Bytes> ReadInput(files::File& f) {
  platform::Bytes out;
  char buf[65536];
  while (true) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
    if (out.size() > kMaxDagInput) {
      return Err("dag input too large: more than " + std::to_string(kMaxDagInput) + " bytes");
    }
  }
}

const coredag::InputEncParsers& Parsers() {
  // The node's table, with the built-in parsers in place when nothing filled it at start.
  static const coredag::InputEncParsers* table = [] {
    auto& t = coredag::DefaultInputEncParsers();
    if (!t.HasEncoding("json")) coreapi::RegisterDefaultInputEncParsers(t);
    return &t;
  }();
  return *table;
}

Result<void> dagPutRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const std::string ienc = StringOpt(req, "input-enc").value_or("json");
  const std::string format = StringOpt(req, "format").value_or("cbor");
  const std::string hash = StringOpt(req, "hash").value_or("");
  const bool pin = BoolOpt(req, "pin").value_or(false);
  uint64_t mhType = coredag::kHashTypeNotGiven;
  if (!hash.empty()) {
    auto code = platform::multiformats::MultihashCode(hash);
    if (!code) return Err(hash + " in not a valid multihash name");
    mhType = *code;
  }
  if (!req.Files) return Err("expected a regular file");
  // Each input is stored, then named, then let go before the next is read: one input's nodes
  // at a time are held, however many inputs the request carries, and a CID is reported only
  // once its nodes are stored. An input that fails ends the command after the ones before it.
  auto it = req.Files->Entries();
  while (it->Next()) {
    auto node = it->GetNode();
    auto* f = dynamic_cast<files::File*>(node.get());
    if (!f) return Err("expected a regular file");
    auto input = ReadInput(*f);
    if (!input) return std::unexpected(input.error());
    auto nodes = coreapi::ParseInputs(Parsers(), ienc, format, *input, mhType, -1);
    if (!nodes) return std::unexpected(nodes.error());
    if (nodes->empty()) return Err("no node returned from ParseInputs");
    const Cid first = (*nodes)[0]->Cid();
    Result<void> stored = pin ? (*api)->Dag().Pinning().AddMany(req.Context, *nodes)
                              : (*api)->Dag().AddMany(req.Context, *nodes);
    if (!stored) return stored;
    nodes->clear();
    input->clear();
    if (auto r = re.Emit(OutputObject{CidLink{first}}); !r) return r;
  }
  if (auto e = it->Err()) return Err(*e);
  return {};
}

Result<void> dagGetRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto rp = ResolveArg(**api, req);
  if (!rp) return std::unexpected(rp.error());
  auto n = (*api)->Dag().Get(req.Context, rp->cid);
  if (!n) return std::unexpected(n.error());
  auto text = NodeJSON(**n, SplitPath(rp->remainder));
  if (!text) return std::unexpected(text.error());
  return cmds::EmitOnce(re, json::RawMessage{std::move(*text)});
}

Result<void> dagResolveRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto rp = ResolveArg(**api, req);
  if (!rp) return std::unexpected(rp.error());
  return cmds::EmitOnce(re, ResolveOutput{CidLink{rp->cid}, rp->remainder});
}

Result<void> dagResolveText(const Request& req, cmds::Writer& w, const ResolveOutput& out) {
  Result<CidEncoder> enc = platform::Err("unset");
  const std::string base = StringOpt(req, "cid-base").value_or("");
  if (base.empty() && !req.Arguments.empty()) enc = CidEncoderFromPath(req.Arguments[0]);
  if (!enc) enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  std::string s = enc->Encode(out.Cid.cid);
  if (!out.RemPath.empty()) s += "/" + out.RemPath;
  return w.Write(s);
}

}  // namespace

Result<std::string> NodeJSON(const ipld::Node& n, const std::vector<std::string>& path) {
  json::Writer w;
  if (const auto* cb = dynamic_cast<const ipld::CborNode*>(&n)) {
    auto v = Walk(cb->Value(), path);
    if (!v) return std::unexpected(v.error());
    WriteCbor(w, **v);
    return w.Finish();
  }
  if (!path.empty()) return Err("no such link found");
  if (const auto* pb = dynamic_cast<const ipld::ProtoNode*>(&n)) {
    w.BeginObject();
    w.Key("data");
    if (pb->Data().empty()) {
      w.Null();
    } else {
      w.String(platform::encoding::Base64Encode(pb->Data()));
    }
    w.Key("links");
    const auto links = pb->Links();
    if (links.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& l : links) {
        w.BeginObject();
        w.Key("Name");
        w.String(l.Name);
        w.Key("Size");
        w.Uint(l.Size);
        w.Key("Cid");
        WriteCidLink(w, l.Cid);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    return w.Finish();
  }
  const auto raw = n.RawData();
  w.String(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  return w.Finish();
}

std::shared_ptr<cmds::Command> DagCmd() {
  auto put = std::make_shared<cmds::Command>();
  put->Helptext.Tagline = "Add a dag node to ipfs.";
  put->Helptext.ShortDescription =
      "'ipfs dag put' accepts input from a file or stdin and parses it\n"
      "into an object of the specified format.";
  put->Arguments = {cmds::EnableStdin(cmds::FileArg("object data", true, true, "The object to put"))};
  put->Options = {
      cmds::StringOption({"format", "f", "Format that the object will be added as."}).WithDefault(std::string("cbor")),
      cmds::StringOption({"input-enc", "Format that the input object will be."}).WithDefault(std::string("json")),
      cmds::BoolOption({"pin", "Pin this object when adding."}),
      cmds::StringOption({"hash", "Hash function to use"}).WithDefault(std::string(""))};
  put->Run = dagPutRun;
  put->Type = cmds::ValueType::Of<OutputObject>();
  put->Encoders["text"] = cmds::MakeTypedEncoder<OutputObject>(
      [](const Request& req, cmds::Writer& w, const OutputObject& o) -> Result<void> {
        auto enc = getCidBase(req, false);
        if (!enc) return std::unexpected(enc.error());
        return w.Write(enc->Encode(o.Cid.cid) + "\n");
      });

  auto get = std::make_shared<cmds::Command>();
  get->Helptext.Tagline = "Get a dag node from ipfs.";
  get->Helptext.ShortDescription =
      "'ipfs dag get' fetches a dag node from ipfs and prints it out in the specified\nformat.";
  get->Arguments = {cmds::EnableStdin(cmds::StringArg("ref", true, false, "The object to get"))};
  get->Run = dagGetRun;

  auto resolve = std::make_shared<cmds::Command>();
  resolve->Helptext.Tagline = "Resolve ipld block";
  resolve->Helptext.ShortDescription =
      "'ipfs dag resolve' fetches a dag node from ipfs, prints its address and remaining path.";
  resolve->Arguments = {cmds::EnableStdin(cmds::StringArg("ref", true, false, "The path to resolve"))};
  resolve->Run = dagResolveRun;
  resolve->Type = cmds::ValueType::Of<ResolveOutput>();
  resolve->Encoders["text"] = cmds::MakeTypedEncoder<ResolveOutput>(dagResolveText);

  auto dag = std::make_shared<cmds::Command>();
  dag->Helptext.Tagline = "Interact with ipld dag objects.";
  dag->Helptext.ShortDescription =
      "'ipfs dag' is used for creating and manipulating dag objects.\n\n"
      "This subcommand is currently an experimental feature, but it is intended\n"
      "to deprecate and replace the existing 'ipfs object' command moving forward.";
  dag->Subcommands["put"] = put;
  dag->Subcommands["get"] = get;
  dag->Subcommands["resolve"] = resolve;
  return dag;
}

}  // namespace ipfs::core::commands::dagcmd
