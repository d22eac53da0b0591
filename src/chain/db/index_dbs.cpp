#include "chain/db/index_dbs.h"

#include <iostream>

#include "chain/db/blockchain/tables.h"
#include "chain/db/client/tables.h"
#include "chain/db/dht/source.h"

namespace chain::db {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

Result<void> SyncAllTables(sql::Database& db, bool verbose) {
  if (verbose) std::cout << "sync tables of " << db.Path() << std::endl;
  if (auto r = blockchain::SyncTables(db); !r) return r;
  if (auto r = client::SyncTables(db); !r) return r;
  return dht::SyncTables(db);
}

namespace {

std::shared_ptr<sql::Database> OpenAndSync(const std::string& path, bool verbose, bool report) {
  auto db = sql::Database::Open(path);
  if (!db) {
    if (report) std::cout << "注册数据库失败 " << db.error().Text() << std::endl;
    return nullptr;
  }
  std::shared_ptr<sql::Database> out(std::move(*db));
  // The replay looks rows up by hash and creator in tables that grow with the chain; a larger
  // page cache than SQLite's 2 MB default keeps those look-ups off the disk.
  (void)out->Exec("PRAGMA cache_size = -65536");
  if (auto s = SyncAllTables(*out, verbose); !s && report) {
    std::cout << "注册数据库失败111 " << s.error().Text() << std::endl;
  }
  return out;
}

// The read pool of a file that opened, none for an in-memory one (a second connection to it
// would see another, empty database).
std::shared_ptr<sql::ReadPool> PoolFor(const std::shared_ptr<sql::Database>& db) {
  if (!db) return nullptr;
  const std::string& path = db->Path();
  if (path.empty() || path == ":memory:" || path.starts_with("file::memory:")) return nullptr;
  return std::make_shared<sql::ReadPool>(path);
}

Result<sql::Reader> ReaderOf(const std::shared_ptr<sql::Database>& db, const std::shared_ptr<sql::ReadPool>& pool,
                             const std::string& path) {
  if (!db) return Err("sql: database " + path + " is not open");
  if (!pool) return sql::Reader::Unpooled(*db);
  return pool->Get();
}

Result<sql::Database*> Writer(const std::shared_ptr<sql::Database>& db, const std::string& path) {
  if (!db) return Err("sql: database " + path + " is not open");
  return db.get();
}

}  // namespace

std::shared_ptr<sql::Database> InitBlockDb(const std::string& path, bool verbose) {
  return OpenAndSync(path, verbose, false);
}
std::shared_ptr<sql::Database> InitClientDb(const std::string& path, bool verbose) {
  return OpenAndSync(path, verbose, true);
}
std::shared_ptr<sql::Database> InitP2pDb(const std::string& path, bool verbose) {
  return OpenAndSync(path, verbose, true);
}

IndexDbs::IndexDbs(Paths paths, std::shared_ptr<sql::Database> bl, std::shared_ptr<sql::Database> cl,
                   std::shared_ptr<sql::Database> p2)
    : paths_(std::move(paths)),
      bl_(std::move(bl)),
      cl_(std::move(cl)),
      p2_(std::move(p2)),
      blReaders_(PoolFor(bl_)),
      clReaders_(PoolFor(cl_)),
      p2Readers_(PoolFor(p2_)) {}

IndexDbs IndexDbs::initDb(const Paths& paths, bool verbose) {
  auto bl = InitBlockDb(paths.BlockDbPath, verbose);
  auto cl = InitClientDb(paths.ClientDbPath, verbose);
  auto p2 = InitP2pDb(paths.P2pDbPath, verbose);
  return IndexDbs(paths, std::move(bl), std::move(cl), std::move(p2));
}

Result<sql::Database*> IndexDbs::Bl() const { return Writer(bl_, paths_.BlockDbPath); }
Result<sql::Database*> IndexDbs::Cl() const { return Writer(cl_, paths_.ClientDbPath); }
Result<sql::Database*> IndexDbs::P2() const { return Writer(p2_, paths_.P2pDbPath); }

Result<sql::Reader> IndexDbs::ReadBl() const { return ReaderOf(bl_, blReaders_, paths_.BlockDbPath); }
Result<sql::Reader> IndexDbs::ReadCl() const { return ReaderOf(cl_, clReaders_, paths_.ClientDbPath); }
Result<sql::Reader> IndexDbs::ReadP2() const { return ReaderOf(p2_, p2Readers_, paths_.P2pDbPath); }

}  // namespace chain::db
