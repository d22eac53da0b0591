// The keyring: a flat store of named items (a name and a byte string) behind one interface,
// opened by backend name. This system implements the "file" backend: one file per item in a
// folder, each the JWE compact form (PBES2-HS256+A128KW, A256GCM) of the item's JSON, sealed
// under the store's passphrase, which no operation sets (so it is always empty: the secrets in
// the items carry their own encryption).
//
// Item keys name files directly inside the folder, so every operation refuses a key that is
// empty, "." or "..", or holds a slash, a backslash or a NUL byte; nothing is read or written
// outside the folder.
//
// Writes go to a temporary file in the folder that is synced and then renamed over the item, so
// a reader sees the old item or the new one, never a torn file. Callers that check and then
// write (does the name exist? then create it) hold `WriteLock()` of the store around both
// steps: it is one mutex per folder for the whole process, shared by every store object opened
// over that folder. Otherwise the stores hold no cache and any thread may call them; several
// stores over one folder see each other's writes at once.
//
// The opener table is filled once at start by RegisterBackends (before other threads run) and
// only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace framework::keyring {

struct Item {
  std::string Key;
  platform::Bytes Data;
  std::string Label;
  std::string Description;
  bool KeychainNotTrustApplication = false;
  bool KeychainNotSynchronizable = false;
};

// The item's JSON text: members "Key", "Data" (standard Base64), "Label", "Description",
// "KeychainNotTrustApplication", "KeychainNotSynchronizable", in this order.
std::string MarshalItem(const Item& item);
// Reads that JSON (member names matched without regard to case, unknown members skipped).
platform::Result<Item> UnmarshalItem(std::string_view json);

struct Metadata {
  std::optional<Item> item;
  std::chrono::system_clock::time_point ModificationTime;
};

using PromptFunc = std::function<platform::Result<std::string>(const std::string& prompt)>;

using BackendType = std::string;
inline constexpr const char* WinCredBackend = "wincred";
inline constexpr const char* KeychainBackend = "keychain";
inline constexpr const char* SecretServiceBackend = "secret-service";
inline constexpr const char* KWalletBackend = "kwallet";
inline constexpr const char* PassBackend = "pass";
inline constexpr const char* FileBackend = "file";

struct Config {
  // The backends to try, in order; unset means AvailableBackends().
  std::optional<std::vector<BackendType>> AllowedBackends;
  std::string ServiceName;
  std::string KeychainName;
  bool KeychainTrustApplication = false;
  bool KeychainSynchronizable = false;
  bool KeychainAccessibleWhenUnlocked = false;
  PromptFunc KeychainPasswordFunc;
  PromptFunc FilePasswordFunc;
  std::string FileDir;
  std::string KWalletAppID;
  std::string KWalletFolder;
  std::string LibSecretCollectionName;
  std::string PassDir;
  std::string PassCmd;
  std::string PassPrefix;
  std::string WinCredPrefix;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual platform::Result<Item> Get(const std::string& key) = 0;
  virtual platform::Result<Metadata> GetMetadata(const std::string& key) = 0;
  // Every entry name, in ascending byte order.
  virtual platform::Result<std::vector<std::string>> Keys() = 0;
  virtual platform::Result<void> Remove(const std::string& key) = 0;
  virtual platform::Result<void> Set(const Item& item) = 0;
  // The lock that callers hold around a check and the write that depends on it.
  virtual platform::concurrency::Mutex& WriteLock() = 0;
};

// "The specified item could not be found in the keyring".
platform::Error ErrKeyNotFound();
// "Specified keyring backend not available".
platform::Error ErrNoAvailImpl();
// "The keyring backend requires credentials for metadata access".
platform::Error ErrMetadataNeedsCredentials();
bool IsErrKeyNotFound(const platform::Error& e);

// Registers the openers of this system's backends ("file"). Later calls do nothing.
void RegisterBackends();

// The backends of the preference order that have an opener, in that order.
std::vector<BackendType> AvailableBackends();

// Tries the allowed backends in order and returns the first store that opens; ErrNoAvailImpl
// when none does.
platform::Result<std::shared_ptr<Keyring>> Open(const Config& cfg);

// Diagnostics: when on, "[keyring] " lines go to standard error. Off by default.
void SetDebug(bool on);

}  // namespace framework::keyring

namespace framework::keyring {

// Writes `data` to the file `name` in the folder `dir` through a temporary file in the same
// folder that is synced, given `mode` and renamed over the target; the folder is synced after.
// A failure leaves the old file (if any) as it was.
platform::Result<void> WriteFileAtomic(const std::string& dir, const std::string& name,
                                       platform::ByteView data, unsigned mode);

// Refuses a name that cannot be a plain file name inside a folder: empty, ".", "..", or holding
// "/", "\" or a NUL byte.
platform::Result<void> CheckItemName(std::string_view name);

}  // namespace framework::keyring
