// The repository's datastore configuration (its "Datastore.Spec" setting): a tree of typed JSON
// entries ({"type": "mount", "mounts": [...]}, "mem", "log", "measure", "flatfs", "levelds",
// "badgerds"). A registry maps each type name to its parser; a parsed entry is a
// DatastoreConfig that creates the store relative to the repository folder and gives its disk
// layout ("disk spec"): what must never change once data has been written.
//
// The registry is filled at start (the four built-in types by NewSpecRegistry, the three disk
// stores by the plugin loader through AddDatastoreConfigHandler) and only read afterwards; it is
// not locked. Parsers never throw: a malformed entry is an error value with the texts below.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/datastore/datastore.h"
#include "platform/log/logger.h"

namespace platform::metrics {
class Registry;
}

namespace platform::datastore {

// A disk spec: a JSON object whose text form is the compact JSON of the object with the members
// of every object in ascending byte order, "<", ">" and "&" written as \u003c, \u003e and \u0026.
class DiskSpec {
 public:
  DiskSpec();
  explicit DiskSpec(nlohmann::ordered_json m);
  DiskSpec(const DiskSpec&);
  DiskSpec& operator=(const DiskSpec&);
  ~DiskSpec();

  const nlohmann::ordered_json& Map() const { return *m_; }
  std::string Bytes() const;
  std::string String() const { return Bytes(); }

 private:
  std::unique_ptr<nlohmann::ordered_json> m_;
};

// The text form of an optional disk spec: "null" for none.
std::string DiskSpecText(const std::optional<DiskSpec>& spec);

class DatastoreConfig {
 public:
  virtual ~DatastoreConfig() = default;
  // Creates (or opens) the datastore; relative paths are taken from `repoPath`.
  virtual Result<std::shared_ptr<Datastore>> Create(const std::string& repoPath) const = 0;
  // The disk spec, or none when the entry keeps nothing on disk.
  virtual std::optional<DiskSpec> GetDiskSpec() const = 0;
};

class SpecRegistry;
// A parser of one entry type; children are parsed through the registry.
using ConfigFromMap = std::function<Result<std::unique_ptr<DatastoreConfig>>(
    const SpecRegistry&, const nlohmann::ordered_json&)>;

class SpecRegistry {
 public:
  // The registry with "mount", "mem", "log" and "measure". Log entries write through `logger`;
  // measure entries register their metrics in `metrics` (the process-wide registry when null).
  static SpecRegistry NewSpecRegistry(log::Logger logger = {},
                                      metrics::Registry* metrics = nullptr);

  // "already have a datastore named %q" when the name is taken.
  Result<void> AddDatastoreConfigHandler(const std::string& name, ConfigFromMap parser);
  // Errors: "'type' field missing or not a string", "unknown datastore type: %s", then the
  // parser's.
  Result<std::unique_ptr<DatastoreConfig>> AnyDatastoreConfig(
      const nlohmann::ordered_json& entry) const;
  // The same for a configuration given as JSON text; text that does not parse is an error.
  Result<std::unique_ptr<DatastoreConfig>> AnyDatastoreConfigFromText(std::string_view text) const;

  const log::Logger& Logger() const { return logger_; }
  metrics::Registry& Metrics() const;

 private:
  std::map<std::string, ConfigFromMap> datastores_;
  log::Logger logger_;
  metrics::Registry* metrics_ = nullptr;
};

// The built-in parsers.
Result<std::unique_ptr<DatastoreConfig>> MountDatastoreConfig(const SpecRegistry&,
                                                              const nlohmann::ordered_json&);
Result<std::unique_ptr<DatastoreConfig>> MemDatastoreConfig(const SpecRegistry&,
                                                            const nlohmann::ordered_json&);
Result<std::unique_ptr<DatastoreConfig>> LogDatastoreConfig(const SpecRegistry&,
                                                            const nlohmann::ordered_json&);
Result<std::unique_ptr<DatastoreConfig>> MeasureDatastoreConfig(const SpecRegistry&,
                                                                const nlohmann::ordered_json&);
// The disk stores' parsers.
Result<std::unique_ptr<DatastoreConfig>> FlatfsDatastoreConfig(const SpecRegistry&,
                                                               const nlohmann::ordered_json&);
Result<std::unique_ptr<DatastoreConfig>> LeveldsDatastoreConfig(const SpecRegistry&,
                                                                const nlohmann::ordered_json&);
// Parses; this build has no badger store, so Create fails with kBadgerUnavailable.
Result<std::unique_ptr<DatastoreConfig>> BadgerdsDatastoreConfig(const SpecRegistry&,
                                                                 const nlohmann::ordered_json&);
inline constexpr const char* kBadgerUnavailable =
    "the badgerds datastore is not available in this build; use the default flatfs and levelds "
    "datastores (init --profile=default-datastore)";

// A datastore plugin: what the plugin loader registers.
struct DatastorePlugin {
  std::string Name;
  std::string Version;
  std::string DatastoreTypeName;
  ConfigFromMap DatastoreConfigParser;
  Result<void> Init() const { return {}; }
};
// "ds-flatfs", "ds-level" and "ds-badgerds", version "0.1.0".
const std::vector<DatastorePlugin>& DatastorePlugins();

// Reads a human-readable byte size ("1GB", "512 MiB", "42"): decimal units are powers of 1000,
// "i" units powers of 1024. Errors: "strconv.ParseFloat: parsing %q: invalid syntax" for the
// number, "unhandled size name: %s" for the unit, "too large: %s" past 2^63 - 1.
Result<int64_t> ParseByteSize(std::string_view s);

// The default datastore configuration of a new repository: blocks in a synced flat-file store under "blocks",
// everything else in LevelDB under "datastore", each measured.
nlohmann::ordered_json DefaultDatastoreSpec();

}  // namespace platform::datastore
