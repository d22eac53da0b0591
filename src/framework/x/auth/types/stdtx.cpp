#include "framework/x/auth/types/stdtx.h"

#include <set>

#include <fmt/format.h>

#include "engine/crypto/multisig/threshold_pubkey.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/yaml.h"

namespace framework::x::auth::types {

namespace ft = framework::types;
namespace errs = framework::types::errors;

namespace {

// JSON text embedded as it is (the fee and the messages' sign bytes in the sign document).
struct RawJSON {
  std::string text;
  platform::Result<std::string> MarshalJSON() const { return text.empty() ? "null" : text; }
  platform::Result<void> UnmarshalJSON(std::string_view s) {
    text.assign(s);
    return {};
  }
};

struct StdSignDoc {
  uint64_t AccountNumber = 0;
  std::string ChainID;
  RawJSON Fee;
  std::string Memo;
  std::optional<std::vector<RawJSON>> Msgs;
  uint64_t Sequence = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.StdSignDoc", a::Field(1, "account_number", &StdSignDoc::AccountNumber),
                     a::Field(2, "chain_id", &StdSignDoc::ChainID), a::Field(3, "fee", &StdSignDoc::Fee),
                     a::Field(4, "memo", &StdSignDoc::Memo), a::Field(5, "msgs", &StdSignDoc::Msgs),
                     a::Field(6, "sequence", &StdSignDoc::Sequence));
  }
};

std::string Text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

StdFee NewStdFee(uint64_t gas, Coins amount) {
  StdFee f;
  f.Amount = std::move(amount);
  f.Gas = gas;
  return f;
}

platform::Bytes StdFee::Bytes() const {
  // The coin list is always written as a list, [] when empty.
  return platform::ToBytes(ModuleCdc().MustMarshalJSON(*this));
}

ft::DecCoins StdFee::GasPrices() const {
  return ft::NewDecCoinsFromCoins(Amount).QuoDec(ft::Dec::NewDecFromInt(ft::Int::NewIntFromUint64(Gas)));
}

platform::Result<std::string> StdSignature::MarshalYAML() const {
  auto key = PubKeyText(PubKey);
  if (!key) return std::unexpected(key.error());
  return yaml::Marshal({{"pubkey", yaml::Node::Text(*key)},
                        {"signature", yaml::Node::Text(std::string(Signature.begin(), Signature.end()))}});
}

StdTx NewStdTx(std::vector<MsgPtr> msgs, StdFee fee, std::vector<StdSignature> sigs,
               std::string memo) {
  StdTx tx;
  tx.Msgs = std::move(msgs);
  tx.Fee = std::move(fee);
  tx.Signatures = std::move(sigs);
  tx.Memo = std::move(memo);
  return tx;
}

uint64_t CountSubKeys(const PubKeyPtr& pub) {
  const auto* multi = dynamic_cast<const engine::crypto::multisig::PubKeyMultisigThreshold*>(pub.get());
  if (!multi) return 1;
  uint64_t n = 0;
  for (const auto& k : multi->PubKeys) n += CountSubKeys(k);
  return n;
}

std::vector<AccAddress> StdTx::GetSigners() const {
  std::set<std::string> seen;
  std::vector<AccAddress> signers;
  for (const auto& msg : Msgs) {
    for (auto& addr : msg->GetSigners()) {
      if (seen.insert(addr.String()).second) signers.push_back(std::move(addr));
    }
  }
  return signers;
}

AccAddress StdTx::FeePayer() const {
  auto signers = GetSigners();
  return signers.empty() ? AccAddress() : signers.front();
}

std::vector<platform::Bytes> StdTx::GetSignatures() const {
  std::vector<platform::Bytes> out;
  out.reserve(Signatures.size());
  for (const auto& s : Signatures) out.push_back(s.Signature);
  return out;
}

std::vector<PubKeyPtr> StdTx::GetPubKeys() const {
  std::vector<PubKeyPtr> out;
  out.reserve(Signatures.size());
  for (const auto& s : Signatures) out.push_back(s.PubKey);
  return out;
}

platform::Result<void> StdTx::ValidateBasic() const {
  if (Fee.Gas > maxGasWanted) {
    return platform::Err(errs::Wrap(
        errs::ErrInvalidRequest, fmt::format("invalid gas supplied; {} > {}", Fee.Gas, maxGasWanted)));
  }
  if (Fee.Amount.IsAnyNegative()) {
    return platform::Err(errs::Wrap(errs::ErrInsufficientFee,
                                    fmt::format("invalid fee provided: {}", Fee.Amount.String())));
  }
  if (Signatures.empty()) return platform::Err(errs::ErrNoSignatures);
  const size_t signers = GetSigners().size();
  if (Signatures.size() != signers) {
    return platform::Err(errs::Wrap(
        errs::ErrUnauthorized,
        fmt::format("wrong number of signers; expected {}, got {}", signers, Signatures.size())));
  }
  return {};
}

platform::Bytes StdTx::GetSignBytes(const ft::Context& ctx, const Account& acc) const {
  // The genesis transactions are signed before any account number exists.
  const uint64_t accNum = ctx.BlockHeight() == 0 ? 0 : acc.GetAccountNumber();
  return StdSignBytes(ctx.ChainID(), accNum, acc.GetSequence(), Fee, Msgs, Memo);
}

platform::Bytes StdSignMsg::Bytes() const {
  return StdSignBytes(ChainID, AccountNumber, Sequence, Fee, Msgs, Memo);
}

platform::Bytes StdSignBytes(const std::string& chainID, uint64_t accnum, uint64_t sequence,
                             const StdFee& fee, const std::vector<MsgPtr>& msgs,
                             const std::string& memo) {
  StdSignDoc doc;
  doc.AccountNumber = accnum;
  doc.ChainID = chainID;
  doc.Fee.text = Text(fee.Bytes());
  doc.Memo = memo;
  doc.Msgs.emplace();
  for (const auto& msg : msgs) doc.Msgs->push_back(RawJSON{Text(msg->GetSignBytes())});
  doc.Sequence = sequence;
  return platform::ToBytes(codec::MustSortJSON(ModuleCdc().MustMarshalJSON(doc)));
}

ft::TxEncoder DefaultTxEncoder(const platform::amino::Codec& cdc) {
  return [&cdc](const ft::TxPtr& tx) -> platform::Result<platform::Bytes> {
    const auto* std = dynamic_cast<const StdTx*>(tx.get());
    if (!std) return platform::Err("cannot encode a transaction that is not a StdTx");
    return cdc.MarshalBinaryLengthPrefixed(*std);
  };
}

ft::TxDecoder DefaultTxDecoder(const platform::amino::Codec& cdc) {
  return [&cdc](platform::ByteView txBytes) -> platform::Result<ft::TxPtr> {
    if (txBytes.empty()) return platform::Err(errs::Wrap(errs::ErrTxDecode, "tx bytes are empty"));
    auto tx = std::make_shared<StdTx>();
    if (auto r = cdc.UnmarshalBinaryLengthPrefixed(txBytes, *tx); !r) {
      return platform::Err(errs::Wrap(errs::ErrTxDecode, r.error().Text()));
    }
    // An empty entry in the message list decodes as no message at all; nothing downstream can
    // route or sign for it.
    for (const auto& msg : tx->Msgs) {
      if (!msg) return platform::Err(errs::Wrap(errs::ErrTxDecode, "tx holds an empty message"));
    }
    return ft::TxPtr(std::move(tx));
  };
}

}  // namespace framework::x::auth::types
