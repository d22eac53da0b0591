#include "platform/http/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

Result<void> CopyFileTo(ResponseWriter& w, int fd, int64_t offset, size_t n) {
  const size_t cap = std::min<size_t>(n, 256 * 1024);
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(cap, 1)]);
  while (n > 0) {
    ssize_t got = ::pread(fd, buf.get(), std::min(n, cap), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(std::string("read: ") + std::strerror(errno));
    if (got == 0) return Err("read: the file ended early");
    if (auto r = w.Write(std::string_view(buf.get(), static_cast<size_t>(got))); !r) return r;
    offset += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Result<void> WriteFileTo(ResponseWriter& w, int fd, int64_t offset, size_t n) {
  if (auto* f = dynamic_cast<FileBodyWriter*>(&w)) return f->WriteFile(fd, offset, n);
  return CopyFileTo(w, fd, offset, n);
}

}  // namespace platform::http
