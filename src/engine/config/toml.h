// Writing the engine configuration as a TOML file from the fixed template. The running system
// never calls these (it keeps its configuration in memory); they serve tools that prepare a
// node folder.
#pragma once

#include <string>

#include "engine/config/config.h"

namespace engine::config {

// The configuration file text for `config`.
std::string RenderConfigFile(const Config& config);

// Makes sure `root`, `root/config` and `root/data` exist (mode 0700; a failure raises) and
// writes the default configuration to `root/config/config.toml` when that file is missing.
void EnsureRoot(const std::string& root);

// Renders `config` and writes it to `path` with mode 0644; a failed write ends the process
// with "MustWriteFile failed: %v".
void WriteConfigFile(const std::string& path, const Config& config);

// Overlays `config` with the keys of the configuration file at `path` (the template's keys; a
// key left out keeps its value). A file that does not parse, or a key of the wrong type, is an
// error naming the place.
platform::Result<void> ReadConfigFile(const std::string& path, Config& config);

// A duration as the configuration file writes it: "3s", "500ms", "1m30s", "0s".
std::string DurationText(Duration d);

}  // namespace engine::config
