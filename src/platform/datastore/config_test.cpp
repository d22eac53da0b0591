// The repository's datastore configuration: the default layout's disk text, what the disk
// layout keeps, parser errors, byte sizes and log entries.
#include "platform/datastore/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/datastore/logds.h"
#include "platform/log/core.h"
#include "platform/log/formats.h"
#include "platform/metrics/registry.h"
#include "platform/testing/temp_dir.h"

namespace platform::datastore {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

SpecRegistry FullRegistry(log::Logger logger = {}, metrics::Registry* m = nullptr) {
  auto reg = SpecRegistry::NewSpecRegistry(std::move(logger), m);
  for (const auto& p : DatastorePlugins()) {
    EXPECT_TRUE(p.Init().has_value());
    EXPECT_TRUE(reg.AddDatastoreConfigHandler(p.DatastoreTypeName, p.DatastoreConfigParser).has_value());
  }
  return reg;
}

std::string DiskText(const SpecRegistry& reg, const json& spec) {
  auto c = reg.AnyDatastoreConfig(spec);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? DiskSpecText((*c)->GetDiskSpec()) : "";
}

TEST(DatastoreSpec, DefaultSpecDiskTextAndCreation) {
  metrics::Registry m;
  auto reg = FullRegistry({}, &m);
  EXPECT_EQ(DiskText(reg, DefaultDatastoreSpec()),
            R"({"mounts":[{"mountpoint":"/blocks","path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","type":"flatfs"},{"mountpoint":"/","path":"datastore","type":"levelds"}],"type":"mount"})");
  platform::testing::TempDir repo("spec");
  auto ds = reg.AnyDatastoreConfig(DefaultDatastoreSpec()).value()->Create(repo.path.string());
  ASSERT_TRUE(ds.has_value()) << ds.error().Text();
  EXPECT_TRUE(fs::is_directory(repo.File("blocks")));
  EXPECT_TRUE(fs::exists(repo.File("blocks/SHARDING")));
  EXPECT_TRUE(fs::is_directory(repo.File("datastore")));
  // Blocks go to the flat-file store, the rest to LevelDB, each measured under its prefix.
  ASSERT_TRUE((*ds)->Put(Key("/blocks/CIQBLOCK"), AsBytes("b")).has_value());
  ASSERT_TRUE((*ds)->Put(Key("/local/pins"), AsBytes("p")).has_value());
  EXPECT_TRUE(fs::exists(repo.File("blocks/OC/CIQBLOCK.data")));
  std::string exposed = m.Expose().value();
  EXPECT_NE(exposed.find("flatfs_datastore_put_total 1"), std::string::npos);
  EXPECT_NE(exposed.find("leveldb_datastore_put_total 1"), std::string::npos);
  EXPECT_EQ((*ds)->Get(Key("/local/pins")).value(), ToBytes("p"));
  ASSERT_TRUE((*ds)->Close().has_value());
}

TEST(DatastoreSpec, WhatTheDiskSpecKeepsAndIgnores) {
  auto reg = FullRegistry();
  const std::string stored = DiskText(reg, DefaultDatastoreSpec());
  auto edited = [](auto change) {
    json s = DefaultDatastoreSpec();
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    json spec;
    bool same;
  };
  const Case cases[] = {
      {"sync off", edited([](json& s) { s["mounts"][0]["child"]["sync"] = false; }), true},
      {"snappy", edited([](json& s) { s["mounts"][1]["child"]["compression"] = "snappy"; }), true},
      {"measure prefix", edited([](json& s) { s["mounts"][0]["prefix"] = "other"; }), true},
      {"mounts reversed", edited([](json& s) { std::swap(s["mounts"][0], s["mounts"][1]); }), true},
      {"mountpoint without slash", edited([](json& s) { s["mounts"][0]["mountpoint"] = "blocks"; }), true},
      {"wrapped in log",
       edited([](json& s) {
         s["mounts"][1]["child"] = json{{"type", "log"}, {"name", ""}, {"child", s["mounts"][1]["child"]}};
       }),
       true},
      {"shard function", edited([](json& s) { s["mounts"][0]["child"]["shardFunc"] = "/repo/flatfs/shard/v1/prefix/2"; }), false},
      {"blocks path", edited([](json& s) { s["mounts"][0]["child"]["path"] = "blocks2"; }), false},
      {"mount point", edited([](json& s) { s["mounts"][0]["mountpoint"] = "/blocks2"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DiskText(reg, c.spec) == stored, c.same) << DiskText(reg, c.spec);
  }
  EXPECT_EQ(DiskText(reg, json{{"type", "mem"}}), "null");
  // The text form sorts members and escapes what HTML would read.
  EXPECT_EQ(DiskText(reg, json{{"type", "levelds"}, {"path", "a<b>&c"}}),
            R"({"path":"a\u003cb\u003e\u0026c","type":"levelds"})");
  EXPECT_EQ(DiskText(reg, json{{"type", "mount"}, {"mounts", json{{{"type", "mem"}, {"mountpoint", "/m"}}}}}),
            R"({"mounts":[{"mountpoint":"/m"}],"type":"mount"})");
}

TEST(DatastoreSpec, ParserErrors) {
  auto reg = FullRegistry();
  auto flat = [](json change) {
    json e{{"type", "flatfs"}, {"path", "blocks"}, {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}, {"sync", true}};
    for (auto& [k, v] : change.items()) {
      if (v.is_null()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  };
  struct Case {
    json entry;
    std::string err;
  };
  const Case cases[] = {
      {json::array(), "'type' field missing or not a string"},
      {json{{"type", 3}}, "'type' field missing or not a string"},
      {json{{"type", "rocks"}}, "unknown datastore type: rocks"},
      {json{{"type", "mount"}}, "'mounts' field is missing or not an array"},
      {json{{"type", "mount"}, {"mounts", json{{"a", 1}}}}, "'mounts' field is missing or not an array"},
      {json{{"type", "mount"}, {"mounts", json::array({1})}}, "expected map for mountpoint"},
      {json{{"type", "mount"}, {"mounts", json::array({json{{"type", "mem"}}})}}, "no 'mountpoint' on mount"},
      {json{{"type", "mount"}, {"mounts", json::array({json{{"type", "mem"}, {"mountpoint", 5}}})}},
       "'mountpoint' field is not a string"},
      {json{{"type", "mount"}, {"mounts", json::array({json{{"mountpoint", "/"}}})}},
       "'type' field missing or not a string"},
      {json{{"type", "log"}, {"name", "x"}}, "'child' field is missing or not a map"},
      {json{{"type", "log"}, {"child", json{{"type", "mem"}}}}, "'name' field was missing or not a string"},
      {json{{"type", "log"}, {"child", json{{"type", "nope"}}}, {"name", "x"}}, "unknown datastore type: nope"},
      {json{{"type", "measure"}, {"child", "mem"}, {"prefix", "p"}}, "'child' field is missing or not a map"},
      {json{{"type", "measure"}, {"child", json{{"type", "mem"}}}, {"prefix", 1}}, "'prefix' field was missing or not a string"},
      {flat(json{{"path", nullptr}}), "'path' field is missing or not string"},
      {flat(json{{"shardFunc", false}}), "'shardFunc' field is missing or not a string"},
      {flat(json{{"shardFunc", "/repo/flatfs/shard/v1/middle/2"}}), "expected 'prefix', 'suffix' or 'next-to-last' got: middle"},
      {flat(json{{"sync", "yes"}}), "'sync' field is missing or not boolean"},
      {json{{"type", "levelds"}}, "'path' field is missing or not string"},
      {json{{"type", "levelds"}, {"path", "d"}, {"compression", "zstd"}}, "unrecognized value for compression: zstd"},
      {json{{"type", "levelds"}, {"path", "d"}, {"compression", 1}}, "'compression' field is not a string"},
      {json{{"type", "badgerds"}, {"path", 1}}, "'path' field is missing or not string"},
      {json{{"type", "badgerds"}, {"path", "b"}, {"syncWrites", "no"}}, "'syncWrites' field was not a boolean"},
      {json{{"type", "badgerds"}, {"path", "b"}, {"truncate", 0}}, "'truncate' field was not a boolean"},
      {json{{"type", "badgerds"}, {"path", "b"}, {"vlogFileSize", 1024}}, "'vlogFileSize' field was not a string"},
      {json{{"type", "badgerds"}, {"path", "b"}, {"vlogFileSize", "12 parsecs"}}, "unhandled size name: parsecs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    auto r = reg.AnyDatastoreConfig(c.entry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(reg.AddDatastoreConfigHandler("flatfs", MemDatastoreConfig).error().Text(),
            "already have a datastore named \"flatfs\"");
  EXPECT_FALSE(reg.AnyDatastoreConfigFromText("{\"type\": ").has_value());
  // A levelds entry without compression takes the default; a badger entry parses but has no
  // store here.
  EXPECT_TRUE(reg.AnyDatastoreConfig(json{{"type", "levelds"}, {"path", "d"}}).has_value());
  auto badger = reg.AnyDatastoreConfig(json{{"type", "badgerds"}, {"path", "b"}, {"vlogFileSize", "1GB"}});
  ASSERT_TRUE(badger.has_value());
  EXPECT_EQ(DiskSpecText((*badger)->GetDiskSpec()), R"({"path":"b","type":"badgerds"})");
  EXPECT_EQ((*badger)->Create("/tmp").error().Text(), kBadgerUnavailable);
}

TEST(DatastoreSpec, ByteSizes) {
  EXPECT_EQ(ParseByteSize("42").value(), 42);
  EXPECT_EQ(ParseByteSize("1GB").value(), 1000000000);
  EXPECT_EQ(ParseByteSize("1 GiB").value(), int64_t{1} << 30);
  EXPECT_EQ(ParseByteSize("1.5kb").value(), 1500);
  EXPECT_EQ(ParseByteSize("2MiB").value(), 2 << 20);
  EXPECT_EQ(ParseByteSize("GB").error().Text(), "strconv.ParseFloat: parsing \"\": invalid syntax");
  EXPECT_EQ(ParseByteSize("1.2.3k").error().Text(), "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax");
  EXPECT_EQ(ParseByteSize("9999EiB").error().Text(), "too large: 9999EiB");
}

TEST(DatastoreSpec, LogEntriesLogUnderTheirName) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Core::Options o;
  o.outputs.push_back(log::Output{sink, std::make_shared<log::TextFormatter>(), log::Level::kDebug});
  log::Logger logger(std::make_shared<log::Core>(std::move(o)), log::LoggerOptions{log::Level::kDebug});
  auto reg = FullRegistry(logger);
  for (auto [name, shown] : {std::pair<std::string, std::string>{"", "LogDatastore"}, {"blocks", "blocks"}}) {
    sink->Clear();
    auto c = reg.AnyDatastoreConfig(json{{"type", "log"}, {"name", name}, {"child", json{{"type", "mem"}}}}).value();
    auto ds = c->Create("/unused").value();
    ASSERT_TRUE(ds->Put(Key("/a"), AsBytes("1")).has_value());
    ASSERT_TRUE(ds->Get(Key("/a")).has_value());
    std::string text = sink->Text();
    EXPECT_NE(text.find(shown + ": Put /a"), std::string::npos) << text;
    EXPECT_NE(text.find(shown + ": Get /a"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace platform::datastore
