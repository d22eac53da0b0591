#include "ipfs/core/commands/swarm.h"

#include <algorithm>
#include <set>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/core/commands/repoconfig.h"
#include "ipfs/core/coreapi/swarm.h"
#include "ipfs/files/multipart.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "multiaddr/net/filter.h"
#include "multiaddr/protocol.h"
#include "p2p/core/host/host.h"
#include "p2p/swarm/swarm.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/gotext/duration.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace peer = p2p::core::peer;
using multiaddr::Multiaddr;

namespace {

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::shared_ptr<cmds::Command> newCmd(std::string tagline, std::string shortDesc = "") {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(shortDesc);
  return c;
}

std::shared_ptr<cmds::Command> stringListCmd(std::shared_ptr<cmds::Command> c) {
  c->Encoders[std::string(cmds::Text)] = stringListEncoder();
  c->Type = cmds::ValueType::Of<stringList>();
  return c;
}

cmds::Argument addressArg(const char* desc) {
  return cmds::EnableStdin(cmds::StringArg("address", true, true, desc));
}

// path.Join followed by path.Clean, for "/"-rooted texts.
std::string cleanJoin(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return files::CleanPath(joined);
}

bool endsInPeer(const Multiaddr& m) {
  auto [_, last] = multiaddr::SplitLast(m);
  return last && last->Protocol().Code == multiaddr::P_P2P;
}

// The live swarm of the node, for the filter commands.
Result<p2p::swarm::Swarm*> liveSwarm(const cmds::Request& req, const cmds::Environment& env) {
  auto nd = netenv::GetNode(env);
  if (!nd) return std::unexpected(nd.error());
  auto api = netenv::GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  if (!(*nd)->IsOnline || !(*api)->net.Host) return platform::Err(ErrNotOnline());
  auto* sw = dynamic_cast<p2p::swarm::Swarm*>(&(*api)->net.Host->Network());
  if (!sw) return platform::Err("failed to cast network to swarm network");
  return sw;
}

// Hands `edit` a copy of the repository's configuration and stores what `edit` left there, as
// one step under the repository folder's configuration lock, so that no other command's change
// (bootstrap, config, filters) made in between is lost.
Result<void> editConfig(const cmds::Environment& env,
                        const std::function<Result<bool>(config::Config&)>& edit) {
  auto root = netenv::ConfigRoot(env);
  if (!root) return std::unexpected(root.error());
  return withRepo(*root, [&](repo::Repo& r) -> Result<void> {
    auto cfg = r.Config();
    if (!cfg) return std::unexpected(cfg.error());
    config::Config copy = **cfg;
    auto store = edit(copy);
    if (!store) return std::unexpected(store.error());
    if (!*store) return {};
    return r.SetConfig(copy);
  });
}

}  // namespace

Result<std::vector<Multiaddr>> resolveAddresses(const cc::Context& ctx,
                                                const std::vector<std::string>& texts,
                                                const multiaddr::madns::Resolver& resolver) {
  auto [tctx, cancel] = cc::WithTimeout(ctx, std::chrono::seconds(10));
  struct Cancel {
    cc::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  std::vector<Multiaddr> out;
  std::vector<Multiaddr> lookups;
  for (const auto& t : texts) {
    auto m = multiaddr::NewMultiaddr(t);
    if (!m) return std::unexpected(m.error());
    if (endsInPeer(*m)) {
      out.push_back(std::move(*m));
    } else {
      lookups.push_back(std::move(*m));
    }
  }
  if (lookups.empty()) return out;

  // One look-up per address on the blocking pool, all at once. The channel has room for every
  // answer, so a look-up that ends after this call gave up never waits; it holds its own copy
  // of what it uses.
  using Answer = Result<std::vector<Multiaddr>>;
  auto answers = cc::Chan<Answer>::Make(lookups.size());
  auto res = std::make_shared<multiaddr::madns::Resolver>(resolver);
  for (const auto& m : lookups) {
    cc::PostBlocking([answers, res, m, tctx = tctx] {
      auto r = res->Resolve(tctx, m);
      if (!r) {
        answers.Send(Answer(std::unexpected(r.error())));
        return;
      }
      std::vector<Multiaddr> found;
      for (auto& a : *r) {
        if (endsInPeer(a)) found.push_back(std::move(a));
      }
      if (found.empty()) {
        answers.Send(Answer(platform::Err("found no ipfs peers at " + m.String())));
        return;
      }
      answers.Send(Answer(std::move(found)));
    });
  }
  std::optional<Error> first;
  for (size_t i = 0; i < lookups.size(); ++i) {
    std::optional<Answer> got;
    cc::Select sel;
    sel.Recv(answers, [&](Answer a, bool) { got = std::move(a); });
    sel.Done(tctx);
    sel.Run();
    if (!got) {
      // The budget ran out (or the caller went away) before every look-up answered.
      return std::unexpected(tctx.Err().value_or(Error("context deadline exceeded")));
    }
    if (!*got) {
      if (!first) first = got->error();
      continue;
    }
    for (auto& a : **got) out.push_back(std::move(a));
  }
  if (first) return std::unexpected(*first);
  return out;
}

Result<std::vector<peer::AddrInfo>> parseAddresses(const cc::Context& ctx,
                                                   const std::vector<std::string>& texts,
                                                   const multiaddr::madns::Resolver& resolver) {
  auto addrs = resolveAddresses(ctx, texts, resolver);
  if (!addrs) return std::unexpected(addrs.error());
  return peer::AddrInfosFromP2pAddrs(*addrs);
}

std::vector<std::string> filtersAdd(const std::vector<std::string>& configured,
                                    const std::vector<std::string>& given,
                                    std::vector<std::string>& added) {
  std::set<std::string> placed;
  std::vector<std::string> out;
  for (const auto& g : given) {
    if (placed.insert(g).second) {
      out.push_back(g);
      added.push_back(g);
    }
  }
  for (const auto& c : configured) {
    if (placed.insert(c).second) out.push_back(c);
  }
  return out;
}

std::vector<std::string> filtersRemove(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& given,
                                       std::vector<std::string>& removed) {
  std::set<std::string> drop(given.begin(), given.end());
  std::vector<std::string> keep;
  for (const auto& c : configured) {
    if (drop.count(c)) {
      removed.push_back(c);
    } else {
      keep.push_back(c);
    }
  }
  return keep;
}

namespace {

std::shared_ptr<cmds::Command> swarmPeersCmd() {
  auto c = newCmd("List peers with open connections.",
                  "\n'ipfs swarm peers' lists the set of peers this node is connected to.\n");
  c->Options = {cmds::BoolOption({"verbose", "v", "display all extra information"}),
                cmds::BoolOption({"streams", "Also list information about open streams for each peer"}),
                cmds::BoolOption({"latency", "Also list information about latency to each peer"}),
                cmds::BoolOption({"direction", "Also list information about the direction of connection"})};
  c->Type = cmds::ValueType::Of<connInfos>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const bool verbose = flag(req, "verbose");
    const bool streams = verbose || flag(req, "streams");
    const bool latency = verbose || flag(req, "latency");
    const bool direction = verbose || flag(req, "direction");
    auto conns = (*api)->Swarm().Peers(req.Context);
    if (!conns) return std::unexpected(conns.error());
    connInfos out;
    for (const auto& c : *conns) {
      connInfo ci;
      ci.Addr = c.Address().String();
      ci.Peer = c.ID().String();
      if (direction) ci.Direction = int(c.Direction());
      if (latency) {
        auto l = c.Latency();
        ci.Latency = l.count() == 0 ? "n/a" : platform::gotext::FormatDuration(l.count());
      }
      if (streams) {
        for (auto& p : c.Streams()) ci.Streams.push_back(streamInfo{std::move(p)});
        std::stable_sort(ci.Streams.begin(), ci.Streams.end(),
                         [](const streamInfo& a, const streamInfo& b) { return a.Protocol < b.Protocol; });
      }
      out.Peers.push_back(std::move(ci));
    }
    std::stable_sort(out.Peers.begin(), out.Peers.end(),
                     [](const connInfo& a, const connInfo& b) { return a.Addr < b.Addr; });
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<connInfos>(
      [](const cmds::Request&, cmds::Writer& w, const connInfos& ci) -> Result<void> {
        const std::string proto = multiaddr::ProtocolWithCode(multiaddr::P_P2P).Name;
        for (const auto& info : ci.Peers) {
          std::string line = info.Addr + "/" + proto + "/" + info.Peer;
          if (!info.Latency.empty()) line += " " + info.Latency;
          if (info.Direction == 1) line += " inbound";
          if (info.Direction == 2) line += " outbound";
          line += "\n";
          for (const auto& s : info.Streams) {
            line += "  " + (s.Protocol.empty() ? std::string("<no protocol name>") : s.Protocol) + "\n";
          }
          if (auto r = w.Write(line); !r) return r;
        }
        return {};
      });
  return c;
}

std::shared_ptr<cmds::Command> swarmAddrsLocalCmd() {
  auto c = stringListCmd(newCmd("List local addresses.",
                                "\n'ipfs swarm addrs local' lists all local listening addresses announced to the network.\n"));
  c->Options = {cmds::BoolOption({"id", "Show peer ID in addresses."})};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    const bool showID = flag(req, "id");
    if ((*api)->identity.empty()) return platform::Err("identity not loaded");
    const std::string self = (*api)->identity.String();
    auto addrs = (*api)->Swarm().LocalAddrs(req.Context);
    if (!addrs) return std::unexpected(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) {
      out.push_back(showID ? cleanJoin({a.String(), "p2p", self}) : a.String());
    }
    std::sort(out.begin(), out.end());
    stringList l;
    if (!out.empty()) l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmAddrsListenCmd() {
  auto c = stringListCmd(newCmd("List interface listening addresses.",
                                "\n'ipfs swarm addrs listen' lists all interface addresses the node is listening on.\n"));
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto addrs = (*api)->Swarm().ListenAddrs(req.Context);
    if (!addrs) return std::unexpected(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.String());
    std::sort(out.begin(), out.end());
    stringList l;
    if (!out.empty()) l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmAddrsCmd() {
  auto c = newCmd("List known addresses. Useful for debugging.",
                  "\n'ipfs swarm addrs' lists all addresses this node is aware of.\n");
  c->Type = cmds::ValueType::Of<addrMap>();
  c->Subcommands["local"] = swarmAddrsLocalCmd();
  c->Subcommands["listen"] = swarmAddrsListenCmd();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto known = (*api)->Swarm().KnownAddrs(req.Context);
    if (!known) return std::unexpected(known.error());
    addrMap out;
    out.Addrs.emplace();
    for (const auto& [p, addrs] : *known) {
      auto& list = (*out.Addrs)[p.String()];
      for (const auto& a : addrs) list.push_back(a.String());
    }
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<addrMap>(
      [](const cmds::Request&, cmds::Writer& w, const addrMap& m) -> Result<void> {
        if (!m.Addrs) return {};
        // std::map already holds the identities in ascending byte order.
        for (const auto& [id, addrs] : *m.Addrs) {
          std::string block = id + " (" + std::to_string(addrs.size()) + ")\n";
          for (const auto& a : addrs) block += "\t" + a + "\n";
          if (auto r = w.Write(block); !r) return r;
        }
        return {};
      });
  return c;
}

std::shared_ptr<cmds::Command> swarmConnectCmd() {
  auto c = stringListCmd(newCmd("Open connection to a given address.",
                                "\n'ipfs swarm connect' opens a new direct connection to a peer address.\n\n"
                                "The address format is an IPFS multiaddr:\n\n"
                                "ipfs swarm connect /ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ\n"));
  c->Arguments = {addressArg("Address of peer to connect to.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto pis = parseAddresses(req.Context, req.Arguments);
    if (!pis) return std::unexpected(pis.error());
    std::vector<std::string> out;
    for (const auto& pi : *pis) {
      std::string entry = "connect " + pi.ID.String();
      if (auto r = (*api)->Swarm().Connect(req.Context, pi); !r) {
        return platform::Err(entry + " failure: " + r.error().Text());
      }
      out.push_back(entry + " success");
    }
    stringList l;
    if (!out.empty()) l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmDisconnectCmd() {
  auto c = stringListCmd(newCmd("Close connection to a given address.",
                                "\n'ipfs swarm disconnect' closes a connection to a peer address. The address\n"
                                "format is an IPFS multiaddr:\n\n"
                                "ipfs swarm disconnect /ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ\n\n"
                                "The disconnect is not permanent; if ipfs needs to talk to that address later,\n"
                                "it will reconnect.\n"));
  c->Arguments = {addressArg("Address of peer to disconnect from.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto pis = parseAddresses(req.Context, req.Arguments);
    if (!pis) return std::unexpected(pis.error());
    std::vector<std::string> out;
    for (const auto& pi : *pis) {
      auto full = peer::AddrInfoToP2pAddrs(pi);
      if (!full) return std::unexpected(full.error());
      for (const auto& a : *full) {
        std::string entry = "disconnect " + pi.ID.String();
        if (auto r = (*api)->Swarm().Disconnect(req.Context, a); !r) {
          entry += " failure: " + r.error().Text();
        } else {
          entry += " success";
        }
        out.push_back(std::move(entry));
      }
    }
    stringList l;
    if (!out.empty()) l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmFiltersAddCmd() {
  auto c = stringListCmd(newCmd("Add an address filter.",
                                "\n'ipfs swarm filters add' will add an address filter to the daemons swarm.\n"));
  c->Arguments = {addressArg("Multiaddr to filter.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto sw = liveSwarm(req, env);
    if (!sw) return std::unexpected(sw.error());
    if (req.Arguments.empty()) return platform::Err("no filters to add");
    std::vector<std::string> added;
    auto edited = editConfig(env, [&](config::Config& cfg) -> Result<bool> {
      for (const auto& a : req.Arguments) {
        auto n = multiaddr::net::NewMask(a);
        if (!n) return std::unexpected(n.error());
        (*sw)->Filters.AddFilter(*n, multiaddr::net::Action::Deny);
      }
      cfg.Swarm.AddrFilters =
          filtersAdd(cfg.Swarm.AddrFilters.value_or(std::vector<std::string>{}), req.Arguments, added);
      return true;
    });
    if (!edited) return edited;
    stringList l;
    l.Strings = std::move(added);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmFiltersRmCmd() {
  auto c = stringListCmd(newCmd("Remove an address filter.",
                                "\n'ipfs swarm filters rm' will remove an address filter from the daemons swarm.\n"));
  c->Arguments = {addressArg("Multiaddr filter to remove.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto sw = liveSwarm(req, env);
    if (!sw) return std::unexpected(sw.error());
    stringList l;
    auto edited = editConfig(env, [&](config::Config& cfg) -> Result<bool> {
      if (!req.Arguments.empty() && (req.Arguments[0] == "all" || req.Arguments[0] == "*")) {
        for (const auto& n : (*sw)->Filters.FiltersForAction(multiaddr::net::Action::Deny)) {
          (*sw)->Filters.RemoveLiteral(n);
        }
        l.Strings = cfg.Swarm.AddrFilters;
        cfg.Swarm.AddrFilters.reset();
        return true;
      }
      for (const auto& a : req.Arguments) {
        auto n = multiaddr::net::NewMask(a);
        if (!n) return std::unexpected(n.error());
        (*sw)->Filters.RemoveLiteral(*n);
      }
      std::vector<std::string> removed;
      cfg.Swarm.AddrFilters = filtersRemove(
          cfg.Swarm.AddrFilters.value_or(std::vector<std::string>{}), req.Arguments, removed);
      l.Strings = std::move(removed);
      return true;
    });
    if (!edited) return edited;
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

std::shared_ptr<cmds::Command> swarmFiltersCmd() {
  auto c = stringListCmd(newCmd(
      "Manipulate address filters.",
      "\n'ipfs swarm filters' will list out currently applied filters. Its subcommands\n"
      "can be used to add or remove said filters. Filters are specified using the\n"
      "multiaddr-filter format:\n\n"
      "Example:\n\n"
      "    /ip4/192.168.0.0/ipcidr/16\n\n"
      "Where the above is equivalent to the standard CIDR:\n\n"
      "    192.168.0.0/16\n\n"
      "Filters default to those specified under the \"Swarm.AddrFilters\" config key.\n"));
  c->Subcommands["add"] = swarmFiltersAddCmd();
  c->Subcommands["rm"] = swarmFiltersRmCmd();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto sw = liveSwarm(req, env);
    if (!sw) return std::unexpected(sw.error());
    std::vector<std::string> out;
    for (const auto& n : (*sw)->Filters.FiltersForAction(multiaddr::net::Action::Deny)) {
      out.push_back(multiaddr::net::ConvertIPNet(n));
    }
    stringList l;
    if (!out.empty()) l.Strings = std::move(out);
    return cmds::EmitOnce(re, std::move(l));
  };
  return c;
}

}  // namespace

std::shared_ptr<cmds::Command> SwarmCmd() {
  auto c = newCmd("Interact with the swarm.",
                  "\n'ipfs swarm' is a tool to manipulate the network swarm. The swarm is the\n"
                  "component that opens, listens for, and maintains connections to other\n"
                  "ipfs peers in the internet.\n");
  c->Subcommands["addrs"] = swarmAddrsCmd();
  c->Subcommands["connect"] = swarmConnectCmd();
  c->Subcommands["disconnect"] = swarmDisconnectCmd();
  c->Subcommands["filters"] = swarmFiltersCmd();
  c->Subcommands["peers"] = swarmPeersCmd();
  return c;
}

}  // namespace ipfs::core::commands
