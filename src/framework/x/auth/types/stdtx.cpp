#include "framework/x/auth/types/stdtx.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/crypto/multisig/threshold_pubkey.h"
#include "framework/codec/json.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/yaml.h"
#include "platform/gotext/utf8.h"
#include "platform/json/writer.h"

namespace framework::x::auth::types {

namespace ft = framework::types;
namespace errs = framework::types::errors;

namespace {

// What KeepSignBytes left on this thread: the sign bytes of one object, one entry per signer
// account they were built for.
struct KeptSignBytes {
  struct Entry {
    std::string chainID;
    uint64_t accountNumber = 0;
    uint64_t sequence = 0;
    platform::Bytes bytes;
  };
  std::shared_ptr<const StdTx> tx;
  std::vector<Entry> entries;
};

KeptSignBytes& Kept() {
  thread_local KeptSignBytes kept;
  return kept;
}

std::optional<platform::Bytes> TakeKeptSignBytes(const StdTx* tx, const std::string& chainID, uint64_t accountNumber,
                                                 uint64_t sequence) {
  KeptSignBytes& kept = Kept();
  if (kept.tx.get() != tx) return std::nullopt;
  for (auto it = kept.entries.begin(); it != kept.entries.end(); ++it) {
    if (it->accountNumber == accountNumber && it->sequence == sequence && it->chainID == chainID) {
      platform::Bytes out = std::move(it->bytes);
      kept.entries.erase(it);
      if (kept.entries.empty()) kept.tx.reset();
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

void KeepSignBytes(const std::shared_ptr<const StdTx>& tx, std::string_view chainID, uint64_t accountNumber,
                   uint64_t sequence, platform::Bytes signBytes) {
  KeptSignBytes& kept = Kept();
  if (kept.tx != tx) {
    kept.entries.clear();
    kept.tx = tx;
  }
  if (!tx) return;
  kept.entries.push_back({std::string(chainID), accountNumber, sequence, std::move(signBytes)});
}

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
  // Equal bytes are equal bech32 texts: the bytes decide. A transaction usually has a signer or
  // two, so a short list is searched as it is; a long one gets a set, so that many messages
  // cannot make the search quadratic.
  constexpr size_t kSearchedInPlace = 16;
  // The usual transaction: one message with one signer, asked for several times per check. Its
  // list is the answer as it stands, with nothing to search.
  if (Msgs.size() == 1) {
    auto only = Msgs.front()->GetSigners();
    if (only.size() <= 1) return only;
  }
  std::vector<AccAddress> signers;
  std::set<platform::Bytes> seen;
  for (const auto& msg : Msgs) {
    for (auto& addr : msg->GetSigners()) {
      bool known;
      if (signers.size() < kSearchedInPlace) {
        const platform::ByteView bytes = addr.Bytes();
        known = std::ranges::any_of(signers, [&](const AccAddress& s) { return std::ranges::equal(s.Bytes(), bytes); });
      } else {
        if (seen.empty()) {
          for (const auto& s : signers) seen.insert(s.Marshal());
        }
        known = !seen.insert(addr.Marshal()).second;
      }
      if (!known) signers.push_back(std::move(addr));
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
  // Made ahead for this very object with the same three inputs, they are these bytes.
  if (auto kept = TakeKeptSignBytes(this, ctx.ChainID(), accNum, acc.GetSequence())) return std::move(*kept);
  return StdSignBytes(ctx.ChainID(), accNum, acc.GetSequence(), Fee, Msgs, Memo);
}

platform::Bytes StdSignMsg::Bytes() const {
  return StdSignBytes(ChainID, AccountNumber, Sequence, Fee, Msgs, Memo);
}

namespace {

// The text as the canonical form carries it: every invalid UTF-8 sequence is one U+FFFD, as a
// decode and re-encode of the document would leave it.
std::string ValidUTF8(const std::string& s) {
  if (platform::gotext::ValidString(s)) return s;
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    auto d = platform::gotext::DecodeRune(rest);
    platform::gotext::AppendRune(out, d.rune);
    rest.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

platform::Bytes StdSignBytes(const std::string& chainID, uint64_t accnum, uint64_t sequence,
                             const StdFee& fee, const std::vector<MsgPtr>& msgs,
                             const std::string& memo) {
  // The canonical form of the sign document (keys sorted at every depth, no white space), written
  // in that order straight into one buffer; each message's own bytes are put in canonical form on
  // their own. This is byte for byte SortJSON of the document's Amino JSON, without parsing it
  // back. The keys are fixed ASCII names, written as they stand; texts are escaped as the
  // canonical writer escapes them.
  std::vector<platform::Bytes> raws;
  raws.reserve(msgs.size());
  size_t size = 160 + chainID.size() + memo.size() + fee.Amount.size() * 48;
  for (const auto& msg : msgs) {
    raws.push_back(msg->GetSignBytes());
    size += raws.back().size() + 1;
  }
  std::string out;
  out.reserve(size);
  auto text = [&out](const std::string& s) {
    if (platform::gotext::ValidString(s)) {
      platform::json::AppendString(out, s, true);
    } else {
      platform::json::AppendString(out, ValidUTF8(s), true);
    }
  };
  out += R"({"account_number":")";
  out += std::to_string(accnum);
  out += R"(","chain_id":)";
  text(chainID);
  out += R"(,"fee":{"amount":[)";
  for (size_t i = 0; i < fee.Amount.size(); ++i) {
    const auto& c = fee.Amount[i];
    if (i > 0) out.push_back(',');
    out += R"({"amount":)";
    // An integer's text is digits and perhaps a sign: nothing in it is escaped.
    platform::json::AppendString(out, c.Amount.MarshalAmino(), true);
    out += R"(,"denom":)";
    text(c.Denom);
    out.push_back('}');
  }
  out += R"(],"gas":")";
  out += std::to_string(fee.Gas);
  out += R"("},"memo":)";
  text(memo);
  out += R"(,"msgs":[)";
  for (size_t i = 0; i < raws.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Messages give their bytes in canonical form already, as their contract asks; the check
    // costs one pass (and proves the text is compact, valid JSON), and only bytes it cannot vouch
    // for are sorted again.
    const std::string_view raw(reinterpret_cast<const char*>(raws[i].data()), raws[i].size());
    if (codec::IsSortedJSON(raw)) {
      out += raw;
    } else {
      out += codec::MustSortJSON(raw);
    }
  }
  out += R"(],"sequence":")";
  out += std::to_string(sequence);
  out += R"("})";
  return platform::Bytes(out.begin(), out.end());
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
