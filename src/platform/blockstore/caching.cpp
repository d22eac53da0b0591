#include "platform/blockstore/caching.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "platform/concurrency/thread.h"

#include "platform/blockstore/arc.h"
#include "platform/datastore/measure.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/vec.h"

namespace platform::blockstore {
namespace {

// What the ARC cache knows of a CID: absent, present with a size, or present of unknown size.
constexpr int64_t kAbsent = -1;
constexpr int64_t kPresentUnknownSize = -2;

class Bloom {
 public:
  Bloom(uint64_t bytes, uint64_t hashes)
      : bits_(bytes * 8), hashes_(hashes), words_((bits_ + 63) / 64) {}

  void Add(const cid::Cid& c) {
    auto [h1, h2] = Hashes(c);
    for (uint64_t i = 0; i < hashes_; ++i) {
      uint64_t bit = (h1 + i * h2) % bits_;
      words_[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    }
  }

  bool MayHave(const cid::Cid& c) const {
    auto [h1, h2] = Hashes(c);
    for (uint64_t i = 0; i < hashes_; ++i) {
      uint64_t bit = (h1 + i * h2) % bits_;
      if (!(words_[bit / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (bit % 64)))) {
        return false;
      }
    }
    return true;
  }

 private:
  // Two independent 64-bit hashes of the CID's bytes (FNV-1a with two offsets, then mixed),
  // combined by double hashing into the filter's k positions.
  static std::pair<uint64_t, uint64_t> Hashes(const cid::Cid& c) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (uint8_t x : c.ToBytes()) {
      a = (a ^ x) * 0x100000001b3ull;
      b = (b ^ x) * 0x100000001b3ull;
    }
    auto mix = [](uint64_t z) {
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    return {mix(a), mix(b) | 1};
  }

  uint64_t bits_;
  uint64_t hashes_;
  std::vector<std::atomic<uint64_t>> words_;
};

// A lookup counter and a hit counter of one cache.
struct CacheCounters {
  std::shared_ptr<metrics::CounterVec> totalVec, hitsVec;
  metrics::Counter* total = nullptr;
  metrics::Counter* hits = nullptr;
  void Lookup(bool hit) {
    total->Inc();
    if (hit) hits->Inc();
  }
};

Result<CacheCounters> NewCacheCounters(metrics::Registry& registry, const std::string& scope,
                                       const std::string& cache, const std::string& what) {
  auto opts = [&](std::string_view suffix, std::string help) {
    metrics::Opts o;
    o.name = datastore::ExposedMetricName(scope + "." + cache + std::string(suffix));
    o.help = std::move(help);
    return o;
  };
  CacheCounters c;
  try {
    auto total = registry.RegisterOrExisting(std::make_shared<metrics::CounterVec>(
        opts("_total", "Total number of requests to " + what)));
    if (!total) return std::unexpected(total.error());
    auto hits = registry.RegisterOrExisting(std::make_shared<metrics::CounterVec>(
        opts(".hits_total", "Number of cache hits in " + what)));
    if (!hits) return std::unexpected(hits.error());
    c.totalVec = *total;
    c.hitsVec = *hits;
    c.total = &c.totalVec->WithLabelValues();
    c.hits = &c.hitsVec->WithLabelValues();
  } catch (const Panic& p) {
    return Err(p.what());
  }
  return c;
}

class Caches final : public CachedBlockstore {
 public:
  Caches(std::shared_ptr<Blockstore> bs, const CacheOpts& o, CacheCounters arcCounters,
         CacheCounters bloomCounters)
      : bs_(std::move(bs)), arcCounters_(std::move(arcCounters)),
        bloomCounters_(std::move(bloomCounters)) {
    if (o.HasARCCacheSize > 0) arc_.emplace(static_cast<size_t>(o.HasARCCacheSize));
    if (o.HasBloomFilterSize > 0) {
      bloom_ = std::make_unique<Bloom>(static_cast<uint64_t>(o.HasBloomFilterSize),
                                       static_cast<uint64_t>(o.HasBloomFilterHashes));
      filler_ = concurrency::Thread("bs-bloom-fill", [this] { Fill(); });
    }
  }
  ~Caches() override { Close(); }

  void Close() override {
    stop_.store(true);
    std::lock_guard lock(closeMu_);
    filler_.Join();
  }

  bool BloomActive() const override { return active_.load(std::memory_order_acquire); }

  Result<bool> Has(const cid::Cid& c) override {
    if (BloomSaysAbsent(c)) return false;
    std::string k = c.KeyString();
    if (auto v = Cached(k)) return *v != kAbsent;
    std::shared_lock lock(Stripe(k));
    auto r = bs_->Has(c);
    if (r) Remember(k, *r ? kPresentUnknownSize : kAbsent);
    return r;
  }

  Result<int64_t> GetSize(const cid::Cid& c) override {
    if (BloomSaysAbsent(c)) return std::unexpected(ErrNotFound());
    std::string k = c.KeyString();
    if (auto v = Cached(k)) {
      if (*v == kAbsent) return std::unexpected(ErrNotFound());
      if (*v >= 0) return *v;
    }
    std::shared_lock lock(Stripe(k));
    auto r = bs_->GetSize(c);
    if (r) {
      Remember(k, *r);
    } else if (r.error().Is(ErrNotFound())) {
      Remember(k, kAbsent);
    }
    return r;
  }

  Result<ipld::Block> Get(const cid::Cid& c) override {
    if (BloomSaysAbsent(c)) return std::unexpected(ErrNotFound());
    std::string k = c.KeyString();
    if (auto v = Cached(k); v && *v == kAbsent) return std::unexpected(ErrNotFound());
    std::shared_lock lock(Stripe(k));
    auto r = bs_->Get(c);
    if (r) {
      Remember(k, static_cast<int64_t>(r->Size()));
    } else if (r.error().Is(ErrNotFound())) {
      Remember(k, kAbsent);
    }
    return r;
  }

  Result<void> Put(const ipld::Block& b) override {
    std::string k = b.Cid().KeyString();
    if (auto v = Cached(k); v && *v != kAbsent) return {};
    std::lock_guard lock(Stripe(k));
    auto r = bs_->Put(b);
    if (r) {
      Remember(k, static_cast<int64_t>(b.Size()));
      if (bloom_) bloom_->Add(b.Cid());
    } else {
      Forget(k);
    }
    return r;
  }

  Result<void> PutMany(const std::vector<ipld::Block>& bs) override {
    std::vector<ipld::Block> todo;
    for (const ipld::Block& b : bs) {
      auto v = Cached(b.Cid().KeyString());
      if (!v || *v == kAbsent) todo.push_back(b);
    }
    if (todo.empty()) return {};
    // The keys' locks, taken in ascending order (one holder may hold several only here), keep
    // a Has, Get or DeleteBlock of one of these blocks from slipping between the write and
    // its cache entry, as Put does for its one key.
    std::vector<size_t> stripes;
    for (const ipld::Block& b : todo) stripes.push_back(StripeIndex(b.Cid().KeyString()));
    std::sort(stripes.begin(), stripes.end());
    stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
    std::vector<std::unique_lock<std::shared_mutex>> held;
    held.reserve(stripes.size());
    for (size_t i : stripes) held.emplace_back(stripes_[i]);
    auto r = bs_->PutMany(todo);
    for (const ipld::Block& b : todo) {
      if (r) {
        Remember(b.Cid().KeyString(), static_cast<int64_t>(b.Size()));
        if (bloom_) bloom_->Add(b.Cid());
      } else {
        Forget(b.Cid().KeyString());
      }
    }
    return r;
  }

  Result<void> DeleteBlock(const cid::Cid& c) override {
    std::string k = c.KeyString();
    std::lock_guard lock(Stripe(k));
    auto r = bs_->DeleteBlock(c);
    if (r) {
      Remember(k, kAbsent);
    } else {
      Forget(k);
    }
    return r;
  }

  Result<void> AllKeys(const std::function<bool(const cid::Cid&)>& fn) override {
    return bs_->AllKeys(fn);
  }

  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  void Fill() {
    auto r = bs_->AllKeys([this](const cid::Cid& c) {
      bloom_->Add(c);
      return !stop_.load(std::memory_order_relaxed);
    });
    // Only a complete filter may answer "absent"; a failed or stopped fill leaves it silent.
    if (r && !stop_.load()) active_.store(true, std::memory_order_release);
  }

  // Counted only once the filter answers: a filter still filling is asked nothing.
  bool BloomSaysAbsent(const cid::Cid& c) {
    if (!BloomActive()) return false;
    bool absent = !bloom_->MayHave(c);
    bloomCounters_.Lookup(absent);
    return absent;
  }

  std::optional<int64_t> Cached(const std::string& k) {
    if (!arc_) return std::nullopt;
    std::optional<int64_t> v;
    {
      std::lock_guard lock(arcMu_);
      v = arc_->Get(k);
    }
    arcCounters_.Lookup(v.has_value());
    return v;
  }
  void Remember(const std::string& k, int64_t v) {
    if (!arc_) return;
    std::lock_guard lock(arcMu_);
    arc_->Add(k, v);
  }
  void Forget(const std::string& k) {
    if (!arc_) return;
    std::lock_guard lock(arcMu_);
    arc_->Remove(k);
  }
  // One of a fixed set of locks, chosen by the key: a store call and the cache update after it
  // happen under the key's lock, so a delete cannot slip between a put and its cache entry.
  size_t StripeIndex(const std::string& k) const {
    return std::hash<std::string>()(k) % stripes_.size();
  }
  std::shared_mutex& Stripe(const std::string& k) { return stripes_[StripeIndex(k)]; }

  std::shared_ptr<Blockstore> bs_;
  CacheCounters arcCounters_;
  CacheCounters bloomCounters_;
  std::mutex arcMu_;
  std::optional<Arc<int64_t>> arc_;  // guarded by arcMu_
  // Readers of a key share its lock (many requests for one block read it at once); writers and
  // deletes hold it alone.
  std::array<std::shared_mutex, 256> stripes_;
  std::unique_ptr<Bloom> bloom_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stop_{false};
  std::mutex closeMu_;
  concurrency::Thread filler_;  // joined by Close
};

}  // namespace

CacheOpts DefaultCacheOpts() { return CacheOpts{}; }

Result<std::shared_ptr<CachedBlockstore>> NewCachedBlockstore(std::shared_ptr<Blockstore> bs,
                                                              const CacheOpts& opts,
                                                              metrics::Registry* registry,
                                                              const std::string& scope) {
  if (opts.HasBloomFilterSize < 0 || opts.HasBloomFilterHashes < 0 || opts.HasARCCacheSize < 0) {
    return Err("all options for cache need to be greater than zero");
  }
  if (opts.HasBloomFilterSize != 0 && opts.HasBloomFilterHashes == 0) {
    return Err("bloom filter hash count can't be 0 when there is size set");
  }
  metrics::Registry& reg = registry ? *registry : metrics::DefaultRegistry();
  auto arc = NewCacheCounters(reg, scope, "arc", "ARC cache");
  if (!arc) return std::unexpected(arc.error());
  auto bloom = NewCacheCounters(reg, scope, "bloom", "bloom filter");
  if (!bloom) return std::unexpected(bloom.error());
  return std::shared_ptr<CachedBlockstore>(
      std::make_shared<Caches>(std::move(bs), opts, std::move(*arc), std::move(*bloom)));
}

}  // namespace platform::blockstore
