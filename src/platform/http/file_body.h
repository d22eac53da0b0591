// Body bytes sent from a file. A response writer that sits on a socket can have the kernel send
// a regular file's bytes to it (sendfile) instead of reading them into the process and writing
// them back out; WriteFileTo uses that where the writer offers it and reads and writes where it
// does not, so callers need not know which writer they have.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// What a ResponseWriter offers when it can send body bytes from a file.
class FileBodyWriter {
 public:
  virtual ~FileBodyWriter() = default;
  // Writes `n` body bytes of the open regular file `fd` from `offset`, as Write of those bytes
  // would. Fails as Write does, and when the file ends before `n` bytes.
  virtual Result<void> WriteFile(int fd, int64_t offset, size_t n) = 0;
};

// Writes `n` bytes of the open regular file `fd` from `offset` to `w`: through its WriteFile
// when `w` is a FileBodyWriter, else read and given to Write. Fails as Write does, and when the
// file ends before `n` bytes.
Result<void> WriteFileTo(ResponseWriter& w, int fd, int64_t offset, size_t n);

// The read-and-Write form of WriteFileTo, for writers whose own WriteFile falls back to it.
Result<void> CopyFileTo(ResponseWriter& w, int fd, int64_t offset, size_t n);

}  // namespace platform::http
