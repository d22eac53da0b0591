// The on-disk repository of the IPFS node: a folder holding the configuration file "config",
// the datastore's layout "datastore_spec", the layout version "version", the lock "repo.lock",
// the keystore, the datastore's own folders and, while the daemon's API listens, "api" with the
// API's address.
//
// Open gives one shared instance per path text in the process (counted by reference; the last
// Close closes it). An open repository holds "repo.lock" until it is closed, which keeps every
// other process, and every other spelling of the same folder in this process, out.
//
// One process-wide mutex ("packageLock") serialises opening, closing, Init and every read or
// change of the configuration; it is always taken after the shared-open registry's mutex. The
// configuration record handed out by Config is never changed in place: a change writes the file
// first (a new file, synced, renamed over the old one) and only then replaces the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ipfs/config/config.h"
#include "ipfs/config/serialize/serialize.h"
#include "ipfs/repo/repo.h"
#include "multiaddr/multiaddr.h"
#include "platform/datastore/config.h"
#include "platform/os/lockfile.h"

namespace ipfs::repo::fsrepo {

using platform::Error;
using platform::Result;

// The one layout version this build opens and writes.
inline constexpr int RepoVersion = 7;
// The node software's name: the legacy repository folder is "~/." followed by it.
inline constexpr const char* kAgentName = "zuln";
inline constexpr const char* kMigrationGuide = "README.md, section \"IPFS repository versions\"";

const Error& ErrNoVersion();
const Error& ErrOldRepo();
// "ipfs repo needs migration"
const Error& ErrNeedMigration();
// The text for a repository newer than this build.
std::string programTooLowMessage(int ours, int theirs);
// "no IPFS repo found in %s.\nplease run: 'ipfs init'"
Error NoRepoError(const std::string& path);

// The datastore types the repository can create: "mount", "mem", "log" and "measure" from the
// start, the disk stores once the plugin loader has injected them. Filled before the first
// repository is opened, only read afterwards.
platform::datastore::SpecRegistry& Datastores();

class FSRepo final : public Repo {
 public:
  ~FSRepo() override;

  // "cannot access config, repo not open" once closed.
  Result<std::shared_ptr<config::Config>> Config() override;
  // Writes the record's sections over the file's (top-level keys the record lacks stay), then
  // makes it the current record. Works on a closed repository too.
  Result<void> SetConfig(const config::Config& c) override;
  // Copies "config" to a new "config-<prefix><number>" in the folder; the copy's path.
  Result<std::string> BackupConfig(const std::string& prefix) override;
  // Sets one dotted key of the file, keeping "Identity.PrivKey", checked against the record
  // before anything is written; the file is written once, and the record replaced after it.
  // Errors: "repo is closed", "wrong config type, expected %T", "failure to decode config: %s",
  // the dotted-key errors.
  Result<void> SetConfigKey(const std::string& key, const nlohmann::ordered_json& value) override;
  // The value in the file (not the record). "repo is closed" once closed.
  Result<nlohmann::ordered_json> GetConfigKey(const std::string& key) override;

  std::shared_ptr<platform::datastore::Datastore> Datastore() override;
  Result<uint64_t> GetStorageUsage() override;
  std::shared_ptr<keystore::Keystore> Keystore() override { return keystore_; }
  std::shared_ptr<platform::filestore::FileManager> FileManager() override { return filemgr_; }
  // Writes the address's text to "api" (no line end).
  Result<void> SetAPIAddr(const multiaddr::Multiaddr& addr) override;
  Result<std::optional<platform::Bytes>> SwarmKey() override;
  // Removes "api", closes the datastore, releases the lock. "repo is closed" the second time;
  // a datastore that fails to close leaves the repository open and locked.
  Result<void> Close() override;

  const std::string& Path() const { return path_; }

  // Replaces rename(2) in configuration writes (tests make it fail).
  void SetRenameForTest(config::serialize::RenameFunc f) { rename_ = f; }

 private:
  friend Result<std::shared_ptr<FSRepo>> open(const std::string& path);
  FSRepo() = default;

  Result<void> setConfigUnsynced(const config::Config& c);
  Result<void> openDatastore();
  Result<std::string> readSpec() const;
  std::string configPath() const { return path_ + "/config"; }

  bool closed_ = false;
  std::string path_;
  std::unique_ptr<platform::os::LockFile> lockfile_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<platform::datastore::Datastore> ds_;
  std::shared_ptr<keystore::Keystore> keystore_;
  std::shared_ptr<platform::filestore::FileManager> filemgr_;
  config::serialize::RenameFunc rename_ = nullptr;
};

// Opens the repository at `path`, or shares the instance already open under the same text.
Result<std::shared_ptr<Repo>> Open(const std::string& path);
// Opens a new instance without the shared-open registry (Open's own step).
Result<std::shared_ptr<FSRepo>> open(const std::string& path);

// Writes "config", "datastore_spec" and "version" into `path`, unless "config" is there already
// (then nothing is done).
Result<void> Init(const std::string& path, const config::Config& conf);
bool IsInitialized(const std::string& path);
// The configuration in `path` without opening the repository.
Result<config::Config> ConfigAt(const std::string& path);
// The address in "api". Errors: "api not running", "API file too large, must be <2048 bytes
// long: %s", the parse error.
Result<multiaddr::Multiaddr> APIAddr(const std::string& path);
// Whether another holder has the repository's lock (this process under another spelling
// counts).
Result<bool> LockedByOtherProcess(const std::string& path);
// $IPFS_PATH, else "~/.ipfs", with the home folder expanded.
Result<std::string> BestKnownPath();
// Makes the folder (and parents) and checks that a file can be made in it:
// "'%s' is not writable".
Result<void> Writable(const std::string& path);

// Writes the disk spec of `spec` to "datastore_spec" (0600) unless that file exists.
Result<void> initSpec(const std::string& path, const nlohmann::ordered_json& spec);

// A path with repeated separators, "." and ".." resolved, no trailing separator; "." for empty.
std::string Clean(const std::string& path);
// A leading "~" replaced by the home folder.
Result<std::string> ExpandHome(const std::string& path);

}  // namespace ipfs::repo::fsrepo
