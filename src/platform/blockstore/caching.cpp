#include "platform/blockstore/caching.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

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
    if (o.HasARCCacheSize > 0) {
      // Shards of at least kMinArcShardEntries each, up to kArcShards of them, that share the
      // capacity between them.
      const auto cap = static_cast<size_t>(o.HasARCCacheSize);
      const size_t n = std::clamp<size_t>(cap / kMinArcShardEntries, 1, kArcShards);
      arcs_ = std::vector<ArcShard>(n);
      for (size_t i = 0; i < n; ++i) arcs_[i].arc.emplace(cap / n + (i < cap % n ? 1 : 0));
    }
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
    auto lock = ReadLock(k);
    auto r = bs_->Has(c);
    if (r) Remember(k, *r ? kPresentUnknownSize : kAbsent);
    return r;
  }

  Result<int64_t> GetSize(const cid::Cid& c) override {
    std::string k = c.KeyString();
    if (auto known = KnownSize(c, k)) return *known;
    auto lock = ReadLock(k);
    auto r = bs_->GetSize(c);
    if (r) {
      Remember(k, *r);
    } else if (r.error().Is(ErrNotFound())) {
      Remember(k, kAbsent);
    }
    return r;
  }

  // Only what the filter and the ARC know: a size remembered, or an absence.
  Result<int64_t> GetSizeCached(const cid::Cid& c) override {
    if (auto known = KnownSize(c, c.KeyString())) return *known;
    return std::unexpected(datastore::ErrNotCached());
  }

  Result<ipld::Block> Get(const cid::Cid& c) override { return read(c, &Blockstore::Get); }
  // Only from memory: the same steps, and the size or absence it learns is remembered alike.
  Result<ipld::Block> GetCached(const cid::Cid& c) override { return read(c, &Blockstore::GetCached); }
  Result<uint64_t> GetCachedInto(const cid::Cid& c, datastore::Pieces into) override {
    return readSize(c, [&] { return bs_->GetCachedInto(c, into); });
  }
  // What the filter or the ARC know to be absent is not looked for.
  Result<datastore::ValueFile> OpenCachedFile(const cid::Cid& c) override {
    if (BloomSaysAbsent(c)) return std::unexpected(ErrNotFound());
    if (auto v = Cached(c.KeyString()); v && *v == kAbsent) return std::unexpected(ErrNotFound());
    return bs_->OpenCachedFile(c);
  }

  Result<void> Put(const ipld::Block& b) override {
    std::string k = b.Cid().KeyString();
    if (auto v = Cached(k); v && *v != kAbsent) return {};
    std::vector<ipld::Block> one{b};
    Writing w(*this, one, {std::move(k)});
    auto r = bs_->Put(b);
    w.Finish(r.has_value());
    return r;
  }

  Result<void> PutMany(const std::vector<ipld::Block>& bs) override {
    std::vector<ipld::Block> todo;
    std::vector<std::string> keys;
    for (const ipld::Block& b : bs) {
      std::string k = b.Cid().KeyString();
      auto v = Cached(k);
      if (v && *v != kAbsent) continue;
      todo.push_back(b);
      keys.push_back(std::move(k));
    }
    if (todo.empty()) return {};
    // No lock is held while the store writes: only the blocks' own keys are marked as being
    // written, so batches write side by side and reads of other keys go on.
    Writing w(*this, todo, std::move(keys));
    auto r = bs_->PutMany(todo);
    w.Finish(r.has_value());
    return r;
  }

  Result<void> DeleteBlock(const cid::Cid& c) override {
    std::string k = c.KeyString();
    // After any write of the block under way, so that write's cache entry cannot outlive the
    // delete.
    Stripe& s = StripeOf(k);
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.writing.contains(k); });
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

  // A read or write waits here only for a write of the same key, which then never blocks either.
  bool NeverBlocks() const override { return bs_->NeverBlocks(); }

  void HashOnRead(bool enabled) override { bs_->HashOnRead(enabled); }

 private:
  template <class Read>
  Result<ipld::Block> read(const cid::Cid& c, Read get) {
    return readSize(c, [&] { return ((*bs_).*get)(c); });
  }

  // A read of `c` through `get` (answering a block or a length), with the Bloom filter, the
  // ARC and the key's read lock around it; the size or absence it learns is remembered.
  template <class Get>
  auto readSize(const cid::Cid& c, Get get) -> decltype(get()) {
    if (BloomSaysAbsent(c)) return std::unexpected(ErrNotFound());
    std::string k = c.KeyString();
    if (auto v = Cached(k); v && *v == kAbsent) return std::unexpected(ErrNotFound());
    auto lock = ReadLock(k);
    auto r = get();
    if (r) {
      Remember(k, static_cast<int64_t>(SizeOf(*r)));
    } else if (r.error().Is(ErrNotFound())) {
      Remember(k, kAbsent);
    }
    return r;
  }
  static uint64_t SizeOf(const ipld::Block& b) { return b.Size(); }
  static uint64_t SizeOf(uint64_t n) { return n; }

  void Fill() {
    auto r = bs_->AllKeys([this](const cid::Cid& c) {
      bloom_->Add(c);
      return !stop_.load(std::memory_order_relaxed);
    });
    // Only a complete filter may answer "absent"; a failed or stopped fill leaves it silent.
    if (r && !stop_.load()) active_.store(true, std::memory_order_release);
  }

  // A size or an absence the filter or the ARC knows; nothing when the store below must say.
  std::optional<Result<int64_t>> KnownSize(const cid::Cid& c, const std::string& k) {
    if (BloomSaysAbsent(c)) return Result<int64_t>(std::unexpected(ErrNotFound()));
    if (auto v = Cached(k)) {
      if (*v == kAbsent) return Result<int64_t>(std::unexpected(ErrNotFound()));
      if (*v >= 0) return Result<int64_t>(*v);
    }
    return std::nullopt;
  }

  // Counted only once the filter answers: a filter still filling is asked nothing.
  bool BloomSaysAbsent(const cid::Cid& c) {
    if (!BloomActive()) return false;
    bool absent = !bloom_->MayHave(c);
    bloomCounters_.Lookup(absent);
    return absent;
  }

  std::optional<int64_t> Cached(const std::string& k) {
    if (arcs_.empty()) return std::nullopt;
    ArcShard& a = ArcOf(k);
    std::optional<int64_t> v;
    {
      std::shared_lock lock(a.mu);
      v = a.arc->PeekFront(k);
    }
    if (!v) {
      std::lock_guard lock(a.mu);
      v = a.arc->Get(k);
    }
    arcCounters_.Lookup(v.has_value());
    return v;
  }
  void Remember(const std::string& k, int64_t v) {
    if (arcs_.empty()) return;
    ArcShard& a = ArcOf(k);
    {
      std::shared_lock lock(a.mu);
      if (a.arc->PeekFront(k) == v) return;  // what the Add would leave as it is
    }
    std::lock_guard lock(a.mu);
    a.arc->Add(k, v);
  }
  void Forget(const std::string& k) {
    if (arcs_.empty()) return;
    ArcShard& a = ArcOf(k);
    std::lock_guard lock(a.mu);
    a.arc->Remove(k);
  }
  // The ARC is split by key into shards with a lock each: a lookup may update the ARC's lists,
  // and with one lock the threads serving requests side by side queued on it. A key's questions
  // and updates all go to its one shard, in the same order as with one lock. Questions about the
  // entry used last (a block every request asks for) change nothing and share the lock.
  static constexpr size_t kArcShards = 16;
  static constexpr size_t kMinArcShardEntries = 256;
  struct alignas(64) ArcShard {
    std::shared_mutex mu;
    std::optional<Arc<int64_t>> arc;  // guarded by mu
  };
  ArcShard& ArcOf(const std::string& k) {
    // Other bits of the hash than the stripes' choice, so that a stripe's keys spread too.
    return arcs_[(std::hash<std::string>()(k) >> 16) % arcs_.size()];
  }

  // One of a fixed set of locks, chosen by the key, with the keys of its set now being written.
  // A read of the store and the cache entry made from it happen under the key's lock held
  // shared, and only once no write of the key is under way; a write marks its keys under their
  // locks before it starts and updates their cache entries and clears the marks under them
  // when it ends; a delete holds the lock alone, once no write of the key is under way. So no
  // read reports a block that a write under way has made visible but not yet durable (the
  // flat-file store's renames show a batch's files before the sync that makes them durable),
  // and no cache entry made before a write or delete survives it. A write holds no lock while
  // the store works: writes of different keys never wait for each other, and a thread holds at
  // most one of these locks at a time.
  struct Stripe {
    std::shared_mutex mu;
    std::condition_variable_any cv;  // a write of this set ended
    std::unordered_map<std::string, int> writing;  // key -> writes under way; guarded by mu
  };
  Stripe& StripeOf(const std::string& k) {
    return stripes_[std::hash<std::string>()(k) % stripes_.size()];
  }
  // The key's lock held shared, once no write of the key is under way.
  std::shared_lock<std::shared_mutex> ReadLock(const std::string& k) {
    Stripe& s = StripeOf(k);
    std::shared_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.writing.contains(k); });
    return lock;
  }

  // The keys of one write (`keys[i]` that of `blocks[i]`), marked as being written from
  // construction until Finish, or the destructor should the write end by an exception. Finish
  // records the outcome: on success each block is present with its size; on failure the cache
  // forgets each (a failed write may have stored some of the blocks, or none).
  class Writing {
   public:
    Writing(Caches& c, const std::vector<ipld::Block>& blocks, std::vector<std::string> keys)
        : c_(c), blocks_(blocks), keys_(std::move(keys)) {
      for (const std::string& k : keys_) {
        Stripe& s = c_.StripeOf(k);
        std::lock_guard lock(s.mu);
        ++s.writing[k];
      }
    }
    ~Writing() {
      if (!finished_) Finish(false);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

    void Finish(bool stored) {
      finished_ = true;
      for (size_t i = 0; i < keys_.size(); ++i) {
        const std::string& k = keys_[i];
        Stripe& s = c_.StripeOf(k);
        {
          std::lock_guard lock(s.mu);
          if (stored) {
            c_.Remember(k, static_cast<int64_t>(blocks_[i].Size()));
            if (c_.bloom_) c_.bloom_->Add(blocks_[i].Cid());
          } else {
            c_.Forget(k);
          }
          auto it = s.writing.find(k);
          if (--it->second == 0) s.writing.erase(it);
        }
        s.cv.notify_all();
      }
    }

   private:
    Caches& c_;
    const std::vector<ipld::Block>& blocks_;
    const std::vector<std::string> keys_;
    bool finished_ = false;
  };

  std::shared_ptr<Blockstore> bs_;
  CacheCounters arcCounters_;
  CacheCounters bloomCounters_;
  std::vector<ArcShard> arcs_;  // none without an ARC cache
  // Readers of a key share its lock (many requests for one block read it at once).
  std::array<Stripe, 256> stripes_;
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
