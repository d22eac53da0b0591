// File trees carried as multipart bodies, both ways.
//
// Writing: `MultiFileReader` produces the body of a directory's entries as a byte stream, one
// part per node, depth first, a directory's part before its entries; nothing is buffered beyond
// one part head, so trees of any size stream. Reading: `NewMultipartDirectory` turns a
// multipart body into a directory whose entries are made as the walker reaches them; a
// directory's entries are the parts that follow under its path.
//
// Part headers: "Abspath" (files that know their path), "Content-Disposition" (form bodies:
// `form-data; name="file"; filename="<path>"`; others: `attachment; filename="<path>"`, the
// path query-escaped) and "Content-Type" ("application/x-directory", "application/symlink" or
// "application/octet-stream"). The boundary is 60 random lower-case hexadecimal digits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipfs/files/files.h"
#include "platform/http/body_reader.h"

namespace ipfs::files {

class MultiFileReader final : public platform::http::BodyReader {
 public:
  // `form` selects the form-data disposition (the command protocol); otherwise attachment.
  MultiFileReader(std::shared_ptr<Directory> root, bool form);
  ~MultiFileReader() override;

  const std::string& Boundary() const { return boundary_; }
  // Fails with ErrNotSupported() for a node that is neither file, link nor directory, and with
  // the errors of the tree's files and iterators.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct Level {
    std::unique_ptr<DirIterator> it;
    std::string path;
  };
  Result<void> NextPart();

  std::shared_ptr<Directory> root_;
  bool form_;
  std::string boundary_;
  std::vector<Level> stack_;
  std::shared_ptr<File> current_;
  std::string pending_;
  size_t pending_pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// 60 random lower-case hexadecimal digits.
std::string RandomBoundary();

// The directory "/" of a multipart body with the given boundary, read lazily. The body must
// outlive the tree; the tree is walked once, by one thread.
std::shared_ptr<Directory> NewMultipartDirectory(
    std::shared_ptr<platform::http::BodyReader> body, const std::string& boundary);

// Cleans a slash path as path.Clean does ("a//b/../c" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view p);

}  // namespace ipfs::files
