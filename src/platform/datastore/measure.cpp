#include "platform/datastore/measure.h"

#include <array>
#include <chrono>

#include "platform/metrics/counter.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"

namespace platform::datastore {

namespace {

enum OpIndex {
  kPut, kSync, kGet, kHas, kGetSize, kDelete, kQuery, kCheck, kScrub, kGC, kDu, kBatchPut,
  kBatchDelete, kBatchCommit, kOps
};
constexpr std::array<std::string_view, kOps> kOpNames = {
    "put", "sync", "get", "has", "getsize", "delete", "query", "check", "scrub", "gc", "du",
    "batchput", "batchdelete", "batchcommit"};

}  // namespace

struct MeasureDatastore::Metrics {
  struct Op {
    metrics::Counter* calls = nullptr;
    metrics::Counter* errors = nullptr;
    metrics::Histogram* latency = nullptr;
    metrics::Histogram* size = nullptr;  // put, get and batchput only
    std::shared_ptr<metrics::CounterVec> callsVec, errorsVec;
    std::shared_ptr<metrics::HistogramVec> latencyVec, sizeVec;
  };
  std::array<Op, kOps> ops;

  // Counts one call that started at `start`; `ok` says whether it succeeded, `size` the bytes
  // of its value (-1 when none).
  static void Count(const Op& op, std::chrono::steady_clock::time_point start, bool ok, int64_t size) {
    op.calls->Inc();
    op.latency->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) op.errors->Inc();
    if (ok && size >= 0 && op.size) op.size->Observe(static_cast<double>(size));
  }
};

std::string MeasureMetricName(std::string_view prefix, std::string_view op,
                              std::string_view suffix) {
  std::string s(prefix);
  s += '.';
  s += op;
  s += suffix;
  return s;
}

std::string ExposedMetricName(std::string_view dotted) {
  std::string s(dotted);
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

Result<std::shared_ptr<MeasureDatastore>> MeasureDatastore::New(std::shared_ptr<Datastore> child,
                                                                std::string prefix,
                                                                metrics::Registry& registry) {
  auto m = std::make_shared<Metrics>();
  auto opts = [&](std::string_view op, std::string_view suffix, std::string help) {
    metrics::Opts o;
    o.name = ExposedMetricName(MeasureMetricName(prefix, op, suffix));
    o.help = std::move(help);
    return o;
  };
  auto latency = metrics::ExponentialBuckets(1e-5, 10, 7);
  auto sizes = metrics::ExponentialBuckets(64, 8, 7);
  for (size_t i = 0; i < kOps; ++i) {
    std::string_view op = kOpNames[i];
    Metrics::Op& o = m->ops[i];
    try {
      auto calls = registry.RegisterOrExisting(std::make_shared<metrics::CounterVec>(
          opts(op, "_total", "Total number of Datastore." + std::string(op) + " calls")));
      auto errors = registry.RegisterOrExisting(std::make_shared<metrics::CounterVec>(
          opts(op, ".errors_total",
               "Number of errored Datastore." + std::string(op) + " calls")));
      auto lat = registry.RegisterOrExisting(std::make_shared<metrics::HistogramVec>(
          opts(op, ".latency_seconds", "Latency distribution of Datastore." + std::string(op) +
                                           " calls"),
          latency));
      if (!calls) return std::unexpected(calls.error());
      if (!errors) return std::unexpected(errors.error());
      if (!lat) return std::unexpected(lat.error());
      o.callsVec = *calls;
      o.errorsVec = *errors;
      o.latencyVec = *lat;
      o.calls = &o.callsVec->WithLabelValues();
      o.errors = &o.errorsVec->WithLabelValues();
      o.latency = &o.latencyVec->WithLabelValues();
      if (i == kPut || i == kGet || i == kBatchPut) {
        auto sz = registry.RegisterOrExisting(std::make_shared<metrics::HistogramVec>(
            opts(op, ".size_bytes", "Size distribution of stored byte slices"), sizes));
        if (!sz) return std::unexpected(sz.error());
        o.sizeVec = *sz;
        o.size = &o.sizeVec->WithLabelValues();
      }
    } catch (const Panic& p) {
      return Err(p.what());
    }
  }
  return std::shared_ptr<MeasureDatastore>(new MeasureDatastore(std::move(child), std::move(m)));
}

MeasureDatastore::~MeasureDatastore() = default;

namespace {

// The counted operation of a forwarded call; kOps for the uncounted (Close, Batch).
OpIndex Counted(ForwardedOp op) {
  switch (op) {
    case ForwardedOp::kGet:
    case ForwardedOp::kGetCached:
    case ForwardedOp::kGetCachedInto:
    case ForwardedOp::kOpenCachedFile: return kGet;
    case ForwardedOp::kHas: return kHas;
    case ForwardedOp::kGetSize: return kGetSize;
    case ForwardedOp::kQuery: return kQuery;
    case ForwardedOp::kPut: return kPut;
    case ForwardedOp::kDelete: return kDelete;
    case ForwardedOp::kSync: return kSync;
    case ForwardedOp::kCheck: return kCheck;
    case ForwardedOp::kScrub: return kScrub;
    case ForwardedOp::kCollectGarbage: return kGC;
    case ForwardedOp::kDiskUsage: return kDu;
    case ForwardedOp::kBatchPut: return kBatchPut;
    case ForwardedOp::kBatchDelete: return kBatchDelete;
    case ForwardedOp::kBatchCommit: return kBatchCommit;
    case ForwardedOp::kClose:
    case ForwardedOp::kBatch: break;
  }
  return kOps;
}

// A read from memory that did not give the value is no get: the caller then asks GetShared,
// which is counted. One that did (the file of OpenCachedFile: its size) is a get like any other.
bool FromMemory(ForwardedOp op) {
  return op == ForwardedOp::kGetCached || op == ForwardedOp::kGetCachedInto || op == ForwardedOp::kOpenCachedFile;
}

}  // namespace

uint64_t MeasureDatastore::Begin(ForwardedOp, std::string_view) {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void MeasureDatastore::End(ForwardedOp op, uint64_t token, bool ok, int64_t bytes) {
  const OpIndex i = Counted(op);
  if (i == kOps || (FromMemory(op) && !ok)) return;
  const std::chrono::steady_clock::time_point start{
      std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(token))};
  Metrics::Count(m_->ops[i], start, ok, bytes);
}

}  // namespace platform::datastore
