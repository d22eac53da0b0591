#include "ipfs/core/commands/block.h"

#include <sstream>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "platform/http/body_reader.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands {

namespace mf = platform::multiformats;
using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;

namespace {

// A file's bytes, refused once they pass the limit, so an oversized input costs no more
// memory than the limit.
class LimitedReader final : public platform::http::BodyReader {
 public:
  LimitedReader(files::File& f, size_t limit) : f_(f), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = f_.Read(buf, n);
    if (!got) return got;
    read_ += *got;
    if (read_ > limit_) {
      return Err("block too large: more than " + std::to_string(limit_) + " bytes");
    }
    return got;
  }

 private:
  files::File& f_;
  size_t limit_;
  size_t read_ = 0;
};

Result<coreapi::ResolvedPath> Resolve(const coreapi::CoreAPI& api, const Request& req,
                                      const std::string& arg) {
  auto p = coreapi::ParsePath(arg);
  if (!p) return std::unexpected(p.error());
  return api.ResolvePath(req.Context, *p);
}

Result<void> blockStatRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto p = coreapi::ParsePath(req.Arguments.at(0));
  if (!p) return std::unexpected(p.error());
  auto st = (*api)->Block().Stat(req.Context, *p);
  if (!st) return std::unexpected(st.error());
  return cmds::EmitOnce(re, BlockStat{st->path.cid.String(), st->size});
}

Result<void> blockGetRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto p = coreapi::ParsePath(req.Arguments.at(0));
  if (!p) return std::unexpected(p.error());
  auto data = (*api)->Block().Get(req.Context, *p);
  if (!data) return std::unexpected(data.error());
  std::shared_ptr<platform::http::BodyReader> body =
      std::make_shared<platform::http::StringBodyReader>(std::string(data->begin(), data->end()));
  return re.Emit(body);
}

Result<void> blockPutRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const std::string mhtype = StringOpt(req, "mhtype").value_or("sha2-256");
  auto code = mf::MultihashCode(mhtype);
  if (!code) return Err("unrecognized multihash function: " + mhtype);
  httpapi::BlockPutSettings s;
  s.MhType = *code;
  s.MhLength = static_cast<int>(IntOpt(req, "mhlen").value_or(-1));
  s.Codec = StringOpt(req, "format").value_or("");
  s.Pin = BoolOpt(req, "pin").value_or(false);
  if (!req.Files) return Err("expected a file");
  auto it = req.Files->Entries();
  while (it->Next()) {
    auto node = it->GetNode();
    auto* f = dynamic_cast<files::File*>(node.get());
    if (!f) return Err("expected a file");
    LimitedReader body(*f, kMaxBlockSize);
    auto st = (*api)->Block().Put(req.Context, body, s);
    if (!st) return std::unexpected(st.error());
    if (auto r = re.Emit(BlockStat{st->path.cid.String(), st->size}); !r) return r;
  }
  if (auto e = it->Err()) return Err(*e);
  return {};
}

Result<void> blockRmRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const bool force = BoolOpt(req, "force").value_or(false);
  const bool quiet = BoolOpt(req, "quiet").value_or(false);
  for (const auto& a : req.Arguments) {
    auto rp = Resolve(**api, req, a);
    if (!rp) return std::unexpected(rp.error());
    auto removed = (*api)->Block().Rm(req.Context, *rp, coreapi::BlockRmSettings{.Force = force});
    Result<void> out;
    if (!removed) {
      out = re.Emit(RemovedBlock{rp->cid.String(), removed.error().Text()});
    } else if (!quiet) {
      out = re.Emit(RemovedBlock{rp->cid.String(), ""});
    }
    if (!out) return out;
  }
  return {};
}

// The console form of a removal: one line per result on the console's output or error.
Result<void> blockRmCli(cmds::Response& res, ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  if (!console) return cmds::Copy(re, res);
  std::ostringstream out;
  std::ostringstream err;
  std::optional<platform::Error> readErr;
  auto flush = [&]() -> Result<void> {
    if (!out.str().empty()) {
      if (auto r = console->Stdout()->Write(out.str()); !r) return r;
      out.str("");
    }
    if (!err.str().empty()) {
      if (auto r = console->Stderr()->Write(err.str()); !r) return r;
      err.str("");
    }
    return {};
  };
  auto next = [&]() -> std::optional<coreapi::RemovedBlock> {
    (void)flush();
    auto v = res.Next();
    if (!v) {
      if (!cmds::IsEOF(v.error())) readErr = v.error();
      return std::nullopt;
    }
    const RemovedBlock* r = v->As<RemovedBlock>();
    if (!r) {
      readErr = platform::Error("unexpected type " + v->TypeName());
      return std::nullopt;
    }
    return coreapi::RemovedBlock{r->Hash, r->Error};
  };
  auto done = coreapi::ProcRmOutput(next, out, err);
  if (auto r = flush(); !r) return r;
  if (readErr) return Err(*readErr);
  return done;
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, cmds::HelpText help) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext = std::move(help);
  return c;
}

}  // namespace

std::string BlockStat::String() const {
  return "Key: " + Key + "\nSize: " + std::to_string(Size) + "\n";
}

std::shared_ptr<cmds::Command> BlockCmd() {
  using cmds::BoolOption;
  using cmds::EnableStdin;
  using cmds::StringArg;
  using cmds::StringOption;

  auto stat = Leaf(blockStatRun,
                   {.Tagline = "Print information of a raw IPFS block.",
                    .ShortDescription =
                        "'ipfs block stat' is a plumbing command for retrieving information\n"
                        "on raw IPFS blocks. It outputs the following to stdout:\n\n"
                        "\tKey  - the base58 encoded multihash\n"
                        "\tSize - the size of the block in bytes\n"});
  stat->Arguments = {EnableStdin(StringArg("key", true, false, "The base58 multihash of an existing block to stat."))};
  stat->Type = cmds::ValueType::Of<BlockStat>();
  stat->Encoders["text"] = cmds::MakeTypedEncoder<BlockStat>(
      [](const Request&, cmds::Writer& w, const BlockStat& s) { return w.Write(s.String()); });

  auto get = Leaf(blockGetRun, {.Tagline = "Get a raw IPFS block.",
                                .ShortDescription =
                                    "'ipfs block get' is a plumbing command for retrieving raw IPFS blocks.\n"
                                    "It outputs to stdout, and <key> is a base58 encoded multihash.\n"});
  get->Arguments = {EnableStdin(StringArg("key", true, false, "The base58 multihash of an existing block to get."))};

  auto put = Leaf(blockPutRun,
                  {.Tagline = "Store input as an IPFS block.",
                   .ShortDescription =
                       "'ipfs block put' is a plumbing command for storing raw IPFS blocks.\n"
                       "It reads from stdin, and outputs the block's CID to stdout.\n\n"
                       "Unless specified, this command returns dag-pb CIDv0 CIDs. Setting 'mhtype' to anything\n"
                       "other than 'sha2-256' or format to anything other than 'v0' will result in CIDv1.\n"});
  put->Arguments = {EnableStdin(cmds::FileArg("data", true, true, "The data to be stored as an IPFS block."))};
  put->Options = {StringOption({"format", "f", "cid format for blocks to be created with."}),
                  StringOption({"mhtype", "multihash hash function"}).WithDefault(std::string("sha2-256")),
                  cmds::IntOption({"mhlen", "multihash hash length"}).WithDefault(-1),
                  BoolOption({"pin", "pin added blocks recursively"}).WithDefault(false)};
  put->Type = cmds::ValueType::Of<BlockStat>();
  put->Encoders["text"] = cmds::MakeTypedEncoder<BlockStat>(
      [](const Request&, cmds::Writer& w, const BlockStat& s) { return w.Write(s.Key + "\n"); });

  auto rm = Leaf(blockRmRun, {.Tagline = "Remove IPFS block(s).",
                              .ShortDescription =
                                  "'ipfs block rm' is a plumbing command for removing raw ipfs blocks.\n"
                                  "It takes a list of base58 encoded multihashes to remove.\n"});
  rm->Arguments = {StringArg("hash", true, true, "Bash58 encoded multihash of block(s) to remove.")};
  rm->Options = {BoolOption({"force", "f", "Ignore nonexistent blocks."}),
                 BoolOption({"quiet", "q", "Write minimal output."})};
  rm->Type = cmds::ValueType::Of<RemovedBlock>();
  rm->PostRun[std::string(cmds::CLI)] = blockRmCli;

  auto block = std::make_shared<cmds::Command>();
  block->Helptext.Tagline = "Interact with raw IPFS blocks.";
  block->Helptext.ShortDescription =
      "'ipfs block' is a plumbing command used to manipulate raw IPFS blocks.\n"
      "Reads from stdin or writes to stdout, and <key> is a base58 encoded\n"
      "multihash.";
  block->Subcommands["stat"] = stat;
  block->Subcommands["get"] = get;
  block->Subcommands["put"] = put;
  block->Subcommands["rm"] = rm;
  return block;
}

}  // namespace ipfs::core::commands
