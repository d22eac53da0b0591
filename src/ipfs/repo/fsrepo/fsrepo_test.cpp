#include "ipfs/repo/fsrepo/fsrepo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipfs/repo/common/common.h"
#include "ipfs/repo/fsrepo/disk_stores_for_test.h"
#include "ipfs/repo/fsrepo/migrations/version.h"
#include "platform/os/file.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::repo::fsrepo {
namespace {

namespace crypto = p2p::core::crypto;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

const char kDefaultDiskSpec[] =
    R"({"mounts":[{"mountpoint":"/blocks","path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},{"mountpoint":"/","path":"datastore","type":"levelds"}],"type":"mount"})";

// The disk stores come from the plugin loader in the program; tests register them directly.
void EnsureDiskStores() { EnsureDiskStoresForTest(); }

config::Config FixedConfig() {
  auto kp = crypto::GenerateKeyPairWithReader(1, 0, [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 7);
    return platform::Result<void>{};
  });
  std::ostringstream out;
  return config::InitWithKey(out, kp.value().first).value();
}

std::string Read(const std::string& path) { return platform::os::ReadWholeFile(path).value(); }

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

int Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class FSRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureDiskStores();
    root = dir.path.string() + "/repo";
    ASSERT_TRUE(Init(root, FixedConfig()).has_value());
  }
  std::shared_ptr<Repo> MustOpen() {
    auto r = Open(root);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(nullptr);
  }

  TempDir dir;
  std::string root;
};

TEST_F(FSRepoTest, InitWritesTheThreeFilesAndOpenMakesTheStores) {
  EXPECT_EQ(Read(root + "/datastore_spec"), kDefaultDiskSpec);
  EXPECT_EQ(Mode(root + "/datastore_spec"), 0600);
  EXPECT_EQ(Read(root + "/version"), "7\n");
  EXPECT_EQ(Mode(root + "/version") & 0600, 0600);
  EXPECT_EQ(Mode(root + "/config"), 0600);
  EXPECT_TRUE(IsInitialized(root));
  EXPECT_FALSE(IsInitialized(dir.path.string()));

  auto r = MustOpen();
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_directory(root + "/blocks"));
  EXPECT_TRUE(fs::is_directory(root + "/datastore"));
  EXPECT_EQ(Mode(root + "/keystore"), 0700);
  EXPECT_FALSE(fs::exists(root + "/._check_writable"));
  EXPECT_TRUE(fs::exists(root + "/repo.lock"));
  EXPECT_EQ(r->FileManager(), nullptr);

  // The datastore works through the mounts: blocks in the flat-file store, the rest in LevelDB.
  auto d = r->Datastore();
  ASSERT_TRUE(d->Put(platform::datastore::Key("/local/x"), platform::ToBytes("v")).has_value());
  EXPECT_EQ(platform::ToString(d->Get(platform::datastore::Key("/local/x")).value()), "v");
  EXPECT_TRUE(r->GetStorageUsage().has_value());

  auto key = r->SwarmKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->has_value());
  ASSERT_TRUE(r->Close().has_value());
}

TEST_F(FSRepoTest, InitOnAnInitialisedFolderChangesNothing) {
  fs::remove(root + "/version");
  fs::remove(root + "/datastore_spec");
  const std::string before = Read(root + "/config");
  ASSERT_TRUE(Init(root, FixedConfig()).has_value());
  EXPECT_EQ(Read(root + "/config"), before);
  EXPECT_FALSE(fs::exists(root + "/version"));
  auto r = Open(root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), ErrNoVersion().Text());
  EXPECT_EQ(r.error().Text().rfind("no version file found, please run 0-to-1 migration tool.\nSee ", 0), 0u);
}

TEST_F(FSRepoTest, SharedOpenClosesOnTheLastClose) {
  auto a = MustOpen();
  auto b = MustOpen();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetAPIAddr(multiaddr::StringCast("/ip4/127.0.0.1/tcp/5001")).has_value());
  EXPECT_EQ(Read(root + "/api"), "/ip4/127.0.0.1/tcp/5001");
  EXPECT_EQ(APIAddr(root).value().String(), "/ip4/127.0.0.1/tcp/5001");
  EXPECT_EQ(a->Config().value(), b->Config().value());  // one instance, one record

  ASSERT_TRUE(a->Close().has_value());
  EXPECT_TRUE(fs::exists(root + "/api"));
  EXPECT_TRUE(LockedByOtherProcess(root).value());
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_FALSE(fs::exists(root + "/api"));
  EXPECT_FALSE(LockedByOtherProcess(root).value());
  EXPECT_EQ(APIAddr(root).error().Text(), "api not running");

  // A later open opens anew.
  auto c = MustOpen();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Close().has_value());
}

TEST_F(FSRepoTest, TheLockKeepsOtherSpellingsAndOtherHoldersOut) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  auto other = Open(root + "/");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "lock " + root + "/repo.lock: lock is already held by us");
  ASSERT_TRUE(a->Close().has_value());

  // Another holder: a lock on its own open file description, as another process would hold.
  int fd = ::open((root + "/repo.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  auto r = Open(root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lock " + root + "/repo.lock: someone else has the lock");
  EXPECT_TRUE(LockedByOtherProcess(root).value());
  ::close(fd);
  EXPECT_FALSE(LockedByOtherProcess(root).value());
  auto again = MustOpen();  // the failed open left no entry behind
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Close().has_value());
}

TEST_F(FSRepoTest, VersionFileDecidesWhetherTheRepositoryOpens) {
  struct Case {
    const char* content;
    std::string want;  // empty: opens
  } cases[] = {
      {"6\n", "ipfs repo needs migration"},
      {"8\n", programTooLowMessage(7, 8)},
      {" \t7 \n\n", ""},
      {"seven", "strconv.Atoi: parsing \"seven\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write(root + "/version", c.content);
    auto r = Open(root);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_TRUE((*r)->Close().has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_FALSE(LockedByOtherProcess(root).value());  // the failed open let the lock go
    }
  }
  EXPECT_EQ(programTooLowMessage(7, 8).substr(0, 157),
            "Your programs version (7) is lower than your repos (8).\nPlease update ipfs to a "
            "version that supports the existing repo, or run\na migration in reverse.\n\nSee ");
}

TEST(FSRepo, FoldersWithoutConfiguration) {
  TempDir dir;
  auto r = Open(dir.path.string() + "/nothing/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "no IPFS repo found in " + dir.path.string() + "/nothing.\nplease run: 'ipfs init'");

  fs::create_directories(dir.path / ".zuln");
  Write((dir.path / ".zuln" / "config").string(), "{}");
  auto old = Open((dir.path / ".ipfs").string());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text(), ErrOldRepo().Text());
  EXPECT_EQ(old.error().Text().rfind("ipfs repo found in old '~/.zuln' location, please run "
                                     "migration tool.\nSee ",
                                     0),
            0u);
}

TEST_F(FSRepoTest, ApiFileSizeLimit) {
  const std::string addr = "/ip4/127.0.0.1/tcp/5001";
  Write(root + "/api", addr + std::string(2047 - addr.size(), ' '));
  EXPECT_EQ(APIAddr(root).value().String(), addr);
  Write(root + "/api", addr + std::string(2048 - addr.size(), ' '));
  EXPECT_EQ(APIAddr(root).error().Text(),
            "API file too large, must be <2048 bytes long: " + root + "/api");
  Write(root + "/api", "not an address");
  EXPECT_FALSE(APIAddr(root).has_value());
}

TEST_F(FSRepoTest, ClosedRepository) {
  auto r = MustOpen();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Close().has_value());
  // The shared reference is gone; the instance itself answers the closed state.
  auto inst = open(root).value();
  ASSERT_TRUE(inst->Close().has_value());
  EXPECT_EQ(inst->Close().error().Text(), "repo is closed");
  EXPECT_EQ(inst->Config().error().Text(), "cannot access config, repo not open");
  EXPECT_EQ(inst->GetConfigKey("Datastore").error().Text(), "repo is closed");
  EXPECT_EQ(inst->SetConfigKey("Datastore.StorageMax", "2G").error().Text(), "repo is closed");
  auto c = FixedConfig();
  c.Datastore.StorageMax = "3G";
  ASSERT_TRUE(inst->SetConfig(c).has_value());  // still writes the file
  EXPECT_NE(Read(root + "/config").find("\"StorageMax\": \"3G\""), std::string::npos);
}

// A repository closed while another thread still writes and reads through its datastore:
// LevelDB's own background thread is writing the buffer out and merging tables when the close
// destroys the database. The writer's calls to the key store after the close fail with an
// error, none before it does, nothing crashes, and every write that reported success is there
// when the repository opens again.
TEST_F(FSRepoTest, ClosedWhileAnotherThreadUsesTheDatastore) {
  namespace ds = platform::datastore;
  auto r = MustOpen();
  ASSERT_TRUE(r);
  auto d = r->Datastore();
  const std::string value(64 << 10, 'v');  // a few dozen fill the store's write buffer
  std::atomic<int> written{0};
  std::atomic<bool> closing{false}, closed{false}, ended{false};
  bool failed_early = false, wrote_after_close = false;  // the writer's, read after the join
  std::vector<std::string> landed;
  auto write = [&] {
    for (int i = 0;; ++i) {
      const bool after = closed.load();  // the close had returned before this write began
      const ds::Key k(std::string(i % 2 ? "/blocks/B" : "/local/k") + std::to_string(i));
      if (!d->Put(k, platform::ToBytes(value)).has_value()) {
        failed_early = !closing.load();
        return;
      }
      if (after) {
        // The key store is closed with the repository; the blocks' folder of files has nothing
        // to close and is not what this checks.
        if (i % 2 == 0) {
          wrote_after_close = true;
          return;
        }
        continue;
      }
      landed.push_back(k.String());
      (void)d->Has(ds::Key("/local/k0"));
      written.fetch_add(1);
    }
  };
  std::thread writer([&] {
    write();
    ended = true;
  });
  while (written.load() < 200 && !ended.load()) std::this_thread::yield();
  closing = true;
  const auto closedRepo = r->Close();
  closed = true;
  writer.join();
  ASSERT_TRUE(closedRepo.has_value()) << closedRepo.error().Text();
  EXPECT_FALSE(failed_early) << "a write failed before the close";
  EXPECT_FALSE(wrote_after_close) << "a write after the close reported success";
  EXPECT_GE(written.load(), 200);

  auto again = MustOpen();
  ASSERT_TRUE(again);
  auto d2 = again->Datastore();
  for (const auto& k : landed) {
    auto got = d2->Get(ds::Key(k));
    ASSERT_TRUE(got.has_value()) << k << ": " << got.error().Text();
    EXPECT_EQ(got->size(), value.size()) << k;
  }
  ASSERT_TRUE(again->Close().has_value());
}

// ---- The datastore's description ----

TEST_F(FSRepoTest, SpecChangesThatKeepTheDiskLayoutOpen) {
  auto edit = [&](const std::function<void(json&)>& f) {
    json m;
    ASSERT_TRUE(config::serialize::ReadConfigFile(root + "/config", m).has_value());
    f(m["Datastore"]["Spec"]);
    ASSERT_TRUE(config::serialize::WriteConfigFile(root + "/config", m).has_value());
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool opens;
  } cases[] = {
      {"sync off", [](json& s) { s["mounts"][0]["child"]["sync"] = false; }, true},
      {"snappy", [](json& s) { s["mounts"][1]["child"]["compression"] = "snappy"; }, true},
      {"mounts reversed",
       [](json& s) { std::swap(s["mounts"][0], s["mounts"][1]); }, true},
      {"mountpoint without slash", [](json& s) { s["mounts"][0]["mountpoint"] = "blocks"; }, true},
      {"shard function",
       [](json& s) { s["mounts"][0]["child"]["shardFunc"] = "/repo/flatfs/shard/v1/prefix/2"; },
       false},
      {"blocks path", [](json& s) { s["mounts"][0]["child"]["path"] = "blocks2"; }, false},
  };
  const std::string original = Read(root + "/config");
  Write(root + "/datastore_spec", std::string("  ") + kDefaultDiskSpec + "\n");  // still matches
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(root + "/config", original);
    edit(c.change);
    auto r = Open(root);
    if (c.opens) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_TRUE((*r)->Close().has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().Text();
    EXPECT_EQ(text.rfind("datastore configuration of '{\"mounts\":[", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("' does not match what is on disk '") + kDefaultDiskSpec + "'"),
              std::string::npos)
        << text;
  }
}

TEST_F(FSRepoTest, OldStyleAndMissingSpecsAreRefused) {
  json m;
  ASSERT_TRUE(config::serialize::ReadConfigFile(root + "/config", m).has_value());
  json old = m;
  old["Datastore"]["Type"] = "leveldb";
  ASSERT_TRUE(config::serialize::WriteConfigFile(root + "/config", old).has_value());
  EXPECT_EQ(Open(root).error().Text(), "old style datatstore config detected");
  json none = m;
  none["Datastore"].erase("Spec");
  ASSERT_TRUE(config::serialize::WriteConfigFile(root + "/config", none).has_value());
  EXPECT_EQ(Open(root).error().Text(), "required Datastore.Spec entry missing from config file");
}

TEST(FSRepoSpec, MemoryStoreKeepsNothingOnDisk) {
  EnsureDiskStores();
  TempDir dir;
  ASSERT_TRUE(initSpec(dir.path.string(), json{{"type", "mem"}}).has_value());
  EXPECT_EQ(Read(dir.path.string() + "/datastore_spec"), "null");
  // Present already: not rewritten.
  ASSERT_TRUE(initSpec(dir.path.string(), platform::datastore::DefaultDatastoreSpec()).has_value());
  EXPECT_EQ(Read(dir.path.string() + "/datastore_spec"), "null");
  EXPECT_EQ(initSpec(dir.path.string() + "/x", json{{"type", "nope"}}).error().Text(),
            "unknown datastore type: nope");
}

// ---- The configuration ----

TEST_F(FSRepoTest, SetConfigKeyConvertsTextForNewKeys) {
  auto r = MustOpen();
  ASSERT_TRUE(r);
  struct Case {
    const char* text;
    json want;
  } cases[] = {
      {"true", true}, {"1", true},   {"F", false},      {"42", int64_t{42}},
      {"-7", int64_t{-7}}, {"0.1", 0.10000000149011612}, {"1G", "1G"},
      {"99999999999999999999", 1e20f}, {" 5", " 5"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string key = "Extra.V" + std::to_string(i++);  // a new key each time
    ASSERT_TRUE(r->SetConfigKey(key, c.text).has_value());
    auto got = r->GetConfigKey(key);
    ASSERT_TRUE(got.has_value());
    if (c.want.is_number_float()) {
      EXPECT_DOUBLE_EQ(got->get<double>(), c.want.get<double>());
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Not a text: taken as it is.
  ASSERT_TRUE(r->SetConfigKey("Extra.List", json::array({1, "a"})).has_value());
  EXPECT_EQ(r->GetConfigKey("Extra.List").value(), json::parse(R"([1,"a"])"));
  ASSERT_TRUE(r->Close().has_value());
}

TEST_F(FSRepoTest, SetConfigKeyChecksKindsAndTheRecord) {
  auto r = MustOpen();
  ASSERT_TRUE(r);
  const std::string before = Read(root + "/config");
  const auto rec = r->Config().value();

  EXPECT_EQ(r->SetConfigKey("Discovery.MDNS.Enabled", "false").error().Text(),
            "wrong config type, expected bool");
  EXPECT_EQ(r->SetConfigKey("Datastore.StorageMax", true).error().Text(),
            "wrong config type, expected string");
  auto bad = r->SetConfigKey("Datastore.StorageGCWatermark", "90");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failure to decode config: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(r->SetConfigKey("Datastore.StorageMax.Deep", "x").error().Text(),
            "Datastore.StorageMax key is not a map");
  EXPECT_EQ(Read(root + "/config"), before);
  EXPECT_EQ(r->Config().value(), rec);
  EXPECT_EQ(r->Config().value()->Datastore.StorageGCWatermark, 90);

  ASSERT_TRUE(r->SetConfigKey("Datastore.StorageMax", "1G").has_value());
  EXPECT_EQ(r->Config().value()->Datastore.StorageMax, "1G");
  EXPECT_EQ(rec->Datastore.StorageMax, "100GB");  // the record handed out earlier is unchanged
  EXPECT_EQ(r->GetConfigKey("Datastore.StorageMax").value(), "1G");

  // The private key cannot be changed this way.
  const std::string priv = r->GetConfigKey("Identity.PrivKey").value().get<std::string>();
  ASSERT_TRUE(r->SetConfigKey("Identity.PrivKey", "AAAA").has_value());
  EXPECT_EQ(r->GetConfigKey("Identity.PrivKey").value(), priv);

  // Unknown keys survive at the top level only.
  ASSERT_TRUE(r->SetConfigKey("Datastore.Unknown", "x").has_value());
  ASSERT_TRUE(r->SetConfigKey("TopUnknown", "y").has_value());
  EXPECT_EQ(r->GetConfigKey("Datastore.Unknown").error().Text(), "Datastore key has no attributes");
  EXPECT_EQ(r->GetConfigKey("TopUnknown").value(), "y");
  EXPECT_EQ(r->GetConfigKey("Missing").error().Text(), " key has no attributes");

  // Written sorted and without a final line end.
  const std::string text = Read(root + "/config");
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"API\""), text.find("\"Addresses\""));
  EXPECT_LT(text.find("\"Pubsub\""), text.find("\"TopUnknown\""));
  ASSERT_TRUE(r->Close().has_value());
}

// A configuration change the node would refuse at its next open (an old-style datastore, a spec
// that disagrees with the one on disk) is refused when it is made, with that reason, and leaves
// the file as it was: the repository still opens afterwards.
TEST_F(FSRepoTest, DatastoreChangesTheNextOpenWouldRefuseAreRefusedAtOnce) {
  auto r = MustOpen();
  ASSERT_TRUE(r);
  const std::string before = Read(root + "/config");
  const auto rec = r->Config().value();
  EXPECT_EQ(r->SetConfigKey("Datastore.Path", "/somewhere").error().Text(), "old style datatstore config detected");
  EXPECT_EQ(r->SetConfigKey("Datastore.Type", "leveldb").error().Text(), "old style datatstore config detected");
  json other = {{"type", "levelds"}, {"path", "elsewhere"}, {"compression", "none"}};
  auto moved = r->SetConfigKey("Datastore.Spec", other);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text().rfind("datastore configuration of '", 0), 0u) << moved.error().Text();
  EXPECT_NE(moved.error().Text().find("does not match what is on disk"), std::string::npos) << moved.error().Text();
  EXPECT_EQ(r->SetConfigKey("Datastore.Spec", nullptr).error().Text(),
            "required Datastore.Spec entry missing from config file");
  // The whole record too (config replace and the commands that edit the record).
  auto copy = *rec;
  copy.Datastore.Path = "/somewhere";
  EXPECT_EQ(r->SetConfig(copy).error().Text(), "old style datatstore config detected");
  EXPECT_EQ(Read(root + "/config"), before);
  EXPECT_EQ(r->Config().value(), rec);
  // A change the open accepts still goes through.
  ASSERT_TRUE(r->SetConfigKey("Datastore.StorageMax", "1G").has_value());
  ASSERT_TRUE(r->Close().has_value());
  auto again = Open(root);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->Config().value()->Datastore.StorageMax, "1G");
  ASSERT_TRUE((*again)->Close().has_value());
}

TEST_F(FSRepoTest, AFailedWriteLeavesFileAndRecordAsTheyWere) {
  auto inst = open(root).value();
  inst->SetRenameForTest([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  const std::string before = Read(root + "/config");
  const auto rec = inst->Config().value();
  auto r = inst->SetConfigKey("Datastore.StorageMax", "1G");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Read(root + "/config"), before);
  EXPECT_EQ(inst->Config().value(), rec);
  EXPECT_EQ(inst->Config().value()->Datastore.StorageMax, "100GB");
  auto c = *rec;
  c.Datastore.StorageMax = "5G";
  EXPECT_FALSE(inst->SetConfig(c).has_value());
  EXPECT_EQ(Read(root + "/config"), before);
  EXPECT_EQ(inst->Config().value()->Datastore.StorageMax, "100GB");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(root)) files += e.path().filename().string().rfind("config", 0) == 0;
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(inst->Close().has_value());
}

TEST_F(FSRepoTest, SetConfigKeepsUnknownTopLevelKeysAndBackups) {
  auto r = MustOpen();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->SetConfigKey("Keep.Me", "1").has_value());
  auto c = *r->Config().value();
  c.Routing.Type = "none";
  ASSERT_TRUE(r->SetConfig(c).has_value());
  EXPECT_EQ(r->GetConfigKey("Keep.Me").value(), true);
  EXPECT_EQ(r->GetConfigKey("Routing.Type").value(), "none");
  EXPECT_EQ(r->Config().value()->Routing.Type, "none");

  auto backup = r->BackupConfig("pre-server-");
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(fs::path(*backup).filename().string().rfind("config-pre-server-", 0), 0u);
  EXPECT_EQ(Read(*backup), Read(root + "/config"));
  EXPECT_EQ(Mode(*backup), 0600);
  ASSERT_TRUE(r->Close().has_value());
}

TEST(DottedKeys, GetAndSet) {
  json m = json::parse(R"({"Datastore":{"StorageMax":"100GB"},"N":null})");
  EXPECT_EQ(common::MapGetKV(m, "Datastore.StorageMax").value(), "100GB");
  struct Case {
    const char* key;
    const char* err;
  } cases[] = {
      {"Missing", " key has no attributes"},
      {"Datastore.Missing", "Datastore key has no attributes"},
      {"Datastore.StorageMax.X", "Datastore.StorageMax key is not a map"},
      {"N.X", "N key is not a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::MapGetKV(m, c.key).error().Text(), c.err) << c.key;

  ASSERT_TRUE(common::MapSetKV(m, "A.B.C", 1).has_value());
  EXPECT_EQ(m["A"], json::parse(R"({"B":{"C":1}})"));
  ASSERT_TRUE(common::MapSetKV(m, "N.X", "y").has_value());  // null becomes an object
  EXPECT_EQ(m["N"]["X"], "y");
  EXPECT_EQ(common::MapSetKV(m, "Datastore.StorageMax.X", 1).error().Text(),
            "Datastore.StorageMax key is not a map");
}

TEST(RepoVersion, WriteCheckAndRead) {
  TempDir dir;
  migrations::RepoPath p(dir.path.string());
  EXPECT_EQ(p.Version().error().Code(), static_cast<uint32_t>(ENOENT));
  ASSERT_TRUE(p.WriteVersion(7).has_value());
  EXPECT_EQ(Read(p.VersionFile()), "7\n");
  EXPECT_EQ(p.Version().value(), 7);
  EXPECT_TRUE(p.CheckVersion(7).has_value());
  EXPECT_EQ(p.CheckVersion(8).error().Text(), "versions differ (expected: 8, actual:7)");
  EXPECT_EQ(migrations::RepoPath("").Version().error().Text(), "invalid repo path \"\"");
}

TEST(RepoPaths, BestKnownPathAndCleaning) {
  {
    ScopedEnv env("IPFS_PATH", "/srv/node");
    EXPECT_EQ(BestKnownPath().value(), "/srv/node");
  }
  ScopedEnv unset("IPFS_PATH", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(BestKnownPath().value(), "/home/u/.ipfs");
  EXPECT_EQ(Clean("a//b/./c/../"), "a/b");
  EXPECT_EQ(Clean(""), ".");
}

}  // namespace
}  // namespace ipfs::repo::fsrepo
