#include "ipfs/core/corerepo/corerepo.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "ipfs/log/eventlog.h"
#include "ipfs/repo/fsrepo/fsrepo.h"
#include "platform/concurrency/select.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"

namespace ipfs::core::corerepo {

namespace cc = platform::concurrency;
using platform::Error;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("corerepo"));
  return *log;
}

}  // namespace

const Error& ErrMaxStorageExceeded() {
  static const auto* e = new Error("maximum storage limit exceeded. Try to unpin some files");
  return *e;
}

Result<uint64_t> ParseBytes(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == ',')) ++end;
  std::string num;
  for (char c : s.substr(0, end)) {
    if (c != ',') num += c;
  }
  auto f = platform::gotext::ParseFloat(num, 64);
  if (!f) return std::unexpected(f.error());
  std::string unit(s.substr(end));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  unit.erase(unit.begin(), std::find_if(unit.begin(), unit.end(), notSpace));
  unit.erase(std::find_if(unit.rbegin(), unit.rend(), notSpace).base(), unit.end());
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  static const auto* units = new std::map<std::string, double>{
      {"", 1},         {"b", 1},           {"k", 1e3},         {"kb", 1e3},        {"m", 1e6},
      {"mb", 1e6},     {"g", 1e9},         {"gb", 1e9},        {"t", 1e12},        {"tb", 1e12},
      {"p", 1e15},     {"pb", 1e15},       {"e", 1e18},        {"eb", 1e18},       {"ki", 1024.0},
      {"kib", 1024.0}, {"mi", 1048576.0},  {"mib", 1048576.0}, {"gi", 0x1p30},     {"gib", 0x1p30},
      {"ti", 0x1p40},  {"tib", 0x1p40},    {"pi", 0x1p50},     {"pib", 0x1p50},    {"ei", 0x1p60},
      {"eib", 0x1p60}};
  auto it = units->find(unit);
  if (it == units->end()) return platform::Err("unhandled size name: " + unit);
  double v = *f * it->second;
  if (!(v < 0x1p64)) return platform::Err("too large: " + std::string(s));
  return static_cast<uint64_t>(v);
}

Error MultiError(const std::vector<Error>& errors, const Error& summary) {
  std::string text;
  for (const auto& e : errors) text += e.Text() + "; ";
  text += summary.Text();
  return Error(text);
}

std::vector<gc::Cid> BestEffortRoots(const node::FilesRoot& root) { return {root.Cid()}; }

namespace {

Result<std::vector<gc::Cid>> RootsOf(Node& n) {
  if (!n.FilesRoot) return platform::Err("the node has no files root");
  return BestEffortRoots(*n.FilesRoot);
}

}  // namespace

Chan<gc::GCResult> GarbageCollectAsync(Node& n, const Context& ctx) {
  auto roots = RootsOf(n);
  if (!roots) {
    auto ch = Chan<gc::GCResult>::Make(1);
    gc::GCResult r;
    r.Error = roots.error();
    ch.Send(std::move(r));
    ch.Close();
    return ch;
  }
  return gc::GC(ctx, n.Blockstore, n.GCLocker, n.Repo->Datastore(), n.Pinning, std::move(*roots));
}

Result<void> GarbageCollect(Node& n, const Context& ctx) {
  auto roots = RootsOf(n);
  if (!roots) return std::unexpected(roots.error());
  auto results = gc::GC(ctx, n.Blockstore, n.GCLocker, n.Repo->Datastore(), n.Pinning, std::move(*roots));
  return CollectResult(ctx, results);
}

Result<void> CollectResult(const Context& ctx, const Chan<gc::GCResult>& results,
                           const std::function<void(const gc::Cid&)>& removed) {
  std::vector<Error> errors;
  for (;;) {
    std::optional<gc::GCResult> got;
    bool closed = false, done = false;
    cc::Select sel;
    sel.Recv(results, [&](gc::GCResult r, bool ok) {
         if (ok) got = std::move(r);
         else closed = true;
       })
        .Done(ctx, [&] { done = true; });
    sel.Run();
    if (done) {
      errors.push_back(ctx.Err().value_or(Error("context canceled")));
      break;
    }
    if (closed) break;
    if (got->Error) {
      errors.push_back(*got->Error);
    } else if (removed) {
      removed(got->KeyRemoved);
    }
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return std::unexpected(errors[0]);
  Error last = errors.back();
  errors.pop_back();
  return std::unexpected(MultiError(errors, last));
}

Result<GC> NewGC(Node& n) {
  auto cfg = n.Repo->Config();
  if (!cfg) return std::unexpected(cfg.error());
  std::string max = (*cfg)->Datastore.StorageMax;
  int64_t watermark = (*cfg)->Datastore.StorageGCWatermark;
  if (max.empty()) {
    if (auto r = n.Repo->SetConfigKey("Datastore.StorageMax", "10GB"); !r) return std::unexpected(r.error());
    max = "10GB";
  }
  if (watermark == 0) {
    if (auto r = n.Repo->SetConfigKey("Datastore.StorageGCWatermark", 90); !r) return std::unexpected(r.error());
    watermark = 90;
  }
  auto maxBytes = ParseBytes(max);
  if (!maxBytes) return std::unexpected(maxBytes.error());
  // The product is taken exactly: a wrapped one would set the watermark anywhere below the
  // maximum, and collections would start at a random level.
  if (watermark < 0) {
    return platform::Err("Datastore.StorageGCWatermark must not be negative, got " + std::to_string(watermark));
  }
  unsigned __int128 share = static_cast<unsigned __int128>(*maxBytes) * static_cast<uint64_t>(watermark) / 100;
  if (share > UINT64_MAX) {
    return platform::Err("Datastore.StorageGCWatermark of " + std::to_string(watermark) + " with Datastore.StorageMax " +
                         max + " is beyond 64 bits");
  }
  return GC{&n, *maxBytes, static_cast<uint64_t>(share)};
}

Result<void> maybeGC(const GC& g, const Context& ctx, uint64_t offset) {
  auto usage = g.node->Repo->GetStorageUsage();
  if (!usage) return std::unexpected(usage.error());
  // Saturating: an offset cannot wrap a nearly full figure back to a small one.
  uint64_t storage = *usage > UINT64_MAX - offset ? UINT64_MAX : *usage + offset;
  if (storage <= g.StorageGC) return {};
  if (storage > g.StorageMax) Log()->Warnf("pre-GC: {}", ErrMaxStorageExceeded().Text());
  Log()->Info("Watermark exceeded. Starting repo GC...");
  if (auto r = GarbageCollect(*g.node, ctx); !r) return r;
  Log()->Info("Repo GC done. See `ipfs repo stat` to see how much space got freed.\n");
  return {};
}

Result<void> PeriodicGC(const Context& ctx, Node& n) {
  auto cfg = n.Repo->Config();
  if (!cfg) return std::unexpected(cfg.error());
  std::string periodText = (*cfg)->Datastore.GCPeriod;
  if (periodText.empty()) periodText = "1h";
  auto period = platform::gotext::ParseDuration(periodText);
  if (!period) return std::unexpected(period.error());
  if (*period == 0) return {};
  auto g = NewGC(n);
  if (!g) return std::unexpected(g.error());
  auto wait = std::chrono::nanoseconds(std::max<int64_t>(*period, 0));
  for (;;) {
    bool done = false;
    cc::Select sel;
    sel.Done(ctx, [&] { done = true; }).Timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    sel.Run();
    if (done) return {};
    if (auto r = maybeGC(*g, ctx, 0); !r) Log()->Error(r.error().Text());
  }
}

Result<SizeStat> RepoSize(const Context&, Node& n) {
  auto cfg = n.Repo->Config();
  if (!cfg) return std::unexpected(cfg.error());
  auto usage = n.Repo->GetStorageUsage();
  if (!usage) return std::unexpected(usage.error());
  uint64_t max = kNoLimit;
  if (!(*cfg)->Datastore.StorageMax.empty()) {
    auto m = ParseBytes((*cfg)->Datastore.StorageMax);
    if (!m) return std::unexpected(m.error());
    max = *m;
  }
  return SizeStat{*usage, max};
}

Result<Stat> RepoStat(const Context& ctx, Node& n) {
  auto size = RepoSize(ctx, n);
  if (!size) return std::unexpected(size.error());
  uint64_t count = 0;
  auto listed = n.Blockstore->AllKeys([&](const gc::Cid&) {
    if (ctx.Err()) return false;
    ++count;
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  if (auto e = ctx.Err()) return std::unexpected(*e);
  auto repoPath = repo::fsrepo::BestKnownPath();
  if (!repoPath) return std::unexpected(repoPath.error());
  return Stat{size->RepoSize, size->StorageMax, count, *repoPath,
              "fs-repo@" + std::to_string(repo::fsrepo::RepoVersion)};
}

std::string Stat::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["RepoSize"] = RepoSize;
  j["StorageMax"] = StorageMax;
  j["NumObjects"] = NumObjects;
  j["RepoPath"] = RepoPath;
  j["Version"] = Version;
  return j.dump();
}

}  // namespace ipfs::core::corerepo
