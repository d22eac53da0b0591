// A bounded pool of read-only connections to one SQLite file, beside its single writer.
//
// In WAL mode readers never wait for the writer nor for each other, but one `Database` serialises
// every call made on it; readers that share the writer queue behind each other and behind every
// write transaction. The pool gives each reading thread a connection of its own for the length of
// a `Reader` handle: opened on first need (at most `max_connections` at once), returned when the
// handle goes, kept open for the next reader.
//
// The connections are opened without the create flag and with `PRAGMA query_only`, so nothing
// read through the pool can change the file. A reader sees what was committed when its statement
// started; it never sees the writer's open transaction.
//
// When every connection is out, `Get` waits up to `wait` for one to come back, then fails. A
// thread that already holds a handle of a pool and asks for another gets the same connection
// again, so nested look-ups in one request never wait on themselves.
//
// Any thread may call `Get`; a `Reader` belongs to the thread that got it (move it, never share it
// across threads). The pool must outlive its handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/concurrency/thread_annotations.h"
#include "platform/error.h"
#include "platform/sql/database.h"

namespace platform::sql {

class ReadPool;

// A connection checked out of a pool; usable like `Database&` (`->Query(...)`, `*reader`).
// Returns the connection to the pool when destroyed.
class Reader {
 public:
  Reader() = default;
  Reader(Reader&& o) noexcept;
  Reader& operator=(Reader&& o) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // A handle on a connection that belongs to no pool (for example the only connection of an
  // in-memory database); nothing is returned anywhere when it goes.
  static Reader Unpooled(Database& db) { return Reader(nullptr, &db); }

  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_; }
  Database* get() const { return db_; }

 private:
  friend class ReadPool;
  Reader(ReadPool* pool, Database* db) : pool_(pool), db_(db) {}
  void Release();

  ReadPool* pool_ = nullptr;  // null for an unpooled handle
  Database* db_ = nullptr;
};

class ReadPool {
 public:
  // A sensible bound for a server: one connection per core, at least four.
  static size_t DefaultSize();

  explicit ReadPool(std::string path, size_t max_connections = DefaultSize(),
                    std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A read-only connection to the file. Fails when the file cannot be opened or no connection
  // came back within the wait.
  Result<Reader> Get();

  const std::string& Path() const { return path_; }
  size_t MaxConnections() const { return max_; }
  // Connections opened so far (idle or out).
  size_t OpenConnections() const;

 private:
  friend class Reader;
  void Return(Database* db);

  const std::string path_;
  const size_t max_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Database>> all_ GUARDED_BY(mu_);
  std::vector<Database*> idle_ GUARDED_BY(mu_);
  size_t opening_ GUARDED_BY(mu_) = 0;  // connections being opened outside the lock
};

}  // namespace platform::sql
