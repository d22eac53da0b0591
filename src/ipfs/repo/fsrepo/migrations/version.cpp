#include "ipfs/repo/fsrepo/migrations/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/os/file.h"

namespace ipfs::repo::fsrepo::migrations {

using platform::Err;
using platform::Error;

std::string RepoPath::VersionFile() const { return path_ + "/version"; }

namespace {
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

Result<int> RepoPath::Version() const {
  if (path_.empty()) return Err("invalid repo path \"\"");
  auto data = platform::os::ReadWholeFile(VersionFile());
  if (!data) return std::unexpected(data.error());
  auto text = TrimSpace(*data);
  int v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;  // a sign is part of a decimal integer's text
  auto [p, ec] = std::from_chars(begin, end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    std::string q(text);
    if (ec == std::errc::result_out_of_range) {
      return Err("strconv.Atoi: parsing \"" + q + "\": value out of range");
    }
    return Err("strconv.Atoi: parsing \"" + q + "\": invalid syntax");
  }
  return v;
}

Result<void> RepoPath::CheckVersion(int expected) const {
  auto v = Version();
  if (!v) return std::unexpected(v.error());
  if (*v != expected) {
    return Err("versions differ (expected: " + std::to_string(expected) +
               ", actual:" + std::to_string(*v) + ")");
  }
  return {};
}

Result<void> RepoPath::WriteVersion(int version) const {
  auto path = VersionFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(Error("open " + path + ": " + std::strerror(errno)));
  std::string text = std::to_string(version) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  if (::close(fd) != 0 && n == static_cast<ssize_t>(text.size())) {
    return Err(Error("close " + path + ": " + std::strerror(errno)));
  }
  if (n != static_cast<ssize_t>(text.size())) {
    return Err(Error("write " + path + ": " + std::strerror(n < 0 ? e : EIO)));
  }
  return {};
}

}  // namespace ipfs::repo::fsrepo::migrations
