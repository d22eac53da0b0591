// The keystore: the node's named private keys (those under which names are published, besides
// the node's own identity key), one file per key directly inside the keystore folder, holding
// the key's libp2p marshalled form. Key names are file names: never empty, never with a path
// separator ("/" or "\") or a NUL, never longer than 255 bytes, never starting with ".". Nothing is kept in memory but the folder.
//
// The folder is owner-only (0700) and so are the key files. A key file is written to a hidden
// temporary file, synced, and then linked under its name, which fails when the name exists:
// of two writers of one name exactly one wins, a stored key is never replaced, and a crash
// never leaves a half-written key under a name.
//
// Operations meet only in the file system; any thread may call them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/crypto/key.h"
#include "platform/error.h"

namespace ipfs::keystore {

using platform::Error;
using platform::Result;
using PrivKeyPtr = p2p::core::crypto::PrivKeyPtr;

// "no key by the given name was found"
const Error& ErrNoSuchKey();
// "key by that name already exists, refusing to overwrite"
const Error& ErrKeyExists();

class Keystore {
 public:
  virtual ~Keystore() = default;
  // Whether a key of that name is stored (false without error when no such file exists).
  virtual Result<bool> Has(const std::string& name) = 0;
  // Stores a new key; ErrKeyExists when the name is taken.
  virtual Result<void> Put(const std::string& name, const PrivKeyPtr& key) = 0;
  // ErrNoSuchKey when absent.
  virtual Result<PrivKeyPtr> Get(const std::string& name) = 0;
  // Removing an absent key fails with the file system's not-exist error.
  virtual Result<void> Delete(const std::string& name) = 0;
  // The valid names in the folder, in the order the file system gives them; others are logged
  // ("Ignoring the invalid keyfile: %s") and left out.
  virtual Result<std::vector<std::string>> List() = 0;
};

// The name rules in order: "key names must be at least one character", "key names may not
// contain NUL characters", "key names may be at most 255 bytes long", "key names may not contain
// slashes", "key names may not begin with a period". Has applies the NUL and length rules before
// it looks at the folder, the others after.
Result<void> validateName(std::string_view name);

class FSKeystore final : public Keystore {
 public:
  // Creates the folder (0700) when it does not exist; an existing one is used unchanged.
  static Result<std::shared_ptr<FSKeystore>> NewFSKeystore(const std::string& dir);

  Result<bool> Has(const std::string& name) override;
  Result<void> Put(const std::string& name, const PrivKeyPtr& key) override;
  Result<PrivKeyPtr> Get(const std::string& name) override;
  Result<void> Delete(const std::string& name) override;
  Result<std::vector<std::string>> List() override;

  const std::string& dir() const { return dir_; }

 private:
  explicit FSKeystore(std::string dir) : dir_(std::move(dir)) {}
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace ipfs::keystore
