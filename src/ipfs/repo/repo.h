// The repository interface: how every part of the IPFS node reaches its stored state (the
// configuration record, the root datastore, the keystore, the file store's file manager, the
// private-network key, the storage usage and the running API's address).
//
// Two implementations: the on-disk repository, and `Mock`, an in-memory one that node
// construction makes when it is given none. `OnlyOne` lets every opener of one repository in
// the process share a single open instance, counted by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ipfs/config/config.h"
#include "ipfs/keystore/keystore.h"
#include "multiaddr/multiaddr.h"
#include "platform/bytes.h"
#include "platform/datastore/datastore.h"
#include "platform/error.h"

namespace platform::filestore {
class FileManager;
}

namespace ipfs::repo {

using platform::Error;
using platform::Result;

// "api not running"
const Error& ErrApiNotRunning();
// "TODO: mock repo": what the in-memory repository answers for operations that need files.
const Error& ErrMockRepo();

class Repo {
 public:
  virtual ~Repo() = default;

  // The configuration record. Implementations may hand out their own record (not a copy):
  // callers do not change it while others read it.
  virtual Result<std::shared_ptr<config::Config>> Config() = 0;
  virtual Result<void> SetConfig(const config::Config& c) = 0;
  // Keeps a copy of the configuration file; the copy's file name.
  virtual Result<std::string> BackupConfig(const std::string& prefix) = 0;
  // One setting by its dotted path ("Datastore.StorageMax").
  virtual Result<void> SetConfigKey(const std::string& key, const nlohmann::ordered_json& value) = 0;
  virtual Result<nlohmann::ordered_json> GetConfigKey(const std::string& key) = 0;

  virtual std::shared_ptr<platform::datastore::Datastore> Datastore() = 0;
  virtual Result<uint64_t> GetStorageUsage() = 0;
  // May be null (the in-memory repository of node construction has none).
  virtual std::shared_ptr<keystore::Keystore> Keystore() = 0;
  virtual std::shared_ptr<platform::filestore::FileManager> FileManager() = 0;
  virtual Result<void> SetAPIAddr(const multiaddr::Multiaddr& addr) = 0;
  // The private-network key; none means the public network.
  virtual Result<std::optional<platform::Bytes>> SwarmKey() = 0;

  virtual Result<void> Close() = 0;
};

// The in-memory repository.
class Mock final : public Repo {
 public:
  Mock(config::Config c, std::shared_ptr<platform::datastore::Datastore> d,
       std::shared_ptr<keystore::Keystore> k = nullptr,
       std::shared_ptr<platform::filestore::FileManager> f = nullptr);

  // The held record itself.
  Result<std::shared_ptr<config::Config>> Config() override { return C; }
  Result<void> SetConfig(const config::Config& c) override;
  Result<std::string> BackupConfig(const std::string&) override;
  Result<void> SetConfigKey(const std::string&, const nlohmann::ordered_json&) override;
  Result<nlohmann::ordered_json> GetConfigKey(const std::string&) override;
  std::shared_ptr<platform::datastore::Datastore> Datastore() override { return D; }
  Result<uint64_t> GetStorageUsage() override { return uint64_t{0}; }
  std::shared_ptr<keystore::Keystore> Keystore() override { return K; }
  std::shared_ptr<platform::filestore::FileManager> FileManager() override { return F; }
  Result<void> SetAPIAddr(const multiaddr::Multiaddr&) override;
  Result<std::optional<platform::Bytes>> SwarmKey() override { return std::nullopt; }
  // Closes the datastore.
  Result<void> Close() override { return D->Close(); }

  std::shared_ptr<config::Config> C;
  std::shared_ptr<platform::datastore::Datastore> D;
  std::shared_ptr<keystore::Keystore> K;
  std::shared_ptr<platform::filestore::FileManager> F;
};

// Shares one open repository among all openers of the same key. The repository is opened by
// the first Open of its key and closed by the Close that ends the last user; a later Open
// opens it anew. Open and Close of every key are serialised by one mutex, under which the open
// function and the final close run (so the open function must not call Open of the same
// OnlyOne). The OnlyOne must outlive the repositories it hands out.
class OnlyOne {
 public:
  using OpenFunc = std::function<Result<std::shared_ptr<Repo>>()>;
  // The shared repository of `key`; each result is to be closed exactly once. A failed open
  // leaves nothing behind.
  Result<std::shared_ptr<Repo>> Open(const std::string& key, const OpenFunc& open);

 private:
  class ref;
  Result<void> CloseRef(ref& r);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ref>> active_;  // guarded by mu_
};

}  // namespace ipfs::repo
