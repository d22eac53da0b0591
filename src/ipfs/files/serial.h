// File-tree nodes for local paths and for web addresses.
//
// `NewSerialFile` makes the node of a path on disk: a regular file (read when the walker reads
// it), a directory (its entries listed in name order when the walker enters it, recursively;
// names beginning with "." are left out unless `hidden`), or a symbolic link (kept as a link,
// not followed). `WebFile` fetches its URL when it is first read.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "ipfs/files/files.h"

namespace ipfs::files {

// The node for `path`; `st` is the lstat of the path.
Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden,
                                            const struct stat& st);
// The same after an lstat of its own.
Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden);

class WebFile final : public File {
 public:
  explicit WebFile(std::string url);
  ~WebFile() override;
  const std::string& Url() const { return url_; }
  // The first read sends the request; an answer other than 200 fails with
  // "got non-2XX status code <status>: <url>".
  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Close() override;

 private:
  struct State;
  std::string url_;
  std::unique_ptr<State> state_;
};

}  // namespace ipfs::files
