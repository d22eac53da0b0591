#include "platform/metrics/summary.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace platform::metrics {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Result<void> CheckSummaryOpts(const SummaryOpts& o) {
  for (const auto& [q, e] : o.objectives) {
    if (!(q >= 0 && q <= 1)) return Err("summary quantile objectives must be within 0..1");
    if (!(e >= 0)) return Err("summary objective errors must not be negative");
  }
  if (o.age_buckets < 1) return Err("summary needs at least one age bucket");
  if (o.max_age.count() <= 0) return Err("summary maximum age must be positive");
  if (o.max_age.count() / o.age_buckets <= 0) return Err("summary age buckets are too short");
  if (o.max_samples < 2) return Err("summary needs room for at least two samples");
  if (!o.clock) return Err("summary needs a clock");
  return {};
}

namespace {

// The most shards a summary has: enough that the pool threads of a server rarely share one,
// few enough that the samples kept stay small.
constexpr size_t kMaxShards = 8;

size_t ShardCount() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxShards);
}

// Each thread's place among the shards, handed out in turn as threads first observe, so that
// threads serving side by side land on different shards.
size_t ThreadTicket() {
  static std::atomic<size_t> next{0};
  thread_local const size_t ticket = next.fetch_add(1, std::memory_order_relaxed);
  return ticket;
}

}  // namespace

Summary::Summary(SummaryOpts opts)
    : opts_(std::move(opts)), slot_ns_(opts_.max_age.count() / opts_.age_buckets), shards_(ShardCount()) {
  for (Shard& sh : shards_) sh.slots.resize(static_cast<size_t>(opts_.age_buckets));
}

Summary::Shard& Summary::ShardOfThisThread() { return shards_[ThreadTicket() % shards_.size()]; }

int64_t Summary::EpochOf(log::TimePoint t) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FloorDiv(ns, slot_ns_);
}

void Summary::Compact(Slot& slot, size_t keep) {
  // Resample to `keep` equal weights at evenly spaced ranks. Each compaction moves ranks by at
  // most half a new weight, and since the total at least doubles between compactions the
  // errors add up to about 2/keep of the final total.
  auto& s = slot.samples;
  std::sort(s.begin(), s.end());
  double total = 0;
  for (const auto& [v, w] : s) total += w;
  double step = total / static_cast<double>(keep);
  std::vector<std::pair<double, double>> out;
  out.reserve(keep);
  double seen = 0;
  size_t i = 0;
  for (size_t j = 0; j < keep; ++j) {
    double rank = (static_cast<double>(j) + 0.5) * step;
    while (i + 1 < s.size() && seen + s[i].second < rank) seen += s[i++].second;
    out.emplace_back(s[i].first, step);
  }
  s = std::move(out);
}

void Summary::Observe(double v) {
  int64_t epoch = EpochOf(opts_.clock->Now());
  Shard& sh = ShardOfThisThread();
  std::lock_guard lock(sh.mu);
  ++sh.count;
  sh.sum += v;
  if (std::isnan(v)) return;  // counted, but it has no rank
  const int64_t n = opts_.age_buckets;
  Slot& slot = sh.slots[static_cast<size_t>((epoch % n + n) % n)];
  if (!slot.used || slot.epoch != epoch) {
    slot.used = true;
    slot.epoch = epoch;
    slot.samples.clear();
  }
  slot.samples.emplace_back(v, 1.0);
  if (slot.samples.size() > opts_.max_samples) Compact(slot, opts_.max_samples / 2);
}

void Summary::Write(Metric& m) const {
  int64_t now = EpochOf(opts_.clock->Now());
  std::vector<std::pair<double, double>> window;
  m.count = 0;
  m.sum = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    m.count += sh.count;
    m.sum += sh.sum;
    for (const Slot& s : sh.slots) {
      if (s.used && s.epoch > now - opts_.age_buckets && s.epoch <= now) {
        window.insert(window.end(), s.samples.begin(), s.samples.end());
      }
    }
  }
  std::sort(window.begin(), window.end());
  double total = 0;
  for (const auto& [v, w] : window) total += w;
  auto objectives = opts_.objectives;
  std::sort(objectives.begin(), objectives.end());
  m.quantiles.clear();
  for (const auto& [q, err] : objectives) {
    double value = std::numeric_limits<double>::quiet_NaN();
    if (total > 0) {
      double rank = std::max(1.0, std::ceil(q * total));
      double seen = 0;
      value = window.back().first;
      for (const auto& [v, w] : window) {
        seen += w;
        if (seen >= rank) {
          value = v;
          break;
        }
      }
    }
    m.quantiles.push_back({q, value});
  }
}

namespace {
SummaryOpts MustSummaryOpts(SummaryOpts o) {
  if (auto r = CheckSummaryOpts(o); !r) throw Panic(r.error().Text());
  return o;
}
}  // namespace

SummaryVec::SummaryVec(const Opts& opts, SummaryOpts summary, std::vector<std::string> labels)
    : MetricVec(Desc::Make(opts, MetricType::kSummary, std::move(labels)),
                [s = MustSummaryOpts(std::move(summary))] {
                  return std::make_unique<Summary>(s);
                }) {}

}  // namespace platform::metrics
