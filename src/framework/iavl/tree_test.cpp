#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "framework/iavl/proof_ops.h"
#include "framework/iavl/tree.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"
#include "platform/testing/temp_dir.h"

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
  auto l = ndb.Child(*n, true);
  auto r = ndb.Child(*n, false);
  Shape ls = Check(ndb, l), rs = Check(ndb, r);
  EXPECT_LE(std::abs(ls.height - rs.height), 1);
  EXPECT_EQ(n->height, std::max(ls.height, rs.height) + 1);
  EXPECT_EQ(n->size, ls.size + rs.size);
  EXPECT_EQ(n->key, rs.min);
  return {n->height, n->size, ls.min};
}

using platform::testing::TempDir;

// Random sets and removals over many saved versions, compared with a map: reads, both iteration
// directions over random ranges, the tree's balance, and every saved version read back after the
// database is reopened.
TEST(IAVLTree, MatchesModelAcrossVersionsAndReopen) {
  TempDir dir;
  std::mt19937 rng(11);
  std::vector<Model> saved = {Model{}};
  std::vector<Bytes> hashes = {Bytes{}};
  {
    auto db = *platform::kv::LevelDB::Open(dir.path.string());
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
  auto db = *platform::kv::LevelDB::Open(dir.path.string());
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
  // Going back to an old version forgets the later ones.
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

// A value kept ahead is taken only by a tree that takes reads ahead, whose working state is the
// saved version with that root hash, for that key, on the same thread, and once. The kept value
// here is a marker, so a read that took it where it should not shows; every other read answers
// what the tree holds.
TEST(IAVLTree, ReadsAheadAreTakenOnlyForTheSavedVersionTheyWereKeptFor) {
  const Bytes marker = platform::ToBytes("kept");
  struct Case {
    const char* name;
    bool takeOn;
    bool editAfterSave;  // the working state moved on (unsaved)
    bool olderHash;      // kept under the version before
    const char* key;     // the key kept, "a" is read
    bool otherThread;    // read on another thread
    bool taken;
  };
  const Case cases[] = {
      {"kept for the saved version and key", true, false, false, "a", false, true},
      {"trees take nothing unless told", false, false, false, "a", false, false},
      {"working state moved on", true, true, false, "a", false, false},
      {"kept for an older version", true, false, true, "a", false, false},
      {"kept for another key", true, false, false, "b", false, false},
      {"read on another thread", true, false, false, "a", true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents of their own in each case: a marker another case left behind (under a root hash
    // of other contents) is never taken here.
    const std::string tag = std::to_string(++round);
    auto value = [&](const std::string& v) { return platform::ToBytes(v + "-" + tag); };
    MutableTree t(platform::kv::NewMemDB(), {});
    t.Set(platform::ToBytes("a"), value("a1"));
    t.Set(platform::ToBytes("b"), value("b1"));
    const Bytes first = t.SaveVersionSync()->first;
    t.Set(platform::ToBytes("a"), value("a2"));
    const Bytes second = t.SaveVersionSync()->first;
    t.TakeReadsAhead(c.takeOn);
    if (c.editAfterSave) t.Set(platform::ToBytes("c"), platform::ToBytes("c1"));
    KeepReadAhead(c.olderHash ? first : second, platform::ToBytes(c.key), marker);
    std::optional<Bytes> got;
    if (c.otherThread) {
      std::thread([&] { got = t.Get(platform::ToBytes("a")); }).join();
    } else {
      got = t.Get(platform::ToBytes("a"));
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.taken ? marker : value("a2"));
    // Taken once; what another thread could not take is still kept on this one.
    EXPECT_EQ(t.Get(platform::ToBytes("a")), c.otherThread ? marker : value("a2"));
    // Whatever was left behind is not taken by a later version.
    t.Set(platform::ToBytes("d"), value("d1"));
    (void)t.SaveVersionSync();
    EXPECT_EQ(t.Get(platform::ToBytes(c.key)), value(std::string(c.key) + (c.key == std::string("a") ? "2" : "1")));
  }
  // An absent key kept as absent answers absent; the empty tree takes nothing.
  MutableTree t(platform::kv::NewMemDB(), {});
  t.Set(platform::ToBytes("a"), platform::ToBytes("a1-absent"));
  const Bytes hash = t.SaveVersionSync()->first;
  t.TakeReadsAhead(true);
  KeepReadAhead(hash, platform::ToBytes("a"), std::nullopt);
  EXPECT_FALSE(t.Get(platform::ToBytes("a")).has_value());
  EXPECT_EQ(t.Get(platform::ToBytes("a")), platform::ToBytes("a1-absent"));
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

// A save lets go of its branch once the batch is written: the nodes no one else holds are freed
// (on the release thread for a large branch, at once for a small one), and the tree keeps
// answering from the database, also while the release of a large branch is still running.
TEST(IAVLTree, SavedBranchIsLetGoOfOnceWrittenAndStaysReadable) {
  for (int keys : {20, 5000}) {
    SCOPED_TRACE(keys);
    TempDir dir;
    auto db = *platform::kv::LevelDB::Open(dir.path.string());
    MutableTree t(db, {}, 16);
    Model model;
    auto key = [](int i) { return platform::ToBytes("key" + std::to_string(i)); };
    for (int i = 0; i < keys; ++i) {
      model[key(i)] = key(i * 7);
      t.Set(key(i), key(i * 7));
    }
    auto batch = db->NewBatch();
    auto [hash, version] = t.SaveVersion(*batch);
    auto root = t.GetImmutable(version)->Root();
    ASSERT_FALSE(root->IsLeaf());
    std::weak_ptr<Node> left = root->left, right = root->right;
    ASSERT_FALSE(left.expired());
    ASSERT_TRUE(batch->WriteSync().has_value());
    batch->Close();
    t.Flushed();
    // Read, change and save again without waiting for the release.
    for (int i = 0; i < keys; i += 3) ASSERT_EQ(t.Get(key(i)), model[key(i)]);
    {
      auto it = t.Iterator({}, {}, true);
      EXPECT_EQ(Walk(*it), Range(model, {}, {}, true));
    }
    for (int i = 0; i < keys; i += 5) {
      model[key(i)] = key(i + 1);
      t.Set(key(i), key(i + 1));
    }
    auto saved = t.SaveVersionSync();
    ASSERT_TRUE(saved.has_value());
    t.WaitReleased();
    EXPECT_TRUE(left.expired());
    EXPECT_TRUE(right.expired());
    EXPECT_EQ(root->left, nullptr);

    // The same content saved twice in a fresh tree has the same hash.
    MutableTree fresh(platform::kv::NewMemDB(), {});
    for (int i = 0; i < keys; ++i) fresh.Set(key(i), key(i * 7));
    ASSERT_EQ(fresh.SaveVersionSync()->first, hash);
    for (int i = 0; i < keys; i += 5) fresh.Set(key(i), key(i + 1));
    EXPECT_EQ(fresh.SaveVersionSync()->first, saved->first);

    MutableTree reopened(db, {});
    ASSERT_TRUE(reopened.Load().has_value());
    auto it = reopened.Iterator({}, {}, true);
    EXPECT_EQ(Walk(*it), Range(model, {}, {}, true));
  }
}

// Damaged stored records make loading fail with an error instead of yielding a wrong tree.
TEST(IAVLTree, DamagedRecordsAreAnErrorOnLoad) {
  struct Case {
    const char* name;
    char kind;  // the record changed: 'n' the root node, 'r' the root record
    // The stored key and value become these (empty key: the key stays).
    std::function<std::pair<Bytes, Bytes>(const Bytes& key, const Bytes& value)> damage;
  };
  const Case cases[] = {
      {"truncated node", 'n', [](const Bytes&, const Bytes&) { return std::pair{Bytes{}, Bytes{0x02}}; }},
      {"node moved under another version", 'n',
       [](const Bytes& k, const Bytes& v) {
         Bytes moved = k;
         moved[8] = 2;  // the low byte of the version after "n"
         return std::pair{moved, v};
       }},
      {"node with other content under its key", 'n',
       [](const Bytes&, const Bytes& v) {
         Bytes other = v;
         other.back() ^= 1;  // the last byte of the leaf's value
         return std::pair{Bytes{}, other};
       }},
      {"root record of the wrong length", 'r',
       [](const Bytes&, const Bytes& v) { return std::pair{Bytes{}, Bytes(v.begin(), v.end() - 1)}; }},
      {"root record naming another version", 'r',
       [](const Bytes&, const Bytes& v) {
         Bytes other = v;
         other[7] = 2;
         return std::pair{Bytes{}, other};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = platform::kv::NewMemDB();
    {
      MutableTree t(db, {});
      t.Set(platform::ToBytes("k"), platform::ToBytes("v"));
      ASSERT_TRUE(t.SaveVersionSync().has_value());
    }
    auto it = *db->Iterator(Bytes{static_cast<uint8_t>(c.kind)}, Bytes{static_cast<uint8_t>(c.kind + 1)});
    ASSERT_TRUE(it->Valid());
    Bytes key(it->Key().begin(), it->Key().end()), value(it->Value().begin(), it->Value().end());
    it->Close();
    auto [new_key, new_value] = c.damage(key, value);
    if (!new_key.empty()) {
      ASSERT_TRUE(db->Delete(key).has_value());
      key = new_key;
    }
    ASSERT_TRUE(db->Set(key, new_value).has_value());
    MutableTree t(db, {});
    EXPECT_FALSE(t.Load().has_value());
  }
}

// A start reads only the root it loads, so a damaged record of an older version is met when that
// version is asked for: it is then an error, never taken for a version that was not stored.
TEST(IAVLTree, ADamagedOlderRootRecordIsAnErrorWhenItsVersionIsRead) {
  auto db = platform::kv::NewMemDB();
  {
    MutableTree t(db, {});
    for (int v = 1; v <= 3; ++v) {
      t.Set(platform::ToBytes("k"), platform::ToBytes("v" + std::to_string(v)));
      ASSERT_TRUE(t.SaveVersionSync().has_value());
    }
  }
  // The first root record is version 1's: cut its last byte.
  auto it = *db->Iterator(platform::ToBytes("r"), platform::ToBytes("s"));
  ASSERT_TRUE(it->Valid());
  Bytes key(it->Key().begin(), it->Key().end()), value(it->Value().begin(), it->Value().end());
  it->Close();
  ASSERT_TRUE(db->Set(key, Bytes(value.begin(), value.end() - 1)).has_value());

  MutableTree t(db, {});
  ASSERT_TRUE(t.Load().has_value());
  auto has = t.HasVersion(1);
  EXPECT_FALSE(has.has_value());
  auto old = t.GetImmutable(1);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text().find("version does not exist"), std::string::npos) << old.error().Text();
  // The others answer as before.
  EXPECT_TRUE(*t.HasVersion(2));
  EXPECT_TRUE(*t.HasVersion(3));
  EXPECT_FALSE(*t.HasVersion(4));
  ASSERT_TRUE(t.GetImmutable(2).has_value());
  EXPECT_EQ(*t.GetImmutable(2)->Get(platform::ToBytes("k")), platform::ToBytes("v2"));
}

// Each saved version's nodes lie in one key range above every older version's: the database then
// appends a commit instead of merging it across all its tables.
TEST(IAVLTree, NodesAreStoredByVersion) {
  auto db = platform::kv::NewMemDB();
  MutableTree t(db, {});
  std::mt19937 rng(7);
  for (int64_t v = 1; v <= 5; ++v) {
    for (int i = 0; i < 50; ++i) t.Set(platform::ToBytes("k" + std::to_string(rng() % 200)), Bytes{1});
    ASSERT_TRUE(t.SaveVersionSync().has_value());
  }
  int64_t last = 0;
  size_t count = 0;
  auto it = *db->Iterator(platform::ToBytes("n"), platform::ToBytes("o"));
  for (; it->Valid(); it->Next(), ++count) {
    ByteView key = it->Key();
    ASSERT_EQ(key.size(), 1u + 8 + 4);
    int64_t v = 0;
    for (size_t i = 1; i <= 8; ++i) v = (v << 8) | key[i];
    last = std::max(last, v);
    auto node = Node::Decode(it->Value(), NodeHash{}, 1);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ((*node)->version, v);
  }
  EXPECT_EQ(last, 5);
  EXPECT_GT(count, 0u);
}

// Root hashes and proof bytes are part of the chain's state: every node must agree on them
// whatever the in-memory and stored layout of the tree. The values below were computed once by
// an earlier build and pinned; the history covers repeated changes of one key within a version,
// removals down to the empty tree, a return to an older version and a reopened database.
TEST(IAVLTree, RootHashesAndProofsArePinned) {
  TempDir dir;
  std::mt19937 rng(2024);
  std::vector<Bytes> history;  // root hash of every saved version, in commit order
  auto apply = [&](MutableTree& t, int ops, uint32_t keys, int remove_one_in) {
    for (int i = 0; i < ops; ++i) {
      Bytes k = platform::ToBytes("key" + std::to_string(rng() % keys));
      if (rng() % static_cast<uint32_t>(remove_one_in) == 0) {
        t.Remove(k);
      } else {
        t.Set(k, Bytes(1 + rng() % 40, static_cast<uint8_t>(rng())));
      }
    }
  };
  auto save = [&](MutableTree& t) {
    auto saved = t.SaveVersionSync();
    EXPECT_TRUE(saved.has_value());
    history.push_back(saved->first);
  };
  {
    auto db = *platform::kv::LevelDB::Open(dir.path.string());
    MutableTree tree(db, platform::ToBytes("s/k:main/"), 128);
    ASSERT_EQ(*tree.Load(), 0);
    for (int v = 0; v < 30; ++v) {
      apply(tree, 300, 4000, 4);
      save(tree);
    }
    save(tree);  // a version without changes
    for (int v = 0; v < 10; ++v) {
      apply(tree, 400, 60, 3);  // many changes of few keys within each version
      save(tree);
    }
    ASSERT_EQ(tree.Version(), 41);
    ASSERT_EQ(*tree.LoadVersion(25), 25);
    for (int v = 0; v < 20; ++v) {
      apply(tree, 250, 5000, 5);
      save(tree);
    }
    ASSERT_EQ(tree.Version(), 45);
    (void)db->Close();
  }
  auto db = *platform::kv::LevelDB::Open(dir.path.string());
  MutableTree tree(db, platform::ToBytes("s/k:main/"), 128);
  ASSERT_EQ(*tree.Load(), 45);
  // Down to the empty tree and up again.
  for (auto it = tree.Iterator({}, {}, true); it->Valid(); it = tree.Iterator({}, {}, true)) tree.Remove(it->Key());
  save(tree);
  EXPECT_TRUE(history.back().empty());
  apply(tree, 500, 700, 6);
  save(tree);

  platform::crypto::Sha256Hasher all;
  for (const Bytes& h : history) all.Write(h);
  auto hex = [](ByteView b) { return platform::encoding::HexEncode(b); };
  EXPECT_EQ(hex(history[0]), "c21bd27b1afedaf7241ff8adcef31c8d2bec416f9c2e03f944fd1c19388c64db");
  EXPECT_EQ(hex(history[30]), "b910c69492b02e02332ab84bf1cb1fb714b98e02497bec6fc096b34c3ba293c2");
  EXPECT_EQ(hex(history[40]), "c5c75414420f52f314353399ba49471bf8919cfb042037c272988a109521129d");
  EXPECT_EQ(hex(history[41]), "cdb1833667adeddea8846e776961439de1ee74ffb11d35bde0b66f674539ed83");
  EXPECT_EQ(hex(history.back()), "27f594c36d8a1c527877bab801657b0db1532b1b2ef1cc3cacc237b2098207c4");
  EXPECT_EQ(hex(all.Sum()), "3f38702f83e1fe3a99365d80b893fa9471221f87d2e2b9a18a98fc5f38f5bba5");

  // Proofs of present and absent keys of the last version, as a query answer carries them.
  platform::crypto::Sha256Hasher proofs;
  auto last = tree.GetImmutable(tree.Version());
  ASSERT_TRUE(last.has_value());
  for (int i = 0; i < 700; i += 7) {
    Bytes k = platform::ToBytes("key" + std::to_string(i));
    auto vp = GetWithProof(*last, k);
    ASSERT_TRUE(vp.has_value()) << vp.error().Text();
    auto op = vp->value ? ValueOp(k, std::move(vp->proof)).ProofOp() : AbsenceOp(k, std::move(vp->proof)).ProofOp();
    proofs.Write(platform::AsBytes(op.Type));
    proofs.Write(op.Data);
  }
  EXPECT_EQ(hex(proofs.Sum()), "a291b7a3c7f5e781a03fe83924bcaea54c383bd3273c0e0cc40ebb8743645b17");
}

// The keys stored under a tree's prefix, by kind ('n' nodes, 'r' roots).
std::set<Bytes> StoredKeys(platform::kv::DB& db, char kind) {
  std::set<Bytes> out;
  Bytes start = platform::ToBytes(std::string("t/") + kind), end = platform::ToBytes(std::string("t/") + char(kind + 1));
  auto it = *db.Iterator(start, end);
  for (; it->Valid(); it->Next()) out.emplace(it->Key().begin(), it->Key().end());
  return out;
}

// Going back to an older version and saving again must leave exactly what a history without the
// forgotten versions leaves: after a reopen the tree must not come back at a forgotten version,
// and no node that only a forgotten version used may stay behind. Until a version is saved, the
// forgotten ones stay stored (nothing was committed).
TEST(IAVLTree, ForgottenVersionsAreDeletedWithTheNextSave) {
  auto change = [](MutableTree& t, int64_t seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (int i = 0; i < 60; ++i) {
      Bytes k = platform::ToBytes("k" + std::to_string(rng() % 300));
      if (rng() % 4 == 0) {
        t.Remove(k);
      } else {
        t.Set(k, platform::ToBytes(std::to_string(rng())));
      }
    }
  };
  struct Case {
    const char* name;
    std::vector<int64_t> returns;  // versions loaded one after the other before saving again
    int64_t kept;                  // the version the new history grows from
  };
  const Case cases[] = {
      {"back by several", {12}, 12},
      {"back to the empty tree", {0}, 0},
      {"back twice before saving", {15, 6}, 6},
      {"back, then forward again before saving", {6, 15}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = *platform::kv::LevelDB::Open(dir.path.string());
    auto tree = std::make_unique<MutableTree>(db, platform::ToBytes("t/"), 16);
    for (int64_t v = 1; v <= 20; ++v) {
      change(*tree, v);
      ASSERT_TRUE(tree->SaveVersionSync().has_value());
    }
    for (int64_t v : c.returns) ASSERT_EQ(*tree->LoadVersion(v), v);
    EXPECT_FALSE(tree->VersionExists(c.kept + 1));
    // Nothing saved yet: a restart finds every version still there.
    EXPECT_EQ(*MutableTree(db, platform::ToBytes("t/")).Load(), 20);
    for (int64_t v = c.kept + 1; v <= c.kept + 3; ++v) {
      change(*tree, 1000 + v);
      ASSERT_TRUE(tree->SaveVersionSync().has_value());
    }
    Bytes hash = tree->LastHash();

    // The same history without the forgotten versions.
    auto fresh_db = platform::kv::NewMemDB();
    MutableTree fresh(fresh_db, platform::ToBytes("t/"));
    for (int64_t v = 1; v <= c.kept + 3; ++v) {
      change(fresh, v <= c.kept ? v : 1000 + v);
      ASSERT_TRUE(fresh.SaveVersionSync().has_value());
    }
    EXPECT_EQ(fresh.LastHash(), hash);
    EXPECT_EQ(StoredKeys(*db, 'r'), StoredKeys(*fresh_db, 'r'));
    EXPECT_EQ(StoredKeys(*db, 'n'), StoredKeys(*fresh_db, 'n'));

    tree.reset();
    (void)db->Close();
    db = *platform::kv::LevelDB::Open(dir.path.string());
    MutableTree reopened(db, platform::ToBytes("t/"));
    EXPECT_EQ(*reopened.Load(), c.kept + 3);
    EXPECT_EQ(reopened.LastHash(), hash);
    EXPECT_FALSE(reopened.GetImmutable(c.kept + 4).has_value());
    (void)db->Close();
  }
}

// The saved versions are found in the database, not in a list the tree keeps: after a long
// history, a reopen, a return to an older version (whose later versions stay stored until the
// next save), a reopen before saving, a new history saved over the forgotten numbers and a
// return to the empty tree, every version is answered as the history stands: the old, the
// latest, 0 (the empty tree), the forgotten, the missing and the negative ones, with the same
// contents, hashes and error texts; the next save leaves only the current history's roots.
TEST(IAVLTree, SavedVersionsAnswerAsTheHistoryStandsAcrossReturnsAndReopens) {
  TempDir dir;
  const Bytes prefix = platform::ToBytes("t/");
  auto db = *platform::kv::LevelDB::Open(dir.path.string());
  auto tree = std::make_unique<MutableTree>(db, prefix, 16);
  ASSERT_EQ(*tree->Load(), 0);

  struct Saved {
    Bytes hash;
    Model model;
  };
  std::map<int64_t, Saved> history;  // the current history: every version that must exist
  std::map<int64_t, Saved> stored;   // what the database holds: the forgotten versions too
  Model m;
  auto saveSome = [&](int64_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    // The first save after a return deletes the forgotten versions.
    stored = history;
    for (int64_t i = 0; i < count; ++i) {
      for (int j = 0; j < 3; ++j) {
        Bytes k = platform::ToBytes("k" + std::to_string(rng() % 50));
        if (rng() % 5 == 0) {
          tree->Remove(k);
          m.erase(k);
        } else {
          Bytes v = platform::ToBytes(std::to_string(rng()));
          tree->Set(k, v);
          m[k] = v;
        }
      }
      auto r = tree->SaveVersionSync();
      ASSERT_TRUE(r.has_value());
      history[r->second] = Saved{r->first, m};
      stored[r->second] = Saved{r->first, m};
    }
  };
  auto returnTo = [&](int64_t version) {
    ASSERT_EQ(tree->LoadVersion(version).value_or(-1), version);
    history.erase(history.upper_bound(version), history.end());
    m = version == 0 ? Model{} : history.at(version).model;
  };
  auto reopen = [&] {
    tree.reset();
    ASSERT_TRUE(db->Close().has_value());
    db = *platform::kv::LevelDB::Open(dir.path.string());
    tree = std::make_unique<MutableTree>(db, prefix, 16);
    ASSERT_TRUE(tree->Load().has_value());
    // Nothing saved since a return: the forgotten versions come back with the start.
    history = stored;
    m = history.empty() ? Model{} : history.rbegin()->second.model;
  };
  auto storedRoots = [&] {
    std::set<int64_t> out;
    for (const Bytes& k : StoredKeys(*db, 'r')) {
      int64_t v = 0;
      for (size_t i = k.size() - 8; i < k.size(); ++i) v = (v << 8) | k[i];
      out.insert(v);
    }
    return out;
  };

  struct Step {
    const char* name;
    std::function<void()> act;
    int64_t latest;                 // the version the tree stands at after the step
    std::vector<int64_t> forgotten;  // stored still, but no longer part of the history
    int64_t storedUpTo;             // the highest version stored
  };
  const Step steps[] = {
      {"a long history", [&] { saveSome(300, 1); }, 300, {}, 300},
      {"reopened", [&] { reopen(); }, 300, {}, 300},
      {"back to an older version", [&] { returnTo(120); }, 120, {121, 200, 300}, 300},
      {"reopened before saving again", [&] { reopen(); }, 300, {}, 300},
      {"back again and a new history saved", [&] { returnTo(120); saveSome(5, 2); }, 125, {126, 200, 300}, 125},
      {"reopened after the new history", [&] { reopen(); }, 125, {126, 300}, 125},
      {"back to the empty tree", [&] { returnTo(0); }, 0, {1, 125}, 125},
      {"a first version saved again", [&] { saveSome(1, 3); }, 1, {2, 125}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(tree->Version(), step.latest);
    ASSERT_EQ(history.empty() ? 0 : history.rbegin()->first, step.latest);
    EXPECT_EQ(tree->LastHash(), step.latest == 0 ? Bytes{} : history.at(step.latest).hash);

    // Every version of the history, the latest among them, reads as it was saved.
    for (const auto& [v, saved] : history) {
      EXPECT_TRUE(tree->VersionExists(v)) << "version " << v;
      auto view = tree->GetImmutable(v);
      ASSERT_TRUE(view.has_value()) << "version " << v << ": " << view.error().Text();
      EXPECT_EQ(view->Version(), v);
      EXPECT_EQ(view->Hash(), saved.hash) << "version " << v;
      EXPECT_EQ(view->Size(), static_cast<int64_t>(saved.model.size())) << "version " << v;
      if (v % 37 == 0 || v == step.latest) {
        auto it = view->Iterator({}, {}, true);
        EXPECT_EQ(Walk(*it), Range(saved.model, {}, {}, true)) << "version " << v;
      }
    }
    // Version 0 is the empty tree, though never saved.
    EXPECT_FALSE(tree->VersionExists(0));
    auto empty = tree->GetImmutable(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->Size(), 0);
    EXPECT_EQ(empty->Hash(), Bytes{});
    // Forgotten, missing and negative versions do not exist, with the same text for each.
    std::vector<int64_t> absent = step.forgotten;
    absent.insert(absent.end(), {step.latest + 1, 301, 1000000, -1});
    for (int64_t v : absent) {
      EXPECT_FALSE(tree->VersionExists(v)) << "version " << v;
      auto view = tree->GetImmutable(v);
      ASSERT_FALSE(view.has_value()) << "version " << v;
      EXPECT_EQ(view.error().Text(), fmt::format("version does not exist: {}", v));
    }
    // Loading what is not stored names the latest stored version, forgotten ones counted.
    for (int64_t v : {step.storedUpTo + 1, int64_t{-1}}) {
      auto other = std::make_unique<MutableTree>(db, prefix, 16);
      auto bad = other->LoadVersion(v);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().Text(), fmt::format("wanted to load target {} but only found up to {}", v, step.storedUpTo));
    }
    // The roots stored: the history's, and the forgotten ones until the next save.
    std::set<int64_t> roots = storedRoots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(*roots.rbegin(), step.storedUpTo);
    for (const auto& [v, saved] : history) EXPECT_TRUE(roots.count(v)) << "version " << v;
    if (step.storedUpTo == step.latest) {
      EXPECT_EQ(roots.size(), history.size());
    }
  }
  tree.reset();
  (void)db->Close();
}

// The nodes a save keeps in memory for the reads of the next version answer as the database
// does: a history of changes, a return to an older version and a new history under the same
// version numbers (whose node keys then hold other nodes), read back after every save, with
// caches of several sizes (none, one a save overfills, one that takes every saved node). Every
// read, walk, root hash and stored key is the same as with no cache at all.
TEST(IAVLTree, NodesKeptFromASaveAnswerAsTheDatabase) {
  struct Run {
    std::vector<Bytes> hashes;
    std::set<Bytes> stored;
  };
  auto run = [](size_t cache) -> Run {
    Run out;
    TempDir dir;
    auto db = *platform::kv::LevelDB::Open(dir.path.string());
    MutableTree t(db, platform::ToBytes("t/"), cache);
    std::mt19937 rng(5);
    Model m;
    std::map<int64_t, Model> saved;
    auto change = [&] {
      for (int i = 0; i < 60; ++i) {
        Bytes k = platform::ToBytes("k" + std::to_string(rng() % 300));
        if (rng() % 4 == 0) {
          t.Remove(k);
          m.erase(k);
        } else {
          Bytes v = platform::ToBytes(std::to_string(rng()));
          t.Set(k, v);
          m[k] = v;
        }
      }
    };
    auto readBack = [&](int64_t version) {
      for (int i = 0; i < 300; ++i) {
        Bytes k = platform::ToBytes("k" + std::to_string(i));
        auto it = m.find(k);
        ASSERT_EQ(t.Get(k), it == m.end() ? std::nullopt : std::optional<Bytes>(it->second)) << "version " << version;
      }
      auto it = t.Iterator({}, {}, false);
      ASSERT_EQ(Walk(*it), Range(m, {}, {}, false)) << "version " << version;
    };
    for (int64_t v = 1; v <= 25; ++v) {
      if (v == 16) {
        EXPECT_EQ(t.LoadVersion(9).value_or(-1), 9);
        m = saved[9];
        readBack(9);
      }
      change();
      auto r = t.SaveVersionSync();
      EXPECT_TRUE(r.has_value());
      if (!r) return out;
      out.hashes.push_back(r->first);
      saved[r->second] = m;
      readBack(r->second);
    }
    // Views of the saved versions (the return to 9 made the later saves 10 to 19 again), the
    // ones before the return among them.
    EXPECT_EQ(t.Version(), 19);
    for (int64_t v : {3, 9, 12, 15, 19}) {
      auto view = t.GetImmutable(v);
      EXPECT_TRUE(view.has_value());
      if (!view) continue;
      auto it = view->Iterator({}, {}, true);
      EXPECT_EQ(Walk(*it), Range(saved[v], {}, {}, true)) << "view of version " << v;
    }
    out.stored = StoredKeys(*db, 'n');
    (void)db->Close();
    return out;
  };
  const Run none = run(0);
  ASSERT_EQ(none.hashes.size(), 25u);
  for (size_t cache : {12, 60, 100000}) {
    SCOPED_TRACE(cache);
    const Run r = run(cache);
    EXPECT_EQ(r.hashes, none.hashes);
    EXPECT_EQ(r.stored, none.stored);
  }
}

// A version saved again after going back numbers its nodes as the forgotten version did, so the
// same keys now hold other nodes: a view of the forgotten version must fail to read them instead
// of answering the new version's values.
TEST(IAVLTree, ViewOfAForgottenVersionNeverReadsItsSuccessor) {
  auto db = platform::kv::NewMemDB();
  MutableTree t(db, {});
  for (int i = 0; i < 8; ++i) t.Set(platform::ToBytes("k" + std::to_string(i)), platform::ToBytes("first"));
  ASSERT_TRUE(t.SaveVersionSync().has_value());
  t.Set(platform::ToBytes("k3"), platform::ToBytes("old"));
  ASSERT_TRUE(t.SaveVersionSync().has_value());
  auto forgotten = t.GetImmutable(2);
  ASSERT_TRUE(forgotten.has_value());
  ASSERT_EQ(*t.LoadVersion(1), 1);
  t.Set(platform::ToBytes("k3"), platform::ToBytes("new"));  // the same shape as the forgotten version
  ASSERT_TRUE(t.SaveVersionSync().has_value());
  EXPECT_EQ(t.Get(platform::ToBytes("k3")), platform::ToBytes("new"));
  EXPECT_THROW(forgotten->Get(platform::ToBytes("k3")), platform::Panic);
}

// The handed-over nodes kept: the last ones put, each answered only for its own place and hash.
TEST(IAVLSharedNodes, KeepsTheLastNodesPutAndAnswersOnlyTheirOwnHash) {
  auto node = [](int64_t version, uint32_t nonce, uint8_t mark) {
    auto n = std::make_shared<Node>();
    n->version = version;
    n->nonce = nonce;
    n->hash.fill(mark);
    n->persisted = true;
    return n;
  };
  auto a = node(1, 1, 0xa1), b = node(1, 2, 0xb1), c = node(2, 1, 0xc1);
  auto a2 = node(1, 1, 0xa2);  // another node under a's place (a version saved again)
  auto d = node(3, 1, 0xd1), e = node(3, 2, 0xe1);
  SharedNodes shared(4);
  for (const auto& n : {a, b, c}) shared.Put(n);
  struct Ask {
    const char* name;
    const std::shared_ptr<Node>& of;  // the node whose place and hash are asked for
    std::shared_ptr<Node> want;
  };
  auto ask = [&](const std::vector<Ask>& asks) {
    for (const auto& q : asks) {
      SCOPED_TRACE(q.name);
      EXPECT_EQ(shared.Find(q.of->version, q.of->nonce, q.of->hash), q.want);
    }
  };
  ask({{"put", a, a}, {"put, another nonce", b, b}, {"put, another version", c, c}, {"never put", d, nullptr}});
  NodeHash other = a->hash;
  other[5] ^= 1;
  EXPECT_EQ(shared.Find(1, 1, other), nullptr);
  EXPECT_EQ(shared.Find(1, 1, ByteView(a->hash).first(16)), nullptr);

  shared.Put(a2);  // the fourth slot
  ask({{"replaced by the node now at its place", a, nullptr}, {"the node now at the place", a2, a2}});
  shared.Put(d);  // takes a's slot: a2, put later, stays
  ask({{"the later node at a slot's place outlives the slot", a2, a2}, {"the newest", d, d}});
  shared.Put(e);  // takes b's slot
  ask({{"the oldest left", b, nullptr}, {"still in", c, c}, {"the newest", e, e}});
}

// Counts the reads that reach the database.
class CountingDB final : public platform::kv::DB {
 public:
  explicit CountingDB(std::shared_ptr<platform::kv::DB> inner) : inner_(std::move(inner)) {}
  std::atomic<int> gets{0};

  platform::Result<std::optional<Bytes>> Get(ByteView key) override {
    ++gets;
    return inner_->Get(key);
  }
  platform::Result<bool> Has(ByteView key) override { return inner_->Has(key); }
  platform::Result<void> Set(ByteView key, ByteView value) override { return inner_->Set(key, value); }
  platform::Result<void> SetSync(ByteView key, ByteView value) override { return inner_->SetSync(key, value); }
  platform::Result<void> Delete(ByteView key) override { return inner_->Delete(key); }
  platform::Result<void> DeleteSync(ByteView key) override { return inner_->DeleteSync(key); }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> Iterator(ByteView start, ByteView end) override {
    return inner_->Iterator(start, end);
  }
  platform::Result<std::unique_ptr<platform::kv::Iterator>> ReverseIterator(ByteView start, ByteView end) override {
    return inner_->ReverseIterator(start, end);
  }
  std::unique_ptr<platform::kv::Batch> NewBatch() override { return inner_->NewBatch(); }
  platform::Result<void> Close() override { return inner_->Close(); }
  std::map<std::string, std::string> Stats() override { return inner_->Stats(); }

 private:
  std::shared_ptr<platform::kv::DB> inner_;
};

// A reader of its own on another thread reads a saved version and hands over the nodes it read;
// the tree's own reads of that version then answer what the database holds, take what was handed
// over instead of reading it again, and never take a node that is not the one asked for (a
// version saved again after going back numbers its nodes as the forgotten one did).
TEST(IAVLTree, NodesReadByAnotherReaderAnswerAsTheDatabase) {
  struct Case {
    const char* name;
    size_t handed;  // how many nodes are kept for handing over
    bool saved_again;  // version 2 is forgotten and saved again after the reader read it
    bool none_read;    // every node the tree needs was handed over
  };
  const Case cases[] = {
      {"read ahead", 4096, false, true},
      {"more nodes read than kept", 8, false, false},
      {"the reader read a forgotten version under the same places", 4096, true, false},
  };
  auto key = [](int i) { return platform::ToBytes("k" + std::to_string(i)); };
  constexpr int kKeys = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same history twice, the second time with nothing handed over: the root hashes saved
    // on top of the reads must be the same.
    Bytes hashes[2];
    for (bool hand : {true, false}) {
      SCOPED_TRACE(hand ? "handed over" : "read alone");
      TempDir dir;
      auto db = std::make_shared<CountingDB>(*platform::kv::LevelDB::Open(dir.path.string()));
      const Bytes prefix = platform::ToBytes("acc/");
      Model model;
      {
        MutableTree t(db, prefix);
        for (int i = 0; i < kKeys; ++i) t.Set(key(i), model[key(i)] = platform::ToBytes("first"));
        ASSERT_TRUE(t.SaveVersionSync().has_value());
        for (int i = 0; i < kKeys; i += 3) t.Set(key(i), model[key(i)] = platform::ToBytes("old"));
        ASSERT_TRUE(t.SaveVersionSync().has_value());
      }
      auto shared = std::make_shared<SharedNodes>(c.handed);
      if (hand) {
        MutableTree seen(db, prefix);
        ASSERT_EQ(*seen.Load(), 2);
        const auto root = seen.GetImmutable(2)->Root();
        std::thread reader([&] {
          auto nodes = std::make_shared<NodeDB>(db, prefix, 64);
          nodes->PublishReads(shared);
          ImmutableTree view(nodes, nodes->GetNode(root->version, root->nonce, root->hash), 2);
          for (int i = 0; i < kKeys; ++i) EXPECT_EQ(view.Get(key(i)), model[key(i)]);
        });
        reader.join();
      }
      if (c.saved_again) {
        MutableTree t(db, prefix);
        ASSERT_EQ(*t.Load(), 2);
        ASSERT_EQ(*t.LoadVersion(1), 1);
        for (int i = 0; i < kKeys; i += 3) t.Set(key(i), model[key(i)] = platform::ToBytes("new"));
        ASSERT_TRUE(t.SaveVersionSync().has_value());
      }

      MutableTree tree(db, prefix);
      ASSERT_EQ(*tree.Load(), 2);
      tree.GetImmutable(2)->NodeDatabase()->ReadFrom(shared);
      db->gets = 0;
      for (int i = 0; i < kKeys; ++i) ASSERT_EQ(tree.Get(key(i)), model[key(i)]) << i;
      if (hand) { EXPECT_EQ(db->gets == 0, c.none_read) << db->gets; }
      {
        auto it = tree.Iterator({}, {}, true);
        EXPECT_EQ(Walk(*it), Range(model, {}, {}, true));
      }
      for (int i = 1; i < kKeys; i += 7) tree.Set(key(i), model[key(i)] = platform::ToBytes("third"));
      auto saved = tree.SaveVersionSync();
      ASSERT_TRUE(saved.has_value());
      hashes[hand ? 0 : 1] = saved->first;
      MutableTree reopened(db, prefix);
      ASSERT_EQ(*reopened.Load(), 3);
      EXPECT_EQ(reopened.LastHash(), saved->first);
      auto it = reopened.Iterator({}, {}, true);
      EXPECT_EQ(Walk(*it), Range(model, {}, {}, true));
    }
    EXPECT_EQ(hashes[0], hashes[1]);
  }
}

// Changes made in place must not reach what an iterator walks, nor a saved version.
TEST(IAVLTree, InPlaceChangesStayOutOfIteratorsAndSavedVersions) {
  MutableTree t(platform::kv::NewMemDB(), {});
  for (int i = 0; i < 50; ++i) t.Set(platform::ToBytes("k" + std::to_string(i)), platform::ToBytes("a"));
  auto it = t.Iterator({}, {}, true);  // over the unsaved working state
  for (int i = 0; i < 50; i += 2) t.Remove(platform::ToBytes("k" + std::to_string(i)));
  for (int i = 1; i < 50; i += 2) t.Set(platform::ToBytes("k" + std::to_string(i)), platform::ToBytes("b"));
  for (int i = 50; i < 80; ++i) t.Set(platform::ToBytes("k" + std::to_string(i)), platform::ToBytes("b"));
  int seen = 0;
  for (; it->Valid(); it->Next(), ++seen) EXPECT_EQ(platform::ToString(it->Value()), "a");
  EXPECT_EQ(seen, 50);

  auto saved = t.SaveVersionSync();
  ASSERT_TRUE(saved.has_value());
  for (int i = 0; i < 80; ++i) t.Set(platform::ToBytes("k" + std::to_string(i)), platform::ToBytes("c"));
  auto v1 = t.GetImmutable(1);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->Hash(), saved->first);
  EXPECT_EQ(v1->Size(), 55);
  EXPECT_EQ(v1->Get(platform::ToBytes("k1")), platform::ToBytes("b"));
  EXPECT_FALSE(v1->Get(platform::ToBytes("k0")).has_value());
}
}  // namespace
}  // namespace framework::iavl
