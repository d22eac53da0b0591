#include "ipfs/core/commands/p2p.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cidenv.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/p2pfwd/p2pfwd.h"
#include "multiaddr/madns/madns.h"
#include "multiaddr/protocol.h"
#include "p2p/core/host/host.h"
#include "p2p/core/peerstore/peerstore.h"
#include "platform/gotext/strconv.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace peer = p2p::core::peer;
using multiaddr::Multiaddr;

namespace {

const char kNamespace[] = "/x/";

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

const std::string* stringOpt(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  return it == req.Options.end() ? nullptr : it->second.As<std::string>();
}

bool endsInPeer(const Multiaddr& m) {
  auto [_, last] = multiaddr::SplitLast(m);
  return last && last->Protocol().Code == multiaddr::P_P2P;
}

struct Mount {
  std::shared_ptr<node::IpfsNode> node;
  std::shared_ptr<coreapi::CoreAPI> api;
  p2pfwd::P2P* service = nullptr;
};

// The node and its forwarding service, when mounting is switched on and the node is online.
Result<Mount> p2pGetNode(cmds::Request& req, const cmds::Environment& env) {
  auto nd = netenv::GetNode(env);
  if (!nd) return std::unexpected(nd.error());
  auto cfg = (*nd)->Repo->Config();
  if (!cfg) return std::unexpected(cfg.error());
  if (!(*cfg)->Experimental.Libp2pStreamMounting) return platform::Err("libp2p stream mounting not enabled");
  if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
  auto api = netenv::GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  if (!(*api)->net.P2P || !(*api)->net.Host) return platform::Err(ErrNotOnline());
  return Mount{*nd, *api, (*api)->net.P2P.get()};
}

Result<void> checkNamespace(const cmds::Request& req, const std::string& proto) {
  if (!flag(req, "allow-custom-protocol") && proto.rfind(kNamespace, 0) != 0) {
    return platform::Err("protocol name must be within '/x/' namespace");
  }
  return {};
}

std::shared_ptr<cmds::Command> newCmd(std::string tagline, std::string shortDesc = "") {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(shortDesc);
  return c;
}

cmds::Option allowCustom() { return cmds::BoolOption({"allow-custom-protocol", "Don't require /x/ prefix"}); }

std::shared_ptr<cmds::Command> forwardCmd() {
  auto c = newCmd("Forward connections to libp2p service",
                  "\nForward connections made to <listen-address> to <target-address>.\n\n"
                  "<protocol> specifies the libp2p protocol name to use for libp2p\n"
                  "connections and/or handlers. It must be prefixed with '/x/'.\n\n"
                  "Example:\n"
                  "  ipfs p2p forward /x/myproto /ip4/127.0.0.1/tcp/4567 /p2p/QmPeer\n"
                  "    - Forward connections to 127.0.0.1:4567 to '/x/myproto' service on /p2p/QmPeer\n");
  c->Arguments = {cmds::StringArg("protocol", true, false, "Protocol name."),
                  cmds::StringArg("listen-address", true, false, "Listening endpoint."),
                  cmds::StringArg("target-address", true, false, "Target endpoint.")};
  c->Options = {allowCustom()};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    const std::string& proto = req.Arguments.at(0);
    auto listen = multiaddr::NewMultiaddr(req.Arguments.at(1));
    if (!listen) return std::unexpected(listen.error());
    auto target = parseIpfsAddr(req.Arguments.at(2));
    if (!target) return std::unexpected(target.error());
    if (auto r = checkNamespace(req, proto); !r) return r;
    if (!target->Addrs.empty()) {
      m->api->net.Host->Peerstore().AddAddrs(target->ID, target->Addrs, p2p::core::peerstore::TempAddrTTL);
    }
    auto l = m->service->ForwardLocal(target->ID, proto, *listen);
    if (!l) return std::unexpected(l.error());
    return {};
  };
  return c;
}

std::shared_ptr<cmds::Command> listenCmd() {
  auto c = newCmd("Create libp2p service",
                  "\nCreate libp2p service and forward connections made to <target-address>.\n\n"
                  "<protocol> specifies the libp2p handler name. It must be prefixed with '/x/'.\n\n"
                  "Example:\n"
                  "  ipfs p2p listen /x/ssh /ip4/127.0.0.1/tcp/22\n"
                  "    - Forward connections to 'ssh' libp2p service to 127.0.0.1:22\n");
  c->Arguments = {cmds::StringArg("protocol", true, false, "Protocol name."),
                  cmds::StringArg("target-address", true, false, "Target endpoint.")};
  c->Options = {allowCustom(),
                cmds::BoolOption({"report-peer-id", "r", "Send remote base58 peerid to target when a new connection is established"})};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    const std::string& proto = req.Arguments.at(0);
    auto target = multiaddr::NewMultiaddr(req.Arguments.at(1));
    if (!target) return std::unexpected(target.error());
    if (auto r = checkPort(*target); !r) return r;
    if (auto r = checkNamespace(req, proto); !r) return r;
    auto l = m->service->ForwardRemote(proto, *target, flag(req, "report-peer-id"));
    if (!l) return std::unexpected(l.error());
    return {};
  };
  return c;
}

// Rows of cells; with headers, `header` before every row (as the listing has always done).
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header,
                  bool headers) {
  if (rows.empty()) return "";
  std::vector<std::vector<std::string>> all;
  for (const auto& r : rows) {
    if (headers) all.push_back(header);
    all.push_back(r);
  }
  return AlignColumns(all, 1);
}

std::shared_ptr<cmds::Command> lsCmd() {
  auto c = newCmd("List active p2p listeners.");
  c->Options = {cmds::BoolOption({"headers", "v", "Print table headers (Protocol, Listen, Target)."})};
  c->Type = cmds::ValueType::Of<P2PLsOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    P2PLsOutput out;
    for (const auto* reg : {&m->service->ListenersLocal, &m->service->ListenersP2P}) {
      for (const auto& l : reg->List()) {
        out.Listeners.push_back({l->Protocol(), l->ListenAddress().String(), l->TargetAddress().String()});
      }
    }
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<P2PLsOutput>(
      [](const cmds::Request& req, cmds::Writer& w, const P2PLsOutput& o) -> Result<void> {
        std::vector<std::vector<std::string>> rows;
        for (const auto& l : o.Listeners) rows.push_back({l.Protocol, l.ListenAddress, l.TargetAddress});
        return w.Write(table(rows, {"Protocol", "Listen Address", "Target Address"}, flag(req, "headers")));
      });
  return c;
}

std::shared_ptr<cmds::Command> closeCmd() {
  auto c = newCmd("Stop listening for new connections to forward.");
  c->Options = {cmds::BoolOption({"all", "a", "Close all listeners."}),
                cmds::StringOption({"protocol", "p", "Match protocol name"}),
                cmds::StringOption({"listen-address", "l", "Match listen address"}),
                cmds::StringOption({"target-address", "t", "Match target address"})};
  c->Type = cmds::ValueType::Of<int>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    const bool all = flag(req, "all");
    const std::string* proto = stringOpt(req, "protocol");
    const std::string* ltext = stringOpt(req, "listen-address");
    const std::string* ttext = stringOpt(req, "target-address");
    std::optional<Multiaddr> laddr, taddr;
    if (ltext) {
      auto a = multiaddr::NewMultiaddr(*ltext);
      if (!a) return std::unexpected(a.error());
      laddr = *a;
    }
    if (ttext) {
      auto a = multiaddr::NewMultiaddr(*ttext);
      if (!a) return std::unexpected(a.error());
      taddr = *a;
    }
    const bool criteria = proto || laddr || taddr;
    if (!all && !criteria) return platform::Err("no matching options given");
    if (all && criteria) return platform::Err("can't combine --all with other matching options");
    auto match = [&](const p2pfwd::Listener& l) {
      if (all) return true;
      if (proto && l.Protocol() != *proto) return false;
      if (laddr && !l.ListenAddress().Equal(*laddr)) return false;
      if (taddr && !l.TargetAddress().Equal(*taddr)) return false;
      return true;
    };
    int n = m->service->ListenersLocal.Close(match);
    n += m->service->ListenersP2P.Close(match);
    return cmds::EmitOnce(re, n);
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<int>(
      [](const cmds::Request&, cmds::Writer& w, const int& n) -> Result<void> {
        return w.Write("Closed " + std::to_string(n) + " stream(s)\n");
      });
  return c;
}

std::shared_ptr<cmds::Command> streamLsCmd() {
  auto c = newCmd("List active p2p streams.");
  c->Options = {cmds::BoolOption({"headers", "v", "Print table headers (ID, Protocol, Local, Remote)."})};
  c->Type = cmds::ValueType::Of<P2PStreamsOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    P2PStreamsOutput out;
    for (const auto& s : m->service->Streams.List()) {
      out.Streams.push_back({std::to_string(s->id), s->Protocol, s->OriginAddr.String(), s->TargetAddr.String()});
    }
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<P2PStreamsOutput>(
      [](const cmds::Request& req, cmds::Writer& w, const P2PStreamsOutput& o) -> Result<void> {
        std::vector<std::vector<std::string>> rows;
        for (const auto& s : o.Streams) rows.push_back({s.HandlerID, s.Protocol, s.OriginAddress, s.TargetAddress});
        return w.Write(table(rows, {"ID", "Protocol", "Origin", "Target"}, flag(req, "headers")));
      });
  return c;
}

std::shared_ptr<cmds::Command> streamCloseCmd() {
  auto c = newCmd("Close active p2p stream.");
  c->Arguments = {cmds::StringArg("id", false, false, "Stream identifier")};
  c->Options = {cmds::BoolOption({"all", "a", "Close all streams."})};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto m = p2pGetNode(req, env);
    if (!m) return std::unexpected(m.error());
    const bool all = flag(req, "all");
    std::vector<p2pfwd::StreamPtr> todo;
    if (all) {
      todo = m->service->Streams.List();
    } else {
      if (req.Arguments.empty()) return platform::Err("no id specified");
      auto id = platform::gotext::ParseUint(req.Arguments[0], 10, 64);
      if (!id) return std::unexpected(id.error());
      if (auto s = m->service->Streams.Find(*id)) todo.push_back(s);
    }
    for (auto& s : todo) s->Reset();
    return {};
  };
  return c;
}

}  // namespace

Result<peer::AddrInfo> parseIpfsAddr(std::string_view text) {
  auto m = multiaddr::NewMultiaddr(text);
  if (!m) return std::unexpected(m.error());
  if (endsInPeer(*m)) {
    auto [transport, id] = peer::SplitAddr(*m);
    peer::AddrInfo pi{id, {}};
    if (transport) pi.Addrs.push_back(*transport);
    return pi;
  }
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), std::chrono::seconds(10));
  auto addrs = multiaddr::madns::DefaultResolver().Resolve(ctx, *m);
  cancel();
  if (!addrs) return std::unexpected(addrs.error());
  const std::string failed = "fail to resolve the multiaddr:" + m->String();
  if (addrs->empty()) return platform::Err(failed);
  std::optional<peer::AddrInfo> pi;
  for (const auto& a : *addrs) {
    if (!endsInPeer(a)) continue;
    auto [transport, id] = peer::SplitAddr(a);
    if (!pi) {
      pi = peer::AddrInfo{id, {}};
    } else if (pi->ID != id) {
      return platform::Err("ambiguous multiaddr " + m->String() + " could refer to " + pi->ID.String() +
                           " or " + id.String());
    }
    if (transport) pi->Addrs.push_back(*transport);
  }
  if (!pi) return platform::Err(failed);
  return *pi;
}

Result<void> checkPort(const Multiaddr& target) {
  auto port = target.ValueForProtocol(multiaddr::ProtocolWithName("tcp").Code);
  if (!port) port = target.ValueForProtocol(multiaddr::ProtocolWithName("udp").Code);
  if (!port) return platform::Err("address does not contain tcp or udp protocol");
  auto n = platform::gotext::ParseUint(*port, 10, 64);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return platform::Err("port can not be 0");
  return {};
}

std::shared_ptr<cmds::Command> P2PCmd() {
  auto c = newCmd("Libp2p stream mounting.",
                  "\nCreate and use tunnels to remote peers over libp2p\n\n"
                  "Note: this command is experimental and subject to change as usecases and APIs\n"
                  "are refined");
  auto stream = newCmd("P2P stream management.", "\nCreate and manage p2p streams\n");
  stream->Subcommands["ls"] = streamLsCmd();
  stream->Subcommands["close"] = streamCloseCmd();
  c->Subcommands["stream"] = stream;
  c->Subcommands["forward"] = forwardCmd();
  c->Subcommands["listen"] = listenCmd();
  c->Subcommands["close"] = closeCmd();
  c->Subcommands["ls"] = lsCmd();
  return c;
}

}  // namespace ipfs::core::commands
