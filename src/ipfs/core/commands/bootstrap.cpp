#include "ipfs/core/commands/bootstrap.h"

#include <algorithm>
#include <set>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/repoconfig.h"
#include "multiaddr/multiaddr.h"

namespace ipfs::core::commands {

using platform::Err;

namespace {

constexpr int kP2PCode = 421;

const char* kPeerArgDescription =
    "A peer to add to the bootstrap list (in the format '<multiaddr>/<peerID>')";

const char* kSecurityWarning =
    "\nSECURITY WARNING:\n\n"
    "The bootstrap command manipulates the \"bootstrap list\", which contains\n"
    "the addresses of bootstrap nodes. These are the *trusted peers* from\n"
    "which to learn about other peers in the network. Only edit this list\n"
    "if you understand the risks of adding or removing nodes from this list.\n";

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

// The common frame: the repository at the environment's root, its configuration changed by
// `work` and stored (when `work` says so) under the folder's lock, then one output.
Result<void> withConfig(
    cmds::ResponseEmitter& re, const cmds::Environment& env,
    const std::function<Result<std::vector<std::string>>(repo::Repo&, config::Config&)>& work) {
  auto root = configRoot(env);
  if (!root) return std::unexpected(root.error());
  BootstrapOutput out;
  auto r = withRepo(*root, [&](repo::Repo& rp) -> Result<void> {
    auto cfg = rp.Config();
    if (!cfg) return std::unexpected(cfg.error());
    auto copy = (*cfg)->Clone();
    if (!copy) return std::unexpected(copy.error());
    auto peers = work(rp, *copy);
    if (!peers) return std::unexpected(peers.error());
    out.Peers = std::move(*peers);
    return {};
  });
  if (!r) return r;
  return cmds::EmitOnce(re, std::move(out));
}

cmds::EncoderMap writePeers(std::string prefix) {
  return {{"text", cmds::MakeTypedEncoder<BootstrapOutput>(
                       [prefix](const cmds::Request&, cmds::Writer& w,
                                const BootstrapOutput& o) -> Result<void> {
                         auto peers = o.Peers.value_or(std::vector<std::string>{});
                         std::stable_sort(peers.begin(), peers.end());
                         for (const auto& p : peers) {
                           if (auto r = w.Write(prefix + p + "\n"); !r) return r;
                         }
                         return {};
                       })}};
}

Result<std::vector<std::string>> addAndStore(repo::Repo& rp, config::Config& cfg,
                                             const std::vector<std::string>& peers) {
  std::vector<std::string> added;
  if (auto r = bootstrapAdd(cfg, peers, added); !r) return std::unexpected(r.error());
  if (auto r = rp.SetConfig(cfg); !r) return std::unexpected(r.error());
  return added;
}

Result<std::vector<std::string>> removeAllAndStore(repo::Repo& rp, config::Config& cfg) {
  auto removed = bootstrapRemoveAll(cfg);
  if (!removed) return removed;
  if (auto r = rp.SetConfig(cfg); !r) return std::unexpected(r.error());
  return removed;
}

std::shared_ptr<cmds::Command> listCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show peers in the bootstrap list.";
  c->Helptext.ShortDescription = "Peers are output in the format '<multiaddr>/<peerID>'.\n";
  c->Type = cmds::ValueType::Of<BootstrapOutput>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) {
    return withConfig(re, env, [](repo::Repo&, config::Config& cfg)
                                   -> Result<std::vector<std::string>> {
      auto peers = cfg.BootstrapPeers();
      if (!peers) return std::unexpected(peers.error());
      return config::BootstrapPeerStrings(*peers);
    });
  };
  c->Encoders = writePeers("");
  return c;
}

std::shared_ptr<cmds::Command> addDefaultCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Add default peers to the bootstrap list.";
  c->Helptext.ShortDescription =
      "Outputs a list of peers that were added (that weren't already\nin the bootstrap list).";
  c->Type = cmds::ValueType::Of<BootstrapOutput>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) {
    return withConfig(re, env, [](repo::Repo& rp, config::Config& cfg) {
      return addAndStore(rp, cfg, config::DefaultBootstrapAddresses());
    });
  };
  c->Encoders = writePeers("added ");
  return c;
}

std::shared_ptr<cmds::Command> addCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Add peers to the bootstrap list.";
  c->Helptext.ShortDescription =
      "Outputs a list of peers that were added (that weren't already\nin the bootstrap list).\n" +
      std::string(kSecurityWarning);
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("peer", false, true, kPeerArgDescription))};
  c->Options = {cmds::BoolOption(
      {"default", "Add default bootstrap nodes. (Deprecated, use 'default' subcommand instead)"})};
  c->Type = cmds::ValueType::Of<BootstrapOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    std::vector<std::string> peers;
    if (flag(req, "default")) {
      peers = config::DefaultBootstrapAddresses();
    } else {
      if (auto r = req.ParseBodyArgs(); !r) return r;
      peers = req.Arguments;
    }
    if (peers.empty()) return Err("no bootstrap peers to add");
    return withConfig(re, env, [&](repo::Repo& rp, config::Config& cfg) {
      return addAndStore(rp, cfg, peers);
    });
  };
  c->Encoders = writePeers("added ");
  c->Subcommands["default"] = addDefaultCmd();
  return c;
}

std::shared_ptr<cmds::Command> rmAllCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Remove all peers from the bootstrap list.";
  c->Helptext.ShortDescription = "Outputs the list of peers that were removed.";
  c->Type = cmds::ValueType::Of<BootstrapOutput>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) {
    return withConfig(re, env, removeAllAndStore);
  };
  c->Encoders = writePeers("removed ");
  return c;
}

std::shared_ptr<cmds::Command> rmCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Remove peers from the bootstrap list.";
  c->Helptext.ShortDescription =
      "Outputs the list of peers that were removed.\n" + std::string(kSecurityWarning);
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("peer", false, true, kPeerArgDescription))};
  c->Options = {
      cmds::BoolOption({"all", "Remove all bootstrap peers. (Deprecated, use 'all' subcommand)"})};
  c->Type = cmds::ValueType::Of<BootstrapOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    if (flag(req, "all")) return withConfig(re, env, removeAllAndStore);
    return withConfig(re, env, [&](repo::Repo& rp, config::Config& cfg)
                                   -> Result<std::vector<std::string>> {
      if (auto r = req.ParseBodyArgs(); !r) return std::unexpected(r.error());
      auto removed = bootstrapRemove(cfg, req.Arguments);
      if (!removed) return removed;
      if (auto r = rp.SetConfig(cfg); !r) return std::unexpected(r.error());
      return removed;
    });
  };
  c->Encoders = writePeers("removed ");
  c->Subcommands["all"] = rmAllCmd();
  return c;
}

}  // namespace

Result<void> bootstrapAdd(config::Config& cfg, const std::vector<std::string>& peers,
                          std::vector<std::string>& added) {
  for (const auto& p : peers) {
    auto m = multiaddr::NewMultiaddr(p);
    if (!m) return std::unexpected(m.error());
    auto [transport, last] = multiaddr::SplitLast(*m);
    if (!last || last->Protocols().front().Code != kP2PCode) {
      return Err("invalid bootstrap address: " + p);
    }
    if (!transport) return Err("bootstrap address without a transport: " + p);
  }
  std::set<std::string> placed;
  std::vector<std::string> list;
  added.clear();
  for (const auto& p : peers) {
    if (!placed.insert(p).second) continue;
    list.push_back(p);
    added.push_back(p);
  }
  for (const auto& p : cfg.Bootstrap.value_or(std::vector<std::string>{})) {
    if (placed.insert(p).second) list.push_back(p);
  }
  cfg.Bootstrap = std::move(list);
  return {};
}

Result<std::vector<std::string>> bootstrapRemove(config::Config& cfg,
                                                 const std::vector<std::string>& toRemove) {
  auto named = config::ParseBootstrapPeers(toRemove);
  if (!named) return std::unexpected(named.error());
  auto configured = cfg.BootstrapPeers();
  if (!configured) return std::unexpected(configured.error());
  std::vector<p2p::core::peer::AddrInfo> kept, removed;
  for (auto& peer : *configured) {
    auto it = std::find_if(named->begin(), named->end(),
                           [&](const auto& n) { return n.ID == peer.ID; });
    if (it == named->end()) {
      kept.push_back(peer);
      continue;
    }
    if (it->Addrs.empty()) {
      removed.push_back(peer);
      continue;
    }
    p2p::core::peer::AddrInfo keep{peer.ID, {}}, gone{peer.ID, {}};
    for (const auto& a : peer.Addrs) {
      const bool match = std::any_of(it->Addrs.begin(), it->Addrs.end(),
                                     [&](const auto& x) { return x.Equal(a); });
      (match ? gone : keep).Addrs.push_back(a);
    }
    if (!keep.Addrs.empty()) kept.push_back(std::move(keep));
    if (!gone.Addrs.empty()) removed.push_back(std::move(gone));
  }
  cfg.Bootstrap = config::BootstrapPeerStrings(kept);
  return config::BootstrapPeerStrings(removed);
}

Result<std::vector<std::string>> bootstrapRemoveAll(config::Config& cfg) {
  auto peers = cfg.BootstrapPeers();
  if (!peers) return std::unexpected(peers.error());
  cfg.Bootstrap = std::nullopt;
  return config::BootstrapPeerStrings(*peers);
}

std::shared_ptr<cmds::Command> BootstrapCmd() {
  auto list = listCmd();
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show or edit the list of bootstrap peers.";
  c->Helptext.ShortDescription =
      "Running 'ipfs bootstrap' with no arguments will run 'ipfs bootstrap list'.\n" +
      std::string(kSecurityWarning);
  c->Run = list->Run;
  c->Encoders = list->Encoders;
  c->Type = list->Type;
  c->Subcommands["list"] = list;
  c->Subcommands["add"] = addCmd();
  c->Subcommands["rm"] = rmCmd();
  return c;
}

}  // namespace ipfs::core::commands
