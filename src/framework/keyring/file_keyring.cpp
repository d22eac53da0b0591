// The "file" backend: one JWE file per item in a folder.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "framework/keyring/keyring.h"
#include "platform/crypto/jwe.h"
#include "platform/gotext/time.h"

namespace framework::keyring {

using platform::Err;
using platform::Result;
namespace concurrency = platform::concurrency;

namespace {

// The system's text of an errno value as the original runtime prints it (lower case first).
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string PathError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

// One mutex per folder for the whole process. Folders are few and live as long as the
// process, so entries are never removed.
concurrency::Mutex& FolderLock(const std::string& dir) {
  static concurrency::Mutex mu;
  static std::map<std::string, std::unique_ptr<concurrency::Mutex>> locks;
  std::error_code ec;
  std::string canonical = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec) canonical = dir;
  concurrency::ScopedLock l(mu);
  auto& slot = locks[canonical];
  if (!slot) slot = std::make_unique<concurrency::Mutex>();
  return *slot;
}

// The time of writing as the original runtime prints a local time with its monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001".
std::string CreatedText() {
  static const auto start = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::time_t(ns / 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto zone = platform::gotext::Zone::Fixed(tm.tm_zone ? tm.tm_zone : "UTC", int(tm.tm_gmtoff));
  auto t = platform::gotext::Time::UnixNano(ns, zone);
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t.String() + fmt::format(" m=+{:.9f}", mono);
}

class FileKeyring final : public Keyring {
 public:
  FileKeyring(std::string dir, PromptFunc prompt)
      : dir_(std::move(dir)), prompt_(std::move(prompt)), lock_(FolderLock(ResolveName().value_or(dir_))) {}

  Result<Item> Get(const std::string& key) override {
    auto path = PathOf(key);
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      if (errno == ENOENT) return Err(ErrKeyNotFound());
      return Err(PathError("open", *path, errno));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Err(PathError("read", *path, EIO));
    auto plain = platform::crypto::jwe::Decrypt(text, platform::AsBytes(passphrase_));
    if (!plain) return std::unexpected(plain.error());
    return UnmarshalItem(platform::AsStringView(*plain));
  }

  Result<Metadata> GetMetadata(const std::string& key) override {
    auto path = PathOf(key);
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return Err(ErrKeyNotFound());
      return Err(PathError("stat", *path, errno));
    }
    Metadata md;
    md.ModificationTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return md;
  }

  Result<std::vector<std::string>> Keys() override {
    auto dir = ResolveDir();
    if (!dir) return std::unexpected(dir.error());
    std::vector<std::string> names;
    DIR* d = ::opendir(dir->c_str());
    if (!d) return names;  // an unlistable folder reads as empty
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> Remove(const std::string& key) override {
    auto path = PathOf(key);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) return Err(PathError("remove", *path, errno));
    return {};
  }

  Result<void> Set(const Item& item) override {
    if (auto ok = CheckItemName(item.Key); !ok) return ok;
    std::string json = MarshalItem(item);
    auto dir = ResolveDir();
    if (!dir) return std::unexpected(dir.error());
    std::string sealed = platform::crypto::jwe::Encrypt(platform::AsBytes(json),
                                                        platform::AsBytes(passphrase_), CreatedText());
    std::fill(json.begin(), json.end(), '\0');
    return WriteFileAtomic(*dir, item.Key, platform::AsBytes(sealed), 0600);
  }

  concurrency::Mutex& WriteLock() override { return lock_; }

 private:
  Result<std::string> ResolveName() const {
    if (dir_.empty()) return Err("No directory provided for file keyring");
    std::string dir = dir_;
    if (dir[0] == '~') {
      const char* home = std::getenv("HOME");
      std::string h = home ? home : "";
      if (h.empty()) {
        struct passwd* pw = ::getpwuid(::getuid());
        if (!pw || !pw->pw_dir) return Err("user: Current requires cgo or $USER set in environment");
        h = pw->pw_dir;
      }
      dir = h + dir.substr(1);
    }
    return dir;
  }

  Result<std::string> ResolveDir() const {
    auto dir = ResolveName();
    if (!dir) return dir;
    struct stat st{};
    if (::stat(dir->c_str(), &st) != 0) {
      if (errno != ENOENT) return Err(PathError("stat", *dir, errno));
      // Missing parents are made too; each new folder with mode 0700.
      std::filesystem::path p(*dir), cur;
      for (const auto& part : p) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
          return Err(PathError("mkdir", cur.string(), errno));
        }
      }
      return dir;
    }
    if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is a file, not a directory", *dir));
    return dir;
  }

  Result<std::string> PathOf(const std::string& key) const {
    if (auto ok = CheckItemName(key); !ok) return std::unexpected(ok.error());
    auto dir = ResolveDir();
    if (!dir) return dir;
    return *dir + "/" + key;
  }

  const std::string dir_;
  const PromptFunc prompt_;  // never called: the store's passphrase stays empty
  const std::string passphrase_;
  concurrency::Mutex& lock_;
};

}  // namespace

Result<void> WriteFileAtomic(const std::string& dir, const std::string& name, platform::ByteView data,
                             unsigned mode) {
  if (auto ok = CheckItemName(name); !ok) return ok;
  std::string tmpl = dir + "/." + name + ".XXXXXX.tmp";
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Err(PathError("open", dir + "/" + name, errno));
  auto fail = [&](std::string_view op) -> Result<void> {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err(PathError(op, dir + "/" + name, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += size_t(n);
  }
  if (::fchmod(fd, mode_t(mode)) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err(PathError("close", dir + "/" + name, err));
  }
  const std::string target = dir + "/" + name;
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err(PathError("rename", target, err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace internal {

Result<std::shared_ptr<Keyring>> OpenFileKeyring(const Config& cfg) {
  return std::shared_ptr<Keyring>(std::make_shared<FileKeyring>(cfg.FileDir, cfg.FilePasswordFunc));
}

}  // namespace internal
}  // namespace framework::keyring
