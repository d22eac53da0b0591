#include "ipfs/core/commands/urlstore.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/block.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/unixfs/content_env.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/core/node/builder.h"
#include "ipfs/files/serial.h"
#include "ipfs/log/eventlog.h"
#include "platform/filestore/filestore.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace ipfs::core::commands {

using cmds::Request;
using platform::Result;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands"));
  return *log;
}

bool SupportedUrl(const std::string& u) {
  return (u.size() > 7 && u.starts_with("http://")) || (u.size() > 8 && u.starts_with("https://"));
}

Result<void> urlAddRun(Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) {
  Log()->Error("The 'ipfs urlstore' command is deprecated, please use 'ipfs add --nocopy --cid-version=1");
  const std::string& url = req.Arguments.at(0);
  if (!SupportedUrl(url)) return platform::Err("unsupported url syntax: " + url);
  if (auto u = platform::http::ParseUrl(url); !u) return std::unexpected(u.error());
  auto enc = cmdenv::getCidBase(req, true);
  if (!enc) return std::unexpected(enc.error());
  auto api = cmdenv::GetApi(env, req);
  if (!api) return std::unexpected(api.error());

  httpapi::AddSettings s;
  s.Pin = contentenv::BoolOpt(req, "pin").value_or(true);
  s.CidVersion = 1;
  s.RawLeaves = true;
  s.RawLeavesSet = true;
  s.NoCopy = true;
  if (contentenv::BoolOpt(req, "trickle").value_or(false)) s.layout = httpapi::Layout::Trickle;

  // The download goes where the request says; whether this machine's own services may be that
  // target is the file store's setting, the same one that governs the later ranged reads.
  platform::http::ClientOptions opts;
  bool allowLocal = false;
  if (auto nd = cmdenv::GetNode(env); nd && (*nd)->Filestore) {
    allowLocal = (*nd)->Filestore->Manager().AllowLoopbackUrls.load();
  }
  if (!allowLocal) opts.dial_check = platform::http::RefuseLoopbackAndLinkLocal;
  auto file = std::make_shared<files::WebFile>(url, std::move(opts));

  auto root = (*api)->Unixfs().Add(req.Context, file, s);
  if (!root) return std::unexpected(root.error());
  int64_t size = -1;
  if (auto sz = file->Size(); sz && *sz) size = static_cast<int64_t>(**sz);
  return cmds::EmitOnce(re, BlockStat{enc->Encode(root->cid), size});
}

}  // namespace

std::shared_ptr<cmds::Command> UrlStoreCmd() {
  auto add = std::make_shared<cmds::Command>();
  add->Helptext.Tagline = "Add URL via urlstore.";
  add->Helptext.LongDescription =
      "DEPRECATED: Use 'ipfs add --nocopy --cid-version=1 URL'.\n\n"
      "Add URLs to ipfs without storing the data locally.\n\n"
      "The URL provided must be stable and ideally on a web server under your\n"
      "control.\n\n"
      "The file is added using raw-leaves but otherwise using the default\n"
      "settings for 'ipfs add'.\n";
  add->Arguments = {cmds::StringArg("url", true, false, "URL to add to IPFS")};
  add->Options = {cmds::BoolOption({"trickle", "t", "Use trickle-dag format for dag generation."}),
                  cmds::BoolOption({"pin", "Pin this object when adding."}).WithDefault(true)};
  add->Run = urlAddRun;
  add->Type = cmds::ValueType::Of<BlockStat>();
  add->Encoders["text"] = cmds::MakeTypedEncoder<BlockStat>(
      [](const Request&, cmds::Writer& w, const BlockStat& s) { return w.Write(s.Key + "\n"); });

  auto group = std::make_shared<cmds::Command>();
  group->Helptext.Tagline = "Interact with urlstore.";
  group->Subcommands = {{"add", add}};
  return group;
}

}  // namespace ipfs::core::commands
