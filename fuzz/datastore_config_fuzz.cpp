// Feeds arbitrary text to the datastore specification parser, as a repository's configuration
// would hand it over. Nothing may crash; a spec that parses gives a disk spec text that is
// stable (the same entry twice gives the same text) and is itself JSON that parses. Nothing is
// created: Create would touch the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/datastore/config.h"
#include <nlohmann/json.hpp>

#include "platform/json/value.h"

namespace {

using namespace platform;

void Check(bool ok) {
  if (!ok) std::abort();
}

const datastore::SpecRegistry& Registry() {
  static const datastore::SpecRegistry reg = [] {
    auto r = datastore::SpecRegistry::NewSpecRegistry();
    for (const auto& p : datastore::DatastorePlugins()) {
      Check(r.AddDatastoreConfigHandler(p.DatastoreTypeName, p.DatastoreConfigParser).has_value());
    }
    return r;
  }();
  return reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Registry().AnyDatastoreConfigFromText(text);
  if (c) {
    std::string a = datastore::DiskSpecText((*c)->GetDiskSpec());
    std::string b = datastore::DiskSpecText((*c)->GetDiskSpec());
    Check(a == b);
    Check(json::ParseValue(a).has_value());
  }
  (void)datastore::ParseByteSize(text);
  return 0;
}
