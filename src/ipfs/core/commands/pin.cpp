#include "ipfs/core/commands/pin.h"

#include <functional>
#include <iostream>
#include <unordered_map>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/pinner/pin.h"
#include "platform/blockstore/blockservice.h"
#include "platform/blockstore/dagservice.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/multiformats/multicodec.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace bs = platform::blockstore;
using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using cmds::Value;
using platform::Err;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

// The paths of the arguments, with those still waiting in the body read first.
Result<void> ReadBodyArgs(Request& req) { return req.ParseBodyArgs(); }

// ---- pin add ----

Result<void> pinAddRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const bool recursive = BoolOpt(req, "recursive").value_or(true);
  const bool progress = BoolOpt(req, "progress").value_or(false);
  if (auto r = ReadBodyArgs(req); !r) return r;
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());

  if (!progress) {
    auto added = pinAddMany(req.Context, **api, *enc, req.Arguments, recursive);
    if (!added) return std::unexpected(added.error());
    return cmds::EmitOnce(re, AddPinOutput{std::move(*added), 0});
  }

  auto tracker = std::make_shared<pinner::ProgressTracker>();
  cc::Context ctx = cc::WithValue(req.Context, pinner::kProgressKey, tracker);
  // One slot, so the pinning task can hand over its outcome and end after this step returned.
  auto done = cc::Chan<Result<std::vector<std::string>>>::Make(1);
  cc::Thread task("pin-add", [ctx, a = *api, e = *enc, paths = req.Arguments, recursive, done] {
    done.Send(pinAddMany(ctx, *a, e, paths, recursive));
  });
  cc::Ticker ticker(std::chrono::milliseconds(500));
  struct StopTicker {
    cc::Ticker& t;
    ~StopTicker() { t.Stop(); }
  } stop{ticker};
  while (true) {
    std::optional<Result<std::vector<std::string>>> outcome;
    bool tick = false;
    bool ended = false;
    cc::Select()
        .Recv(done, [&](Result<std::vector<std::string>> v, bool) { outcome = std::move(v); })
        .Recv(ticker.C(), [&](cc::WallTime, bool) { tick = true; })
        .Done(req.Context, [&] { ended = true; })
        .Run();
    if (outcome) {
      if (!*outcome) return std::unexpected(outcome->error());
      if (const int64_t n = tracker->Value(); n != 0) {
        if (auto r = re.Emit(AddPinOutput{std::nullopt, n}); !r) return r;
      }
      return re.Emit(AddPinOutput{std::move(**outcome), 0});
    }
    if (tick) {
      if (auto r = re.Emit(AddPinOutput{std::nullopt, tracker->Value()}); !r) return r;
      continue;
    }
    if (ended) {
      const Error e = *req.Context.Err();
      Log()->Error(e.Text());
      return std::unexpected(e);
    }
  }
}

Result<void> pinAddText(const Request& req, cmds::Writer& w, const AddPinOutput& out) {
  if (!out.Pins) return {};
  std::string how = "recursively";
  if (auto r = BoolOpt(req, "recursive"); r && !*r) how = "directly";
  for (const auto& p : *out.Pins) {
    if (auto r = w.Write("pinned " + p + " " + how + "\n"); !r) return r;
  }
  return {};
}

Result<void> pinAddCli(cmds::Response& res, ResponseEmitter& re) {
  while (true) {
    auto v = res.Next();
    if (!v) {
      if (cmds::IsEOF(v.error())) return {};
      return std::unexpected(v.error());
    }
    const AddPinOutput* out = v->As<AddPinOutput>();
    if (!out) {
      return Err("expected type " + std::string(AddPinOutput::kTypeName) + ", got " +
                 v->TypeName());
    }
    if (!out->Pins) {
      const std::string line = "Fetched/Processed " + std::to_string(out->Progress) + " nodes\r";
      if (auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re)) {
        if (auto r = console->Stderr()->Write(line); !r) return r;
      } else {
        std::cerr << line << std::flush;
      }
      continue;
    }
    if (auto r = re.Emit(*v); !r) return r;
  }
}

// ---- pin rm ----

Result<void> pinRmRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const bool recursive = BoolOpt(req, "recursive").value_or(true);
  if (auto r = ReadBodyArgs(req); !r) return r;
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  PinOutput out;
  for (const auto& a : req.Arguments) {
    auto p = coreapi::ParsePath(a);
    if (!p) return std::unexpected(p.error());
    auto rp = (*api)->ResolvePath(req.Context, *p);
    if (!rp) return std::unexpected(rp.error());
    out.Pins.push_back(enc->Encode(rp->cid));
    if (auto r = (*api)->Pin().Rm(req.Context, *rp, recursive); !r) return r;
  }
  return cmds::EmitOnce(re, std::move(out));
}

// ---- pin ls ----

using EmitFunc = std::function<Result<void>(PinLsOutputWrapper)>;

Result<void> pinLsKeys(Request& req, const std::string& typ, node::IpfsNode& n,
                       const coreapi::CoreAPI& api, const EmitFunc& emit) {
  auto [mode, ok] = pinner::StringToMode(typ);
  if (!ok) return Err("invalid pin mode '" + typ + "'");
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  for (const auto& a : req.Arguments) {
    auto p = coreapi::ParsePath(a);
    if (!p) return std::unexpected(p.error());
    auto rp = api.ResolvePath(req.Context, *p);
    if (!rp) return std::unexpected(rp.error());
    auto pinned = n.Pinning->IsPinnedWithType(req.Context, rp->cid, mode);
    if (!pinned) return std::unexpected(pinned.error());
    if (!pinned->second) return Err("path '" + a + "' is not pinned");
    std::string t = pinned->first;
    if (t != "direct" && t != "indirect" && t != "recursive" && t != "internal") {
      t = "indirect through " + t;
    }
    if (auto r = emit(PinLsOutputWrapper{std::nullopt, enc->Encode(rp->cid), t}); !r) return r;
  }
  return {};
}

Result<void> pinLsAll(Request& req, const std::string& typ, node::IpfsNode& n,
                      const EmitFunc& emit) {
  auto stream = coreapi::PinLsAll(req.Context, typ, n.Pinning, n.DAG);
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  while (true) {
    std::optional<coreapi::PinInfo> pin;
    bool closed = false;
    bool ended = false;
    cc::Select()
        .Recv(stream->Pins(),
              [&](coreapi::PinInfo p, bool ok) {
                if (ok) {
                  pin = std::move(p);
                } else {
                  closed = true;
                }
              })
        .Done(req.Context, [&] { ended = true; })
        .Run();
    if (ended) return Err(*req.Context.Err());
    if (closed) {
      auto e = stream->Errors().Recv();
      if (e.ok && e.value) return Err(*e.value);
      return {};
    }
    if (auto r = emit(PinLsOutputWrapper{std::nullopt, enc->Encode(pin->path.cid), pin->pinType});
        !r) {
      return r;
    }
  }
}

Result<void> pinLsRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  const std::string typ = StringOpt(req, "type").value_or("all");
  const bool stream = BoolOpt(req, "stream").value_or(false);
  if (typ != "all" && typ != "direct" && typ != "indirect" && typ != "recursive") {
    return Err("invalid type '" + typ + "', must be one of {direct, indirect, recursive, all}");
  }
  std::map<std::string, PinLsType> keys;
  EmitFunc emit;
  if (stream) {
    emit = [&re](PinLsOutputWrapper w) { return re.Emit(std::move(w)); };
  } else {
    emit = [&keys](PinLsOutputWrapper w) -> Result<void> {
      keys[w.Cid] = PinLsType{w.Type};
      return {};
    };
  }
  Result<void> r = req.Arguments.empty() ? pinLsAll(req, typ, **n, emit)
                                         : pinLsKeys(req, typ, **n, **api, emit);
  if (!r) return r;
  if (stream) return {};
  return cmds::EmitOnce(re, PinLsOutputWrapper{std::move(keys), "", ""});
}

Result<void> pinLsJson(const Request& req, cmds::Writer& w, const PinLsOutputWrapper& out) {
  Result<std::string> text;
  if (BoolOpt(req, "stream").value_or(false)) {
    text = Value(PinLsObject{out.Cid, out.Type}).JSON(true);
  } else {
    text = Value(PinLsList{out.Keys ? out.Keys : std::map<std::string, PinLsType>{}}).JSON(true);
  }
  if (!text) return std::unexpected(text.error());
  return w.Write(*text + "\n");
}

Result<void> pinLsText(const Request& req, cmds::Writer& w, const PinLsOutputWrapper& out) {
  const bool quiet = BoolOpt(req, "quiet").value_or(false);
  auto line = [&](const std::string& c, const std::string& t) {
    return w.Write(quiet ? c + "\n" : c + " " + t + "\n");
  };
  if (BoolOpt(req, "stream").value_or(false)) return line(out.Cid, out.Type);
  if (!out.Keys) return {};
  for (const auto& [k, v] : *out.Keys) {
    if (auto r = line(k, v.Type); !r) return r;
  }
  return {};
}

// ---- pin update ----

Result<void> pinUpdateRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto api = GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  const bool unpin = BoolOpt(req, "unpin").value_or(true);
  auto resolve = [&](const std::string& a) -> Result<coreapi::ResolvedPath> {
    auto p = coreapi::ParsePath(a);
    if (!p) return std::unexpected(p.error());
    return (*api)->ResolvePath(req.Context, *p);
  };
  auto from = resolve(req.Arguments.at(0));
  if (!from) return std::unexpected(from.error());
  auto to = resolve(req.Arguments.at(1));
  if (!to) return std::unexpected(to.error());
  if (auto r = (*api)->Pin().Update(req.Context, *from, *to, unpin); !r) return r;
  return cmds::EmitOnce(re, PinOutput{{enc->Encode(from->cid), enc->Encode(to->cid)}});
}

// ---- pin verify ----

Result<void> pinVerifyRun(Request& req, ResponseEmitter& re, const Environment& env) {
  auto n = GetNode(env);
  if (!n) return std::unexpected(n.error());
  const bool verbose = BoolOpt(req, "verbose").value_or(false);
  const bool quiet = BoolOpt(req, "quiet").value_or(false);
  if (verbose && quiet) return Err("the --verbose and --quiet options can not be used at the same time");
  auto enc = getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  // Stopping the checker when this step ends early (a failed emission) keeps it from waiting
  // for a reader that is gone.
  auto [ctx, cancel] = cc::WithCancel(req.Context);
  auto stream = pinVerify(ctx, **n, !quiet, verbose, *enc);
  if (!stream) {
    cancel();
    return std::unexpected(stream.error());
  }
  Result<void> out;
  while (true) {
    auto v = (*stream)->Results.Recv();
    if (!v.ok) break;
    if (out = re.Emit(std::move(v.value)); !out) break;
  }
  cancel();
  (*stream)->Worker.Join();
  return out;
}

Result<void> pinVerifyText(const Request& req, cmds::Writer& w, const PinVerifyRes& out) {
  if (BoolOpt(req, "quiet").value_or(false)) {
    if (!out.Ok) return w.Write(out.Cid + "\n");
    return {};
  }
  return w.Write(out.Format());
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, cmds::HelpText help) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext = std::move(help);
  return c;
}

}  // namespace

std::string PinVerifyRes::Format() const {
  if (Ok) return Cid + " ok\n";
  std::string s = Cid + " broken\n";
  for (const auto& b : BadNodes) s += "  " + b.Cid + ": " + b.Err + "\n";
  return s;
}

Result<std::vector<std::string>> pinAddMany(const cc::Context& ctx, const coreapi::CoreAPI& api,
                                            const CidEncoder& enc,
                                            const std::vector<std::string>& paths,
                                            bool recursive) {
  std::vector<std::string> added(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto p = coreapi::ParsePath(paths[i]);
    if (!p) return std::unexpected(p.error());
    auto rp = api.ResolvePath(ctx, *p);
    if (!rp) return std::unexpected(rp.error());
    if (auto r = api.Pin().Add(ctx, *rp, recursive); !r) return std::unexpected(r.error());
    added[i] = enc.Encode(rp->cid);
  }
  return added;
}

Result<std::unique_ptr<PinVerifyStream>> pinVerify(const cc::Context& ctx, node::IpfsNode& n,
                                                   bool explain, bool includeOk,
                                                   const CidEncoder& enc) {
  // Only blocks stored here count: the exchange never asks peers.
  auto local = std::make_shared<bs::DAGService>(std::make_shared<bs::BlockService>(
      n.Blockstore, std::make_shared<coreapi::OfflineExchange>(n.Blockstore)));
  auto roots = n.Pinning->RecursiveKeys(ctx);
  auto out = std::make_unique<PinVerifyStream>();
  out->Results = cc::Chan<PinVerifyRes>::Make(0);
  out->Worker = cc::Thread("pin-verify", [ctx, local, roots, explain, includeOk, enc,
                                          ch = out->Results] {
    std::unordered_map<Cid, PinStatus> memo;
    auto bad = [&](const Cid& c, const Error& e) {
      PinStatus st;
      st.Ok = false;
      if (explain) st.BadNodes.push_back(BadNode{enc.Encode(c), e.Text()});
      return st;
    };
    std::function<PinStatus(const Cid&)> check = [&](const Cid& c) -> PinStatus {
      if (auto it = memo.find(c); it != memo.end()) return it->second;
      PinStatus st;
      if (auto v = platform::cid::ValidateCid(c); !v) {
        st = bad(c, v.error());
      } else if (c.Codec() == platform::multiformats::kCodecRaw) {
        st.Ok = true;  // a raw block has no links: it is not read at all
      } else if (auto nd = local->Get(ctx, c); !nd) {
        st = bad(c, nd.error());
      } else {
        st.Ok = true;
        for (const auto& l : (*nd)->Links()) {
          PinStatus child = check(l.Cid);
          if (!child.Ok) {
            st.Ok = false;
            st.BadNodes.insert(st.BadNodes.end(), child.BadNodes.begin(), child.BadNodes.end());
          }
        }
      }
      memo.emplace(c, st);
      return st;
    };
    for (const Cid& r : roots) {
      PinStatus st = check(r);
      if (!st.Ok || includeOk) {
        bool sent = false;
        cc::Select()
            .Send(ch, PinVerifyRes{enc.Encode(r), st.Ok, st.BadNodes}, [&] { sent = true; })
            .Done(ctx)
            .Run();
        if (!sent) break;
      }
    }
    ch.Close();
  });
  return out;
}

std::shared_ptr<cmds::Command> PinCmd() {
  using cmds::BoolOption;
  using cmds::StringArg;
  using cmds::StringOption;

  auto add = Leaf(pinAddRun, {.Tagline = "Pin objects to local storage.",
                              .ShortDescription = "Stores an IPFS object(s) from a given path locally to disk."});
  add->Arguments = {cmds::EnableStdin(StringArg("ipfs-path", true, true, "Path to object(s) to be pinned."))};
  add->Options = {
      BoolOption({"recursive", "r", "Recursively pin the object linked to by the specified object(s)."})
          .WithDefault(true),
      BoolOption({"progress", "Show progress"})};
  add->Type = cmds::ValueType::Of<AddPinOutput>();
  add->Encoders["text"] = cmds::MakeTypedEncoder<AddPinOutput>(pinAddText);
  add->PostRun[std::string(cmds::CLI)] = pinAddCli;

  auto rm = Leaf(pinRmRun,
                 {.Tagline = "Remove pinned objects from local storage.",
                  .ShortDescription =
                      "Removes the pin from the given object allowing it to be garbage\n"
                      "collected if needed. (By default, recursively. Use -r=false for direct pins.)"});
  rm->Arguments = {cmds::EnableStdin(StringArg("ipfs-path", true, true, "Path to object(s) to be unpinned."))};
  rm->Options = {BoolOption({"recursive", "r",
                             "Recursively unpin the object linked to by the specified object(s)."})
                     .WithDefault(true)};
  rm->Type = cmds::ValueType::Of<PinOutput>();
  rm->Encoders["text"] = cmds::MakeTypedEncoder<PinOutput>(
      [](const Request&, cmds::Writer& w, const PinOutput& out) -> Result<void> {
        for (const auto& p : out.Pins) {
          if (auto r = w.Write("unpinned " + p + "\n"); !r) return r;
        }
        return {};
      });

  auto ls = Leaf(pinLsRun,
                 {.Tagline = "List objects pinned to local storage.",
                  .ShortDescription =
                      "Returns a list of objects that are pinned locally.\n"
                      "By default, all pinned objects are returned, but the '--type' flag or\n"
                      "arguments can restrict that to a specific pin type or to some specific objects.",
                  .LongDescription =
                      "Returns a list of objects that are pinned locally.\n"
                      "By default, all pinned objects are returned, but the '--type' flag or\n"
                      "arguments can restrict that to a specific pin type or to some specific objects.\n\n"
                      "Use --type=<type> to specify the type of pinned keys to list.\n"
                      "Valid values are:\n"
                      "    * \"direct\": pin that specific object.\n"
                      "    * \"recursive\": pin that specific object, and indirectly pin all its\n"
                      "      descendants\n"
                      "    * \"indirect\": pinned indirectly by an ancestor (like a refcount)\n"
                      "    * \"all\"\n\n"
                      "With arguments, the command fails if any of the arguments is not a pinned\n"
                      "object. And if --type=<type> is additionally used, the command will also fail\n"
                      "if any of the arguments is not of the specified type.\n\n"
                      "Example:\n"
                      "  $ echo \"hello\" | ipfs add -q\n"
                      "  QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN\n"
                      "  $ ipfs pin ls\n"
                      "  QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN recursive\n"
                      "  # now remove the pin, and repin it directly\n"
                      "  $ ipfs pin rm QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN\n"
                      "  unpinned QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN\n"
                      "  $ ipfs pin add -r=false QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN\n"
                      "  pinned QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN directly\n"
                      "  $ ipfs pin ls --type=direct\n"
                      "  QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN direct\n"});
  ls->Arguments = {StringArg("ipfs-path", false, true, "Path to object(s) to be listed.")};
  ls->Options = {
      StringOption({"type", "t",
                    "The type of pinned keys to list. Can be \"direct\", \"indirect\", \"recursive\", or \"all\"."})
          .WithDefault(std::string("all")),
      BoolOption({"quiet", "q", "Write just hashes of objects."}),
      BoolOption({"stream", "s", "Enable streaming of pins as they are discovered."})};
  ls->Type = cmds::ValueType::Of<PinLsOutputWrapper>();
  ls->Encoders["json"] = cmds::MakeTypedEncoder<PinLsOutputWrapper>(pinLsJson);
  ls->Encoders["text"] = cmds::MakeTypedEncoder<PinLsOutputWrapper>(pinLsText);

  auto update = Leaf(pinUpdateRun,
                     {.Tagline = "Update a recursive pin",
                      .ShortDescription =
                          "Efficiently pins a new object based on differences from an existing one and,\n"
                          "by default, removes the old pin.\n\n"
                          "This command is useful when the new pin contains many similarities or is a\n"
                          "derivative of an existing one, particularly for large objects. This allows a more\n"
                          "efficient DAG-traversal which fully skips already-pinned branches from the old\n"
                          "object. As a requirement, the old object needs to be an existing recursive pin."});
  update->Arguments = {StringArg("from-path", true, false, "Path to old object."),
                       StringArg("to-path", true, false, "Path to a new object to be pinned.")};
  update->Options = {BoolOption({"unpin", "Remove the old pin."}).WithDefault(true)};
  update->Type = cmds::ValueType::Of<PinOutput>();
  update->Encoders["text"] = cmds::MakeTypedEncoder<PinOutput>(
      [](const Request&, cmds::Writer& w, const PinOutput& out) -> Result<void> {
        if (out.Pins.size() < 2) return Err("pin update: expected two CIDs in the reply");
        return w.Write("updated " + out.Pins[0] + " to " + out.Pins[1] + "\n");
      });

  auto verify = Leaf(pinVerifyRun, {.Tagline = "Verify that recursive pins are complete."});
  verify->Options = {BoolOption({"verbose", "Also write the hashes of non-broken pins."}),
                     BoolOption({"quiet", "q", "Write just hashes of broken pins."})};
  verify->Type = cmds::ValueType::Of<PinVerifyRes>();
  verify->Encoders["text"] = cmds::MakeTypedEncoder<PinVerifyRes>(pinVerifyText);

  auto pin = std::make_shared<cmds::Command>();
  pin->Helptext.Tagline = "Pin (and unpin) objects to local storage.";
  pin->Subcommands["add"] = add;
  pin->Subcommands["rm"] = rm;
  pin->Subcommands["ls"] = ls;
  pin->Subcommands["update"] = update;
  pin->Subcommands["verify"] = verify;
  return pin;
}

}  // namespace ipfs::core::commands
