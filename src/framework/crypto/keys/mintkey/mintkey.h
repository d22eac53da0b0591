// Keys leaving and entering the key store: the passphrase encryption of a private key (bcrypt
// cost 12 over a fresh 16-byte salt; SHA-256 of the 60-character bcrypt text keys a secret box
// over the key's bare Amino bytes) and the three armoured block kinds ("ZULN KEY INFO",
// "ZULN PUBLIC KEY", "ZULN PRIVATE KEY").
//
// Stateless apart from the process-wide cipher pair behind EncryptPrivKey and DecryptPrivKey,
// which SetPrivKeyCipher may replace (benchmarks measure the store without the bcrypt cost
// that way); replace it only while no other thread uses keys. Otherwise any thread, any time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/crypto/crypto.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace framework::crypto::keys::mintkey {

inline constexpr int BcryptSecurityParameter = 12;
inline constexpr const char* BlockTypePrivKey = "ZULN PRIVATE KEY";
inline constexpr const char* BlockTypeKeyInfo = "ZULN KEY INFO";
inline constexpr const char* BlockTypePubKey = "ZULN PUBLIC KEY";
inline constexpr const char* DefaultAlgo = "secp256k1";

struct SealedPrivKey {
  platform::Bytes salt;        // 16 bytes
  platform::Bytes ciphertext;  // nonce, then the secret box: 40 bytes more than the key's bytes
};

using EncryptFunc = SealedPrivKey (*)(const engine::crypto::PrivKey& key, std::string_view passphrase);
using DecryptFunc = platform::Result<engine::crypto::PrivKeyPtr> (*)(platform::ByteView salt,
                                                                     platform::ByteView ciphertext,
                                                                     std::string_view passphrase);

// Through the process-wide cipher pair (the bcrypt one unless replaced).
SealedPrivKey EncryptPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase);
// Fails "error generating bcrypt key from passphrase: salt len must be 16" for another salt
// length, "ciphertext is too short" for 40 bytes or fewer, the wrong-password error (code 2)
// when the box does not open, or the key decoder's error.
platform::Result<engine::crypto::PrivKeyPtr> DecryptPrivKey(platform::ByteView salt,
                                                            platform::ByteView ciphertext,
                                                            std::string_view passphrase);

// The bcrypt pair that EncryptPrivKey and DecryptPrivKey start with.
SealedPrivKey BcryptEncryptPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase);
platform::Result<engine::crypto::PrivKeyPtr> BcryptDecryptPrivKey(platform::ByteView salt,
                                                                  platform::ByteView ciphertext,
                                                                  std::string_view passphrase);
// Replaces the pair; returns the previous one.
std::pair<EncryptFunc, DecryptFunc> SetPrivKeyCipher(EncryptFunc enc, DecryptFunc dec);

// The "ZULN PRIVATE KEY" armour: headers "kdf" = "bcrypt", "salt" in upper-case hexadecimal and
// "type" = `algo` when not empty.
std::string EncryptArmorPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase,
                                std::string_view algo);

struct UnarmoredPrivKey {
  platform::Result<engine::crypto::PrivKeyPtr> key;
  // The "type" header, "secp256k1" when absent or empty; set also when only decryption failed.
  std::string algo;
};
UnarmoredPrivKey UnarmorDecryptPrivKey(std::string_view armor, std::string_view passphrase);

// The "ZULN KEY INFO" armour of a stored key record (headers "type" "Info", "version" "0.0.0")
// and its reading.
std::string ArmorInfoBytes(platform::ByteView bz);
platform::Result<platform::Bytes> UnarmorInfoBytes(std::string_view armor);

// The "ZULN PUBLIC KEY" armour (header "version" "0.0.1", "type" = `algo` when not empty) and
// its reading: the key bytes and the algorithm, or the first error met.
std::string ArmorPubKeyBytes(platform::ByteView bz, std::string_view algo);
platform::Result<std::pair<platform::Bytes, std::string>> UnarmorPubKeyBytes(std::string_view armor);

}  // namespace framework::crypto::keys::mintkey
