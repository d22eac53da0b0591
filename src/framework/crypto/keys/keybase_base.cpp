#include "framework/crypto/keys/keybase_base.h"

#include <algorithm>

#include "engine/crypto/multisig/threshold_pubkey.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "framework/crypto/ledger_secp256k1.h"
#include "framework/types/address.h"
#include "framework/types/config.h"
#include "platform/amino/amino.h"
#include "platform/crypto/bip39.h"

namespace framework::crypto::keys {

using platform::Bytes;
using platform::Err;
using platform::Result;

Result<engine::crypto::PrivKeyPtr> StdPrivKeyGen(platform::ByteView bz, const std::string& algo) {
  if (algo != Secp256k1) return Err(ErrUnsupportedSigningAlgo());
  std::array<uint8_t, 32> k{};
  std::copy_n(bz.begin(), std::min<size_t>(bz.size(), 32), k.begin());
  auto key = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
  k.fill(0);
  return engine::crypto::PrivKeyPtr(std::move(key));
}

Result<Bytes> SecpDeriveKey(const std::string& mnemonic, const std::string& bip39Passphrase, const std::string& hdPath) {
  auto seed = platform::crypto::bip39::NewSeedWithErrorChecking(mnemonic, bip39Passphrase);
  if (!seed) return std::unexpected(seed.error());
  auto master = hd::ComputeMastersFromSeed(*seed);
  std::fill(seed->begin(), seed->end(), 0);
  if (hdPath.empty()) return Bytes(master.key.begin(), master.key.end());
  auto derived = hd::DerivePrivateKeyForPath(master.key, master.chainCode, hdPath);
  master.key.fill(0);
  if (!derived) return std::unexpected(derived.error());
  return Bytes(derived->begin(), derived->end());
}

Result<Bytes> StdDeriveKey(const std::string& mnemonic, const std::string& bip39Passphrase, const std::string& hdPath,
                           const std::string& algo) {
  if (algo != Secp256k1) return Err(ErrUnsupportedSigningAlgo());
  return SecpDeriveKey(mnemonic, bip39Passphrase, hdPath);
}

bool IsSupportedAlgorithm(const std::vector<SigningAlgo>& supported, const std::string& algo) {
  return std::find(supported.begin(), supported.end(), algo) != supported.end();
}

Result<engine::crypto::PrivKeyPtr> baseKeybase::CreatePrivKey(const std::string& mnemonic,
                                                              const std::string& bip39Passphrase,
                                                              const std::string& hdPath,
                                                              const std::string& algo) const {
  auto derived = options_.deriveFunc(mnemonic, bip39Passphrase, hdPath, algo);
  if (!derived) return std::unexpected(derived.error());
  auto key = options_.keygenFunc(*derived, algo);
  std::fill(derived->begin(), derived->end(), 0);
  return key;
}

Result<InfoPtr> baseKeybase::CreateAccount(KeyWriter& w, const std::string& name, const std::string& mnemonic,
                                           const std::string& bip39Passphrase, const std::string& encryptPassphrase,
                                           const std::string& hdPath, const std::string& algo) const {
  auto key = CreatePrivKey(mnemonic, bip39Passphrase, hdPath, algo);
  if (!key) return std::unexpected(key.error());
  if (!encryptPassphrase.empty()) return w.writeLocalKey(name, **key, encryptPassphrase, algo);
  return writeOfflineKey(w, name, (*key)->PubKey(), algo);
}

Result<std::pair<InfoPtr, std::string>> baseKeybase::CreateMnemonic(KeyWriter& w, const std::string& name,
                                                                    Language language, const std::string& passphrase,
                                                                    const std::string& algo) const {
  if (language != Language::English) return Err(ErrUnsupportedLanguage());
  if (!IsSupportedAlgorithm(options_.supportedAlgos, algo)) return Err(ErrUnsupportedSigningAlgo());
  auto entropy = platform::crypto::bip39::NewEntropy(256);
  if (!entropy) return std::unexpected(entropy.error());
  auto mnemonic = platform::crypto::bip39::NewMnemonic(*entropy);
  std::fill(entropy->begin(), entropy->end(), 0);
  if (!mnemonic) return std::unexpected(mnemonic.error());
  auto info = CreateAccount(w, name, *mnemonic, "", passphrase, types::GetConfig().GetFullFundraiserPath(), algo);
  if (!info) return std::unexpected(info.error());
  return std::make_pair(*info, std::move(*mnemonic));
}

Result<InfoPtr> baseKeybase::CreateLedger(InfoWriter& w, const std::string& name, const std::string& algo,
                                          const std::string& hrp, uint32_t account, uint32_t index) const {
  if (!IsSupportedAlgorithm(options_.supportedAlgosLedger, algo)) return Err(ErrUnsupportedSigningAlgo());
  auto path = hd::NewFundraiserParams(account, types::GetConfig().GetCoinType(), index);
  auto key = NewPrivKeyLedgerSecp256k1(path, hrp);
  if (!key) return std::unexpected(key.error());
  auto info = std::make_shared<ledgerInfo>();
  info->Name = name;
  info->PubKey = key->first->PubKey();
  info->Path = path;
  info->Algo = algo;
  return w.writeInfo(name, info);
}

Result<InfoPtr> baseKeybase::writeOfflineKey(InfoWriter& w, const std::string& name,
                                             const engine::crypto::PubKeyPtr& pub, const std::string& algo) const {
  auto info = std::make_shared<offlineInfo>();
  info->Name = name;
  info->PubKey = pub;
  info->Algo = algo;
  return w.writeInfo(name, info);
}

Result<InfoPtr> baseKeybase::writeMultisigKey(InfoWriter& w, const std::string& name,
                                              const engine::crypto::PubKeyPtr& pub) const {
  const auto* multi = dynamic_cast<const engine::crypto::multisig::PubKeyMultisigThreshold*>(pub.get());
  if (!multi) return Err("the key of a multisignature record must be a threshold multisignature key");
  auto info = std::make_shared<multiInfo>();
  info->Name = name;
  info->PubKey = pub;
  info->Threshold = multi->K;
  for (const auto& member : multi->PubKeys) info->PubKeys.push_back(multisigPubKeyInfo{member, 1});
  return w.writeInfo(name, info);
}

Result<SignResult> SignWithLedger(const Info& info, platform::ByteView msg) {
  const auto* li = dynamic_cast<const ledgerInfo*>(&info);
  if (!li) return Err("not a ledger object");
  auto key = NewPrivKeyLedgerSecp256k1Unsafe(li->Path);
  if (!key) return std::unexpected(key.error());
  auto sig = (*key)->Sign(msg);
  if (!sig) return std::unexpected(sig.error());
  return SignResult{std::move(*sig), (*key)->PubKey()};
}

Result<SignResult> DecodeSignature(const Info& info, platform::ByteView msg, std::istream& in, std::ostream& err) {
  err << "Message to sign:\n\n" << platform::AsStringView(msg) << "\n";
  err << "\nEnter Amino-encoded signature:\n";
  if (!err) return Err("write error: could not write the signing prompt");
  std::string line;
  if (!std::getline(in, line)) return Err("EOF");
  if (!in.eof()) line.push_back('\n');
  Bytes sig;
  if (auto r = CryptoCdc().UnmarshalBinaryLengthPrefixed(platform::AsBytes(line), sig); !r) {
    return Err(platform::Error::Wrap(r.error(), "failed to decode signature"));
  }
  return SignResult{std::move(sig), info.GetPubKey()};
}

Result<KeyOutput> Bech32KeyOutput(const Info& info) {
  auto pub = info.GetPubKey();
  if (!pub) return Err("key record without a public key");
  auto addr = pub->Address();
  KeyOutput out;
  out.Name = info.GetName();
  out.Type = KeyTypeString(info.GetType());
  out.Address = types::AccAddress(Bytes(addr.begin(), addr.end())).String();
  auto bech = types::Bech32ifyPubKey(types::Bech32PubKeyTypeAccPub, *pub);
  if (!bech) return std::unexpected(bech.error());
  out.PubKey = std::move(*bech);
  if (const auto* multi = dynamic_cast<const multiInfo*>(&info)) {
    out.Threshold = multi->Threshold;
    for (const auto& m : multi->PubKeys) {
      if (!m.PubKey) return Err("multisignature member without a public key");
      auto maddr = m.PubKey->Address();
      auto mbech = types::Bech32ifyPubKey(types::Bech32PubKeyTypeAccPub, *m.PubKey);
      if (!mbech) return std::unexpected(mbech.error());
      out.PubKeys.push_back(multisigPubKeyOutput{types::AccAddress(Bytes(maddr.begin(), maddr.end())).String(),
                                                 std::move(*mbech), m.Weight});
    }
  }
  return out;
}

Result<std::vector<KeyOutput>> Bech32KeysOutput(const std::vector<InfoPtr>& infos) {
  std::vector<KeyOutput> out;
  out.reserve(infos.size());
  for (const auto& i : infos) {
    auto o = Bech32KeyOutput(*i);
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace framework::crypto::keys
