#include "platform/http/body_reader.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

Result<std::string> BodyReader::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Err("http: body too large");
    out.append(buf, *n);
  }
}

Result<size_t> StringBodyReader::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size() - pos_);
  if (take > 0) std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace platform::http
