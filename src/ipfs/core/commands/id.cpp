#include "ipfs/core/commands/id.h"

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/request.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/node/libp2p/libp2p.h"
#include "p2p/core/crypto/key.h"
#include "p2p/core/host/host.h"
#include "p2p/core/routing/routing.h"
#include "platform/encoding/base64.h"

namespace ipfs::core::commands {

using platform::Err;
using platform::Result;

const char* const kOfflineIdErrorMessage =
    "'ipfs id' currently cannot query information on remote\n"
    "peers without a running daemon; we are working to fix this.\n"
    "In the meantime, if you want to query remote peers using 'ipfs id',\n"
    "please run the daemon:\n\n"
    "    ipfs daemon &\n"
    "    ipfs id QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ\n";

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

Result<IdOutput> printSelf(const node::IpfsNode& n) {
  IdOutput out;
  out.ID = n.Identity.String();
  if (n.PrivateKey) {
    auto pk = p2p::core::crypto::MarshalPublicKey(*n.PrivateKey->GetPublic());
    if (!pk) return std::unexpected(pk.error());
    out.PublicKey = platform::encoding::Base64Encode(*pk);
  }
  if (n.PeerHostP2P || n.PeerHost) {
    std::vector<multiaddr::Multiaddr> addrs;
    if (n.PeerHostP2P) {
      addrs = n.PeerHostP2P->Addrs();
    } else if (const auto* h = dynamic_cast<const p2p::core::host::Host*>(n.PeerHost.get())) {
      addrs = h->Addrs();
    }
    auto pc = multiaddr::NewMultiaddr("/p2p/" + out.ID);
    if (!pc) return std::unexpected(pc.error());
    if (addrs.empty()) out.Addresses.push_back(pc->String());
    for (const auto& a : addrs) out.Addresses.push_back(a.Encapsulate(*pc).String());
  }
  out.ProtocolVersion = "ipfs/0.1.0";
  out.AgentVersion = node::libp2p::UserAgentText();
  return out;
}

Result<IdOutput> printPeer(p2p::core::peerstore::Peerstore& ps, const p2p::core::peer::ID& p) {
  if (p.empty()) return Err("attempted to print nil peer");
  IdOutput out;
  out.ID = p.String();
  if (auto pub = ps.PubKey(p)) {
    auto pk = p2p::core::crypto::MarshalPublicKey(*pub);
    if (!pk) return std::unexpected(pk.error());
    out.PublicKey = platform::encoding::Base64Encode(*pk);
  }
  for (const auto& a : ps.Addrs(p)) out.Addresses.push_back(a.String());
  auto text = [&](const char* key) -> std::string {
    auto v = ps.Get(p, key);
    if (!v) return "";
    const auto* s = std::any_cast<std::string>(&*v);
    return s ? *s : "";
  };
  out.ProtocolVersion = text("ProtocolVersion");
  out.AgentVersion = text("AgentVersion");
  return out;
}

std::string idText(const IdOutput& out, const std::string* format) {
  if (format) {
    std::string s = *format;
    std::string addrs;
    for (size_t i = 0; i < out.Addresses.size(); ++i) addrs += (i ? "\n" : "") + out.Addresses[i];
    replaceAll(s, "<id>", out.ID);
    replaceAll(s, "<aver>", out.AgentVersion);
    replaceAll(s, "<pver>", out.ProtocolVersion);
    replaceAll(s, "<pubkey>", out.PublicKey);
    replaceAll(s, "<addrs>", addrs);
    replaceAll(s, "\\n", "\n");
    replaceAll(s, "\\t", "\t");
    return s;
  }
  auto json = platform::json::MarshalIndent(out, "", "\t");
  return (json ? *json : "null") + "\n\n";
}

std::shared_ptr<cmds::Command> IDCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show ipfs node id info.";
  c->Helptext.ShortDescription =
      "\nPrints out information about the specified peer.\n"
      "If no peer is specified, prints out information for local peers.\n\n"
      "'ipfs id' supports the format option for output with the following keys:\n"
      "<id> : The peers id.\n"
      "<aver>: Agent version.\n"
      "<pver>: Protocol version.\n"
      "<pubkey>: Public key.\n"
      "<addrs>: Addresses (newline delimited).\n\n"
      "EXAMPLE:\n\n"
      "    ipfs id Qmece2RkXhsKe5CRooNisBTh4SK119KrXXGmoK6V3kb8aH -f=\"<addrs>\\n\"\n";
  c->Arguments = {cmds::StringArg("peerid", false, false, "Peer.ID of node to look up.")};
  c->Options = {cmds::StringOption({"format", "f", "Optional output format."})};
  c->Type = cmds::ValueType::Of<IdOutput>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto n = cmdenv::GetNode(env);
    if (!n) return std::unexpected(n.error());
    p2p::core::peer::ID id = (*n)->Identity;
    if (!req.Arguments.empty()) {
      auto d = p2p::core::peer::Decode(req.Arguments[0]);
      if (!d) return Err("invalid peer id");
      id = *d;
    }
    if (id == (*n)->Identity) {
      auto out = printSelf(**n);
      if (!out) return std::unexpected(out.error());
      return cmds::EmitOnce(re, std::move(*out));
    }
    if (!(*n)->IsOnline) return Err(kOfflineIdErrorMessage);
    p2p::core::routing::PeerRouting* router = (*n)->ContentRouter.get();
    if (!router) router = dynamic_cast<p2p::core::routing::PeerRouting*>((*n)->Routing.get());
    if (!router) return Err(kOfflineIdErrorMessage);
    auto found = router->FindPeer(req.Context, id);
    if (!found) {
      if (found.error().Text() == "failed to find any peer in table") return Err(kOfflineIdErrorMessage);
      return std::unexpected(found.error());
    }
    if (!(*n)->Peerstore) return Err(kOfflineIdErrorMessage);
    auto out = printPeer(*(*n)->Peerstore, found->ID);
    if (!out) return std::unexpected(out.error());
    return cmds::EmitOnce(re, std::move(*out));
  };
  c->Encoders["text"] = cmds::MakeTypedEncoder<IdOutput>(
      [](const cmds::Request& req, cmds::Writer& w, const IdOutput& out) {
        const std::string* format = nullptr;
        if (auto it = req.Options.find("format"); it != req.Options.end()) {
          format = it->second.As<std::string>();
        }
        return w.Write(idText(out, format));
      });
  return c;
}

}  // namespace ipfs::core::commands
