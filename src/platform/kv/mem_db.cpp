#include "platform/kv/mem_db.h"

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace platform::kv {

namespace {

Error ClosedError() { return Error("memdb: database is closed"); }

bool EmptyRange(ByteView start, ByteView end) {
  return !start.empty() && !end.empty() && Compare(start, end) >= 0;
}

}  // namespace

// Reads the map in chunks under the shared lock, remembering the last key it copied; the next
// chunk starts strictly after (or before, in reverse) that key. No map iterator is held between
// calls, so writers, including deletion of the current key, never invalidate it. Chunks grow
// from small to large so that short scans copy little and long scans take the lock rarely.
class MemDBIterator final : public Iterator {
 public:
  MemDBIterator(std::shared_ptr<MemDB> db, ByteView start, ByteView end, bool reverse)
      : db_(std::move(db)), start_(start.begin(), start.end()), end_(end.begin(), end.end()),
        reverse_(reverse) {
    if (EmptyRange(start_, end_)) {
      exhausted_ = true;
      return;
    }
    Fill();
  }

  ByteView Start() const override { return start_; }
  ByteView End() const override { return end_; }
  bool Valid() const override { return pos_ < chunk_.size(); }

  void Next() override {
    CheckValid();
    ++pos_;
    if (pos_ == chunk_.size() && !exhausted_) Fill();
  }

  ByteView Key() const override {
    CheckValid();
    return chunk_[pos_].first;
  }
  ByteView Value() const override {
    CheckValid();
    return chunk_[pos_].second;
  }
  Result<void> Error() const override { return {}; }

  void Close() override {
    chunk_.clear();
    pos_ = 0;
    exhausted_ = true;
    db_.reset();
  }

 private:
  static constexpr size_t kFirstChunk = 32;
  static constexpr size_t kMaxChunk = 1024;

  void CheckValid() const {
    if (!Valid()) throw Panic("iterator is invalid");
  }

  // Copies the next entries into `chunk_`, reusing the buffers of the previous chunk so that a
  // long scan does not allocate per entry.
  void Fill() {
    size_t n = 0;
    auto take = [&](const Bytes& key, const Bytes& value) {
      if (n == chunk_.size()) chunk_.emplace_back();
      chunk_[n].first.assign(key.begin(), key.end());
      chunk_[n].second.assign(value.begin(), value.end());
      ++n;
    };
    {
      std::shared_lock lock(db_->mu_);
      const MemDB::Map& m = db_->data_;
      if (!reverse_) {
        auto it = started_ ? m.upper_bound(ByteView(last_key_))
                           : (start_.empty() ? m.begin() : m.lower_bound(ByteView(start_)));
        bool stopped = false;
        for (; n < chunk_size_; ++it) {
          if (it == m.end() || (!end_.empty() && !BytesLess()(it->first, end_))) {
            stopped = true;
            break;
          }
          take(it->first, it->second);
        }
        exhausted_ = stopped;
      } else {
        auto it = started_ ? m.lower_bound(ByteView(last_key_))
                           : (end_.empty() ? m.end() : m.lower_bound(ByteView(end_)));
        bool stopped = false;
        while (n < chunk_size_) {
          if (it == m.begin()) {
            stopped = true;
            break;
          }
          --it;
          if (!start_.empty() && BytesLess()(it->first, start_)) {
            stopped = true;
            break;
          }
          take(it->first, it->second);
        }
        exhausted_ = stopped;
      }
    }
    started_ = true;
    chunk_.resize(n);
    if (n > 0) {
      last_key_ = chunk_[n - 1].first;
    } else {
      exhausted_ = true;
    }
    pos_ = 0;
    if (chunk_size_ < kMaxChunk) chunk_size_ *= 2;
  }

  std::shared_ptr<MemDB> db_;
  Bytes start_;
  Bytes end_;
  bool reverse_;
  bool started_ = false;
  bool exhausted_ = false;
  Bytes last_key_;
  std::vector<std::pair<Bytes, Bytes>> chunk_;
  size_t pos_ = 0;
  size_t chunk_size_ = kFirstChunk;
};

class MemDBBatch final : public Batch {
 public:
  explicit MemDBBatch(std::shared_ptr<MemDB> db) : db_(std::move(db)) {}

  Result<void> Set(ByteView key, ByteView value) override {
    if (done_) return Err("memdb: batch has been written or closed");
    ops_.push_back(Op{Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), false});
    return {};
  }
  Result<void> Delete(ByteView key) override {
    if (done_) return Err("memdb: batch has been written or closed");
    ops_.push_back(Op{Bytes(key.begin(), key.end()), {}, true});
    return {};
  }
  Result<void> Write() override {
    if (done_) return Err("memdb: batch has been written or closed");
    {
      std::unique_lock lock(db_->mu_);
      if (db_->closed_) return Err(ClosedError());
      for (Op& op : ops_) {
        if (op.del) {
          auto it = db_->data_.find(ByteView(op.key));
          if (it != db_->data_.end()) db_->data_.erase(it);
        } else {
          db_->data_.insert_or_assign(std::move(op.key), std::move(op.value));
        }
      }
    }
    Close();
    return {};
  }
  Result<void> WriteSync() override { return Write(); }
  void Close() override {
    done_ = true;
    ops_.clear();
    ops_.shrink_to_fit();
  }

 private:
  struct Op {
    Bytes key;
    Bytes value;
    bool del;
  };
  std::shared_ptr<MemDB> db_;
  std::vector<Op> ops_;
  bool done_ = false;
};

std::shared_ptr<MemDB> NewMemDB() { return std::make_shared<MemDB>(MemDB::Private{}); }

Result<std::optional<Bytes>> MemDB::Get(ByteView key) {
  std::shared_lock lock(mu_);
  if (closed_) return Err(ClosedError());
  auto it = data_.find(key);
  if (it == data_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<bool> MemDB::Has(ByteView key) {
  std::shared_lock lock(mu_);
  if (closed_) return Err(ClosedError());
  return data_.find(key) != data_.end();
}

Result<void> MemDB::Set(ByteView key, ByteView value) {
  std::unique_lock lock(mu_);
  if (closed_) return Err(ClosedError());
  auto it = data_.find(key);
  if (it != data_.end()) {
    it->second.assign(value.begin(), value.end());
  } else {
    data_.emplace(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  return {};
}

Result<void> MemDB::SetSync(ByteView key, ByteView value) { return Set(key, value); }

Result<void> MemDB::Delete(ByteView key) {
  std::unique_lock lock(mu_);
  if (closed_) return Err(ClosedError());
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
  return {};
}

Result<void> MemDB::DeleteSync(ByteView key) { return Delete(key); }

Result<std::unique_ptr<kv::Iterator>> MemDB::NewIterator(ByteView start, ByteView end,
                                                         bool reverse) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return Err(ClosedError());
  }
  return std::unique_ptr<kv::Iterator>(
      std::make_unique<MemDBIterator>(shared_from_this(), start, end, reverse));
}

Result<std::unique_ptr<kv::Iterator>> MemDB::Iterator(ByteView start, ByteView end) {
  return NewIterator(start, end, false);
}

Result<std::unique_ptr<kv::Iterator>> MemDB::ReverseIterator(ByteView start, ByteView end) {
  return NewIterator(start, end, true);
}

std::unique_ptr<kv::Batch> MemDB::NewBatch() {
  return std::make_unique<MemDBBatch>(shared_from_this());
}

Result<void> MemDB::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  return {};
}

std::map<std::string, std::string> MemDB::Stats() {
  std::shared_lock lock(mu_);
  return {{"database.type", "memDB"}, {"database.size", std::to_string(data_.size())}};
}

}  // namespace platform::kv
