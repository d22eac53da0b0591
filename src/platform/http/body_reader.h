// A byte stream that yields a message body piece by piece, so that large bodies never have to
// sit in memory whole. One reader belongs to one request or response and one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read, 0 only at the end of the body, or
  // an error (a transport failure, a time-out, a body over its size limit, a malformed body).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // Reads the rest of the body. Fails when it is longer than `limit` bytes.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
};

// A body held in memory; the reader keeps a copy.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace platform::http
