// The configuration file "config" of a repository: one JSON value, indented by two spaces, with
// no final new line. Writes go to a new file in the same folder (owner-only permissions, since
// the record holds the node's private key), which is synced and then renamed over the old one,
// and the folder is synced after the rename: a reader sees the old file or the new one, and a
// failed or interrupted write leaves the old file whole.
//
// The functions keep no state; callers serialise writes of one file.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ipfs/config/config.h"
#include "platform/error.h"

namespace ipfs::config::serialize {

// "ipfs not initialized, please run 'ipfs init'": what reading a missing file answers.
const platform::Error& ErrNotInitialized();

// Reads the first JSON value of the file into `out` (keys matched without regard to case,
// unknown keys ignored); text after that value is not looked at. Errors: ErrNotInitialized for
// a missing file, the open error otherwise, "failure to decode config: %s".
platform::Result<void> ReadConfigFile(const std::string& path, Config& out);
platform::Result<void> ReadConfigFile(const std::string& path, nlohmann::ordered_json& out);

// What moves the new file over the old one: rename(2) unless a test supplies another.
using RenameFunc = int (*)(const char* from, const char* to);

// Replaces the file's content with `value` in one step, creating missing folders (0775).
platform::Result<void> WriteConfigFile(const std::string& path, const Config& value);
platform::Result<void> WriteConfigFile(const std::string& path, const nlohmann::ordered_json& value,
                                       RenameFunc rename = nullptr);

// A new record read from the file.
platform::Result<Config> Load(const std::string& path);

// The text of the first complete JSON value of `text` (leading white space skipped); the whole
// text when it does not start with an object or array.
std::string_view FirstJsonValue(std::string_view text);

}  // namespace ipfs::config::serialize
