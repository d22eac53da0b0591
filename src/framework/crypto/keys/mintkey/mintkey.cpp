#include "framework/crypto/keys/mintkey/mintkey.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "engine/crypto/armor/armor.h"
#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/xsalsa20symmetric/symmetric.h"
#include "framework/crypto/keys/keyerror/keyerror.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

namespace framework::crypto::keys::mintkey {
namespace {

namespace armor = engine::crypto::armor;
namespace sym = engine::crypto::xsalsa20symmetric;
using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;

std::atomic<EncryptFunc> gEncrypt{&BcryptEncryptPrivKey};
std::atomic<DecryptFunc> gDecrypt{&BcryptDecryptPrivKey};

Result<platform::crypto::Hash32> SecretOf(ByteView salt, std::string_view passphrase) {
  auto text = platform::crypto::bcrypt::Hash(platform::AsBytes(passphrase), salt, BcryptSecurityParameter);
  if (!text) {
    return Err("error generating bcrypt key from passphrase: " + text.error().Text());
  }
  auto key = platform::crypto::Sha256(platform::AsBytes(*text));
  std::fill(text->begin(), text->end(), '\0');
  return key;
}

std::string HeaderOr(const armor::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

}  // namespace

SealedPrivKey BcryptEncryptPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase) {
  SealedPrivKey out;
  out.salt = platform::crypto::RandomBytes(platform::crypto::bcrypt::SaltLen);
  auto secret = SecretOf(out.salt, passphrase);
  if (!secret) throw platform::ErrorPanic(secret.error());  // cannot happen: salt and cost are fixed
  Bytes plain = key.Bytes();
  out.ciphertext = sym::EncryptSymmetric(plain, *secret);
  std::fill(plain.begin(), plain.end(), 0);
  secret->fill(0);
  return out;
}

Result<engine::crypto::PrivKeyPtr> BcryptDecryptPrivKey(ByteView salt, ByteView ciphertext,
                                                        std::string_view passphrase) {
  auto secret = SecretOf(salt, passphrase);
  if (!secret) return std::unexpected(secret.error());
  auto plain = sym::DecryptSymmetric(ciphertext, *secret);
  secret->fill(0);
  if (!plain) {
    if (plain.error().Text() == "ciphertext decryption failed") {
      return std::unexpected(keyerror::NewErrWrongPassword());
    }
    return std::unexpected(plain.error());
  }
  auto key = engine::crypto::cryptoamino::PrivKeyFromBytes(*plain);
  std::fill(plain->begin(), plain->end(), 0);
  return key;
}

SealedPrivKey EncryptPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase) {
  return gEncrypt.load()(key, passphrase);
}

Result<engine::crypto::PrivKeyPtr> DecryptPrivKey(ByteView salt, ByteView ciphertext,
                                                  std::string_view passphrase) {
  return gDecrypt.load()(salt, ciphertext, passphrase);
}

std::pair<EncryptFunc, DecryptFunc> SetPrivKeyCipher(EncryptFunc enc, DecryptFunc dec) {
  return {gEncrypt.exchange(enc), gDecrypt.exchange(dec)};
}

std::string EncryptArmorPrivKey(const engine::crypto::PrivKey& key, std::string_view passphrase,
                                std::string_view algo) {
  SealedPrivKey sealed = EncryptPrivKey(key, passphrase);
  armor::Headers headers{{"kdf", "bcrypt"}, {"salt", platform::encoding::HexEncodeUpper(sealed.salt)}};
  if (!algo.empty()) headers["type"] = std::string(algo);
  return armor::EncodeArmor(BlockTypePrivKey, headers, sealed.ciphertext);
}

UnarmoredPrivKey UnarmorDecryptPrivKey(std::string_view text, std::string_view passphrase) {
  auto block = armor::DecodeArmor(text);
  if (!block) return {std::unexpected(block.error()), ""};
  if (block->blockType != BlockTypePrivKey) {
    return {Err(fmt::format("unrecognized armor type: {}", block->blockType)), ""};
  }
  std::string kdf = HeaderOr(block->headers, "kdf");
  if (kdf != "bcrypt") return {Err(fmt::format("unrecognized KDF type: {}", kdf)), ""};
  std::string saltText = HeaderOr(block->headers, "salt");
  if (saltText.empty()) return {Err("missing salt bytes"), ""};
  auto salt = platform::encoding::HexDecode(saltText);
  if (!salt) return {Err(fmt::format("error decoding salt: {}", salt.error().Text())), ""};
  std::string algo = HeaderOr(block->headers, "type");
  if (algo.empty()) algo = DefaultAlgo;
  return {DecryptPrivKey(*salt, block->data, passphrase), algo};
}

std::string ArmorInfoBytes(ByteView bz) {
  return armor::EncodeArmor(BlockTypeKeyInfo, {{"type", "Info"}, {"version", "0.0.0"}}, bz);
}

Result<Bytes> UnarmorInfoBytes(std::string_view text) {
  auto block = armor::DecodeArmor(text);
  if (!block) return std::unexpected(block.error());
  if (block->blockType != BlockTypeKeyInfo) {
    return Err(fmt::format("unrecognized armor type \"{}\", expected: \"{}\"", block->blockType,
                           BlockTypeKeyInfo));
  }
  std::string version = HeaderOr(block->headers, "version");
  if (version != "0.0.0") return Err(fmt::format("unrecognized version: {}", version));
  return std::move(block->data);
}

std::string ArmorPubKeyBytes(ByteView bz, std::string_view algo) {
  armor::Headers headers{{"version", "0.0.1"}};
  if (!algo.empty()) headers["type"] = std::string(algo);
  return armor::EncodeArmor(BlockTypePubKey, headers, bz);
}

Result<std::pair<Bytes, std::string>> UnarmorPubKeyBytes(std::string_view text) {
  // The block type is checked, but the version decides first whether any data comes back.
  auto block = armor::DecodeArmor(text);
  armor::Armored empty;
  const armor::Armored& b = block ? *block : empty;
  std::optional<platform::Error> typeErr;
  if (!block) {
    typeErr = block.error();
  } else if (b.blockType != BlockTypePubKey) {
    typeErr = platform::Error(fmt::format("unrecognized armor type \"{}\", expected: \"{}\"",
                                          b.blockType, BlockTypePubKey));
  }
  std::string version = HeaderOr(b.headers, "version");
  std::string algo;
  if (version == "0.0.0") {
    algo = DefaultAlgo;
  } else if (version == "0.0.1") {
    algo = HeaderOr(b.headers, "type");
    if (algo.empty()) algo = DefaultAlgo;
  } else {
    return Err(fmt::format("unrecognized version: {}", version));
  }
  if (typeErr) return std::unexpected(*typeErr);
  return std::make_pair(b.data, algo);
}

}  // namespace framework::crypto::keys::mintkey
