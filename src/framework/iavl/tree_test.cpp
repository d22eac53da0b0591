#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "framework/iavl/tree.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace framework::iavl {
namespace {

using Model = std::map<Bytes, Bytes>;

std::vector<std::pair<Bytes, Bytes>> Walk(platform::kv::Iterator& it) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (; it.Valid(); it.Next()) out.emplace_back(Bytes(it.Key().begin(), it.Key().end()),
                                                 Bytes(it.Value().begin(), it.Value().end()));
  return out;
}

std::vector<std::pair<Bytes, Bytes>> Range(const Model& m, const Bytes& s, const Bytes& e, bool asc) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (const auto& kv : m) {
    if ((s.empty() || kv.first >= s) && (e.empty() || kv.first < e)) out.push_back(kv);
  }
  if (!asc) std::reverse(out.begin(), out.end());
  return out;
}

// Checks the AVL and size invariants of every node and that inner keys are the smallest key on
// their right; answers (height, size, smallest key).
struct Shape {
  int height;
  int64_t size;
  Bytes min;
};
Shape Check(NodeDB& ndb, const std::shared_ptr<Node>& n) {
  if (n->IsLeaf()) return {0, 1, n->key};
  auto l = n->left ? n->left : ndb.GetNode(n->left_hash);
  auto r = n->right ? n->right : ndb.GetNode(n->right_hash);
  Shape ls = Check(ndb, l), rs = Check(ndb, r);
  EXPECT_LE(std::abs(ls.height - rs.height), 1);
  EXPECT_EQ(n->height, std::max(ls.height, rs.height) + 1);
  EXPECT_EQ(n->size, ls.size + rs.size);
  EXPECT_EQ(n->key, rs.min);
  return {n->height, n->size, ls.min};
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("iavl_" + std::to_string(::getpid()) + "_" +
                                                              std::to_string(counter_++))) {
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Random sets and removals over many saved versions, compared with a map: reads, both iteration
// directions over random ranges, the tree's balance, and every saved version read back after the
// database is reopened.
TEST(IAVLTree, MatchesModelAcrossVersionsAndReopen) {
  TempDir dir;
  std::mt19937 rng(11);
  std::vector<Model> saved = {Model{}};
  std::vector<Bytes> hashes = {Bytes{}};
  {
    auto db = *platform::kv::LevelDB::Open(dir.path());
    MutableTree tree(db, platform::ToBytes("s/k:main/"), 64);  // a small cache forces reloads
    ASSERT_EQ(*tree.Load(), 0);
    Model m;
    auto key = [&] { return Bytes{static_cast<uint8_t>(rng() % 40), static_cast<uint8_t>(rng() % 5)}; };
    for (int version = 1; version <= 30; ++version) {
      for (int i = 0; i < 40; ++i) {
        Bytes k = key();
        if (rng() % 3 == 0) {
          auto removed = tree.Remove(k);
          ASSERT_EQ(removed.has_value(), m.count(k) > 0);
          if (removed) {
            ASSERT_EQ(*removed, m[k]);
          }
          m.erase(k);
        } else {
          Bytes v = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(version)};
          ASSERT_EQ(tree.Set(k, v), m.count(k) > 0);
          m[k] = v;
        }
      }
      Bytes s = rng() % 2 ? key() : Bytes{}, e = rng() % 2 ? key() : Bytes{};
      auto it = tree.Iterator(s, e, true);
      ASSERT_EQ(Walk(*it), Range(m, s, e, true));
      auto [hash, v] = tree.SaveVersionSync().value();
      ASSERT_EQ(v, version);
      saved.push_back(m);
      hashes.push_back(hash);
      if (tree.GetImmutable(v)->Root()) Check(*tree.GetImmutable(v)->NodeDatabase(), tree.GetImmutable(v)->Root());
    }
    (void)db->Close();
  }
  auto db = *platform::kv::LevelDB::Open(dir.path());
  MutableTree tree(db, platform::ToBytes("s/k:main/"), 64);
  ASSERT_EQ(*tree.Load(), 30);
  EXPECT_EQ(tree.LastHash(), hashes[30]);
  for (int v = 1; v <= 30; ++v) {
    auto t = tree.GetImmutable(v);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Hash(), hashes[static_cast<size_t>(v)]);
    EXPECT_EQ(t->Size(), static_cast<int64_t>(saved[static_cast<size_t>(v)].size()));
    for (bool asc : {true, false}) {
      auto it = t->Iterator({}, {}, asc);
      EXPECT_EQ(Walk(*it), Range(saved[static_cast<size_t>(v)], {}, {}, asc)) << "version " << v;
    }
  }
  EXPECT_FALSE(tree.GetImmutable(31).has_value());
  // Going back to an old version forgets the later ones in memory; saving again replaces them.
  ASSERT_EQ(*tree.LoadVersion(10), 10);
  EXPECT_EQ(tree.LastHash(), hashes[10]);
  EXPECT_FALSE(tree.VersionExists(11));
  auto bad = tree.LoadVersion(99);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "wanted to load target 99 but only found up to 30");
}

TEST(IAVLTree, HashDependsOnContentAndVersionOnly) {
  auto build = [](const std::vector<std::string>& keys) {
    MutableTree t(platform::kv::NewMemDB(), {});
    for (const auto& k : keys) t.Set(platform::ToBytes(k), platform::ToBytes("v" + k));
    return t.SaveVersionSync()->first;
  };
  Bytes a = build({"a", "b", "c", "d"});
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, build({"a", "b", "c", "d"}));
  EXPECT_NE(a, build({"a", "b", "c", "e"}));
  MutableTree empty(platform::kv::NewMemDB(), {});
  EXPECT_TRUE(empty.SaveVersionSync()->first.empty());
}

TEST(IAVLTree, IteratorSurvivesChangesAndSaves) {
  MutableTree t(platform::kv::NewMemDB(), {}, 4);
  for (char c = 'a'; c <= 'j'; ++c) t.Set(Bytes{static_cast<uint8_t>(c)}, Bytes{1});
  ASSERT_TRUE(t.SaveVersionSync().has_value());
  auto it = t.Iterator({}, {}, true);
  std::string seen;
  for (; it->Valid(); it->Next()) {
    seen.push_back(static_cast<char>(it->Key()[0]));
    t.Remove(it->Key());
    ASSERT_TRUE(t.SaveVersionSync().has_value());
  }
  EXPECT_EQ(seen, "abcdefghij");
  auto rest = t.Iterator({}, {}, true);
  EXPECT_FALSE(rest->Valid());
}

TEST(IAVLTree, CorruptNodeIsAnErrorOnLoad) {
  auto db = platform::kv::NewMemDB();
  {
    MutableTree t(db, {});
    t.Set(platform::ToBytes("k"), platform::ToBytes("v"));
    ASSERT_TRUE(t.SaveVersionSync().has_value());
  }
  auto it = *db->Iterator(platform::ToBytes("n"), platform::ToBytes("o"));
  Bytes node_key(it->Key().begin(), it->Key().end());
  it->Close();
  ASSERT_TRUE(db->Set(node_key, Bytes{0x02}).has_value());
  MutableTree t(db, {});
  EXPECT_FALSE(t.Load().has_value());
}

}  // namespace
}  // namespace framework::iavl
