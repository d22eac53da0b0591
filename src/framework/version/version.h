// The version record of the application, reported by the REST server's node information.
#pragma once

#include <string>

namespace framework::version {

struct Info {
  std::string Name;        // "name"
  std::string ServerName;  // "server_name"
  std::string ClientName;  // "client_name"
  std::string Version;     // "version"
  std::string GitCommit;   // "commit"
  std::string BuildTags;   // "build_tags"
  std::string GoVersion;   // "go"

  // "<name>: <version>\ngit commit: <commit>\nbuild tags: <tags>\n<go>"
  std::string String() const;
  // Compact JSON, keys in field order.
  std::string MarshalJSON() const;
  // One "key: value" line per field, empty texts as "".
  std::string MarshalYAML() const;
};

// The record of this build.
Info NewInfo();

// The output of the version command: the version text alone, or with `long_form` the record as
// JSON (when `output` is "json") or YAML; followed by a line break.
std::string VersionCommandOutput(bool long_form, const std::string& output);

}  // namespace framework::version
