#include "ipfs/core/commands/stat.h"

#include <cstdio>

#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/bitswap.h"
#include "ipfs/core/commands/netenv.h"
#include "p2p/core/metrics/bandwidth.h"
#include "platform/concurrency/select.h"
#include "platform/gotext/duration.h"
#include "platform/json/record.h"

namespace ipfs::core::commands {

namespace cc = platform::concurrency;
namespace peer = p2p::core::peer;

namespace {

// The bandwidth snapshot {"TotalIn","TotalOut","RateIn","RateOut"}.
struct bwStats {
  int64_t TotalIn = 0;
  int64_t TotalOut = 0;
  double RateIn = 0;
  double RateOut = 0;
  static constexpr std::string_view kTypeName = "metrics.Stats";
  static constexpr std::string_view kXmlName = "Stats";
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return platform::json::Fields("metrics.Stats", Field("TotalIn", &bwStats::TotalIn),
                                  Field("TotalOut", &bwStats::TotalOut),
                                  Field("RateIn", &bwStats::RateIn),
                                  Field("RateOut", &bwStats::RateOut));
  }
};

const std::string* stringOpt(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  return it == req.Options.end() ? nullptr : it->second.As<std::string>();
}

bool flag(const cmds::Request& req, const char* name) {
  auto it = req.Options.find(name);
  if (it == req.Options.end()) return false;
  const bool* b = it->second.As<bool>();
  return b && *b;
}

std::string padLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Rates are shown in whole bytes.
std::string rateText(double r) { return HumanBytes(r <= 0 ? 0 : uint64_t(r)); }

}  // namespace

std::shared_ptr<cmds::Command> statBwCmd() {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Print ipfs bandwidth information.";
  c->Helptext.ShortDescription =
      "'ipfs stats bw' prints bandwidth information for the ipfs daemon.\n"
      "It displays: TotalIn, TotalOut, RateIn, RateOut.\n";
  c->Helptext.LongDescription =
      "'ipfs stats bw' prints bandwidth information for the ipfs daemon.\n"
      "It displays: TotalIn, TotalOut, RateIn, RateOut.\n\n"
      "By default, overall bandwidth and all protocols are shown. To limit bandwidth\n"
      "to a particular peer, use the 'peer' option along with that peer's multihash\n"
      "id. To specify a specific protocol, use the 'proto' option. The 'peer' and\n"
      "'proto' options cannot be specified simultaneously. The protocols that are\n"
      "queried using this method are outlined in the specification:\n"
      "/ipfs/id/1.0.0, /ipfs/bitswap, /ipfs/dht and others.\n\n"
      "Example protocol options:\n"
      "  - /ipfs/id/1.0.0\n"
      "  - /ipfs/bitswap\n"
      "  - /ipfs/dht\n\n"
      "Example:\n\n"
      "    > ipfs stats bw -t /ipfs/bitswap\n"
      "    Bandwidth\n"
      "    TotalIn: 5.0MB\n"
      "    TotalOut: 0B\n"
      "    RateIn: 343B/s\n"
      "    RateOut: 0B/s\n"
      "    > ipfs stats bw -p QmepgFW7BHEtU4pZJdxaNiv75mKLLRQnPi1KaaXmQN4V1a\n"
      "    Bandwidth\n"
      "    TotalIn: 4K\n"
      "    TotalOut: 12K\n"
      "    RateIn: 0B/s\n"
      "    RateOut: 0B/s\n";
  c->Options = {
      cmds::StringOption({"peer", "p", "Specify a peer to print bandwidth for."}),
      cmds::StringOption({"proto", "t", "Specify a protocol to print bandwidth for."}),
      cmds::BoolOption({"poll", "Print bandwidth at an interval."}).WithDefault(false),
      cmds::StringOption({"interval", "i",
                          "Time interval to wait between updating output, if 'poll' is true.\n\n"
                          "    This accepts durations such as \"300s\", \"1.5h\" or \"2h45m\". Valid time units are:\n"
                          "    \"ns\", \"us\" (or \"µs\"), \"ms\", \"s\", \"m\", \"h\"."})
          .WithDefault(std::string("1s"))};
  c->Type = cmds::ValueType::Of<bwStats>();
  c->Run = [](cmds::Request& req, cmds::ResponseEmitter& re,
              const cmds::Environment& env) -> Result<void> {
    auto nd = netenv::GetNode(env);
    if (!nd) return std::unexpected(nd.error());
    if (!(*nd)->IsOnline) return std::unexpected(cmds::ClientError(ErrNotOnline().Text()));
    auto api = netenv::GetApi(env, req);
    if (!api) return std::unexpected(api.error());
    auto reporter = (*api)->net.Reporter;
    if (!reporter) return platform::Err("bandwidth reporter disabled in config");

    const std::string* pstr = stringOpt(req, "peer");
    const std::string* proto = stringOpt(req, "proto");
    if (pstr && proto) return std::unexpected(cmds::ClientError("please only specify peer OR protocol"));
    std::optional<peer::ID> pid;
    if (pstr) {
      auto id = peer::Decode(*pstr);
      if (!id) return std::unexpected(id.error());
      pid = *id;
    }
    const std::string* ival = stringOpt(req, "interval");
    auto interval = platform::gotext::ParseDuration(ival ? *ival : std::string("1s"));
    if (!interval) return std::unexpected(interval.error());
    const bool poll = flag(req, "poll");

    while (true) {
      p2p::core::metrics::Stats s = pid     ? reporter->GetBandwidthForPeer(*pid)
                                    : proto ? reporter->GetBandwidthForProtocol(*proto)
                                            : reporter->GetBandwidthTotals();
      if (auto r = re.Emit(bwStats{s.TotalIn, s.TotalOut, s.RateIn, s.RateOut}); !r) return r;
      if (!poll) return {};
      if (*interval <= 0) {
        if (auto e = req.Context.Err()) return std::unexpected(*e);
        continue;
      }
      bool ended = false;
      cc::Select sel;
      sel.Done(req.Context, [&] { ended = true; });
      sel.Timeout(std::chrono::nanoseconds(*interval));
      sel.Run();
      if (ended) return std::unexpected(*req.Context.Err());
    }
  };
  c->PostRun[std::string(cmds::CLI)] = [](cmds::Response& res, cmds::ResponseEmitter& re) -> Result<void> {
    const bool poll = flag(res.Request(), "poll");
    if (poll) {
      if (auto r = re.Emit(std::string("Total Up    Total Down  Rate Up     Rate Down\n")); !r) return r;
    }
    while (true) {
      auto v = res.Next();
      if (!v) {
        if (cmds::IsEOF(v.error())) return {};
        return std::unexpected(v.error());
      }
      const auto* s = v->As<bwStats>();
      if (!s) return platform::Err("unexpected type " + v->TypeName());
      if (!poll) {
        return re.Emit("Bandwidth\nTotalIn: " + HumanBytes(uint64_t(std::max<int64_t>(0, s->TotalIn))) +
                       "\nTotalOut: " + HumanBytes(uint64_t(std::max<int64_t>(0, s->TotalOut))) +
                       "\nRateIn: " + rateText(s->RateIn) + "/s\nRateOut: " + rateText(s->RateOut) + "/s\n");
      }
      std::string line = padLeft(HumanBytes(uint64_t(std::max<int64_t>(0, s->TotalOut))), 8) + "    " +
                         padLeft(HumanBytes(uint64_t(std::max<int64_t>(0, s->TotalIn))), 8) + "    " +
                         padLeft(rateText(s->RateOut), 8) + "/s  " + padLeft(rateText(s->RateIn), 8) +
                         "/s      \r";
      if (auto r = re.Emit(std::move(line)); !r) return r;
    }
  };
  return c;
}

std::shared_ptr<cmds::Command> StatsCmd(std::shared_ptr<cmds::Command> repoStat) {
  auto c = std::make_shared<cmds::Command>();
  c->Helptext.Tagline = "Query IPFS statistics.";
  c->Helptext.ShortDescription =
      "'ipfs stats' is a set of commands to help look at statistics\nfor your IPFS node.\n";
  c->Subcommands["bw"] = statBwCmd();
  c->Subcommands["bitswap"] = bitswapStatCmd();
  if (repoStat) c->Subcommands["repo"] = std::move(repoStat);
  return c;
}

}  // namespace ipfs::core::commands
