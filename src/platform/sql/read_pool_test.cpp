#include "platform/sql/read_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::path(dir_.path) / "pool.db").string();
    auto db = Database::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    writer_ = std::move(*db);
    ASSERT_TRUE(writer_->Exec(Sql("CREATE TABLE t (v INTEGER)")));
    ASSERT_TRUE(writer_->Exec(Sql("INSERT INTO t VALUES (1)")));
  }

  static int64_t Count(Database& db) {
    auto rows = db.Query(Sql("SELECT count(*) FROM t"));
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<int64_t>(rows->rows[0][0]) : -1;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> writer_;
};

// The reason for the pool: a reader neither waits for the writer's open transaction nor sees it.
TEST_F(ReadPoolTest, ReaderSeesCommittedStateWhileWriterHoldsATransaction) {
  ReadPool pool(path_, 2);
  auto inTx = writer_->Transaction([&]() -> Result<void> {
    if (auto r = writer_->Exec(Sql("INSERT INTO t VALUES (2)")); !r) return Err(r.error());
    // From another thread, as a REST request would read during a replay.
    auto seen = std::async(std::launch::async, [&] {
      auto reader = pool.Get();
      EXPECT_TRUE(reader) << reader.error().Text();
      return reader ? Count(**reader) : -1;
    });
    EXPECT_EQ(seen.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(seen.get(), 1);
    return {};
  });
  ASSERT_TRUE(inTx) << inTx.error().Text();
  auto reader = pool.Get();
  ASSERT_TRUE(reader);
  EXPECT_EQ(Count(**reader), 2);
}

TEST_F(ReadPoolTest, ReadersCannotWrite) {
  ReadPool pool(path_, 1);
  auto reader = pool.Get();
  ASSERT_TRUE(reader) << reader.error().Text();
  for (const auto& stmt : {SqlText(Sql("INSERT INTO t VALUES (9)")), SqlText(Sql("DELETE FROM t")),
                           SqlText(Sql("CREATE TABLE u (x)"))}) {
    EXPECT_FALSE((*reader)->Exec(stmt)) << stmt.text();
  }
  // Turning the pragma off does not help: the connection itself was opened read-only.
  (void)(*reader)->Exec(Sql("PRAGMA query_only = 0"));
  EXPECT_FALSE((*reader)->Exec(Sql("INSERT INTO t VALUES (9)")));
  EXPECT_EQ(Count(*writer_), 1);
}

TEST_F(ReadPoolTest, BoundedWaitsThenFailsAndReusesReturnedConnections) {
  ReadPool pool(path_, 2, 200ms);
  std::promise<void> held1, held2, release;
  auto releaseFuture = release.get_future().share();
  auto holder = [&](std::promise<void>& held) {
    return std::thread([&, f = releaseFuture] {
      auto r = pool.Get();
      EXPECT_TRUE(r);
      held.set_value();
      f.wait();
    });
  };
  std::thread a = holder(held1), b = holder(held2);
  held1.get_future().wait();
  held2.get_future().wait();
  auto third = pool.Get();
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Text().find("no read connection"), std::string::npos);
  release.set_value();
  a.join();
  b.join();
  for (int i = 0; i < 10; ++i) {
    auto r = pool.Get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Count(**r), 1);
  }
  EXPECT_EQ(pool.OpenConnections(), 2u);
}

// A nested look-up on one thread shares the connection, so a pool of one cannot wait on itself.
TEST_F(ReadPoolTest, NestedHandlesOnOneThreadShareTheConnection) {
  ReadPool pool(path_, 1, 100ms);
  auto outer = pool.Get();
  ASSERT_TRUE(outer);
  {
    auto inner = pool.Get();
    ASSERT_TRUE(inner) << inner.error().Text();
    EXPECT_EQ(inner->get(), outer->get());
    platform::sql::Reader moved = std::move(*inner);
    EXPECT_EQ(Count(*moved), 1);
  }
  // The outer handle still holds the connection: another thread cannot have it.
  auto other = std::async(std::launch::async, [&] { return bool(pool.Get()); });
  EXPECT_FALSE(other.get());
  *outer = Reader();
  auto again = std::async(std::launch::async, [&] { return bool(pool.Get()); });
  EXPECT_TRUE(again.get());
}

TEST_F(ReadPoolTest, MissingFileFailsWithoutLosingTheSlot) {
  std::string missing = (std::filesystem::path(dir_.path) / "later.db").string();
  ReadPool pool(missing, 1, 100ms);
  EXPECT_FALSE(pool.Get());
  EXPECT_FALSE(std::filesystem::exists(missing));  // reading never creates the file
  auto db = Database::Open(missing);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Sql("CREATE TABLE t (v INTEGER)")));
  auto r = pool.Get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Count(**r), 0);
}

// Many threads reading while the writer appends: every read succeeds, each thread's counts never
// go back, and the pool never opens more than its bound.
TEST_F(ReadPoolTest, ConcurrentReadersBesideAWriter) {
  ReadPool pool(path_, 3);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer_->Exec(Sql("INSERT INTO t VALUES (?)"), i));
    stop = true;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      for (int i = 0; i < 200 || !stop; ++i) {
        auto r = pool.Get();
        if (!r) {
          ++failures;
          continue;
        }
        int64_t n = Count(**r);
        if (n < last) ++failures;
        last = n;
        if (stop && i >= 200) break;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.OpenConnections(), 3u);
  EXPECT_EQ(Count(*writer_), 301);
}

}  // namespace
}  // namespace platform::sql
