// What the key store reads from outside: armoured key records, public keys and private keys
// (export files a user hands back), stored key and wallet records, and the JSON of a keyring
// item. Whatever decodes must encode again; anything else must fail as a value. The bcrypt
// step of private-key decryption is swapped for a cheap fixed secret so the fuzzer spends its
// time in the parsers, which are what this target is about.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/crypto/cryptoamino/codec.h"
#include "engine/crypto/xsalsa20symmetric/symmetric.h"
#include "framework/crypto/keys/account_manage.h"
#include "framework/crypto/keys/keybase_base.h"
#include "framework/crypto/keys/mintkey/mintkey.h"
#include "framework/crypto/keys/types.h"
#include "framework/keyring/keyring.h"
#include "platform/amino/amino.h"

namespace {

namespace keys = framework::crypto::keys;
namespace mintkey = framework::crypto::keys::mintkey;

platform::Result<engine::crypto::PrivKeyPtr> CheapDecrypt(platform::ByteView salt, platform::ByteView ct,
                                                          std::string_view) {
  if (salt.size() != 16) return platform::Err("salt len must be 16");
  platform::Bytes secret(32, 7);
  auto plain = engine::crypto::xsalsa20symmetric::DecryptSymmetric(ct, secret);
  if (!plain) return std::unexpected(plain.error());
  return engine::crypto::cryptoamino::PrivKeyFromBytes(*plain);
}

void Run(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::ByteView bz(data, size);

  if (auto info = mintkey::UnarmorInfoBytes(text)) (void)keys::UnmarshalInfo(*info);
  (void)mintkey::UnarmorPubKeyBytes(text);
  auto priv = mintkey::UnarmorDecryptPrivKey(text, "");
  if (priv.key && *priv.key) (void)(*priv.key)->Bytes();

  if (auto info = keys::UnmarshalInfo(bz)) {
    (void)(*info)->GetAddress();
    (void)keys::Bech32KeyOutput(**info);
    if (keys::MarshalInfo(*info).empty()) __builtin_trap();
  }
  keys::Account account;
  if (keys::CryptoCdc().UnmarshalBinaryLengthPrefixed(bz, account)) {
    (void)keys::Bech32KeyOutput(account);
    if (!keys::CryptoCdc().MarshalBinaryLengthPrefixed(account)) __builtin_trap();
  }
  if (auto item = framework::keyring::UnmarshalItem(text)) {
    if (!framework::keyring::UnmarshalItem(framework::keyring::MarshalItem(*item))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keys::InitCodec();
  mintkey::SetPrivKeyCipher(&mintkey::BcryptEncryptPrivKey, &CheapDecrypt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const platform::Panic&) {
  }
  return 0;
}
