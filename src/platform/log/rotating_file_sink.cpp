#include "platform/log/rotating_file_sink.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/log/file_sink.h"

namespace platform::log {
namespace fs = std::filesystem;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The fnmatch pattern of the file names that `pattern` produces: every conversion becomes "*",
// "%%" a literal percent sign, and glob characters of the literal text are escaped.
std::string GlobOf(std::string_view pattern) {
  std::string glob;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == '%') {
        glob += '%';
        continue;
      }
      // Modifiers such as %E and %O take one more character.
      if ((next == 'E' || next == 'O') && i + 1 < pattern.size()) ++i;
      if (glob.empty() || glob.back() != '*') glob += '*';
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
    glob += c;
  }
  return glob;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Create(Options options) {
  if (options.pattern.empty()) return Err("rotating log file: empty file name pattern");
  if (options.rotation_time.count() <= 0) {
    return Err("rotating log file: rotation time must be positive");
  }
  if (options.max_age.count() < 0) return Err("rotating log file: negative maximum age");
  if (!options.clock) options.clock = SystemClock();
  return std::shared_ptr<RotatingFileSink>(new RotatingFileSink(std::move(options)));
}

RotatingFileSink::RotatingFileSink(Options options) : options_(std::move(options)) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::Report(const Error& e) const {
  if (options_.on_rotate_error) {
    options_.on_rotate_error(e);
  } else {
    std::fprintf(stderr, "failed to rotate: %s\n", e.Text().c_str());
  }
}

std::string RotatingFileSink::CurrentFile() const {
  std::lock_guard lock(mu_);
  return current_;
}

Result<void> RotatingFileSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  TimePoint now = options_.clock->Now();
  int64_t secs = FloorDiv(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      1'000'000'000);
  int64_t period = options_.rotation_time.count();
  int64_t start = FloorDiv(secs, period) * period;
  std::string file =
      FormatStrftime(options_.pattern, TimePoint(std::chrono::seconds(start)), options_.zone);
  if (file.empty()) return Err("rotating log file: pattern gives an empty file name");

  if (fd_ < 0 || file != current_) {
    fs::path parent = fs::path(file).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);  // a failure shows in the open below
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, options_.mode);
    if (fd < 0) return Err(Errno("open " + file));
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    current_ = file;
    if (auto r = Rotate(file); !r) Report(r.error());
  }
  return WriteAll(fd_, line, current_);
}

Result<void> RotatingFileSink::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) return Err(Errno("sync " + current_));
  return {};
}

Result<void> RotatingFileSink::Rotate(const std::string& file) {
  std::string lock_name = file + "_lock";
  int lock_fd = ::open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock_fd < 0) return Err(Errno("lock " + lock_name));
  ::close(lock_fd);

  Result<void> result;
  if (!options_.link_name.empty()) result = Link(file);
  if (result && options_.max_age.count() > 0) Prune(file);
  ::unlink(lock_name.c_str());
  return result;
}

Result<void> RotatingFileSink::Link(const std::string& file) {
  const std::string& link = options_.link_name;
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    // Renaming over it would destroy whatever the user keeps there.
    return Err("link name " + link + " exists and is not a symbolic link");
  }
  // The link's target is relative to the link's own folder.
  std::error_code ec;
  fs::path abs_file = fs::absolute(file, ec);
  fs::path abs_dir = fs::absolute(link, ec).parent_path();
  fs::path target = abs_file.lexically_relative(abs_dir);
  if (target.empty()) target = abs_file;

  std::string tmp = file + "_symlink";
  ::unlink(tmp.c_str());  // left over from an interrupted rotation
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Err(Errno("symlink " + tmp));
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    Error e(Errno("rename " + tmp + " to " + link));
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  }
  return {};
}

void RotatingFileSink::Prune(const std::string& file) {
  fs::path current(file);
  fs::path dir = current.parent_path();
  std::string glob = GlobOf(fs::path(options_.pattern).filename().string());
  auto cutoff = options_.clock->Now() - options_.max_age;
  int64_t cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();

  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) {
    Report(Error("list " + dir.string() + ": " + ec.message()));
    return;
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name == current.filename().string()) continue;
    if (EndsWith(name, "_lock") || EndsWith(name, "_symlink")) continue;
    if (::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    std::string path = (dir.empty() ? fs::path(name) : dir / name).string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       st.st_mtim.tv_nsec;
    if (mtime_ns > cutoff_ns) continue;
    if (::unlink(path.c_str()) != 0) Report(Error(Errno("remove " + path)));
  }
}

}  // namespace platform::log
