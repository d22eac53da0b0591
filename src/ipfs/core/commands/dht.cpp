#include "ipfs/core/commands/dht.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cmdenv/cmdenv.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/core/commands/root.h"
#include "ipfs/core/coreapi/dht.h"
#include "ipfs/files/files.h"
#include "p2p/core/host/host.h"
#include "p2p/kaddht/dht.h"
#include "p2p/kaddht/pb/dht.h"
#include "p2p/kaddht/providers/providers.h"
#include "platform/blockstore/blockservice.h"
#include "platform/concurrency/thread.h"
#include "platform/encoding/base58.h"
#include "platform/encoding/base64.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace peer = p2p::core::peer;
namespace routing = p2p::core::routing;
using platform::cid::Cid;
using routing::QueryEvent;

size_t MaxDhtValueSize() { return p2p::kaddht::pb::MaxMessageSize; }

int MaxProvidersAsked() { return int(p2p::kaddht::providers::MaxProvidersPerKey); }

Result<std::string> escapeDhtKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1) {
    auto b = platform::encoding::Base58Decode(key);
    if (!b) return std::unexpected(b.error());
    return std::string(b->begin(), b->end());
  }
  if (parts.size() == 3) {
    auto b = platform::encoding::Base58Decode(parts[2]);
    if (!b) return std::unexpected(b.error());
    return std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(b->begin(), b->end());
  }
  return platform::Err("invalid key");
}

namespace {

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

void publish(const cc::Context& ctx, QueryEvent ev) {
  routing::PublishQueryEvent(ctx, std::make_shared<const QueryEvent>(std::move(ev)));
}

QueryEvent failure(const platform::Error& e) {
  QueryEvent ev;
  ev.Type = routing::QueryError;
  ev.Extra = e.Text();
  return ev;
}

// Runs `op` beside the request under a context registered for query events and emits every
// event published on it, in order, until the context ends. `op` records its own failure; the
// pump returns it when `keepErr` is set. When an emission fails, the operation is cancelled
// and waited for before the failure is returned.
Result<void> pump(cmds::Request& req, cmds::ResponseEmitter& re,
                  std::function<Result<void>(const cc::Context&)> op, bool keepErr) {
  auto [cctx, cancel] = cc::WithCancel(req.Context);
  auto [ectx, events] = routing::RegisterForQueryEvents(cctx);
  Result<void> opResult;
  cc::Thread task("dht-query", [&, ectx = ectx, cancel = cancel] {
    opResult = op(ectx);
    cancel();
  });
  Result<void> emitted;
  while (true) {
    auto got = events.Recv();
    if (!got.ok) break;
    if (auto r = re.Emit(dhtEvent{*got.value}); !r) {
      emitted = r;
      cancel();
      break;
    }
  }
  task.Join();
  cancel();
  if (!emitted) return emitted;
  return keepErr ? opResult : Result<void>{};
}

std::string timePrefix() {
  struct timeval tv{};
  ::gettimeofday(&tv, nullptr);
  struct tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                int(tv.tv_usec / 1000));
  return buf;
}

using PrintFunc = std::function<Result<void>(const QueryEvent&, cmds::Writer&, bool verbose)>;

Result<void> printEvent(const QueryEvent& ev, cmds::Writer& w, bool verbose,
                        const std::map<int, PrintFunc>& overrides) {
  if (verbose) {
    if (auto r = w.Write(timePrefix()); !r) return r;
  }
  if (auto it = overrides.find(int(ev.Type)); it != overrides.end()) return it->second(ev, w, verbose);
  if (!verbose && ev.Type != routing::Value) return {};
  switch (ev.Type) {
    case routing::SendingQuery:
      return w.Write("* querying " + ev.ID.String() + "\n");
    case routing::PeerResponse: {
      std::string t = "* " + ev.ID.String() + " says use ";
      for (const auto& r : ev.Responses.value_or(std::vector<std::shared_ptr<peer::AddrInfo>>{})) {
        if (r) t += r->ID.String() + " ";
      }
      return w.Write(t + "\n");
    }
    case routing::FinalPeer:
      return {};
    case routing::QueryError:
      return w.Write("error: " + ev.Extra + "\n");
    case routing::Value:
      return verbose ? w.Write("got value: '" + ev.Extra + "'\n") : w.Write(ev.Extra);
    case routing::AddingPeer:
      return w.Write("adding peer to query: " + ev.ID.String() + "\n");
    case routing::DialingPeer:
      return w.Write("dialing peer: " + ev.ID.String() + "\n");
    default:
      return w.Write("unrecognized event type: " + std::to_string(int(ev.Type)) + "\n");
  }
}

cmds::EncoderFunc eventEncoder(std::map<int, PrintFunc> overrides) {
  return cmds::MakeTypedEncoder<dhtEvent>(
      [overrides = std::move(overrides)](const cmds::Request& req, cmds::Writer& w,
                                         const dhtEvent& e) -> Result<void> {
        return printEvent(e.ev, w, flag(req, "verbose"), overrides);
      });
}

const std::shared_ptr<peer::AddrInfo>* firstResponse(const QueryEvent& ev) {
  if (!ev.Responses || ev.Responses->empty() || !ev.Responses->front()) return nullptr;
  return &ev.Responses->front();
}

PrintFunc closestPeer(const char* label) {
  return [label](const QueryEvent& ev, cmds::Writer& w, bool verbose) -> Result<void> {
    if (!verbose) return {};
    return w.Write(std::string(label) + ev.ID.String() + "\n");
  };
}

std::shared_ptr<cmds::Command> newDhtCmd(std::string tagline, std::string shortDesc) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = std::move(tagline);
  c->Helptext.ShortDescription = std::move(shortDesc);
  c->Options = {cmds::BoolOption({"verbose", "v", "Print extra information."}).WithDefault(false)};
  c->Type = cmds::ValueType::Of<dhtEvent>();
  return c;
}

// The node's routing, for an online node.
Result<std::shared_ptr<routing::Routing>> onlineRouting(cmds::Request& req, const cmds::Environment& env,
                                                        std::shared_ptr<node::IpfsNode>* nodeOut = nullptr,
                                                        std::shared_ptr<coreapi::CoreAPI>* apiOut = nullptr) {
  auto nd = netenv::GetNode(env);
  if (!nd) return std::unexpected(nd.error());
  if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
  auto api = netenv::GetApi(env, req);
  if (!api) return std::unexpected(api.error());
  if (!(*api)->net.Routing) return platform::Err(coreapi::ErrOfflineRouting());
  if (nodeOut) *nodeOut = *nd;
  if (apiOut) *apiOut = *api;
  return (*api)->net.Routing;
}

Result<void> provideKeys(const cc::Context& ctx, routing::Routing& r, const std::vector<Cid>& cids) {
  for (const auto& c : cids) {
    if (auto e = r.Provide(ctx, c, true); !e) return e;
  }
  return {};
}

Result<void> provideKeysRec(const cc::Context& ctx, routing::Routing& r, platform::blockstore::DAGService& dag,
                            const std::vector<Cid>& roots) {
  std::set<Cid> provided;
  for (const auto& root : roots) {
    std::set<Cid> seen;
    std::vector<Cid> stack{root};
    while (!stack.empty()) {
      if (auto e = ctx.Err()) return std::unexpected(*e);
      Cid c = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(c).second) continue;
      auto n = dag.Get(ctx, c);
      if (!n) return std::unexpected(n.error());
      for (const auto& l : (*n)->Links()) {
        if (!seen.count(l.Cid)) stack.push_back(l.Cid);
      }
    }
    for (const auto& c : seen) {
      if (provided.count(c)) continue;
      if (auto e = r.Provide(ctx, c, true); !e) return e;
      provided.insert(c);
    }
  }
  return {};
}

std::shared_ptr<cmds::Command> queryCmd() {
  auto c = newDhtCmd("Find the closest Peer IDs to a given Peer ID by querying the DHT.",
                     "Outputs a list of newline-delimited Peer IDs.");
  c->Arguments = {cmds::StringArg("peerID", true, true, "The peerID to run the query against.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto dht = (*api)->net.DHT;
    if (!dht) dht = std::dynamic_pointer_cast<p2p::kaddht::IpfsDHT>((*api)->net.Routing);
    if (!dht) return platform::Err(ErrNotDHT());
    auto id = peer::Decode(req.Arguments.at(0));
    if (!id) return std::unexpected(cmds::ClientError("invalid peer ID"));
    return pump(req, re, [dht, key = id->raw()](const cc::Context& ctx) -> Result<void> {
      auto closest = dht->GetClosestPeers(ctx, key);
      if (!closest) {
        publish(ctx, failure(closest.error()));
        return {};
      }
      for (const auto& p : *closest) {
        QueryEvent ev;
        ev.Type = routing::FinalPeer;
        ev.ID = p;
        publish(ctx, std::move(ev));
      }
      return {};
    }, false);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder(
      {{routing::PeerResponse, [](const QueryEvent& ev, cmds::Writer& w, bool) -> Result<void> {
          for (const auto& r : ev.Responses.value_or(std::vector<std::shared_ptr<peer::AddrInfo>>{})) {
            if (!r) continue;
            if (auto e = w.Write(r->ID.String() + "\n"); !e) return e;
          }
          return {};
        }}});
  return c;
}

// The CID of a findprovs argument: a bare CID, or the part after the first "/ipfs/".
Result<Cid> cidOfArg(std::string_view arg) {
  constexpr std::string_view kIpfs = "/ipfs/";
  if (auto at = arg.find(kIpfs); at != std::string_view::npos) {
    arg = arg.substr(at + kIpfs.size());
    if (auto next = arg.find(kIpfs); next != std::string_view::npos) arg = arg.substr(0, next);
  }
  return platform::cid::Decode(arg);
}

std::shared_ptr<cmds::Command> findProvsCmd() {
  auto c = newDhtCmd("Find peers that can provide a specific value, given a key.",
                     "Outputs a list of newline-delimited provider Peer IDs.");
  c->Arguments = {cmds::StringArg("key", true, true, "The key to find providers for.")};
  c->Options.push_back(cmds::IntOption({"num-providers", "n", "The number of providers to find."}).WithDefault(20));
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    int num = 20;
    if (auto it = req.Options.find("num-providers"); it != req.Options.end()) {
      if (const int* n = it->second.As<int>()) num = *n;
    }
    if (num < 1) return platform::Err("number of providers must be greater than 0");
    // The routing sets room aside for as many providers as it is asked for before it finds any,
    // so a caller's count must not be able to claim the node's memory.
    if (num > MaxProvidersAsked()) {
      return platform::Err("number of providers must be at most " + std::to_string(MaxProvidersAsked()));
    }
    auto cid = cidOfArg(req.Arguments.at(0));
    if (!cid) return std::unexpected(cid.error());
    auto r = onlineRouting(req, env);
    if (!r) return std::unexpected(r.error());
    return pump(req, re, [rt = *r, cid = *cid, num](const cc::Context& ctx) -> Result<void> {
      auto provs = rt->FindProvidersAsync(ctx, cid, num);
      while (true) {
        auto got = provs.Recv();
        if (!got.ok) break;
        QueryEvent ev;
        ev.Type = routing::Provider;
        ev.Responses = std::vector<std::shared_ptr<peer::AddrInfo>>{std::make_shared<peer::AddrInfo>(got.value)};
        publish(ctx, std::move(ev));
      }
      return {};
    }, false);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder(
      {{routing::FinalPeer, closestPeer("* closest peer ")},
       {routing::Provider, [](const QueryEvent& ev, cmds::Writer& w, bool verbose) -> Result<void> {
          const auto* first = firstResponse(ev);
          if (!first) return {};
          std::string t = (verbose ? "provider: " : "") + (*first)->ID.String() + "\n";
          if (verbose) {
            for (const auto& a : (*first)->Addrs) t += "\t" + a.String() + "\n";
          }
          return w.Write(t);
        }}});
  return c;
}

std::shared_ptr<cmds::Command> findPeerCmd() {
  auto c = newDhtCmd("Find the multiaddresses associated with a Peer ID.",
                     "Outputs a list of newline-delimited multiaddresses.");
  c->Arguments = {cmds::StringArg("peerID", true, true, "The ID of the peer to search for.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    auto id = peer::Decode(req.Arguments.at(0));
    if (!id) return std::unexpected(id.error());
    auto r = onlineRouting(req, env);
    if (!r) return std::unexpected(r.error());
    return pump(req, re, [rt = *r, id = *id](const cc::Context& ctx) -> Result<void> {
      auto pi = rt->FindPeer(ctx, id);
      if (!pi) {
        publish(ctx, failure(pi.error()));
        return std::unexpected(pi.error());
      }
      QueryEvent ev;
      ev.Type = routing::FinalPeer;
      ev.Responses = std::vector<std::shared_ptr<peer::AddrInfo>>{std::make_shared<peer::AddrInfo>(*pi)};
      publish(ctx, std::move(ev));
      return {};
    }, true);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder(
      {{routing::FinalPeer, [](const QueryEvent& ev, cmds::Writer& w, bool) -> Result<void> {
          const auto* first = firstResponse(ev);
          if (!first) return {};
          std::string t;
          for (const auto& a : (*first)->Addrs) t += a.String() + "\n";
          return w.Write(t);
        }}});
  return c;
}

std::shared_ptr<cmds::Command> getValueCmd() {
  auto c = newDhtCmd("Given a key, query the routing system for its best value.",
                     "\nOutputs the best value for the given key.\n\n"
                     "There may be several different values for a given key stored in the routing\n"
                     "system; in this context 'best' means the record that is most desirable. There is\n"
                     "no one metric for 'best': it depends entirely on the key type. For IPNS, 'best'\n"
                     "is the record that is both valid and has the highest sequence number (freshest).\n"
                     "Different key types can specify other 'best' rules.\n");
  c->Arguments = {cmds::StringArg("key", true, true, "The key to find a value for.")};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    auto key = escapeDhtKey(req.Arguments.at(0));
    if (!key) return std::unexpected(key.error());
    auto r = onlineRouting(req, env);
    if (!r) return std::unexpected(r.error());
    return pump(req, re, [rt = *r, key = *key](const cc::Context& ctx) -> Result<void> {
      auto v = rt->GetValue(ctx, key);
      if (!v) {
        publish(ctx, failure(v.error()));
        return std::unexpected(v.error());
      }
      QueryEvent ev;
      ev.Type = routing::Value;
      ev.Extra = platform::encoding::Base64Encode(*v);
      publish(ctx, std::move(ev));
      return {};
    }, true);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder(
      {{routing::Value, [](const QueryEvent& ev, cmds::Writer& w, bool verbose) -> Result<void> {
          if (verbose) return w.Write("got value: '" + ev.Extra + "'\n");
          auto raw = platform::encoding::Base64Decode(ev.Extra);
          if (!raw) return std::unexpected(raw.error());
          return w.Write(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
        }}});
  return c;
}

// Reads a file argument whole, refusing one longer than `limit` as soon as that is seen.
Result<platform::Bytes> readBounded(files::File& f, size_t limit) {
  platform::Bytes out;
  char buf[64 * 1024];
  while (true) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      return platform::Err("value too large: a DHT record holds at most " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

std::shared_ptr<cmds::Command> putValueCmd() {
  auto c = newDhtCmd("Write a key/value pair to the routing system.",
                     "\nGiven a key of the form /foo/bar and a valid value for that key, this will write\n"
                     "that value to the routing system with that key.\n\n"
                     "Keys have two parts: a keytype (foo) and the key name (bar). IPNS uses the\n"
                     "/ipns keytype, and expects the key name to be a Peer ID. IPNS entries are\n"
                     "specifically formatted (protocol buffer).\n\n"
                     "You may only use keytypes that are supported in your ipfs binary: currently\n"
                     "this is only /ipns. Unless you have a relatively deep understanding of the\n"
                     "go-ipfs routing internals, you likely want to be using 'ipfs name publish' instead\n"
                     "of this.\n\n"
                     "The value must be a valid value for the given key type. For example, if the key\n"
                     "is /ipns/QmFoo, the value must be IPNS record (protobuf) signed with the key\n"
                     "identified by QmFoo.\n");
  c->Arguments = {cmds::StringArg("key", true, false, "The key to store the value at."),
                  cmds::EnableStdin(cmds::FileArg("value", true, false, "The value to store."))};
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    auto key = escapeDhtKey(req.Arguments.at(0));
    if (!key) return std::unexpected(key.error());
    if (!req.Files) return platform::Err("expected a file argument");
    auto it = req.Files->Entries();
    auto file = cmdenv::GetFileArg(*it);
    if (!file) return std::unexpected(file.error());
    struct Closer {
      std::shared_ptr<files::File> f;
      ~Closer() { (void)f->Close(); }
    } closer{*file};
    auto data = readBounded(**file, MaxDhtValueSize());
    if (!data) return std::unexpected(data.error());
    auto r = onlineRouting(req, env);
    if (!r) return std::unexpected(r.error());
    return pump(req, re, [rt = *r, key = *key, data = std::move(*data)](const cc::Context& ctx) -> Result<void> {
      if (auto e = rt->PutValue(ctx, key, data); !e) {
        publish(ctx, failure(e.error()));
        return e;
      }
      return {};
    }, true);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder(
      {{routing::FinalPeer, closestPeer("* closest peer ")},
       {routing::Value, [](const QueryEvent& ev, cmds::Writer& w, bool) -> Result<void> {
          return w.Write(ev.ID.String() + "\n");
        }}});
  return c;
}

std::shared_ptr<cmds::Command> provideCmd() {
  auto c = newDhtCmd("Announce to the network that you are providing given values.", "");
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("key", true, true, "The key[s] to send provide records for."))};
  c->Options.push_back(cmds::BoolOption({"recursive", "r", "Recursively provide entire graph."}).WithDefault(false));
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re, const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    std::shared_ptr<coreapi::CoreAPI> api;
    auto r = onlineRouting(req, env, nullptr, &api);
    if (!r) return std::unexpected(r.error());
    if (!api->net.Host || api->net.Host->Network().Conns().empty()) {
      return platform::Err("cannot provide, no connected peers");
    }
    if (auto e = req.ParseBodyArgs(); !e) return e;
    std::vector<Cid> cids;
    for (const auto& a : req.Arguments) {
      auto c = platform::cid::Decode(a);
      if (!c) return std::unexpected(c.error());
      auto has = (*nd)->Blockstore->Has(*c);
      if (!has) return std::unexpected(has.error());
      if (!*has) return platform::Err("block " + c->String() + " not found locally, cannot provide");
      cids.push_back(*c);
    }
    const bool rec = flag(req, "recursive");
    auto dag = (*nd)->DAG;
    return pump(req, re, [rt = *r, cids, rec, dag](const cc::Context& ctx) -> Result<void> {
      auto e = rec ? provideKeysRec(ctx, *rt, *dag, cids) : provideKeys(ctx, *rt, cids);
      if (!e) publish(ctx, failure(e.error()));
      return e;
    }, true);
  };
  c->Encoders[std::string(cmds::Text)] = eventEncoder({{routing::FinalPeer, closestPeer("sending provider record to peer ")}});
  return c;
}

}  // namespace

std::shared_ptr<cmds::Command> DhtCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Issue commands directly through the DHT.";
  c->Subcommands["query"] = queryCmd();
  c->Subcommands["findprovs"] = findProvsCmd();
  c->Subcommands["findpeer"] = findPeerCmd();
  c->Subcommands["get"] = getValueCmd();
  c->Subcommands["put"] = putValueCmd();
  c->Subcommands["provide"] = provideCmd();
  return c;
}

}  // namespace ipfs::core::commands
