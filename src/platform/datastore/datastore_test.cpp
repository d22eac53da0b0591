#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "platform/datastore/datastore.h"
#include "platform/datastore/flatfs.h"
#include "platform/datastore/key.h"
#include "platform/datastore/leveldb.h"
#include "platform/datastore/logds.h"
#include "platform/datastore/measure.h"
#include "platform/datastore/mount.h"
#include "platform/datastore/retry.h"
#include "platform/metrics/registry.h"
#include "platform/testing/page_cache.h"
#include "platform/testing/temp_dir.h"


namespace platform::datastore {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

std::vector<std::string> Keys(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Key);
  return out;
}

std::vector<Entry> RunQuery(Datastore& ds, const Query& q) { return ds.Query(q).value()->Rest().value(); }

TEST(DatastoreKey, CleaningAndNavigation) {
  struct Case {
    std::string_view in, clean;
  };
  const Case cases[] = {{"", "/"},        {"/", "/"},         {"a", "/a"},     {"/a/", "/a"},
                        {"//a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"},
                        {"a/b/..", "/a"}};
  for (const Case& c : cases) EXPECT_EQ(Key(c.in).String(), c.clean) << c.in;

  Key k("/Comedy/MontyPython/Actor:JohnCleese");
  EXPECT_EQ(k.List(), (std::vector<std::string>{"Comedy", "MontyPython", "Actor:JohnCleese"}));
  EXPECT_EQ(k.BaseNamespace(), "Actor:JohnCleese");
  EXPECT_EQ(k.Type(), "Actor");
  EXPECT_EQ(k.Name(), "JohnCleese");
  EXPECT_EQ(k.Parent().String(), "/Comedy/MontyPython");
  EXPECT_EQ(k.Path().String(), "/Comedy/MontyPython/Actor");
  EXPECT_EQ(k.Reverse().String(), "/Actor:JohnCleese/MontyPython/Comedy");
  EXPECT_EQ(Key("/a").Instance("b").String(), "/a:b");
  EXPECT_EQ(Key("/a").ChildString("b/c").String(), "/a/b/c");
  EXPECT_EQ(Key().Child(Key("/x")).String(), "/x");
  EXPECT_EQ(Key("/a").Parent().String(), "/");

  EXPECT_TRUE(Key("/a").IsAncestorOf(Key("/a/b")));
  EXPECT_FALSE(Key("/a").IsAncestorOf(Key("/ab")));
  EXPECT_FALSE(Key("/a").IsAncestorOf(Key("/a")));
  EXPECT_TRUE(Key("/").IsAncestorOf(Key("/a")));
  EXPECT_TRUE(Key("/a/b").IsDescendantOf(Key("/a")));
  EXPECT_TRUE(Key("/a").IsTopLevel());
  EXPECT_FALSE(Key("/a/b").IsTopLevel());
  // Element order: a key sorts before its children and they before its byte-wise successors.
  EXPECT_LT(Key("/a"), Key("/a/b"));
  EXPECT_LT(Key("/a/b"), Key("/a-"));
  EXPECT_LT(Key("/a/b"), Key("/a0"));
}

// The contract every backend keeps, run against each of them with block-style keys.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<Datastore>(const TempDir&)> make;
};

class DatastoreContract : public ::testing::TestWithParam<Backend> {};

TEST_P(DatastoreContract, ReadsWritesBatchesAndQueries) {
  TempDir dir;
  auto ds = GetParam().make(dir);
  EXPECT_TRUE(ds->Get(Key("/AA")).error().Is(ErrNotFound()));
  EXPECT_TRUE(ds->GetShared(Key("/AA")).error().Is(ErrNotFound()));
  EXPECT_TRUE(ds->GetSize(Key("/AA")).error().Is(ErrNotFound()));
  EXPECT_FALSE(ds->Has(Key("/AA")).value());
  EXPECT_TRUE(ds->Delete(Key("/AA")).has_value());  // absent is fine

  ASSERT_TRUE(ds->Put(Key("/AA"), AsBytes("one")).has_value());
  ASSERT_TRUE(ds->Put(Key("/AA"), AsBytes("two!")).has_value());  // replaces
  EXPECT_EQ(ds->Get(Key("/AA")).value(), ToBytes("two!"));
  EXPECT_EQ(ds->GetSize(Key("/AA")).value(), 4);
  ASSERT_TRUE(ds->Put(Key("/EMPTY"), {}).has_value());
  EXPECT_EQ(ds->Get(Key("/EMPTY")).value(), Bytes{});
  EXPECT_TRUE(ds->Has(Key("/EMPTY")).value());
  // The shared read gives what Get gives, for a value of many pages too (a block of a file).
  Bytes big(262158);
  std::mt19937 rng(7);
  for (auto& x : big) x = static_cast<uint8_t>(rng());
  ASSERT_TRUE(ds->Put(Key("/BIG"), big).has_value());
  for (std::string k : {"/AA", "/EMPTY", "/BIG"}) {
    auto shared = ds->GetShared(Key(k));
    ASSERT_TRUE(shared.has_value()) << k << ": " << shared.error().Text();
    EXPECT_EQ(shared->ToBytes(), ds->Get(Key(k)).value()) << k;
  }
  ASSERT_TRUE(ds->Delete(Key("/BIG")).has_value());

  auto b = ds->Batch().value();
  for (std::string k : {"/CC", "/BB", "/DD"}) ASSERT_TRUE(b->Put(Key(k), AsBytes(k)).has_value());
  ASSERT_TRUE(b->Delete(Key("/EMPTY")).has_value());
  EXPECT_FALSE(ds->Has(Key("/CC")).value());  // nothing before the commit
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_TRUE(b->Commit().error().Is(ErrBatchCommitted()));
  EXPECT_EQ(ds->Get(Key("/CC")).value(), ToBytes("/CC"));
  EXPECT_FALSE(ds->Has(Key("/EMPTY")).value());

  Query all;
  all.Orders = {OrderByKey()};
  auto es = RunQuery(*ds, all);
  EXPECT_EQ(Keys(es), (std::vector<std::string>{"/AA", "/BB", "/CC", "/DD"}));
  EXPECT_EQ(es[0].Value, ToBytes("two!"));
  EXPECT_EQ(es[0].Size, -1);

  Query page;
  page.Orders = {OrderByKeyDescending()};
  page.Offset = 1;
  page.Limit = 2;
  page.KeysOnly = true;
  page.ReturnsSizes = true;
  es = RunQuery(*ds, page);
  EXPECT_EQ(Keys(es), (std::vector<std::string>{"/CC", "/BB"}));
  EXPECT_TRUE(es[0].Value.empty());
  EXPECT_EQ(es[0].Size, 3);

  Query filtered;
  filtered.Filters = {FilterKeyCompare(Op::kGreaterThan, "/BB"),
                      FilterValueCompare(Op::kNotEqual, ToBytes("/DD"))};
  EXPECT_EQ(Keys(RunQuery(*ds, filtered)), (std::vector<std::string>{"/CC"}));
  Query byValue;
  byValue.Orders = {OrderByValueDescending()};
  EXPECT_EQ(Keys(RunQuery(*ds, byValue)).front(), "/AA");  // "two!" sorts after "/.."

  ASSERT_TRUE(ds->Delete(Key("/AA")).has_value());
  EXPECT_FALSE(ds->Has(Key("/AA")).value());
  EXPECT_TRUE(ds->Sync(Key()).has_value());
  EXPECT_GT(ds->DiskUsage().value() + 1, 0u);
  EXPECT_TRUE(ds->Close().has_value());
}

// A batch may keep the shared bytes it is given instead of copying them: what it writes at
// Commit is the bytes as given, though every other holder of them is gone by then, and a
// committed batch refuses them as it refuses Put.
TEST_P(DatastoreContract, BatchWritesSharedBytesHeldUntilCommit) {
  TempDir dir;
  auto ds = GetParam().make(dir);
  auto b = ds->Batch().value();
  std::vector<std::pair<std::string, Bytes>> want;
  for (size_t n : {size_t{0}, size_t{5}, size_t{262158}}) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + n);
    std::string k = "/S" + std::to_string(n);
    ASSERT_TRUE(b->PutShared(Key(k), SharedBytes(v)).has_value()) << k;
    want.emplace_back(k, std::move(v));
  }
  EXPECT_FALSE(ds->Has(Key("/S5")).value());  // nothing before the commit
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_TRUE(b->PutShared(Key("/LATE"), SharedBytes::Copy(AsBytes("x"))).error().Is(
      ErrBatchCommitted()));
  for (const auto& [k, v] : want) {
    EXPECT_EQ(ds->Get(Key(k)).value(), v) << k;
    EXPECT_EQ(ds->GetSize(Key(k)).value(), static_cast<int64_t>(v.size())) << k;
  }
  EXPECT_FALSE(ds->Has(Key("/LATE")).value());
  EXPECT_TRUE(ds->Close().has_value());
}

// The in-memory store keeps a batch's shared bytes as given (a received block's own buffer) and
// hands them out from GetShared without a copy, while Put copies the caller's bytes; either way
// the answers are the same, and a batch still applies its writes in order.
TEST(MapDatastore, BatchKeepsSharedBytesAndPutCopies) {
  MapDatastore ds;
  const SharedBytes big = SharedBytes::Copy(Bytes(262144, 7));
  Bytes mine = {1, 2, 3};
  struct Step {
    const char* name;
    std::function<void(Batch&)> write;
    std::string key;
    std::optional<Bytes> want;  // nullopt: absent
    bool kept;                  // GetShared answers the given buffer itself
  } steps[] = {
      {"shared put", [&](Batch& b) { ASSERT_TRUE(b.PutShared(Key("/big"), big).has_value()); }, "/big",
       big.ToBytes(), true},
      {"plain put", [&](Batch& b) { ASSERT_TRUE(b.Put(Key("/mine"), mine).has_value()); }, "/mine", mine, false},
      {"put then delete in one batch",
       [&](Batch& b) {
         ASSERT_TRUE(b.PutShared(Key("/gone"), big).has_value());
         ASSERT_TRUE(b.Delete(Key("/gone")).has_value());
       },
       "/gone", std::nullopt, false},
      {"delete then put in one batch",
       [&](Batch& b) {
         ASSERT_TRUE(b.Delete(Key("/back")).has_value());
         ASSERT_TRUE(b.PutShared(Key("/back"), big.Slice(5, 10)).has_value());
       },
       "/back", big.Slice(5, 10).ToBytes(), true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto b = ds.Batch().value();
    st.write(*b);
    EXPECT_FALSE(ds.Has(Key(st.key)).value()) << "visible before the commit";
    ASSERT_TRUE(b->Commit().has_value());
    if (!st.want) {
      EXPECT_TRUE(ds.Get(Key(st.key)).error().Is(ErrNotFound()));
      EXPECT_TRUE(ds.GetShared(Key(st.key)).error().Is(ErrNotFound()));
      continue;
    }
    EXPECT_EQ(ds.Get(Key(st.key)).value(), *st.want);
    EXPECT_EQ(ds.GetSize(Key(st.key)).value(), static_cast<int64_t>(st.want->size()));
    const SharedBytes got = ds.GetShared(Key(st.key)).value();
    EXPECT_EQ(got.ToBytes(), *st.want);
    const bool inBig = got.data() >= big.data() && got.data() < big.data() + big.size();
    EXPECT_EQ(inBig, st.kept);
  }
  // The caller's bytes were copied: changing them changes nothing stored.
  mine[0] = 9;
  EXPECT_EQ(ds.Get(Key("/mine")).value(), (Bytes{1, 2, 3}));
  // A plain Put replaces a kept value with a copy.
  ASSERT_TRUE(ds.Put(Key("/big"), mine).has_value());
  EXPECT_EQ(ds.GetShared(Key("/big")).value().ToBytes(), mine);
  EXPECT_EQ(ds.DiskUsage().value(), std::string("/big").size() + 3 + std::string("/mine").size() + 3 +
                                        std::string("/back").size() + 10);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DatastoreContract,
    ::testing::Values(
        Backend{"map", [](const TempDir&) { return std::make_shared<MapDatastore>(); }},
        Backend{"leveldb",
                [](const TempDir& d) {
                  return LevelDatastore::Open(d.File("level"), Compression::kNone).value();
                }},
        Backend{"flatfs",
                [](const TempDir& d) {
                  return FlatfsDatastore::CreateOrOpen(d.File("flat"), ShardFunc{}, true).value();
                }},
        Backend{"flatfs_nosync",
                [](const TempDir& d) {
                  return FlatfsDatastore::CreateOrOpen(d.File("flat"), ShardFunc{}, false).value();
                }},
        Backend{"mount",
                [](const TempDir&) {
                  return std::make_shared<MountDatastore>(std::vector<Mount>{
                      {Key("/"), std::make_shared<MapDatastore>()},
                      {Key("/other"), std::make_shared<MapDatastore>()}});
                }},
        // The repository's chain for blocks: retries over a mount over a measured flat-file store.
        Backend{"retry_mount_measure_flatfs",
                [](const TempDir& d) {
                  static metrics::Registry reg;
                  auto flat = FlatfsDatastore::CreateOrOpen(d.File("flat"), ShardFunc{}, true);
                  auto measured = MeasureDatastore::New(flat.value(), "chain", reg).value();
                  auto mount = std::make_shared<MountDatastore>(std::vector<Mount>{
                      {Key("/"), measured}, {Key("/other"), std::make_shared<MapDatastore>()}});
                  return std::make_shared<RetryDatastore>(mount, RetryOptions{});
                }},
        Backend{"measure",
                [](const TempDir&) {
                  static metrics::Registry reg;
                  return MeasureDatastore::New(std::make_shared<MapDatastore>(), "contract", reg)
                      .value();
                }}),
    [](const auto& info) { return info.param.name; });

TEST(DatastoreQuery, PrefixesMatchWholeElements) {
  TempDir dir;
  std::vector<std::shared_ptr<Datastore>> stores = {
      std::make_shared<MapDatastore>(), LevelDatastore::Open(dir.File("l"), {}).value()};
  for (auto& ds : stores) {
    for (std::string k : {"/a", "/a/b", "/a/b/c", "/ab", "/a-", "/b"}) {
      ASSERT_TRUE(ds->Put(Key(k), AsBytes(k)).has_value());
    }
    Query q;
    q.Prefix = "/a";
    q.Orders = {OrderByKey()};
    EXPECT_EQ(Keys(RunQuery(*ds, q)), (std::vector<std::string>{"/a/b", "/a/b/c"}));
    q.Prefix = "a/";  // cleaned
    EXPECT_EQ(Keys(RunQuery(*ds, q)).size(), 2u);
    q.Prefix = "/";
    EXPECT_EQ(Keys(RunQuery(*ds, q)).size(), 6u);
    EXPECT_EQ(q.String(), "SELECT keys,vals FROM \"/\" ORDER [1]");
  }
}

// A wrapper's batch taken and then left alone with it: every handle on the stores is dropped
// before the writes, so a batch that referred back to a freed wrapper (or a leaf store freed
// with it) would write through freed memory. What it committed must be on disk for a fresh
// open of the flat-file folder.
TEST(ForwardingDatastore, BatchOutlivesEveryOtherHandleOnItsStores) {
  using Wrap = std::function<std::shared_ptr<Datastore>(std::shared_ptr<Datastore>)>;
  static metrics::Registry reg;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"retry", [](auto leaf) { return std::make_shared<RetryDatastore>(leaf, RetryOptions{}); }},
      {"measure", [](auto leaf) { return MeasureDatastore::New(leaf, "outlive.measure", reg).value(); }},
      {"log", [](auto leaf) { return std::make_shared<LogDatastore>(leaf, "outlive", log::Logger()); }},
      {"mount",
       [](auto leaf) {
         return std::make_shared<MountDatastore>(
             std::vector<Mount>{{Key("/"), leaf}, {Key("/other"), std::make_shared<MapDatastore>()}});
       }},
      // The repository's chain for blocks.
      {"retry_mount_measure",
       [](auto leaf) {
         auto measured = MeasureDatastore::New(leaf, "outlive.chain", reg).value();
         auto mount = std::make_shared<MountDatastore>(
             std::vector<Mount>{{Key("/"), measured}, {Key("/other"), std::make_shared<MapDatastore>()}});
         return std::make_shared<RetryDatastore>(mount, RetryOptions{});
       }},
  };
  for (const auto& [name, wrap] : wrappers) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::unique_ptr<Batch> batch;
    {
      auto leaf = FlatfsDatastore::CreateOrOpen(dir.File("flat"), ShardFunc{}, true).value();
      auto top = wrap(leaf);
      ASSERT_TRUE(top->Put(Key("/GONE"), AsBytes("old")).has_value());
      batch = top->Batch().value();
    }
    ASSERT_TRUE(batch->Put(Key("/KEPT"), AsBytes("written after the store was let go")).has_value());
    ASSERT_TRUE(batch->PutShared(Key("/SHARED"), SharedBytes::Copy(AsBytes("shared"))).has_value());
    ASSERT_TRUE(batch->Delete(Key("/GONE")).has_value());
    ASSERT_TRUE(batch->Commit().has_value());
    batch.reset();

    auto reopened = FlatfsDatastore::CreateOrOpen(dir.File("flat"), ShardFunc{}, true).value();
    EXPECT_EQ(reopened->Get(Key("/KEPT")).value(), ToBytes("written after the store was let go"));
    EXPECT_EQ(reopened->Get(Key("/SHARED")).value(), ToBytes("shared"));
    EXPECT_FALSE(reopened->Has(Key("/GONE")).value());
  }
}

TEST(MountDatastore, RoutesByTheLongestPrefixAndQueriesAcross) {
  auto blocks = std::make_shared<MapDatastore>();
  auto root = std::make_shared<MapDatastore>();
  MountDatastore m({{Key("/"), root}, {Key("/blocks"), blocks}});
  EXPECT_EQ(m.Mounts()[0].Prefix.String(), "/blocks");  // greatest prefix first

  ASSERT_TRUE(m.Put(Key("/blocks/X"), AsBytes("x")).has_value());
  ASSERT_TRUE(m.Put(Key("/local/pins"), AsBytes("p")).has_value());
  ASSERT_TRUE(m.Put(Key("/blocksnot"), AsBytes("n")).has_value());
  EXPECT_EQ(blocks->Get(Key("/X")).value(), ToBytes("x"));
  EXPECT_EQ(root->Get(Key("/local/pins")).value(), ToBytes("p"));
  EXPECT_EQ(root->Get(Key("/blocksnot")).value(), ToBytes("n"));
  // A key the root store holds under a mounted prefix is hidden by the mount.
  ASSERT_TRUE(root->Put(Key("/blocks/SHADOW"), AsBytes("s")).has_value());
  EXPECT_FALSE(m.Has(Key("/blocks/SHADOW")).value());

  Query q;
  q.Orders = {OrderByKey()};
  EXPECT_EQ(Keys(RunQuery(m, q)), (std::vector<std::string>{"/blocks/X", "/blocksnot", "/local/pins"}));
  q.Prefix = "/blocks";
  EXPECT_EQ(Keys(RunQuery(m, q)), (std::vector<std::string>{"/blocks/X"}));
  q.Prefix = "/local";
  EXPECT_EQ(Keys(RunQuery(m, q)), (std::vector<std::string>{"/local/pins"}));

  auto b = m.Batch().value();
  ASSERT_TRUE(b->Put(Key("/blocks/Y"), AsBytes("y")).has_value());
  ASSERT_TRUE(b->Put(Key("/z"), AsBytes("z")).has_value());
  ASSERT_TRUE(b->Delete(Key("/blocks/X")).has_value());
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_TRUE(blocks->Has(Key("/Y")).value());
  EXPECT_FALSE(blocks->Has(Key("/X")).value());
  EXPECT_TRUE(root->Has(Key("/z")).value());

  MountDatastore onlyBlocks({{Key("/blocks"), blocks}});
  EXPECT_EQ(onlyBlocks.Put(Key("/x"), AsBytes("1")).error().Text(),
            "datastore: no mount for key /x");
  EXPECT_TRUE(onlyBlocks.Get(Key("/x")).error().Is(ErrNotFound()));
}

TEST(MeasureDatastore, CountsCallsErrorsAndSizesUnderTheirNames) {
  metrics::Registry reg;
  auto flat = std::make_shared<MapDatastore>();
  auto m = MeasureDatastore::New(flat, "flatfs.datastore", reg).value();
  ASSERT_TRUE(m->Put(Key("/A"), AsBytes("12345")).has_value());
  ASSERT_TRUE(m->Get(Key("/A")).has_value());
  EXPECT_FALSE(m->Get(Key("/missing")).has_value());
  auto b = m->Batch().value();
  ASSERT_TRUE(b->Put(Key("/B"), AsBytes("x")).has_value());
  ASSERT_TRUE(b->Commit().has_value());

  EXPECT_EQ(MeasureMetricName("flatfs.datastore", "put", "_total"), "flatfs.datastore.put_total");
  std::string text = reg.Expose().value();
  for (std::string line :
       {"flatfs_datastore_put_total 1", "flatfs_datastore_get_total 2",
        "flatfs_datastore_get_errors_total 1", "flatfs_datastore_put_errors_total 0",
        "flatfs_datastore_put_size_bytes_sum 5", "flatfs_datastore_batchput_total 1",
        "flatfs_datastore_batchcommit_total 1", "flatfs_datastore_gc_latency_seconds_count 0",
        "flatfs_datastore_du_total 0"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // A second wrapper with the same prefix joins the same series.
  auto again = MeasureDatastore::New(flat, "flatfs.datastore", reg).value();
  ASSERT_TRUE(again->Has(Key("/A")).has_value());
  EXPECT_NE(reg.Expose().value().find("\nflatfs_datastore_has_total 1\n"), std::string::npos);
  EXPECT_FALSE(MeasureDatastore::New(flat, "bad prefix", reg).has_value());
}

using platform::testing::DropFromPageCache;

// Reads from memory alone give the stored bytes while the page cache holds them and
// ErrNotCached once it does not, while Get still answers and brings them back. Wrappers pass
// the read on to the store the key lives in; a store that cannot tell says ErrNotCached; a value
// read from memory is measured as a get, a refusal is not.
TEST(Flatfs, ReadsFromMemoryOnlyWhatThePageCacheHolds) {
  platform::testing::TempDir tmp;
  auto flat = FlatfsDatastore::CreateOrOpen(tmp.File("blocks"), ShardFunc{}, true).value();
  metrics::Registry reg;
  auto measured = MeasureDatastore::New(flat, "flatfs.datastore", reg).value();
  auto mount = std::make_shared<MountDatastore>(std::vector<Mount>{
      {Key("/blocks"), measured}, {Key("/"), std::make_shared<MapDatastore>()}});
  RetryOptions ro;
  ro.TempErrFunc = [](const Error&) { return true; };
  ro.Retries = 3;
  ro.Delay = std::chrono::milliseconds(1);
  auto top = std::make_shared<RetryDatastore>(mount, ro);

  std::string value(300000, 'v');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(top->Put(Key("/blocks/AB"), AsBytes(value)).has_value());
  ASSERT_TRUE(top->Put(Key("/other"), AsBytes("x")).has_value());
  const std::string path = flat->FilePathOf("AB");

  struct Case {
    const char* name;
    Key key;
    bool found;
  };
  const Case absent[] = {
      {"missing block", Key("/blocks/CD"), false},
      {"name flatfs does not store", Key("/blocks/ab"), false},
      {"key of a store that cannot tell", Key("/other"), true},
  };
  for (const Case& c : absent) {
    SCOPED_TRACE(c.name);
    auto r = top->GetSharedCached(c.key);
    ASSERT_FALSE(r.has_value());
    // Exactly the store's answer: a refusal is not retried.
    EXPECT_EQ(r.error().Text(), (c.found ? ErrNotCached() : ErrNotFound()).Text());
  }

  // The gets the store has counted. The kernel may drop the file's pages at any moment (a busy
  // machine's memory is short), so a read from memory that is refused while the pages should be
  // there is followed by a Get, which brings them back, and tried again.
  int gets = 0;
  auto getTotal = [&] { return "\nflatfs_datastore_get_total " + std::to_string(gets) + "\n"; };
  auto readWhileCached = [&](const Key& key) {
    auto r = top->GetSharedCached(key);
    for (int attempt = 0; attempt < 20 && !r.has_value() && r.error().Is(ErrNotCached());
         ++attempt) {
      EXPECT_TRUE(top->GetShared(key).has_value());
      ++gets;
      r = top->GetSharedCached(key);
    }
    if (r.has_value()) ++gets;
    return r;
  };

  auto warm = readWhileCached(Key("/blocks/AB"));
  ASSERT_TRUE(warm.has_value()) << warm.error().Text();
  EXPECT_EQ(std::string(warm->View().begin(), warm->View().end()), value);
  EXPECT_NE(reg.Expose().value().find(getTotal()), std::string::npos);

  // A busy disk can finish a read-ahead of the file's pages after the drop was seen to hold, and
  // a read of pages back in memory is rightly answered (and counted): the file is dropped again,
  // a few times, and one read of it while it is out must be refused.
  std::optional<decltype(top->GetSharedCached(Key("/blocks/AB")))> cold;
  for (int attempt = 0; attempt < 5 && (!cold || cold->has_value()); ++attempt) {
    if (cold) ++gets;
    if (!DropFromPageCache(path)) GTEST_SKIP() << "the kernel keeps the file's pages in memory";
    cold.emplace(top->GetSharedCached(Key("/blocks/AB")));
  }
  ASSERT_FALSE(cold->has_value());
  EXPECT_TRUE(cold->error().Is(ErrNotCached())) << cold->error().Text();
  // A refusal is not a get: the Get that follows is.
  EXPECT_NE(reg.Expose().value().find(getTotal()), std::string::npos);
  EXPECT_NE(reg.Expose().value().find("\nflatfs_datastore_get_errors_total 0\n"),
            std::string::npos);
  auto got = top->GetShared(Key("/blocks/AB"));
  ASSERT_TRUE(got.has_value());
  ++gets;
  EXPECT_EQ(std::string(got->View().begin(), got->View().end()), value);

  // The read brought the file back into memory.
  auto back = readWhileCached(Key("/blocks/AB"));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(std::string(back->View().begin(), back->View().end()), value);
}

// The read into the caller's memory, through the same wrappers: the value lands in the pieces
// in order when their total is its length, a length that does not fit (shorter or longer) is
// answered and not counted as a get, and what is not in memory or not there is refused as the
// shared read from memory refuses it.
TEST(Flatfs, ReadsFromMemoryIntoTheCallersPieces) {
  platform::testing::TempDir tmp;
  auto flat = FlatfsDatastore::CreateOrOpen(tmp.File("blocks"), ShardFunc{}, true).value();
  metrics::Registry reg;
  auto measured = MeasureDatastore::New(flat, "flatfs.datastore", reg).value();
  auto mount = std::make_shared<MountDatastore>(std::vector<Mount>{
      {Key("/blocks"), measured}, {Key("/"), std::make_shared<MapDatastore>()}});
  RetryOptions ro;
  ro.TempErrFunc = [](const Error&) { return true; };
  ro.Retries = 3;
  ro.Delay = std::chrono::milliseconds(1);
  auto top = std::make_shared<RetryDatastore>(mount, ro);

  std::string value(300000, 'v');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(top->Put(Key("/blocks/AB"), AsBytes(value)).has_value());
  ASSERT_TRUE(top->Put(Key("/other"), AsBytes("x")).has_value());
  const std::string path = flat->FilePathOf("AB");
  auto gets = [&] {
    const std::string text = reg.Expose().value();
    const std::string needle = "\nflatfs_datastore_get_total ";
    auto at = text.find(needle);
    if (at == std::string::npos) return std::string("none");
    at += needle.size();
    return text.substr(at, text.find('\n', at) - at);
  };

  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the pieces, in order
  };
  const Case cases[] = {
      {"one piece", {300000}},
      {"framing around the middle", {7, 299982, 11}},
      {"empty pieces among them", {0, 100, 0, 299900, 0}},
      {"more pieces than one vector read takes", {1, 2, 3, 4, 5, 6, 7, 8, 299964}},
      {"a byte short", {7, 299981, 11}},
      {"a byte over", {300001}},
  };
  int counted = 0;
  // As above: pages the kernel dropped while they should be there are brought back by a Get.
  auto intoWhileCached = [&](Pieces pieces) {
    auto r = top->GetCachedInto(Key("/blocks/AB"), pieces);
    for (int attempt = 0; attempt < 20 && !r.has_value() && r.error().Is(ErrNotCached());
         ++attempt) {
      EXPECT_TRUE(top->GetShared(Key("/blocks/AB")).has_value());
      ++counted;
      r = top->GetCachedInto(Key("/blocks/AB"), pieces);
    }
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> bufs;
    size_t total = 0;
    for (size_t n : c.sizes) {
      bufs.emplace_back(n, 0xEE);
      total += n;
    }
    std::vector<std::span<uint8_t>> pieces(bufs.begin(), bufs.end());
    auto r = intoWhileCached(pieces);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, value.size());
    std::string laid;
    for (const Bytes& b : bufs) laid += std::string(b.begin(), b.end());
    if (total == value.size()) {
      EXPECT_EQ(laid, value);
      ++counted;
    }
    EXPECT_EQ(gets(), std::to_string(counted));
  }

  struct Absent {
    const char* name;
    Key key;
    bool found;
  };
  const Absent absent[] = {
      {"missing block", Key("/blocks/CD"), false},
      {"name flatfs does not store", Key("/blocks/ab"), false},
      {"key of a store that cannot tell", Key("/other"), true},
  };
  for (const Absent& a : absent) {
    SCOPED_TRACE(a.name);
    Bytes one(1);
    std::span<uint8_t> piece[] = {one};
    auto r = top->GetCachedInto(a.key, piece);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), (a.found ? ErrNotCached() : ErrNotFound()).Text());
  }

  Bytes whole(value.size());
  std::span<uint8_t> piece[] = {whole};
  // As in the shared read: the file is dropped again while a late read-ahead brings it back.
  std::optional<decltype(top->GetCachedInto(Key("/blocks/AB"), piece))> cold;
  for (int attempt = 0; attempt < 5 && (!cold || cold->has_value()); ++attempt) {
    if (cold) ++counted;
    if (!DropFromPageCache(path)) GTEST_SKIP() << "the kernel keeps the file's pages in memory";
    cold.emplace(top->GetCachedInto(Key("/blocks/AB"), piece));
  }
  ASSERT_FALSE(cold->has_value());
  EXPECT_TRUE(cold->error().Is(ErrNotCached())) << cold->error().Text();
  EXPECT_EQ(gets(), std::to_string(counted));
  ASSERT_TRUE(top->GetShared(Key("/blocks/AB")).has_value());
  auto back = intoWhileCached(piece);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(std::string(whole.begin(), whole.end()), value);

  // The block file itself, through the same wrappers, while all of its pages are in memory: the
  // value's bytes; absent keys as above; a file dropped from memory is not offered. A kernel
  // that cannot say which pages are in memory has every file read instead.
  auto file = top->OpenCachedFile(Key("/blocks/AB"));
  if (!FlatfsOffersFiles()) {
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().Is(ErrNotCached())) << file.error().Text();
    GTEST_SKIP() << "the kernel does not report a file's pages in the page cache";
  }
  for (int attempt = 0; attempt < 20 && !file.has_value() && file.error().Is(ErrNotCached());
       ++attempt) {
    EXPECT_TRUE(top->GetShared(Key("/blocks/AB")).has_value());
    file = top->OpenCachedFile(Key("/blocks/AB"));
  }
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_EQ(file->Size(), value.size());
  std::string read(value.size(), '\0');
  EXPECT_EQ(::pread(file->Fd(), read.data(), read.size(), file->Offset()),
            static_cast<ssize_t>(read.size()));
  EXPECT_TRUE(read == value);
  for (const Absent& a : absent) {
    SCOPED_TRACE(a.name);
    auto r = top->OpenCachedFile(a.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), (a.found ? ErrNotCached() : ErrNotFound()).Text());
  }
  if (!DropFromPageCache(path)) GTEST_SKIP() << "the kernel keeps the file's pages in memory";
  auto dropped = top->OpenCachedFile(Key("/blocks/AB"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().Is(ErrNotCached())) << dropped.error().Text();
}

TEST(Flatfs, ShardFunctionsParseAndPrint) {
  struct Case {
    std::string text;
    std::string error;  // empty when valid
  };
  const Case cases[] = {
      {"/repo/flatfs/shard/v1/next-to-last/2", ""},
      {"/repo/flatfs/shard/v1/prefix/3", ""},
      {"/repo/flatfs/shard/v1/suffix/1", ""},
      {"/repo/flatfs/shard/v1/next-to-last/2\n", ""},
      {"next-to-last/2", "invalid or no prefix in shard identifier: next-to-last/2"},
      {"/repo/flatfs/shard/v2/prefix/2", "expected 'v1' for version string got: v2"},
      {"/repo/flatfs/shard/v1/prefix", "invalid shard identifier: /repo/flatfs/shard/v1/prefix"},
      {"/repo/flatfs/shard/v1/middle/2", "expected 'prefix', 'suffix' or 'next-to-last' got: middle"},
      {"/repo/flatfs/shard/v1/prefix/x", "invalid parameter: x"},
      {"/repo/flatfs/shard/v1/prefix/0", "invalid parameter: 0"},
      {"/repo/flatfs/shard/v1/prefix/2/3",
       "invalid shard identifier: /repo/flatfs/shard/v1/prefix/2/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseShardFunc(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      std::string want = c.text;
      if (want.back() == '\n') want.pop_back();
      EXPECT_EQ(f->String(), want);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), c.error);
    }
  }
  ShardFunc ntl;  // the default: next-to-last/2
  EXPECT_EQ(ntl.String(), "/repo/flatfs/shard/v1/next-to-last/2");
  EXPECT_EQ(ntl.Shard("CIQABCDEFG"), "EF");
  EXPECT_EQ(ntl.Shard("AB"), "_A");
  EXPECT_EQ(ntl.Shard("A"), "__");
  EXPECT_EQ((ShardFunc{ShardFunc::Kind::kPrefix, 3}.Shard("AB")), "AB_");
  EXPECT_EQ((ShardFunc{ShardFunc::Kind::kSuffix, 3}.Shard("ABCDE")), "CDE");
  EXPECT_EQ((ShardFunc{ShardFunc::Kind::kSuffix, 3}.Shard("A")), "__A");
}

TEST(Flatfs, LayoutShardingFileAndRefusals) {
  TempDir dir;
  std::string root = dir.File("blocks");
  auto ds = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
  std::ifstream sharding(root + "/SHARDING");
  std::string line;
  std::getline(sharding, line);
  EXPECT_EQ(line, "/repo/flatfs/shard/v1/next-to-last/2");
  EXPECT_TRUE(fs::exists(root + "/_README"));

  ASSERT_TRUE(ds->Put(Key("/CIQABCDEFG"), AsBytes("data")).has_value());
  EXPECT_TRUE(fs::exists(root + "/EF/CIQABCDEFG.data"));
  // Only the block file is left in the shard folder: no temporary files.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(root + "/EF")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  for (std::string bad : {"/lower", "/A/B", "/A.B", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ds->Put(Key(bad), AsBytes("x")).error().Is(ErrInvalidKey()));
    EXPECT_TRUE(ds->Get(Key(bad)).error().Is(ErrNotFound()));
    EXPECT_TRUE(ds->GetShared(Key(bad)).error().Is(ErrNotFound()));
    EXPECT_FALSE(ds->Has(Key(bad)).value());
  }
  // A block file that cannot be read fails both reads with the same error.
  fs::create_directories(root + "/YZ/CIQAXYZA.data");
  auto plain = ds->Get(Key("/CIQAXYZA"));
  auto shared = ds->GetShared(Key("/CIQAXYZA"));
  ASSERT_FALSE(plain.has_value());
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().Text(), plain.error().Text());
  EXPECT_NE(plain.error().Text().find("read "), std::string::npos) << plain.error().Text();
  fs::remove_all(root + "/YZ");
  EXPECT_EQ(ErrInvalidKey().Text(), "key not supported by flatfs");

  // Reopening: the same function works and sees the data; another is refused.
  auto again = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, false).value();
  EXPECT_EQ(again->Get(Key("/CIQABCDEFG")).value(), ToBytes("data"));
  auto other = FlatfsDatastore::CreateOrOpen(root, ShardFunc{ShardFunc::Kind::kPrefix, 2}, true);
  EXPECT_EQ(other.error().Text(),
            "specified shard func '/repo/flatfs/shard/v1/prefix/2' does not match repo shard "
            "func '/repo/flatfs/shard/v1/next-to-last/2'");
  // A folder with content but no SHARDING file is not taken over.
  std::string foreign = dir.File("foreign");
  fs::create_directories(foreign);
  std::ofstream(foreign + "/file") << "x";
  EXPECT_EQ(FlatfsDatastore::CreateOrOpen(foreign, ShardFunc{}, true).error().Text(),
            "SHARDING file not found in datastore");
  EXPECT_EQ(ds->DiskUsage().value(), 4u);
}

// A synced batch writes every block before it renames any: the order of the batch still
// decides, a group larger than the files held open at once is written whole, and a commit
// that fails part way leaves no temporary file, only whole blocks renamed before the failure.
TEST(Flatfs, SyncedBatchKeepsItsOrderAndAFailedCommitLeavesNoTemporaryFiles) {
  TempDir dir;
  std::string root = dir.File("blocks");
  auto ds = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
  auto content = [](int i) {
    Bytes b(1000 + i * 37);
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 131 + j);
    return b;
  };
  auto name = [](int i) { return Key("/BLOCK" + std::to_string(i) + "X"); };
  auto b = ds->Batch().value();
  ASSERT_TRUE(b->Put(Key("/AAAA"), AsBytes("first")).has_value());
  ASSERT_TRUE(b->Delete(Key("/AAAA")).has_value());
  ASSERT_TRUE(b->Put(Key("/AAAA"), AsBytes("third")).has_value());
  ASSERT_TRUE(b->Put(Key("/GONE"), AsBytes("x")).has_value());
  ASSERT_TRUE(b->Delete(Key("/GONE")).has_value());
  ASSERT_TRUE(b->Delete(Key("/../../outside")).has_value());  // names no block: nothing done
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(b->Put(name(i), content(i)).has_value());
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_EQ(ds->Get(Key("/AAAA")).value(), ToBytes("third"));
  EXPECT_FALSE(ds->Has(Key("/GONE")).value());
  for (int i = 0; i < 150; ++i) ASSERT_EQ(ds->Get(name(i)).value(), content(i)) << i;
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));

  // A file where the shard folder of "/XZZY" belongs makes its rename fail.
  std::ofstream(root + "/ZZ") << "in the way";
  auto failing = ds->Batch().value();
  ASSERT_TRUE(failing->Put(Key("/BEFORE"), content(1)).has_value());
  ASSERT_TRUE(failing->Put(Key("/XZZY"), content(2)).has_value());
  ASSERT_TRUE(failing->Put(Key("/AFTER"), content(3)).has_value());
  EXPECT_FALSE(failing->Commit().has_value());
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));
  EXPECT_EQ(ds->Get(Key("/BEFORE")).value(), content(1));
  EXPECT_FALSE(ds->Has(Key("/XZZY")).value());
  EXPECT_FALSE(ds->Has(Key("/AFTER")).value());
  EXPECT_EQ(ds->DiskUsage().value(), [&] {
    uint64_t n = 5 + content(1).size();
    for (int i = 0; i < 150; ++i) n += content(i).size();
    return n;
  }());

  // A put that fails fails the whole batch, even once its cause is gone: nothing of it shows.
  auto broken = ds->Batch().value();
  ASSERT_TRUE(broken->Put(Key("/EARLY"), content(4)).has_value());
  fs::rename(root + "/.temp", root + "/.temp-away");
  std::ofstream(root + "/.temp") << "in the way";
  EXPECT_FALSE(broken->Put(Key("/LATE"), content(5)).has_value());
  fs::remove(root + "/.temp");
  fs::rename(root + "/.temp-away", root + "/.temp");
  EXPECT_FALSE(broken->Put(Key("/LATER"), content(6)).has_value());
  EXPECT_FALSE(broken->Commit().has_value());
  for (const char* k : {"/EARLY", "/LATE", "/LATER"}) EXPECT_FALSE(ds->Has(Key(k)).value()) << k;
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));
}

// Two store objects on one folder in one process (the stale-file sweep of an open leaves the
// files of a live process alone for exactly this case) never pick the same temporary file: a
// synced batch of one holds its files until its commit while the other writes.
TEST(Flatfs, StoresOnOneFolderInOneProcessWriteSideBySide) {
  TempDir dir;
  std::string root = dir.File("blocks");
  auto a = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
  auto b = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
  auto batch = a->Batch().value();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(batch->Put(Key("/FROMA" + std::to_string(i)), AsBytes("a")).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    auto r = b->Put(Key("/FROMB" + std::to_string(i)), AsBytes("b"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  auto other = b->Batch().value();
  ASSERT_TRUE(other->Put(Key("/FROMB9"), AsBytes("b")).has_value());
  ASSERT_TRUE(other->Commit().has_value());
  ASSERT_TRUE(batch->Commit().has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b->Get(Key("/FROMA" + std::to_string(i))).value(), ToBytes("a"));
    EXPECT_EQ(a->Get(Key("/FROMB" + std::to_string(i))).value(), ToBytes("b"));
  }
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));
}

// The files of a large synced batch are written on the blocking pool: a write that fails there
// still fails the whole batch, and a large batch dropped without a commit leaves neither blocks
// nor temporary files, whatever its writes were doing when it went.
TEST(Flatfs, LargeSyncedBatchFailsWholeOnAPoolWriteAndLeavesNothingWhenDropped) {
  TempDir dir;
  std::string root = dir.File("blocks");
  auto ds = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
  auto content = [](int i) { return Bytes(4096 + static_cast<size_t>(i), static_cast<uint8_t>(i)); };
  auto name = [](int i) { return Key("/LARGE" + std::to_string(i) + "Q"); };

  auto broken = ds->Batch().value();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(broken->Put(name(i), content(i)).has_value());
  fs::rename(root + "/.temp", root + "/.temp-away");
  std::ofstream(root + "/.temp") << "in the way";
  bool refused = false;
  for (int i = 20; i < 40; ++i) refused = !broken->Put(name(i), content(i)).has_value() || refused;
  EXPECT_TRUE(refused);  // later puts wait for earlier writes and see their failure
  fs::remove(root + "/.temp");
  fs::rename(root + "/.temp-away", root + "/.temp");
  EXPECT_FALSE(broken->Commit().has_value());
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(ds->Has(name(i)).value()) << i;
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));

  {
    auto dropped = ds->Batch().value();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(dropped->Put(name(i), content(i)).has_value());
  }
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(ds->Has(name(i)).value()) << i;
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));
  EXPECT_EQ(ds->DiskUsage().value(), 0u);

  auto good = ds->Batch().value();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(good->Put(name(i), content(i)).has_value());
  ASSERT_TRUE(good->Commit().has_value());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ds->Get(name(i)).value(), content(i)) << i;
  EXPECT_TRUE(fs::is_empty(root + "/.temp"));
}

// The files of this process open under `dir`.
size_t OpenFilesUnder(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// A synced batch keeps its written files open until it syncs them, but only so many: a large
// batch syncs and closes its oldest files as it goes (at most 128 held plus 8 being written),
// so no batch runs out of descriptors, and a committed or dropped batch leaves none open.
TEST(Flatfs, SyncedBatchKeepsABoundedNumberOfFilesOpen) {
  struct Case {
    int puts;
    bool commit;
  };
  const Case cases[] = {{7, true}, {8, true}, {136, true}, {137, true}, {300, true},
                        {300, false}};
  constexpr size_t kMostOpen = 128 + 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.puts) + (c.commit ? " committed" : " dropped"));
    TempDir dir;
    std::string root = dir.File("blocks");
    auto ds = FlatfsDatastore::CreateOrOpen(root, ShardFunc{}, true).value();
    auto content = [](int i) { return Bytes(2048 + static_cast<size_t>(i), static_cast<uint8_t>(i)); };
    auto name = [](int i) { return Key("/HELD" + std::to_string(i) + "Z"); };
    size_t most = 0;
    {
      auto b = ds->Batch().value();
      for (int i = 0; i < c.puts; ++i) {
        ASSERT_TRUE(b->Put(name(i), content(i)).has_value()) << i;
        most = std::max(most, OpenFilesUnder(root));
      }
      EXPECT_LE(most, kMostOpen);
      if (c.commit) { ASSERT_TRUE(b->Commit().has_value()); }
    }
    EXPECT_EQ(OpenFilesUnder(root), 0u);
    EXPECT_TRUE(fs::is_empty(root + "/.temp"));
    for (int i = 0; i < c.puts; ++i) {
      if (c.commit) {
        ASSERT_EQ(ds->Get(name(i)).value(), content(i)) << i;
      } else {
        ASSERT_FALSE(ds->Has(name(i)).value()) << i;
      }
    }
  }
}

TEST(LevelDatastore, CompressionSetting) {
  EXPECT_EQ(ParseCompression("").value(), Compression::kDefault);
  EXPECT_EQ(ParseCompression("none").value(), Compression::kNone);
  EXPECT_EQ(ParseCompression("snappy").value(), Compression::kSnappy);
  EXPECT_EQ(ParseCompression("zstd").error().Text(), "unrecognized value for compression: zstd");
  TempDir dir;
  auto db = LevelDatastore::Open(dir.File("x"), Compression::kSnappy).value();
  EXPECT_FALSE(LevelDatastore::Open(dir.File("x"), Compression::kSnappy).has_value());  // locked
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_FALSE(db->Get(Key("/a")).has_value());
}

}  // namespace
}  // namespace platform::datastore
