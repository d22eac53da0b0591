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
#include "platform/http/client.h"

namespace ipfs::files {

// The node for `path`; `st` is the lstat of the path.
Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden,
                                            const struct stat& st);
// The same after an lstat of its own.
Result<std::shared_ptr<Node>> NewSerialFile(const std::string& path, bool hidden);

class WebFile final : public File {
 public:
  explicit WebFile(std::string url);
  // With the client's options (a dial check, time-outs); the body limit is always lifted, the
  // body streaming to its reader.
  WebFile(std::string url, platform::http::ClientOptions options);
  ~WebFile() override;
  const std::string& Url() const { return url_; }
  // The first read (or size query) sends one GET of the URL; an answer outside 200-299 fails
  // with "got non-2XX status code <status>: <url>".
  Result<size_t> Read(char* buf, size_t n) override;
  // The answer's Content-Length; "Content-Length hearer was not set" when it has none.
  Result<std::optional<uint64_t>> Size() override;
  // The URL: what an in-place add records as the place of the bytes.
  std::optional<std::string> AbsPath() const override { return url_; }
  Result<void> Close() override;

 private:
  struct State;
  Result<void> start();
  std::string url_;
  platform::http::ClientOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace ipfs::files
