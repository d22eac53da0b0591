#include "platform/datastore/config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/datastore/flatfs.h"
#include "platform/datastore/key.h"
#include "platform/datastore/leveldb.h"
#include "platform/datastore/logds.h"
#include "platform/datastore/measure.h"
#include "platform/datastore/mount.h"
#include "platform/gotext/strconv.h"
#include "platform/json/value.h"
#include "platform/metrics/registry.h"

namespace platform::datastore {

using json = nlohmann::ordered_json;
using ConfigResult = Result<std::unique_ptr<DatastoreConfig>>;

namespace {

std::string AbsPath(const std::string& repoPath, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return (std::filesystem::path(repoPath) / path).string();
}

const json* Member(const json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  return it == entry.end() ? nullptr : &*it;
}

// The text member `name`, or the error `err` when it is missing or not text.
Result<std::string> TextMember(const json& entry, const char* name, const char* err) {
  const json* v = Member(entry, name);
  if (!v || !v->is_string()) return Err(err);
  return v->get<std::string>();
}

struct Premount {
  std::unique_ptr<DatastoreConfig> ds;
  Key prefix;
};

class MountConfig final : public DatastoreConfig {
 public:
  explicit MountConfig(std::vector<Premount> mounts) : mounts_(std::move(mounts)) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const override {
    std::vector<Mount> mounts;
    for (const Premount& m : mounts_) {
      auto ds = m.ds->Create(repoPath);
      if (!ds) return std::unexpected(ds.error());
      mounts.push_back(Mount{m.prefix, std::move(*ds)});
    }
    return std::shared_ptr<Datastore>(std::make_shared<MountDatastore>(std::move(mounts)));
  }
  std::optional<DiskSpec> GetDiskSpec() const override {
    json list = json::array();
    for (const Premount& m : mounts_) {
      auto child = m.ds->GetDiskSpec();
      json one = child ? child->Map() : json::object();
      one["mountpoint"] = m.prefix.String();
      list.push_back(std::move(one));
    }
    return DiskSpec(json{{"type", "mount"}, {"mounts", std::move(list)}});
  }

 private:
  std::vector<Premount> mounts_;
};

class MemConfig final : public DatastoreConfig {
 public:
  Result<std::shared_ptr<Datastore>> Create(const std::string&) const override {
    return std::shared_ptr<Datastore>(std::make_shared<MapDatastore>());
  }
  std::optional<DiskSpec> GetDiskSpec() const override { return std::nullopt; }
};

class LogConfig final : public DatastoreConfig {
 public:
  LogConfig(std::unique_ptr<DatastoreConfig> child, std::string name, log::Logger logger)
      : child_(std::move(child)), name_(std::move(name)), logger_(std::move(logger)) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const override {
    auto ds = child_->Create(repoPath);
    if (!ds) return ds;
    return std::shared_ptr<Datastore>(std::make_shared<LogDatastore>(std::move(*ds), name_, logger_));
  }
  std::optional<DiskSpec> GetDiskSpec() const override { return child_->GetDiskSpec(); }

 private:
  std::unique_ptr<DatastoreConfig> child_;
  std::string name_;
  log::Logger logger_;
};

class MeasureConfig final : public DatastoreConfig {
 public:
  MeasureConfig(std::unique_ptr<DatastoreConfig> child, std::string prefix,
                metrics::Registry& registry)
      : child_(std::move(child)), prefix_(std::move(prefix)), registry_(registry) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const override {
    auto ds = child_->Create(repoPath);
    if (!ds) return ds;
    auto m = MeasureDatastore::New(std::move(*ds), prefix_, registry_);
    if (!m) return std::unexpected(m.error());
    return std::shared_ptr<Datastore>(std::move(*m));
  }
  std::optional<DiskSpec> GetDiskSpec() const override { return child_->GetDiskSpec(); }

 private:
  std::unique_ptr<DatastoreConfig> child_;
  std::string prefix_;
  metrics::Registry& registry_;
};

class FlatfsConfig final : public DatastoreConfig {
 public:
  FlatfsConfig(std::string path, ShardFunc shard, bool sync)
      : path_(std::move(path)), shard_(shard), sync_(sync) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const override {
    auto ds = FlatfsDatastore::CreateOrOpen(AbsPath(repoPath, path_), shard_, sync_);
    if (!ds) return std::unexpected(ds.error());
    return std::shared_ptr<Datastore>(std::move(*ds));
  }
  std::optional<DiskSpec> GetDiskSpec() const override {
    return DiskSpec(json{{"type", "flatfs"}, {"path", path_}, {"shardFunc", shard_.String()}});
  }

 private:
  std::string path_;
  ShardFunc shard_;
  bool sync_;
};

class LeveldsConfig final : public DatastoreConfig {
 public:
  LeveldsConfig(std::string path, Compression c) : path_(std::move(path)), compression_(c) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const override {
    auto ds = LevelDatastore::Open(AbsPath(repoPath, path_), compression_);
    if (!ds) return std::unexpected(ds.error());
    return std::shared_ptr<Datastore>(std::move(*ds));
  }
  std::optional<DiskSpec> GetDiskSpec() const override {
    return DiskSpec(json{{"type", "levelds"}, {"path", path_}});
  }

 private:
  std::string path_;
  Compression compression_;
};

// What a badger entry says; the store itself does not exist in this build.
class BadgerdsConfig final : public DatastoreConfig {
 public:
  BadgerdsConfig(std::string path, bool syncWrites, bool truncate, int64_t vlogFileSize)
      : path_(std::move(path)), syncWrites_(syncWrites), truncate_(truncate),
        vlogFileSize_(vlogFileSize) {}
  Result<std::shared_ptr<Datastore>> Create(const std::string&) const override {
    return Err(kBadgerUnavailable);
  }
  std::optional<DiskSpec> GetDiskSpec() const override {
    return DiskSpec(json{{"type", "badgerds"}, {"path", path_}});
  }

 private:
  std::string path_;
  [[maybe_unused]] bool syncWrites_;
  [[maybe_unused]] bool truncate_;
  [[maybe_unused]] int64_t vlogFileSize_;
};

// Badger's own default value-log file size.
constexpr int64_t kDefaultVlogFileSize = (int64_t{1} << 30) - 1;

}  // namespace

DiskSpec::DiskSpec() : m_(std::make_unique<json>(json::object())) {}
DiskSpec::DiskSpec(json m) : m_(std::make_unique<json>(std::move(m))) {}
DiskSpec::DiskSpec(const DiskSpec& o) : m_(std::make_unique<json>(*o.m_)) {}
DiskSpec& DiskSpec::operator=(const DiskSpec& o) {
  *m_ = *o.m_;
  return *this;
}
DiskSpec::~DiskSpec() = default;

std::string DiskSpec::Bytes() const {
  // Go's encoder: members sorted by name, HTML characters escaped.
  auto text = platform::json::MarshalValue(*m_, {}, true);
  std::string s = text ? *text : std::string("null");
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

std::string DiskSpecText(const std::optional<DiskSpec>& spec) {
  return spec ? spec->Bytes() : std::string("null");
}

SpecRegistry SpecRegistry::NewSpecRegistry(log::Logger logger, metrics::Registry* metrics) {
  SpecRegistry r;
  r.logger_ = std::move(logger);
  r.metrics_ = metrics;
  r.datastores_["mount"] = MountDatastoreConfig;
  r.datastores_["mem"] = MemDatastoreConfig;
  r.datastores_["log"] = LogDatastoreConfig;
  r.datastores_["measure"] = MeasureDatastoreConfig;
  return r;
}

metrics::Registry& SpecRegistry::Metrics() const {
  return metrics_ ? *metrics_ : metrics::DefaultRegistry();
}

Result<void> SpecRegistry::AddDatastoreConfigHandler(const std::string& name,
                                                     ConfigFromMap parser) {
  if (datastores_.count(name)) {
    return Err(fmt::format("already have a datastore named {}", gotext::Quote(name)));
  }
  datastores_.emplace(name, std::move(parser));
  return {};
}

ConfigResult SpecRegistry::AnyDatastoreConfig(const json& entry) const {
  const json* type = Member(entry, "type");
  if (!type || !type->is_string()) return Err("'type' field missing or not a string");
  auto it = datastores_.find(type->get<std::string>());
  if (it == datastores_.end()) {
    return Err(fmt::format("unknown datastore type: {}", type->get<std::string>()));
  }
  return it->second(*this, entry);
}

ConfigResult SpecRegistry::AnyDatastoreConfigFromText(std::string_view text) const {
  auto v = platform::json::ParseValue(text);
  if (!v) return std::unexpected(v.error());
  return AnyDatastoreConfig(*v);
}

ConfigResult MountDatastoreConfig(const SpecRegistry& reg, const json& entry) {
  const json* mounts = Member(entry, "mounts");
  if (!mounts || !mounts->is_array()) return Err("'mounts' field is missing or not an array");
  std::vector<Premount> out;
  for (const json& m : *mounts) {
    if (!m.is_object()) return Err("expected map for mountpoint");
    auto child = reg.AnyDatastoreConfig(m);
    if (!child) return std::unexpected(child.error());
    const json* mp = Member(m, "mountpoint");
    if (!mp) return Err("no 'mountpoint' on mount");
    if (!mp->is_string()) return Err("'mountpoint' field is not a string");
    out.push_back(Premount{std::move(*child), Key(mp->get<std::string>())});
  }
  // Greatest prefix first, so "/blocks" is served before "/"; equal prefixes keep list order.
  std::stable_sort(out.begin(), out.end(), [](const Premount& a, const Premount& b) {
    return a.prefix.String() > b.prefix.String();
  });
  return std::unique_ptr<DatastoreConfig>(std::make_unique<MountConfig>(std::move(out)));
}

ConfigResult MemDatastoreConfig(const SpecRegistry&, const json&) {
  return std::unique_ptr<DatastoreConfig>(std::make_unique<MemConfig>());
}

ConfigResult LogDatastoreConfig(const SpecRegistry& reg, const json& entry) {
  const json* child = Member(entry, "child");
  if (!child || !child->is_object()) return Err("'child' field is missing or not a map");
  auto c = reg.AnyDatastoreConfig(*child);
  if (!c) return c;
  auto name = TextMember(entry, "name", "'name' field was missing or not a string");
  if (!name) return std::unexpected(name.error());
  return std::unique_ptr<DatastoreConfig>(
      std::make_unique<LogConfig>(std::move(*c), std::move(*name), reg.Logger()));
}

ConfigResult MeasureDatastoreConfig(const SpecRegistry& reg, const json& entry) {
  const json* child = Member(entry, "child");
  if (!child || !child->is_object()) return Err("'child' field is missing or not a map");
  auto c = reg.AnyDatastoreConfig(*child);
  if (!c) return c;
  auto prefix = TextMember(entry, "prefix", "'prefix' field was missing or not a string");
  if (!prefix) return std::unexpected(prefix.error());
  return std::unique_ptr<DatastoreConfig>(
      std::make_unique<MeasureConfig>(std::move(*c), std::move(*prefix), reg.Metrics()));
}

ConfigResult FlatfsDatastoreConfig(const SpecRegistry&, const json& entry) {
  auto path = TextMember(entry, "path", "'path' field is missing or not string");
  if (!path) return std::unexpected(path.error());
  auto shardText = TextMember(entry, "shardFunc", "'shardFunc' field is missing or not a string");
  if (!shardText) return std::unexpected(shardText.error());
  auto shard = ParseShardFunc(*shardText);
  if (!shard) return std::unexpected(shard.error());
  const json* sync = Member(entry, "sync");
  if (!sync || !sync->is_boolean()) return Err("'sync' field is missing or not boolean");
  return std::unique_ptr<DatastoreConfig>(
      std::make_unique<FlatfsConfig>(std::move(*path), *shard, sync->get<bool>()));
}

ConfigResult LeveldsDatastoreConfig(const SpecRegistry&, const json& entry) {
  auto path = TextMember(entry, "path", "'path' field is missing or not string");
  if (!path) return std::unexpected(path.error());
  Compression c = Compression::kDefault;
  if (const json* comp = Member(entry, "compression")) {
    if (!comp->is_string()) return Err("'compression' field is not a string");
    auto parsed = ParseCompression(comp->get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    c = *parsed;
  }
  return std::unique_ptr<DatastoreConfig>(std::make_unique<LeveldsConfig>(std::move(*path), c));
}

ConfigResult BadgerdsDatastoreConfig(const SpecRegistry&, const json& entry) {
  auto path = TextMember(entry, "path", "'path' field is missing or not string");
  if (!path) return std::unexpected(path.error());
  auto flag = [&](const char* name, bool absent, const char* err) -> Result<bool> {
    const json* v = Member(entry, name);
    if (!v) return absent;
    if (!v->is_boolean()) return Err(err);
    return v->get<bool>();
  };
  auto syncWrites = flag("syncWrites", false, "'syncWrites' field was not a boolean");
  if (!syncWrites) return std::unexpected(syncWrites.error());
  auto truncate = flag("truncate", true, "'truncate' field was not a boolean");
  if (!truncate) return std::unexpected(truncate.error());
  int64_t vlog = kDefaultVlogFileSize;
  if (const json* v = Member(entry, "vlogFileSize")) {
    if (!v->is_string()) return Err("'vlogFileSize' field was not a string");
    auto size = ParseByteSize(v->get<std::string>());
    if (!size) return std::unexpected(size.error());
    vlog = *size;
  }
  return std::unique_ptr<DatastoreConfig>(
      std::make_unique<BadgerdsConfig>(std::move(*path), *syncWrites, *truncate, vlog));
}

const std::vector<DatastorePlugin>& DatastorePlugins() {
  static const auto* plugins = new std::vector<DatastorePlugin>{
      {"ds-flatfs", "0.1.0", "flatfs", FlatfsDatastoreConfig},
      {"ds-level", "0.1.0", "levelds", LeveldsDatastoreConfig},
      {"ds-badgerds", "0.1.0", "badgerds", BadgerdsDatastoreConfig},
  };
  return *plugins;
}

Result<int64_t> ParseByteSize(std::string_view s) {
  // The number ends where the first letter (or blank before one) begins.
  size_t end = 0;
  while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.' ||
                            s[end] == ',')) {
    ++end;
  }
  std::string num;
  for (char c : s.substr(0, end)) {
    if (c != ',') num += c;
  }
  std::string unit;
  for (char c : s.substr(end)) {
    if (c != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Numbers are bounded by their length before they are read.
  if (num.empty() || num.size() > 32 || std::count(num.begin(), num.end(), '.') > 1 ||
      num == ".") {
    return Err(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax",
                           gotext::Quote(std::string(num))));
  }
  double v = std::strtod(num.c_str(), nullptr);
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1},       {"b", 1},         {"k", 1e3},   {"kb", 1e3},   {"ki", 1024.0},
      {"kib", 1024.0}, {"m", 1e6},     {"mb", 1e6},  {"mi", 1048576.0}, {"mib", 1048576.0},
      {"g", 1e9},    {"gb", 1e9},      {"gi", 1073741824.0}, {"gib", 1073741824.0},
      {"t", 1e12},   {"tb", 1e12},     {"ti", 1099511627776.0}, {"tib", 1099511627776.0},
      {"p", 1e15},   {"pb", 1e15},     {"pi", 1125899906842624.0}, {"pib", 1125899906842624.0},
      {"e", 1e18},   {"eb", 1e18},     {"ei", 1152921504606846976.0}, {"eib", 1152921504606846976.0},
  };
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    double total = v * mult;
    if (!(total < 9223372036854775807.0)) return Err(fmt::format("too large: {}", s));
    return static_cast<int64_t>(total);
  }
  return Err(fmt::format("unhandled size name: {}", unit));
}

json DefaultDatastoreSpec() {
  return json{
      {"type", "mount"},
      {"mounts",
       json::array({json{{"mountpoint", "/blocks"},
                         {"type", "measure"},
                         {"prefix", "flatfs.datastore"},
                         {"child", json{{"type", "flatfs"},
                                        {"path", "blocks"},
                                        {"sync", true},
                                        {"shardFunc", "/repo/flatfs/shard/v1/next-to-last/2"}}}},
                    json{{"mountpoint", "/"},
                         {"type", "measure"},
                         {"prefix", "leveldb.datastore"},
                         {"child", json{{"type", "levelds"},
                                        {"path", "datastore"},
                                        {"compression", "none"}}}}})}};
}

}  // namespace platform::datastore
