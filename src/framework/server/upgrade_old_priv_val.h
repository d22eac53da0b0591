// Conversion of a validator file of the old single-file format, at start, before the validator
// is loaded.
#pragma once

namespace engine::config {
struct Config;
}

namespace framework::server {

// When the old validator file ("config/priv_validator.json" under the root) exists and loads,
// writes its key and its last-sign state to the configured key and state files and renames the
// old file to its name followed by ".bak", so the conversion happens once. A missing or
// unreadable old file is left alone. A failure to write the new files is raised (the node
// cannot start without its validator). Call from the start-up thread only.
void UpgradeOldPrivValFile(const engine::config::Config& config);

}  // namespace framework::server
