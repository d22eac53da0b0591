// The repository's layout version, kept in the file "version" of the repository folder as a
// decimal number and a line feed.
//
// This build never converts a repository: nothing is searched for, downloaded or run. An older
// repository is reported to its user, who converts it with the published migration tool before
// starting this build on it.
#pragma once

#include <string>

#include "platform/error.h"

namespace ipfs::repo::fsrepo::migrations {

using platform::Result;

class RepoPath {
 public:
  explicit RepoPath(std::string path) : path_(std::move(path)) {}

  std::string VersionFile() const;
  // Errors: "invalid repo path \"\"" for an empty folder; the read error (code ENOENT for a
  // missing file); the parse error for content that is not a decimal number after white space
  // is removed.
  Result<int> Version() const;
  // "versions differ (expected: %d, actual:%d)".
  Result<void> CheckVersion(int expected) const;
  // Writes "<version>\n" (0644).
  Result<void> WriteVersion(int version) const;

 private:
  std::string path_;
};

}  // namespace ipfs::repo::fsrepo::migrations
