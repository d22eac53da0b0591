// The bytes of a fuzz input read front to back, for targets that build what they feed out of
// them: each read takes what it needs, and reads past the end give zeros and empty texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class InputBytes {
 public:
  InputBytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // A text of at most `most` bytes, its length given by the byte before it.
  std::string Text(size_t most) {
    size_t len = Byte() % (most + 1);
    if (len > n_) len = n_;
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace fuzz
