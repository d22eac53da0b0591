#include "framework/crypto/keys/types.h"

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/crypto/ledger_secp256k1.h"
#include "framework/x/module_codec.h"
#include "platform/amino/amino.h"

namespace framework::crypto::keys {
namespace {

x::ModuleCodec& Slot() {
  static x::ModuleCodec cdc("CryptoCdc");
  return cdc;
}

}  // namespace

std::string KeyTypeString(KeyType t) {
  switch (t) {
    case KeyType::Local: return "local";
    case KeyType::Ledger: return "ledger";
    case KeyType::Offline: return "offline";
    case KeyType::Multi: return "multi";
  }
  return "";
}

platform::Error ErrUnsupportedSigningAlgo() { return platform::Error("unsupported signing algo"); }
platform::Error ErrUnsupportedLanguage() {
  return platform::Error("unsupported language: only english is supported");
}

engine::crypto::Address Info::GetAddress() const {
  auto pk = GetPubKey();
  return pk ? pk->Address() : engine::crypto::Address{};
}

platform::Result<hd::BIP44Params> Info::GetPath() const {
  return platform::Err("BIP44 Paths are not available for this type");
}

void InitCodec() {
  engine::crypto::cryptoamino::InitCodecs();
  InitLedgerCodec();
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        engine::crypto::cryptoamino::RegisterAmino(cdc);
        cdc.RegisterInterface<Info>("keys.Info");
        cdc.RegisterConcrete<hd::BIP44Params>("crypto/keys/hd/BIP44Params");
        cdc.RegisterConcrete<localInfo>("crypto/keys/localInfo");
        cdc.RegisterConcrete<ledgerInfo>("crypto/keys/ledgerInfo");
        cdc.RegisterConcrete<offlineInfo>("crypto/keys/offlineInfo");
        cdc.RegisterConcrete<multiInfo>("crypto/keys/multiInfo");
      },
      true);
}

const platform::amino::Codec& CryptoCdc() { return Slot().Get(); }

platform::Bytes MarshalInfo(const InfoPtr& info) {
  std::shared_ptr<const Info> p = info;
  return CryptoCdc().MustMarshalBinaryLengthPrefixed(p);
}

platform::Result<InfoPtr> UnmarshalInfo(platform::ByteView bz) {
  std::shared_ptr<const Info> out;
  if (auto r = CryptoCdc().UnmarshalBinaryLengthPrefixed(bz, out); !r) return std::unexpected(r.error());
  if (!out) return platform::Err("key record is empty");
  return out;
}

}  // namespace framework::crypto::keys
