#include "ipfs/core/commands/bitswap.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ipfs/bitswap/bitswap.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/netenv.h"
#include "platform/json/node.h"
#include "platform/json/writer.h"

namespace ipfs::core::commands {

namespace peer = p2p::core::peer;
using platform::cid::Cid;

namespace {

std::string demangled(const std::type_info& t) {
  int status = 0;
  char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : t.name();
  std::free(s);
  return "*" + out;
}

std::vector<CidLink> refs(const std::vector<Cid>& cs) {
  std::vector<CidLink> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(CidLink{c});
  return out;
}

// The node's block exchange when it is the bitswap engine. `clientOffline`: refuse an offline
// node with a client error rather than a normal one.
Result<std::shared_ptr<bitswap::Bitswap>> engine(const cmds::Environment& env, bool clientOffline,
                                                 std::shared_ptr<node::IpfsNode>* nodeOut = nullptr) {
  auto nd = netenv::GetNode(env);
  if (!nd) return std::unexpected(nd.error());
  if (!(*nd)->IsOnline) {
    if (clientOffline) return std::unexpected(cmds::ClientError(ErrNotOnline().Text()));
    return platform::Err(ErrNotOnline());
  }
  auto bs = std::dynamic_pointer_cast<bitswap::Bitswap>((*nd)->Exchange);
  if (!bs) {
    const auto& ex = (*nd)->Exchange;
    return platform::Err("expected type *bitswap.Bitswap, got " +
                         (ex ? demangled(typeid(*ex)) : std::string("<nil>")));
  }
  if (nodeOut) *nodeOut = *nd;
  return bs;
}

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::shared_ptr<cmds::Command> wantlistCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show blocks currently on the wantlist.";
  c->Helptext.ShortDescription = "\nPrint out all blocks currently on the bitswap wantlist for the local peer.";
  c->Options = {cmds::StringOption({"peer", "p", "Specify which peer to show wantlist for. Default: self."})};
  c->Type = cmds::ValueType::Of<KeyList>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    std::shared_ptr<node::IpfsNode> nd;
    auto bs = engine(env, false, &nd);
    if (!bs) return std::unexpected(bs.error());
    KeyList out;
    auto it = req.Options.find("peer");
    const std::string* text = it == req.Options.end() ? nullptr : it->second.As<std::string>();
    std::optional<peer::ID> other;
    if (text) {
      auto id = peer::Decode(*text);
      if (!id) return std::unexpected(id.error());
      if (*id != nd->Identity) other = *id;
    }
    if (other) {
      auto ks = (*bs)->WantlistForPeer(*other);
      if (!ks.empty()) out.Keys = refs(ks);
    } else {
      out.Keys = refs((*bs)->GetWantlist());
    }
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<KeyList>(
      [](const cmds::Request& req, cmds::Writer& w, const KeyList& l) -> Result<void> {
        auto enc = cmdenv::getCidBase(req, false);
        if (!enc) return std::unexpected(enc.error());
        std::vector<Cid> cs;
        for (const auto& r : l.Keys.value_or(std::vector<CidLink>{})) cs.push_back(r.cid);
        std::sort(cs.begin(), cs.end(), [](const Cid& a, const Cid& b) { return a.ToBytes() < b.ToBytes(); });
        for (const auto& k : cs) {
          if (auto r = w.Write(enc->Encode(k) + "\n"); !r) return r;
        }
        return {};
      });
  return c;
}

std::shared_ptr<cmds::Command> ledgerCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show the current ledger for a peer.";
  c->Helptext.ShortDescription =
      "\nThe Bitswap decision engine tracks the number of bytes exchanged between IPFS\n"
      "nodes, and stores this information as a collection of ledgers. This command\n"
      "prints the ledger associated with a given peer.\n";
  c->Arguments = {cmds::StringArg("peer", true, false, "The PeerID (B58) of the ledger to inspect.")};
  c->Type = cmds::ValueType::Of<bitswapReceipt>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto bs = engine(env, false);
    if (!bs) return std::unexpected(bs.error());
    auto id = peer::Decode(req.Arguments.at(0));
    if (!id) return std::unexpected(id.error());
    auto r = (*bs)->LedgerForPeer(*id);
    return cmds::EmitOnce(re, bitswapReceipt{r.Peer, r.Value, r.Sent, r.Recv, r.Exchanged});
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<bitswapReceipt>(
      [](const cmds::Request&, cmds::Writer& w, const bitswapReceipt& r) -> Result<void> {
        char value[64];
        std::snprintf(value, sizeof value, "%f", r.Value);
        return w.Write("Ledger for " + r.Peer + "\nDebt ratio:\t" + value + "\nExchanges:\t" +
                       std::to_string(r.Exchanged) + "\nBytes sent:\t" + std::to_string(r.Sent) +
                       "\nBytes received:\t" + std::to_string(r.Recv) + "\n\n");
      });
  return c;
}

std::shared_ptr<cmds::Command> reprovideCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Trigger reprovider.";
  c->Helptext.ShortDescription = "\nTrigger reprovider to announce our data to network.\n";
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter&, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    if (!(*nd)->Provider) return platform::Err("reprovider is not available");
    return (*nd)->Provider->Reprovide(req.Context);
  };
  return c;
}

std::shared_ptr<cmds::Command> newBitswapStatCmd();

}  // namespace

std::shared_ptr<cmds::Command> bitswapStatCmd() {
  // `stats bitswap` is this very record: both paths share it.
  static const auto* shared = new std::shared_ptr<cmds::Command>(newBitswapStatCmd());
  return *shared;
}

namespace {
std::shared_ptr<cmds::Command> newBitswapStatCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Show some diagnostic information on the bitswap agent.";
  c->Options = {cmds::BoolOption({"verbose", "v", "Print extra information"}).WithDefault(false),
                cmds::BoolOption({"human", "Print sizes in human readable format (e.g., 1K 234M 2G)"}).WithDefault(false)};
  c->Type = cmds::ValueType::Of<bitswapStat>();
  c->Run = [](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto bs = engine(env, true);
    if (!bs) return std::unexpected(bs.error());
    auto st = (*bs)->Stat();
    if (!st) return std::unexpected(st.error());
    bitswapStat out;
    out.ProvideBufLen = st->ProvideBufLen;
    out.Wantlist = refs(st->Wantlist);
    out.Peers = st->Peers;
    std::sort(out.Peers.begin(), out.Peers.end());
    out.BlocksReceived = st->BlocksReceived;
    out.DataReceived = st->DataReceived;
    out.BlocksSent = st->BlocksSent;
    out.DataSent = st->DataSent;
    out.DupBlksReceived = st->DupBlksReceived;
    out.DupDataReceived = st->DupDataReceived;
    out.MessagesReceived = st->MessagesReceived;
    return cmds::EmitOnce(re, std::move(out));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<bitswapStat>(
      [](const cmds::Request& req, cmds::Writer& w, const bitswapStat& s) -> Result<void> {
        auto enc = cmdenv::getCidBase(req, false);
        if (!enc) return std::unexpected(enc.error());
        const bool verbose = flag(req, "verbose"), human = flag(req, "human");
        auto size = [&](uint64_t n) { return human ? HumanBytes(n) : std::to_string(n); };
        std::string t = "bitswap status\n";
        t += "\tprovides buffer: " + std::to_string(s.ProvideBufLen) + " / " +
             std::to_string(bitswap::HasBlockBufferSize) + "\n";
        t += "\tblocks received: " + std::to_string(s.BlocksReceived) + "\n";
        t += "\tblocks sent: " + std::to_string(s.BlocksSent) + "\n";
        t += "\tdata received: " + size(s.DataReceived) + "\n";
        t += "\tdata sent: " + size(s.DataSent) + "\n";
        t += "\tdup blocks received: " + std::to_string(s.DupBlksReceived) + "\n";
        t += "\tdup data received: " + size(s.DupDataReceived) + "\n";
        const auto wl = s.Wantlist.value_or(std::vector<CidLink>{});
        t += "\twantlist [" + std::to_string(wl.size()) + " keys]\n";
        for (const auto& k : wl) t += "\t\t" + enc->Encode(k.cid) + "\n";
        t += "\tpartners [" + std::to_string(s.Peers.size()) + "]\n";
        if (verbose) {
          for (const auto& p : s.Peers) t += "\t\t" + p + "\n";
        }
        return w.Write(t);
      });
  return c;
}
}  // namespace

std::shared_ptr<cmds::Command> BitswapCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Interact with the bitswap agent.";
  c->Subcommands["stat"] = bitswapStatCmd();
  c->Subcommands["wantlist"] = wantlistCmd();
  c->Subcommands["ledger"] = ledgerCmd();
  c->Subcommands["reprovide"] = reprovideCmd();
  return c;
}

}  // namespace ipfs::core::commands
