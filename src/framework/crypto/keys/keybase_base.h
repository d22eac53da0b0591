// The part of key handling that does not depend on where keys are stored: BIP-39 mnemonics to
// secp256k1 keys along a BIP-44 path, new mnemonics, the records of the four key kinds handed
// to a writer, signing with a hardware-wallet key or by the operator, and the display records
// with bech32 texts. Stateless apart from the options; any thread.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/crypto/keys/types.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace framework::crypto::keys {

using KeygenFunc = platform::Result<engine::crypto::PrivKeyPtr> (*)(platform::ByteView bz, const std::string& algo);
using DeriveKeyFunc = platform::Result<platform::Bytes> (*)(const std::string& mnemonic, const std::string& bip39Passphrase,
                                                            const std::string& hdPath, const std::string& algo);

// A secp256k1 key of the first 32 bytes given (fewer are filled up with zero bytes);
// ErrUnsupportedSigningAlgo for another algorithm.
platform::Result<engine::crypto::PrivKeyPtr> StdPrivKeyGen(platform::ByteView bz, const std::string& algo);
// "secp256k1" goes to SecpDeriveKey; another algorithm gives ErrUnsupportedSigningAlgo.
platform::Result<platform::Bytes> StdDeriveKey(const std::string& mnemonic, const std::string& bip39Passphrase,
                                               const std::string& hdPath, const std::string& algo);
// The BIP-39 seed (the mnemonic checked), the BIP-32 master, then the path (empty: the master).
platform::Result<platform::Bytes> SecpDeriveKey(const std::string& mnemonic, const std::string& bip39Passphrase,
                                                const std::string& hdPath);

struct kbOptions {
  KeygenFunc keygenFunc = &StdPrivKeyGen;
  DeriveKeyFunc deriveFunc = &StdDeriveKey;
  std::vector<SigningAlgo> supportedAlgos{Secp256k1};
  std::vector<SigningAlgo> supportedAlgosLedger{Secp256k1};
};

// What a key base offers to store records.
class InfoWriter {
 public:
  virtual ~InfoWriter() = default;
  virtual platform::Result<InfoPtr> writeInfo(const std::string& name, const InfoPtr& info) = 0;
};
class KeyWriter : public InfoWriter {
 public:
  virtual platform::Result<InfoPtr> writeLocalKey(const std::string& name, const engine::crypto::PrivKey& key,
                                                  const std::string& passphrase, const std::string& algo) = 0;
};

bool IsSupportedAlgorithm(const std::vector<SigningAlgo>& supported, const std::string& algo);

class baseKeybase {
 public:
  explicit baseKeybase(kbOptions options = {}) : options_(std::move(options)) {}

  platform::Result<engine::crypto::PrivKeyPtr> CreatePrivKey(const std::string& mnemonic, const std::string& bip39Passphrase,
                                                             const std::string& hdPath, const std::string& algo) const;
  // With an empty encryption passphrase only an offline record is written (the private key is
  // then kept nowhere).
  platform::Result<InfoPtr> CreateAccount(KeyWriter& w, const std::string& name, const std::string& mnemonic,
                                          const std::string& bip39Passphrase, const std::string& encryptPassphrase,
                                          const std::string& hdPath, const std::string& algo) const;
  // A new 24-word mnemonic and the account made from it (the mnemonic only on success).
  platform::Result<std::pair<InfoPtr, std::string>> CreateMnemonic(KeyWriter& w, const std::string& name,
                                                                    Language language, const std::string& passphrase,
                                                                    const std::string& algo) const;
  platform::Result<InfoPtr> CreateLedger(InfoWriter& w, const std::string& name, const std::string& algo,
                                         const std::string& hrp, uint32_t account, uint32_t index) const;
  platform::Result<InfoPtr> writeOfflineKey(InfoWriter& w, const std::string& name, const engine::crypto::PubKeyPtr& pub,
                                            const std::string& algo) const;
  platform::Result<InfoPtr> writeMultisigKey(InfoWriter& w, const std::string& name, const engine::crypto::PubKeyPtr& pub) const;

  const std::vector<SigningAlgo>& SupportedAlgos() const { return options_.supportedAlgos; }
  const std::vector<SigningAlgo>& SupportedAlgosLedger() const { return options_.supportedAlgosLedger; }

 private:
  kbOptions options_;
};

using SignResult = std::pair<platform::Bytes, engine::crypto::PubKeyPtr>;

// Signs with the device of a hardware-wallet record (fails in this build: no device support).
platform::Result<SignResult> SignWithLedger(const Info& info, platform::ByteView msg);
// Shows the message on `err` and reads an Amino length-prefixed signature, one line of `in`.
platform::Result<SignResult> DecodeSignature(const Info& info, platform::ByteView msg, std::istream& in = std::cin,
                                             std::ostream& err = std::cerr);

struct multisigPubKeyOutput {
  std::string Address;
  std::string PubKey;
  uint64_t Weight = 0;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.multisigPubKeyOutput", a::Field(1, "address", &multisigPubKeyOutput::Address),
                     a::Field(2, "pubkey", &multisigPubKeyOutput::PubKey),
                     a::Field(3, "weight", &multisigPubKeyOutput::Weight));
  }
};

struct KeyOutput {
  std::string Name;
  std::string Type;
  std::string Address;
  std::string PubKey;
  std::string Mnemonic;
  uint64_t Threshold = 0;
  std::vector<multisigPubKeyOutput> PubKeys;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("keys.KeyOutput", a::Field(1, "name", &KeyOutput::Name), a::Field(2, "type", &KeyOutput::Type),
                     a::Field(3, "address", &KeyOutput::Address), a::Field(4, "pubkey", &KeyOutput::PubKey),
                     a::Field(5, "mnemonic", &KeyOutput::Mnemonic).OmitEmpty(),
                     a::Field(6, "threshold", &KeyOutput::Threshold).OmitEmpty(),
                     a::Field(7, "pubkeys", &KeyOutput::PubKeys).OmitEmpty());
  }
};

platform::Result<KeyOutput> Bech32KeyOutput(const Info& info);
platform::Result<std::vector<KeyOutput>> Bech32KeysOutput(const std::vector<InfoPtr>& infos);

}  // namespace framework::crypto::keys
