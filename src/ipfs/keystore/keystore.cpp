#include "ipfs/keystore/keystore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "ipfs/log/eventlog.h"
#include "platform/datastore/retry.h"
#include "platform/os/file.h"

namespace ipfs::keystore {

namespace crypto = p2p::core::crypto;
using platform::datastore::PathError;

namespace {
const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("keystore"));
  return *log;
}
}  // namespace

const Error& ErrNoSuchKey() {
  static const auto* e = new Error("no key by the given name was found");
  return *e;
}

const Error& ErrKeyExists() {
  static const auto* e = new Error("key by that name already exists, refusing to overwrite");
  return *e;
}

namespace {
// The longest file name the file systems we run on take.
constexpr size_t kMaxNameBytes = 255;

// The rules that keep a name one whole file name: the file system would cut a name at a NUL
// (storing "x" for "x\0y") and refuse one too long with an error that names the folder.
Result<void> validateFileName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return platform::Err("key names may not contain NUL characters");
  if (name.size() > kMaxNameBytes) {
    return platform::Err("key names may be at most " + std::to_string(kMaxNameBytes) + " bytes long");
  }
  return {};
}
}  // namespace

Result<void> validateName(std::string_view name) {
  if (name.empty()) return platform::Err("key names must be at least one character");
  if (auto r = validateFileName(name); !r) return r;
  // The backslash is refused as well: it separates paths on the other platforms the keystore
  // folder may be shared with, and a name must always be a file directly in the folder.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return platform::Err("key names may not contain slashes");
  }
  if (name.front() == '.') return platform::Err("key names may not begin with a period");
  return {};
}

Result<std::shared_ptr<FSKeystore>> FSKeystore::NewFSKeystore(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::Err(PathError("stat", dir, errno));
    if (::mkdir(dir.c_str(), 0700) != 0) return platform::Err(PathError("mkdir", dir, errno));
  }
  return std::shared_ptr<FSKeystore>(new FSKeystore(dir));
}

Result<bool> FSKeystore::Has(const std::string& name) {
  if (auto r = validateFileName(name); !r) return std::unexpected(r.error());
  const std::string path = PathOf(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return platform::Err(PathError("lstat", path, errno));
  }
  if (auto r = validateName(name); !r) return std::unexpected(r.error());
  return true;
}

Result<void> FSKeystore::Put(const std::string& name, const PrivKeyPtr& key) {
  if (auto r = validateName(name); !r) return r;
  if (!key) return std::unexpected(crypto::ErrNilPrivateKey());
  auto bytes = crypto::MarshalPrivateKey(*key);
  if (!bytes) return std::unexpected(bytes.error());

  const std::string path = PathOf(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(ErrKeyExists());
  if (errno != ENOENT) return platform::Err(PathError("lstat", path, errno));

  // A hidden temporary name: List never reports it, and it never names a key.
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir_ + "/.tmp-" + std::to_string(rd()) + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return platform::Err(PathError("open", tmp, errno));
  }
  if (fd < 0) return platform::Err(PathError("open", tmp, EEXIST));
  auto fail = [&](const char* op, const std::string& p, int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return platform::Err(PathError(op, p, err));
  };
  size_t off = 0;
  while (off < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", tmp, errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close", tmp, errno);
  }
  fd = -1;
  // link() refuses an existing name, so a key that appeared meanwhile is never replaced.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) return std::unexpected(ErrKeyExists());
    return platform::Err(PathError("link", path, e));
  }
  ::unlink(tmp.c_str());
  if (int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<PrivKeyPtr> FSKeystore::Get(const std::string& name) {
  if (auto r = validateName(name); !r) return std::unexpected(r.error());
  const std::string path = PathOf(name);
  auto data = platform::os::ReadWholeFile(path);
  if (!data) {
    if (data.error().Code() == static_cast<uint32_t>(ENOENT)) return std::unexpected(ErrNoSuchKey());
    return std::unexpected(data.error());
  }
  return crypto::UnmarshalPrivateKey(platform::AsBytes(*data));
}

Result<void> FSKeystore::Delete(const std::string& name) {
  if (auto r = validateName(name); !r) return r;
  const std::string path = PathOf(name);
  if (::unlink(path.c_str()) != 0) return platform::Err(PathError("remove", path, errno));
  return {};
}

Result<std::vector<std::string>> FSKeystore::List() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return platform::Err(PathError("open", dir_, errno));
  std::vector<std::string> out;
  int err = 0;
  for (;;) {
    // readdir reports failure only through errno, which the logging below may change.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto r = validateName(name); !r) {
      Log()->Warnf("Ignoring the invalid keyfile: {}", name);
      continue;
    }
    out.push_back(std::move(name));
  }
  ::closedir(d);
  if (err != 0) return platform::Err(PathError("readdirent", dir_, err));
  return out;
}

}  // namespace ipfs::keystore
