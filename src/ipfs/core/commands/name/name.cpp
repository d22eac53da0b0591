#include "ipfs/core/commands/name/name.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/coreapi/coreapi.h"
#include "ipfs/log/eventlog.h"
#include "ipfs/namesys/namesys.h"
#include "p2p/core/peer/peer.h"
#include "p2p/pubsub/valuestore.h"
#include "platform/gotext/duration.h"

namespace ipfs::core::commands::name {

using platform::Err;
using platform::Result;

namespace {

const char* kIpnsHelp =
    "\nIPNS is a PKI namespace, where names are the hashes of public keys, and\n"
    "the private key enables publishing new (signed) values. In both publish\n"
    "and resolve, the default name used is the node's own PeerID,\n"
    "which is the hash of its public key.\n";

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

const std::string* text(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  return it == req.Options.end() ? nullptr : it->second.As<std::string>();
}

const auto& IpnsLog() {
  static const auto* log = new auto(ipfs::log::Logger("core/commands/ipns"));
  return *log;
}

std::shared_ptr<cmds::Command> ipnsPubsubStateCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Query the state of IPNS pubsub";
  c->Type = cmds::ValueType::Of<ipnsPubsubState>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto n = cmdenv::GetNode(env);
    if (!n) return std::unexpected(n.error());
    return cmds::EmitOnce(re, ipnsPubsubState{(*n)->PSRouter != nullptr});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ipnsPubsubState>(
      [](const cmds::Request&, cmds::Writer& w, const ipnsPubsubState& s) {
        return w.Write(s.Enabled ? "enabled\n" : "disabled\n");
      });
  return c;
}

// The node's IPNS value store over pubsub, or the client error when it runs none.
Result<std::shared_ptr<p2p::pubsub::PubsubValueStore>> pubsubStore(const cmds::Environment& env) {
  auto n = cmdenv::GetNode(env);
  if (!n) return std::unexpected(n.error());
  if (!(*n)->PSRouter) return std::unexpected(cmds::ClientError("IPNS pubsub subsystem is not enabled"));
  return (*n)->PSRouter;
}

std::shared_ptr<cmds::Command> ipnsPubsubSubsCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show current name subscriptions";
  c->Type = cmds::ValueType::Of<stringList>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto store = pubsubStore(env);
    if (!store) return std::unexpected(store.error());
    std::vector<std::string> paths;
    for (const auto& key : (*store)->GetSubscriptions()) {
      // "/<namespace>/<rest>", the rest possibly holding more slashes.
      if (key.size() < 2 || key[0] != '/') continue;
      const size_t slash = key.find('/', 1);
      if (slash == std::string::npos || key.substr(1, slash - 1) != "ipns") continue;
      auto id = p2p::core::peer::IDFromBytes(platform::AsBytes(std::string_view(key).substr(slash + 1)));
      if (!id) {
        IpnsLog()->Errorf("ipns key not a valid peer ID: {}", id.error().Text());
        continue;
      }
      paths.push_back("/ipns/" + id->String());
    }
    return cmds::EmitOnce(re, stringList{std::move(paths)});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<stringList>(
      [](const cmds::Request&, cmds::Writer& w, const stringList& l) -> Result<void> {
        for (const auto& s : l.Strings.value_or(std::vector<std::string>{})) {
          if (auto r = w.Write(s + "\n"); !r) return r;
        }
        return {};
      });
  return c;
}

std::shared_ptr<cmds::Command> ipnsPubsubCancelCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Cancel a name subscription";
  c->Arguments = {cmds::StringArg("name", true, false, "Name to cancel the subscription for.")};
  c->Type = cmds::ValueType::Of<ipnsPubsubCancel>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto store = pubsubStore(env);
    if (!store) return std::unexpected(store.error());
    std::string_view name = req.Arguments.empty() ? std::string_view() : std::string_view(req.Arguments[0]);
    if (name.starts_with("/ipns/")) name.remove_prefix(6);
    auto id = p2p::core::peer::Decode(name);
    if (!id) return std::unexpected(cmds::ClientError(id.error().Text()));
    auto canceled = (*store)->Cancel("/ipns/" + std::string(platform::ToString(id->Bytes())));
    if (!canceled) return std::unexpected(canceled.error());
    return cmds::EmitOnce(re, ipnsPubsubCancel{*canceled});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ipnsPubsubCancel>(
      [](const cmds::Request&, cmds::Writer& w, const ipnsPubsubCancel& s) {
        return w.Write(s.Canceled ? "canceled\n" : "no subscription\n");
      });
  return c;
}

// The resolve options shared by `name resolve` and `resolve`.
Result<void> dhtOptions(const cmds::Request& req, std::vector<namesys::ResolveOpt>& opts) {
  if (auto it = req.Options.find("dht-record-count"); it != req.Options.end()) {
    if (const unsigned* n = it->second.As<unsigned>()) opts.push_back(namesys::DhtRecordCount(*n));
    if (const int* n = it->second.As<int>(); n && *n >= 0) {
      opts.push_back(namesys::DhtRecordCount(static_cast<uint64_t>(*n)));
    }
  }
  if (const auto* t = text(req, "dht-timeout")) {
    auto d = parseDuration(*t);
    if (!d) return std::unexpected(d.error());
    if (*d < 0) return Err("DHT timeout value must be >= 0");
    opts.push_back(namesys::DhtTimeout(std::chrono::nanoseconds(*d)));
  }
  return {};
}

}  // namespace

const platform::Error& errAllowOffline() {
  static const auto* e = new platform::Error(
      "can't publish while offline: pass `--allow-offline` to override");
  return *e;
}

Result<int64_t> parseDuration(const std::string& t) {
  if (t == "0") return 0;
  return platform::gotext::ParseDuration(t);
}

Result<void> resolveOptions(const cmds::Request& req, std::vector<namesys::ResolveOpt>& opts) {
  return dhtOptions(req, opts);
}

std::shared_ptr<cmds::Command> PublishCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Publish IPNS names.";
  c->Helptext.ShortDescription = kIpnsHelp;
  c->Helptext.LongDescription =
      std::string(kIpnsHelp) +
      "\nYou can use the 'ipfs key' commands to list and generate more names and their\n"
      "respective keys.\n\n"
      "Examples:\n\n"
      "Publish an <ipfs-path> with your default name:\n\n"
      "  > ipfs name publish /ipfs/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n"
      "  Published to QmbCMUZw6JFeZ7Wp9jkzbye3Fzp2GGcPgC3nmeUjfVF87n: "
      "/ipfs/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n\n"
      "Publish an <ipfs-path> with another name, added by an 'ipfs key' command:\n\n"
      "  > ipfs key gen --type=rsa --size=2048 mykey\n"
      "  > ipfs name publish --key=mykey /ipfs/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n\n"
      "Alternatively, publish an <ipfs-path> using a valid PeerID (as listed by\n"
      "'ipfs key list -l'):\n\n"
      " > ipfs name publish --key=QmbCMUZw6JFeZ7Wp9jkzbye3Fzp2GGcPgC3nmeUjfVF87n "
      "/ipfs/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n";
  c->Arguments = {cmds::EnableStdin(
      cmds::StringArg("ipfs-path", true, false, "ipfs path of the object to be published."))};
  c->Options = {
      cmds::BoolOption({"resolve", "Check if the given path can be resolved before publishing."})
          .WithDefault(true),
      cmds::StringOption({"lifetime", "t",
                          "Time duration that the record will be valid for. <<default>>\n"
                          "    This accepts durations such as \"300s\", \"1.5h\" or \"2h45m\". "
                          "Valid time units are\n"
                          "    \"ns\", \"us\" (or \"µs\"), \"ms\", \"s\", \"m\", \"h\"."})
          .WithDefault(std::string("24h")),
      cmds::BoolOption({"allow-offline",
                        "When offline, save the IPNS record to the the local datastore without "
                        "broadcasting to the network instead of simply failing."}),
      cmds::StringOption({"ttl",
                          "Time duration this record should be cached for. Uses the same syntax "
                          "as the lifetime option. (caution: experimental)"}),
      cmds::StringOption({"key", "k",
                          "Name of the key to be used or a valid PeerID, as listed by 'ipfs key "
                          "list -l'."})
          .WithDefault(std::string("self")),
      cmds::BoolOption({"quieter", "Q", "Write only final hash."}),
  };
  c->Type = cmds::ValueType::Of<IpnsEntry>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    coreapi::NamePublishSettings s;
    s.AllowOffline = flag(req, "allow-offline");
    if (const auto* k = text(req, "key")) s.Key = *k;
    const std::string lifetime = text(req, "lifetime") ? *text(req, "lifetime") : "24h";
    auto life = parseDuration(lifetime);
    if (!life) return Err("error parsing lifetime option: " + life.error().Text());
    s.ValidTime = std::chrono::nanoseconds(*life);
    if (const auto* ttl = text(req, "ttl")) {
      auto d = parseDuration(*ttl);
      if (!d) return std::unexpected(d.error());
      s.TTL = std::chrono::nanoseconds(*d);
    }
    const std::string& path = req.Arguments.at(0);
    if (flag(req, "resolve")) {
      auto p = coreapi::ParsePath(path);
      if (!p) return std::unexpected(p.error());
      auto n = (*api)->ResolveNode(req.Context, *p);
      if (!n) return std::unexpected(n.error());
    }
    auto entry = (*api)->Name().Publish(req.Context, path, s);
    if (!entry) {
      if (entry.error().Is(coreapi::ErrOffline())) return std::unexpected(errAllowOffline());
      return std::unexpected(entry.error());
    }
    return cmds::EmitOnce(re, IpnsEntry{entry->Name(), entry->Value()});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<IpnsEntry>(
      [](const cmds::Request& req, cmds::Writer& w, const IpnsEntry& e) {
        if (flag(req, "quieter")) return w.Write(e.Name + "\n");
        return w.Write("Published to " + e.Name + ": " + e.Value + "\n");
      });
  return c;
}

std::shared_ptr<cmds::Command> IpnsCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Resolve IPNS names.";
  c->Helptext.ShortDescription = kIpnsHelp;
  c->Helptext.LongDescription =
      std::string(kIpnsHelp) +
      "\nYou can use the 'ipfs key' commands to list and generate more names and their\n"
      "respective keys.\n\n"
      "Examples:\n\n"
      "Resolve the value of your name:\n\n"
      "  > ipfs name resolve\n"
      "  /ipfs/QmatmE9msSfkKxoffpHwNLNKgwZG8eT9Bud6YoPab52vpy\n\n"
      "Resolve the value of another name:\n\n"
      "  > ipfs name resolve QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ\n"
      "  /ipfs/QmSiTko9JZyabH56y2fussEt1A5oDqsFXB3CkvAqraFryz\n\n"
      "Resolve the value of a dnslink:\n\n"
      "  > ipfs name resolve ipfs.io\n"
      "  /ipfs/QmaBvfZooxWkrv7D3r8LS9moNjzD2o525XMZze69hhoxf5\n";
  c->Arguments = {cmds::StringArg("name", false, false,
                                  "The IPNS name to resolve. Defaults to your node's peerID.")};
  c->Options = {
      cmds::BoolOption({"recursive", "r", "Resolve until the result is not an IPNS name."})
          .WithDefault(true),
      cmds::BoolOption({"nocache", "n", "Do not use cached entries."}),
      cmds::UintOption({"dht-record-count", "dhtrc", "Number of records to request for DHT resolution."}),
      cmds::StringOption({"dht-timeout", "dhtt",
                          "Max time to collect values during DHT resolution eg \"30s\". Pass 0 for "
                          "no timeout."}),
      cmds::BoolOption({"stream", "s", "Stream entries as they are found."}),
  };
  c->Type = cmds::ValueType::Of<ResolvedPath>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = cmdenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    std::string name;
    if (req.Arguments.empty()) {
      auto self = (*api)->Key().Self(req.Context);
      if (!self) return std::unexpected(self.error());
      name = self->ID().String();
    } else {
      name = req.Arguments[0];
    }
    const bool recursive = flag(req, "recursive");
    coreapi::NameResolveSettings s;
    s.Cache = !flag(req, "nocache");
    if (!recursive) s.ResolveOpts.push_back(namesys::Depth(1));
    if (auto r = dhtOptions(req, s.ResolveOpts); !r) return r;
    if (name.rfind("/ipns/", 0) != 0) name = "/ipns/" + name;
    auto tolerated = [&](const std::optional<platform::Error>& e) {
      return !e || (!recursive && e->Is(namesys::ErrResolveRecursion()));
    };
    if (flag(req, "stream")) {
      auto stream = (*api)->Name().Search(req.Context, name, s);
      if (!stream) return std::unexpected(stream.error());
      for (;;) {
        auto r = (*stream)->Results().Recv();
        if (!r.ok) return {};
        if (!tolerated(r.value.Err)) return std::unexpected(*r.value.Err);
        if (auto e = re.Emit(ResolvedPath{r.value.Path}); !e) return e;
      }
    }
    auto [path, err] = (*api)->Name().Resolve(req.Context, name, s);
    if (!tolerated(err)) return std::unexpected(*err);
    return cmds::EmitOnce(re, ResolvedPath{path});
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<ResolvedPath>(
      [](const cmds::Request&, cmds::Writer& w, const ResolvedPath& p) { return w.Write(p.Path + "\n"); });
  return c;
}

std::shared_ptr<cmds::Command> IpnsPubsubCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "IPNS pubsub management";
  c->Helptext.ShortDescription =
      "\nManage and inspect the state of the IPNS pubsub resolver.\n\n"
      "Note: this command is experimental and subject to change as the system is refined\n";
  c->Subcommands["state"] = ipnsPubsubStateCmd();
  c->Subcommands["subs"] = ipnsPubsubSubsCmd();
  c->Subcommands["cancel"] = ipnsPubsubCancelCmd();
  return c;
}

std::shared_ptr<cmds::Command> NameCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Publish and resolve IPNS names.";
  c->Helptext.ShortDescription = kIpnsHelp;
  c->Subcommands["publish"] = PublishCmd();
  c->Subcommands["resolve"] = IpnsCmd();
  c->Subcommands["pubsub"] = IpnsPubsubCmd();
  return c;
}

}  // namespace ipfs::core::commands::name
