// Configuration profiles: named, described edits of the configuration record, applied at
// initialisation ("ipfs init --profile=a,b") and by "ipfs config profile apply". The table is
// built once on first use and only read afterwards; any thread may read it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipfs/config/config.h"

namespace ipfs::config {

// Changes the record in place; an error leaves it partly changed (callers work on a copy).
using Transformer = std::function<Result<void>(Config&)>;

struct Profile {
  std::string Description;
  Transformer Transform;
};

// The eight profiles by name.
const std::map<std::string, Profile>& Profiles();

// The twenty private, shared, link-local, documentation and reserved ranges that a server never
// dials or announces, in mask form.
const std::vector<std::string>& defaultServerFilters();

// The texts of a and then of b, each once, in order of first appearance.
std::vector<std::string> appendSingle(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);
// The distinct texts of a that are not in d.
std::vector<std::string> deleteEntries(const std::vector<std::string>& a,
                                       const std::vector<std::string>& d);

}  // namespace ipfs::config
