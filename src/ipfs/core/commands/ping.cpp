#include "ipfs/core/commands/ping.h"

#include <cstdio>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/netenv.h"
#include "ipfs/core/commands/root.h"
#include "p2p/core/host/host.h"
#include "p2p/core/peerstore/peerstore.h"
#include "p2p/protocol/ping/ping.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace peer = p2p::core::peer;

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeoutPerCount = std::chrono::seconds(10);
constexpr auto kPingInterval = std::chrono::seconds(1);

// Ten seconds per ping; a count whose time the clock cannot hold gets the farthest deadline it
// can (decades), never one that wrapped round into the past.
cc::Context::Clock::duration pingTimeout(int count) {
  constexpr auto farthest = cc::Context::Clock::duration::max() / 4;
  if (count > farthest / kPingTimeoutPerCount) return farthest;
  return kPingTimeoutPerCount * count;
}

std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string averageText(int64_t totalNs, int64_t n) {
  const double ms = double(totalNs) / 1e9 * 1000.0 / double(n);
  return "Average latency: " + fmt2(ms) + "ms";
}

Result<void> emit(cmds::ResponseEmitter& re, bool ok, int64_t t, std::string text) {
  return re.Emit(PingResult{ok, t, std::move(text)});
}

}  // namespace

Result<PeerParam> ParsePeerParam(std::string_view text) {
  if (!text.empty() && text[0] == '/') {
    auto m = multiaddr::NewMultiaddr(text);
    if (!m) return std::unexpected(m.error());
    auto [transport, id] = peer::SplitAddr(*m);
    if (id.empty()) return platform::Err(peer::ErrInvalidAddr());
    return PeerParam{transport, id};
  }
  auto id = peer::Decode(text);
  if (!id) return std::unexpected(id.error());
  return PeerParam{std::nullopt, *id};
}

std::shared_ptr<cmds::Command> PingCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Send echo request packets to IPFS hosts.";
  c->Helptext.ShortDescription =
      "\n'ipfs ping' is a tool to test sending data to other nodes. It finds nodes\n"
      "via the routing system, sends pings, waits for pongs, and prints out round-\n"
      "trip latency information.\n";
  c->Arguments = {cmds::EnableStdin(cmds::StringArg("peer ID", true, true, "ID of peer to be pinged."))};
  c->Options = {cmds::IntOption({"count", "n", "Number of ping messages to send."}).WithDefault(10)};
  c->Type = cmds::ValueType::Of<PingResult>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return platform::Err(ErrNotOnline());
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto host = (*api)->net.Host;
    if (!host) return platform::Err(ErrNotOnline());

    const std::string& arg = req.Arguments.at(0);
    auto pp = ParsePeerParam(arg);
    if (!pp) return platform::Err("failed to parse peer address '" + arg + "': " + pp.error().Text());
    if (pp->ID == (*nd)->Identity) return platform::Err(ErrPingSelf());
    auto& ps = host->Peerstore();
    if (pp->Addr) ps.AddAddr(pp->ID, *pp->Addr, p2p::core::peerstore::TempAddrTTL);

    int count = 0;
    if (auto it = req.Options.find("count"); it != req.Options.end()) {
      if (const int* n = it->second.As<int>()) count = *n;
    }
    if (count <= 0) {
      return platform::Err("ping count must be greater than 0, was " + std::to_string(count));
    }

    const std::string pretty = pp->ID.String();
    if (ps.Addrs(pp->ID).empty()) {
      if (auto r = emit(re, true, 0, "Looking up peer " + pretty); !r) return r;
      auto routing = (*api)->net.Routing;
      if (!routing) return platform::Err("peer lookup failed: routing system in offline mode");
      auto [lctx, lcancel] = cc::WithTimeout(req.Context, kLookupTimeout);
      auto pi = routing->FindPeer(lctx, pp->ID);
      lcancel();
      if (!pi) return platform::Err("peer lookup failed: " + pi.error().Text());
      ps.AddAddrs(pi->ID, pi->Addrs, p2p::core::peerstore::TempAddrTTL);
    }
    if (auto r = emit(re, true, 0, "PING " + pretty + "."); !r) return r;

    auto [pctx, pcancel] = cc::WithTimeout(req.Context, pingTimeout(count));
    auto answers = cc::BlockOn(p2p::protocol::ping::Ping(pctx, *host, pp->ID));
    // The exchange uses the host until its channel closes: end it and wait for that on every
    // way out.
    struct Stop {
      cc::CancelFunc cancel;
      cc::Chan<p2p::protocol::ping::Result> ch;
      ~Stop() {
        cancel();
        while (ch.Recv().ok) {
        }
      }
    } stop{pcancel, answers};

    cc::Ticker ticker(kPingInterval);
    int64_t total = 0, n = 0;
    for (int i = 0; i < count; ++i) {
      std::optional<p2p::protocol::ping::Result> got;
      bool closed = false;
      cc::Select sel;
      sel.Recv(answers, [&](p2p::protocol::ping::Result r, bool ok) {
        if (ok) {
          got = std::move(r);
        } else {
          closed = true;
        }
      });
      sel.Done(pctx);
      sel.Run();
      if (closed) break;
      if (!got) return std::unexpected(*pctx.Err());
      if (got->Error) {
        if (auto r = emit(re, false, 0, "Ping error: " + got->Error->Text()); !r) return r;
      } else {
        if (auto r = emit(re, true, got->RTT.count(), ""); !r) return r;
        total += got->RTT.count();
        ++n;
      }
      bool ticked = false;
      cc::Select wait;
      wait.Recv(ticker.C(), [&](auto, bool) { ticked = true; });
      wait.Done(pctx);
      wait.Run();
      if (!ticked) return std::unexpected(*pctx.Err());
    }
    if (n == 0) return platform::Err("ping failed");
    return emit(re, true, 0, averageText(total, n));
  };
  c->Encoders[std::string(cmds::Text)] = cmds::MakeTypedEncoder<PingResult>(
      [](const cmds::Request&, cmds::Writer& w, const PingResult& r) -> Result<void> {
        if (!r.Text.empty()) return w.Write(r.Text + "\n");
        if (r.Success) return w.Write("Pong received: time=" + fmt2(double(r.Time) / 1e6) + " ms\n");
        return w.Write("Pong failed\n");
      });
  c->PostRun[std::string(cmds::CLI)] = [](cmds::Response& res, cmds::ResponseEmitter& re) -> Result<void> {
    int64_t total = 0, n = 0;
    while (true) {
      auto v = res.Next();
      if (!v) {
        if (cmds::IsEOF(v.error())) return {};
        const bool ended = v.error().Is(cc::Canceled()) || v.error().Is(cc::DeadlineExceeded());
        if (ended && n > 0) return re.Emit(PingResult{true, 0, averageText(total, n)});
        return std::unexpected(v.error());
      }
      if (const auto* r = v->As<PingResult>(); r && r->Success && r->Text.empty()) {
        total += r->Time;
        ++n;
      }
      if (auto e = re.Emit(*v); !e) return e;
    }
  };
  return c;
}

}  // namespace ipfs::core::commands
