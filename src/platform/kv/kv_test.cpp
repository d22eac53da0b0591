#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kv/db.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"
#include "platform/kv/prefix_db.h"

namespace platform::kv {
namespace {

namespace fs = std::filesystem;

fs::path MakeTempDir() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() /
               ("zuln_kv_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

std::string S(ByteView b) { return ToString(b); }
ByteView B(const std::string& s) { return AsBytes(s); }

std::vector<std::string> Collect(Result<std::unique_ptr<Iterator>> it) {
  EXPECT_TRUE(it.has_value());
  std::vector<std::string> keys;
  if (!it) return keys;
  for (; (*it)->Valid(); (*it)->Next()) keys.push_back(S((*it)->Key()));
  EXPECT_TRUE((*it)->Error().has_value());
  (*it)->Close();
  return keys;
}

enum class Kind { kMem, kLevel, kPrefixMem, kPrefixLevel };

// Every backend must behave the same through the interface; the prefixed views are tested over
// databases that also hold keys just outside their prefix.
class DBTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    switch (GetParam()) {
      case Kind::kMem:
        db_ = NewMemDB();
        break;
      case Kind::kLevel:
        db_ = Open();
        break;
      case Kind::kPrefixMem:
      case Kind::kPrefixLevel: {
        base_ = GetParam() == Kind::kPrefixMem ? std::shared_ptr<DB>(NewMemDB()) : Open();
        // Neighbours on both sides of the prefix "p/" must never show through the view.
        ASSERT_TRUE(base_->Set(B("p."), B("below")).has_value());
        ASSERT_TRUE(base_->Set(B("p0"), B("above")).has_value());
        ASSERT_TRUE(base_->Set(B("a"), B("far below")).has_value());
        db_ = NewPrefixDB(base_, B("p/"));
        break;
      }
    }
  }
  void TearDown() override {
    db_.reset();
    base_.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<DB> Open() {
    auto db = NewGoLevelDB("test", dir_.string());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
    return db ? std::shared_ptr<DB>(*db) : nullptr;
  }
  void Put(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(db_->Set(B(k), B("v" + k)).has_value());
  }

  fs::path dir_;
  std::shared_ptr<DB> base_;
  std::shared_ptr<DB> db_;
};

TEST_P(DBTest, GetSetHasDelete) {
  auto missing = db_->Get(B("k"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(*db_->Has(B("k")));

  // A present empty value is distinct from an absent key.
  ASSERT_TRUE(db_->Set(B("k"), ByteView()).has_value());
  auto empty = db_->Get(B("k"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_TRUE(*db_->Has(B("k")));

  ASSERT_TRUE(db_->Set(B("k"), B("one")).has_value());
  ASSERT_TRUE(db_->SetSync(B("k"), B("two")).has_value());
  EXPECT_EQ(S(**db_->Get(B("k"))), "two");

  // The empty key is a key like any other.
  ASSERT_TRUE(db_->Set(ByteView(), B("root")).has_value());
  EXPECT_EQ(S(**db_->Get(ByteView())), "root");

  // Binary keys and values keep every byte.
  Bytes bin = {0x00, 0xFF, 0x00, 0x7F};
  ASSERT_TRUE(db_->Set(bin, bin).has_value());
  EXPECT_EQ(**db_->Get(bin), bin);

  ASSERT_TRUE(db_->Delete(B("k")).has_value());
  EXPECT_FALSE(db_->Get(B("k"))->has_value());
  ASSERT_TRUE(db_->DeleteSync(B("k")).has_value());  // absent: no error
  ASSERT_TRUE(db_->DeleteSync(ByteView()).has_value());
  EXPECT_FALSE(*db_->Has(ByteView()));
}

TEST_P(DBTest, IteratorBounds) {
  const std::string hi = "\xff";
  Put({"a", "b", "c", "d", hi});
  struct Case {
    std::string start, end;
    std::vector<std::string> forward;
  };
  const std::vector<Case> cases = {
      {"", "", {"a", "b", "c", "d", hi}},
      {"b", "d", {"b", "c"}},
      {"b", "", {"b", "c", "d", hi}},
      {"", "c", {"a", "b"}},
      {"bb", "cc", {"c"}},  // bounds that are not stored keys
      {"0", "a", {}},
      {"e", "", {hi}},  // 0xFF sorts above every ASCII byte
      {"c", "b", {}},   // start above end: nothing
      {"b", "b", {}},   // empty range
      {"z", "", {hi}},
      {hi + "x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.start + ", " + c.end + ")");
    EXPECT_EQ(Collect(db_->Iterator(B(c.start), B(c.end))), c.forward);
    std::vector<std::string> reverse(c.forward.rbegin(), c.forward.rend());
    EXPECT_EQ(Collect(db_->ReverseIterator(B(c.start), B(c.end))), reverse);
  }

  auto it = db_->Iterator(B("b"), B("d"));
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(S((*it)->Start()), "b");
  EXPECT_EQ(S((*it)->End()), "d");
  EXPECT_EQ(S((*it)->Value()), "vb");
}

TEST_P(DBTest, InvalidIteratorRaises) {
  Put({"a"});
  auto it = db_->Iterator(B("a"), ByteView());
  ASSERT_TRUE(it.has_value());
  (*it)->Next();
  EXPECT_FALSE((*it)->Valid());
  EXPECT_THROW((*it)->Key(), Panic);
  EXPECT_THROW((*it)->Value(), Panic);
  EXPECT_THROW((*it)->Next(), Panic);
  (*it)->Close();
  (*it)->Close();
  EXPECT_FALSE((*it)->Valid());
}

// Deleting the key an iterator stands on, through the DB, must neither skip nor repeat keys,
// across the chunk boundaries of the memory iterator as well.
TEST_P(DBTest, DeleteCurrentKeyWhileIterating) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%05d", i);
    keys.push_back(buf);
  }
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    Put(keys);
    auto it = reverse ? db_->ReverseIterator(ByteView(), ByteView())
                      : db_->Iterator(ByteView(), ByteView());
    ASSERT_TRUE(it.has_value());
    std::vector<std::string> seen;
    for (; (*it)->Valid(); (*it)->Next()) {
      std::string k = S((*it)->Key());
      EXPECT_EQ(S((*it)->Value()), "v" + k);
      ASSERT_TRUE(db_->Delete((*it)->Key()).has_value());
      seen.push_back(k);
    }
    (*it)->Close();
    std::vector<std::string> want = keys;
    if (reverse) std::reverse(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(Collect(db_->Iterator(ByteView(), ByteView())).empty());
  }
}

TEST_P(DBTest, BatchAppliesInOrderOnce) {
  Put({"gone"});
  auto batch = db_->NewBatch();
  ASSERT_TRUE(batch->Set(B("a"), B("1")).has_value());
  ASSERT_TRUE(batch->Set(B("b"), B("1")).has_value());
  ASSERT_TRUE(batch->Delete(B("a")).has_value());  // later operations win
  ASSERT_TRUE(batch->Set(B("b"), B("2")).has_value());
  ASSERT_TRUE(batch->Delete(B("gone")).has_value());
  // Nothing is visible before the write.
  EXPECT_FALSE(db_->Get(B("b"))->has_value());
  ASSERT_TRUE(batch->WriteSync().has_value());
  EXPECT_FALSE(db_->Get(B("a"))->has_value());
  EXPECT_EQ(S(**db_->Get(B("b"))), "2");
  EXPECT_FALSE(db_->Get(B("gone"))->has_value());

  // A written batch refuses reuse, so its operations can never be applied twice.
  EXPECT_FALSE(batch->Set(B("c"), B("3")).has_value());
  EXPECT_FALSE(batch->Write().has_value());
  batch->Close();

  // A closed batch applies nothing.
  auto dropped = db_->NewBatch();
  ASSERT_TRUE(dropped->Set(B("d"), B("4")).has_value());
  dropped->Close();
  EXPECT_FALSE(dropped->Write().has_value());
  EXPECT_FALSE(db_->Get(B("d"))->has_value());
}

TEST_P(DBTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto it = db_->Iterator(ByteView(), ByteView());
        ASSERT_TRUE(it.has_value());
        std::string prev;
        bool first = true;
        for (; (*it)->Valid(); (*it)->Next()) {
          std::string k = S((*it)->Key());
          if (!first) {
            ASSERT_LT(prev, k);  // strictly ascending, never repeated
          }
          prev = k;
          first = false;
        }
        ++scans;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string k = "w" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(db_->Set(B(k), B(k)).has_value());
        if (i % 2 == 1) {
          ASSERT_TRUE(db_->Delete(B(k)).has_value());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  while (scans.load() < 2) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(Collect(db_->Iterator(B("w"), B("x"))).size(), size_t(kThreads * kPerThread / 2));
}

// Several threads commit batches of large values at once, so the store may merge batches that
// queued up behind one another into one write: every value lands whole, under its own key.
TEST_P(DBTest, ConcurrentBatchesOfLargeValuesAllLand) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 6;
  constexpr int kPerBatch = 3;
  constexpr size_t kValue = 96 * 1024;
  auto value = [&](int t, int b, int i) {
    std::string v(kValue, '\0');
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<char>(t * 31 + b * 7 + i * 3 + j % 251);
    return v;
  };
  auto key = [](int t, int b, int i) {
    return "big" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        auto batch = db_->NewBatch();
        for (int i = 0; i < kPerBatch; ++i) {
          const std::string v = value(t, b, i);
          ASSERT_TRUE(batch->Set(B(key(t, b, i)), B(v)).has_value());
        }
        ASSERT_TRUE(batch->Write().has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kPerBatch; ++i) {
        auto got = db_->Get(B(key(t, b, i)));
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value()) << key(t, b, i);
        EXPECT_TRUE(S(**got) == value(t, b, i)) << key(t, b, i);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DBTest,
                         ::testing::Values(Kind::kMem, Kind::kLevel, Kind::kPrefixMem,
                                           Kind::kPrefixLevel),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kMem: return std::string("MemDB");
                             case Kind::kLevel: return std::string("LevelDB");
                             case Kind::kPrefixMem: return std::string("PrefixOverMemDB");
                             case Kind::kPrefixLevel: return std::string("PrefixOverLevelDB");
                           }
                           return std::string();
                         });

class LevelDBTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LevelDBTest, FolderIsNamedWithSuffixAndDataPersists) {
  fs::path nested = dir_ / "data" / "more";
  {
    auto db = NewGoLevelDB("blockstore", nested.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->SetSync(B("height"), B("42")).has_value());
    EXPECT_FALSE((*db)->Stats().empty());
  }
  EXPECT_TRUE(fs::is_directory(nested / "blockstore.db"));
  auto again = NewGoLevelDB("blockstore", nested.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(S(**(*again)->Get(B("height"))), "42");
}

TEST_F(LevelDBTest, SecondOpenOfHeldFolderFails) {
  auto first = NewGoLevelDB("state", dir_.string());
  ASSERT_TRUE(first.has_value());
  auto second = NewGoLevelDB("state", dir_.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text().rfind("Error initializing DB: ", 0), 0u)
      << second.error().Text();
}

TEST_F(LevelDBTest, CloseRefusesOperationsAndReleasesFolderAfterIterators) {
  auto db = NewGoLevelDB("evidence", dir_.string());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Set(B("a"), B("1")).has_value());
  ASSERT_TRUE((*db)->Set(B("b"), B("2")).has_value());
  auto it = (*db)->Iterator(ByteView(), ByteView());
  ASSERT_TRUE(it.has_value());
  auto batch = (*db)->NewBatch();
  ASSERT_TRUE(batch->Set(B("c"), B("3")).has_value());

  ASSERT_TRUE((*db)->Close().has_value());
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_FALSE((*db)->Get(B("a")).has_value());
  EXPECT_FALSE((*db)->Set(B("a"), B("x")).has_value());
  EXPECT_FALSE((*db)->Iterator(ByteView(), ByteView()).has_value());
  EXPECT_FALSE(batch->Write().has_value());

  // The iterator made before Close still reads its snapshot.
  std::vector<std::string> keys;
  for (; (*it)->Valid(); (*it)->Next()) keys.push_back(S((*it)->Key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  (*it)->Close();
  batch.reset();

  auto reopened = NewGoLevelDB("evidence", dir_.string());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  EXPECT_FALSE((*reopened)->Has(B("c")).value());
}

// LevelDB turns its write buffer into table files and merges those files on a background
// thread of its own, while the thread that opened the database may still be recovering its log
// into a table, and while the thread that closes the database destroys it. Each case drives
// the path that needs that background work ordered with ours: reopening a folder whose log
// recovery leaves enough tables to start a merge at once, and closing a database right after
// writes that filled the buffer several times. Every value written must read back.
TEST_F(LevelDBTest, BackgroundMergesOrderedWithOpenAndClose) {
  struct Case {
    const char* name;
    int rounds;          // opens of the same folder
    int keysPerRound;    // written before each close
    size_t valueBytes;
    bool newKeysEachRound;  // else each round rewrites the same keys
  };
  const Case cases[] = {
      {"reopened with a log to recover each time", 12, 200, 100, true},
      {"closed while the buffer is being flushed", 6, 3000, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(&c - cases);
    LevelDBOptions o;
    o.write_buffer_bytes = 64 << 10;  // the smallest buffer the library takes
    std::map<std::string, std::string> want;
    for (int r = 0; r < c.rounds; ++r) {
      auto db = LevelDB::Open(folder.string(), o);
      ASSERT_TRUE(db.has_value()) << db.error().Text();
      for (int k = 0; k < c.keysPerRound; ++k) {
        std::string key = "r" + std::to_string(c.newKeysEachRound ? r : 0) + "/k" + std::to_string(k);
        std::string value(c.valueBytes, char('a' + (r + k) % 26));
        ASSERT_TRUE((*db)->Set(B(key), B(value)).has_value());
        want[key] = value;
      }
      ASSERT_TRUE((*db)->Close().has_value());
    }
    auto db = LevelDB::Open(folder.string(), o);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    for (const auto& [k, v] : want) {
      auto got = (*db)->Get(B(k));
      ASSERT_TRUE(got.has_value() && got->has_value()) << k;
      EXPECT_EQ(S(**got), v) << k;
    }
  }
}

// A batch may start from the buffer of an earlier one: whatever way the earlier batch ended,
// none of its operations may reach the database through the later batch.
TEST_F(LevelDBTest, KeptBatchBufferCarriesNoOperations) {
  struct Case {
    const char* name;
    // Ends (or leaves open) the earlier batch, which holds "earlier".
    std::function<void(std::unique_ptr<Batch>&)> end;
  };
  const Case cases[] = {
      {"written", [](std::unique_ptr<Batch>& b) { ASSERT_TRUE(b->Write().has_value()); }},
      {"closed unwritten", [](std::unique_ptr<Batch>& b) { b->Close(); }},
      {"destroyed unwritten", [](std::unique_ptr<Batch>& b) { b.reset(); }},
      {"still open", [](std::unique_ptr<Batch>&) {}},
  };
  LevelDBOptions options;
  options.kept_batch_bytes = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = dir_ / c.name;
    auto db = LevelDB::Open(dir.string(), options);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto earlier = (*db)->NewBatch();
    ASSERT_TRUE(earlier->Set(B("earlier"), B("1")).has_value());
    ASSERT_TRUE(earlier->Delete(B("kept")).has_value());
    c.end(earlier);
    ASSERT_TRUE((*db)->Set(B("earlier"), B("0")).has_value());
    ASSERT_TRUE((*db)->Set(B("kept"), B("1")).has_value());
    for (int round = 0; round < 2; ++round) {
      auto later = (*db)->NewBatch();
      ASSERT_TRUE(later->Set(B("later"), B(std::to_string(round))).has_value());
      ASSERT_TRUE(later->WriteSync().has_value());
    }
    auto value_of = [&](const std::string& key) -> std::string {
      auto v = (*db)->Get(B(key));
      if (!v) return "error: " + v.error().Text();
      return v->has_value() ? S(**v) : "absent";
    };
    EXPECT_EQ(value_of("earlier"), "0");
    EXPECT_EQ(value_of("kept"), "1");
    EXPECT_EQ(value_of("later"), "1");
    if (earlier) earlier->Close();
  }
}

TEST_F(LevelDBTest, IteratorReadsSnapshot) {
  auto db = NewGoLevelDB("snap", dir_.string());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Set(B("a"), B("1")).has_value());
  auto it = (*db)->Iterator(ByteView(), ByteView());
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*db)->Set(B("b"), B("2")).has_value());
  ASSERT_TRUE((*db)->Set(B("a"), B("changed")).has_value());
  ASSERT_TRUE((*it)->Valid());
  EXPECT_EQ(S((*it)->Value()), "1");
  (*it)->Next();
  EXPECT_FALSE((*it)->Valid());
}

// Presence and size come from the key alone: a key that is a prefix of a stored one, an empty
// value, a deleted key and a key past the last one must each answer as Get does, whether the
// entries sit in memory, in table files, or in tables shadowed by newer writes in memory.
TEST_F(LevelDBTest, HasAndSizeAgreeWithGetWithoutReadingValues) {
  const std::string big(300 * 1024, 'x');
  std::map<std::string, std::optional<std::string>> want = {
      {"abc", "long"}, {"ab", std::nullopt},  {"e", ""},       {"d", std::nullopt},
      {"big", big},    {"zz", std::nullopt},  {"", std::nullopt}, {std::string("k\0", 2), "nul"},
      {"k", std::nullopt},
  };
  auto check = [&](LevelDB& db, const char* phase) {
    SCOPED_TRACE(phase);
    for (const auto& [key, value] : want) {
      SCOPED_TRACE("key " + key);
      auto has = db.Has(B(key));
      ASSERT_TRUE(has.has_value()) << has.error().Text();
      EXPECT_EQ(*has, value.has_value());
      auto size = db.ValueSize(B(key));
      ASSERT_TRUE(size.has_value()) << size.error().Text();
      EXPECT_EQ(size->has_value(), value.has_value());
      if (value && *size) { EXPECT_EQ(**size, value->size()); }
      auto got = db.Get(B(key));
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->has_value(), value.has_value());
      auto shared = db.GetShared(B(key));
      ASSERT_TRUE(shared.has_value());
      ASSERT_EQ(shared->has_value(), value.has_value());
      if (value) {
        EXPECT_EQ(S(**got), *value);
        EXPECT_EQ(S((*shared)->View()), *value);
      }
    }
  };
  fs::path dir = dir_ / "presence";
  {
    auto db = LevelDB::Open(dir.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    for (const auto& [key, value] : want) {
      ASSERT_TRUE((*db)->Set(B(key), B(value.value_or("gone"))).has_value());
    }
    for (const auto& [key, value] : want) {
      if (!value) { ASSERT_TRUE((*db)->Delete(B(key)).has_value()); }
    }
    check(**db, "in memory");
  }
  // Reopening writes the recovered log out as a table: every entry is now read from a file.
  auto db = LevelDB::Open(dir.string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  check(**db, "in a table");
  // Newer writes in memory shadow the table: a deletion hides a stored key, a write revives
  // one that was deleted.
  ASSERT_TRUE((*db)->Delete(B("abc")).has_value());
  ASSERT_TRUE((*db)->Set(B("d"), B("back")).has_value());
  want["abc"] = std::nullopt;
  want["d"] = "back";
  check(**db, "table shadowed by memory");

  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_FALSE((*db)->Has(B("e")).has_value());
  EXPECT_FALSE((*db)->ValueSize(B("e")).has_value());
  EXPECT_FALSE((*db)->GetShared(B("e")).has_value());
}

TEST(PrefixDB, ViewMapsKeysAndEdgePrefixes) {
  auto base = NewMemDB();
  // A prefix of 0xFF bytes has no upper bound of its own; the view must still end at the
  // database's end and not pick up keys below the prefix.
  const std::string ff = "\xff\xff";
  ASSERT_TRUE(base->Set(B("\xfe"), B("below")).has_value());
  ASSERT_TRUE(base->Set(B(ff + "x"), B("in")).has_value());
  ASSERT_TRUE(base->Set(B(ff + "\xff"), B("in2")).has_value());
  auto view = NewPrefixDB(base, B(ff));
  EXPECT_EQ(Collect(view->Iterator(ByteView(), ByteView())),
            (std::vector<std::string>{"x", "\xff"}));
  EXPECT_EQ(Collect(view->ReverseIterator(ByteView(), ByteView())),
            (std::vector<std::string>{"\xff", "x"}));

  // Writes through the view and its batches land under the prefix.
  auto sub = NewPrefixDB(base, B("s/"));
  ASSERT_TRUE(sub->Set(B("k"), B("v")).has_value());
  auto batch = sub->NewBatch();
  ASSERT_TRUE(batch->Set(B("j"), B("w")).has_value());
  ASSERT_TRUE(batch->Write().has_value());
  EXPECT_EQ(S(**base->Get(B("s/k"))), "v");
  EXPECT_EQ(S(**base->Get(B("s/j"))), "w");
  EXPECT_FALSE(base->Has(B("k")).value());

  // Views nest.
  auto nested = NewPrefixDB(sub, B("n/"));
  ASSERT_TRUE(nested->Set(B("z"), B("1")).has_value());
  EXPECT_TRUE(base->Has(B("s/n/z")).value());
  EXPECT_EQ(Collect(sub->Iterator(B("n"), ByteView())), (std::vector<std::string>{"n/z"}));

  // Closing a view leaves the database open.
  ASSERT_TRUE(sub->Close().has_value());
  EXPECT_TRUE(base->Has(B("s/k")).value());
}

TEST(NewDB, SelectsBackendByName) {
  fs::path dir = MakeTempDir();
  auto level = NewDB("application", kGoLevelDBBackend, dir.string());
  ASSERT_TRUE(level.has_value()) << level.error().Text();
  EXPECT_TRUE(fs::is_directory(dir / "application.db"));
  auto mem = NewDB("x", kMemDBBackend, "");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ((*mem)->Stats().at("database.type"), "memDB");
  auto bad = NewDB("x", "cleveldb", dir.string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown db_backend cleveldb");
  level->reset();
  fs::remove_all(dir);
}

TEST(MemDB, ClosedDatabaseRefusesOperations) {
  auto db = NewMemDB();
  ASSERT_TRUE(db->Set(B("a"), B("1")).has_value());
  auto it = db->Iterator(ByteView(), ByteView());
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_FALSE(db->Get(B("a")).has_value());
  EXPECT_FALSE(db->Delete(B("a")).has_value());
  EXPECT_FALSE(db->Iterator(ByteView(), ByteView()).has_value());
  ASSERT_TRUE((*it)->Valid());
  EXPECT_EQ(S((*it)->Key()), "a");
}

}  // namespace
}  // namespace platform::kv
