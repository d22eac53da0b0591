#include "ipfs/repo/fsrepo/fsrepo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "ipfs/log/eventlog.h"
#include "ipfs/repo/common/common.h"
#include "ipfs/repo/fsrepo/migrations/version.h"
#include "platform/datastore/measure.h"
#include "platform/filestore/filestore.h"
#include "platform/metrics/registry.h"
#include "platform/os/file.h"

namespace ipfs::repo::fsrepo {

namespace fs = std::filesystem;
namespace ds = platform::datastore;
using json = nlohmann::ordered_json;
using platform::Err;

namespace {

const auto& Log() {
  static const auto* log = new auto(ipfs::log::Logger("fsrepo"));
  return *log;
}

// Serialises opening, closing, Init and every read-modify-write of "config" in the process.
std::mutex& packageLock() {
  static std::mutex mu;
  return mu;
}

OnlyOne& onlyOne() {
  static OnlyOne o;
  return o;
}

const std::string& migrationInstructions() {
  static const auto* s = new std::string(std::string("See ") + kMigrationGuide +
                               "\nSorry for the inconvenience. In the future, these will run "
                               "automatically.");
  return *s;
}

Error sysError(const char* op, const std::string& path, int e) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Present unless a look-up says it does not exist (any other failure counts as present).
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool isInitializedUnsynced(const std::string& path) { return exists(path + "/config"); }

Result<void> writeFileMode(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Err(sysError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(sysError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(sysError("close", path, errno));
  return {};
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Error lockFailure(const std::string& lockPath, const Error& e) {
  if (e.Codespace() == platform::os::kLockfileCodespace) {
    return Error("lock " + lockPath + ": " + e.Message());
  }
  return e;
}

// The value a text becomes when the key it sets does not exist yet: a boolean, a 64-bit
// integer, a single-precision number (kept as a double), or the text itself.
json convertText(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) if (s == t) return true;
  for (const char* f : kFalse) if (s == f) return false;
  if (!s.empty()) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    bool neg = false;
    const char* p = b;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    if (p != e && std::all_of(p, e, [](char c) { return c >= '0' && c <= '9'; })) {
      errno = 0;
      if (neg) {
        long long v = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<int64_t>(v);
      } else {
        unsigned long long v = std::strtoull(p, nullptr, 10);
        if (errno == 0 && v <= static_cast<unsigned long long>(INT64_MAX)) {
          return static_cast<int64_t>(v);
        }
      }
    }
    // Single precision, as the setting's text is read; white space is not part of a number.
    if (!std::isspace(static_cast<unsigned char>(s.front()))) {
      char* end = nullptr;
      errno = 0;
      float f = std::strtof(s.c_str(), &end);
      if (end == e && errno == 0 && std::isfinite(f)) return static_cast<double>(f);
    }
  }
  return s;
}

}  // namespace

const Error& ErrNoVersion() {
  static const auto* e = new Error("no version file found, please run 0-to-1 migration tool.\n" +
                       migrationInstructions());
  return *e;
}

const Error& ErrOldRepo() {
  static const auto* e = new Error(std::string("ipfs repo found in old '~/.") + kAgentName +
                       "' location, please run migration tool.\n" + migrationInstructions());
  return *e;
}

const Error& ErrNeedMigration() {
  static const auto* e = new Error("ipfs repo needs migration");
  return *e;
}

std::string programTooLowMessage(int ours, int theirs) {
  return "Your programs version (" + std::to_string(ours) + ") is lower than your repos (" +
         std::to_string(theirs) +
         ").\nPlease update ipfs to a version that supports the existing repo, or run\n"
         "a migration in reverse.\n\nSee " +
         kMigrationGuide + " for details.";
}

Error NoRepoError(const std::string& path) {
  return Error("no IPFS repo found in " + path + ".\nplease run: 'ipfs init'");
}

ds::SpecRegistry& Datastores() {
  static ds::SpecRegistry reg = ds::SpecRegistry::NewSpecRegistry();
  return reg;
}

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Result<std::string> ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    return Err("cannot determine the home folder: HOME is not set");
  }
  return home + path.substr(1);
}

// ---- Opening ----

Result<std::shared_ptr<FSRepo>> open(const std::string& given) {
  std::lock_guard lock(packageLock());
  auto expanded = ExpandHome(Clean(given));
  if (!expanded) return std::unexpected(expanded.error());
  std::shared_ptr<FSRepo> r(new FSRepo());
  r->path_ = *expanded;

  if (!isInitializedUnsynced(r->path_)) {
    std::string legacy = r->path_;
    if (auto at = legacy.find(".ipfs"); at != std::string::npos) {
      legacy.replace(at, 5, std::string(".") + kAgentName);
    }
    if (legacy != r->path_ && isInitializedUnsynced(legacy)) return Err(ErrOldRepo());
    return Err(NoRepoError(r->path_));
  }

  const std::string lockPath = r->path_ + "/repo.lock";
  auto lf = platform::os::Lock(lockPath);
  if (!lf) return Err(lockFailure(lockPath, lf.error()));
  r->lockfile_ = std::move(*lf);
  // From here on a failure releases the lock: the record is dropped with it.

  auto version = migrations::RepoPath(r->path_).Version();
  if (!version) {
    if (version.error().Code() == static_cast<uint32_t>(ENOENT)) return Err(ErrNoVersion());
    return std::unexpected(version.error());
  }
  if (*version < RepoVersion) return Err(ErrNeedMigration());
  if (*version > RepoVersion) return Err(programTooLowMessage(RepoVersion, *version));

  if (auto w = Writable(r->path_); !w) return std::unexpected(w.error());

  auto conf = config::serialize::Load(r->configPath());
  if (!conf) return std::unexpected(conf.error());
  r->config_ = std::make_shared<config::Config>(std::move(*conf));

  if (auto d = r->openDatastore(); !d) return std::unexpected(d.error());

  auto ks = keystore::FSKeystore::NewFSKeystore(r->path_ + "/keystore");
  if (!ks) {
    (void)r->ds_->Close();
    return std::unexpected(ks.error());
  }
  r->keystore_ = *ks;

  const auto& exp = r->config_->Experimental;
  if (exp.FilestoreEnabled || exp.UrlstoreEnabled) {
    auto fm = std::make_shared<platform::filestore::FileManager>(
        r->ds_, fs::path(r->path_).parent_path().string());
    fm->AllowFiles = exp.FilestoreEnabled;
    fm->AllowUrls = exp.UrlstoreEnabled;
    r->filemgr_ = std::move(fm);
  }
  return r;
}

Result<std::shared_ptr<Repo>> Open(const std::string& path) {
  return onlyOne().Open(path, [&]() -> Result<std::shared_ptr<Repo>> {
    auto r = open(path);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<Repo>(std::move(*r));
  });
}

FSRepo::~FSRepo() = default;

// ---- The datastore ----

Result<void> initSpec(const std::string& path, const json& spec) {
  const std::string specPath = path + "/datastore_spec";
  if (exists(specPath)) return {};
  auto parsed = Datastores().AnyDatastoreConfig(spec);
  if (!parsed) return std::unexpected(parsed.error());
  return writeFileMode(specPath, ds::DiskSpecText((*parsed)->GetDiskSpec()), 0600);
}

namespace {

Result<std::string> ReadSpecAt(const std::string& repoPath) {
  auto data = platform::os::ReadWholeFile(repoPath + "/datastore_spec");
  if (!data) return std::unexpected(data.error());
  return std::string(trimSpace(*data));
}

// The datastore section's checks at open, before anything is opened, or the parsed spec: a
// configuration change must pass them too, or every later start of the node would fail on it.
Result<std::unique_ptr<ds::DatastoreConfig>> CheckDatastoreConfig(const std::string& repoPath,
                                                                 const config::Datastore& d) {
  if (!d.Type.empty() || !d.Path.empty()) return Err("old style datatstore config detected");
  if (d.Spec.IsNull()) return Err("required Datastore.Spec entry missing from config file");
  auto parsed = Datastores().AnyDatastoreConfig(d.Spec.get());
  if (!parsed) return std::unexpected(parsed.error());
  const std::string want = ds::DiskSpecText((*parsed)->GetDiskSpec());
  auto have = ReadSpecAt(repoPath);
  if (!have) return std::unexpected(have.error());
  if (want != *have) {
    return Err("datastore configuration of '" + want + "' does not match what is on disk '" +
               *have + "'");
  }
  return parsed;
}

}  // namespace

Result<std::string> FSRepo::readSpec() const { return ReadSpecAt(path_); }

Result<void> FSRepo::openDatastore() {
  const auto& d = config_->Datastore;
  auto parsed = CheckDatastoreConfig(path_, d);
  if (!parsed) return std::unexpected(parsed.error());
  if (d.NoSync) {
    Log()->Warn(
        "NoSync is now deprecated in favor of datastore specific settings. If you want to "
        "disable fsync on flatfs set 'sync' to false. See README.md, section \"IPFS "
        "datastores\".");
  }
  auto created = (*parsed)->Create(path_);
  if (!created) return std::unexpected(created.error());
  auto measured = ds::MeasureDatastore::New(*created, "ipfs.fsrepo.datastore",
                                            Datastores().Metrics());
  if (!measured) {
    (void)(*created)->Close();
    return std::unexpected(measured.error());
  }
  ds_ = std::move(*measured);
  return {};
}

std::shared_ptr<ds::Datastore> FSRepo::Datastore() {
  std::lock_guard lock(packageLock());
  return ds_;
}

Result<uint64_t> FSRepo::GetStorageUsage() {
  auto d = Datastore();
  if (!d) return uint64_t{0};
  return d->DiskUsage();
}

// ---- Files beside the datastore ----

Result<void> FSRepo::SetAPIAddr(const multiaddr::Multiaddr& addr) {
  return writeFileMode(path_ + "/api", addr.String(), 0666);
}

Result<std::optional<platform::Bytes>> FSRepo::SwarmKey() {
  auto data = platform::os::ReadWholeFile(Clean(path_) + "/swarm.key");
  if (!data) {
    if (data.error().Code() == static_cast<uint32_t>(ENOENT)) return std::nullopt;
    return std::unexpected(data.error());
  }
  return platform::Bytes(data->begin(), data->end());
}

Result<void> FSRepo::Close() {
  std::lock_guard lock(packageLock());
  if (closed_) return Err("repo is closed");
  const std::string api = path_ + "/api";
  if (::unlink(api.c_str()) != 0 && errno != ENOENT) {
    Log()->Warnf("error removing api file: {}", sysError("remove", api, errno).Text());
  }
  if (ds_) {
    if (auto r = ds_->Close(); !r) return r;
  }
  closed_ = true;
  if (lockfile_) return lockfile_->Unlock();
  return {};
}

// ---- The configuration ----

Result<std::shared_ptr<config::Config>> FSRepo::Config() {
  std::lock_guard lock(packageLock());
  if (closed_) return Err("cannot access config, repo not open");
  return config_;
}

Result<void> FSRepo::SetConfig(const config::Config& c) {
  std::lock_guard lock(packageLock());
  return setConfigUnsynced(c);
}

Result<void> FSRepo::setConfigUnsynced(const config::Config& c) {
  if (auto d = CheckDatastoreConfig(path_, c.Datastore); !d) return std::unexpected(d.error());
  json fileMap;
  if (auto r = config::serialize::ReadConfigFile(configPath(), fileMap); !r) return r;
  auto recMap = config::ToMap(c);
  if (!recMap) return std::unexpected(recMap.error());
  if (!fileMap.is_object()) fileMap = json::object();
  for (auto& [k, v] : recMap->items()) fileMap[k] = std::move(v);
  if (auto r = config::serialize::WriteConfigFile(configPath(), fileMap, rename_); !r) return r;
  config_ = std::make_shared<config::Config>(c);
  return {};
}

Result<nlohmann::ordered_json> FSRepo::GetConfigKey(const std::string& key) {
  std::lock_guard lock(packageLock());
  if (closed_) return Err("repo is closed");
  json m;
  if (auto r = config::serialize::ReadConfigFile(configPath(), m); !r) {
    return std::unexpected(r.error());
  }
  return common::MapGetKV(m, key);
}

Result<void> FSRepo::SetConfigKey(const std::string& key, const nlohmann::ordered_json& given) {
  std::lock_guard lock(packageLock());
  if (closed_) return Err("repo is closed");
  json m;
  if (auto r = config::serialize::ReadConfigFile(configPath(), m); !r) return r;
  auto privKey = common::MapGetKV(m, "Identity.PrivKey");
  if (!privKey) return std::unexpected(privKey.error());

  json value = given;
  if (auto old = common::MapGetKV(m, key); old) {
    if (old->is_boolean() && !value.is_boolean()) return Err("wrong config type, expected bool");
    if (old->is_string() && !value.is_string()) return Err("wrong config type, expected string");
  } else if (value.is_string()) {
    value = convertText(value.get<std::string>());
  }

  if (auto r = common::MapSetKV(m, key, std::move(value)); !r) return r;
  if (auto r = common::MapSetKV(m, "Identity.PrivKey", *privKey); !r) return r;

  auto rec = config::FromMap(m);
  if (!rec) return std::unexpected(rec.error());
  if (auto d = CheckDatastoreConfig(path_, rec->Datastore); !d) return std::unexpected(d.error());

  // The file gets, in one write, what writing the map and then the record over it would leave:
  // the record's sections replace the map's, top-level keys the record lacks stay. A failed
  // write leaves both the file and the current record as they were.
  auto recMap = config::ToMap(*rec);
  if (!recMap) return std::unexpected(recMap.error());
  // The record's sections are moved over, not copied: recMap is not used again.
  for (auto& [k, v] : recMap->items()) m[k] = std::move(v);
  if (auto r = config::serialize::WriteConfigFile(configPath(), m, rename_); !r) return r;
  config_ = std::make_shared<config::Config>(std::move(*rec));
  return {};
}

Result<std::string> FSRepo::BackupConfig(const std::string& prefix) {
  auto data = platform::os::ReadWholeFile(configPath());
  if (!data) return std::unexpected(data.error());
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = path_ + "/config-" + prefix + std::to_string(rd());
    // The copy holds the private key: owner only.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(sysError("open", name, errno));
    }
    ::close(fd);
    if (auto w = writeFileMode(name, *data, 0600); !w) return std::unexpected(w.error());
    return name;
  }
  return Err(sysError("open", path_ + "/config-" + prefix, EEXIST));
}

// ---- Functions on a folder ----

Result<void> Init(const std::string& path, const config::Config& conf) {
  std::lock_guard lock(packageLock());
  if (isInitializedUnsynced(path)) return {};
  if (auto r = config::serialize::WriteConfigFile(path + "/config", conf); !r) return r;
  if (auto r = initSpec(path, conf.Datastore.Spec.get()); !r) return r;
  return migrations::RepoPath(path).WriteVersion(RepoVersion);
}

bool IsInitialized(const std::string& path) {
  std::lock_guard lock(packageLock());
  return isInitializedUnsynced(path);
}

Result<config::Config> ConfigAt(const std::string& path) {
  std::lock_guard lock(packageLock());
  return config::serialize::Load(path + "/config");
}

Result<multiaddr::Multiaddr> APIAddr(const std::string& path) {
  const std::string apiPath = Clean(path) + "/api";
  int fd = ::open(apiPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Err(ErrApiNotRunning());
    return Err(sysError("open", apiPath, errno));
  }
  constexpr size_t kMax = 2048;
  std::string buf(kMax, '\0');
  size_t got = 0;
  while (got < kMax) {
    ssize_t n = ::read(fd, buf.data() + got, kMax - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(sysError("read", apiPath, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == kMax) return Err("API file too large, must be <2048 bytes long: " + apiPath);
  buf.resize(got);
  return multiaddr::NewMultiaddr(trimSpace(buf));
}

Result<bool> LockedByOtherProcess(const std::string& path) {
  const std::string repoPath = Clean(path);
  const std::string lockPath = repoPath + "/repo.lock";
  if (!exists(lockPath)) return false;
  auto lf = platform::os::Lock(lockPath);
  if (lf) {
    (void)(*lf)->Unlock();
    return false;
  }
  const auto& e = lf.error();
  if (e.Codespace() == platform::os::kLockfileCodespace &&
      (e.Code() == platform::os::kLockHeldByOther || e.Code() == platform::os::kLockHeldByUs)) {
    Log()->Debugf("(true)<->Lock is held at {}", repoPath);
    return true;
  }
  return Err(lockFailure(lockPath, e));
}

Result<std::string> BestKnownPath() {
  std::string p = "~/.ipfs";
  if (const char* env = std::getenv("IPFS_PATH"); env != nullptr && *env != '\0') p = env;
  return ExpandHome(p);
}

Result<void> Writable(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Err(Error("mkdir " + path + ": " + ec.message()));
  const std::string probe = path + "/._check_writable";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err("'" + path + "' is not writable");
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace ipfs::repo::fsrepo
