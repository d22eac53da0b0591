// The layout of the "copyright" store. Records are keyed by text that comes from outside (data
// hashes, complaint ids, account texts), so every kind of record lives under its own one-byte
// prefix: no text chosen by a sender can land on another kind's record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace chain::node::keeper::keys {

inline constexpr uint8_t kCopyright = 0x01;         // data hash → CopyrightInfor
inline constexpr uint8_t kPurchase = 0x02;          // data hash "_" buyer → CopyrightExtrainfor
inline constexpr uint8_t kCopyrightIp = 0x03;       // data hash → CopyrightIpinfor
inline constexpr uint8_t kOrigin = 0x04;            // origin data hash → CopyrightOriginInfor
inline constexpr uint8_t kComplain = 0x05;          // complaint id → CopyRightComplain
inline constexpr uint8_t kVote = 0x06;              // complaint id → ComplainVote
inline constexpr uint8_t kVoteShare = 0x07;         // complaint id → ComplainShareInfor
inline constexpr uint8_t kAccountBind = 0x08;       // binding key → AccountBind
inline constexpr uint8_t kAuthorize = 0x09;         // account text → AuthorizeAccount
inline constexpr uint8_t kPubkey = 0x0A;            // certificate address → AuthorizeAccount
inline constexpr uint8_t kPublishCount = 0x0B;      // day text → CopyrightCountInfor
inline constexpr uint8_t kSingleton = 0x0C;         // name → the one record of that name
inline constexpr uint8_t kMortgAccountList = 0x0D;  // account text → MortgageAccountList
inline constexpr uint8_t kMortgAccountDay = 0x0E;   // day text → accounts joined by "_"
inline constexpr uint8_t kUsedActivation = 0x0F;   // signer "_" message digest → account that used it
inline constexpr uint8_t kPaymentDue = 0x10;        // 8-byte big-endian sequence → PaymentDues

// The names of the singleton records.
inline constexpr std::string_view kComplainForResult = "complain-for-result";
inline constexpr std::string_view kMortgageForCopyright = "mortgage-for-copyright";
inline constexpr std::string_view kMortgageTotalAmount = "mortgage-total-amount";
inline constexpr std::string_view kPubkeyAll = "pubkey_all";
inline constexpr std::string_view kComplainNextDue = "complain-next-due";
inline constexpr std::string_view kComplainPeriod = "complain-period";

inline platform::Bytes Key(uint8_t prefix, std::string_view text) {
  platform::Bytes k;
  k.reserve(1 + text.size());
  k.push_back(prefix);
  k.insert(k.end(), text.begin(), text.end());
  return k;
}

inline platform::Bytes PurchaseKey(std::string_view dataHash, std::string_view buyer) {
  return Key(kPurchase, std::string(dataHash) + "_" + std::string(buyer));
}

}  // namespace chain::node::keeper::keys
