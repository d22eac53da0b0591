#include "ipfs/config/serialize/serialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/datastore/retry.h"
#include "platform/json/value.h"
#include "platform/os/file.h"

namespace ipfs::config::serialize {

using platform::Error;
using platform::Result;
namespace fs = std::filesystem;
namespace json = platform::json;

const Error& ErrNotInitialized() {
  static const auto* e = new Error("ipfs not initialized, please run 'ipfs init'");
  return *e;
}

std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text;
  const size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(start, i + 1 - start);
    }
  }
  return text.substr(start);  // unterminated: the parser reports it
}

namespace {

Result<std::string> ReadWhole(const std::string& path) {
  auto data = platform::os::ReadWholeFile(path);
  if (!data && data.error().Code() == static_cast<uint32_t>(ENOENT)) return std::unexpected(ErrNotInitialized());
  return data;
}

Error DecodeError(const Error& cause) { return Error::Wrap(cause, "failure to decode config"); }

// Writes `data` to a new file beside `path`, syncs it, renames it over `path` and syncs the
// folder. Nothing but the new file is touched until the rename.
Result<void> WriteAtomically(const std::string& path, const std::string& data,
                             RenameFunc rename = nullptr) {
  if (rename == nullptr) rename = ::rename;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Each missing folder of the chain gets 0775 (before the process's creation mask). Called
  // only when the temporary file cannot be made for want of its folder: a rewrite of an
  // existing file spends no calls on folders.
  auto makeFolders = [&]() -> Result<void> {
    fs::path made;
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0775) != 0 && errno != EEXIST) {
        return platform::Err(platform::datastore::PathError("mkdir", made.string(), errno));
      }
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      return platform::Err(platform::datastore::PathError("stat", dir.string(), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return platform::Err(platform::datastore::PathError("mkdir", dir.string(), ENOTDIR));
    }
    return {};
  };
  // One source per thread: opening it is dearer than the names it gives.
  thread_local std::random_device rd;
  std::string tmp;
  int fd = -1;
  bool madeFolders = false;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / (target.filename().string() + std::to_string(rd()))).string();
    // The record holds the private key: owner only.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && !madeFolders) {
      if (auto r = makeFolders(); !r) return r;
      madeFolders = true;
      --attempt;
      continue;
    }
    if (fd < 0 && errno != EEXIST) {
      return platform::Err(platform::datastore::PathError("open", tmp, errno));
    }
  }
  if (fd < 0) return platform::Err(platform::datastore::PathError("open", tmp, EEXIST));
  auto fail = [&](const char* op, int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return platform::Err(platform::datastore::PathError(op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return platform::Err(platform::datastore::PathError("close", tmp, e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return platform::Err(platform::datastore::PathError("rename", tmp, e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file's sync above makes the bytes whole before the rename can show them; this one
    // makes the rename itself durable, so a change reported done (and then taken into the
    // current record) survives a power loss, as keys and blocks written to the repository do.
    int r = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (r != 0) return platform::Err(platform::datastore::PathError("sync", dir.string(), e));
  }
  return {};
}

}  // namespace

Result<void> ReadConfigFile(const std::string& path, Config& out) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  if (auto r = json::Unmarshal(FirstJsonValue(*data), out); !r) {
    return platform::Err(DecodeError(r.error()));
  }
  return {};
}

Result<void> ReadConfigFile(const std::string& path, nlohmann::ordered_json& out) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  auto v = json::ParseValue(FirstJsonValue(*data));
  if (!v) return platform::Err(DecodeError(v.error()));
  out = std::move(*v);
  return {};
}

Result<void> WriteConfigFile(const std::string& path, const Config& value) {
  auto text = Marshal(value);
  if (!text) return std::unexpected(text.error());
  return WriteAtomically(path, *text);
}

Result<void> WriteConfigFile(const std::string& path, const nlohmann::ordered_json& value,
                             RenameFunc rename) {
  json::Options o;
  o.indent = "  ";
  auto text = json::MarshalValue(value, o);
  if (!text) return std::unexpected(text.error());
  return WriteAtomically(path, *text, rename);
}

Result<Config> Load(const std::string& path) {
  Config c;
  if (auto r = ReadConfigFile(path, c); !r) return std::unexpected(r.error());
  return c;
}

}  // namespace ipfs::config::serialize
