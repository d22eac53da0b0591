#include "framework/crypto/ledger_secp256k1.h"

#include <secp256k1.h>

#include "engine/crypto/cryptoamino/codec.h"
#include "framework/x/module_codec.h"
#include "platform/amino/amino.h"

namespace framework::crypto {
namespace {

x::ModuleCodec& Slot() {
  static x::ModuleCodec cdc("ledger codec");
  return cdc;
}

// Device discovery: this build has no device transport.
platform::Result<void> DiscoverLedger() {
  return platform::Err("support for ledger devices is not available in this executable");
}

// Opening the device, as every device operation does first.
platform::Result<void> OpenDevice() {
  auto d = DiscoverLedger();
  if (!d) return platform::Err(platform::Error::Wrap(d.error(), "ledger nano S"));
  return {};
}

}  // namespace

void InitLedgerCodec() {
  Slot().Init(
      [](platform::amino::Codec& cdc) {
        cdc.RegisterConcrete<PrivKeyLedgerSecp256k1>(PrivKeyLedgerSecp256k1AminoName);
        engine::crypto::cryptoamino::RegisterAmino(cdc);
      },
      true);
}

const platform::amino::Codec& LedgerCodec() { return Slot().Get(); }

platform::Bytes PrivKeyLedgerSecp256k1::Bytes() const { return LedgerCodec().MustMarshalBinaryBare(*this); }

platform::Result<platform::Bytes> PrivKeyLedgerSecp256k1::Sign(platform::ByteView) const {
  if (auto v = ValidateKey(); !v) return std::unexpected(v.error());
  return platform::Err("unreachable: no ledger device");
}

platform::Result<void> PrivKeyLedgerSecp256k1::ValidateKey() const {
  if (auto d = OpenDevice(); !d) return d;
  return platform::Err("unreachable: no ledger device");
}

bool PrivKeyLedgerSecp256k1::Equals(const engine::crypto::PrivKey& other) const {
  const auto* o = dynamic_cast<const PrivKeyLedgerSecp256k1*>(&other);
  if (!o || !o->CachedPubKey || !CachedPubKey) return false;
  return CachedPubKey->Equals(*o->CachedPubKey);
}

platform::Result<std::pair<engine::crypto::PrivKeyPtr, std::string>> NewPrivKeyLedgerSecp256k1(
    const keys::hd::BIP44Params&, const std::string&) {
  if (auto d = OpenDevice(); !d) return std::unexpected(d.error());
  return platform::Err("unreachable: no ledger device");
}

platform::Result<engine::crypto::PrivKeyPtr> NewPrivKeyLedgerSecp256k1Unsafe(const keys::hd::BIP44Params&) {
  if (auto d = OpenDevice(); !d) return std::unexpected(d.error());
  return platform::Err("unreachable: no ledger device");
}

platform::Result<platform::Bytes> ConvertDERtoBER(platform::ByteView der) {
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  secp256k1_ecdsa_signature sig;
  if (der.empty() || !secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size())) {
    return platform::Err("malformed signature: not a strict DER secp256k1 signature");
  }
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  platform::Bytes out(64);
  secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &sig);
  return out;
}

}  // namespace framework::crypto
