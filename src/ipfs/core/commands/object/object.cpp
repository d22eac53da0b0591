#include "ipfs/core/commands/object/object.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "platform/encoding/base64.h"
#include "platform/ipld/protobuf.h"

namespace ipfs::core::commands::objectcmd {

using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;

const platform::Error& ErrDataEncoding() {
  static const auto* e = new platform::Error("unknown data field encoding");
  return *e;
}

Result<std::shared_ptr<files::File>> FirstFileArg(const cmds::Request& req) {
  if (!req.Files) return Err("expected a file argument");
  auto it = req.Files->Entries();
  return cmdenv::GetFileArg(*it);
}

namespace {

Result<coreapi::Path> PathArg(const Request& req, size_t i) {
  return coreapi::ParsePath(req.Arguments.at(i));
}

Result<void> objectDataRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto p = PathArg(req, 0);
  if (!p) return std::unexpected(p.error());
  auto data = (*api)->Object().Data(req.Context, *p);
  if (!data) return std::unexpected(data.error());
  std::shared_ptr<platform::http::BodyReader> body =
      std::make_shared<platform::http::StringBodyReader>(std::string(data->begin(), data->end()));
  return re.Emit(body);
}

Result<std::string> encodeData(const platform::Bytes& data, const std::string& enc) {
  if (enc == "text") return std::string(data.begin(), data.end());
  if (enc == "base64") return platform::encoding::Base64Encode(data);
  return Err(ErrDataEncoding());
}

std::vector<Link> LinksOf(const std::vector<platform::ipld::Link>& links, const CidEncoder& enc) {
  std::vector<Link> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back(Link{l.Name, enc.Encode(l.Cid), l.Size});
  return out;
}

Result<void> objectGetRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  const std::string dataEnc = StringOpt(req, "data-encoding").value_or("text");
  auto p = PathArg(req, 0);
  if (!p) return std::unexpected(p.error());
  auto nd = (*api)->Object().Get(req.Context, *p);
  if (!nd) return std::unexpected(nd.error());
  auto data = (*api)->Object().Data(req.Context, *p);
  if (!data) return std::unexpected(data.error());
  auto text = encodeData(*data, dataEnc);
  if (!text) return std::unexpected(text.error());
  return cmds::EmitOnce(re, Node{LinksOf((*nd)->Links(), *enc), std::move(*text)});
}

// The node a record describes, its data taken as the bytes of the text.
Result<void> objectGetProtobuf(const Request&, cmds::Writer& w, const Node& n) {
  platform::ipld::ProtoNode pn;
  pn.SetData(platform::ToBytes(n.Data));
  std::vector<platform::ipld::Link> links;
  if (n.Links) {
    for (const auto& l : *n.Links) {
      auto c = platform::cid::Decode(l.Hash);
      if (!c) return std::unexpected(c.error());
      links.push_back(platform::ipld::Link{l.Name, l.Size, *c});
    }
  }
  pn.SetLinks(std::move(links));
  const auto raw = pn.RawData();
  return w.Write(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<void> objectLinksRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  auto p = PathArg(req, 0);
  if (!p) return std::unexpected(p.error());
  auto rp = (*api)->ResolvePath(req.Context, *p);
  if (!rp) return std::unexpected(rp.error());
  auto links = (*api)->Object().Links(req.Context, *rp);
  if (!links) return std::unexpected(links.error());
  return cmds::EmitOnce(re, Object{enc->Encode(rp->cid), LinksOf(*links, *enc)});
}

Result<void> objectLinksText(const Request& req, cmds::Writer& w, const Object& o) {
  std::vector<std::vector<std::string>> rows;
  if (BoolOpt(req, "headers").value_or(false)) rows.push_back({"Hash", "Size", "Name"});
  for (const auto& l : o.Links) rows.push_back({l.Hash, std::to_string(l.Size), l.Name});
  if (rows.empty()) return {};
  return w.Write(AlignColumns(rows));
}

Result<void> objectNewRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  const std::string tmpl = req.Arguments.size() == 1 ? req.Arguments[0] : "empty";
  auto n = (*api)->Object().New(req.Context, tmpl);
  if (!n) return std::unexpected(n.error());
  return cmds::EmitOnce(re, Object{enc->Encode((*n)->Cid()), {}});
}

Result<void> objectPutRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  auto file = FirstFileArg(req);
  if (!file) return std::unexpected(file.error());
  httpapi::ObjectPutSettings s;
  s.InputEnc = StringOpt(req, "inputenc").value_or("json");
  s.DataType = StringOpt(req, "datafieldenc").value_or("text");
  s.Pin = BoolOpt(req, "pin").value_or(false);
  FileBody body(*file);
  auto p = (*api)->Object().Put(req.Context, body, s);
  if (!p) return std::unexpected(p.error());
  return cmds::EmitOnce(re, Object{enc->Encode(p->cid), {}});
}

Result<void> objectStatRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, false);
  if (!enc) return std::unexpected(enc.error());
  auto p = PathArg(req, 0);
  if (!p) return std::unexpected(p.error());
  auto st = (*api)->Object().Stat(req.Context, *p);
  if (!st) return std::unexpected(st.error());
  return cmds::EmitOnce(re, NodeStat{enc->Encode(st->cid), st->NumLinks, st->BlockSize,
                                     st->LinksSize, st->DataSize, st->CumulativeSize});
}

Result<void> objectStatText(const Request& req, cmds::Writer& w, const NodeStat& s) {
  const bool human = BoolOpt(req, "human").value_or(false);
  std::vector<std::vector<std::string>> rows = {
      {"NumLinks:", std::to_string(s.NumLinks)},
      {"BlockSize:", std::to_string(s.BlockSize)},
      {"LinksSize:", std::to_string(s.LinksSize)},
      {"DataSize:", std::to_string(s.DataSize)},
      {"CumulativeSize:", human ? HumanBytes(static_cast<uint64_t>(s.CumulativeSize))
                                : std::to_string(s.CumulativeSize)},
  };
  return w.Write(AlignColumns(rows));
}

Result<void> hashLine(const Request&, cmds::Writer& w, const Object& o) {
  return w.Write(o.Hash + "\n");
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, std::string tagline, std::string help) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(help);
  return c;
}

const char* const kKeyHelp = "Key of the object to retrieve, in base58-encoded multihash format.";

}  // namespace

std::shared_ptr<cmds::Command> ObjectCmd() {
  using cmds::BoolOption;
  using cmds::EnableStdin;
  using cmds::StringArg;
  using cmds::StringOption;

  auto data = Leaf(objectDataRun, "Output the raw bytes of an IPFS object.",
                   "'ipfs object data' is a plumbing command for retrieving the raw bytes stored\n"
                   "in a DAG node. It outputs to stdout, and <key> is a base58 encoded multihash.\n\n"
                   "Note that the \"--encoding\" option does not affect the output, since the output\n"
                   "is the raw data of the object.");
  data->Arguments = {EnableStdin(StringArg("key", true, false, kKeyHelp))};

  auto get = Leaf(objectGetRun, "Get and serialize the DAG node named by <key>.",
                  "'ipfs object get' is a plumbing command for retrieving DAG nodes.\n"
                  "It serializes the DAG node to the format specified by the \"--encoding\"\n"
                  "flag. It outputs to stdout, and <key> is a base58 encoded multihash.\n\n"
                  "This command outputs data in the following encodings:\n"
                  "  * \"protobuf\"\n  * \"json\"\n  * \"xml\"\n"
                  "(Specified by the \"--encoding\" or \"--enc\" flag)\n\n"
                  "The encoding of the object's data field can be specified by using the\n"
                  "--data-encoding flag\n\n"
                  "Supported values are:\n  * \"text\" (default)\n  * \"base64\"");
  get->Arguments = {EnableStdin(StringArg("key", true, false, kKeyHelp))};
  get->Options = {StringOption({"data-encoding", "Encoding type of the data field, either \"text\" or \"base64\"."})
                      .WithDefault(std::string("text"))};
  get->Type = cmds::ValueType::Of<Node>();
  get->Encoders["protobuf"] = cmds::MakeTypedEncoder<Node>(objectGetProtobuf);

  auto links = Leaf(objectLinksRun, "Output the links pointed to by the specified object.",
                    "'ipfs object links' is a plumbing command for retrieving the links from\n"
                    "a DAG node. It outputs to stdout, and <key> is a base58 encoded\n"
                    "multihash.");
  links->Arguments = {EnableStdin(StringArg("key", true, false, kKeyHelp))};
  links->Options = {BoolOption({"headers", "v", "Print table headers (Hash, Size, Name)."})};
  links->Type = cmds::ValueType::Of<Object>();
  links->Encoders["text"] = cmds::MakeTypedEncoder<Object>(objectLinksText);

  auto newCmd = Leaf(objectNewRun, "Create a new object from an ipfs template.",
                     "'ipfs object new' is a plumbing command for creating new DAG nodes.\n"
                     "By default it creates and returns a new empty merkledag node, but\n"
                     "you may pass an optional template argument to create a preformatted\n"
                     "node.\n\nAvailable templates:\n\t* unixfs-dir");
  newCmd->Arguments = {StringArg("template", false, false, "Template to use. Optional.")};
  newCmd->Type = cmds::ValueType::Of<Object>();
  newCmd->Encoders["text"] = cmds::MakeTypedEncoder<Object>(hashLine);

  auto put = Leaf(objectPutRun, "Store input as a DAG object, print its key.",
                  "'ipfs object put' is a plumbing command for storing DAG nodes.\n"
                  "It reads from stdin, and the output is a base58 encoded multihash.\n\n"
                  "Data should be in the format specified by the --inputenc flag.\n"
                  "--inputenc may be one of the following:\n"
                  "\t* \"protobuf\"\n\t* \"json\" (default)\n\n"
                  "Examples:\n\n"
                  "\t$ echo '{ \"Data\": \"abc\" }' | ipfs object put\n\n"
                  "This creates a node with the data 'abc' and no links. For an object with\n"
                  "links, create a file named 'node.json' with the contents:\n\n"
                  "    {\n        \"Data\": \"another\",\n        \"Links\": [ {\n"
                  "            \"Name\": \"some link\",\n"
                  "            \"Hash\": \"QmXg9Pp2ytZ14xgmQjYEiHjVjMFXzCVVEcRTWJBmLgR39V\",\n"
                  "            \"Size\": 8\n        } ]\n    }\n\n"
                  "And then run:\n\n\t$ ipfs object put node.json");
  put->Arguments = {EnableStdin(cmds::FileArg("data", true, false, "Data to be stored as a DAG object."))};
  put->Options = {
      StringOption({"inputenc", "Encoding type of input data. One of: {\"protobuf\", \"json\"}."})
          .WithDefault(std::string("json")),
      StringOption({"datafieldenc", "Encoding type of the data field, either \"text\" or \"base64\"."})
          .WithDefault(std::string("text")),
      BoolOption({"pin", "Pin this object when adding."}),
      BoolOption({"quiet", "q", "Write minimal output."})};
  put->Type = cmds::ValueType::Of<Object>();
  put->Encoders["text"] = cmds::MakeTypedEncoder<Object>(
      [](const Request& req, cmds::Writer& w, const Object& o) {
        if (BoolOpt(req, "quiet").value_or(false)) return w.Write(o.Hash + "\n");
        return w.Write("added " + o.Hash + "\n");
      });

  auto stat = Leaf(objectStatRun, "Get stats for the DAG node named by <key>.",
                   "'ipfs object stat' is a plumbing command to print DAG node statistics.\n"
                   "<key> is a base58 encoded multihash. It outputs to stdout:\n\n"
                   "\tNumLinks        int Number of links in link table\n"
                   "\tBlockSize       int Size of the raw, encoded data\n"
                   "\tLinksSize       int Size of the links segment\n"
                   "\tDataSize        int Size of the data segment\n"
                   "\tCumulativeSize  int Cumulative size of object and its references");
  stat->Arguments = {EnableStdin(StringArg("key", true, false, kKeyHelp))};
  stat->Options = {BoolOption({"human", "Print sizes in human readable format (e.g., 1K 234M 2G)"})};
  stat->Type = cmds::ValueType::Of<NodeStat>();
  stat->Encoders["text"] = cmds::MakeTypedEncoder<NodeStat>(objectStatText);

  auto object = std::make_shared<cmds::Command>();
  object->Helptext.Tagline = "Interact with IPFS objects.";
  object->Helptext.ShortDescription =
      "'ipfs object' is a plumbing command used to manipulate DAG objects\ndirectly.";
  object->Subcommands["data"] = data;
  object->Subcommands["diff"] = ObjectDiffCmd();
  object->Subcommands["get"] = get;
  object->Subcommands["links"] = links;
  object->Subcommands["new"] = newCmd;
  object->Subcommands["patch"] = ObjectPatchCmd();
  object->Subcommands["put"] = put;
  object->Subcommands["stat"] = stat;
  return object;
}

}  // namespace ipfs::core::commands::objectcmd
