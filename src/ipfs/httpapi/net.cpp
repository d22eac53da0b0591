// The DHT, connection and publish-subscribe views.
#include <atomic>

#include "ipfs/cmds/error.h"
#include "ipfs/httpapi/stream.h"
#include "ipfs/httpapi/views.h"
#include "p2p/core/routing/routing.h"
#include "platform/gotext/duration.h"

namespace ipfs::httpapi {

using platform::Error;
namespace json = platform::json;
namespace peer = p2p::core::peer;
namespace routing = p2p::core::routing;

namespace {

// Query events of a DHT reply; only "Type" and "Responses" matter here.
struct EventReply {
  int Type = 0;
  std::vector<json::RawMessage> Responses;
  static constexpr auto JsonFields() {
    return json::Fields("routing.QueryEvent", json::Field("Type", &EventReply::Type),
                        json::Field("Responses", &EventReply::Responses));
  }
  Result<std::vector<peer::AddrInfo>> Infos() const {
    std::vector<peer::AddrInfo> out;
    for (const auto& r : Responses) {
      peer::AddrInfo ai;
      if (auto d = ai.UnmarshalJSON(r.text); !d) return std::unexpected(d.error());
      out.push_back(std::move(ai));
    }
    return out;
  }
};

struct StreamReply {
  std::string Protocol;
  static constexpr auto JsonFields() { return json::Fields("httpapi.stream", json::Field("Protocol", &StreamReply::Protocol)); }
};
struct PeerReply {
  std::string Addr, Peer, Latency;
  int Direction = 0;
  std::vector<StreamReply> Streams;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.connInfo", json::Field("Addr", &PeerReply::Addr),
                        json::Field("Peer", &PeerReply::Peer), json::Field("Latency", &PeerReply::Latency),
                        json::Field("Direction", &PeerReply::Direction),
                        json::Field("Streams", &PeerReply::Streams));
  }
};
struct PeersReply {
  std::vector<PeerReply> Peers;
  static constexpr auto JsonFields() { return json::Fields("httpapi.peers", json::Field("Peers", &PeersReply::Peers)); }
};
struct AddrsReply {
  std::map<std::string, std::vector<std::string>> Addrs;
  static constexpr auto JsonFields() { return json::Fields("httpapi.addrs", json::Field("Addrs", &AddrsReply::Addrs)); }
};
struct StringsReply {
  std::vector<std::string> Strings;
  static constexpr auto JsonFields() { return json::Fields("cmds.stringList", json::Field("Strings", &StringsReply::Strings)); }
};
struct MessageReply {
  platform::Bytes from, data, seqno;
  std::vector<std::string> topicIDs;
  static constexpr auto JsonFields() {
    return json::Fields("httpapi.pubsubMessage", json::Field("from", &MessageReply::from),
                        json::Field("data", &MessageReply::data), json::Field("seqno", &MessageReply::seqno),
                        json::Field("topicIDs", &MessageReply::topicIDs));
  }
};

Result<std::vector<multiaddr::Multiaddr>> ParseAddrs(const std::vector<std::string>& texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& t : texts) {
    auto a = multiaddr::NewMultiaddr(t);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<multiaddr::Multiaddr>> StringsAddrs(const HttpApi& api, const Context& ctx,
                                                       const std::string& cmd) {
  StringsReply out;
  if (auto r = api.Request(cmd).Exec(ctx, out); !r) return std::unexpected(r.error());
  return ParseAddrs(out.Strings);
}

}  // namespace

// ---- DHT ----

Result<peer::AddrInfo> DhtAPI::FindPeer(const Context& ctx, const peer::ID& id) const {
  auto b = api_.Request("dht/findpeer", {id.Pretty()});
  auto stream = OpenStream(b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto& st = **stream;
  for (;;) {
    EventReply ev;
    auto more = st.Next(ev);
    if (!more || !*more) {
      (void)st.Close();
      return std::unexpected(more ? cmds::ErrEOF() : more.error());
    }
    if (ev.Type != routing::FinalPeer) continue;
    (void)st.Close();
    auto infos = ev.Infos();
    if (!infos) return std::unexpected(infos.error());
    // A final event without a record names no peer; say so instead of reading past the list.
    if (infos->empty()) return std::unexpected(Error("routing: not found"));
    return (*infos)[0];
  }
}

Result<cc::Chan<peer::AddrInfo>> DhtAPI::FindProviders(const Context& ctx, const Path& p,
                                                       int numProviders) const {
  auto rp = ResolvePath(api_, ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto b = api_.Request("dht/findprovs", {rp->cid.String()});
  b.Option("num-providers", cmds::Value(std::to_string(numProviders)));
  auto stream = OpenStream(b, ctx);
  if (!stream) return std::unexpected(stream.error());
  auto ch = cc::Chan<peer::AddrInfo>::Make();
  api_.Go("ipfs-findprovs", [ch, ctx, st = std::move(*stream)] {
    bool stop = false;
    while (!stop) {
      EventReply ev;
      auto more = st->Next(ev);
      if (!more || !*more || ev.Type == routing::QueryError) break;
      if (ev.Type != routing::Provider) continue;
      auto infos = ev.Infos();
      if (!infos) break;
      for (auto& ai : *infos) {
        if (!Deliver(ch, std::move(ai), ctx)) {
          stop = true;
          break;
        }
      }
    }
    ch.Close();
    (void)st->Close();
  });
  return ch;
}

Result<void> DhtAPI::Provide(const Context& ctx, const Path& p, bool recursive) const {
  auto rp = ResolvePath(api_, ctx, p);
  if (!rp) return std::unexpected(rp.error());
  auto b = api_.Request("dht/provide", {rp->cid.String()});
  b.Option("recursive", cmds::Value(recursive));
  return b.Exec(ctx);
}

// ---- swarm ----

Result<void> SwarmAPI::Connect(const Context& ctx, const peer::AddrInfo& pi) const {
  auto comp = multiaddr::NewMultiaddr("/p2p/" + pi.ID.Pretty());
  if (!comp) return std::unexpected(comp.error());
  std::vector<std::string> args;
  for (const auto& a : pi.Addrs) args.push_back(a.Encapsulate(*comp).String());
  return api_.Request("swarm/connect", std::move(args)).Exec(ctx);
}

Result<void> SwarmAPI::Disconnect(const Context& ctx, const multiaddr::Multiaddr& a) const {
  return api_.Request("swarm/disconnect", {a.String()}).Exec(ctx);
}

Result<std::vector<ConnInfo>> SwarmAPI::Peers(const Context& ctx) const {
  auto b = api_.Request("swarm/peers");
  b.Option("streams", cmds::Value(true)).Option("latency", cmds::Value(true));
  PeersReply out;
  if (auto r = b.Exec(ctx, out); !r) return std::unexpected(r.error());
  std::vector<ConnInfo> conns;
  for (const auto& p : out.Peers) {
    ConnInfo c;
    c.latencyNs = platform::gotext::ParseDuration(p.Latency).value_or(0);
    c.direction = p.Direction;
    auto id = peer::Decode(p.Peer);
    if (!id) return std::unexpected(id.error());
    c.peer = *id;
    auto a = multiaddr::NewMultiaddr(p.Addr);
    if (!a) return std::unexpected(a.error());
    c.addr = std::move(*a);
    for (const auto& s : p.Streams) c.streams.push_back(s.Protocol);
    conns.push_back(std::move(c));
  }
  return conns;
}

Result<std::map<peer::ID, std::vector<multiaddr::Multiaddr>>> SwarmAPI::KnownAddrs(
    const Context& ctx) const {
  AddrsReply out;
  if (auto r = api_.Request("swarm/addrs").Exec(ctx, out); !r) return std::unexpected(r.error());
  std::map<peer::ID, std::vector<multiaddr::Multiaddr>> res;
  for (const auto& [k, texts] : out.Addrs) {
    auto addrs = ParseAddrs(texts);
    if (!addrs) return std::unexpected(addrs.error());
    auto id = peer::Decode(k);
    if (!id) return std::unexpected(id.error());
    res[*id] = std::move(*addrs);
  }
  return res;
}

Result<std::vector<multiaddr::Multiaddr>> SwarmAPI::LocalAddrs(const Context& ctx) const {
  return StringsAddrs(api_, ctx, "swarm/addrs/local");
}

Result<std::vector<multiaddr::Multiaddr>> SwarmAPI::ListenAddrs(const Context& ctx) const {
  return StringsAddrs(api_, ctx, "swarm/addrs/listen");
}

// ---- publish-subscribe ----

Result<std::vector<std::string>> PubsubAPI::Ls(const Context& ctx) const {
  StringsReply out;
  if (auto r = api_.Request("pubsub/ls").Exec(ctx, out); !r) return std::unexpected(r.error());
  return out.Strings;
}

Result<std::vector<peer::ID>> PubsubAPI::Peers(const Context& ctx, const std::string& topic) const {
  StringsReply out;
  if (auto r = api_.Request("pubsub/peers", {topic}).Exec(ctx, out); !r) {
    return std::unexpected(r.error());
  }
  std::vector<peer::ID> ids;
  for (const auto& s : out.Strings) {
    auto id = peer::Decode(s);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

Result<void> PubsubAPI::Publish(const Context& ctx, const std::string& topic,
                                const platform::Bytes& message) const {
  auto b = api_.Request("pubsub/pub", {topic});
  b.FileBody(std::make_shared<platform::http::StringBodyReader>(platform::ToString(message)));
  return b.Exec(ctx);
}

struct PubsubSubscription::State {
  cc::Chan<PubsubMessage> messages = cc::Chan<PubsubMessage>::Make();
  cc::Chan<cc::Empty> done = cc::Chan<cc::Empty>::Make();
  std::atomic<bool> closed{false};
  // Ends the request, which closes the reply body under the reader without reading the rest.
  cc::CancelFunc cancel;
};

Result<std::unique_ptr<PubsubSubscription>> PubsubAPI::Subscribe(const Context& parent,
                                                                 const std::string& topic,
                                                                 bool discover) const {
  auto [ctx, cancel] = cc::WithCancel(parent);
  auto b = api_.Request("pubsub/sub", {topic});
  b.Option("discover", cmds::Value(discover));
  auto stream = OpenStream(b, ctx);
  if (!stream) {
    cancel();
    return std::unexpected(stream.error());
  }
  auto st = std::make_shared<PubsubSubscription::State>();
  st->cancel = cancel;
  api_.Go("ipfs-pubsub-sub", [st, ctx, parent, js = std::move(*stream)] {
    std::optional<Error> sticky;  // a failed body fails every later read the same way
    for (;;) {
      // Close marks the subscription before it ends the request, so the failure that the
      // cancelled body gives is never offered as a message.
      if (st->closed) break;
      PubsubMessage m;
      if (sticky) {
        m.err = sticky;
      } else {
        std::string text;
        auto more = js->NextText(text);
        if (more && !*more) break;
        if (!more) {
          sticky = more.error();
          m.err = sticky;
        } else {
          MessageReply v;
          if (auto d = json::Unmarshal(text, v); !d) {
            m.err = d.error();
          } else {
            m.JFrom = std::move(v.from);
            m.JData = std::move(v.data);
            m.JSeqno = std::move(v.seqno);
            m.JTopicIDs = std::move(v.topicIDs);
          }
        }
      }
      if (st->closed) break;
      bool sent = false;
      cc::Select()
          .Send(st->messages, std::move(m), [&] { sent = true; })
          .Recv(st->done)
          .Done(parent)
          .Run();
      if (!sent) break;
    }
    st->messages.Close();
    js->Cancel();
  });
  return std::make_unique<PubsubSubscription>(st);
}

PubsubSubscription::~PubsubSubscription() { (void)Close(); }

Result<PubsubMessage> PubsubSubscription::Next(const Context& ctx) {
  std::optional<cc::RecvResult<PubsubMessage>> got;
  cc::Select()
      .Recv(st_->messages, [&](PubsubMessage m, bool ok) { got = cc::RecvResult<PubsubMessage>{std::move(m), ok}; })
      .Done(ctx)
      .Run();
  if (!got) return std::unexpected(ctx.Err().value_or(cc::Canceled()));
  if (!got->ok) return std::unexpected(cmds::ErrEOF());
  PubsubMessage m = std::move(got->value);
  if (m.err) return std::unexpected(*m.err);
  auto from = peer::IDFromBytes(m.JFrom);
  if (from) {
    m.from = *from;
  } else {
    m.err = from.error();  // the message still comes, with no sender
  }
  return m;
}

Result<void> PubsubSubscription::Close() {
  if (!st_->closed.exchange(true)) st_->done.Close();
  st_->cancel();
  return {};
}

}  // namespace ipfs::httpapi
