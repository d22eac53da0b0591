// The cipher of stored passwords: AES-256-GCM under a random key kept in the data folder. The
// text form is standard Base64 of the 12-byte nonce, the ciphertext and the 16-byte tag; every
// message gets a fresh random nonce. A `Crypt` is immutable once opened and may be used from any
// thread. The key never leaves the object (no accessor, no log line).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace client::util::aes {

class Crypt {
 public:
  // Loads the key file "crypt.key" of `data_dir`, creating it (mode 0600, 32 random bytes) when
  // it does not exist. A key file of another size is refused rather than replaced, since the
  // passwords stored under it would be lost.
  static platform::Result<Crypt> Open(const std::string& data_dir);

  platform::Result<std::string> Encrypt(platform::ByteView plain) const;
  // Refuses text that is not Base64, too short, or fails authentication.
  platform::Result<platform::Bytes> Decrypt(std::string_view text) const;

 private:
  explicit Crypt(const std::array<uint8_t, 32>& key) : key_(key) {}
  std::array<uint8_t, 32> key_;
};

}  // namespace client::util::aes
