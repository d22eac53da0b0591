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

  // Times one call and counts it; `ok` says whether it succeeded.
  class Timer {
   public:
    explicit Timer(const Op& op) : Timer(op, std::chrono::steady_clock::now()) {}
    Timer(const Op& op, std::chrono::steady_clock::time_point start) : op_(op), start_(start) {
      op_.calls->Inc();
    }
    void Done(bool ok, int64_t size = -1) {
      op_.latency->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
      if (!ok) op_.errors->Inc();
      if (ok && size >= 0 && op_.size) op_.size->Observe(static_cast<double>(size));
    }

   private:
    const Op& op_;
    std::chrono::steady_clock::time_point start_;
  };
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

template <class R>
bool Ok(const R& r) {
  return r.has_value();
}

class MeasureBatch final : public Batch {
 public:
  MeasureBatch(std::unique_ptr<Batch> b, std::shared_ptr<MeasureDatastore::Metrics> m)
      : b_(std::move(b)), m_(std::move(m)) {}
  Result<void> Put(const Key& k, ByteView value) override {
    MeasureDatastore::Metrics::Timer t(m_->ops[kBatchPut]);
    auto r = b_->Put(k, value);
    t.Done(Ok(r), static_cast<int64_t>(value.size()));
    return r;
  }
  Result<void> PutShared(const Key& k, const SharedBytes& value) override {
    MeasureDatastore::Metrics::Timer t(m_->ops[kBatchPut]);
    auto r = b_->PutShared(k, value);
    t.Done(Ok(r), static_cast<int64_t>(value.size()));
    return r;
  }
  Result<void> Delete(const Key& k) override {
    MeasureDatastore::Metrics::Timer t(m_->ops[kBatchDelete]);
    auto r = b_->Delete(k);
    t.Done(Ok(r));
    return r;
  }
  Result<void> Commit() override {
    MeasureDatastore::Metrics::Timer t(m_->ops[kBatchCommit]);
    auto r = b_->Commit();
    t.Done(Ok(r));
    return r;
  }

 private:
  std::unique_ptr<Batch> b_;
  std::shared_ptr<MeasureDatastore::Metrics> m_;
};

}  // namespace

#define ZULN_MEASURE(OP, CALL)         \
  Metrics::Timer t(m_->ops[OP]);       \
  auto r = CALL;                       \
  t.Done(Ok(r));                       \
  return r

Result<Bytes> MeasureDatastore::Get(const Key& k) {
  Metrics::Timer t(m_->ops[kGet]);
  auto r = child_->Get(k);
  t.Done(Ok(r), r ? static_cast<int64_t>(r->size()) : -1);
  return r;
}
Result<SharedBytes> MeasureDatastore::GetShared(const Key& k) {
  Metrics::Timer t(m_->ops[kGet]);
  auto r = child_->GetShared(k);
  t.Done(Ok(r), r ? static_cast<int64_t>(r->size()) : -1);
  return r;
}
// A value read from memory is a get like any other; a refusal is not, since the caller then
// asks GetShared, which is measured.
Result<SharedBytes> MeasureDatastore::GetSharedCached(const Key& k) {
  auto start = std::chrono::steady_clock::now();
  auto r = child_->GetSharedCached(k);
  if (r) {
    Metrics::Timer t(m_->ops[kGet], start);
    t.Done(true, static_cast<int64_t>(r->size()));
  }
  return r;
}
// Counted as a get only when the value was laid into the pieces: a length that does not fit
// sends the caller to GetShared, which is counted then.
// Counted as a get of the file's size: its bytes are handed on from the file.
Result<ValueFile> MeasureDatastore::OpenCachedFile(const Key& k) {
  auto start = std::chrono::steady_clock::now();
  auto r = child_->OpenCachedFile(k);
  if (r) {
    Metrics::Timer t(m_->ops[kGet], start);
    t.Done(true, static_cast<int64_t>(r->Size()));
  }
  return r;
}

Result<uint64_t> MeasureDatastore::GetCachedInto(const Key& k, Pieces into) {
  auto start = std::chrono::steady_clock::now();
  auto r = child_->GetCachedInto(k, into);
  if (r) {
    uint64_t total = 0;
    for (auto p : into) total += p.size();
    if (*r == total) {
      Metrics::Timer t(m_->ops[kGet], start);
      t.Done(true, static_cast<int64_t>(*r));
    }
  }
  return r;
}
Result<bool> MeasureDatastore::Has(const Key& k) { ZULN_MEASURE(kHas, child_->Has(k)); }
Result<int64_t> MeasureDatastore::GetSize(const Key& k) {
  ZULN_MEASURE(kGetSize, child_->GetSize(k));
}
Result<std::unique_ptr<Results>> MeasureDatastore::Query(const datastore::Query& q) {
  ZULN_MEASURE(kQuery, child_->Query(q));
}
Result<void> MeasureDatastore::Put(const Key& k, ByteView value) {
  Metrics::Timer t(m_->ops[kPut]);
  auto r = child_->Put(k, value);
  t.Done(Ok(r), static_cast<int64_t>(value.size()));
  return r;
}
Result<void> MeasureDatastore::Delete(const Key& k) { ZULN_MEASURE(kDelete, child_->Delete(k)); }
Result<void> MeasureDatastore::Sync(const Key& prefix) {
  ZULN_MEASURE(kSync, child_->Sync(prefix));
}
Result<void> MeasureDatastore::Close() { return child_->Close(); }
Result<std::unique_ptr<Batch>> MeasureDatastore::Batch() {
  auto b = child_->Batch();
  if (!b) return std::unexpected(b.error());
  return std::unique_ptr<datastore::Batch>(std::make_unique<MeasureBatch>(std::move(*b), m_));
}
Result<void> MeasureDatastore::Check() { ZULN_MEASURE(kCheck, child_->Check()); }
Result<void> MeasureDatastore::Scrub() { ZULN_MEASURE(kScrub, child_->Scrub()); }
Result<void> MeasureDatastore::CollectGarbage() { ZULN_MEASURE(kGC, child_->CollectGarbage()); }
Result<uint64_t> MeasureDatastore::DiskUsage() { ZULN_MEASURE(kDu, child_->DiskUsage()); }

#undef ZULN_MEASURE

}  // namespace platform::datastore
