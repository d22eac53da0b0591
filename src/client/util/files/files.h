// File-system checks and the file-tree records shown to the front-end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace client::util::files {

// True when `path` exists and is a folder; a path that cannot be examined (including one that
// does not exist) is the error.
platform::Result<bool> DirExist(const std::string& path);

// True when the path's entry can be examined, false without error when it does not exist, and
// the error for any other failure.
platform::Result<bool> CheckSourceExist(const std::string& path);

// A file tree: {"is_dir", "size", "name", "content"}.
struct Files {
  bool is_dir = false;
  int64_t size = 0;
  std::string name;
  std::vector<Files> content;
};

// The file tree of a torrent's contents, same shape.
struct P2PFiles {
  bool is_dir = false;
  int64_t size = 0;
  std::string name;
  std::vector<P2PFiles> content;
};

void to_json(nlohmann::json& j, const Files& f);
void from_json(const nlohmann::json& j, Files& f);
void to_json(nlohmann::json& j, const P2PFiles& f);
void from_json(const nlohmann::json& j, P2PFiles& f);

}  // namespace client::util::files
