// The standard transaction decoder and the stored account form on outside bytes: whatever
// decodes must validate, name its signers, give sign bytes, charge signature gas and encode
// again; the same bytes as Amino JSON (the REST decode route) and as a stored account must decode
// or fail cleanly. Values that decode but break a rule of their type (a coin without an amount, a
// multisignature that does not decode) may raise the chain's own failure, platform::Panic, which
// the base application turns into a failed transaction; any other way out is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/store/types/gas.h"
#include "framework/types/context.h"
#include "framework/x/auth/ante/ante.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/stdtx.h"
#include "framework/x/testutil/init.h"

namespace {

namespace at = framework::x::auth::types;

void Exercise(const at::StdTx& tx) {
  (void)tx.ValidateBasic();
  (void)tx.FeePayer();
  for (const auto& pk : tx.GetPubKeys()) (void)at::CountSubKeys(pk);
  (void)at::StdSignBytes("copyright", 1, 2, tx.Fee, tx.Msgs, tx.Memo);
  auto meter = framework::store::types::NewInfiniteGasMeter();
  const at::Params params = at::DefaultParams();
  for (const auto& sig : tx.Signatures) {
    (void)framework::x::auth::ante::DefaultSigVerificationGasConsumer(*meter, sig.Signature, sig.PubKey, params);
  }
  if (!at::DefaultTxEncoder(framework::x::testutil::AppCodec())(std::make_shared<at::StdTx>(tx))) __builtin_trap();
}

void Run(const uint8_t* data, size_t size) {
  const auto& cdc = framework::x::testutil::AppCodec();
  platform::ByteView bz(data, size);
  if (auto tx = at::DefaultTxDecoder(cdc)(bz)) Exercise(dynamic_cast<const at::StdTx&>(**tx));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  at::StdTx fromJson;
  if (cdc.UnmarshalJSON(text, fromJson)) {
    bool complete = true;
    for (const auto& m : fromJson.Msgs) complete = complete && m != nullptr;
    if (complete) Exercise(fromJson);
  }

  std::shared_ptr<const at::Account> acc;
  if (cdc.UnmarshalBinaryBare(bz, acc) && acc) {
    (void)acc->String();
    (void)acc->Validate();
    auto json = cdc.MarshalJSON(acc);
    if (json) {
      std::shared_ptr<const at::Account> back;
      (void)cdc.UnmarshalJSON(*json, back);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const platform::Panic&) {
  }
  return 0;
}
