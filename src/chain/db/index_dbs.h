// The three SQLite files of the chain side, opened once at node start and shared by every
// thread of the process through one writer connection each: `.bl` (the chain event index),
// `.cl` (folders, sequence guards, transaction copies; the desktop client's own tables open
// this file through the same writer) and `.p2` (torrent sources).
//
// `initDb` opens them in that order and synchronises the schema: missing tables, columns and
// indexes are created, nothing is dropped, rows are kept; every file receives every table of
// the three sets, as the index has always been laid out. A failure never stops the start: for
// `.cl` and `.p2` it is printed ("注册数据库失败 <error>" when the file cannot be opened,
// "注册数据库失败111 <error>" when its schema cannot be synchronised), for `.bl` it is silent;
// the operations on a file that did not open then fail with an error.
//
// Reads that need no write of their own (the REST look-ups) take a connection of the file's
// read pool instead of the writer: `ReadBl()` (or `ReadCl()`, `ReadP2()`) gives a handle used like
// the writer (`auto db = dbs.ReadBl(); if (!db) ...; (*db)->Query(...)`), valid until it goes out
// of scope; keep it for the request, not longer. Its connection is read-only (a write through it
// fails) and sees what the writer has committed, never the writer's open transaction, so code
// that reads back its own uncommitted rows (the replay inside its transaction) keeps using the
// writer. `ReadRaw()` is `Raw()` over the pool. A thread may nest handles of one file; it gets
// the same connection. Each pool holds at most `ReadPool::DefaultSize()` connections, opened on
// first need.
//
// The object is a cheap handle: copies share the same connections and pools, which live until
// the last copy goes. Any thread may use it.
#pragma once

#include <memory>
#include <string>

#include "chain/db/db.h"
#include "chain/db/read_cache.h"
#include "platform/error.h"
#include "platform/sql/database.h"
#include "platform/sql/read_pool.h"

namespace chain::db {

// Creates or extends every chain-side table in `db`.
platform::Result<void> SyncAllTables(platform::sql::Database& db, bool verbose);

// Open and synchronise one file; null when it could not be opened. The first reports nothing,
// the other two print their failures.
std::shared_ptr<platform::sql::Database> InitBlockDb(const std::string& path, bool verbose);
std::shared_ptr<platform::sql::Database> InitClientDb(const std::string& path, bool verbose);
std::shared_ptr<platform::sql::Database> InitP2pDb(const std::string& path, bool verbose);

class IndexDbs {
 public:
  IndexDbs() = default;  // nothing open
  IndexDbs(Paths paths, std::shared_ptr<platform::sql::Database> bl,
           std::shared_ptr<platform::sql::Database> cl,
           std::shared_ptr<platform::sql::Database> p2);

  static IndexDbs initDb(const Paths& paths, bool verbose);

  // The writer of each file, or an error when that file did not open.
  platform::Result<platform::sql::Database*> Bl() const;
  platform::Result<platform::sql::Database*> Cl() const;
  platform::Result<platform::sql::Database*> P2() const;
  const std::shared_ptr<platform::sql::Database>& bl() const { return bl_; }
  const std::shared_ptr<platform::sql::Database>& cl() const { return cl_; }
  const std::shared_ptr<platform::sql::Database>& p2() const { return p2_; }

  // A read-only connection of each file, or an error when that file did not open or no
  // connection came free in time.
  platform::Result<platform::sql::Reader> ReadBl() const;
  platform::Result<platform::sql::Reader> ReadCl() const;
  platform::Result<platform::sql::Reader> ReadP2() const;

  // Raw statement access to `.bl`: through the writer, or through the read pool.
  RawDb Raw() const { return RawDb(paths_.BlockDbPath, bl_); }
  RawDb ReadRaw() const { return RawDb(paths_.BlockDbPath, bl_, blReaders_); }
  // The answers kept for reads of `.bl` (see read_cache.h).
  ReadCache& BlCache() const { return *blCache_; }
  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
  std::shared_ptr<platform::sql::Database> bl_;
  std::shared_ptr<platform::sql::Database> cl_;
  std::shared_ptr<platform::sql::Database> p2_;
  // Null when the file did not open or lives in memory (its readers then use the writer).
  std::shared_ptr<platform::sql::ReadPool> blReaders_;
  std::shared_ptr<platform::sql::ReadPool> clReaders_;
  std::shared_ptr<platform::sql::ReadPool> p2Readers_;
  std::shared_ptr<ReadCache> blCache_ = std::make_shared<ReadCache>();
};

}  // namespace chain::db
