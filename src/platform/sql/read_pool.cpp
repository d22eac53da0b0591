#include "platform/sql/read_pool.h"

#include <algorithm>
#include <thread>

namespace platform::sql {

namespace {

// The connections this thread holds, with how many live handles share each.
struct Held {
  const ReadPool* pool;
  Database* db;
  size_t refs;
};
thread_local std::vector<Held> tHeld;

Held* FindHeld(const ReadPool* pool) {
  for (auto& h : tHeld) {
    if (h.pool == pool) return &h;
  }
  return nullptr;
}

}  // namespace

Reader::Reader(Reader&& o) noexcept : pool_(o.pool_), db_(o.db_) {
  o.pool_ = nullptr;
  o.db_ = nullptr;
}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    db_ = o.db_;
    o.pool_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Reader::~Reader() { Release(); }

void Reader::Release() {
  if (!pool_) {
    db_ = nullptr;
    return;
  }
  ReadPool* pool = pool_;
  Database* db = db_;
  pool_ = nullptr;
  db_ = nullptr;
  for (auto it = tHeld.begin(); it != tHeld.end(); ++it) {
    if (it->pool == pool && it->db == db) {
      if (--it->refs > 0) return;
      tHeld.erase(it);
      break;
    }
  }
  pool->Return(db);
}

size_t ReadPool::DefaultSize() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

ReadPool::ReadPool(std::string path, size_t max_connections, std::chrono::milliseconds wait)
    : path_(std::move(path)), max_(std::max<size_t>(1, max_connections)), wait_(wait) {}

ReadPool::~ReadPool() = default;

size_t ReadPool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

Result<Reader> ReadPool::Get() {
  if (Held* h = FindHeld(this)) {
    ++h->refs;
    return Reader(this, h->db);
  }
  std::unique_lock lock(mu_);
  auto usable = [&] { return !idle_.empty() || all_.size() + opening_ < max_; };
  if (!cv_.wait_for(lock, wait_, usable)) {
    return Err("sql: no read connection to " + path_ + " came free in time");
  }
  Database* db = nullptr;
  if (!idle_.empty()) {
    db = idle_.back();
    idle_.pop_back();
  } else {
    // Opening touches the file; do it outside the lock so other readers keep going.
    ++opening_;
    lock.unlock();
    auto opened = Database::OpenReadOnly(path_);
    lock.lock();
    --opening_;
    if (!opened) {
      cv_.notify_one();  // the slot it held is free again
      return Err(opened.error());
    }
    db = opened->get();
    all_.push_back(std::move(*opened));
  }
  lock.unlock();
  tHeld.push_back(Held{this, db, 1});
  return Reader(this, db);
}

void ReadPool::Return(Database* db) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(db);
  }
  cv_.notify_one();
}

}  // namespace platform::sql
